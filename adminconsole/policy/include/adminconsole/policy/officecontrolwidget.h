// The URL categories page of a profile ("Office control") and its site list dialog.
#pragma once
#include <Wt/WDialog.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WWidget.h>

#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/policy/sitelist.h"

namespace ADMIN_WC {

// Edits one site list: an entry field, the entries with extended selection, Add, Remove,
// Ok and Cancel.
class ListDialog : public Wt::WDialog {
 public:
  explicit ListDialog(const Wt::WString& title);
  ~ListDialog() override;

  void SetList(const std::string& text);
  std::string GetList() const { return list_.GetList(); }

  Wt::WLineEdit* entry() const { return entry_; }
  Wt::WSelectionBox* entries() const { return box_; }

 private:
  void BuildLayout();
  void OnAdd();
  void OnRemove();
  void ShowEntries();

  Wt::WLineEdit* entry_;
  Wt::WSelectionBox* box_;
  Wt::WPushButton* add_;
  Wt::WPushButton* remove_;
  SiteList list_;
};

class OfficeControlWidget : public ViewWidget, public MSSettingsClient {
 public:
  enum ListKind { BlackList, WhiteList, TrustList };

  OfficeControlWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  ~OfficeControlWidget() override;

  const std::string& profile() const { return profile_; }
  const std::string& List(ListKind which) const {
    return which == BlackList ? blackList_ : which == WhiteList ? whiteList_ : trustList_;
  }

 private:
  void FillData();
  void OnSave();
  void BuildLayout();
  void UpdateControls();
  void OnEditList(ListKind which, const Wt::WString& title, std::function<void()> then = {});
  void OnEditTrusted();
  void OnTrustedEnableClicked();
  void FillTrustedList();
  Wt::WCheckBox* NewListCheckBox(Wt::WContainerWidget* holder, bool checked);

  std::string profile_;
  Wt::WRadioButton* mode_[3];
  std::vector<Wt::WCheckBox*> categories_;
  Wt::WCheckBox* blackCheck_;
  Wt::WCheckBox* whiteCheck_;
  Wt::WContainerWidget* blackHolder_;
  Wt::WContainerWidget* whiteHolder_;
  Wt::WPushButton* blackButton_;
  Wt::WPushButton* whiteButton_;
  Wt::WPushButton* allowWhiteButton_;
  std::string blackList_;
  std::string whiteList_;
  Wt::WCheckBox* trustEnable_;
  Wt::WPushButton* edit_;
  Wt::WSelectionBox* trustBox_;
  std::string trustList_;
  Wt::WPushButton* save_;
  Wt::WText* status_;
  ListDialog* dialog_ = nullptr;
  bool recreate_ = false;
  LoadedValues read_;  // the values as loaded: a save writes only those that changed
  std::uint32_t storedMode_ = 0;
  bool loaded_ = false;
};

}  // namespace ADMIN_WC
