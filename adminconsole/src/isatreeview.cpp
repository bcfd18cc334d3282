#include "adminconsole/isatreeview.h"

#include <Wt/WApplication.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "adminconsole/console.h"
#include "adminconsole/isahosttree.h"
#include "adminconsole/viewevent.h"
#include "adminconsole/viewwidgetholder.h"

namespace ADMIN_WC {

std::map<std::int32_t, FolderOperation>& FolderOperations() {
  static std::map<std::int32_t, FolderOperation> operations;
  return operations;
}

ISATreeView::ISATreeView(ISAConsole* console, ViewWidgetHolder* holder, Wt::WContainerWidget* parent)
    : Wt::WTreeView(parent), console_(console), holder_(holder) {
  model_ = new Wt::WStandardItemModel(0, 1, this);
  // The browser's own menu does not open over the tree.
  setAttributeValue("oncontextmenu", "event.cancelBubble = true; event.returnValue = false; return false;");
  setModel(model_);
  setStyleClass("treeview");
  setColumnWidth(0, Wt::WLength(250));
  setSelectionMode(Wt::SingleSelection);
  setHeaderHeight(Wt::WLength(0));
  setSortingEnabled(false);
  setColumnResizeEnabled(false);
  selectionChanged().connect(this, [this]() { OnSelectionChanged(); });
  expanded().connect(this, [this](const Wt::WModelIndex& i) { OnExpanded(i); });
  collapsed().connect(this, [this](const Wt::WModelIndex& i) { OnCollapsed(i); });
  model_->rowsInserted().connect(this, [this](const Wt::WModelIndex&, int, int) { FitNames(); });
  model_->itemChanged().connect(this, [this](Wt::WStandardItem*) { FitNames(); });
}

void ISATreeView::FitNames() {
  // A row's cell: its padding (12 px), 16 px a level, the expander (14), the icon and its
  // gap (20), then the name. A name's width is reckoned as the selected row shows it, in
  // bold: 12 px a Cyrillic letter, 10 px any other character.
  int widest = 250;
  std::function<void(const Wt::WModelIndex&, int)> walk = [&](const Wt::WModelIndex& parent, int depth) {
    for (int r = 0; r < model_->rowCount(parent); ++r) {
      const Wt::WModelIndex index = model_->index(r, 0, parent);
      const std::string name = Wt::asString(model_->data(index, Wt::DisplayRole)).toUTF8();
      int px = 12 + 16 * depth + 14 + 20;
      for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the character is counted
        px += c == 0xD0 || c == 0xD1 || c == 0xD2 || c == 0xD3 ? 12 : 10;  // U+0400 to U+04FF
      }
      widest = std::max(widest, std::min(px, 400));
      walk(index, depth + 1);
    }
  };
  walk(Wt::WModelIndex(), 0);
  if (static_cast<int>(columnWidth(0).value()) == widest) return;
  setColumnWidth(0, Wt::WLength(widest));
  if (auto* pane = dynamic_cast<Wt::WContainerWidget*>(parent())) pane->resize(std::to_string(widest + 10) + "px", "");
}

// The menus and the model are the view's children and go with it.
ISATreeView::~ISATreeView() = default;

TreeNode* ISATreeView::NodeAt(const Wt::WModelIndex& index) const {
  if (!index.isValid()) return nullptr;
  return dynamic_cast<TreeNode*>(model_->itemFromIndex(index));
}

TreeNode* ISATreeView::selected() const {
  const Wt::WModelIndexSet s = selectedIndexes();
  return s.empty() ? nullptr : NodeAt(*s.begin());
}

bool ISATreeView::RegisterHost(const std::string& name, ISAHostTree* host) {
  return registered_.emplace(name, host).second;
}

bool ISATreeView::IsRegistered(const ISAHostTree* host) const {
  for (auto& r : registered_)
    if (r.second == host) return true;
  return false;
}

void ISATreeView::EnableContextMenu() {
  if (contextMenu_) return;  // one connection for every host that qualifies
  contextMenu_ = true;
  mouseWentUp().connect(this, [this](const Wt::WModelIndex& i, const Wt::WMouseEvent& e) { OnMouseUp(i, e); });
}

