// Item views: cells rendered by delegates, header, selection, sorting, editors, the rows
// of a window of the model, and the bookkeeping that keeps selections, expanded rows and
// editors on their items while the model changes.
#include <Wt/WApplication.h>
#include <Wt/WTableView.h>
#include <Wt/WTreeView.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace Wt {

const WLength WLength::Auto;

std::string WLength::cssText() const {
  if (auto_) return "auto";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%gpx", px_);
  return buf;
}

// ---------------------------------------------------------------- delegates

WAbstractItemDelegate::WAbstractItemDelegate(WObject* parent) : WObject(parent) {}
WAbstractItemDelegate::~WAbstractItemDelegate() = default;
boost::any WAbstractItemDelegate::editState(WWidget*) const { return boost::any(); }
void WAbstractItemDelegate::setEditState(WWidget*, const boost::any&) const {}
// The state is whatever editState returned for the same editor. It is written under EditRole, and
// a null model or an invalid index makes the call a no-op.
void WAbstractItemDelegate::setModelData(const boost::any& editState, WAbstractItemModel* model,
                                         const WModelIndex& index) const {
  if (model && index.isValid()) model->setData(index, editState, EditRole);
}

namespace {

// The default cell: [check box] [icon] text, updated in place.
class ItemCell : public WContainerWidget {
 public:
  ItemCell() { setStyleClass("Wt-cell"); }
  // Brings the cell in line with the index it is given, which may belong to another row than last
  // time because the view reuses cells. Child widgets are created or deleted when the need for
  // them changes, and the text, format, style and tooltip setters run only when the value differs,
  // so an unchanged cell causes little work.
  void show(const WModelIndex& index, int renderFlags) {
    int flags = index.flags();
    bool checkable = flags & ItemIsUserCheckable;
    std::string icon = asString(index.data(DecorationRole)).toUTF8();
    if (checkable && !check_) {
      check_ = new WCheckBox();
      insertWidget(0, check_);
      check_->changed().connect(this, [this]() {
        // The handler reads index_ when the box changes, not when it was connected, so a click
        // after the cell has been reused writes to the item shown now. The cast is needed because
        // an index hands out its model as const.
        if (index_.isValid() && index_.model())
          const_cast<WAbstractItemModel*>(index_.model())->setData(index_, check_->isChecked(), CheckStateRole);
      });
    } else if (!checkable && check_) {
      // The pointer must go back to null: the checks above and below use it to tell whether the
      // box exists.
      delete check_;
      check_ = nullptr;
    }
    if (check_) {
      // Models may report the state as a bool or as a CheckState. Anything else, including an
      // empty value or a partial state, shows as unchecked.
      boost::any s = index.data(CheckStateRole);
      bool on = (s.type() == typeid(bool) && boost::any_cast<bool>(s)) ||
                (s.type() == typeid(CheckState) && boost::any_cast<CheckState>(s) == Checked);
      check_->setChecked(on);
    }
    if (!icon.empty() && !image_) {
      image_ = new WImage(icon);
      // The icon goes after the check box if there is one. The text is created last and appended,
      // so later inserts at 0 or 1 still land before it.
      insertWidget(check_ ? 1 : 0, image_);
    } else if (icon.empty() && image_) {
      delete image_;
      image_ = nullptr;
    }
    if (image_ && image_->imageRef() != icon) image_->setImageRef(icon);
    if (!text_) text_ = new WText(WString(), PlainText, this);
    TextFormat f = (flags & ItemIsXHTMLText) ? XHTMLText : PlainText;
    WString t = asString(index.data(DisplayRole));
    if (text_->textFormat() != f) text_->setTextFormat(f);
    if (text_->text().toUTF8() != t.toUTF8()) text_->setText(t);
    std::string cls = asString(index.data(StyleClassRole)).toUTF8();
    std::string want = "Wt-cell" + std::string(cls.empty() ? "" : " " + cls) +
                       ((renderFlags & RenderSelected) ? " Wt-selected" : "");
    if (styleClass() != want) setStyleClass(want);
    WString tip = asString(index.data(ToolTipRole));
    if (tip.toUTF8() != tip_) {
      tip_ = tip.toUTF8();
      setToolTip(tip);
    }
    index_ = index;
  }

 private:
  WCheckBox* check_ = nullptr;
  WImage* image_ = nullptr;
  WText* text_ = nullptr;
  std::string tip_;
  WModelIndex index_;
};

// The horizontal header as a one-row model, for the header delegate.
class HeaderModel : public WAbstractItemModel {
 public:
  explicit HeaderModel(WObject* parent) : WAbstractItemModel(parent) {}
  WAbstractItemModel* source = nullptr;
  int columnCount(const WModelIndex& parent) const override {
    return parent.isValid() || !source ? 0 : source->columnCount();
  }
  int rowCount(const WModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }
  WModelIndex parent(const WModelIndex&) const override { return WModelIndex(); }
  WModelIndex index(int row, int column, const WModelIndex& parent) const override {
    return hasIndex(row, column, parent) ? createIndex(row, column, nullptr) : WModelIndex();
  }
  boost::any data(const WModelIndex& index, int role) const override {
    return source && index.isValid() ? source->headerData(index.column(), Horizontal, role) : boost::any();
  }
  // No flags means that a header cell drawn by ItemCell gets no check box and shows its text as
  // plain text.
  int flags(const WModelIndex&) const override { return 0; }
};

}  // namespace

WItemDelegate::WItemDelegate(WObject* parent) : WAbstractItemDelegate(parent) {}

// With RenderEditing set this returns an editor, keeping a widget that is passed in. Otherwise it
// refreshes a cell in place if the widget is an ItemCell. Null or a widget made by another
// delegate fails the cast and leads to a new cell; the old widget is not deleted here, since the
// view does that when it sees a different pointer come back.
WWidget* WItemDelegate::update(WWidget* widget, const WModelIndex& index, int flags) {
  if (flags & RenderEditing) return widget ? widget : createEditor(index, flags);
  auto* cell = dynamic_cast<ItemCell*>(widget);
  if (!cell) cell = new ItemCell();
  cell->show(index, flags);
  return cell;
}

