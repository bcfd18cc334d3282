// The content-filtering page of a profile: the switches, the filters with their trees
// and the attachment parameters of the profile's "Filtering" group.
#include "adminconsole/policy/filteringwidget.h"

#include <Wt/WApplication.h>
#include <Wt/WLayout.h>
#include <Wt/WStandardItem.h>

#include <boost/algorithm/string/trim.hpp>
#include <set>

#include "adminconsole/policy/filterset.h"
#include "adminconsole/widgets.h"
#include "adminconsole/policy/macroswidget.h"
#include "pagetrace.h"
#include "support/trace.h"
#include "win/utf8.h"

using namespace filtering;

namespace ADMIN_WC {

namespace {

const char16_t kSource[] = u"adminconsole/policy/filteringwidget.cpp";
const char kApplication[] = "VexlorScanSrv_1.0";

const char kEnable[] = "/Filtering/FilteringEnable";
const char kEnableSource[] = "/Filtering/FilteringEnableSource";
const char kEnableDestination[] = "/Filtering/FilteringEnableDestination";
const char kSuffix[] = "/Filtering/FilteringFileNameSuffix";
const char kBody[] = "/Filtering/FilteringNewFileBodyTmpl";
const char kPrefix[] = "/Filtering/FilteringSubjectPrefix";
const char kMsgAction[] = "/Filtering/FilteringMsgAction";
const char kFileAction[] = "/Filtering/FilteringFileAction";
// The group the settings above lie in. It also serves as the path of the filter list and as the
// ending ProfileFromPath looks for.
const char kFiltering[] = "/Filtering";

// Message action: "Delete" (1), "Add prefix to subject" (4); file action: "Delete"
// (1), "Move to quarantine" (0).
int MsgActionIndex(std::int32_t code) { return code == 4 ? 1 : 0; }
// Not a full inverse of MsgActionIndex: a stored 7 shows as index 0 and comes back as 1. FillData
// allows for this when it notes what was read.
std::int32_t MsgActionCode(int index) { return index == 1 ? 4 : 1; }
// A code other than 1 shows as "Move to quarantine", so 5 would come back from FileActionCode as
// 0.
int FileActionIndex(std::int32_t code) { return code == 1 ? 0 : 1; }
std::int32_t FileActionCode(int index) { return index == 0 ? 1 : 0; }

// The dialogs are released from inside their exec callbacks, so deletion waits for the
// application's next turn; without an application it happens at once.
void DeleteLater(Wt::WDialog* d) {
  if (Wt::WApplication* a = Wt::WApplication::instance())
    a->post([d]() { delete d; }, d->lifeToken());
  else
    delete d;
}

Wt::WString TextOf(const operand_ptr& node) { return Wt::WString(vxl::ToUtf8(OperandToString(*node))); }

// The filters in the form the page's table shows them (see FilteringWidget::FiltersShown).
std::string FiltersForm(const std::vector<ContentFilter>& filters) {
  // One record per filter: switch, name and rule text parted by 0x1F and ended by 0x1E.
  // FiltersShown must build the same bytes, because OnSave compares the two forms to find changes.
  std::string out;
  for (const ContentFilter& f : filters)
    out += std::string(f.enabled ? "1" : "0") + "\x1f" + f.name + "\x1f" + TextOf(f.tree).toUTF8() + "\x1e";
  return out;
}

std::string Trimmed(std::string s) {
  boost::algorithm::trim(s);
  return s;
}

// "Profiles/Main/Filtering" gives "Main": the head ends at 9 and the last "/Filtering" starts at
// 13, leaving four characters. In "Profiles/Filtering" the ending starts at 8, before the head is
// over, so the result is empty, as it is when either part is missing.
std::string ProfileFromPath(const std::string& path) {
  const std::string head = "Profiles/";
  const std::size_t start = path.find(head);
  const std::size_t end = path.rfind(kFiltering);
  if (start == std::string::npos || end == std::string::npos || end < start + head.size()) return std::string();
  return path.substr(start + head.size(), end - start - head.size());
}

}  // namespace

// The order matters: the controls must exist before signals, columns and layout refer to them, and
// FillData needs the columns and profile_. The calls that mark the page as changed are undone by
// ResetChanged at the end.
FilteringWidget::FilteringWidget(const NodeData& node, const MSSettingsClient& client, bool readOnly)
    : ViewWidget(readOnly), MSSettingsClient(client), profile_(ProfileFromPath(node.path)) {
  status_ = new Wt::WText(Wt::WString(), Wt::PlainText);
  status_->addStyleClass("error");
  status_->hide();
  enable_ = new Wt::WCheckBox(Wt::WString::tr("Enable filtering"));
  enableSource_ = new Wt::WCheckBox(Wt::WString::tr("Enable source"));
  enableDestination_ = new Wt::WCheckBox(Wt::WString::tr("Enable destination"));
  filtersBox_ = new Wt::WGroupBox(Wt::WString::tr("Filters"));
  model_ = new Wt::WStandardItemModel(this);
  auto* table = new TableView();
  table_ = table;
  table_->setModel(model_);
  add_ = new Wt::WPushButton(Wt::WString::tr("Add"));
  edit_ = new Wt::WPushButton(Wt::WString::tr("Edit"));
  delete_ = new Wt::WPushButton(Wt::WString::tr("Delete"));
  attachmentBox_ = new Wt::WGroupBox(Wt::WString::tr("Attachment parameters"));
  suffix_ = new Wt::WLineEdit();
  prefix_ = new Wt::WLineEdit();
  fileAction_ = new Wt::WComboBox();
  fileAction_->addItem(Wt::WString::tr("Delete"));
  fileAction_->addItem(Wt::WString::tr("Move to quarantine"));
  msgAction_ = new Wt::WComboBox();
  msgAction_->addItem(Wt::WString::tr("Delete"));
  msgAction_->addItem(Wt::WString::tr("Add prefix to subject"));
  body_ = new MacrosWidget(this, readOnly, 0xFFFF);
  save_ = new Wt::WPushButton(Wt::WString::tr("Save"));

  enable_->changed().connect(this, [this]() { OnEnableFilteringClicked(); });
  enableSource_->changed().connect(this, [this]() { OnEnableSourceClicked(); });
  enableDestination_->changed().connect(this, [this]() { OnEnableDestinationClicked(); });
  add_->clicked().connect(this, [this]() { OnAdd(); });
  edit_->clicked().connect(this, [this]() { OnEdit(); });
  delete_->clicked().connect(this, [this]() { OnDelete(); });
  save_->clicked().connect(this, [this]() { OnSave(); });
  suffix_->changed().connect(this, [this]() { SetChanged(); });
  prefix_->changed().connect(this, [this]() { SetChanged(); });
  fileAction_->changed().connect(this, [this]() { SetChanged(); });
  msgAction_->changed().connect(this, [this]() { SetChanged(); });
  // Covers the check boxes in the table, which have no handler of their own; ticking one counts as
  // an edit.
  model_->itemChanged().connect(this, [this](Wt::WStandardItem*) { SetChanged(); });

  InitColumns();
  BuildLayout();
  FillData();
  // Applies the loaded switch to the two group boxes, as a click would.
  OnEnableFilteringClicked();
  ResetChanged();
}

FilteringWidget::~FilteringWidget() = default;

// For profile "Main" and kEnable this gives "/VexlorScanSrv_1.0/Application
// Settings/Profiles/Main/Filtering/FilteringEnable". The same text is the key under which read_
// keeps the loaded value, so reading and saving must both build it here.
std::string FilteringWidget::SettingPath(const char* subPath) const {
  return "/" + std::string(kApplication) + "/Application Settings/Profiles/" + profile_ + subPath;
}

CAppSettings FilteringWidget::Settings() const {
  if (!conn_) return CAppSettings(nullptr);
  // The settings object is given pointers to the lock and the connected flag inside conn_, so it
  // is made afresh for each load or save instead of being kept in a member.
  return CAppSettings(conn_->sync, &conn_->lock, &conn_->connected);
}

void FilteringWidget::EndWhenDisconnected() {
  // A connection that closed meanwhile ends the session, as the settings client's own
  // calls do.
  if (conn_ && !IsConnected()) OnConnectionLost();
}

void FilteringWidget::InitColumns() {
  // The model is new and has no columns, so first is 0 here. Other methods address the columns by
  // fixed number: 0 switch, 1 name, 2 rule text.
  const int first = model_->columnCount();
  model_->insertColumns(first, 3);
  model_->setHeaderData(first + 0, Wt::Horizontal, boost::any(Wt::WString::tr("Enabled")));
  model_->setHeaderData(first + 1, Wt::Horizontal, boost::any(Wt::WString::tr("Filter")));
  model_->setHeaderData(first + 2, Wt::Horizontal, boost::any(Wt::WString::tr("Value")));
  // The table shares its width by the weights 1, 2 and 4.
  static_cast<TableView*>(table_)->SetColumnWeight(first + 1, 2);
  static_cast<TableView*>(table_)->SetColumnWeight(first + 2, 4);
}

void FilteringWidget::BuildLayout() {
  auto* layout = new Wt::WVBoxLayout();
  layout->addWidget(status_);
  auto* top = new Wt::WContainerWidget();
  top->addWidget(enable_);
  layout->addWidget(top);

  auto* filters = new Wt::WVBoxLayout();
  auto* ends = new Wt::WContainerWidget();
  ends->setFlow(Wt::Horizontal);
  ends->addWidget(enableSource_);
  ends->addWidget(enableDestination_);
  filters->addWidget(ends);
  table_->resize("100%", "200px");
  table_->setSelectionMode(Wt::SingleSelection);
  table_->setSelectionBehavior(Wt::SelectRows);
  // Sorting stays off because row r of the model must remain filters_[r].
  table_->setSortingEnabled(false);
  table_->setAlternatingRowColors(true);
  // Keeps the browser's own context menu from opening over the table.
  table_->setAttributeValue("oncontextmenu", "event.cancelBubble = true; event.returnValue = false; return false;");
  // The view holder's height follows its content: stretched boxes would get none of it and
  // be drawn over each other, so the table and both boxes keep their own heights.
  filters->addWidget(table_, 0);
  auto* buttons = new Wt::WContainerWidget();
  buttons->setFlow(Wt::Horizontal);
  buttons->addStyleClass("right");
  buttons->addWidget(add_);
  buttons->addWidget(edit_);
  buttons->addWidget(delete_);
  filters->addWidget(buttons);
  filtersBox_->setLayout(filters);
  layout->addWidget(filtersBox_, 0);

  auto* grid = new Wt::WGridLayout();
  auto label = [](const char* key) {
    auto* t = new Wt::WText(Wt::WString::tr(key));
    t->addStyleClass("nowrap");
    return t;
  };
  grid->addWidget(label("Message action"), 0, 0);
  msgAction_->resize("200px", "");
  grid->addWidget(msgAction_, 0, 1);
  grid->addWidget(label("Subject prefix"), 0, 2);
  grid->addWidget(prefix_, 0, 3);
  grid->addWidget(label("File action"), 1, 0);
  fileAction_->resize("200px", "");
  grid->addWidget(fileAction_, 1, 1);
  grid->addWidget(label("File name suffix"), 1, 2);
  grid->addWidget(suffix_, 1, 3);
  // Takes rows 2 and 3 and columns 1 to 3; both rows are given stretch below, so the text area
  // gets the spare height.
  grid->addWidget(body_, 2, 1, 2, 3);
  grid->addWidget(label("File contents"), 3, 0);
  // Which action applies when: a caught message, or a caught file.
  auto* when = new Wt::WText(Wt::WString::tr("Filtering actions note"), Wt::PlainText);
  when->setStyleClass("page-note");
  grid->addWidget(when, 4, 0, 1, 4);
  grid->setColumnStretch(3, 1);
  grid->setRowStretch(2, 1);
  grid->setRowStretch(3, 1);
  attachmentBox_->setLayout(grid);
  layout->addWidget(attachmentBox_, 0);

  auto* bottom = new Wt::WContainerWidget();
  bottom->addStyleClass("right");
  bottom->addWidget(save_);
  layout->addWidget(bottom);
  setLayout(layout);
}

// Adds the table row only. The caller must push the tree to filters_ as well, so both keep the
// same length and order.
void FilteringWidget::AddFilterRow(const std::string& name, const Wt::WString& text, bool enabled) {
  auto* check = new Wt::WStandardItem();
  check->setCheckable(true);
  check->setChecked(enabled);
  auto* nameItem = new Wt::WStandardItem(Wt::WString(name));
  auto* textItem = new Wt::WStandardItem(text);
  model_->appendRow(std::vector<Wt::WStandardItem*>{check, nameItem, textItem});
}

void FilteringWidget::FillData() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::FilteringWidget::FillData");
  CAppSettings settings = Settings();
  try {
    // Both helpers note the loaded value in read_ before handing it to the control; OnSave
    // measures the controls against these notes.
    auto flag = [&](const char* sub) {
      const bool on = settings.GetSingleSetting(SettingPath(sub)).GetBoolean();
      read_.Keep(SettingPath(sub), on);
      return on;
    };
    auto text = [&](const char* sub) {
      const std::string t = vxl::ToUtf8(settings.GetSingleSetting(SettingPath(sub)).GetString());
      read_.Keep(SettingPath(sub), t);
      return t;
    };
    enable_->setChecked(flag(kEnable));
    enableSource_->setChecked(flag(kEnableSource));
    enableDestination_->setChecked(flag(kEnableDestination));
    suffix_->setText(text(kSuffix));
    body_->SetText(text(kBody));
    prefix_->setText(text(kPrefix));
    const std::int32_t msgCode = settings.GetSingleSetting(SettingPath(kMsgAction)).GetInt32();
    // Both codes are fetched before either box is set, so a failure on the second leaves both
    // boxes at their first choice.
    const std::int32_t fileCode = settings.GetSingleSetting(SettingPath(kFileAction)).GetInt32();
    msgAction_->setCurrentIndex(MsgActionIndex(msgCode));
    fileAction_->setCurrentIndex(FileActionIndex(fileCode));
    // An action box is written when its choice changed (a stored code of no choice stays).
    read_.Keep(SettingPath(kMsgAction), MsgActionCode(msgAction_->currentIndex()));
    // With a stored 7 the box shows index 0 and Keep notes 1, which is also what OnSave computes
    // for an untouched box, so nothing is written. The code really stored is passed on separately
    // here.
    read_.KeepStored(SettingPath(kMsgAction), msgCode);
    read_.Keep(SettingPath(kFileAction), FileActionCode(fileAction_->currentIndex()));
    read_.KeepStored(SettingPath(kFileAction), fileCode);
    // Declared outside the inner try so that the filters read before a failure survive it.
    std::vector<ContentFilter> read;
    std::exception_ptr failure;
    try {
      ReadFilters(settings, SettingPath(kFiltering), &read);
    } catch (...) {
      failure = std::current_exception();
    }
    // The filters read before a failure are shown; the page then refuses to save.
    for (const ContentFilter& f : read) {
      filters_.push_back(f.tree);
      AddFilterRow(f.name, TextOf(f.tree), f.enabled);
    }
    // Thrown again inside the outer try, so a failure in the filter list ends in the same handlers
    // as one in a single setting.
    if (failure) std::rethrow_exception(failure);
    // Taken from the model and only after a complete read; it is the state OnSave compares
    // against.
    filtersRead_ = FiltersShown();
  } catch (const std::exception& e) {
    // Besides disabling the button below, this flag makes OnSave return at once.
    loadFailed_ = true;
    TracePageError(kSource, __LINE__, e.what());
    status_->setText(Wt::WString::tr("Settings could not be read").arg(PageErrorText(e.what())));
    EndWhenDisconnected();
  } catch (...) {
    loadFailed_ = true;
    TracePageError(kSource, __LINE__, "Unknown fatal error!");
    status_->setText(Wt::WString::tr("Settings could not be read").arg("Unknown fatal error!"));
  }
  if (loadFailed_) {
    // Saving now would write the controls' first values over the unread ones.
    status_->show();
    save_->disable();
  }
}

