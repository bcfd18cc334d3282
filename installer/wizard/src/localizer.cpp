/*
 * Fills the wizard's vxl elements with text in the chosen language. Each element names a string
 * and perhaps a case; the text comes from the vocabulary or, failing that, from the element itself
 * with its placeholders filled in, and goes back as inner HTML. Elements whose case does not fit
 * the current mode or error are collapsed, and an anchor takes the first fitting text of its
 * group. The error cases are compared with what SetErrorPage stored, so it has to be called before
 * an error page is localized.
 */
#include "instwizard/localizer.h"

#include "instengine/payload_record.h"
#include "instutils/paths.h"
#include "instutils/system.h"

namespace setup {
namespace {

// Lets a ReplacePlaceholders call made during TranslateForHtml know that values must be escaped.
// Being per thread, it does not affect a translation running elsewhere.
thread_local bool t_for_html = false;

wstr Setting(PluginData& d, const char16_t* key) { return d.settings().Get(key).AsString(); }

// The base id and the vocabulary key of one vxl (id, case).
bool EndsWithCase(const std::string& id, const std::string& cs) {
  // The 2 leaves room for a separator and at least one character of base id. For
  // "COMPLETE_TITLE_REMOVING" with case "REMOVING" the ending matches, and BaseId cuts 8 + 1
  // characters to get "COMPLETE_TITLE".
  return cs.size() + 2 <= id.size() && id.compare(id.size() - cs.size(), cs.size(), cs) == 0;
}
std::string BaseId(const std::string& id, const std::string& cs) {
  return EndsWithCase(id, cs) ? id.substr(0, id.size() - cs.size() - 1) : id;
}
// An id that already ends in its case is the key itself; otherwise the case is appended with no
// separator added.
std::string VocabularyKey(const std::string& id, const std::string& cs) {
  return EndsWithCase(id, cs) || cs.empty() ? id : id + cs;
}

struct VxlAttributes {
  std::string id, fallback, cs;
};
VxlAttributes Read(const htmlayout::Element* e) {
  VxlAttributes a;
  a.id = e->AttributeOr("strID");
  auto text = e->Attribute("text");
  // A text attribute wins even when empty. Without one the fallback is whatever the element holds
  // now, which on a second run is the text written by the first.
  a.fallback = text ? *text : e->InnerHtml();
  a.cs = e->AttributeOr("case");
  return a;
}

bool Applies(const PluginSetupLocalizer* l, const VxlAttributes& a) {
  return l->IsCaseApplicable(BaseId(a.id, a.cs), a.cs);
}

std::string Translate(const PluginSetupLocalizer* l, const VxlAttributes& a) {
  wstr text;
  if (!l->TranslateForHtml(Utf8ToWide(VocabularyKey(a.id, a.cs)), &text)) {
    // the page's own text is markup already: only the placeholder values are escaped
    text = Utf8ToWide(a.fallback);
    l->ReplacePlaceholders(text, true);
  }
  return WideToUtf8(text);
}

void SetContent(htmlayout::Element* e, const std::string& text) {
  // An empty text leaves the element's present content in place.
  if (text.empty()) return;
  std::string html;
  // U+200F (right-to-left mark) as its entity
  for (size_t i = 0; i < text.size(); ++i) {
    // The mark is three bytes in UTF-8: two are skipped here and the third by the loop's own step.
    if (text.compare(i, 3, "\xE2\x80\x8F") == 0) {
      html += "&rlm;";
      i += 2;
    } else {
      html += text[i];
    }
  }
  e->SetInnerHtml(html);
}

}  // namespace

PluginSetupLocalizer::PluginSetupLocalizer(PluginData& data) : data_(data) {
  wstr lang = Setting(data_, u"lang");
  if (!lang.empty()) LoadLanguage(lang);
}

int PluginSetupLocalizer::ResourceForLanguage(const wstr& code) const { return data_.GetLanguageResourceId(code); }

bool PluginSetupLocalizer::TranslateForHtml(const wstr& key, wstr* text) const {
  t_for_html = true;
  bool ok = Translate(key, text);
  t_for_html = false;
  return ok;
}

void PluginSetupLocalizer::SetErrorPage(const std::string& error_id, const std::string& button_kind) {
  error_id_ = error_id;
  button_kind_ = button_kind;
}

// The first two tests look at the case alone and win over any base id. The rest depend on the
// base: "COMPLETE_TITLE" with "REMOVING" applies in remove mode and not in install mode. A base
// without a rule applies in every case.
bool PluginSetupLocalizer::IsCaseApplicable(const std::string& base, const std::string& cs) const {
  if (cs == "EXCHANGE_SETUP") return true;
  if (cs == "HQ_WEB_SETUP" || cs == "WIN_SETUP") return false;
  if (base == "ERROR_STEP_TITLE" || base == "ERROR_STEP_TEXT") return cs == error_id_;
  if (base == "ERROR_STEP_BUTTON") return cs == button_kind_;
  bool install = ParamUtils::IsInstallMode(data_), remove = ParamUtils::IsRemoveMode(data_);
  if (base == "INSTALLATION_TITLE" || base == "COMPLETE_TITLE")
    return (cs == "INSTALLATION" && install) || (cs == "REMOVING" && remove);
  if (base == "COMPLETE_REBOOT_TEXT") {
    wstr product = Setting(data_, u"productName");
    return (cs == "ON_INSTALL_SHAREPOINT" && install && product == u"Vexlor for Microsoft Sharepoint") ||
           (cs == "ON_INSTALL_EXCHANGE" && install && product == u"Vexlor for Microsoft Exchange") ||
           (cs == "ON_REMOVE" && remove);
  }
  if (base == "SERVICE_OFF_TEXT") return cs == "ISA_FIREWALL";
  if (base == "SERVICE_OFF_TITLE") return cs == "ISA_TITLE";
  return true;
}

void PluginSetupLocalizer::ReplacePlaceholders(wstr& text, bool for_html) const {
  for_html = for_html || t_for_html;
  if (text.find(u'[') == wstr::npos) return;
  bool x64 = GetSystemArchitecture() == u"x64";
  auto value = [&](const char16_t* key) { return Setting(data_, key); };
  // The values are functions, so a setting or system query is made only when its placeholder
  // occurs in the text.
  const std::pair<const char16_t*, std::function<wstr()>> table[] = {
      {u"[PRODUCTNAME]", [&] { return value(u"productName"); }},
      {u"[OTHER_VERSION_NAME]", [&] { return value(u"otherVersionName"); }},
      {u"[SETUP_ERROR_CODE]", [&] { return Utf8ToWide(std::to_string(GetSetupError())); }},
      {u"[FREE_SPACE_NOT_ENOUGH_DISK_NAME]", [&] { return value(u"freeSpaceNotEnoughDiskName"); }},
      {u"[FREE_SPACE_NOT_ENOUGH_REQUIRED_SPACE]", [&] { return value(u"freeSpaceNotEnoughRequiredSpace"); }},
      {u"[HQ_INCOMPATIBLE_PRODUCT_NAME]", [&] { return value(u"hqIncompatibleProductName"); }},
      {u"[INCOMPATIBLE_PRODUCT_NAME]", [&] { return value(u"incompatibleProductName"); }},
      {u"[SERVER_NAME]", [&] { return wstr(x64 ? u"Microsoft Forefront TMG" : u"Microsoft ISA Server"); }},
      {u"[SERVICE_FULL_NAME]",
       [&] { return wstr(x64 ? u"Microsoft Forefront TMG Firewall" : u"Microsoft Firewall"); }},
      {u"[SERVICE_SMALL_NAME]", [&] { return u"(" + GetFirewallServiceName() + u")"; }},
  };
  // Rows work on the same text one after another, so a value that contains the placeholder of a
  // later row has it replaced too. Escaping covers the value alone and leaves the markup around it
  // as it is.
  for (const auto& [name, get] : table) {
    if (text.find(name) == wstr::npos) continue;
    wstr v = get();
    if (for_html) v = Utf8ToWide(htmlayout::EscapeHtml(WideToUtf8(v)));
    ReplaceAll(text, name, v);
  }
}

namespace HtmlayoutLocalizer {

bool LocalizeElement(const PluginSetupLocalizer* l, htmlayout::Element* element) {
  if (!l || !element) return false;
  for (htmlayout::Element* e : element->Select("vxl")) {
    VxlAttributes a = Read(e);
    if (a.id.empty()) continue;
    // Sets both states explicitly, so an element collapsed in an earlier run can show again. Its
    // text is filled in either way, and elements without a case keep their own visibility.
    if (!a.cs.empty()) e->SetStyleAttribute("visibility", Applies(l, a) ? "visible" : "collapse");
    SetContent(e, Translate(l, a));
  }
  htmlayout::Document* doc = element->Owner();
  for (htmlayout::Element* anchor : element->Select("vxlanchor")) {
    std::string name = anchor->AttributeOr("name");
    if (name.empty()) continue;
    htmlayout::Element* group = nullptr;
    try {
      // Searches the whole document, so the group may lie outside the element being localized.
      group = doc->SelectFirst("vxlgroup[name=\"" + name + "\"]");
    } catch (const std::exception&) {
      continue;  // a name the selector cannot carry matches no group
    }
    if (!group) continue;
    for (htmlayout::Element* e : group->Select("vxl")) {
      VxlAttributes a = Read(e);
      // The first member that applies supplies the text; if none does, the anchor stays as it was.
      if (!Applies(l, a)) continue;
      SetContent(anchor, Translate(l, a));
      break;
    }
  }
  return true;
}

bool LocalizeWindow(const PluginSetupLocalizer* l, htmlayout::Document* document) {
  // A null document gives false before Root() is reached.
  return document && LocalizeElement(l, document->Root());
}

}  // namespace HtmlayoutLocalizer
}  // namespace setup
