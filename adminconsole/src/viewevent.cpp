/*
 * Turns a view event into an action on the tree. The target is the selected node, or its first
 * child whose text equals the event's name, in which case the parent is expanded first. A link
 * click selects the target; the profile and group codes run a folder operation on it.
 */
#include "adminconsole/viewevent.h"

#include <string>

#include "adminconsole/isatreeview.h"
#include "adminconsole/treenode.h"
#include "consoletrace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/viewevent.cpp";

void Trace(int level, const std::string& text) { TraceIn(kFile, level, text); }

}  // namespace

void ViewEventHandler::OnViewEvent(const ViewEvent& event) {
  TreeNode* target = view_->selected();
  if (!target) return;
  for (TreeNode* child : target->children())
    if (child->text().toUTF8() == event.name) {
      view_->Expand(target);
      target = child;
      break;
    }
  static const char* const kNames[] = {"LINK_LIST_CLICK", "PROFILE_CREATE", "PROFILE_RENAME", "PROFILE_REMOVE",
                                       "GROUP_CREATE",    "GROUP_RENAME",   "GROUP_REMOVE"};
  // The names stand in code order, 0 to 6; any other code is traced as DEFAULT.
  Trace(3, event.code >= 0 && event.code <= 6 ? kNames[event.code] : "DEFAULT");
  if (event.code == ViewEvent::LINK_LIST_CLICK)
    view_->Select(target);
  else if (event.code >= ViewEvent::PROFILE_CREATE && event.code <= ViewEvent::GROUP_REMOVE)
    view_->RunFolderOperation(event.code, target);
}

}  // namespace ADMIN_WC