// The line edit has to stay the first child of the box, because editState and setEditState look
// for it at position 0.
WWidget* WItemDelegate::createEditor(const WModelIndex& index, int) const {
  auto* box = new WContainerWidget();
  box->setStyleClass("Wt-editor");
  auto* edit = new WLineEdit(asString(index.data(EditRole)), box);
  auto* self = const_cast<WItemDelegate*>(this);
  // The signal carries the box and not the line edit, since closeEditorWidget finds an editor by
  // the very widget that update returned. True asks for the text to be saved, false discards it.
  edit->enterPressed().connect(box, [self, box]() { self->closeEditor_.emit(box, true); });
  edit->escapePressed().connect(box, [self, box]() { self->closeEditor_.emit(box, false); });
  edit->setFocus();
  return box;
}

// Returns an empty value when the widget does not have the shape that createEditor builds.
boost::any WItemDelegate::editState(WWidget* editor) const {
  auto* box = dynamic_cast<WContainerWidget*>(editor);
  auto* edit = box && box->count() > 0 ? dynamic_cast<WLineEdit*>(box->widget(0)) : nullptr;
  return edit ? boost::any(edit->text()) : boost::any();
}

void WItemDelegate::setEditState(WWidget* editor, const boost::any& value) const {
  auto* box = dynamic_cast<WContainerWidget*>(editor);
  auto* edit = box && box->count() > 0 ? dynamic_cast<WLineEdit*>(box->widget(0)) : nullptr;
  if (edit) edit->setText(asString(value));
}

// ---------------------------------------------------------------- WAbstractItemView

WAbstractItemView::WAbstractItemView(WContainerWidget* parent) : WWidget(parent) {
  delegate_ = new WItemDelegate(this);
  headerDelegate_ = new WItemDelegate(this);
  headerModel_ = new HeaderModel(this);
  setItemDelegate(delegate_);
  scheduleRerender(true);
}

// Models and delegates can outlive the view, so its connections are cut before its members go;
// otherwise a later signal would call into a destroyed object.
WAbstractItemView::~WAbstractItemView() {
  disconnectModel();
  for (auto& c : delegateConnections_) c.disconnect();
  // Cells, editors and delegates are children of the view and go with it.
  graveyard_.clear();
}

// Marks the slots of the window whose row and columns fall in the changed range, so that
// prepareRender refreshes just those cells. A change of rows 4 to 5, columns 1 to 2, marks at most
// four cells, and rows under another parent are skipped even if their numbers match.
void WAbstractItemView::dataChanged(const WModelIndex& topLeft, const WModelIndex& bottomRight) {
  // The rows of the window as the page has them (still valid: structural changes empty
  // the list and refresh every cell).
  if (!topLeft.isValid() || shown_.size() != slotDirty_.size()) {
    allCellsDirty_ = true;
  } else {
    WModelIndex parent = topLeft.parent();
    for (size_t k = 0; k < shown_.size(); ++k) {
      const WModelIndex& r0 = shown_[k];
      if (r0.row() < topLeft.row() || r0.row() > bottomRight.row() || r0.parent() != parent) continue;
      for (int c = std::max(topLeft.column(), 0); c <= bottomRight.column() && c < static_cast<int>(slotDirty_[k].size()); ++c)
        slotDirty_[k][c] = 1;
    }
  }
  scheduleRerender(false);
}

// Records what is stale and leaves the work to prepareRender. The structure flag also forces the
// flat row list of a tree to be rebuilt. Flags are only set here, so a later call with false does
// not cancel an earlier true.
void WAbstractItemView::scheduleRerender(bool structure) {
  if (structure) {
    structureDirty_ = true;
    allCellsDirty_ = true;
  }
  if (app()) app()->scheduleRender(this);
}

void WAbstractItemView::disconnectModel() {
  for (auto& c : modelConnections_) c.disconnect();
  modelConnections_.clear();
}

void WAbstractItemView::connectModel() {
  auto& c = modelConnections_;
  WAbstractItemModel* m = model_;
  c.push_back(m->rowsInserted().connect(this, &WAbstractItemView::rowsInserted));
  c.push_back(m->rowsAboutToBeRemoved().connect(this, &WAbstractItemView::rowsAboutToBeRemoved));
  c.push_back(m->rowsRemoved().connect(this, &WAbstractItemView::rowsRemoved));
  // A change of columns is handled as a reset, because the index shifting below covers rows only.
  // Selection, expanded rows and open editors are lost with it.
  c.push_back(m->columnsInserted().connect(this, [this]() { modelReset(); }));
  c.push_back(m->columnsRemoved().connect(this, [this]() { modelReset(); }));
  c.push_back(m->layoutAboutToBeChanged().connect(this, &WAbstractItemView::layoutAboutToBeChanged));
  c.push_back(m->layoutChanged().connect(this, &WAbstractItemView::layoutChanged));
  c.push_back(m->modelReset().connect(this, &WAbstractItemView::modelReset));
  c.push_back(m->dataChanged().connect(this, &WAbstractItemView::dataChanged));
  c.push_back(m->headerDataChanged().connect(this, [this]() {
    headerDirty_ = true;
    scheduleRerender(false);
  }));
}

// Editors are closed while the old model is still in place, and their input is discarded. All
// stored indexes refer to the old model and are cleared before the new one is connected.
// Delegates, column settings and the sort column carry over, but the new model is not sorted here.
void WAbstractItemView::setModel(WAbstractItemModel* model) {
  if (model == model_) return;
  closeEditors(false);
  disconnectModel();
  model_ = model;
  static_cast<HeaderModel*>(headerModel_)->source = model;
  root_ = WModelIndex();
  selection_.clear();
  expandedSet_.clear();
  anchor_ = WModelIndex();
  first_ = 0;
  shown_.clear();
  if (model_) connectModel();
  headerDirty_ = true;
  scheduleRerender(true);
}

