// A titled block of a monitoring page whose body the user can fold away by clicking
// its title.
#pragma once

#include <Wt/WWidget.h>

namespace ADMIN_WC {

class CollapsiblePanel : public Wt::WContainerWidget {
 public:
  explicit CollapsiblePanel(const Wt::WString& title);
  void setTitle(const Wt::WString& title);
  // The panel's body; the panel owns it.
  void setCentralWidget(Wt::WWidget* body);
  Wt::WWidget* centralWidget() const { return body_; }
  void setCollapsed(bool collapsed);
  bool isCollapsed() const { return collapsed_; }
  void collapse() { setCollapsed(true); }
  void expand() { setCollapsed(false); }
  Wt::WText* titleText() const { return title_; }

 private:
  Wt::WText* title_;
  Wt::WContainerWidget* holder_;
  Wt::WWidget* body_ = nullptr;
  bool collapsed_ = false;
};

}  // namespace ADMIN_WC
