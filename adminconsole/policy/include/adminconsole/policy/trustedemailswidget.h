// The exclusions page of the mail-server edition (node kind 13, "AdditionalSettings"):
// three lists of trusted addresses and domains and the archive settings, kept in the
// groups of the edition's two mail-server components.
#pragma once

#include <Wt/WFormWidgets.h>
#include <Wt/WValidator.h>
#include <Wt/WWidget.h>

#include <set>
#include <string>

#include "adminconsole/console.h"
#include "adminconsole/policy/filterstore.h"

namespace ADMIN_WC {

class BackgroundScanWidget;

// "/Application Settings/TrustedEmails", ".../TrustedDomains", ".../SpamTrustedEmails" for
// 0, 1, 2; empty for any other index.
std::string GetTrustedListPath(int list);
// Empties the set, then inserts every non-empty piece of the text cut at the separator.
std::size_t SplitToSet(const std::string& text, char separator, std::set<std::string>* out);
// The item texts in list order, joined with ";".
std::string JoinListItems(const Wt::WSelectionBox* box);

extern const char kTrustedEmailPattern[];
extern const char kTrustedDomainPattern[];

class TrustedEmailsWidget : public ViewWidget, public MSSettingsClient {
 public:
  TrustedEmailsWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  ~TrustedEmailsWidget() override;

  void FillData();
  void OnExceptionsSave();
  void OnArchiveSettingsSave();
  void AddItem(int list);
  void RemoveItems(int list);
  void SetSectionEdited(bool value, int section);
  void MarkSectionEdited(int section) { SetSectionEdited(true, section); }
  void ClearSectionEdited(int section) { SetSectionEdited(false, section); }
  bool SectionEdited(int section) const { return section == 0 ? exclusionsEdited_ : archiveEdited_; }

  bool LoadFailed() const { return loadFailed_; }
  Wt::WSelectionBox* list(int i) const { return lists_[i]; }
  Wt::WLineEdit* sizeField() const { return size_; }
  Wt::WLineEdit* passwordField() const { return password_; }
  // The background-scanning schedule, when that scanning is on; else null.
  BackgroundScanWidget* backgroundScan() const { return backgroundScan_; }

 private:
  // The status line after a save that wrote everything.
  void ShowSaved();
  void BuildLayout();
  void FillList(int list);
  void OnSizeChanged();
  void OnPasswordChanged();
  CAppSettings Settings() const;

  bool added_[3] = {false, false, false};
  bool removed_[3] = {false, false, false};
  Wt::WText* status_;
  Wt::WContainerWidget* exclusions_;
  Wt::WContainerWidget* archive_;
  Wt::WSelectionBox* lists_[3];
  Wt::WPushButton* addButtons_[3];
  Wt::WPushButton* removeButtons_[3];
  Wt::WLineEdit* size_;
  Wt::WLineEdit* password_;
  Wt::WIntValidator* sizeValidator_;
  Wt::WPushButton* saveExclusions_;
  Wt::WPushButton* saveArchive_;
  BackgroundScanWidget* backgroundScan_ = nullptr;
  std::set<std::string> sets_[3];
  bool exclusionsEdited_ = false;
  bool archiveEdited_ = false;
  bool passwordTyped_ = false;
  bool loadFailed_ = false;
};

}  // namespace ADMIN_WC
