/*
 * Shows the quarantined objects and lets the administrator restore or delete them from a
 * right-click menu. A choice there leads to a question, and its Ok to the work: deletion goes
 * through CQuarantineProxy, while restoring writes a copy into the restore folder and gives it to
 * DownloadResource, which sends it to the browser once and unlinks it. Both paths share question_,
 * which lets one question be open at a time. Copies never fetched are removed by the next SetFile,
 * the resource's destructor or RemoveLeftovers.
 */
#include "adminconsole/monitoring/quarantinewidget.h"

#include <Wt/WDialog.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "adminconsole/monitoring/restorearea.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {
const char16_t kFile[] = u"monitoring/quarantinewidget.cpp";
}

DownloadResource::~DownloadResource() {
  // Comes first, so that requests still being handled are done with before the members go.
  beingDeleted();
  // A copy nobody fetched goes with the page (and so at the session's end).
  std::lock_guard<std::mutex> g(lock_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// From here on the resource owns the file. An earlier copy not yet fetched is removed, unless it
// has the same path, as that would delete the new file.
void DownloadResource::SetFile(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  if (!path_.empty() && path_ != path) ::unlink(path_.c_str());
  path_ = path;
  suggestFileName(Wt::WString::fromUTF8(name), Attachment);
}

void DownloadResource::handleRequest(const Wt::Http::Request&, Wt::Http::Response& response) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::QuarantineWidget::CreateDownload");
  std::string path;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The swap under the lock takes the path away from later requests and from the destructor, so
    // two requests cannot send one copy; the second gets 404.
    path.swap(path_);  // sent once
  }
  // A restored object may be of any kind, so the browser is told to treat it as plain bytes and
  // not to guess a type it would display.
  response.setMimeType("application/octet-stream");
  response.addHeader("X-Content-Type-Options", "nosniff");
  if (path.empty()) {
    response.setStatus(404);
    return;
  }
  try {
    std::ifstream in(path, std::ios::binary);
    if (in) response.out() << in.rdbuf();
  } catch (const std::exception& e) {
    TraceModelError(e.what());
  } catch (...) {
    TraceModelError("Unknown fatal error!");
  }
  ::unlink(path.c_str());
}

// A folder under the process's working directory: /srv/console gives /srv/console/restore. If that
// directory cannot be read, the relative name is used.
std::string QuarantineWidget::RestoreFolder() {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return "restore";
  return std::string(cwd) + "/restore";
}

