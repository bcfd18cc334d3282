// The editor of texts with macros: a text area, the list of macros its owner offers and
// an Insert button that puts the chosen macro at the browser's caret.
#pragma once
#include <Wt/WApplication.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WWidget.h>

#include <cstdint>
#include <memory>
#include <string>

#include "adminconsole/console.h"

namespace ADMIN_WC {

class MacrosWidget : public ViewWidget {
 public:
  MacrosWidget(ViewWidget* owner, bool readOnly, std::uint32_t mask);
  ~MacrosWidget() override;

  Wt::WString GetText() const;
  void SetText(const Wt::WString& text);
  // Offers the macros of a mask instead (the list is rebuilt).
  void SetMacros(std::uint32_t mask);

  Wt::WComboBox* combo() const { return combo_; }
  Wt::WTextArea* area() const { return text_; }
  Wt::WStandardItemModel* model() const { return model_; }

 private:
  void FillMacros();
  void OnInsert();

  ViewWidget* owner_;
  Wt::WComboBox* combo_;
  Wt::WStandardItemModel* model_;
  Wt::WPushButton* insert_;
  Wt::WTextArea* text_;
  std::uint32_t mask_;
  std::unique_ptr<Wt::JSlot> slot_;
};

}  // namespace ADMIN_WC
