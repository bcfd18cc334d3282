// Layouts of a container: boxes with stretch factors, grids with spans, borders the user
// can drag. A layout arranges its container's children; it is not a widget itself.
#pragma once
#include <Wt/WWidget.h>

#include <vector>

namespace Wt {

class WLayout {
 public:
  virtual ~WLayout();
  WContainerWidget* container() const { return container_; }
  // Properties for the renderer.
  virtual void renderLayout(Json& out) const = 0;

 protected:
  friend class WContainerWidget;
  void adopt(WWidget* w);
  WContainerWidget* container_ = nullptr;
  std::vector<WWidget*> pending_;  // added before the layout had a container
};

class WBoxLayout : public WLayout {
 public:
  enum Direction { LeftToRight, TopToBottom };
  explicit WBoxLayout(Direction d, WWidget* parent = nullptr);
  void addWidget(WWidget* w, int stretch = 0);
  // A nested layout, in a container of its own.
  void addLayout(WLayout* layout, int stretch = 0);
  void addStretch(int stretch = 1);
  void setStretchFactor(WWidget* w, int stretch);
  // The border after item index can be dragged.
  void setResizable(int index, bool enabled = true);
  void setSpacing(int px) { spacing_ = px; }
  void setContentsMargins(int l, int t, int r, int b) { margins_ = {l, t, r, b}; }
  void renderLayout(Json& out) const override;

 private:
  struct Item {
    WWidget* w;
    int stretch;
    bool resizable;
  };
  Direction dir_;
  std::vector<Item> items_;
  int spacing_ = 6;
  std::vector<int> margins_ = {9, 9, 9, 9};
};

class WVBoxLayout : public WBoxLayout {
 public:
  explicit WVBoxLayout(WWidget* parent = nullptr) : WBoxLayout(TopToBottom, parent) {}
};

class WHBoxLayout : public WBoxLayout {
 public:
  explicit WHBoxLayout(WWidget* parent = nullptr) : WBoxLayout(LeftToRight, parent) {}
};

class WGridLayout : public WLayout {
 public:
  explicit WGridLayout(WWidget* parent = nullptr);
  void addWidget(WWidget* w, int row, int column, int rowSpan = 1, int columnSpan = 1);
  void addLayout(WLayout* layout, int row, int column, int rowSpan = 1, int columnSpan = 1);
  void setRowStretch(int row, int stretch);
  void setColumnStretch(int column, int stretch);
  void setRowResizable(int row, bool enabled = true);
  void setColumnResizable(int column, bool enabled = true);
  void setHorizontalSpacing(int px) { hspacing_ = px; }
  void setVerticalSpacing(int px) { vspacing_ = px; }
  void setContentsMargins(int l, int t, int r, int b) { margins_ = {l, t, r, b}; }
  int rowCount() const { return rows_; }
  int columnCount() const { return cols_; }
  void renderLayout(Json& out) const override;

 private:
  struct Cell {
    WWidget* w;
    int row, col, rowSpan, colSpan;
  };
  std::vector<Cell> cells_;
  std::vector<int> rowStretch_, colStretch_;
  std::vector<bool> rowResizable_, colResizable_;
  int rows_ = 0, cols_ = 0;
  int hspacing_ = 6, vspacing_ = 6;
  std::vector<int> margins_ = {9, 9, 9, 9};
};

}  // namespace Wt
