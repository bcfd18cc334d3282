// The installer's texts: the vocabulary of the chosen language with the cases and
// placeholders of this installer, and the walk that puts them into the wizard's document.
#pragma once

#include <string>

#include "htmlayout/dom.h"
#include "instengine/plugin_data.h"
#include "instutils/localizer.h"

namespace setup {

class PluginSetupLocalizer : public Localizer {
 public:
  // Loads the language of the settings key "lang" when it is set.
  explicit PluginSetupLocalizer(PluginData& data);

  int ResourceForLanguage(const wstr& code) const override;
  void PostProcess(wstr& text) const override { ReplacePlaceholders(text); }

  bool LoadLanguage(const wstr& code) { return SetLanguage(code); }
  // A text for a message box: placeholders as they are, "<br>" and "<br/>" as line breaks.
  bool TranslateForMessageBox(const wstr& key, wstr* text) const { return TranslateMultiline(key, text); }
  // A text for the document: placeholder values escaped for markup.
  bool TranslateForHtml(const wstr& key, wstr* text) const;

  bool IsCaseApplicable(const std::string& base_id, const std::string& case_name) const;
  // Placeholders filled from the settings; for markup, the values are escaped.
  void ReplacePlaceholders(wstr& text, bool for_html = false) const;

  // The error page being shown (its id and button kind) for the error page's cases.
  void SetErrorPage(const std::string& error_id, const std::string& button_kind);

 private:
  PluginData& data_;
  std::string error_id_, button_kind_;
};

namespace HtmlayoutLocalizer {
// Every vxl element under the element, then every vxlanchor; false when either is missing.
bool LocalizeElement(const PluginSetupLocalizer* localizer, htmlayout::Element* element);
bool LocalizeWindow(const PluginSetupLocalizer* localizer, htmlayout::Document* document);
}  // namespace HtmlayoutLocalizer

}  // namespace setup
