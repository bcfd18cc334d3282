// A tree of a model's rows: children show below an expanded parent.
#pragma once
#include <Wt/WAbstractItemView.h>

namespace Wt {

class WTreeView : public WAbstractItemView {
 public:
  explicit WTreeView(WContainerWidget* parent = nullptr);

  void expand(const WModelIndex& index);
  void collapse(const WModelIndex& index);
  bool isExpanded(const WModelIndex& index) const { return isExpandedIndex(index); }
  // Expands every row down to depth levels below the root (1: the top rows).
  void expandToDepth(int depth);
  void setRootIsDecorated(bool show);
  bool rootIsDecorated() const { return rootDecorated_; }

  // The user expanded or collapsed a row (code changes fire nothing).
  Signal<WModelIndex>& expanded() { return expanded_; }
  Signal<WModelIndex>& collapsed() { return collapsed_; }

  void renderProps(Json& out) const override;

 protected:
  bool isTree() const override { return true; }

 private:
  void expandBelow(const WModelIndex& parent, int depth);
  bool rootDecorated_ = true;
};

}  // namespace Wt