// An invalid index is accepted and means the top level of the model; a valid one must belong to
// the current model. Selection and expanded rows are kept.
void WAbstractItemView::setRootIndex(const WModelIndex& root) {
  if (root.isValid() && root.model() != model_) return;
  closeEditors(false);
  root_ = root;
  first_ = 0;
  shown_.clear();
  scheduleRerender(true);
}

// Existing cells are not deleted: on the next render the new delegate's update receives widgets
// that the old one made, so it must be able to recognise and replace foreign widgets. Null is
// ignored, which keeps delegate_ set at all times.
void WAbstractItemView::setItemDelegate(WAbstractItemDelegate* d) {
  if (!d) return;
  delegate_ = d;
  delegateConnections_.push_back(d->closeEditor().connect(this, &WAbstractItemView::closeEditorWidget));
  allCellsDirty_ = true;
  scheduleRerender(false);
}

// Passing null removes the entry, and the column falls back to the general delegate through
// itemDelegate.
void WAbstractItemView::setItemDelegateForColumn(int column, WAbstractItemDelegate* d) {
  if (column < 0) return;
  if (d) {
    columnDelegates_[column] = d;
    delegateConnections_.push_back(d->closeEditor().connect(this, &WAbstractItemView::closeEditorWidget));
  } else {
    columnDelegates_.erase(column);
  }
  allCellsDirty_ = true;
  scheduleRerender(false);
}

WAbstractItemDelegate* WAbstractItemView::itemDelegateForColumn(int column) const {
  auto it = columnDelegates_.find(column);
  return it == columnDelegates_.end() ? nullptr : it->second;
}

WAbstractItemDelegate* WAbstractItemView::itemDelegate(const WModelIndex& index) const {
  WAbstractItemDelegate* d = itemDelegateForColumn(index.column());
  return d ? d : delegate_;
}

void WAbstractItemView::setHeaderItemDelegate(WAbstractItemDelegate* d) {
  if (!d) return;
  headerDelegate_ = d;
  for (WWidget* w : headerCells_) delete w;  // rebuilt by the new delegate
  headerCells_.clear();
  headerDirty_ = true;
  scheduleRerender(false);
}

void WAbstractItemView::setSelectionMode(SelectionMode m) {
  selectionMode_ = m;
  if (m == NoSelection) clearSelection();
  scheduleRerender(false);
}

// The selection is cleared because its entries change meaning: with SelectRows a row is stored as
// its column 0 index, with SelectItems each cell is stored by itself.
void WAbstractItemView::setSelectionBehavior(SelectionBehavior b) {
  if (b == selectionBehavior_) return;
  selectionBehavior_ = b;
  clearSelection();
}

// Changes the selection from code and does not emit selectionChanged_, which itemClick does for
// the user's clicks. An invalid index or one from another model is ignored.
void WAbstractItemView::select(const WModelIndex& index, SelectionFlag option) {
  if (!index.isValid() || index.model() != model_) return;
  // In row mode any cell stands for its row, stored once under column 0. Selecting (4, 2) and then
  // (4, 5) leaves the single entry (4, 0).
  WModelIndex i = selectionBehavior_ == SelectRows ? index.sibling(index.row(), 0) : index;
  bool had = selection_.count(i) > 0;
  if (option == ClearAndSelect) selection_.clear();
  // Toggling an item that was already selected fails this test and ends in the erase below, as do
  // the options that are neither Select nor ClearAndSelect.
  if (option == Select || option == ClearAndSelect || (option == ToggleSelect && !had)) {
    if (selectionMode_ == SingleSelection) selection_.clear();
    selection_.insert(i);
  } else {
    selection_.erase(i);
  }
  scheduleRerender(false);
}

// Each index goes through select, so the row mapping and the model check apply. With
// SingleSelection each insert clears the one before it, which leaves the last accepted index in
// set order.
void WAbstractItemView::setSelectedIndexes(const WModelIndexSet& indexes) {
  selection_.clear();
  for (const WModelIndex& i : indexes) select(i, Select);
  scheduleRerender(false);
}

bool WAbstractItemView::isSelected(const WModelIndex& index) const {
  if (!index.isValid()) return false;
  WModelIndex i = selectionBehavior_ == SelectRows ? index.sibling(index.row(), 0) : index;
  return selection_.count(i) > 0;
}

void WAbstractItemView::clearSelection() {
  if (selection_.empty()) return;
  selection_.clear();
  scheduleRerender(false);
}

// Grows the vector on demand, so c must not be negative; the callers check this. The reference is
// good only until a later call grows the vector again.
WAbstractItemView::Column& WAbstractItemView::column(int c) {
  if (static_cast<int>(columns_.size()) <= c) columns_.resize(c + 1);
  return columns_[c];
}

// Null means that nothing was set for this column or any column after it, and the callers then use
// the defaults. Unlike column(), it does not add entries.
const WAbstractItemView::Column* WAbstractItemView::columnAt(int c) const {
  return c >= 0 && c < static_cast<int>(columns_.size()) ? &columns_[c] : nullptr;
}

void WAbstractItemView::setSortingEnabled(bool enabled) {
  sorting_ = enabled;
  scheduleRerender(false);
}

void WAbstractItemView::setSortingEnabled(int c, bool enabled) {
  if (c < 0) return;
  column(c).sortable = enabled;
  scheduleRerender(false);
}

// The switch for the whole view has to be on; a column can then opt out. A column without an entry
// counts as sortable.
bool WAbstractItemView::isSortingEnabled(int c) const {
  const Column* col = columnAt(c);
  return sorting_ && (!col || col->sortable);
}

void WAbstractItemView::sortByColumn(int c, SortOrder order) {
  sortColumn_ = c;
  sortOrder_ = order;
  if (model_) model_->sort(c, order);
  scheduleRerender(false);
}

void WAbstractItemView::setAlternatingRowColors(bool enable) {
  alternating_ = enable;
  scheduleRerender(false);
}

void WAbstractItemView::setColumnWidth(int c, const WLength& width) {
  // The upper limit matters because column() allocates an entry for every column up to c.
  if (c < 0 || c > 10000) return;
  column(c).width = width;
  scheduleRerender(false);
}

WLength WAbstractItemView::columnWidth(int c) const {
  const Column* col = columnAt(c);
  return col ? col->width : WLength::Auto;
}