// Also called by the constructor. The main check box lies outside both group boxes, so it stays
// usable for switching filtering on again.
void FilteringWidget::OnEnableFilteringClicked() {
  const bool on = enable_->isChecked();
  filtersBox_->setDisabled(!on);
  attachmentBox_->setDisabled(!on);
  SetChanged();
}

void FilteringWidget::OnEnableSourceClicked() {
  // At least one end stays chosen: clearing source ticks destination, and the handler for
  // destination does the reverse.
  if (!enableSource_->isChecked()) enableDestination_->setChecked(true);
  SetChanged();
}

void FilteringWidget::OnEnableDestinationClicked() {
  if (!enableDestination_->isChecked()) enableSource_->setChecked(true);
  SetChanged();
}

// The lowest valid selected row, or -1 when there is none or when filters_ has no entry for it;
// callers use the result as an index without a further check.
int FilteringWidget::SelectedRow() const {
  int lowest = -1;
  for (const Wt::WModelIndex& i : table_->selectedIndexes())
    if (i.isValid() && (lowest < 0 || i.row() < lowest)) lowest = i.row();
  return lowest < static_cast<int>(filters_.size()) ? lowest : -1;
}

// Compares the exact text, so names differing in case count as different. The result is the first
// matching row or -1.
int FilteringWidget::FindRow(const std::string& name) const {
  for (int r = 0; r < model_->rowCount(); ++r)
    if (Wt::WStandardItem* item = model_->item(r, 1))
      if (item->text().toUTF8() == name) return r;
  return -1;
}