void ISATreeView::RemoveHost(ISAHostTree* host) {
  for (auto it = registered_.begin(); it != registered_.end();)
    it = it->second == host ? registered_.erase(it) : std::next(it);
  console_->ForgetHost(host);
  host->Clear();  // deletes the host tree
  if (registered_.empty()) {
    // No host left: the session ends and the browser starts a new one with a new login.
    if (Wt::WApplication* app = Wt::WApplication::instance()) {
      app->quit();
      app->redirect("/admin");
    }
  }
}

void ISATreeView::Expand(TreeNode* node) {
  if (!node) return;
  // Its ancestors first, so that the node's row is shown.
  std::vector<TreeNode*> chain;
  for (TreeNode* n = node; n; n = n->parentNode()) chain.push_back(n);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) expand((*it)->index());
}

void ISATreeView::MarkSelected(TreeNode* node) {
  shownPath_ = node->nodeData().path;
  if (TreeNode* p = node->parentNode()) Expand(p);
  Wt::WModelIndexSet s;
  s.insert(node->index());
  setSelectedIndexes(s);
  Wt::WApplication* app = Wt::WApplication::instance();
  if (app && app->internalPath() != shownPath_) app->setInternalPath(shownPath_, false);
}

void ISATreeView::RestoreSelection() {
  Wt::WModelIndexSet s;
  if (TreeNode* shown = FindNode(shownPath_)) s.insert(shown->index());
  setSelectedIndexes(s);
  // The browser's path goes back to the page shown.
  Wt::WApplication* app = Wt::WApplication::instance();
  if (app && !shownPath_.empty() && app->internalPath() != shownPath_) app->setInternalPath(shownPath_, false);
}

void ISATreeView::Select(TreeNode* node) {
  if (!node) return;
  // The node is found again by its path when the answer comes: it may be gone by then.
  const std::string path = node->nodeData().path;
  std::weak_ptr<void> self = lifeToken();
  holder_->ShowView(node->nodeData(), [this, path, self](bool shown) {
    if (self.expired()) return;
    TreeNode* n = FindNode(path);
    if (shown && n)
      MarkSelected(n);
    else
      RestoreSelection();
  });
}

void ISATreeView::OnSelectionChanged() {
  TreeNode* n = selected();
  if (!n) return;
  if (n->nodeData().path == shownPath_ && FindNode(shownPath_) == n) return;
  // A host whose login has not finished shows no page.
  if (!IsRegistered(HostOf(n))) {
    RestoreSelection();
    return;
  }
  Select(n);
}

void ISATreeView::OnExpanded(const Wt::WModelIndex& index) {
  TreeNode* n = NodeAt(index);
  if (!n) return;
  const std::int32_t type = n->nodeData().type;
  if (type == 1 || type == 7) {
    if (ISAHostTree* host = HostOf(n)) host->RebuildFolder(n);
  }
  expand(index);
}

void ISATreeView::OnCollapsed(const Wt::WModelIndex& index) {
  TreeNode* n = NodeAt(index);
  if (n && n->nodeData().path != shownPath_ && IsRegistered(HostOf(n))) Select(n);
}

void ISATreeView::OnMouseUp(const Wt::WModelIndex& index, const Wt::WMouseEvent& e) {
  if (e.button != 2) return;  // the right button only
  TreeNode* n = NodeAt(index);
  if (!n) return;
  if (n->nodeData().type == 0)
    ShowHostMenu(dynamic_cast<ISAHostTree*>(n), e);
  else
    ShowContextMenu(n, e);
}

TreeNode* ISATreeView::FindChildItem(TreeNode* item, const std::string& segment) {
  if (!item) return nullptr;
  for (TreeNode* c : item->children()) {
    const Wt::WString t = c->text();
    // Localised names go by their keys, whatever the session's language.
    const std::string compared = t.key().empty() ? t.toUTF8() : t.key();
    if (compared == segment) return c;
  }
  return item;
}

