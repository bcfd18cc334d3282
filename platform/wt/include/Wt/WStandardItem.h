// One cell of a standard item model; it may hold a table of child items below it.
#pragma once
#include <Wt/WModelIndex.h>

#include <map>
#include <string>
#include <vector>

namespace Wt {

class WStandardItemModel;

class WStandardItem {
 public:
  WStandardItem();
  explicit WStandardItem(const WString& text);
  WStandardItem(const std::string& iconUri, const WString& text);
  WStandardItem(int rows, int columns = 1);
  virtual ~WStandardItem();
  WStandardItem(const WStandardItem&) = delete;
  WStandardItem& operator=(const WStandardItem&) = delete;

  // Display text (DisplayRole; EditRole is the same value).
  void setText(const WString& text);
  WString text() const;
  void setIcon(const std::string& uri);  // DecorationRole
  std::string icon() const;
  void setStyleClass(const WString& cls);  // StyleClassRole
  WString styleClass() const;
  void setToolTip(const WString& tip);  // ToolTipRole
  WString toolTip() const;
  void setCheckable(bool on);
  bool isCheckable() const;
  void setChecked(bool on);
  bool isChecked() const;
  void setCheckState(CheckState s);
  CheckState checkState() const;
  // ItemFlag bits (selectable by default).
  void setFlags(int flags);
  int flags() const { return flags_; }
  void setEditable(bool on);
  bool isEditable() const { return flags_ & ItemIsEditable; }
  void setSelectable(bool on);
  bool isSelectable() const { return flags_ & ItemIsSelectable; }

  // A value under a role; EditRole stores as DisplayRole. Tells the model (dataChanged,
  // itemChanged).
  virtual void setData(const boost::any& d, int role = UserRole);
  virtual boost::any data(int role = UserRole) const;

  bool hasChildren() const { return !rows_.empty(); }
  void setRowCount(int rows);
  int rowCount() const { return static_cast<int>(rows_.size()); }
  void setColumnCount(int columns);
  int columnCount() const { return columns_; }
  void appendColumn(const std::vector<WStandardItem*>& items);
  void insertColumn(int column, const std::vector<WStandardItem*>& items);
  void appendRow(const std::vector<WStandardItem*>& items);
  void insertRow(int row, const std::vector<WStandardItem*>& items);
  void insertColumns(int column, int count);
  void insertRows(int row, int count);
  void appendRow(WStandardItem* item);
  void insertRow(int row, WStandardItem* item);
  void appendRows(const std::vector<WStandardItem*>& items);
  void insertRows(int row, const std::vector<WStandardItem*>& items);
  // Puts item at (row, column), growing the table as needed; a previous item is deleted.
  void setChild(int row, int column, WStandardItem* item);
  void setChild(int row, WStandardItem* item) { setChild(row, 0, item); }
  WStandardItem* child(int row, int column = 0) const;
  // Takes items out without deleting them (the caller owns them).
  WStandardItem* takeChild(int row, int column);
  std::vector<WStandardItem*> takeColumn(int column);
  std::vector<WStandardItem*> takeRow(int row);
  void removeColumns(int column, int count);
  void removeColumn(int column) { removeColumns(column, 1); }
  void removeRows(int row, int count);
  void removeRow(int row) { removeRows(row, 1); }

  WStandardItemModel* model() const { return model_; }
  WStandardItem* parent() const { return parent_; }
  int row() const { return row_; }
  int column() const { return column_; }
  WModelIndex index() const;

  virtual WStandardItem* clone() const;
  // By the model's sort role at the column being sorted.
  virtual bool operator<(const WStandardItem& other) const;
  virtual void sortChildren(int column, SortOrder order);

 protected:
  virtual void setModel(WStandardItemModel* model);

 private:
  friend class WStandardItemModel;
  void adopt(WStandardItem* item, int row, int column);
  void renumber(int fromRow);
  void sortRecursive(int column, SortOrder order);
  void notifyChanged();

  WStandardItemModel* model_ = nullptr;
  WStandardItem* parent_ = nullptr;
  int row_ = -1, column_ = -1;
  int flags_ = ItemIsSelectable;
  std::map<int, boost::any> data_;
  int columns_ = 0;
  std::vector<std::vector<WStandardItem*>> rows_;  // each has columns_ entries (may be null)
};

}  // namespace Wt
