// Item models: indexes, the abstract model's defaults, value helpers and the standard
// item model with its items.
#include <Wt/WStandardItemModel.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace Wt {

// ---------------------------------------------------------------- values

namespace {

bool numberOf(const boost::any& v, double* out) {
  const std::type_info& t = v.type();
  if (t == typeid(int)) *out = boost::any_cast<int>(v);
  else if (t == typeid(long)) *out = static_cast<double>(boost::any_cast<long>(v));
  else if (t == typeid(long long)) *out = static_cast<double>(boost::any_cast<long long>(v));
  else if (t == typeid(unsigned)) *out = boost::any_cast<unsigned>(v);
  else if (t == typeid(unsigned long)) *out = static_cast<double>(boost::any_cast<unsigned long>(v));
  else if (t == typeid(unsigned long long)) *out = static_cast<double>(boost::any_cast<unsigned long long>(v));
  else if (t == typeid(short)) *out = boost::any_cast<short>(v);
  else if (t == typeid(unsigned short)) *out = boost::any_cast<unsigned short>(v);
  else if (t == typeid(double)) *out = boost::any_cast<double>(v);
  else if (t == typeid(float)) *out = boost::any_cast<float>(v);
  else if (t == typeid(bool)) *out = boost::any_cast<bool>(v) ? 1 : 0;
  else return false;
  return true;
}

bool isText(const boost::any& v) {
  const std::type_info& t = v.type();
  return t == typeid(WString) || t == typeid(std::string) || t == typeid(const char*);
}

std::string shortest(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[40];
  for (int prec = 15; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

}  // namespace

WString asString(const boost::any& v) {
  if (v.empty()) return WString();
  const std::type_info& t = v.type();
  if (t == typeid(WString)) return boost::any_cast<WString>(v);
  if (t == typeid(std::string)) return WString(boost::any_cast<std::string>(v));
  if (t == typeid(const char*)) return WString(boost::any_cast<const char*>(v));
  if (t == typeid(bool)) return WString(boost::any_cast<bool>(v) ? "true" : "false");
  if (t == typeid(CheckState)) {
    CheckState s = boost::any_cast<CheckState>(v);
    return WString(s == Checked ? "true" : s == PartiallyChecked ? "partial" : "false");
  }
  if (t == typeid(double)) return WString(shortest(boost::any_cast<double>(v)));
  if (t == typeid(float)) return WString(shortest(boost::any_cast<float>(v)));
  if (t == typeid(int)) return WString(std::to_string(boost::any_cast<int>(v)));
  if (t == typeid(long)) return WString(std::to_string(boost::any_cast<long>(v)));
  if (t == typeid(long long)) return WString(std::to_string(boost::any_cast<long long>(v)));
  if (t == typeid(unsigned)) return WString(std::to_string(boost::any_cast<unsigned>(v)));
  if (t == typeid(unsigned long)) return WString(std::to_string(boost::any_cast<unsigned long>(v)));
  if (t == typeid(unsigned long long))
    return WString(std::to_string(boost::any_cast<unsigned long long>(v)));
  if (t == typeid(short)) return WString(std::to_string(boost::any_cast<short>(v)));
  if (t == typeid(unsigned short)) return WString(std::to_string(boost::any_cast<unsigned short>(v)));
  return WString();
}

double asNumber(const boost::any& v) {
  double d;
  if (numberOf(v, &d)) return d;
  if (isText(v)) {
    std::string s = asString(v).toUTF8();
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    if (!s.empty() && end && *end == '\0') return d;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

int compareAny(const boost::any& a, const boost::any& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  double x, y;
  if (numberOf(a, &x) && numberOf(b, &y)) return x < y ? -1 : (y < x ? 1 : 0);
  std::string s = asString(a).toUTF8(), t = asString(b).toUTF8();
  return s.compare(t) < 0 ? -1 : (s == t ? 0 : 1);
}

// ---------------------------------------------------------------- WModelIndex

WModelIndex WModelIndex::parent() const { return model_ ? model_->parent(*this) : WModelIndex(); }

WModelIndex WModelIndex::child(int row, int column) const {
  return model_ ? model_->index(row, column, *this) : WModelIndex();
}

WModelIndex WModelIndex::sibling(int row, int column) const {
  return model_ ? model_->index(row, column, parent()) : WModelIndex();
}

boost::any WModelIndex::data(int role) const { return model_ ? model_->data(*this, role) : boost::any(); }

int WModelIndex::flags() const { return model_ ? model_->flags(*this) : 0; }

int WModelIndex::depth() const {
  int d = 0;
  for (WModelIndex p = parent(); p.isValid(); p = p.parent()) ++d;
  return d;
}

bool WModelIndex::operator<(const WModelIndex& o) const {
  if (model_ != o.model_) return std::less<const void*>()(model_, o.model_);
  if (!model_) return false;
  // Paths of rows from the top, compared element by element.
  auto path = [](const WModelIndex& i) {
    std::vector<std::pair<int, int>> p;
    for (WModelIndex x = i; x.isValid(); x = x.parent()) p.emplace_back(x.row_, x.column_);
    std::reverse(p.begin(), p.end());
    return p;
  };
  if (ptr_ == o.ptr_) {
    if (row_ != o.row_) return row_ < o.row_;
    return column_ < o.column_;
  }
  auto a = path(*this), b = path(o);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].first != b[i].first) return a[i].first < b[i].first;
    if (i + 1 == a.size() || i + 1 == b.size()) {
      if (a.size() != b.size()) return a.size() < b.size();
      return a[i].second < b[i].second;
    }
  }
  return a.size() < b.size();
}

// ---------------------------------------------------------------- WAbstractItemModel

WAbstractItemModel::WAbstractItemModel(WObject* parent) : WObject(parent) {}
WAbstractItemModel::~WAbstractItemModel() = default;

int WAbstractItemModel::flags(const WModelIndex&) const { return ItemIsSelectable; }

bool WAbstractItemModel::hasChildren(const WModelIndex& index) const {
  return rowCount(index) > 0 && columnCount(index) > 0;
}

boost::any WAbstractItemModel::headerData(int, Orientation, int) const { return boost::any(); }
bool WAbstractItemModel::setData(const WModelIndex&, const boost::any&, int) { return false; }
bool WAbstractItemModel::setHeaderData(int, Orientation, const boost::any&, int) { return false; }
bool WAbstractItemModel::insertRows(int, int, const WModelIndex&) { return false; }
bool WAbstractItemModel::removeRows(int, int, const WModelIndex&) { return false; }
bool WAbstractItemModel::insertColumns(int, int, const WModelIndex&) { return false; }
bool WAbstractItemModel::removeColumns(int, int, const WModelIndex&) { return false; }
void WAbstractItemModel::sort(int, SortOrder) {}
std::string WAbstractItemModel::mimeType() const { return "application/x-wt-item"; }
void* WAbstractItemModel::toRawIndex(const WModelIndex&) const { return nullptr; }
WModelIndex WAbstractItemModel::fromRawIndex(void*) const { return WModelIndex(); }
void WAbstractItemModel::reset() { modelReset_.emit(); }

bool WAbstractItemModel::hasIndex(int row, int column, const WModelIndex& parent) const {
  return row >= 0 && column >= 0 && row < rowCount(parent) && column < columnCount(parent);
}

boost::any WAbstractItemModel::data(int row, int column, int role, const WModelIndex& parent) const {
  return data(index(row, column, parent), role);
}

bool WAbstractItemModel::setData(int row, int column, const boost::any& value, int role,
                                 const WModelIndex& parent) {
  WModelIndex i = index(row, column, parent);
  return i.isValid() && setData(i, value, role);
}

WModelIndexList WAbstractItemModel::match(const WModelIndex& start, int role, const boost::any& value,
                                          int hits, int flags) const {
  WModelIndexList out;
  WModelIndex parent = start.isValid() ? this->parent(start) : WModelIndex();
  int rows = rowCount(parent);
  int column = start.isValid() ? start.column() : 0;
  int first = start.isValid() ? start.row() : 0;
  int type = flags & MatchTypeMask;
  bool cs = flags & MatchCaseSensitive;
  std::string wanted = asString(value).toUTF8();
  std::unique_ptr<boost::regex> re;
  if (type == MatchRegExp || type == MatchWildCard) {
    std::string pat = wanted;
    if (type == MatchWildCard) {
      pat.clear();
      for (char c : wanted) {
        if (c == '*') pat += ".*";
        else if (c == '?') pat += '.';
        else if (std::strchr("\\^$.|+()[]{}", c)) pat += std::string("\\") + c;
        else pat += c;
      }
    }
    try {
      re.reset(new boost::regex(pat, cs ? boost::regex::perl : (boost::regex::perl | boost::regex::icase)));
    } catch (const std::exception&) {
      return out;
    }
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string w = cs ? wanted : lower(wanted);
  int n = (flags & MatchWrap) ? rows : rows - first;
  for (int k = 0; k < n && (hits < 0 || static_cast<int>(out.size()) < hits); ++k) {
    int r = (first + k) % std::max(rows, 1);
    WModelIndex i = index(r, column, parent);
    boost::any d = data(i, role);
    bool hit = false;
    if (type == MatchExactly) {
      hit = !d.empty() && !value.empty() && compareAny(d, value) == 0 &&
            (isText(d) == isText(value));
    } else if (re) {
      try {
        hit = boost::regex_match(asString(d).toUTF8(), *re);
      } catch (const std::exception&) {
        hit = false;
      }
    } else {
      std::string s = asString(d).toUTF8();
      if (!cs) s = lower(s);
      if (type == MatchStringExactly) hit = s == w;
      else if (type == MatchStartsWith) hit = s.compare(0, w.size(), w) == 0;
      else if (type == MatchEndsWith) hit = s.size() >= w.size() && s.compare(s.size() - w.size(), w.size(), w) == 0;
    }
    if (hit) out.push_back(i);
  }
  return out;
}

// ---------------------------------------------------------------- WStandardItem

WStandardItem::WStandardItem() = default;

WStandardItem::WStandardItem(const WString& text) { data_[DisplayRole] = text; }

WStandardItem::WStandardItem(const std::string& iconUri, const WString& text) {
  data_[DisplayRole] = text;
  data_[DecorationRole] = iconUri;
}

WStandardItem::WStandardItem(int rows, int columns) {
  columns_ = std::max(columns, 0);
  rows_.assign(std::max(rows, 0), std::vector<WStandardItem*>(columns_, nullptr));
}

WStandardItem::~WStandardItem() {
  for (auto& r : rows_)
    for (WStandardItem* i : r) delete i;
}

void WStandardItem::setText(const WString& text) { setData(text, DisplayRole); }
WString WStandardItem::text() const { return asString(data(DisplayRole)); }
void WStandardItem::setIcon(const std::string& uri) { setData(uri, DecorationRole); }
std::string WStandardItem::icon() const { return asString(data(DecorationRole)).toUTF8(); }
void WStandardItem::setStyleClass(const WString& cls) { setData(cls, StyleClassRole); }
WString WStandardItem::styleClass() const { return asString(data(StyleClassRole)); }
void WStandardItem::setToolTip(const WString& tip) { setData(tip, ToolTipRole); }
WString WStandardItem::toolTip() const { return asString(data(ToolTipRole)); }

void WStandardItem::setCheckable(bool on) {
  if (on == isCheckable()) return;
  flags_ = on ? (flags_ | ItemIsUserCheckable) : (flags_ & ~ItemIsUserCheckable);
  if (on && data(CheckStateRole).empty()) data_[CheckStateRole] = false;
  notifyChanged();
}
bool WStandardItem::isCheckable() const { return flags_ & ItemIsUserCheckable; }
void WStandardItem::setChecked(bool on) { setData(on, CheckStateRole); }
bool WStandardItem::isChecked() const { return checkState() == Checked; }
void WStandardItem::setCheckState(CheckState s) {
  if (s == PartiallyChecked) setData(s, CheckStateRole);
  else setData(s == Checked, CheckStateRole);
}
CheckState WStandardItem::checkState() const {
  boost::any d = data(CheckStateRole);
  if (d.type() == typeid(bool)) return boost::any_cast<bool>(d) ? Checked : Unchecked;
  if (d.type() == typeid(CheckState)) return boost::any_cast<CheckState>(d);
  return Unchecked;
}

void WStandardItem::setFlags(int flags) {
  if (flags_ == flags) return;
  flags_ = flags;
  notifyChanged();
}
void WStandardItem::setEditable(bool on) { setFlags(on ? (flags_ | ItemIsEditable) : (flags_ & ~ItemIsEditable)); }
void WStandardItem::setSelectable(bool on) { setFlags(on ? (flags_ | ItemIsSelectable) : (flags_ & ~ItemIsSelectable)); }

void WStandardItem::setData(const boost::any& d, int role) {
  if (role == EditRole) role = DisplayRole;
  data_[role] = d;
  notifyChanged();
}

boost::any WStandardItem::data(int role) const {
  if (role == EditRole) role = DisplayRole;
  auto it = data_.find(role);
  return it == data_.end() ? boost::any() : it->second;
}

void WStandardItem::notifyChanged() {
  if (!model_ || !parent_) return;
  WModelIndex i = index();
  model_->dataChanged_.emit(i, i);
  model_->itemChanged_.emit(this);
}

WModelIndex WStandardItem::index() const {
  if (!model_ || !parent_) return WModelIndex();
  return model_->createIndex(row_, column_, parent_);
}

void WStandardItem::setModel(WStandardItemModel* model) {
  model_ = model;
  for (auto& r : rows_)
    for (WStandardItem* i : r)
      if (i) i->setModel(model);
}

void WStandardItem::adopt(WStandardItem* item, int row, int column) {
  if (!item) return;
  item->parent_ = this;
  item->row_ = row;
  item->column_ = column;
  if (item->model_ != model_) item->setModel(model_);
}

void WStandardItem::renumber(int fromRow) {
  for (int r = std::max(fromRow, 0); r < rowCount(); ++r)
    for (int c = 0; c < columns_; ++c)
      if (WStandardItem* i = rows_[r][c]) {
        i->row_ = r;
        i->column_ = c;
      }
}

void WStandardItem::setRowCount(int rows) {
  rows = std::max(rows, 0);
  if (rows > rowCount()) insertRows(rowCount(), rows - rowCount());
  else if (rows < rowCount()) removeRows(rows, rowCount() - rows);
}

void WStandardItem::setColumnCount(int columns) {
  columns = std::max(columns, 0);
  if (columns > columns_) insertColumns(columns_, columns - columns_);
  else if (columns < columns_) removeColumns(columns, columns_ - columns);
}

void WStandardItem::insertColumns(int column, int count) {
  if (count <= 0) return;
  column = std::min(std::max(column, 0), columns_);
  WModelIndex me = index();
  if (model_) model_->columnsAboutToBeInserted_.emit(me, column, column + count - 1);
  for (auto& r : rows_) r.insert(r.begin() + column, count, nullptr);
  columns_ += count;
  if (model_ && this == model_->root_) {
    if (static_cast<int>(model_->hHeader_.size()) > column)
      model_->hHeader_.insert(model_->hHeader_.begin() + column, count, {});
  }
  renumber(0);
  if (model_) model_->columnsInserted_.emit(me, column, column + count - 1);
}

void WStandardItem::insertRows(int row, int count) {
  if (count <= 0) return;
  row = std::min(std::max(row, 0), rowCount());
  if (columns_ == 0) insertColumns(0, 1);
  WModelIndex me = index();
  if (model_) model_->rowsAboutToBeInserted_.emit(me, row, row + count - 1);
  rows_.insert(rows_.begin() + row, count, std::vector<WStandardItem*>(columns_, nullptr));
  renumber(row);
  if (model_) model_->rowsInserted_.emit(me, row, row + count - 1);
}

void WStandardItem::insertColumn(int column, const std::vector<WStandardItem*>& items) {
  column = std::min(std::max(column, 0), columns_);
  if (static_cast<int>(items.size()) > rowCount()) {
    // The new rows come first (empty), then the column that fills them.
    int extra = static_cast<int>(items.size()) - rowCount();
    WModelIndex me = index();
    if (model_) model_->rowsAboutToBeInserted_.emit(me, rowCount(), rowCount() + extra - 1);
    int from = rowCount();
    rows_.insert(rows_.end(), extra, std::vector<WStandardItem*>(columns_, nullptr));
    renumber(from);
    if (model_) model_->rowsInserted_.emit(me, from, from + extra - 1);
  }
  WModelIndex me = index();
  if (model_) model_->columnsAboutToBeInserted_.emit(me, column, column);
  for (int r = 0; r < rowCount(); ++r)
    rows_[r].insert(rows_[r].begin() + column, r < static_cast<int>(items.size()) ? items[r] : nullptr);
  ++columns_;
  if (model_ && this == model_->root_ && static_cast<int>(model_->hHeader_.size()) > column)
    model_->hHeader_.insert(model_->hHeader_.begin() + column, std::map<int, boost::any>());
  for (int r = 0; r < rowCount(); ++r) adopt(rows_[r][column], r, column);
  renumber(0);
  if (model_) model_->columnsInserted_.emit(me, column, column);
}

void WStandardItem::appendColumn(const std::vector<WStandardItem*>& items) { insertColumn(columns_, items); }

void WStandardItem::insertRow(int row, const std::vector<WStandardItem*>& items) {
  int n = static_cast<int>(items.size());
  if (n > columns_) insertColumns(columns_, n - columns_);
  if (columns_ == 0) insertColumns(0, 1);
  row = std::min(std::max(row, 0), rowCount());
  WModelIndex me = index();
  if (model_) model_->rowsAboutToBeInserted_.emit(me, row, row);
  std::vector<WStandardItem*> r(columns_, nullptr);
  for (int c = 0; c < n; ++c) r[c] = items[c];
  rows_.insert(rows_.begin() + row, r);
  for (int c = 0; c < n; ++c) adopt(items[c], row, c);
  renumber(row);
  if (model_) model_->rowsInserted_.emit(me, row, row);
}

void WStandardItem::appendRow(const std::vector<WStandardItem*>& items) { insertRow(rowCount(), items); }
void WStandardItem::appendRow(WStandardItem* item) { insertRow(rowCount(), std::vector<WStandardItem*>{item}); }
void WStandardItem::insertRow(int row, WStandardItem* item) { insertRow(row, std::vector<WStandardItem*>{item}); }

void WStandardItem::insertRows(int row, const std::vector<WStandardItem*>& items) {
  if (items.empty()) return;
  if (columns_ == 0) insertColumns(0, 1);
  row = std::min(std::max(row, 0), rowCount());
  int n = static_cast<int>(items.size());
  WModelIndex me = index();
  if (model_) model_->rowsAboutToBeInserted_.emit(me, row, row + n - 1);
  for (int k = 0; k < n; ++k) {
    std::vector<WStandardItem*> r(columns_, nullptr);
    r[0] = items[k];
    rows_.insert(rows_.begin() + row + k, r);
    adopt(items[k], row + k, 0);
  }
  renumber(row);
  if (model_) model_->rowsInserted_.emit(me, row, row + n - 1);
}

void WStandardItem::appendRows(const std::vector<WStandardItem*>& items) { insertRows(rowCount(), items); }

void WStandardItem::setChild(int row, int column, WStandardItem* item) {
  if (row < 0 || column < 0) return;
  if (column >= columns_) insertColumns(columns_, column + 1 - columns_);
  if (row >= rowCount()) insertRows(rowCount(), row + 1 - rowCount());
  WStandardItem*& slot = rows_[row][column];
  if (slot == item) return;
  delete slot;
  slot = item;
  adopt(item, row, column);
  if (model_) {
    WModelIndex i = model_->createIndex(row, column, this);
    model_->dataChanged_.emit(i, i);
    if (item) model_->itemChanged_.emit(item);
  }
}

WStandardItem* WStandardItem::child(int row, int column) const {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columns_) return nullptr;
  return rows_[row][column];
}

WStandardItem* WStandardItem::takeChild(int row, int column) {
  WStandardItem* i = child(row, column);
  if (!i) return nullptr;
  rows_[row][column] = nullptr;
  i->parent_ = nullptr;
  i->row_ = i->column_ = -1;
  i->setModel(nullptr);
  if (model_) {
    WModelIndex x = model_->createIndex(row, column, this);
    model_->dataChanged_.emit(x, x);
  }
  return i;
}

std::vector<WStandardItem*> WStandardItem::takeColumn(int column) {
  std::vector<WStandardItem*> out;
  if (column < 0 || column >= columns_) return out;
  WModelIndex me = index();
  if (model_) model_->columnsAboutToBeRemoved_.emit(me, column, column);
  for (auto& r : rows_) {
    WStandardItem* i = r[column];
    r.erase(r.begin() + column);
    if (i) {
      i->parent_ = nullptr;
      i->setModel(nullptr);
    }
    out.push_back(i);
  }
  --columns_;
  if (model_ && this == model_->root_ && static_cast<int>(model_->hHeader_.size()) > column)
    model_->hHeader_.erase(model_->hHeader_.begin() + column);
  renumber(0);
  if (model_) model_->columnsRemoved_.emit(me, column, column);
  return out;
}

std::vector<WStandardItem*> WStandardItem::takeRow(int row) {
  std::vector<WStandardItem*> out;
  if (row < 0 || row >= rowCount()) return out;
  WModelIndex me = index();
  if (model_) model_->rowsAboutToBeRemoved_.emit(me, row, row);
  out = rows_[row];
  rows_.erase(rows_.begin() + row);
  for (WStandardItem* i : out)
    if (i) {
      i->parent_ = nullptr;
      i->setModel(nullptr);
    }
  renumber(row);
  if (model_) model_->rowsRemoved_.emit(me, row, row);
  return out;
}

void WStandardItem::removeColumns(int column, int count) {
  if (column < 0 || count <= 0 || column >= columns_) return;
  count = std::min(count, columns_ - column);
  WModelIndex me = index();
  if (model_) model_->columnsAboutToBeRemoved_.emit(me, column, column + count - 1);
  for (auto& r : rows_) {
    for (int c = column; c < column + count; ++c) delete r[c];
    r.erase(r.begin() + column, r.begin() + column + count);
  }
  columns_ -= count;
  if (model_ && this == model_->root_) {
    auto& h = model_->hHeader_;
    int hs = static_cast<int>(h.size());
    if (hs > column) h.erase(h.begin() + column, h.begin() + std::min(hs, column + count));
  }
  renumber(0);
  if (model_) model_->columnsRemoved_.emit(me, column, column + count - 1);
}

void WStandardItem::removeRows(int row, int count) {
  if (row < 0 || count <= 0 || row >= rowCount()) return;
  count = std::min(count, rowCount() - row);
  WModelIndex me = index();
  if (model_) model_->rowsAboutToBeRemoved_.emit(me, row, row + count - 1);
  std::vector<std::vector<WStandardItem*>> gone(rows_.begin() + row, rows_.begin() + row + count);
  rows_.erase(rows_.begin() + row, rows_.begin() + row + count);
  renumber(row);
  for (auto& r : gone)
    for (WStandardItem* i : r) delete i;
  if (model_) model_->rowsRemoved_.emit(me, row, row + count - 1);
}

WStandardItem* WStandardItem::clone() const {
  auto* c = new WStandardItem();
  c->data_ = data_;
  c->flags_ = flags_;
  return c;
}

bool WStandardItem::operator<(const WStandardItem& other) const {
  int role = model_ ? model_->sortRole() : DisplayRole;
  return compareAny(data(role), other.data(role)) < 0;
}

void WStandardItem::sortRecursive(int column, SortOrder order) {
  if (column >= 0 && column < columns_) {
    auto less = [column](const std::vector<WStandardItem*>& a, const std::vector<WStandardItem*>& b) {
      WStandardItem *x = a[column], *y = b[column];
      if (!x || !y) return !x && y;
      return *x < *y;
    };
    if (order == AscendingOrder) std::stable_sort(rows_.begin(), rows_.end(), less);
    else
      std::stable_sort(rows_.begin(), rows_.end(),
                       [&](const std::vector<WStandardItem*>& a, const std::vector<WStandardItem*>& b) {
                         return less(b, a);
                       });
    renumber(0);
  }
  for (auto& r : rows_)
    for (WStandardItem* i : r)
      if (i && i->hasChildren()) i->sortRecursive(column, order);
}

void WStandardItem::sortChildren(int column, SortOrder order) {
  if (model_) model_->layoutAboutToBeChanged_.emit();
  sortRecursive(column, order);
  if (model_) model_->layoutChanged_.emit();
}

// ---------------------------------------------------------------- WStandardItemModel

WStandardItemModel::WStandardItemModel(WObject* parent)
    : WAbstractItemModel(parent), root_(new WStandardItem()), prototype_(new WStandardItem()) {
  root_->model_ = this;
}

WStandardItemModel::WStandardItemModel(int rows, int columns, WObject* parent)
    : WStandardItemModel(parent) {
  root_->insertColumns(0, columns);
  root_->insertRows(0, rows);
}

WStandardItemModel::~WStandardItemModel() {
  delete root_;
  delete prototype_;
}

void WStandardItemModel::clear() {
  WStandardItem* old = root_;
  root_ = new WStandardItem();
  root_->model_ = this;
  hHeader_.clear();
  vHeader_.clear();
  delete old;
  reset();
}

void WStandardItemModel::setItemPrototype(WStandardItem* item) {
  if (!item || item == prototype_) return;
  delete prototype_;
  prototype_ = item;
}

WStandardItem* WStandardItemModel::parentItem(const WModelIndex& parent) const {
  if (!parent.isValid()) return root_;
  if (parent.model() != this) return nullptr;
  return itemFromIndex(parent);
}

WStandardItem* WStandardItemModel::itemFromIndex(const WModelIndex& index) const {
  if (!index.isValid()) return root_;
  if (index.model() != this) return nullptr;
  auto* p = static_cast<WStandardItem*>(index.internalPointer());
  return p ? p->child(index.row(), index.column()) : nullptr;
}

WStandardItem* WStandardItemModel::itemFromIndex(const WModelIndex& index, bool create) {
  WStandardItem* i = itemFromIndex(index);
  if (i || !create || !index.isValid() || index.model() != this) return i;
  auto* p = static_cast<WStandardItem*>(index.internalPointer());
  if (!p || index.row() >= p->rowCount() || index.column() >= p->columnCount()) return nullptr;
  i = prototype_->clone();
  p->rows_[index.row()][index.column()] = i;
  p->adopt(i, index.row(), index.column());
  return i;
}

WModelIndex WStandardItemModel::indexFromItem(const WStandardItem* item) const {
  return item && item->model() == this ? item->index() : WModelIndex();
}

std::vector<WStandardItem*> WStandardItemModel::findItems(const WString& text, int flags, int column) const {
  std::vector<WStandardItem*> out;
  if (rowCount() == 0) return out;
  for (const WModelIndex& i : match(index(0, column), DisplayRole, boost::any(text), -1, flags))
    out.push_back(itemFromIndex(i));
  return out;
}

int WStandardItemModel::columnCount(const WModelIndex& parent) const {
  WStandardItem* p = parentItem(parent);
  return p ? p->columnCount() : 0;
}

int WStandardItemModel::rowCount(const WModelIndex& parent) const {
  WStandardItem* p = parentItem(parent);
  return p ? p->rowCount() : 0;
}

WModelIndex WStandardItemModel::parent(const WModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return WModelIndex();
  auto* p = static_cast<WStandardItem*>(index.internalPointer());
  if (!p || p == root_) return WModelIndex();
  return p->index();
}

WModelIndex WStandardItemModel::index(int row, int column, const WModelIndex& parent) const {
  WStandardItem* p = parentItem(parent);
  if (!p || row < 0 || column < 0 || row >= p->rowCount() || column >= p->columnCount()) return WModelIndex();
  return createIndex(row, column, p);
}

boost::any WStandardItemModel::data(const WModelIndex& index, int role) const {
  if (!index.isValid()) return boost::any();
  WStandardItem* i = itemFromIndex(index);
  return i ? i->data(role) : boost::any();
}

int WStandardItemModel::flags(const WModelIndex& index) const {
  WStandardItem* i = index.isValid() ? itemFromIndex(index) : nullptr;
  return i ? i->flags() : prototype_->flags();
}

bool WStandardItemModel::hasChildren(const WModelIndex& index) const {
  WStandardItem* i = parentItem(index);
  return i && i->hasChildren();
}

bool WStandardItemModel::setData(const WModelIndex& index, const boost::any& value, int role) {
  WStandardItem* i = itemFromIndex(index, true);
  if (!i || !index.isValid()) return false;
  i->setData(value, role);
  return true;
}

boost::any WStandardItemModel::headerData(int section, Orientation orientation, int role) const {
  if (role == EditRole) role = DisplayRole;
  auto& h = orientation == Horizontal ? hHeader_ : vHeader_;
  if (section < 0 || section >= static_cast<int>(h.size())) return boost::any();
  auto it = h[section].find(role);
  return it == h[section].end() ? boost::any() : it->second;
}

bool WStandardItemModel::setHeaderData(int section, Orientation orientation, const boost::any& value, int role) {
  if (role == EditRole) role = DisplayRole;
  int n = orientation == Horizontal ? columnCount() : rowCount();
  if (section < 0 || section >= n) return false;
  auto& h = orientation == Horizontal ? hHeader_ : vHeader_;
  if (static_cast<int>(h.size()) <= section) h.resize(section + 1);
  h[section][role] = value;
  headerDataChanged_.emit(orientation, section, section);
  return true;
}

bool WStandardItemModel::insertRows(int row, int count, const WModelIndex& parent) {
  WStandardItem* p = parentItem(parent);
  if (!p || count <= 0 || row < 0 || row > p->rowCount()) return false;
  p->insertRows(row, count);
  return true;
}

bool WStandardItemModel::removeRows(int row, int count, const WModelIndex& parent) {
  WStandardItem* p = parentItem(parent);
  if (!p || count <= 0 || row < 0 || row + count > p->rowCount()) return false;
  p->removeRows(row, count);
  return true;
}

bool WStandardItemModel::insertColumns(int column, int count, const WModelIndex& parent) {
  WStandardItem* p = parentItem(parent);
  if (!p || count <= 0 || column < 0 || column > p->columnCount()) return false;
  p->insertColumns(column, count);
  return true;
}

bool WStandardItemModel::removeColumns(int column, int count, const WModelIndex& parent) {
  WStandardItem* p = parentItem(parent);
  if (!p || count <= 0 || column < 0 || column + count > p->columnCount()) return false;
  p->removeColumns(column, count);
  return true;
}

void WStandardItemModel::sort(int column, SortOrder order) {
  sortColumn_ = column;
  sortOrder_ = order;
  root_->sortChildren(column, order);
}

void* WStandardItemModel::toRawIndex(const WModelIndex& index) const { return itemFromIndex(index); }

WModelIndex WStandardItemModel::fromRawIndex(void* rawIndex) const {
  auto* i = static_cast<WStandardItem*>(rawIndex);
  return i && i->model() == this ? i->index() : WModelIndex();
}

}  // namespace Wt
