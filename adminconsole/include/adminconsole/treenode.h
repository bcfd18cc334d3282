// The items of the console's tree: the node record every item carries, the plain node and
// the profiles and groups folders.
#pragma once

#include <Wt/WStandardItem.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ADMIN_WC {

class ISAHostTree;
class ViewEventListener;

// The record every tree item carries.
struct NodeData {
  std::int32_t type = 0;
  std::string path;
  ViewEventListener* eventHandler = nullptr;  // the host's, on the host item only
};

// One item of the console's tree: an item of the tree view's model carrying its record
// (owned) under the user role.
class TreeNode : public Wt::WStandardItem {
 public:
  TreeNode(const std::string& icon, const Wt::WString& text, const NodeData& data);
  ~TreeNode() override;
  const NodeData& nodeData() const { return *record_; }
  // The record an item carries, or null for an item that is no node.
  static NodeData* RecordOf(const Wt::WStandardItem* item);

  // Builds the children again (Clear, then Build).
  virtual void Rebuild();
  // Deletes the children (theirs first).
  virtual void Clear();
  // Deletes the error box the item showed last.
  virtual void CloseMessageBox();
  virtual void AppendChild(TreeNode* item);
  // Appends the children; nothing for a plain node.
  virtual void Build() {}

  // A plain child node: the record's path is this one's followed by pathEnding.
  TreeNode* AppendChild(const std::string& icon, const Wt::WString& text, std::int32_t type,
                        const std::string& pathEnding);
  std::vector<TreeNode*> children() const;
  TreeNode* parentNode() const { return dynamic_cast<TreeNode*>(parent()); }
  // Keeps the box as the item's error box (a box shown before is deleted).
  void SetMessageBox(Wt::WMessageBox* box);

 protected:
  NodeData* record_;
  Wt::WMessageBox* messageBox = nullptr;
};

// The profiles and groups folders: their children come from the host's store.
class FolderNode : public TreeNode {
 public:
  FolderNode(ISAHostTree* host, std::int32_t type);
  void Build() override;

 private:
  ISAHostTree* host_;
};

}  // namespace ADMIN_WC
