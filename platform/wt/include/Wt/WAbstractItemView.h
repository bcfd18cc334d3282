// Views of item models: the rows of a model as cells that delegates render, with a header,
// selection, sorting, cell editors and rows fetched by the page in windows.
#pragma once
#include <Wt/WAbstractItemDelegate.h>
#include <Wt/WAbstractItemModel.h>
#include <Wt/WLength.h>
#include <Wt/WWidget.h>

#include <map>
#include <memory>
#include <vector>

namespace Wt {

enum SelectionFlag { Select = 0x1, Deselect = 0x2, ToggleSelect = 0x3, ClearAndSelect = 0x4 };

class WAbstractItemView : public WWidget {
 public:
  enum EditTrigger { NoEditTrigger = 0x0, SingleClicked = 0x2, DoubleClicked = 0x4, SelectedClicked = 0x8 };
  enum EditOption { SingleEditor = 0x1, MultipleEditors = 0x2, SaveWhenClosed = 0x4, LeaveEditorsOpen = 0x8 };

  explicit WAbstractItemView(WContainerWidget* parent = nullptr);
  ~WAbstractItemView() override;
  const char* kind() const override { return "itemview"; }

  virtual void setModel(WAbstractItemModel* model);
  WAbstractItemModel* model() const { return model_; }
  // The parent whose children are the view's top rows (invalid: the model's top level).
  void setRootIndex(const WModelIndex& root);
  const WModelIndex& rootIndex() const { return root_; }

  // The view does not own delegates (give them a parent, the view for instance).
  void setItemDelegate(WAbstractItemDelegate* d);
  WAbstractItemDelegate* itemDelegate() const { return delegate_; }
  void setItemDelegateForColumn(int column, WAbstractItemDelegate* d);
  WAbstractItemDelegate* itemDelegateForColumn(int column) const;
  WAbstractItemDelegate* itemDelegate(const WModelIndex& index) const;
  void setHeaderItemDelegate(WAbstractItemDelegate* d);
  WAbstractItemDelegate* headerItemDelegate() const { return headerDelegate_; }

  void setSelectionMode(SelectionMode m);
  SelectionMode selectionMode() const { return selectionMode_; }
  void setSelectionBehavior(SelectionBehavior b);
  SelectionBehavior selectionBehavior() const { return selectionBehavior_; }
  // Selected cells; with row selection the column-0 cell of each selected row.
  WModelIndexSet selectedIndexes() const { return selection_; }
  void setSelectedIndexes(const WModelIndexSet& indexes);
  void select(const WModelIndex& index, SelectionFlag option = Select);
  bool isSelected(const WModelIndex& index) const;
  void clearSelection();

  void setSortingEnabled(bool enabled);
  void setSortingEnabled(int column, bool enabled);
  bool isSortingEnabled() const { return sorting_; }
  bool isSortingEnabled(int column) const;
  void sortByColumn(int column, SortOrder order);
  int sortColumn() const { return sortColumn_; }
  SortOrder sortOrder() const { return sortOrder_; }

  void setAlternatingRowColors(bool enable);
  bool alternatingRowColors() const { return alternating_; }
  void setColumnWidth(int column, const WLength& width);
  WLength columnWidth(int column) const;
  void setColumnHidden(int column, bool hidden);
  bool isColumnHidden(int column) const;
  void hideColumn(int column) { setColumnHidden(column, true); }
  void showColumn(int column) { setColumnHidden(column, false); }
  void setColumnResizeEnabled(bool enabled);
  bool isColumnResizeEnabled() const { return columnResize_; }
  void setHeaderHeight(const WLength& height);
  void setRowHeight(const WLength& height);
  const WLength& rowHeight() const { return rowHeight_; }
  // Rows the page gets at once; scrolling fetches the next window.
  void setRowWindow(int rows);
  int rowWindow() const { return window_; }

  void setEditTriggers(int triggers);
  int editTriggers() const { return editTriggers_; }
  void setEditOptions(int options);
  int editOptions() const { return editOptions_; }
  // Opens an editor for the cell (when its delegate gives one).
  void edit(const WModelIndex& index);
  // Closes the cell's editor, storing the edit into the model when saveData.
  void closeEditor(const WModelIndex& index, bool saveData = true);
  void closeEditors(bool saveData = true);
  bool isEditing(const WModelIndex& index) const;

  // The page reports the view's size (layoutSizeChanged) when this is on.
  void setLayoutSizeAware(bool aware);

  Signal<WModelIndex, WMouseEvent>& clicked() { return itemClicked_; }
  Signal<WModelIndex, WMouseEvent>& doubleClicked() { return itemDoubleClicked_; }
  Signal<WModelIndex, WMouseEvent>& mouseWentDown() { return itemMouseDown_; }
  Signal<WModelIndex, WMouseEvent>& mouseWentUp() { return itemMouseUp_; }
  EventSignal& selectionChanged() { return selectionChanged_; }
  Signal<int, WLength>& columnResized() { return columnResized_; }
  Signal<int, WMouseEvent>& headerClicked() { return headerClicked_; }

