// The top-level rows of a source model, filtered by a pattern on one column and sorted.
#pragma once
#include <Wt/WAbstractProxyModel.h>

#include <memory>

namespace Wt {

enum RegExpFlag { MatchCaseInsensitive = 0x1 };

class WSortFilterProxyModel : public WAbstractProxyModel {
 public:
  explicit WSortFilterProxyModel(WObject* parent = nullptr);
  ~WSortFilterProxyModel() override;

  void setSourceModel(WAbstractItemModel* model) override;
  WModelIndex mapFromSource(const WModelIndex& sourceIndex) const override;
  WModelIndex mapToSource(const WModelIndex& proxyIndex) const override;

  // A row passes when the pattern (Perl syntax) matches the whole text of the filter key
  // column under the filter role. An empty pattern passes every row; one that does not
  // compile passes none.
  void setFilterKeyColumn(int column);
  int filterKeyColumn() const { return filterColumn_; }
  void setFilterRegExp(const WString& pattern);
  WString filterRegExp() const { return pattern_; }
  void setFilterFlags(int flags);  // RegExpFlag bits
  int filterFlags() const { return filterFlags_; }
  void setFilterRole(int role);
  int filterRole() const { return filterRole_; }
  void setSortRole(int role);
  int sortRole() const { return sortRole_; }
  // Re-filter and re-sort when the source's rows or data change.
  void setDynamicSortFilter(bool enable) { dynamic_ = enable; }
  bool dynamicSortFilter() const { return dynamic_; }
  // Sorts by a source column (-1 shows the source's order).
  void sort(int column, SortOrder order = AscendingOrder) override;
  int sortColumn() const { return sortColumn_; }
  SortOrder sortOrder() const { return sortOrder_; }
  // Filters and sorts again from the source.
  void invalidate();

  int columnCount(const WModelIndex& parent = WModelIndex()) const override;
  int rowCount(const WModelIndex& parent = WModelIndex()) const override;
  WModelIndex parent(const WModelIndex& index) const override;
  WModelIndex index(int row, int column, const WModelIndex& parent = WModelIndex()) const override;
  bool insertRows(int row, int count, const WModelIndex& parent = WModelIndex()) override;
  bool removeRows(int row, int count, const WModelIndex& parent = WModelIndex()) override;

 protected:
  virtual bool filterAcceptRow(int sourceRow, const WModelIndex& sourceParent) const;
  // Compares two source indexes by the sort role.
  virtual bool lessThan(const WModelIndex& lhs, const WModelIndex& rhs) const;

 private:
  struct Filter;
  void rebuild();
  void sortMapping();
  int insertPosition(int sourceRow) const;
  void renumber();
  void sourceDataChanged(const WModelIndex& tl, const WModelIndex& br);
  void sourceRowsInserted(const WModelIndex& parent, int first, int last);
  void sourceRowsAboutToBeRemoved(const WModelIndex& parent, int first, int last);
  void sourceRowsRemoved(const WModelIndex& parent, int first, int last);
  void sourceLayoutAboutToBeChanged();
  void sourceLayoutChanged();
  void sourceReset();
  void dropProxyRow(int proxyRow);
  void addProxyRow(int sourceRow);

  std::vector<int> proxyToSource_;
  std::vector<int> sourceToProxy_;  // -1: filtered out
  int filterColumn_ = 0;
  int filterRole_ = DisplayRole;
  int filterFlags_ = 0;
  WString pattern_;
  std::unique_ptr<Filter> filter_;
  int sortRole_ = DisplayRole;
  int sortColumn_ = -1;
  SortOrder sortOrder_ = AscendingOrder;
  bool dynamic_ = false;
  bool inLayoutChange_ = false;
};

}  // namespace Wt
