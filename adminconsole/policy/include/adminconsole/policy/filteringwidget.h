// The content-filtering page of a profile, with the dialogs in which a filter and its
// rules are composed. The page reads the profile's filtering variables and filters once,
// when it is built, and writes them back on Save.
#pragma once

#include <Wt/WDialog.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WTableView.h>
#include <Wt/WWidget.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/policy/filterstore.h"
#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/policy/rulemodel.h"

namespace ADMIN_WC {

class MacrosWidget;

// Empty when the pattern engine of the filtering rules takes a "contains" pattern,
// else the engine's text. Such a pattern would make every check that reaches it fail.
std::string CheckContainPattern(const std::u16string& pattern);

// One rule: a macro, a comparison (possibly negated) and a value.
class RuleDialog : public Wt::WDialog {
 public:
  RuleDialog();
  ~RuleDialog() override;

  // Shows an existing rule (IS or NOT over a rule); anything else changes nothing.
  void SetRule(const filtering::operand_ptr& condition);
  // The rule of the controls, or empty when it cannot be built; *refused then holds
  // the text to show when the value was refused (a number that does not fit, a
  // pattern the engine rejects).
  filtering::operand_ptr GetRule(Wt::WString* refused = nullptr);

  void OnMacrosChanged();

  Wt::WComboBox* macros() const { return macros_; }
  Wt::WComboBox* comparisons() const { return ops_; }
  Wt::WLineEdit* valueField() const { return value_; }
  Wt::WComboBox* valueChoice() const { return choice_; }
  bool ChoiceShown() const { return page_ == 0; }

 private:
  void FillMacros();
  void FillOperators();
  void FillValues(const std::u16string& macro);
  void ShowPage(int page);
  std::u16string CurrentMacro() const;

  Wt::WComboBox* macros_;
  Wt::WStandardItemModel* macrosModel_;
  Wt::WComboBox* ops_;
  Wt::WStandardItemModel* opsModel_;
  Wt::WLineEdit* value_;
  Wt::WComboBox* choice_;
  Wt::WContainerWidget* stack_;
  int page_ = 1;
};

// One filter: its name and its rules, joined by "all" or "any".
class FilterDialog : public Wt::WDialog {
 public:
  FilterDialog();
  ~FilterDialog() override;

  void SetName(const Wt::WString& name);
  Wt::WString GetName() const;
  // Shows an existing filter's tree; called once, on a new dialog.
  void SetRule(const filtering::operand_ptr& tree);
  // The left-deep chain of the rules, a single rule as it is; empty without rules.
  filtering::operand_ptr GetRule() const;

  void OnAdd();
  void OnEdit();
  void OnDelete();

  Wt::WLineEdit* nameField() const { return name_; }
  Wt::WSelectionBox* ruleList() const { return list_; }
  bool AllSelected() const { return all_->isChecked(); }
  std::size_t RuleCount() const { return rules_.size(); }

 private:
  void Load(const filtering::operand_ptr& node, int depth);
  void SelectAll(bool all);
  // Runs the rule dialog until it is cancelled or gives a rule it takes.
  void RunRuleDialog(RuleDialog* dialog, std::function<void(filtering::operand_ptr)> then);

  Wt::WLineEdit* name_;
  Wt::WRadioButton* all_;
  Wt::WRadioButton* any_;
  Wt::WPushButton* add_;
  Wt::WPushButton* edit_;
  Wt::WPushButton* delete_;
  Wt::WSelectionBox* list_;
  std::vector<filtering::operand_ptr> rules_;
};

// The content-filtering page (node kind 5): "Profiles/NAME/Filtering".
class FilteringWidget : public ViewWidget, public MSSettingsClient {
 public:
  FilteringWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  ~FilteringWidget() override;

  void FillData();
  void OnSave();
  void OnAdd();
  void OnEdit();
  void OnDelete();
  void OnEnableFilteringClicked();
  void OnEnableSourceClicked();
  void OnEnableDestinationClicked();

  const std::string& ProfileName() const { return profile_; }
  // The full path of a sub-path of the profile ("/Filtering/...").
  std::string SettingPath(const char* subPath) const;
  bool LoadFailed() const { return loadFailed_; }
  Wt::WStandardItemModel* model() const { return model_; }
  Wt::WTableView* table() const { return table_; }
  std::size_t FilterCount() const { return filters_.size(); }

 private:
  void InitColumns();
  void BuildLayout();
  void AddFilterRow(const std::string& name, const Wt::WString& text, bool enabled);
  int SelectedRow() const;
  int FindRow(const std::string& name) const;
  void RunAddDialog(FilterDialog* dialog);
  void RunEditDialog(FilterDialog* dialog, int row);
  void ShowError(const Wt::WString& text, std::function<void()> then = {});
  CAppSettings Settings() const;
  void EndWhenDisconnected();

  std::string profile_;
  Wt::WText* status_;
  Wt::WCheckBox* enable_;
  Wt::WCheckBox* enableSource_;
  Wt::WCheckBox* enableDestination_;
  Wt::WGroupBox* filtersBox_;
  Wt::WStandardItemModel* model_;
  Wt::WTableView* table_;
  Wt::WPushButton* add_;
  Wt::WPushButton* edit_;
  Wt::WPushButton* delete_;
  Wt::WGroupBox* attachmentBox_;
  Wt::WLineEdit* suffix_;
  Wt::WLineEdit* prefix_;
  Wt::WComboBox* fileAction_;
  Wt::WComboBox* msgAction_;
  MacrosWidget* body_;
  Wt::WPushButton* save_;
  std::vector<filtering::operand_ptr> filters_;
  bool loadFailed_ = false;
  // What the load showed: a save writes only the settings and filters that changed.
  LoadedValues read_;
  std::string filtersRead_;
  std::string FiltersShown() const;
};

// The page builders of the policy pages, into the frame's table.
void RegisterPolicyPages();

}  // namespace ADMIN_WC