void WAbstractItemView::setColumnHidden(int c, bool hidden) {
  if (c < 0 || c > 10000 || isColumnHidden(c) == hidden) return;
  column(c).hidden = hidden;
  if (hidden) {
    // Editors of the column close without saving.
    for (size_t i = editors_.size(); i-- > 0;)
      if (editors_[i].index.column() == c) dropEditor(i);
  }
  scheduleRerender(false);
}

bool WAbstractItemView::isColumnHidden(int c) const {
  const Column* col = columnAt(c);
  return col && col->hidden;
}

void WAbstractItemView::setColumnResizeEnabled(bool enabled) {
  columnResize_ = enabled;
  scheduleRerender(false);
}

void WAbstractItemView::setHeaderHeight(const WLength& height) {
  headerHeight_ = height;
  scheduleRerender(false);
}

void WAbstractItemView::setRowHeight(const WLength& height) {
  // Heights that are auto or below 1 are replaced by 20, so the page is always given a usable
  // pixel height.
  rowHeight_ = height.isAuto() || height.value() < 1 ? WLength(20) : height;
  scheduleRerender(false);
}

// The window is the number of rows that get real cells at one time, held between 1 and 1000. A
// call with 0 gives 1, and one with 5000 gives 1000.
void WAbstractItemView::setRowWindow(int rows) {
  window_ = std::min(std::max(rows, 1), 1000);
  scheduleRerender(false);
}

void WAbstractItemView::setEditTriggers(int triggers) { editTriggers_ = triggers; }
void WAbstractItemView::setEditOptions(int options) { editOptions_ = options; }

// Affects just a flag written by renderProps, so marking the widget as changed is enough and no
// cells need to be looked at.
void WAbstractItemView::setLayoutSizeAware(bool aware) {
  layoutSizeAware_ = aware;
  markChanged();
}

// Does nothing by default. It is called for a "size" event, which is accepted only while the view
// is layout size aware.
void WAbstractItemView::layoutSizeChanged(int, int) {}

bool WAbstractItemView::isEditing(const WModelIndex& index) const {
  for (auto& e : editors_)
    if (e.index == index) return true;
  return false;
}

// Opens an editor by asking the cell's delegate for a widget with RenderEditing set. Nothing
// happens if the item is already being edited, is not editable or sits in a hidden column. With
// SingleEditor the other editors are closed first, and saved only if SaveWhenClosed is set as
// well.
void WAbstractItemView::edit(const WModelIndex& index) {
  if (!model_ || !index.isValid() || index.model() != model_ || isEditing(index)) return;
  if (!(index.flags() & ItemIsEditable) || isColumnHidden(index.column())) return;
  if (editOptions_ & SingleEditor) closeEditors((editOptions_ & SaveWhenClosed) != 0);
  WAbstractItemDelegate* d = itemDelegate(index);
  int flags = RenderEditing | (isSelected(index) ? RenderSelected : 0);
  WWidget* w = d->update(nullptr, index, flags);
  if (!w) return;
  w->setParent(this);
  editors_.push_back({index, w});
  scheduleRerender(false);
}

// Takes the editor off the list at once, so isEditing is false from here on, while the widget
// itself stays alive but hidden until flushGraveyard. Positions after i move down by one, so loops
// that call this run backwards.
void WAbstractItemView::dropEditor(size_t i) {
  WWidget* w = editors_[i].widget;
  editors_.erase(editors_.begin() + static_cast<long>(i));
  // The editor may be the widget whose event runs now: it goes after the event.
  if (w) {
    w->hide();
    graveyard_.push_back(w);
  }
  scheduleRerender(false);
}

// A widget that is not in the list is ignored. A delegate that serves two columns is connected
// twice and reports each close twice; the second report finds nothing and the data is written
// once.
void WAbstractItemView::closeEditorWidget(WWidget* editor, bool save) {
  for (size_t i = 0; i < editors_.size(); ++i) {
    if (editors_[i].widget != editor) continue;
    // Copied, because dropEditor erases the entry that holds it.
    WModelIndex index = editors_[i].index;
    WAbstractItemDelegate* d = itemDelegate(index);
    boost::any state = save ? d->editState(editor) : boost::any();
    // The state is read first, while the editor is still listed, and the model is written last.
    // Writing can make the model emit signals whose handlers shift or drop entries of editors_, so
    // this editor must already be gone and position i must not be used afterwards.
    dropEditor(i);
    if (save && model_) d->setModelData(state, model_, index);
    return;
  }
}

void WAbstractItemView::closeEditor(const WModelIndex& index, bool saveData) {
  for (auto& e : editors_)
    if (e.index == index) return closeEditorWidget(e.widget, saveData);
}

void WAbstractItemView::closeEditors(bool saveData) {
  while (!editors_.empty()) {
    size_t before = editors_.size();
    closeEditorWidget(editors_.front().widget, saveData);
    // Saving can run code that opens another editor, and then the list does not shrink. With two
    // editors, closing one and opening one leaves two again, so the front one is dropped unsaved.
    // This guarantees progress and ends the loop.
    if (editors_.size() >= before) dropEditor(0);
  }
}

void WAbstractItemView::flushGraveyard() {
  // The list is swapped out first, so an entry added while the widgets are being deleted goes into
  // a fresh list and does not disturb the loop.
  std::vector<WWidget*> g;
  g.swap(graveyard_);
  for (WWidget* w : g) delete w;
}

// --- model changes

bool WAbstractItemView::within(const WModelIndex& i, const WModelIndex& parent, int first, int last) const {
  for (WModelIndex a = i; a.isValid();) {
    WModelIndex p = a.parent();
    if (p == parent && a.row() >= first && a.row() <= last) return true;
    a = p;
  }
  return false;
}

// Moves an index by a number of rows if it is a direct child of the parent at or after row from,
// and returns others unchanged. The index is made anew by the model, so the model must already
// have its new rows when this runs.
WModelIndex WAbstractItemView::shifted(const WModelIndex& i, const WModelIndex& parent, int from, int by) const {
  if (i.parent() != parent || i.row() < from) return i;
  return model_->index(i.row() + by, i.column(), parent);
}

