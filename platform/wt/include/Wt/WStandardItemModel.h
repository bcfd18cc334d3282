// An item model made of WStandardItem objects, owned by the model.
#pragma once
#include <Wt/WAbstractItemModel.h>
#include <Wt/WStandardItem.h>

namespace Wt {

class WStandardItemModel : public WAbstractItemModel {
 public:
  explicit WStandardItemModel(WObject* parent = nullptr);
  WStandardItemModel(int rows, int columns, WObject* parent = nullptr);
  ~WStandardItemModel() override;

  // Deletes every item and the header data.
  void clear();
  WStandardItem* invisibleRootItem() const { return root_; }
  WStandardItem* itemFromIndex(const WModelIndex& index) const;
  // The item at index, made (from the prototype) when the cell is empty.
  WStandardItem* itemFromIndex(const WModelIndex& index, bool create);
  WModelIndex indexFromItem(const WStandardItem* item) const;

  void appendColumn(const std::vector<WStandardItem*>& items) { root_->appendColumn(items); }
  void insertColumn(int c, const std::vector<WStandardItem*>& items) { root_->insertColumn(c, items); }
  void appendRow(const std::vector<WStandardItem*>& items) { root_->appendRow(items); }
  void insertRow(int r, const std::vector<WStandardItem*>& items) { root_->insertRow(r, items); }
  void appendRow(WStandardItem* item) { root_->appendRow(item); }
  void insertRow(int r, WStandardItem* item) { root_->insertRow(r, item); }
  using WAbstractItemModel::insertRow;
  using WAbstractItemModel::insertColumn;
  WStandardItem* item(int row, int column = 0) const { return root_->child(row, column); }
  void setItem(int row, int column, WStandardItem* item) { root_->setChild(row, column, item); }
  const WStandardItem* itemPrototype() const { return prototype_; }
  void setItemPrototype(WStandardItem* item);
  std::vector<WStandardItem*> takeColumn(int column) { return root_->takeColumn(column); }
  std::vector<WStandardItem*> takeRow(int row) { return root_->takeRow(row); }
  WStandardItem* takeItem(int row, int column = 0) { return root_->takeChild(row, column); }
  // Top-level items of column whose text matches (MatchFlag bits).
  std::vector<WStandardItem*> findItems(const WString& text, int flags = MatchExactly,
                                        int column = 0) const;

  void setSortRole(int role) { sortRole_ = role; }
  int sortRole() const { return sortRole_; }

  // Emitted whenever an item's data changes, also by code.
  Signal<WStandardItem*>& itemChanged() { return itemChanged_; }

  int columnCount(const WModelIndex& parent = WModelIndex()) const override;
  int rowCount(const WModelIndex& parent = WModelIndex()) const override;
  WModelIndex parent(const WModelIndex& index) const override;
  WModelIndex index(int row, int column, const WModelIndex& parent = WModelIndex()) const override;
  using WAbstractItemModel::data;
  using WAbstractItemModel::setData;
  boost::any data(const WModelIndex& index, int role = DisplayRole) const override;
  int flags(const WModelIndex& index) const override;
  bool hasChildren(const WModelIndex& index) const override;
  bool setData(const WModelIndex& index, const boost::any& value, int role = EditRole) override;
  boost::any headerData(int section, Orientation orientation = Horizontal,
                        int role = DisplayRole) const override;
  using WAbstractItemModel::setHeaderData;
  bool setHeaderData(int section, Orientation orientation, const boost::any& value,
                     int role = EditRole) override;
  bool insertRows(int row, int count, const WModelIndex& parent = WModelIndex()) override;
  bool removeRows(int row, int count, const WModelIndex& parent = WModelIndex()) override;
  bool insertColumns(int column, int count, const WModelIndex& parent = WModelIndex()) override;
  bool removeColumns(int column, int count, const WModelIndex& parent = WModelIndex()) override;
  void sort(int column, SortOrder order = AscendingOrder) override;
  void* toRawIndex(const WModelIndex& index) const override;
  WModelIndex fromRawIndex(void* rawIndex) const override;

 private:
  friend class WStandardItem;
  WStandardItem* parentItem(const WModelIndex& parent) const;
  WStandardItem* root_;
  WStandardItem* prototype_;
  int sortRole_ = DisplayRole;
  int sortColumn_ = -1;
  SortOrder sortOrder_ = AscendingOrder;
  std::vector<std::map<int, boost::any>> hHeader_, vHeader_;
  Signal<WStandardItem*> itemChanged_;
};

}  // namespace Wt