void FilteringWidget::ShowError(const Wt::WString& text, std::function<void()> then) {
  Wt::WMessageBox::show(Wt::WString::tr("Error"), text, Wt::Ok, [then](Wt::StandardButton) {
    // Runs once the message has been answered; the dialogs pass a call here that opens them again.
    if (then) then();
  });
}

void FilteringWidget::OnAdd() {
  if (IsReadOnly()) return;
  RunAddDialog(new FilterDialog());
}

// Runs the same dialog again after each refusal, so name and rules stay as typed. It is released
// on cancel or once name and tree have been taken.
void FilteringWidget::RunAddDialog(FilterDialog* dialog) {
  dialog->exec([this, dialog](Wt::WDialog::DialogCode code) {
    if (code != Wt::WDialog::Accepted) {
      DeleteLater(dialog);
      return;
    }
    const std::string name = Trimmed(dialog->GetName().toUTF8());
    if (name.empty()) {
      RunAddDialog(dialog);
      return;
    }
    if (!IsValidFilterName(name)) {
      ShowError(Wt::WString::tr("Invalid filter name").arg(name), [this, dialog]() { RunAddDialog(dialog); });
      return;
    }
    if (FindRow(name) >= 0) {
      ShowError(Wt::WString::tr("Filter already exists").arg(name), [this, dialog]() { RunAddDialog(dialog); });
      return;
    }
    // Null when the dialog holds no rules; the add then ends without a new row or a message.
    operand_ptr tree = dialog->GetRule();
    DeleteLater(dialog);
    if (!tree) return;
    // Tree and row are appended together, which keeps row r and filters_[r] paired. A new filter
    // starts switched on.
    filters_.push_back(tree);
    AddFilterRow(name, TextOf(tree), true);
    SetChanged();
  });
}

