// The anti-spam page of a profile and, inside it, the black and white lists page with its
// download of both lists.
#pragma once
#include <Wt/WFormWidgets.h>
#include <Wt/WResource.h>
#include <Wt/WWidget.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/policy/bwllists.h"
#include "adminconsole/policy/pagesupport.h"
#include "adminconsole/widgets.h"

namespace ADMIN_WC {

class BWLWidget;

// Serves the page's lists as "bwl.txt" to the session that owns the page.
class BWLExportResource : public Wt::WResource {
 public:
  explicit BWLExportResource(BWLWidget* page);
  ~BWLExportResource() override;
  void handleRequest(const Wt::Http::Request& request, Wt::Http::Response& response) override;

 private:
  BWLWidget* page_;
};

class BWLWidget : public ViewWidget, public MSSettingsClient, public UploadHandler {
 public:
  BWLWidget(const NodeData& node, const MSSettingsClient& client, ViewWidget* owner, bool readOnly);
  ~BWLWidget() override;

  // Writes the lists and their switch; false (with the failed path and code) on a failure.
  // Lists another session changed since the load get this page's additions and removals
  // (merged true then, and the page shows the result); a switch changed meanwhile is left
  // as stored and becomes one of conflicts.
  bool OnSave(std::string* failedPath, std::uint32_t* code, bool* merged, std::vector<std::string>* conflicts);
  bool IsLoaded() const { return loaded_; }
  const std::string& FailedReadPath() const { return failedRead_; }
  void CreateExport(std::ostream& out);

  void OnFileUploaded(const std::string& spoolFile, const Wt::WString& clientFile) override;
  void OnFileTooLarge(std::int64_t size) override;

  const BWLLists& lists() const { return lists_; }

 private:
  void FillData();
  void BuildLayout();
  void OnEnableClicked();
  void OnAdd(BWLLists::Which which);
  void OnRemove(BWLLists::Which which);
  void ShowLists();
  void UpdateExport();
  void ShowList(BWLLists::Which which);
  Wt::WSelectionBox* ListBox(BWLLists::Which which) const { return which == BWLLists::BlackList ? blackBox_ : whiteBox_; }

  std::string profile_;
  ViewWidget* owner_;
  Wt::WCheckBox* enable_;
  Wt::WLineEdit* email_;
  Wt::WGroupBox* blackGroup_;
  Wt::WPushButton* blackAdd_;
  Wt::WSelectionBox* blackBox_;
  Wt::WPushButton* blackRemove_;
  Wt::WGroupBox* whiteGroup_;
  Wt::WPushButton* whiteAdd_;
  Wt::WSelectionBox* whiteBox_;
  Wt::WPushButton* whiteRemove_;
  Wt::WPushButton* export_;
  UploadButton* import_;
  Wt::WText* status_;
  BWLExportResource* resource_;
  BWLLists lists_;
  BWLLists base_;           // the lists as the store held them at the load or the last save
  std::string storedText_;  // their stored text then
  std::mutex exportLock_;
  std::string exportText_;  // the file form of what the lists show
  LoadedValues read_;  // the enable switch as read, the lists in the form they were shown
  bool loaded_ = false;
  std::string failedRead_;
};

class AntispamWidget : public ViewWidget, public MSSettingsClient {
 public:
  AntispamWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly);
  ~AntispamWidget() override;

  static std::int32_t IndexToAction(int index);
  static int ActionToIndex(std::int32_t code);

  BWLWidget* lists() const { return bwl_; }
  const std::string& profile() const { return profile_; }

 private:
  void FillData();
  void OnSave();
  void BuildLayout();
  void FillActions();
  void OnEnableClicked();
  void OnActionChanged();
  void OnTextChanged() { SetChanged(); }

  std::string profile_;
  Wt::WCheckBox* enable_;
  Wt::WLineEdit* prefix_;
  Wt::WLineEdit* redirect_;
  Wt::WGroupBox* classGroup_[3];
  Wt::WComboBox* classAction_[3];
  BWLWidget* bwl_;
  Wt::WPushButton* save_;
  Wt::WText* status_;
  // A stored code no choice of its box stands for: shown as an added last item and kept.
  std::int32_t storedCode_[3] = {0, 0, 0};
  bool hasStoredCode_[3] = {false, false, false};
  LoadedValues read_;
  bool loaded_ = false;
};

}  // namespace ADMIN_WC
