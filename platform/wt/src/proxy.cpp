// Proxy models: the pass-through base and the sorting and filtering proxy of top-level rows.
#include <Wt/WSortFilterProxyModel.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <numeric>

namespace Wt {

// ---------------------------------------------------------------- WAbstractProxyModel

WAbstractProxyModel::WAbstractProxyModel(WObject* parent) : WAbstractItemModel(parent) {}
WAbstractProxyModel::~WAbstractProxyModel() { disconnectSource(); }

void WAbstractProxyModel::disconnectSource() {
  for (auto& c : sourceConnections_) c.disconnect();
  sourceConnections_.clear();
}

void WAbstractProxyModel::setSourceModel(WAbstractItemModel* model) {
  disconnectSource();
  source_ = model;
}

boost::any WAbstractProxyModel::data(const WModelIndex& index, int role) const {
  return source_ ? source_->data(mapToSource(index), role) : boost::any();
}

bool WAbstractProxyModel::setData(const WModelIndex& index, const boost::any& value, int role) {
  WModelIndex s = mapToSource(index);
  return source_ && s.isValid() && source_->setData(s, value, role);
}

int WAbstractProxyModel::flags(const WModelIndex& index) const {
  return source_ ? source_->flags(mapToSource(index)) : 0;
}

boost::any WAbstractProxyModel::headerData(int section, Orientation orientation, int role) const {
  return source_ ? source_->headerData(section, orientation, role) : boost::any();
}

bool WAbstractProxyModel::setHeaderData(int section, Orientation orientation, const boost::any& value, int role) {
  return source_ && source_->setHeaderData(section, orientation, value, role);
}

std::string WAbstractProxyModel::mimeType() const {
  return source_ ? source_->mimeType() : WAbstractItemModel::mimeType();
}

void* WAbstractProxyModel::toRawIndex(const WModelIndex& index) const {
  return source_ ? source_->toRawIndex(mapToSource(index)) : nullptr;
}

WModelIndex WAbstractProxyModel::fromRawIndex(void* rawIndex) const {
  return source_ ? mapFromSource(source_->fromRawIndex(rawIndex)) : WModelIndex();
}

// ---------------------------------------------------------------- WSortFilterProxyModel

struct WSortFilterProxyModel::Filter {
  bool ok = false;
  boost::regex re;
};

WSortFilterProxyModel::WSortFilterProxyModel(WObject* parent) : WAbstractProxyModel(parent) {}
WSortFilterProxyModel::~WSortFilterProxyModel() = default;

void WSortFilterProxyModel::setSourceModel(WAbstractItemModel* model) {
  WAbstractProxyModel::setSourceModel(model);
  if (model) {
    auto& c = sourceConnections_;
    c.push_back(model->dataChanged().connect(this, &WSortFilterProxyModel::sourceDataChanged));
    c.push_back(model->headerDataChanged().connect(
        this, [this](Orientation o, int a, int b) { headerDataChanged_.emit(o, a, b); }));
    c.push_back(model->rowsInserted().connect(this, &WSortFilterProxyModel::sourceRowsInserted));
    c.push_back(model->rowsAboutToBeRemoved().connect(this, &WSortFilterProxyModel::sourceRowsAboutToBeRemoved));
    c.push_back(model->rowsRemoved().connect(this, &WSortFilterProxyModel::sourceRowsRemoved));
    c.push_back(model->columnsInserted().connect(this, [this]() { sourceReset(); }));
    c.push_back(model->columnsRemoved().connect(this, [this]() { sourceReset(); }));
    c.push_back(model->layoutAboutToBeChanged().connect(this, &WSortFilterProxyModel::sourceLayoutAboutToBeChanged));
    c.push_back(model->layoutChanged().connect(this, &WSortFilterProxyModel::sourceLayoutChanged));
    c.push_back(model->modelReset().connect(this, &WSortFilterProxyModel::sourceReset));
  }
  rebuild();
  reset();
}

void WSortFilterProxyModel::setFilterKeyColumn(int column) {
  filterColumn_ = column;
  invalidate();
}

void WSortFilterProxyModel::setFilterRole(int role) {
  filterRole_ = role;
  invalidate();
}

void WSortFilterProxyModel::setFilterFlags(int flags) {
  filterFlags_ = flags;
  setFilterRegExp(pattern_);
}

void WSortFilterProxyModel::setFilterRegExp(const WString& pattern) {
  pattern_ = pattern;
  std::string p = pattern.toUTF8();
  if (p.empty()) {
    filter_.reset();
  } else {
    filter_.reset(new Filter());
    try {
      boost::regex::flag_type f = boost::regex::perl;
      if (filterFlags_ & MatchCaseInsensitive) f |= boost::regex::icase;
      filter_->re.assign(p, f);
      filter_->ok = true;
    } catch (const std::exception&) {
      filter_->ok = false;  // a pattern that does not compile passes nothing
    }
  }
  invalidate();
}

void WSortFilterProxyModel::setSortRole(int role) {
  sortRole_ = role;
  if (sortColumn_ >= 0) sort(sortColumn_, sortOrder_);
}

bool WSortFilterProxyModel::filterAcceptRow(int sourceRow, const WModelIndex& sourceParent) const {
  if (!filter_) return true;
  if (!filter_->ok) return false;
  WAbstractItemModel* s = sourceModel();
  std::string text = asString(s->data(s->index(sourceRow, filterColumn_, sourceParent), filterRole_)).toUTF8();
  try {
    return boost::regex_match(text, filter_->re);
  } catch (const std::exception&) {
    return false;  // too complex for the matcher
  }
}

bool WSortFilterProxyModel::lessThan(const WModelIndex& lhs, const WModelIndex& rhs) const {
  return compareAny(lhs.data(sortRole_), rhs.data(sortRole_)) < 0;
}

void WSortFilterProxyModel::renumber() {
  WAbstractItemModel* s = sourceModel();
  sourceToProxy_.assign(s ? s->rowCount() : 0, -1);
  for (int p = 0; p < static_cast<int>(proxyToSource_.size()); ++p) sourceToProxy_[proxyToSource_[p]] = p;
}

void WSortFilterProxyModel::sortMapping() {
  WAbstractItemModel* s = sourceModel();
  if (!s || sortColumn_ < 0 || sortColumn_ >= s->columnCount()) {
    std::sort(proxyToSource_.begin(), proxyToSource_.end());
  } else {
    int col = sortColumn_;
    bool desc = sortOrder_ == DescendingOrder;
    std::stable_sort(proxyToSource_.begin(), proxyToSource_.end(), [&](int a, int b) {
      WModelIndex x = s->index(a, col), y = s->index(b, col);
      return desc ? lessThan(y, x) : lessThan(x, y);
    });
  }
  renumber();
}

void WSortFilterProxyModel::rebuild() {
  proxyToSource_.clear();
  WAbstractItemModel* s = sourceModel();
  int n = s ? s->rowCount() : 0;
  for (int r = 0; r < n; ++r)
    if (filterAcceptRow(r, WModelIndex())) proxyToSource_.push_back(r);
  sortMapping();
}

void WSortFilterProxyModel::invalidate() {
  if (!sourceModel()) return;
  // Rows may come and go: views start afresh.
  rebuild();
  reset();
}

void WSortFilterProxyModel::sort(int column, SortOrder order) {
  sortColumn_ = column;
  sortOrder_ = order;
  if (!sourceModel()) return;
  layoutAboutToBeChanged_.emit();
  sortMapping();
  layoutChanged_.emit();
}

int WSortFilterProxyModel::insertPosition(int sourceRow) const {
  WAbstractItemModel* s = sourceModel();
  if (!dynamic_ || sortColumn_ < 0 || sortColumn_ >= s->columnCount()) {
    // Source order.
    return static_cast<int>(std::lower_bound(proxyToSource_.begin(), proxyToSource_.end(), sourceRow) -
                            proxyToSource_.begin());
  }
  WModelIndex x = s->index(sourceRow, sortColumn_);
  bool desc = sortOrder_ == DescendingOrder;
  int lo = 0, hi = static_cast<int>(proxyToSource_.size());
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    WModelIndex y = s->index(proxyToSource_[mid], sortColumn_);
    bool before = desc ? lessThan(y, x) : lessThan(x, y);
    if (before) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

void WSortFilterProxyModel::addProxyRow(int sourceRow) {
  int p = insertPosition(sourceRow);
  rowsAboutToBeInserted_.emit(WModelIndex(), p, p);
  proxyToSource_.insert(proxyToSource_.begin() + p, sourceRow);
  renumber();
  rowsInserted_.emit(WModelIndex(), p, p);
}

void WSortFilterProxyModel::dropProxyRow(int proxyRow) {
  rowsAboutToBeRemoved_.emit(WModelIndex(), proxyRow, proxyRow);
  proxyToSource_.erase(proxyToSource_.begin() + proxyRow);
  renumber();
  rowsRemoved_.emit(WModelIndex(), proxyRow, proxyRow);
}

void WSortFilterProxyModel::sourceDataChanged(const WModelIndex& tl, const WModelIndex& br) {
  if (!tl.isValid() || tl.parent().isValid() || inLayoutChange_) return;
  int first = tl.row(), last = std::min(br.row(), static_cast<int>(sourceToProxy_.size()) - 1);
  bool resort = false;
  if (dynamic_) {
    for (int r = first; r <= last; ++r) {
      bool in = sourceToProxy_[r] >= 0, pass = filterAcceptRow(r, WModelIndex());
      if (in && !pass) dropProxyRow(sourceToProxy_[r]);
      else if (!in && pass) addProxyRow(r);
    }
    resort = sortColumn_ >= tl.column() && sortColumn_ <= br.column();
  }
  if (resort) {
    layoutAboutToBeChanged_.emit();
    sortMapping();
    layoutChanged_.emit();
  }
  for (int r = first; r <= last; ++r) {
    int p = sourceToProxy_[r];
    if (p >= 0) dataChanged_.emit(index(p, tl.column()), index(p, br.column()));
  }
}

void WSortFilterProxyModel::sourceRowsInserted(const WModelIndex& parent, int first, int last) {
  if (parent.isValid()) return;
  int n = last - first + 1;
  for (int& s : proxyToSource_)
    if (s >= first) s += n;
  renumber();
  for (int r = first; r <= last; ++r)
    if (filterAcceptRow(r, WModelIndex())) addProxyRow(r);
}

void WSortFilterProxyModel::sourceRowsAboutToBeRemoved(const WModelIndex& parent, int first, int last) {
  if (parent.isValid()) return;
  std::vector<int> gone;
  for (int r = first; r <= last && r < static_cast<int>(sourceToProxy_.size()); ++r)
    if (sourceToProxy_[r] >= 0) gone.push_back(sourceToProxy_[r]);
  std::sort(gone.rbegin(), gone.rend());
  for (int p : gone) dropProxyRow(p);
}

void WSortFilterProxyModel::sourceRowsRemoved(const WModelIndex& parent, int first, int last) {
  if (parent.isValid()) return;
  int n = last - first + 1;
  for (int& s : proxyToSource_)
    if (s > last) s -= n;
  renumber();
}

void WSortFilterProxyModel::sourceLayoutAboutToBeChanged() {
  inLayoutChange_ = true;
  layoutAboutToBeChanged_.emit();
}

void WSortFilterProxyModel::sourceLayoutChanged() {
  inLayoutChange_ = false;
  rebuild();
  layoutChanged_.emit();
}

void WSortFilterProxyModel::sourceReset() {
  inLayoutChange_ = false;
  rebuild();
  reset();
}

WModelIndex WSortFilterProxyModel::mapFromSource(const WModelIndex& sourceIndex) const {
  if (!sourceIndex.isValid() || sourceIndex.model() != sourceModel() || sourceIndex.parent().isValid())
    return WModelIndex();
  int r = sourceIndex.row();
  if (r < 0 || r >= static_cast<int>(sourceToProxy_.size()) || sourceToProxy_[r] < 0) return WModelIndex();
  return createIndex(sourceToProxy_[r], sourceIndex.column(), nullptr);
}

WModelIndex WSortFilterProxyModel::mapToSource(const WModelIndex& proxyIndex) const {
  if (!proxyIndex.isValid() || proxyIndex.model() != this || !sourceModel()) return WModelIndex();
  int r = proxyIndex.row();
  if (r < 0 || r >= static_cast<int>(proxyToSource_.size())) return WModelIndex();
  return sourceModel()->index(proxyToSource_[r], proxyIndex.column());
}

int WSortFilterProxyModel::columnCount(const WModelIndex& parent) const {
  return parent.isValid() || !sourceModel() ? 0 : sourceModel()->columnCount();
}

int WSortFilterProxyModel::rowCount(const WModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(proxyToSource_.size());
}

WModelIndex WSortFilterProxyModel::parent(const WModelIndex&) const { return WModelIndex(); }

WModelIndex WSortFilterProxyModel::index(int row, int column, const WModelIndex& parent) const {
  if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
    return WModelIndex();
  return createIndex(row, column, nullptr);
}

bool WSortFilterProxyModel::insertRows(int row, int count, const WModelIndex& parent) {
  // New rows go to the source at the mapped place (the end when row is past the last).
  WAbstractItemModel* s = sourceModel();
  if (!s || parent.isValid() || row < 0 || row > rowCount()) return false;
  int at = row < rowCount() ? proxyToSource_[row] : s->rowCount();
  return s->insertRows(at, count);
}

bool WSortFilterProxyModel::removeRows(int row, int count, const WModelIndex& parent) {
  WAbstractItemModel* s = sourceModel();
  if (!s || parent.isValid() || row < 0 || count <= 0 || row + count > rowCount()) return false;
  std::vector<int> rows(proxyToSource_.begin() + row, proxyToSource_.begin() + row + count);
  std::sort(rows.rbegin(), rows.rend());
  for (int r : rows) s->removeRows(r, 1);
  return true;
}

}  // namespace Wt
