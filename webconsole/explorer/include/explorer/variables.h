// The variables table of the store explorer: the variables of one group of one host with
// their cell editors, context menu and dialogs.
#pragma once

#include <Wt/WAbstractItemDelegate.h>
#include <Wt/WDialog.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WSortFilterProxyModel.h>
#include <Wt/WStandardItemModel.h>
#include <Wt/WTableView.h>
#include <Wt/WWidget.h>

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <unordered_map>

#include "confclient/confclient.h"

namespace QVN {
namespace WC {

class VariablesView;

// An error box that closes itself (and only itself) when its button is clicked; then, if
// given, runs closed.
void ShowErrorBox(const std::string& text, std::function<void()> closed = nullptr);

// The cells of the table show the password of a Password variable as this text.
extern const char* const PasswordMask;

// Receives the input of the password dialog.
class GetPasswordHandler {
 public:
  virtual ~GetPasswordHandler() {}
  virtual void OnPasswordEdited(const std::string& path, std::uint32_t attributes, const std::string& password,
                                const std::string& confirmation) = 0;
};

// Receives the confirmation of the remove dialog.
class DeleteVariableHandler {
 public:
  virtual ~DeleteVariableHandler() {}
  virtual void OnDeleteConfirmed() = 0;
};

// Receives the input of the variable creation dialog (name as typed, value, attributes).
class CreateVariableHandler {
 public:
  virtual ~CreateVariableHandler() {}
  virtual void OnCreateInt32(const std::string& name, std::int32_t value, std::uint32_t attributes) = 0;
  virtual void OnCreateInt64(const std::string& name, std::int64_t value, std::uint32_t attributes) = 0;
  virtual void OnCreateUInt32(const std::string& name, std::uint32_t value, std::uint32_t attributes) = 0;
  virtual void OnCreateUInt64(const std::string& name, std::uint64_t value, std::uint32_t attributes) = 0;
  virtual void OnCreateFloat(const std::string& name, float value, std::uint32_t attributes) = 0;
  virtual void OnCreateDouble(const std::string& name, double value, std::uint32_t attributes) = 0;
  virtual void OnCreateBoolean(const std::string& name, bool value, std::uint32_t attributes) = 0;
  virtual void OnCreateString(const std::string& name, const std::string& value, std::uint32_t attributes) = 0;
  virtual void OnCreateTime(const std::string& name, std::int64_t value, std::uint32_t attributes) = 0;
  virtual void OnCreateBinary(const std::string& name, const std::string& bytes, std::uint32_t attributes) = 0;
  virtual void OnCreatePassword(const std::string& name, const std::string& value, std::uint32_t attributes) = 0;
};

// Receives the value of the time dialog (seconds since 1970, in the time it was shown in).
class GetTimeHandler {
 public:
  virtual ~GetTimeHandler() {}
  virtual void OnTimeEdited(const std::string& path, std::uint32_t attributes, std::int64_t time) = 0;
};

// "Add new variable...": name, attributes, type and a value field that fits the type; on
// acceptance converts the input and calls the handler once. Deletes itself when done.
class VariableEditDialog : public Wt::WDialog {
 public:
  VariableEditDialog(CreateVariableHandler* handler, std::weak_ptr<void> guard);

 private:
  void OnTypeChanged();
  void OnFinished(DialogCode code);
  void Close();
  CreateVariableHandler* handler_;
  std::weak_ptr<void> guard_;
  Wt::WLineEdit* nameEdit_;
  Wt::WComboBox* typeBox_;
  Wt::WComboBox* attributesBox_;
  Wt::WLineEdit* valueEdit_;
  Wt::WComboBox* booleanBox_;
  Wt::WSpinBox* hoursBox_;
  Wt::WSpinBox* minutesBox_;
  Wt::WSpinBox* secondsBox_;
  Wt::WDatePicker* datePicker_;
};

// "Edit time value...": hours, minutes, seconds and a date; on acceptance hands the value to
// the handler once. Deletes itself when done.
class TimeEditDialog : public Wt::WDialog {
 public:
  TimeEditDialog(const std::string& path, std::uint32_t attributes, std::int64_t value, GetTimeHandler* handler,
                 std::weak_ptr<void> guard);
};

// "Change password variable value...": the password twice, both fields empty at first; on
// acceptance hands both texts to the handler once. Deletes itself when done.
class PasswordEditDialog : public Wt::WDialog {
 public:
  PasswordEditDialog(const std::string& path, std::uint32_t attributes, GetPasswordHandler* handler,
                     std::weak_ptr<void> guard);
};

// "Delete variable...": Ok calls the handler once. Deletes itself when done.
class DeleteVariableDialog : public Wt::WDialog {
 public:
  DeleteVariableDialog(DeleteVariableHandler* handler, std::weak_ptr<void> guard);
};

// The rows of the table.
class VariablesModel : public Wt::WStandardItemModel {
 public:
  explicit VariablesModel(Wt::WObject* parent = nullptr) : Wt::WStandardItemModel(parent) {}
  std::string mimeType() const override;
};

// The table's cell editors: a line edit for names and values, True/False for Boolean
// values, Default/Shared for attributes, a hexadecimal pattern for Binary values. Enter
// saves; Escape and leaving the field discard. The table does not sort while one is open.
class VariableItemDelegate : public Wt::WItemDelegate {
 public:
  VariableItemDelegate(VariablesView* view, Wt::WObject* parent);
  boost::any editState(Wt::WWidget* editor) const override;
  void setEditState(Wt::WWidget* editor, const boost::any& state) const override;

