#include "adminconsole/policy/macroswidget.h"

#include <Wt/WLayout.h>
#include <Wt/WStandardItem.h>

#include "adminconsole/policy/macros.h"

namespace ADMIN_WC {

MacrosWidget::MacrosWidget(ViewWidget* owner, bool readOnly, std::uint32_t mask)
    : ViewWidget(readOnly), owner_(owner), mask_(mask) {
  slot_.reset(new Wt::JSlot("", this));
  combo_ = new Wt::WComboBox();
  model_ = new Wt::WStandardItemModel(this);
  insert_ = new Wt::WPushButton(Wt::WString::tr("Insert"));
  text_ = new Wt::WTextArea();
  text_->changed().connect(this, [this]() {
    if (owner_) owner_->SetChanged();
  });
  // The script takes the text to insert and the event (unused). A caret at the start is
  // a selection start of 0, which the loose comparison with '0' lets through.
  slot_->setJavaScript(
      "function(v, e) {"
      "var t = " + text_->jsRef() + "; if (!t) return;"
      "if (document.selection) { t.focus(); var r = document.selection.createRange(); r.text = v; }"
      "else if (t.selectionStart || t.selectionStart == '0') {"
      "var s = t.selectionStart, n = t.selectionEnd;"
      "t.value = t.value.substring(0, s) + v + t.value.substring(n, t.value.length); }"
      "else { t.value += v; } }");
  insert_->clicked().connect(this, [this]() { OnInsert(); });

  auto* layout = new Wt::WVBoxLayout();
  auto* row = new Wt::WContainerWidget();
  auto* rowLayout = new Wt::WHBoxLayout();
  rowLayout->setSpacing(0);
  rowLayout->addWidget(new Wt::WText(Wt::WString::tr("Macros")));
  rowLayout->addWidget(new Wt::WText(":"));
  auto* gap1 = new Wt::WContainerWidget();
  gap1->resize("20px", "");
  rowLayout->addWidget(gap1);
  rowLayout->addWidget(combo_);
  auto* gap2 = new Wt::WContainerWidget();
  gap2->resize("20px", "");
  rowLayout->addWidget(gap2);
  rowLayout->addWidget(insert_);
  row->setLayout(rowLayout);
  layout->addWidget(row);
  layout->addWidget(text_, 1);
  setLayout(layout);
  FillMacros();
}

MacrosWidget::~MacrosWidget() = default;

Wt::WString MacrosWidget::GetText() const { return text_->text(); }

void MacrosWidget::SetText(const Wt::WString& text) { text_->setText(text); }

void MacrosWidget::SetMacros(std::uint32_t mask) {
  mask_ = mask;
  model_->clear();
  combo_->clear();
  FillMacros();
}

void MacrosWidget::FillMacros() {
  for (const MacroDef* m : MacrosOf(mask_)) {
    auto* item = new Wt::WStandardItem(Wt::WString::tr(m->label));
    item->setData(std::string(m->text), Wt::UserRole);
    model_->appendRow(item);
    combo_->addItem(Wt::WString::tr(m->label));
  }
}

void MacrosWidget::OnInsert() {
  int row = combo_->currentIndex();
  if (row < 0 || row >= model_->rowCount()) return;  // nothing to insert
  Wt::WStandardItem* item = model_->item(row, 0);
  if (!item) return;
  std::string macro;
  try {
    macro = boost::any_cast<std::string>(item->data(Wt::UserRole));
  } catch (const boost::bad_any_cast&) {
    return;
  }
  doJavaScript("(" + slot_->javaScript() + ")(" + Wt::jsStringLiteral(macro) + ", null);");
  if (owner_) owner_->SetChanged();
}

}  // namespace ADMIN_WC
