// The rule dialog: which comparisons and which kind of value control it offers follows
// the chosen macro; the protocols it offers follow the editions installed here.
#include <Wt/WLayout.h>
#include <Wt/WStandardItem.h>

#include <boost/any.hpp>
#include <utility>

#include "adminconsole/policy/consolehelpers.h"
#include "adminconsole/policy/filteringwidget.h"
#include "adminconsole/policy/textconv.h"
#include "pagetrace.h"
#include "support/trace.h"
#include "win/utf8.h"

using namespace filtering;

namespace ADMIN_WC {

namespace {

// Source name given to the trace records of this dialog.
const char16_t kSource[] = u"FilterDialog";

using Comparison = std::pair<RULE_TYPE, OPERATOR_TYPE>;

// One offered comparison: its label key, the rule that does the comparing, and whether the result
// is taken as it is or negated.
struct ComparisonRow {
  const char* key;
  RULE_TYPE rule;
  OPERATOR_TYPE op;
};

// Five rule types give ten comparisons through negation: "<=" is "not greater" and ">=" is "not
// less". The order here is the order in the dialog.
const ComparisonRow kComparisons[] = {
    {"==", RT_EQUAL, OT_IS},          {"!=", RT_EQUAL, OT_NOT},
    {">", RT_GREATER, OT_IS},         {"<=", RT_GREATER, OT_NOT},
    {"<", RT_LESS, OT_IS},            {">=", RT_LESS, OT_NOT},
    {"Contains", RT_CONTAIN, OT_IS},  {"Not contains", RT_CONTAIN, OT_NOT},
    {"Matches", RT_MATCH, OT_IS},     {"Not matches", RT_MATCH, OT_NOT},
};

// The macros whose value is picked from a list. FillValues, GetRule and SetRule handle these same
// names one by one, so a new one has to be added there too.
bool IsChoiceMacro(const std::u16string& m) {
  return m == u"%DataType%" || m == u"%TransProtocolName%" || m == u"%HasAttachment%";
}

}  // namespace

RuleDialog::RuleDialog() : Wt::WDialog(Wt::WString::tr("Filter rule")) {
  resize("450px", "");
  macros_ = new Wt::WComboBox();
  macrosModel_ = new Wt::WStandardItemModel(this);
  macros_->activated().connect(this, [this](int) { OnMacrosChanged(); });
  // The macros come before the operators, because FillOperators asks for the current macro.
  FillMacros();
  macros_->setCurrentIndex(0);
  ops_ = new Wt::WComboBox();
  opsModel_ = new Wt::WStandardItemModel(this);
  FillOperators();
  ops_->setCurrentIndex(0);
  value_ = new Wt::WLineEdit();
  choice_ = new Wt::WComboBox();
  stack_ = new Wt::WContainerWidget();
  stack_->addWidget(choice_);
  stack_->addWidget(value_);

  auto* grid = new Wt::WGridLayout();
  auto* pick = new Wt::WContainerWidget();
  pick->setFlow(Wt::Horizontal);
  pick->addWidget(macros_);
  pick->addWidget(ops_);
  grid->addWidget(pick, 0, 0, 1, 2);
  grid->addWidget(stack_, 0, 2);
  auto* buttons = new Wt::WContainerWidget();
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  grid->addWidget(buttons, 1, 0, 1, 3);
  grid->setColumnStretch(1, 1);
  contents()->setLayout(grid);
  ok->clicked().connect(this, [this]() { accept(); });
  enterPressed().connect(this, [this]() { accept(); });
  cancel->clicked().connect(this, [this]() { reject(); });
  // Needs the value controls to exist, since it chooses which one is visible and fills the list.
  OnMacrosChanged();
}

RuleDialog::~RuleDialog() = default;

void RuleDialog::FillMacros() {
  for (const RuleMacro& m : RuleMacros) {
    const std::string name = vxl::ToUtf8(m.name);
    auto* item = new Wt::WStandardItem(Wt::WString::tr(name));
    // The label is translated, so the real macro name is kept as item data. It is stored as a
    // std::u16string because any_cast in CurrentMacro demands exactly that type.
    item->setData(std::u16string(m.name), Wt::UserRole);
    macrosModel_->appendRow(item);
    // The combo box and the model grow in step; a row number is valid in both.
    macros_->addItem(Wt::WString::tr(name));
  }
}

// Throws bad_any_cast when no valid row is selected, the same exception as for item data of the
// wrong type, so callers have one case to catch.
std::u16string RuleDialog::CurrentMacro() const {
  const int row = macros_->currentIndex();
  Wt::WStandardItem* item = row >= 0 && row < macrosModel_->rowCount() ? macrosModel_->item(row) : nullptr;
  if (!item) throw boost::bad_any_cast();
  return boost::any_cast<std::u16string>(item->data(Wt::UserRole));
}

// Offers the comparisons that the current macro supports. The two early returns leave the list
// empty, and GetRule then yields no rule.
void RuleDialog::FillOperators() {
  opsModel_->clear();
  ops_->clear();
  std::int32_t types = 0;
  try {
    types = GetMacrosRuleTypes(CurrentMacro());
  } catch (const boost::bad_any_cast&) {
    return;
  }
  if (types < 0) return;
  for (const ComparisonRow& c : kComparisons) {
    // types is a set of bits. A macro with just RT_EQUAL and RT_CONTAIN gets "==", "!=",
    // "Contains" and "Not contains".
    if (!(types & c.rule)) continue;
    auto* item = new Wt::WStandardItem(Wt::WString::tr(c.key));
    item->setData(Comparison(c.rule, c.op), Wt::UserRole);
    opsModel_->appendRow(item);
    ops_->addItem(Wt::WString::tr(c.key));
  }
  ops_->setCurrentIndex(0);
}

// Fills the list for a choice macro. Row positions carry meaning for two of them: GetRule turns
// "File" and "Message" into 1 and 2, and "False" and "True" into rows 0 and 1.
void RuleDialog::FillValues(const std::u16string& macro) {
  choice_->clear();
  if (macro == u"%DataType%") {
    choice_->addItem(Wt::WString::tr("File"));
    choice_->addItem(Wt::WString::tr("Message"));
  } else if (macro == u"%TransProtocolName%") {
    int set = 0;
    if (IsInstalledComponentKey(kSharepointEditionKey)) set |= 16;
    if (IsInstalledComponentKey(kFirewallEditionKey)) set |= 16 | 8 | 4 | 1;
    // The sets are merged, so a protocol shared by two editions appears once. With the first and
    // third keys present the set is 16 | 1 | 2 = 19, and the list shows 16, 2 and 1 in that order.
    if (IsInstalledComponentKey(kExchangeEditionKey)) set |= 1 | 2;
    // Protocol names are added untranslated, because GetRule uses the shown text as the rule's
    // value.
    for (int bit : {16, 8, 4, 2, 1})
      if (set & bit) choice_->addItem(Wt::WString(vxl::ToUtf8(ProtocolToString(bit))));
  } else if (macro == u"%HasAttachment%") {
    choice_->addItem(Wt::WString::tr("False"));
    choice_->addItem(Wt::WString::tr("True"));
  }
  choice_->setCurrentIndex(0);
}

// Page 0 is the list and page 1 the text line. SetRule reads page_ to know where the value goes.
void RuleDialog::ShowPage(int page) {
  page_ = page;
  choice_->setHidden(page != 0);
  value_->setHidden(page != 1);
}

// Refills operators and values for the chosen macro, which discards the earlier operator choice.
// If the macro cannot be read, the name stays empty and the text line is shown.
void RuleDialog::OnMacrosChanged() {
  FillOperators();
  std::u16string macro;
  try {
    macro = CurrentMacro();
  } catch (const boost::bad_any_cast& e) {
    TracePageError(kSource, __LINE__, e.what());
  }
  if (IsChoiceMacro(macro)) {
    ShowPage(0);
    FillValues(macro);
  } else {
    ShowPage(1);
  }
}

// Builds the condition from the controls, or returns an empty pointer. refused, if given, is
// filled when the typed value is the cause; for other failures it is untouched and the error goes
// to the trace.
operand_ptr RuleDialog::GetRule(Wt::WString* refused) {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::RuleDialog::GetRule");
  try {
    const std::u16string macro = CurrentMacro();
    const std::int32_t valueType = GetMacrosValueType(macro);
    const int opRow = ops_->currentIndex();
    Wt::WStandardItem* opItem = opRow >= 0 && opRow < opsModel_->rowCount() ? opsModel_->item(opRow) : nullptr;
    // An empty operator list ends up here and leaves through the handler below.
    if (!opItem) throw boost::bad_any_cast();
    const Comparison cmp = boost::any_cast<Comparison>(opItem->data(Wt::UserRole));
    const std::string text = value_->text().toUTF8();
    operand_ptr leaf;
    // The macro's value type decides how the value is read and which type the rule stores.
    switch (valueType) {
      case VT_BOOL:
        leaf = MakeRule<bool>(cmp.first, macro, VT_BOOL, choice_->currentIndex() != 0, u"");
        break;
      case VT_UINT32: {
        std::uint32_t v = 0;
        if (macro == u"%DataType%") {
          // Row 0, "File", is stored as 1 and row 1, "Message", as 2. SetRule does the reverse.
          v = static_cast<std::uint32_t>(choice_->currentIndex() + 1);
        } else if (!ReadTypedNumber<std::uint32_t>(text, v)) {
          if (refused) *refused = Wt::WString::tr("Invalid number").arg(text);
          return operand_ptr();
        }
        leaf = MakeRule<std::uint32_t>(cmp.first, macro, VT_UINT32, v, u"");
        break;
      }
      case VT_UINT64: {
        unsigned long long v = 0;
        if (!ReadTypedNumber<unsigned long long>(text, v)) {
          if (refused) *refused = Wt::WString::tr("Invalid number").arg(text);
          return operand_ptr();
        }
        leaf = MakeRule<std::uint64_t>(cmp.first, macro, VT_UINT64, static_cast<std::uint64_t>(v), u"");
        break;
      }
      default: {
        // With no protocol in the list the row is negative, and the value is an empty string.
        std::u16string v = macro == u"%TransProtocolName%"
                               ? (choice_->currentIndex() < 0 ? std::u16string() : vxl::FromUtf8(choice_->currentText().toUTF8()))
                               : vxl::FromUtf8(text);
        // The pattern is tried against the rule engine before a rule is built, so the user learns
        // the reason while the dialog's input is still at hand.
        if (cmp.first == RT_CONTAIN) {
          const std::string why = CheckContainPattern(v);
          if (!why.empty()) {
            if (refused) *refused = Wt::WString::tr("Invalid pattern").arg(text).arg(why);
            return operand_ptr();
          }
        }
        leaf = MakeRule<std::u16string>(cmp.first, macro, valueType, v, u"");
      }
    }
    // The negation sits in the condition around the rule: "!=" is an RT_EQUAL rule with OT_NOT.
    return MakeSimpleCondition(cmp.second, leaf);
  } catch (const boost::bad_any_cast& e) {
    TracePageError(kSource, __LINE__, e.what());
  } catch (const std::exception& e) {
    TracePageError(kSource, __LINE__, e.what());
  } catch (...) {
    TracePageError(kSource, __LINE__, "Unknown fatal error!");
  }
  return operand_ptr();
}

// Shows an existing condition in the controls, the counterpart of GetRule. A null pointer, a
// complex condition, a left operand that is no rule or an unknown macro leaves the dialog as it
// was.
void RuleDialog::SetRule(const operand_ptr& condition) {
  auto* simple = dynamic_cast<meta_simple_condition*>(condition.get());
  // A complex condition may pass the first cast as well, so it is excluded separately.
  if (!simple || dynamic_cast<meta_complex_condition*>(simple)) return;
  auto* rule = dynamic_cast<meta_rule*>(simple->GetLeftOperand().get());
  if (!rule) return;
  try {
    const Wt::WString shown = Wt::WString::tr(vxl::ToUtf8(rule->macros));
    int row = -1;
    for (int i = 0; i < macros_->count(); ++i)
      if (macros_->itemText(i).toUTF8() == shown.toUTF8()) {
        row = i;
        break;
      }
    if (row < 0) return;
    macros_->setCurrentIndex(row);
    // Setting the index in code does not raise activated, so the refill is called by hand. It has
    // to come before the value and operator are set, as it resets both.
    OnMacrosChanged();
    const std::string text = vxl::ToUtf8(rule->ValueToString());
    if (page_ == 1) {
      value_->setText(text);
    } else if (rule->macros == u"%DataType%") {
      // boost::get throws if the rule holds another type. The handler below logs that, and the
      // operator then stays at its first row.
      const std::uint32_t v = boost::get<std::uint32_t>(rule->value);
      // A value of 2 selects row 1; a value outside 1 and 2, such as 7, falls back to row 0.
      choice_->setCurrentIndex(v >= 1 && v <= 2 ? static_cast<int>(v) - 1 : 0);
    } else if (rule->macros == u"%TransProtocolName%") {
      int hit = -1;
      for (int i = 0; i < choice_->count(); ++i)
        if (choice_->itemText(i).toUTF8() == text) {
          hit = i;
          break;
        }
      if (hit < 0) {
        // A protocol this host does not offer: an empty entry stands for it.
        choice_->insertItem(0, Wt::WString());
        hit = 0;
      }
      choice_->setCurrentIndex(hit);
    } else if (rule->macros == u"%HasAttachment%") {
      choice_->setCurrentIndex(boost::get<bool>(rule->value) ? 1 : 0);
    }
    for (int i = 0; i < opsModel_->rowCount(); ++i) {
      const Comparison c = boost::any_cast<Comparison>(opsModel_->item(i)->data(Wt::UserRole));
      // Both parts must match, since "==" and "!=" share the same rule type. Without a match the
      // first operator stays selected.
      if (c.first == rule->rule && c.second == simple->op) {
        ops_->setCurrentIndex(i);
        break;
      }
    }
  } catch (const std::exception& e) {
    TracePageError(kSource, __LINE__, e.what());
  }
}

}  // namespace ADMIN_WC