void FilteringWidget::OnEdit() {
  if (IsReadOnly()) return;
  const int row = SelectedRow();
  if (row < 0) return;
  auto* dialog = new FilterDialog();
  dialog->SetName(model_->item(row, 1)->text());
  dialog->SetRule(filters_[row]);
  RunEditDialog(dialog, row);
}

void FilteringWidget::RunEditDialog(FilterDialog* dialog, int row) {
  // Kept to compare by pointer in the callback: if the tree at this row is no longer the same
  // object, the edit is dropped instead of landing on another filter.
  operand_ptr before = filters_[row];
  dialog->exec([this, dialog, row, before](Wt::WDialog::DialogCode code) {
    // The row was captured before asking; the page takes no events while it asks.
    if (code != Wt::WDialog::Accepted || row >= static_cast<int>(filters_.size()) || filters_[row] != before) {
      DeleteLater(dialog);
      return;
    }
    const std::string name = dialog->GetName().toUTF8();
    // Trimming serves only to detect a blank name; the name itself is used as typed.
    if (Trimmed(name).empty()) {
      RunEditDialog(dialog, row);
      return;
    }
    if (!IsValidFilterName(name)) {
      ShowError(Wt::WString::tr("Invalid filter name").arg(name), [this, dialog, row]() { RunEditDialog(dialog, row); });
      return;
    }
    const int found = FindRow(name);
    // Finding the row itself is fine, since the filter may keep its name; only a match on another
    // row is a clash.
    if (found >= 0 && found != row) {
      ShowError(Wt::WString::tr("Filter already exists").arg(name), [this, dialog, row]() { RunEditDialog(dialog, row); });
      return;
    }
    operand_ptr tree = dialog->GetRule();
    DeleteLater(dialog);
    if (!tree) return;
    // The tree and both texts change together, because FiltersShown works from the texts while a
    // save writes the tree. The switch in column 0 stays as it was.
    filters_[row] = tree;
    model_->item(row, 1)->setText(Wt::WString(name));
    model_->item(row, 2)->setText(TextOf(tree));
    SetChanged();
  });
}

