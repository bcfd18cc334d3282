// The host menu of the console's tree view (ISATreeView, adminconsole/isatreeview.h): the
// right-click menu of a host node with "Add host" and "Remove host".
#include "adminconsole/isatreeview.h"

#include <Wt/WApplication.h>
#include <Wt/WDialog.h>

#include <memory>
#include <string>

#include "adminconsole/addhostdialog.h"
#include "adminconsole/console.h"
#include "adminconsole/isahosttree.h"

namespace ADMIN_WC {

// The console creates the host tree and records it by address; the view only passes the request
// on.
ISAHostTree* ISATreeView::AddHost(const std::string& address) { return console_->AddHost(address); }

void ISATreeView::ShowHostMenu(ISAHostTree* host, const Wt::WMouseEvent& at) {
  if (!contextMenu_ || !host) return;
  for (auto* m : menus_)
    if (m) m->hide();
  // The clicked host must be selected first, because ConfirmRemoveHost later works on the selected
  // node, not on this one.
  if (host->nodeData().path != shownPath_) Select(host);
  if (!hostMenu_) {
    hostMenu_ = new Wt::WPopupMenu(this);
    hostMenu_->addItem(Wt::WString::tr("Add host"));
    hostMenu_->addItem(Wt::WString::tr("Remove host"));
    hostMenu_->addSeparator();
  }
  // The choice arrives later, when the view may be gone, so the token is checked before any member
  // is used.
  std::weak_ptr<void> self = lifeToken();
  hostMenu_->exec(at, [this, self](Wt::WMenuItem* item) {
    if (self.expired() || !item) return;
    const std::string chosen = item->text().toUTF8();
    // Items are told apart by their translated text, so the two captions must differ in every
    // language.
    if (chosen == Wt::WString::tr("Add host").toUTF8())
      ShowAddHostDialog();
    else if (chosen == Wt::WString::tr("Remove host").toUTF8())
      ConfirmRemoveHost();
  });
}

// No pointer is kept: the dialog runs itself, reports to this view and arranges its own deletion.
void ISATreeView::ShowAddHostDialog() { new AddHostDialog(this); }

void ISATreeView::ConfirmRemoveHost() {
  if (removeHostBox_) return;  // already asking
  auto* box = new Wt::WMessageBox(Wt::WString::tr("Remove host"), Wt::WString::tr("Are you sure?"), Wt::Information,
                                  Wt::Ok | Wt::Cancel);
  removeHostBox_ = box;
  std::weak_ptr<void> self = lifeToken();
  box->exec([this, self, box](Wt::StandardButton answer) {
    // This comes before the token check, so the box is deleted even when the view no longer
    // exists.
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([box]() { delete box; }, box->lifeToken());
    if (self.expired()) return;
    // Cleared for either answer, so that the question can be asked again after a Cancel.
    removeHostBox_ = nullptr;
    if (answer != Wt::Ok) return;
    // The host of the selected node, when it is registered.
    TreeNode* n = selected();
    while (n && n->parentNode()) n = n->parentNode();
    for (auto& r : registered_)
      if (r.second == n) {
        // Returning straight after the removal means the loop does not touch the container again.
        RemoveHost(r.second);
        return;
      }
  });
}

}  // namespace ADMIN_WC
