#include <Wt/WLayout.h>

#include <nlohmann/json.hpp>

namespace Wt {

WLayout::~WLayout() = default;

void WLayout::adopt(WWidget* w) {
  if (container_) container_->addWidget(w);
  else pending_.push_back(w);
}

namespace {
WContainerWidget* holderFor(WLayout* inner) {
  auto* c = new WContainerWidget();
  c->addStyleClass("Wt-layout-holder");
  c->setLayout(inner);
  return c;
}
WContainerWidget* asContainer(WWidget* parent) { return dynamic_cast<WContainerWidget*>(parent); }
}  // namespace

WBoxLayout::WBoxLayout(Direction d, WWidget* parent) : dir_(d) {
  if (auto* c = asContainer(parent)) c->setLayout(this);
}

void WBoxLayout::addWidget(WWidget* w, int stretch) {
  items_.push_back({w, stretch, false});
  adopt(w);
}

void WBoxLayout::addLayout(WLayout* layout, int stretch) { addWidget(holderFor(layout), stretch); }

void WBoxLayout::addStretch(int stretch) {
  auto* spacer = new WContainerWidget();
  spacer->addStyleClass("Wt-stretch");
  addWidget(spacer, stretch);
}

void WBoxLayout::setStretchFactor(WWidget* w, int stretch) {
  for (auto& i : items_)
    if (i.w == w) i.stretch = stretch;
  if (container_) container_->markChanged();
}

void WBoxLayout::setResizable(int index, bool enabled) {
  if (index >= 0 && index < static_cast<int>(items_.size())) items_[index].resizable = enabled;
  if (container_) container_->markChanged();
}

void WBoxLayout::renderLayout(Json& out) const {
  out["type"] = dir_ == LeftToRight ? "hbox" : "vbox";
  Json items = Json::array();
  for (auto& i : items_) items.push_back({{"id", i.w->id()}, {"s", i.stretch}, {"r", i.resizable}});
  out["items"] = items;
  out["gap"] = spacing_;
  out["pad"] = margins_;
}

WGridLayout::WGridLayout(WWidget* parent) {
  if (auto* c = asContainer(parent)) c->setLayout(this);
}

void WGridLayout::addWidget(WWidget* w, int row, int column, int rowSpan, int columnSpan) {
  row = std::max(0, row);
  column = std::max(0, column);
  rowSpan = std::max(1, rowSpan);
  columnSpan = std::max(1, columnSpan);
  cells_.push_back({w, row, column, rowSpan, columnSpan});
  rows_ = std::max(rows_, row + rowSpan);
  cols_ = std::max(cols_, column + columnSpan);
  adopt(w);
}

void WGridLayout::addLayout(WLayout* layout, int row, int column, int rowSpan, int columnSpan) {
  addWidget(holderFor(layout), row, column, rowSpan, columnSpan);
}

namespace {
template <class T>
void setAt(std::vector<T>& v, int i, T value) {
  if (i < 0) return;
  if (static_cast<int>(v.size()) <= i) v.resize(static_cast<size_t>(i) + 1, T());
  v[static_cast<size_t>(i)] = value;
}
}  // namespace

void WGridLayout::setRowStretch(int row, int stretch) { setAt(rowStretch_, row, stretch); }
void WGridLayout::setColumnStretch(int column, int stretch) { setAt(colStretch_, column, stretch); }
void WGridLayout::setRowResizable(int row, bool enabled) { setAt<bool>(rowResizable_, row, enabled); }
void WGridLayout::setColumnResizable(int column, bool enabled) { setAt<bool>(colResizable_, column, enabled); }

void WGridLayout::renderLayout(Json& out) const {
  out["type"] = "grid";
  out["rows"] = rows_;
  out["cols"] = cols_;
  Json cells = Json::array();
  for (auto& c : cells_)
    cells.push_back({{"id", c.w->id()}, {"r", c.row}, {"c", c.col}, {"rs", c.rowSpan}, {"cs", c.colSpan}});
  out["cells"] = cells;
  out["rowStretch"] = rowStretch_;
  out["colStretch"] = colStretch_;
  out["rowResizable"] = rowResizable_;
  out["colResizable"] = colResizable_;
  out["gap"] = {vspacing_, hspacing_};
  out["pad"] = margins_;
}

}  // namespace Wt