void FilteringWidget::OnDelete() {
  if (IsReadOnly()) return;
  const int row = SelectedRow();
  if (row < 0) return;
  // Row and tree leave together, otherwise the later rows would be paired with the wrong trees.
  model_->removeRow(row);
  filters_.erase(filters_.begin() + row);
  SetChanged();
}

// The filter list as the page shows it: each row's switch, name and rule text.
std::string FilteringWidget::FiltersShown() const {
  // Reads texts and check boxes from the model, not the trees, so an enabled filter "Ads" gives
  // "1", 0x1F, "Ads", 0x1F, its rule text and 0x1E. Keep this in step with FiltersForm.
  std::string out;
  for (int r = 0; r < model_->rowCount(); ++r)
    out += std::string(model_->item(r, 0)->isChecked() ? "1" : "0") + "\x1f" + model_->item(r, 1)->text().toUTF8() +
           "\x1f" + model_->item(r, 2)->text().toUTF8() + "\x1e";
  return out;
}

void FilteringWidget::OnSave() {
  CTraceScope scope(kSource, __LINE__, u"ADMIN_WC::FilteringWidget::OnSave");
  // A page that could not be read, or a level that may not write, writes nothing.
  if (loadFailed_ || IsReadOnly() || !CanWrite()) return;
  // The whole list is built and checked before the first write, so an invalid or repeated name
  // leaves the stored settings untouched.
  std::vector<ContentFilter> list;
  std::set<std::string> names;
  for (int r = 0; r < model_->rowCount() && r < static_cast<int>(filters_.size()); ++r) {
    ContentFilter f;
    f.name = model_->item(r, 1)->text().toUTF8();
    f.enabled = model_->item(r, 0)->isChecked();
    f.tree = filters_[r];
    // A refusal takes the place of an earlier "Saved" line, as on the other pages.
    if (!IsValidFilterName(f.name)) return ShowSaveRefused(status_, Wt::WString::tr("Invalid filter name").arg(f.name));
    // insert reports false for a name already in the set, which catches a repeat in the same pass.
    if (!names.insert(f.name).second)
      return ShowSaveRefused(status_, Wt::WString::tr("Filter already exists").arg(f.name));
    list.push_back(std::move(f));
  }
  CAppSettings settings = Settings();
  try {
    // Only what differs from the load is written: an untouched value keeps its attributes.
    auto flag = [&](const char* sub, bool on) { WriteIfChanged(settings, read_, SettingPath(sub), on); };
    auto text = [&](const char* sub, const std::string& t) { WriteIfChanged(settings, read_, SettingPath(sub), t); };
    auto code = [&](const char* sub, std::int32_t v) { WriteIfChanged(settings, read_, SettingPath(sub), v); };
    flag(kEnable, enable_->isChecked());
    flag(kEnableSource, enableSource_->isChecked());
    flag(kEnableDestination, enableDestination_->isChecked());
    text(kSuffix, suffix_->text().toUTF8());
    text(kBody, body_->GetText().toUTF8());
    text(kPrefix, prefix_->text().toUTF8());
    code(kMsgAction, MsgActionCode(msgAction_->currentIndex()));
    code(kFileAction, FileActionCode(fileAction_->currentIndex()));
    const std::string shown = FiltersShown();
    // The comparison covers the whole list: one changed switch or a different order is enough to
    // have every filter written again.
    if (shown != filtersRead_) {
      // Filters another session saved since the load are not written over.
      std::vector<ContentFilter> now;
      // Stays false when the stored filters cannot be read, so the list is then written.
      bool changedMeanwhile = false;
      try {
        ReadFilters(settings, SettingPath(kFiltering), &now);
        // Compared with the state at load or at this page's last successful write. If another
        // session added a filter, the forms differ and the list is left as stored.
        changedMeanwhile = FiltersForm(now) != filtersRead_;
      } catch (const std::exception&) {
        // Not readable as filters: writing them again mends the list.
      }
      if (changedMeanwhile) {
        read_.Conflict(SettingPath(kFiltering));
      } else {
        WriteFilters(settings, SettingPath(kFiltering), list);
        // Moved on only after WriteFilters has returned. If it throws, the old form remains and
        // the next save tries the list again.
        filtersRead_ = shown;
      }
    }
    // Only a save that wrote everything leaves the page unedited.
    if (ShowSaveResult(status_, read_)) ResetChanged();
  } catch (const FilterSaveError& e) {
    // Handlers are tried in order, so this one stands ahead of the general one. The message begins
    // with e.key: that part is translated, and the remainder goes through PageErrorText.
    TracePageError(kSource, __LINE__, e.what());
    ShowSaveRefused(status_, Wt::WString::tr("Settings could not be saved")
                                 .arg(Wt::WString::tr(e.key).toUTF8() +
                                      PageErrorText(std::string(e.what()).substr(e.key.size()))));
  } catch (const std::exception& e) {
    TracePageError(kSource, __LINE__, e.what());
    ShowSaveRefused(status_, Wt::WString::tr("Settings could not be saved").arg(PageErrorText(e.what())));
    // Follows the report of the failure, and ends the session only if the connection has in fact
    // closed.
    EndWhenDisconnected();
  } catch (...) {
    TracePageError(kSource, __LINE__, "Unknown fatal error!");
    ShowSaveRefused(status_, Wt::WString::tr("Settings could not be saved").arg("Unknown fatal error!"));
  }
}

}  // namespace ADMIN_WC
