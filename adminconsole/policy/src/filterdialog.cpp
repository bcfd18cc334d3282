// The filter dialog: a filter's name and its rules, joined by "all" or "any". It
// checks nothing itself; the page decides what it takes.
#include <Wt/WApplication.h>
#include <Wt/WLayout.h>

#include <set>

#include "adminconsole/policy/filteringwidget.h"
#include "win/utf8.h"

using namespace filtering;

namespace ADMIN_WC {

namespace {

// A dialog is let go from within its own exec callback, so deletion is posted to run after that
// callback has returned. With no application instance there is nowhere to post, and it is deleted
// at once.
void DeleteLater(Wt::WDialog* d) {
  if (Wt::WApplication* a = Wt::WApplication::instance())
    a->post([d]() { delete d; }, d->lifeToken());
  else
    delete d;
}

// The node is dereferenced, so it must not be null.
Wt::WString TextOf(const operand_ptr& node) { return Wt::WString(vxl::ToUtf8(OperandToString(*node))); }

}  // namespace

// Titled "Filter": the rule dialog it opens over itself is the "Filter rule".
FilterDialog::FilterDialog() : Wt::WDialog(Wt::WString::tr("Filter")) {
  resize("600px", "");
  name_ = new Wt::WLineEdit(Wt::WString("New rule"));
  name_->resize("100%", "");
  // One choice of two: radio buttons of one group, exactly one of them checked.
  all_ = new Wt::WRadioButton(Wt::WString::tr("To all conditions"));
  any_ = new Wt::WRadioButton(Wt::WString::tr("To any of conditions"));
  auto* join = new Wt::WButtonGroup(this);
  join->addButton(all_, 0);
  join->addButton(any_, 1);
  all_->setChecked(true);
  add_ = new Wt::WPushButton(Wt::WString::tr("Add"));
  edit_ = new Wt::WPushButton(Wt::WString::tr("Edit"));
  delete_ = new Wt::WPushButton(Wt::WString::tr("Delete"));
  list_ = new Wt::WSelectionBox();
  list_->resize("100%", "");
  list_->setSelectionMode(Wt::ExtendedSelection);

  auto* grid = new Wt::WGridLayout();
  grid->addWidget(new Wt::WText(Wt::WString::tr("Name")), 0, 0);
  grid->addWidget(name_, 0, 1, 1, 5);
  auto* satisfy = new Wt::WText(Wt::WString::tr("Satisfy:"));
  satisfy->addStyleClass("nowrap");
  grid->addWidget(satisfy, 1, 0, 1, 2);
  grid->addWidget(all_, 2, 1);
  grid->addWidget(any_, 2, 2);
  grid->addWidget(add_, 2, 3);
  grid->addWidget(edit_, 2, 4);
  grid->addWidget(delete_, 2, 5);
  grid->addWidget(list_, 3, 0, 1, 6);
  auto* buttons = new Wt::WContainerWidget();
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  grid->addWidget(buttons, 4, 0, 1, 6);
  grid->setColumnStretch(2, 1);
  contents()->setLayout(grid);

  add_->clicked().connect(this, [this]() { OnAdd(); });
  edit_->clicked().connect(this, [this]() { OnEdit(); });
  delete_->clicked().connect(this, [this]() { OnDelete(); });
  ok->clicked().connect(this, [this]() { accept(); });
  // Enter takes the same path as Ok, so the code passed to exec sees no difference between them.
  enterPressed().connect(this, [this]() { accept(); });
  cancel->clicked().connect(this, [this]() { reject(); });
}

FilterDialog::~FilterDialog() = default;

// Sets both buttons, so the pair agrees whichever of them was checked before.
void FilterDialog::SelectAll(bool all) {
  all_->setChecked(all);
  any_->setChecked(!all);
}

void FilterDialog::SetName(const Wt::WString& name) { name_->setText(name); }

Wt::WString FilterDialog::GetName() const { return name_->text(); }

// Load appends to the rules and the list, so this expects a dialog that holds no rules yet.
void FilterDialog::SetRule(const operand_ptr& tree) { Load(tree, 0); }

// Flattens the tree from left to right into rows: ((a and b) and c) gives a, b, c. A null node or
// one deeper than kMaxOperandDepth adds nothing, which bounds the recursion.
void FilterDialog::Load(const operand_ptr& node, int depth) {
  if (!node || depth > kMaxOperandDepth) return;
  if (auto* complex = dynamic_cast<meta_complex_condition*>(node.get())) {
    Load(complex->GetLeftOperand(), depth + 1);
    Load(complex->GetRightOperand(), depth + 1);
    // Set after both operands have been loaded, so the outermost operator has the last word on the
    // radio buttons.
    SelectAll(complex->op == OT_AND);
  } else if (dynamic_cast<meta_simple_condition*>(node.get())) {
    rules_.push_back(node);
    list_->addItem(TextOf(node));
  }
}

// Builds the tree leaning left: rules a, b, c become ((a op b) op c). One rule is returned as it
// is, and no rules give a null pointer, which callers must test for.
operand_ptr FilterDialog::GetRule() const {
  if (rules_.empty()) return operand_ptr();
  const OPERATOR_TYPE op = all_->isChecked() ? OT_AND : OT_OR;
  operand_ptr tree = rules_.front();
  for (std::size_t i = 1; i < rules_.size(); ++i) tree = MakeComplexCondition(tree, op, rules_[i]);
  return tree;
}

// Owns the dialog from here on and releases it on cancel or once the rule is settled. A refused
// value runs the same dialog again, so what was typed is still there; then is called only with a
// rule that is not null.
void FilterDialog::RunRuleDialog(RuleDialog* dialog, std::function<void(operand_ptr)> then) {
  dialog->exec([this, dialog, then](Wt::WDialog::DialogCode code) {
    if (code != Wt::WDialog::Accepted) {
      DeleteLater(dialog);
      return;
    }
    Wt::WString refused;
    operand_ptr rule = dialog->GetRule(&refused);
    if (!rule && !refused.empty()) {
      // A value the rules cannot use: say why and let the administrator mend it.
      Wt::WMessageBox::show(Wt::WString::tr("Error"), refused, Wt::Ok,
                            [this, dialog, then](Wt::StandardButton) { RunRuleDialog(dialog, then); });
      return;
    }
    // The rule is held by its own pointer, so the dialog can be let go before then uses it.
    DeleteLater(dialog);
    if (rule) then(rule);
  });
}

void FilterDialog::OnAdd() {
  RunRuleDialog(new RuleDialog(), [this](operand_ptr rule) {
    rules_.push_back(rule);
    list_->addItem(TextOf(rule));
  });
}

void FilterDialog::OnEdit() {
  const int row = list_->currentIndex();  // the lowest selected row
  if (row < 0 || row >= static_cast<int>(rules_.size())) return;
  auto* dialog = new RuleDialog();
  dialog->SetRule(rules_[row]);
  // Kept to recognise the row afterwards: the callback compares pointers, so a rule put in its
  // place meanwhile would not be overwritten.
  operand_ptr before = rules_[row];
  RunRuleDialog(dialog, [this, row, before](operand_ptr rule) {
    // The row is the one captured before asking; the list cannot change meanwhile.
    if (row >= static_cast<int>(rules_.size()) || rules_[row] != before) return;
    rules_[row] = rule;
    // The list is refilled from rules_ so row numbers and rule indexes stay equal; clearing also
    // drops the selection, which is then set back to the edited row.
    list_->clear();
    for (const auto& r : rules_) list_->addItem(TextOf(r));
    list_->setCurrentIndex(row);
  });
}

void FilterDialog::OnDelete() {
  // Highest row first, so that the rows still to remove keep their numbers.
  const std::set<int> rows = list_->selectedIndexes();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (*it < 0 || *it >= static_cast<int>(rules_.size())) continue;
    // The rule and its list item go together, since a row number is used directly as an index into
    // rules_.
    rules_.erase(rules_.begin() + *it);
    list_->removeItem(*it);
  }
  list_->clearSelection();
}

}  // namespace ADMIN_WC
