/*
 * Builds the console's tree items, each owning one heap record with its type, path and event
 * handler. The record's address is also kept in the item's user-role data, so it can be had from a
 * plain Wt item. Rebuilding empties a node and then calls Build, which for a folder node hands the
 * filling to its host, chosen by type.
 */
#include "adminconsole/treenode.h"

#include <Wt/WDialog.h>

#include <typeinfo>

#include "adminconsole/isahosttree.h"

namespace ADMIN_WC {

TreeNode::TreeNode(const std::string& icon, const Wt::WString& text, const NodeData& data)
    : Wt::WStandardItem(icon, text), record_(new NodeData(data)) {
  setData(boost::any(record_), Wt::UserRole);
  // The one column is there from the start: children come and go without a change of
  // columns, which would start the view afresh (selection and open rows lost).
  setColumnCount(1);
}

TreeNode::~TreeNode() {
  CloseMessageBox();
  delete record_;
}

NodeData* TreeNode::RecordOf(const Wt::WStandardItem* item) {
  if (!item) return nullptr;
  const boost::any d = item->data(Wt::UserRole);
  // An item without user data yields an empty any, whose type is void, so it gives null here
  // instead of a throwing cast.
  if (d.type() != typeid(NodeData*)) return nullptr;
  return boost::any_cast<NodeData*>(d);
}

void TreeNode::Rebuild() {
  Clear();
  Build();
}

void TreeNode::Clear() {
  for (TreeNode* c : children()) c->Clear();
  setRowCount(0);
}

void TreeNode::CloseMessageBox() {
  delete messageBox;
  messageBox = nullptr;
}

void TreeNode::SetMessageBox(Wt::WMessageBox* box) {
  // Setting the same box again must stop here: the close below would delete it and a dangling
  // pointer would be stored.
  if (messageBox == box) return;
  CloseMessageBox();
  messageBox = box;
}

void TreeNode::AppendChild(TreeNode* item) { appendRow(item); }

TreeNode* TreeNode::AppendChild(const std::string& icon, const Wt::WString& text, std::int32_t type,
                                const std::string& pathEnding) {
  NodeData d;
  d.type = type;
  // Nothing is put between the two parts, so the ending must bring its own slash, as "/Profiles"
  // does.
  d.path = record_->path + pathEnding;
  d.eventHandler = record_->eventHandler;
  auto* n = new TreeNode(icon, text, d);
  AppendChild(n);
  return n;
}

std::vector<TreeNode*> TreeNode::children() const {
  std::vector<TreeNode*> out;
  for (int r = 0; r < rowCount(); ++r)
    if (auto* n = dynamic_cast<TreeNode*>(child(r, 0))) out.push_back(n);
  return out;
}

namespace {
NodeData FolderRecord(ISAHostTree* host, std::int32_t type) {
  NodeData d;
  d.type = type;
  d.path = host->nodeData().path + (type == 1 ? "/Profiles" : "/Groups");
  d.eventHandler = host->nodeData().eventHandler;
  return d;
}
}  // namespace

FolderNode::FolderNode(ISAHostTree* host, std::int32_t type)
    : TreeNode(type == 1 ? "/icons/i-16-profiles.png" : "/icons/i-16-groups.png",
               Wt::WString::tr(type == 1 ? "Profiles" : "Groups"), FolderRecord(host, type)),
      host_(host) {}

void FolderNode::Build() {
  if (nodeData().type == 1)
    host_->BuildProfiles(this);
  else
    host_->BuildGroups(this);
}

}  // namespace ADMIN_WC