// Inserting rows 3 to 4 gives n = 2: a selected row 5 becomes row 7 and row 2 stays. The sets are
// built anew, since changing entries inside an ordered set would break its order.
void WAbstractItemView::rowsInserted(const WModelIndex& parent, int first, int last) {
  int n = last - first + 1;
  auto shift = [&](const WModelIndexSet& s) {
    WModelIndexSet out;
    for (const WModelIndex& i : s) {
      WModelIndex j = shifted(i, parent, first, n);
      if (j.isValid()) out.insert(j);
    }
    return out;
  };
  selection_ = shift(selection_);
  expandedSet_ = shift(expandedSet_);
  for (auto& e : editors_) e.index = shifted(e.index, parent, first, n);
  if (anchor_.isValid()) anchor_ = shifted(anchor_, parent, first, n);
  shown_.clear();
  scheduleRerender(true);
}

// Runs while the rows still exist, because within has to ask for parents that are unknown after
// the removal. Everything inside the removed rows is forgotten, their editors close without
// saving, and a lost root falls back to the top level.
void WAbstractItemView::rowsAboutToBeRemoved(const WModelIndex& parent, int first, int last) {
  auto drop = [&](WModelIndexSet& s) {
    for (auto it = s.begin(); it != s.end();) it = within(*it, parent, first, last) ? s.erase(it) : std::next(it);
  };
  drop(selection_);
  drop(expandedSet_);
  for (size_t i = editors_.size(); i-- > 0;)
    if (within(editors_[i].index, parent, first, last)) dropEditor(i);
  if (anchor_.isValid() && within(anchor_, parent, first, last)) anchor_ = WModelIndex();
  if (root_.isValid() && within(root_, parent, first, last)) root_ = WModelIndex();
  shown_.clear();
  scheduleRerender(true);
}

// Second half of a removal: whatever lay inside the rows is already gone, so only the rows after
// them move up. After removing rows 3 to 4, from is 5 and the shift is -2, so row 7 becomes row 5.
void WAbstractItemView::rowsRemoved(const WModelIndex& parent, int first, int last) {
  int n = last - first + 1;
  auto shift = [&](const WModelIndexSet& s) {
    WModelIndexSet out;
    for (const WModelIndex& i : s) {
      WModelIndex j = shifted(i, parent, last + 1, -n);
      if (j.isValid()) out.insert(j);
    }
    return out;
  };
  selection_ = shift(selection_);
  expandedSet_ = shift(expandedSet_);
  for (auto& e : editors_) e.index = shifted(e.index, parent, last + 1, -n);
  if (anchor_.isValid()) anchor_ = shifted(anchor_, parent, last + 1, -n);
  shown_.clear();
  scheduleRerender(true);
}

// Row numbers mean nothing after a sort, so items are remembered by the model's raw indexes until
// layoutChanged looks them up again. The editors stay in their list, with rawEditors_ matching it
// position by position. The range anchor is not carried over.
void WAbstractItemView::layoutAboutToBeChanged() {
  rawSelection_.clear();
  rawExpanded_.clear();
  rawEditors_.clear();
  for (const WModelIndex& i : selection_) rawSelection_.push_back(model_->toRawIndex(i));
  for (const WModelIndex& i : expandedSet_) rawExpanded_.push_back(model_->toRawIndex(i));
  for (auto& e : editors_) rawEditors_.push_back(model_->toRawIndex(e.index));
  selection_.clear();
  expandedSet_.clear();
  anchor_ = WModelIndex();
  shown_.clear();
}

void WAbstractItemView::layoutChanged() {
  for (void* r : rawSelection_) {
    WModelIndex i = r ? model_->fromRawIndex(r) : WModelIndex();
    if (i.isValid()) selection_.insert(i);
  }
  for (void* r : rawExpanded_) {
    WModelIndex i = r ? model_->fromRawIndex(r) : WModelIndex();
    if (i.isValid()) expandedSet_.insert(i);
  }
  std::vector<void*> editorsRaw;
  editorsRaw.swap(rawEditors_);
  // Going backwards keeps the lower positions of both lists aligned when dropEditor erases an
  // entry. An editor whose item cannot be found again, or which has no raw index at its position,
  // is closed without saving.
  for (size_t k = editors_.size(); k-- > 0;) {
    WModelIndex i = k < editorsRaw.size() && editorsRaw[k] ? model_->fromRawIndex(editorsRaw[k]) : WModelIndex();
    if (i.isValid()) editors_[k].index = i;
    else dropEditor(k);
  }
  rawSelection_.clear();
  rawExpanded_.clear();
  shown_.clear();
  scheduleRerender(true);
}

// No old index can be trusted after a reset, so editors are dropped without saving and the view
// returns to the top of the model. The header is refreshed too, as the columns may differ.
void WAbstractItemView::modelReset() {
  headerDirty_ = true;
  while (!editors_.empty()) dropEditor(editors_.size() - 1);
  selection_.clear();
  expandedSet_.clear();
  anchor_ = WModelIndex();
  root_ = WModelIndex();
  first_ = 0;
  shown_.clear();
  scheduleRerender(true);
}

bool WAbstractItemView::isExpandedIndex(const WModelIndex& index) const {
  return index.isValid() && expandedSet_.count(index.sibling(index.row(), 0)) > 0;
}

// Expansion belongs to the row, so it is stored under column 0 whichever cell was given. The flat
// row list depends on it, hence the structural rerender.
void WAbstractItemView::setExpandedIndex(const WModelIndex& index, bool expanded) {
  if (!index.isValid() || index.model() != model_) return;
  WModelIndex i = index.sibling(index.row(), 0);
  if (expanded) expandedSet_.insert(i);
  else expandedSet_.erase(i);
  scheduleRerender(true);
}

// --- rendering