 protected:
  Wt::WWidget* createEditor(const Wt::WModelIndex& index, int flags) const override;

 private:
  Wt::WFormWidget* CreateCellEditor(const Wt::WModelIndex& index, Wt::WContainerWidget* container) const;
  void CloseEditor(Wt::WWidget* editor, bool save) const;
  VariablesView* view_;
};

// The variables of one group of one host: name, type, value, attributes.
class VariablesView : public Wt::WTableView,
                      public GetPasswordHandler,
                      public DeleteVariableHandler,
                      public CreateVariableHandler,
                      public GetTimeHandler {
 public:
  explicit VariablesView(Wt::WContainerWidget* parent = nullptr);
  ~VariablesView() override;
  // Reads the group's variables through the host's client (not owned).
  void LoadGroup(MS::SyncClient* client, const std::string& groupPath);
  // Empties the table and forgets the client (its host is gone).
  void Clear();
  const std::string& path() const { return groupPath_; }
  MS::SyncClient* client() const { return client_; }
  VariablesModel* variablesModel() const { return model_; }
  Wt::WSortFilterProxyModel* sortModel() const { return sortModel_; }
  // The type of a listed variable, or -1.
  std::int32_t GetVariableType(const std::string& name) const;
  // The name a name editor opened with.
  void SetEditedName(const std::string& name) { editedName_ = name; }
  // Sorting is off while a cell editor is open.
  void SetSorting(bool on);
  // Opens "Add new variable..." for the listed group.
  void ShowCreateDialog();

  void OnPasswordEdited(const std::string& path, std::uint32_t attributes, const std::string& password,
                        const std::string& confirmation) override;
  void OnDeleteConfirmed() override;
  void OnCreateInt32(const std::string& name, std::int32_t value, std::uint32_t attributes) override;
  void OnCreateInt64(const std::string& name, std::int64_t value, std::uint32_t attributes) override;
  void OnCreateUInt32(const std::string& name, std::uint32_t value, std::uint32_t attributes) override;
  void OnCreateUInt64(const std::string& name, std::uint64_t value, std::uint32_t attributes) override;
  void OnCreateFloat(const std::string& name, float value, std::uint32_t attributes) override;
  void OnCreateDouble(const std::string& name, double value, std::uint32_t attributes) override;
  void OnCreateBoolean(const std::string& name, bool value, std::uint32_t attributes) override;
  void OnCreateString(const std::string& name, const std::string& value, std::uint32_t attributes) override;
  void OnCreateTime(const std::string& name, std::int64_t value, std::uint32_t attributes) override;
  void OnCreateBinary(const std::string& name, const std::string& bytes, std::uint32_t attributes) override;
  void OnCreatePassword(const std::string& name, const std::string& value, std::uint32_t attributes) override;
  void OnTimeEdited(const std::string& path, std::uint32_t attributes, std::int64_t time) override;

 private:
  struct VariableEntry {
    std::string path;
    MS::Value* value = nullptr;  // one reference held
  };
  void SetupColumns();
  void ReleaseValues();
  VariableEntry* Find(const std::string& name);
  // The name in column 0 of the row of an index of the sorted model.
  std::string NameAt(const Wt::WModelIndex& sortIndex) const;
  // Puts a text back into a cell; the change it raises is not an edit.
  void PutBack(const Wt::WModelIndex& index, const std::string& text);
  // Reads the group again once the running event is over.
  void ReloadLater(const std::string& groupPath);
  void Created(std::uint32_t rc);
  void OnDataChanged(const Wt::WModelIndex& index);
  void RenameVariable(const Wt::WModelIndex& index);
  void ChangeValue(const Wt::WModelIndex& index);
  void ChangeAttributes(const Wt::WModelIndex& index);
  void OnDoubleClicked(const Wt::WModelIndex& index);
  void OnMouseWentUp(const Wt::WModelIndex& index, const Wt::WMouseEvent& e);
  void OnPopupHidden(Wt::WPopupMenu* menu, const std::string& chosen);
  void ClosePopup();
  void ShowDeleteDialog();
  void ResetStatistics();

  VariablesModel* model_;
  Wt::WSortFilterProxyModel* sortModel_;
  VariableItemDelegate* delegate_;
  bool loading_ = false;
  MS::SyncClient* client_ = nullptr;
  std::string groupPath_;
  std::unordered_map<std::string, VariableEntry> entries_;
  std::string editedName_;
  Wt::WPopupMenu* popupMenu_ = nullptr;
};

}  // namespace WC
}  // namespace QVN