void QuarantineWidget::RemoveLeftovers() {
  const std::string dir = RestoreFolder();
  std::string error;
  // Also creates the folder if it is missing; one that fails the check is left untouched.
  if (!CheckRestoreDirectory(dir, error)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

QuarantineWidget::QuarantineWidget(const NodeData&, QuarantineWidgetModel* model, bool readOnly)
    : WindowTablePage(model, readOnly, {"Datetime", "Name", "Source", "Destination", "Threat", "Size", "Protocol"},
                      QuarantineWidgetModel::kTimeText),
      quarantine_(model) {
  setStyleClass("quarantine");
  // The table's width is shared out among the columns whenever it changes: the date and
  // time take two shares, so that they read whole with their seconds.
  table_->SetColumnWeight(0, 2);
  resource_ = new DownloadResource();
  table_->setColumnHidden(QuarantineWidgetModel::kId, true);
  table_->setColumnHidden(QuarantineWidgetModel::kFileName, true);
  table_->setSelectionMode(Wt::ExtendedSelection);
  table_->mouseWentUp().connect(this, [this](const Wt::WModelIndex& index, const Wt::WMouseEvent& e) {
    OnItemMouseEvent(index, e);
  });
  CreateLayout({});
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::QuarantineWidget::QuarantineWidget");
  ShowModelState();
}

QuarantineWidget::~QuarantineWidget() {
  delete question_;
  delete resource_;
}

void QuarantineWidget::OnItemMouseEvent(const Wt::WModelIndex& index, const Wt::WMouseEvent& event) {
  // The right button, on pages that may change things only.
  if (event.button != 2 || IsReadOnly() || !index.isValid()) return;
  const Wt::WModelIndex row = quarantine_->GetProxyModel()->index(index.row(), 0);
  // Adds the clicked row to the selection without clearing it: with two rows selected, a right
  // click on a third makes three, and Restore is not offered.
  if (!table_->isSelected(row)) table_->select(row, Wt::Select);
  // Ids and names as they are now: a read that ends meanwhile changes nothing of them.
  std::vector<std::string> ids, names;
  std::string fileName, threat;
  // fileName and threat end up as the last row's; they are used only for Restore, which needs
  // exactly one row.
  for (const Wt::WModelIndex& i : table_->selectedIndexes()) {
    ids.push_back(quarantine_->GetItemId(i.row()));
    fileName = quarantine_->GetItemFileName(i.row());
    names.push_back(fileName);
    threat = quarantine_->GetData(i.row(), QuarantineWidgetModel::kThreat);
  }
  if (ids.empty() || question_) return;
  delete menu_;
  menu_ = new Wt::WPopupMenu(this);
  // Null when several rows are selected; the handler drops a null choice first, so this null
  // cannot match it.
  Wt::WMenuItem* restore = ids.size() == 1 ? menu_->addItem(Wt::WString::tr("Restore")) : nullptr;
  Wt::WMenuItem* remove = menu_->addItem(Wt::WString::tr("Delete"));
  menu_->exec(event, [this, restore, remove, ids, names, fileName, threat](Wt::WMenuItem* chosen) {
    if (!chosen) return;
    if (chosen == restore) AskRestore(ids.front(), fileName, threat);
    else if (chosen == remove) AskDelete(ids, names);
  });
}

namespace {

// A question with Ok and Cancel; then(accepted) runs once it is answered.
Wt::WDialog* Ask(const Wt::WString& caption, const Wt::WString& text, std::function<void(bool)> then) {
  auto* dialog = new Wt::WDialog(caption);
  auto* said = new Wt::WText(text, Wt::PlainText, dialog->contents());
  said->setStyleClass("question");
  auto* buttons = new Wt::WContainerWidget(dialog->contents());
  buttons->setFlow(Wt::Horizontal);
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(dialog, [dialog](const Wt::WMouseEvent&) { dialog->accept(); });
  cancel->clicked().connect(dialog, [dialog](const Wt::WMouseEvent&) { dialog->reject(); });
  dialog->exec([dialog, then](Wt::WDialog::DialogCode code) {
    // Posted because this runs inside the dialog's own handler; deleting it here would pull it
    // away from under its caller.
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([dialog]() { delete dialog; }, dialog->lifeToken());
    then(code == Wt::WDialog::Accepted);
  });
  return dialog;
}

}  // namespace

void QuarantineWidget::AskRestore(const std::string& id, const std::string& fileName, const std::string& threat) {
  if (IsReadOnly() || question_) return;
  const std::string name = RestoreDownloadName(fileName);
  std::weak_ptr<void> alive = lifeToken();
  question_ = Ask(Wt::WString::tr("Restore"),
                  Wt::WString::tr("Restore question")
                      .arg(Wt::WString::fromUTF8(fileName))
                      .arg(Wt::WString::fromUTF8(threat))
                      .arg(Wt::WString::fromUTF8(name)),
                  [this, alive, id, fileName](bool ok) {
                    // The page may be gone by the time the question is answered; the token tells
                    // so without touching the page.
                    if (alive.expired()) return;
                    // The answered dialog is already due for deletion, so the pointer is dropped
                    // here; otherwise the destructor would delete it again and no further question
                    // could open.
                    question_ = nullptr;
                    if (ok) OnRestore(id, fileName);
                  });
}

void QuarantineWidget::AskDelete(const std::vector<std::string>& ids, const std::vector<std::string>& names) {
  if (IsReadOnly() || question_) return;
  // Up to ten names, then how many more.
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < 10; ++i) list += (i ? ", " : "") + names[i];
  if (names.size() > 10) list += " " + Wt::WString::tr("and more").arg(std::to_string(names.size() - 10)).toUTF8();
  std::weak_ptr<void> alive = lifeToken();
  question_ = Ask(Wt::WString::tr("Delete"),
                  Wt::WString::tr("Delete question").arg(std::to_string(ids.size())).arg(Wt::WString::fromUTF8(list)),
                  [this, alive, ids](bool ok) {
                    if (alive.expired()) return;
                    question_ = nullptr;
                    if (!ok) return;
                    // A failed deletion is traced in the proxy and does not stop the rest; the
                    // refresh follows either way.
                    for (const std::string& id : ids) CQuarantineProxy::Instance().DeleteItem(id);
                    OnRefresh();
                  });
}

void QuarantineWidget::OnRestore(const std::string& id, const std::string& fileName) {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::QuarantineWidget::OnRestore");
  if (IsReadOnly()) return;
  {
    Wt::WApplication::UpdateLock update(app_);
    if (update) {
      const std::string name = RestoreDownloadName(fileName);
      std::string path;
      // Checked before the restore, so that no copy is written that could not be named for the
      // download.
      if (name.empty()) {
        TraceModelError("The quarantined object " + id + " has no name to be saved under");
      } else if (CQuarantineProxy::Instance().GetQuarantined(id, RestoreFolder(), &path)) {
        resource_->SetFile(path, name);
        StartDownload(resource_->url());
      }
      if (app_) app_->triggerUpdate();
    }
  }
  OnRefresh();
}

void QuarantineWidget::OnDelete(const std::vector<std::string>& ids) {
  if (IsReadOnly()) return;
  // Only ids are at hand here, so the question lists them in place of names.
  std::vector<std::string> names;
  for (const std::string& id : ids) names.push_back(id);
  AskDelete(ids, names);
}

}  // namespace ADMIN_WC