void WAbstractItemView::buildRows() {
  flat_.clear();
  flatDepth_.clear();
  if (!model_ || !isTree()) return;
  struct Frame {
    WModelIndex parent;
    int row, depth;
  };
  std::vector<Frame> stack{{root_, 0, 0}};
  // Depth-first, without recursion (deep trees stay off the call stack).
  while (!stack.empty() && flat_.size() < 1000000) {
    Frame& f = stack.back();
    if (f.row >= model_->rowCount(f.parent)) {
      stack.pop_back();
      continue;
    }
    // The frame's row counter moves on before a child frame is pushed, so the parent resumes at
    // its next row once the child is finished.
    WModelIndex i = model_->index(f.row++, 0, f.parent);
    // Copied now, because the push_back below may reallocate the stack and leave f dangling.
    int depth = f.depth;
    flat_.push_back(i);
    flatDepth_.push_back(depth);
    if (expandedSet_.count(i) && model_->hasChildren(i) && depth < 256) stack.push_back({i, 0, depth + 1});
  }
}

// For a tree this is the size of the list from the last buildRows, so between a change and the
// next render it still gives the old count.
int WAbstractItemView::rowCountShown() const {
  if (!model_) return 0;
  return isTree() ? static_cast<int>(flat_.size()) : model_->rowCount(root_);
}

// Turns the current state into cells and layout data: it rebuilds the row list if needed, picks
// the window, updates the stale cells through their delegates, lines up the render children and
// stores the properties for renderProps. The dirty flags are cleared at the end, so code that
// changes what is shown must set them through scheduleRerender.
void WAbstractItemView::prepareRender() {
  flushGraveyard();
  if (structureDirty_) buildRows();
  structureDirty_ = false;
  int total = rowCountShown();
  // Applies when the rows shrank past the window's start. With first_ 120, a window of 50 and 100
  // rows left, first_ becomes 50 and rows 50 to 99 show. A first_ of 90 would stay, and show ten
  // rows.
  if (first_ > std::max(0, total - 1)) first_ = std::max(0, total - window_);
  int count = std::max(0, std::min(window_, total - first_));
  int columns = model_ ? model_->columnCount(root_) : 0;

  shown_.clear();
  for (int k = 0; k < count; ++k)
    shown_.push_back(isTree() ? flat_[first_ + k] : model_->index(first_ + k, 0, root_));
  shownFirst_ = first_;
  shownTotal_ = total;

  // Cells of the window, through the delegates.
  for (size_t k = count; k < cells_.size(); ++k)
    for (WWidget* w : cells_[k]) delete w;
  // The vectors hold plain pointers, so the cells of surplus slots had to be deleted before this
  // resize.
  cells_.resize(count);
  slotRow_.resize(count);
  slotFlags_.resize(count);
  slotDirty_.resize(count);
  Json rows = Json::array();
  std::vector<WWidget*> kids;
  for (int k = 0; k < count; ++k) {
    auto& slot = cells_[k];
    for (size_t c = columns; c < slot.size(); ++c) delete slot[c];
    slot.resize(columns, nullptr);
    slotFlags_[k].resize(columns, 0);
    // Slots for new columns start out dirty.
    slotDirty_[k].resize(columns, 1);
    // Cells belong to slots and not to rows. Scrolling from row 10 to row 11 puts a different
    // index in each slot, so the widgets stay and are refreshed with new content.
    bool rowMoved = allCellsDirty_ || slotRow_[k] != shown_[k];
    slotRow_[k] = shown_[k];
    Json row;
    Json ids = Json::array();
    WModelIndex r0 = shown_[k];
    bool rowSelected = selectionBehavior_ == SelectRows && selection_.count(r0);
    for (int c = 0; c < columns; ++c) {
      if (isColumnHidden(c)) {
        delete slot[c];
        slot[c] = nullptr;
        // The null keeps the list aligned with the column numbers, so entry c is still column c.
        ids.push_back(nullptr);
        continue;
      }
      WModelIndex i = c == 0 ? r0 : r0.sibling(r0.row(), c);
      WWidget* editor = nullptr;
      for (auto& e : editors_)
        if (e.index == i) editor = e.widget;
      if (editor) {
        // The cell's own widget waits while the editor shows.
        ids.push_back(editor->id());
        kids.push_back(editor);
        continue;
      }
      bool sel = rowSelected || (selectionBehavior_ == SelectItems && selection_.count(i));
      int flags = sel ? RenderSelected : 0;
      WWidget* old = slot[c];
      WWidget* w = old;
      // A cell is left alone if its row, data and selection are all unchanged. Comparing the flags
      // catches selection changes, which do not mark any slot dirty.
      if (!old || rowMoved || slotDirty_[k][c] || slotFlags_[k][c] != flags) {
        w = itemDelegate(i)->update(old, i, flags);
        // If the delegate returns another widget, the view deletes the old one and takes over the
        // new one, so a delegate must not delete the widget it was given.
        if (w != old) {
          delete old;
          if (w) w->setParent(this);
        }
      }
      slot[c] = w;
      slotFlags_[k][c] = flags;
      slotDirty_[k][c] = 0;
      if (w) {
        ids.push_back(w->id());
        kids.push_back(w);
      } else {
        ids.push_back(nullptr);
      }
    }
    row["c"] = std::move(ids);
    if (rowSelected) row["sel"] = true;
    if (isTree()) {
      row["d"] = flatDepth_[first_ + k];
      // Rows without children get no entry; otherwise 2 means expanded and 1 means collapsed.
      if (model_->hasChildren(r0)) row["x"] = expandedSet_.count(r0) ? 2 : 1;
    }
    rows.push_back(std::move(row));
  }

  // Header cells.
  for (size_t c = columns; c < headerCells_.size(); ++c) delete headerCells_[c];
  headerCells_.resize(columns, nullptr);
  Json hdr = Json::array(), cols = Json::array();
  std::vector<WWidget*> headKids;
  for (int c = 0; c < columns; ++c) {
    Json col = Json::object();
    const Column* cc = columnAt(c);
    if (cc && !cc->width.isAuto()) col["w"] = cc->width.cssText();
    if (isColumnHidden(c)) {
      col["hid"] = true;
      delete headerCells_[c];
      headerCells_[c] = nullptr;
      hdr.push_back(nullptr);
      cols.push_back(col);
      continue;
    }
    if (isSortingEnabled(c)) col["srt"] = true;
    if (c == sortColumn_) col["o"] = sortOrder_ == AscendingOrder ? "a" : "d";
    cols.push_back(col);
    WWidget* old = headerCells_[c];
    WWidget* w = old;
    if (!old || headerDirty_) {
      w = headerDelegate_->update(old, headerModel_->index(0, c), 0);
      if (w != old) {
        delete old;
        if (w) w->setParent(this);
      }
    }
    headerCells_[c] = w;
    if (w) {
      hdr.push_back(w->id());
      headKids.push_back(w);
    } else {
      hdr.push_back(nullptr);
    }
  }

  allCellsDirty_ = false;
  headerDirty_ = false;

  // The render children are exactly these cells, header first.
  kids.insert(kids.begin(), headKids.begin(), headKids.end());
  if (kids != renderChildren()) {
    // A copy, because removing children changes the list that renderChildren returns.
    std::vector<WWidget*> now = renderChildren();
    for (WWidget* w : now)
      if (std::find(kids.begin(), kids.end(), w) == kids.end()) removeRenderChild(w);
    // Moves only what is out of place. If the children are A, B, C and A, C, D are wanted, B was
    // removed above, A and C already match, and only D is inserted at position 2.
    for (size_t k = 0; k < kids.size(); ++k) {
      const auto& cur = renderChildren();
      if (k < cur.size() && cur[k] == kids[k]) continue;
      // A child that sits further back is taken out first, so that the insert does not list it
      // twice.
      if (std::find(cur.begin(), cur.end(), kids[k]) != cur.end()) removeRenderChild(kids[k]);
      insertRenderChild(static_cast<int>(k), kids[k]);
    }
  }

  Json p;
  p["cols"] = std::move(cols);
  p["hdr"] = std::move(hdr);
  p["rows"] = std::move(rows);
  // The total goes along with the rows of the window: for 10000 rows and a window of 50, this is
  // 10000 while the row list has 50 entries.
  p["rc"] = total;
  p["first"] = first_;
  p["rh"] = rowHeight_.value();
  if (!headerHeight_.isAuto()) p["hh"] = headerHeight_.value();
  layoutProps_ = std::make_shared<Json>(std::move(p));
  markChanged();
}