void ISATreeView::SelectPath(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    segments.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  TreeNode* current = nullptr;
  bool lastMatched = true;
  if (segments.size() >= 2) {
    auto h = registered_.find(segments[1]);
    if (h != registered_.end()) current = h->second;
    for (std::size_t i = 2; current && i < segments.size(); ++i) {
      expand(current->index());
      TreeNode* next = FindChildItem(current, segments[i]);
      lastMatched = next != current;
      current = next;
    }
  }
  if (!current || !lastMatched) {
    // A path of no node leaves the page as it is.
    RestoreSelection();
    return;
  }
  if (current->nodeData().path != shownPath_) Select(current);
}

ISAHostTree* ISATreeView::HostOf(TreeNode* node) {
  while (node && node->parentNode()) node = node->parentNode();
  return dynamic_cast<ISAHostTree*>(node);
}

void ISATreeView::RunFolderOperation(std::int32_t code, TreeNode* target) {
  if (!target) return;
  const bool create = code == ViewEvent::PROFILE_CREATE || code == ViewEvent::GROUP_CREATE;
  const bool profiles = code <= ViewEvent::PROFILE_REMOVE;
  const std::int32_t folderType = profiles ? 1 : 7;
  TreeNode* folder = create ? target : target->parentNode();
  // The node must be of the kind the operation serves.
  if (!folder || folder->nodeData().type != folderType) return;
  if (!create && target->nodeData().type != folderType + 1) return;
  auto it = FolderOperations().find(code);
  if (it != FolderOperations().end() && it->second) it->second(this, folder, create ? nullptr : target);
}

void ISATreeView::ShowContextMenu(TreeNode* node, const Wt::WMouseEvent& at) {
  if (!contextMenu_ || !node) return;
  static const std::int32_t kTypes[] = {1, 2, 7, 8};
  static const char* const kItems[4][2] = {
      {"Create profile", nullptr}, {"Rename profile", "Remove profile"}, {"Create group", nullptr}, {"Rename group", "Remove group"}};
  static const std::int32_t kCodes[4][2] = {{ViewEvent::PROFILE_CREATE, 0},
                                            {ViewEvent::PROFILE_RENAME, ViewEvent::PROFILE_REMOVE},
                                            {ViewEvent::GROUP_CREATE, 0},
                                            {ViewEvent::GROUP_RENAME, ViewEvent::GROUP_REMOVE}};
  int kind = -1;
  for (int i = 0; i < 4; ++i)
    if (node->nodeData().type == kTypes[i]) kind = i;
  for (auto* m : menus_)
    if (m) m->hide();
  if (hostMenu_) hostMenu_->hide();
  if (kind < 0) return;
  if (node->nodeData().path != shownPath_) Select(node);
  if (!menus_[kind]) {
    menus_[kind] = new Wt::WPopupMenu(this);
    for (const char* item : kItems[kind])
      if (item) menus_[kind]->addItem(Wt::WString::tr(item));
  }
  std::weak_ptr<void> self = lifeToken();
  menus_[kind]->exec(at, [this, self, kind](Wt::WMenuItem* item) {
    if (self.expired() || !item) return;
    for (int i = 0; i < 2; ++i)
      if (kItems[kind][i] && item->text().key() == kItems[kind][i])
        // The menu acts on the node selected now (the selection may have been kept).
        RunFolderOperation(kCodes[kind][i], FindNode(shownPath_));
  });
}

void ISATreeView::RefreshFolders(const std::string& address, std::int32_t folderType) {
  std::vector<ISAHostTree*> hosts;
  for (auto& r : registered_)
    if (r.second && r.second->GetAddress() == address) hosts.push_back(r.second);
  for (ISAHostTree* h : hosts) h->RefreshFolder(folderType);
}

TreeNode* ISATreeView::FindNode(const std::string& path) const {
  if (path.empty()) return nullptr;
  for (auto& r : registered_) {
    std::vector<TreeNode*> stack = {r.second};
    while (!stack.empty()) {
      TreeNode* n = stack.back();
      stack.pop_back();
      const std::string& p = n->nodeData().path;
      if (p == path) return n;
      // Only a branch whose path begins the one looked for can hold it.
      if (path.compare(0, p.size(), p) != 0) continue;
      for (TreeNode* c : n->children()) stack.push_back(c);
    }
  }
  return nullptr;
}

}  // namespace ADMIN_WC
