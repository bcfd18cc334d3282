/*
 * Builds a titled panel whose body folds away when the title is clicked.
 */
#include "adminconsole/monitoring/panel.h"

namespace ADMIN_WC {

CollapsiblePanel::CollapsiblePanel(const Wt::WString& title) {
  setStyleClass("panel");
  title_ = new Wt::WText(title, Wt::PlainText, this);
  title_->setStyleClass("panel-title");
  holder_ = new Wt::WContainerWidget(this);
  holder_->setStyleClass("panel-body");
  title_->clicked().connect(this, [this](const Wt::WMouseEvent&) { setCollapsed(!collapsed_); });
}

void CollapsiblePanel::setTitle(const Wt::WString& title) { title_->setText(title); }

// Whatever the holder had is cleared out first; null leaves the panel with a title and no body.
void CollapsiblePanel::setCentralWidget(Wt::WWidget* body) {
  holder_->clear();
  body_ = body;
  if (body) holder_->addWidget(body);
}

// The body is hidden, not removed, so it is still there when the panel opens again.
void CollapsiblePanel::setCollapsed(bool collapsed) {
  collapsed_ = collapsed;
  holder_->setHidden(collapsed);
  if (collapsed)
    addStyleClass("panel-collapsed");
  else
    removeStyleClass("panel-collapsed");
}

}  // namespace ADMIN_WC