  // --- the layer's own use ---
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;
  void prepareRender() override;

 protected:
  virtual void layoutSizeChanged(int width, int height);
  // Tree views: the rows shown, in order (expanded children below their parents).
  virtual bool isTree() const { return false; }
  bool isExpandedIndex(const WModelIndex& index) const;
  void setExpandedIndex(const WModelIndex& index, bool expanded);
  void scheduleRerender(bool structure);
  Signal<WModelIndex>& expandedSignal() { return expanded_; }
  Signal<WModelIndex>& collapsedSignal() { return collapsed_; }
  Signal<WModelIndex> expanded_, collapsed_;

 private:
  struct Editor {
    WModelIndex index;
    WWidget* widget;
  };
  struct Column {
    WLength width;
    bool hidden = false;
    bool sortable = true;
  };
  Column& column(int c);
  const Column* columnAt(int c) const;
  void connectModel();
  void disconnectModel();
  void buildRows();
  int rowCountShown() const;
  WModelIndex shownRow(int r) const;  // column 0 of a row in the current window
  bool eventCell(const Json& value, WModelIndex* index) const;
  void itemClick(const WModelIndex& index, const WMouseEvent& e);
  void closeEditorWidget(WWidget* editor, bool save);
  void dropEditor(size_t i);
  void flushGraveyard();
  // Index bookkeeping across model changes.
  void rowsInserted(const WModelIndex& parent, int first, int last);
  void rowsAboutToBeRemoved(const WModelIndex& parent, int first, int last);
  void rowsRemoved(const WModelIndex& parent, int first, int last);
  void layoutAboutToBeChanged();
  void layoutChanged();
  void modelReset();
  bool within(const WModelIndex& i, const WModelIndex& parent, int first, int last) const;
  WModelIndex shifted(const WModelIndex& i, const WModelIndex& parent, int from, int by) const;

  WAbstractItemModel* model_ = nullptr;
  WModelIndex root_;
  std::vector<boost::signals2::connection> modelConnections_;
  WAbstractItemDelegate* delegate_;
  WAbstractItemDelegate* headerDelegate_;
  std::map<int, WAbstractItemDelegate*> columnDelegates_;
  std::vector<boost::signals2::connection> delegateConnections_;
  SelectionMode selectionMode_ = NoSelection;
  SelectionBehavior selectionBehavior_ = SelectRows;
  WModelIndexSet selection_;
  WModelIndex anchor_;
  WModelIndexSet expandedSet_;
  std::vector<void*> rawSelection_, rawExpanded_, rawEditors_;
  bool sorting_ = true;
  int sortColumn_ = -1;
  SortOrder sortOrder_ = AscendingOrder;
  bool alternating_ = false;
  std::vector<Column> columns_;
  bool columnResize_ = true;
  WLength headerHeight_, rowHeight_ = WLength(20);
  int window_ = 60;
  int first_ = 0;
  int editTriggers_ = DoubleClicked;
  int editOptions_ = SingleEditor;
  bool layoutSizeAware_ = false;
  std::vector<Editor> editors_;
  std::vector<WWidget*> graveyard_;  // closed editors, deleted once their event is over

  // What the page was last given.
  bool structureDirty_ = true;
  std::vector<WModelIndex> flat_;  // tree views: every row shown, in order
  std::vector<int> flatDepth_;
  std::vector<WModelIndex> shown_;  // rows of the window, column 0
  int shownFirst_ = 0;
  int shownTotal_ = 0;
  std::vector<std::vector<WWidget*>> cells_;  // per window row and column
  // What each cell widget was last updated for: the row, its render flags, and whether
  // its data changed since. Delegates are asked again only for changed cells.
  std::vector<WModelIndex> slotRow_;
  std::vector<std::vector<int>> slotFlags_;
  std::vector<std::vector<char>> slotDirty_;
  bool allCellsDirty_ = true;
  bool headerDirty_ = true;
  void dataChanged(const WModelIndex& topLeft, const WModelIndex& bottomRight);
  std::vector<WWidget*> headerCells_;
  WAbstractItemModel* headerModel_ = nullptr;
  std::shared_ptr<Json> layoutProps_;  // cells and rows as last prepared

  Signal<WModelIndex, WMouseEvent> itemClicked_, itemDoubleClicked_, itemMouseDown_, itemMouseUp_;
  EventSignal selectionChanged_;
  Signal<int, WLength> columnResized_;
  Signal<int, WMouseEvent> headerClicked_;
};

}  // namespace Wt
