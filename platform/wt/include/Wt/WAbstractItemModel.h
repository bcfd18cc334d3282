// The item model interface: a table of rows and columns, each row possibly a parent of
// another table, each cell holding values under roles.
#pragma once
#include <Wt/WModelIndex.h>
#include <Wt/WObject.h>

#include <string>

namespace Wt {

class WAbstractItemModel : public WObject {
 public:
  explicit WAbstractItemModel(WObject* parent = nullptr);
  ~WAbstractItemModel() override;

  virtual int columnCount(const WModelIndex& parent = WModelIndex()) const = 0;
  virtual int rowCount(const WModelIndex& parent = WModelIndex()) const = 0;
  virtual WModelIndex parent(const WModelIndex& index) const = 0;
  virtual WModelIndex index(int row, int column, const WModelIndex& parent = WModelIndex()) const = 0;
  virtual boost::any data(const WModelIndex& index, int role = DisplayRole) const = 0;

  // ItemFlag bits; selectable by default.
  virtual int flags(const WModelIndex& index) const;
  virtual bool hasChildren(const WModelIndex& index) const;
  virtual boost::any headerData(int section, Orientation orientation = Horizontal,
                                int role = DisplayRole) const;
  virtual bool setData(const WModelIndex& index, const boost::any& value, int role = EditRole);
  virtual bool setHeaderData(int section, Orientation orientation, const boost::any& value,
                             int role = EditRole);
  bool setHeaderData(int section, const boost::any& value) {
    return setHeaderData(section, Horizontal, value);
  }
  virtual bool insertRows(int row, int count, const WModelIndex& parent = WModelIndex());
  virtual bool removeRows(int row, int count, const WModelIndex& parent = WModelIndex());
  virtual bool insertColumns(int column, int count, const WModelIndex& parent = WModelIndex());
  virtual bool removeColumns(int column, int count, const WModelIndex& parent = WModelIndex());
  bool insertRow(int row, const WModelIndex& parent = WModelIndex()) { return insertRows(row, 1, parent); }
  bool removeRow(int row, const WModelIndex& parent = WModelIndex()) { return removeRows(row, 1, parent); }
  bool insertColumn(int c, const WModelIndex& parent = WModelIndex()) { return insertColumns(c, 1, parent); }
  bool removeColumn(int c, const WModelIndex& parent = WModelIndex()) { return removeColumns(c, 1, parent); }
  // Reorders the rows by one column; the default does nothing.
  virtual void sort(int column, SortOrder order = AscendingOrder);
  virtual std::string mimeType() const;

  // A reference to a cell that survives a layout change (sorting); null when the model
  // has none. fromRawIndex gives the cell's index after the change.
  virtual void* toRawIndex(const WModelIndex& index) const;
  virtual WModelIndex fromRawIndex(void* rawIndex) const;

  // Indexes of column start.column() below start's parent, from start's row, whose value
  // under role matches (MatchFlag: type, MatchCaseSensitive, MatchWrap); hits -1 for all.
  virtual WModelIndexList match(const WModelIndex& start, int role, const boost::any& value,
                                int hits = -1, int flags = MatchStartsWith | MatchWrap) const;

  bool hasIndex(int row, int column, const WModelIndex& parent = WModelIndex()) const;
  boost::any data(int row, int column, int role = DisplayRole,
                  const WModelIndex& parent = WModelIndex()) const;
  bool setData(int row, int column, const boost::any& value, int role = EditRole,
               const WModelIndex& parent = WModelIndex());

  // Change notifications: (parent, first, last) for rows and columns.
  using RangeSignal = Signal<WModelIndex, int, int>;
  RangeSignal& columnsAboutToBeInserted() { return columnsAboutToBeInserted_; }
  RangeSignal& columnsInserted() { return columnsInserted_; }
  RangeSignal& columnsAboutToBeRemoved() { return columnsAboutToBeRemoved_; }
  RangeSignal& columnsRemoved() { return columnsRemoved_; }
  RangeSignal& rowsAboutToBeInserted() { return rowsAboutToBeInserted_; }
  RangeSignal& rowsInserted() { return rowsInserted_; }
  RangeSignal& rowsAboutToBeRemoved() { return rowsAboutToBeRemoved_; }
  RangeSignal& rowsRemoved() { return rowsRemoved_; }
  // (top left, bottom right) of the changed cells.
  Signal<WModelIndex, WModelIndex>& dataChanged() { return dataChanged_; }
  Signal<Orientation, int, int>& headerDataChanged() { return headerDataChanged_; }
  EventSignal& layoutAboutToBeChanged() { return layoutAboutToBeChanged_; }
  EventSignal& layoutChanged() { return layoutChanged_; }
  EventSignal& modelReset() { return modelReset_; }

 protected:
  WModelIndex createIndex(int row, int column, void* ptr) const {
    return WModelIndex(row, column, ptr, this);
  }
  // Emits modelReset: views forget selections and expanded rows.
  virtual void reset();

  RangeSignal columnsAboutToBeInserted_, columnsInserted_, columnsAboutToBeRemoved_, columnsRemoved_;
  RangeSignal rowsAboutToBeInserted_, rowsInserted_, rowsAboutToBeRemoved_, rowsRemoved_;
  Signal<WModelIndex, WModelIndex> dataChanged_;
  Signal<Orientation, int, int> headerDataChanged_;
  EventSignal layoutAboutToBeChanged_, layoutChanged_, modelReset_;
};

}  // namespace Wt
