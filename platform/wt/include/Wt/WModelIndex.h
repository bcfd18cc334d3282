// A position in an item model: row, column and the model's own reference to the parent.
#pragma once
#include <Wt/WGlobal.h>
#include <Wt/WString.h>

#include <boost/any.hpp>
#include <set>
#include <vector>

namespace Wt {

class WAbstractItemModel;

// Cheap to copy; valid while the model's rows above it do not move. Views keep
// selections and expanded rows across changes by following the model's signals.
class WModelIndex {
 public:
  WModelIndex() = default;

  bool isValid() const { return model_ != nullptr; }
  int row() const { return row_; }
  int column() const { return column_; }
  void* internalPointer() const { return ptr_; }
  const WAbstractItemModel* model() const { return model_; }

  WModelIndex parent() const;
  // The index of (row, column) below this one.
  WModelIndex child(int row, int column) const;
  // Another cell of the same parent.
  WModelIndex sibling(int row, int column) const;
  boost::any data(int role = DisplayRole) const;
  int flags() const;
  // Number of ancestors (0 for a top-level row).
  int depth() const;

  bool operator==(const WModelIndex& o) const {
    return model_ == o.model_ && row_ == o.row_ && column_ == o.column_ && ptr_ == o.ptr_;
  }
  bool operator!=(const WModelIndex& o) const { return !(*this == o); }
  // Order as shown in a fully expanded tree: by ancestors, then row, then column.
  bool operator<(const WModelIndex& o) const;

 private:
  friend class WAbstractItemModel;
  WModelIndex(int row, int column, void* ptr, const WAbstractItemModel* m)
      : row_(row), column_(column), ptr_(ptr), model_(m) {}
  int row_ = -1, column_ = -1;
  void* ptr_ = nullptr;
  const WAbstractItemModel* model_ = nullptr;
};

using WModelIndexSet = std::set<WModelIndex>;
using WModelIndexList = std::vector<WModelIndex>;

// Item data as text: strings as they are, numbers in their shortest form, booleans as
// "true"/"false", an empty value as "".
WString asString(const boost::any& v);
// Item data as a number (NaN when it is not one; texts are read as numbers when they are).
double asNumber(const boost::any& v);
// Order of two item values: empty first, numbers by value, texts by their UTF-8 bytes.
// Returns <0, 0 or >0.
int compareAny(const boost::any& a, const boost::any& b);

}  // namespace Wt
