// A table of a model's top-level rows; the page fetches rows in windows as it scrolls.
#pragma once
#include <Wt/WAbstractItemView.h>

namespace Wt {

class WTableView : public WAbstractItemView {
 public:
  explicit WTableView(WContainerWidget* parent = nullptr);
};

}  // namespace Wt