// Copies the layout stored by prepareRender over the base properties, then adds flags that are
// left out when they are off. Before the first prepareRender there is no layout to copy.
void WAbstractItemView::renderProps(Json& out) const {
  WWidget::renderProps(out);
  if (layoutProps_)
    for (auto it = layoutProps_->begin(); it != layoutProps_->end(); ++it) out[it.key()] = it.value();
  if (isTree()) out["tree"] = true;
  if (alternating_) out["alt"] = true;
  if (selectionMode_ != NoSelection) out["sm"] = static_cast<int>(selectionMode_);
  if (itemMouseDown_.isConnected()) out["idown"] = true;
  if (itemMouseUp_.isConnected()) out["iup"] = true;
  if (columnResize_) out["rz"] = true;
  if (layoutSizeAware_) out["lsa"] = true;
}

// --- events

namespace {
// Accepts only a JSON integer within lo to hi and leaves out untouched on failure. The range is
// checked on the wide type, so 5000000000 is refused and not cut down to some int.
bool intField(const Json& v, const char* key, int lo, int hi, int* out) {
  if (!v.is_object() || !v.contains(key) || !v[key].is_number_integer()) return false;
  long long x = v[key].get<long long>();
  if (x < lo || x > hi) return false;
  *out = static_cast<int>(x);
  return true;
}

// A field that is missing or out of range keeps its default, and the rest of the event still
// counts.
WMouseEvent mouseOf(const Json& v) {
  WMouseEvent e;
  int x;
  if (intField(v, "x", -1000000, 1000000, &x)) e.x = x;
  if (intField(v, "y", -1000000, 1000000, &x)) e.y = x;
  if (intField(v, "b", 0, 4, &x)) e.button = x;
  if (intField(v, "m", 0, 15, &x)) e.modifiers = x;
  return e;
}
}  // namespace

// Row numbers from the page count from the start of the list, so with shownFirst_ at 50, row 53 is
// shown_[3]. It uses shownFirst_ and not first_, because first_ may already have moved for the
// next render. After a structural change shown_ is empty and cells are refused until the view has
// rendered again.
bool WAbstractItemView::eventCell(const Json& value, WModelIndex* index) const {
  int r, c;
  if (!model_ || !intField(value, "r", 0, 1 << 30, &r) || !intField(value, "c", 0, 1 << 30, &c)) return false;
  // Only rows of the window the page was given, in shown columns.
  if (r < shownFirst_ || r >= shownFirst_ + static_cast<int>(shown_.size())) return false;
  if (c >= model_->columnCount(root_) || isColumnHidden(c)) return false;
  WModelIndex r0 = shown_[r - shownFirst_];
  *index = c == 0 ? r0 : r0.sibling(r0.row(), c);
  return index->isValid();
}

void WAbstractItemView::itemClick(const WModelIndex& index, const WMouseEvent& e) {
  // Read before the click alters the selection, so that SelectedClicked opens an editor on a
  // second click and not on the one that selects.
  bool wasSelected = isSelected(index);
  if (e.button == 0 && selectionMode_ != NoSelection && (index.flags() & ItemIsSelectable)) {
    WModelIndex i = selectionBehavior_ == SelectRows ? index.sibling(index.row(), 0) : index;
    WModelIndexSet before = selection_;
    bool extended = selectionMode_ == ExtendedSelection;
    if (extended && (e.modifiers & (ControlModifier | MetaModifier))) {
      if (selection_.count(i)) selection_.erase(i);
      else selection_.insert(i);
      anchor_ = i;
    } else if (extended && (e.modifiers & ShiftModifier) && anchor_.isValid() && anchor_.parent() == i.parent()) {
      // The range runs from the anchor to the clicked row in either direction, and the anchor
      // stays. From anchor 3, a shift click on 7 selects 3 to 7, and another on 1 then selects 1
      // to 3.
      int a = std::min(anchor_.row(), i.row()), b = std::max(anchor_.row(), i.row());
      selection_.clear();
      WModelIndex p = i.parent();
      for (int r = a; r <= b; ++r) selection_.insert(model_->index(r, i.column(), p));
    } else {
      selection_.clear();
      selection_.insert(i);
      anchor_ = i;
    }
    if (selection_ != before) {
      scheduleRerender(false);
      // A slot may delete the view. The token expires with it, and no member may be touched after
      // that.
      std::weak_ptr<void> alive = lifeToken();
      selectionChanged_.emit();
      if (alive.expired()) return;
    }
  }
  std::weak_ptr<void> alive = lifeToken();
  itemClicked_.emit(index, e);
  if (alive.expired() || e.button != 0) return;
  if ((editTriggers_ & SingleClicked) || ((editTriggers_ & SelectedClicked) && wasSelected)) {
    // The click may have changed the model: the index must still be the same cell.
    if (index.model() == model_ && model_->hasIndex(index.row(), index.column(), index.parent())) edit(index);
  }
}

// With apply false the event is only checked and nothing changes; the result tells whether it
// would be accepted. Each branch therefore finishes its checks before it tests apply. Signals not
// known here go to WWidget.
bool WAbstractItemView::handleEvent(const std::string& signal, const Json& value, bool apply) {
  WModelIndex index;
  if (signal == "iclick" || signal == "idbl" || signal == "idown" || signal == "iup") {
    if (!eventCell(value, &index)) return false;
    if (!apply) return true;
    WMouseEvent e = mouseOf(value);
    if (signal == "iclick") {
      itemClick(index, e);
    } else if (signal == "idbl") {
      std::weak_ptr<void> alive = lifeToken();
      itemDoubleClicked_.emit(index, e);
      if (!alive.expired() && (editTriggers_ & DoubleClicked) && e.button == 0 &&
          model_->hasIndex(index.row(), index.column(), index.parent()))
        edit(index);
    } else if (signal == "idown") {
      itemMouseDown_.emit(index, e);
    } else {
      itemMouseUp_.emit(index, e);
    }
    return true;
  }
  if (signal == "hclick") {
    int c;
    if (!model_ || !intField(value, "c", 0, 1 << 30, &c) || c >= model_->columnCount(root_) || isColumnHidden(c))
      return false;
    if (!apply) return true;
    std::weak_ptr<void> alive = lifeToken();
    WMouseEvent e = mouseOf(value);
    headerClicked_.emit(c, e);
    if (!alive.expired() && e.button == 0 && isSortingEnabled(c))
      sortByColumn(c, c == sortColumn_ && sortOrder_ == AscendingOrder ? DescendingOrder : AscendingOrder);
    return true;
  }
  if (signal == "exp" || signal == "col") {
    int r;
    if (!isTree() || !model_ || !intField(value, "r", 0, 1 << 30, &r)) return false;
    if (r < shownFirst_ || r >= shownFirst_ + static_cast<int>(shown_.size())) return false;
    index = shown_[r - shownFirst_];
    bool open = isExpandedIndex(index);
    // Expanding needs a closed row with children, collapsing needs an open one, so a repeated
    // event is refused and emits no second signal.
    if (signal == "exp" ? (open || !model_->hasChildren(index)) : !open) return false;
    if (!apply) return true;
    setExpandedIndex(index, signal == "exp");
    (signal == "exp" ? expanded_ : collapsed_).emit(index);
    return true;
  }
  if (signal == "win") {
    int f;
    if (!intField(value, "f", 0, 1 << 30, &f)) return false;
    if (!apply) return true;
    // Limited to the last row, or to 0 if there are none. The row count can change before the
    // render, so prepareRender checks first_ again.
    first_ = std::min(f, std::max(0, rowCountShown() - 1));
    scheduleRerender(false);
    return true;
  }
  if (signal == "colw") {
    int c, w;
    if (!columnResize_ || !model_ || !intField(value, "c", 0, 1 << 30, &c) || c >= model_->columnCount(root_) ||
        isColumnHidden(c) || !intField(value, "w", 1, 100000, &w))
      return false;
    if (!apply) return true;
    column(c).width = WLength(w);
    scheduleRerender(false);
    columnResized_.emit(c, WLength(w));
    return true;
  }
  if (signal == "size") {
    int w, h;
    if (!layoutSizeAware_ || !intField(value, "w", 0, 100000, &w) || !intField(value, "h", 0, 100000, &h))
      return false;
    if (apply) layoutSizeChanged(w, h);
    return true;
  }
  return WWidget::handleEvent(signal, value, apply);
}

// ---------------------------------------------------------------- WTableView, WTreeView

WTableView::WTableView(WContainerWidget* parent) : WAbstractItemView(parent) {}

WTreeView::WTreeView(WContainerWidget* parent) : WAbstractItemView(parent) {}

void WTreeView::expand(const WModelIndex& index) { setExpandedIndex(index, true); }
void WTreeView::collapse(const WModelIndex& index) { setExpandedIndex(index, false); }

// Expands the rows with children below parent, going down depth levels: 1 opens just the direct
// children, 2 their children as well. Leaves are skipped, so they do not enter the expanded set.
void WTreeView::expandBelow(const WModelIndex& parent, int depth) {
  if (depth <= 0 || !model()) return;
  for (int r = 0; r < model()->rowCount(parent); ++r) {
    WModelIndex i = model()->index(r, 0, parent);
    if (!model()->hasChildren(i)) continue;
    setExpandedIndex(i, true);
    expandBelow(i, depth - 1);
  }
}

// The cap of 64 bounds the recursion of expandBelow; zero or a negative depth expands nothing.
void WTreeView::expandToDepth(int depth) { expandBelow(rootIndex(), std::min(depth, 64)); }

void WTreeView::setRootIsDecorated(bool show) {
  rootDecorated_ = show;
  markChanged();
}

void WTreeView::renderProps(Json& out) const {
  WAbstractItemView::renderProps(out);
  if (!rootDecorated_) out["nodec"] = true;
}

}  // namespace Wt
