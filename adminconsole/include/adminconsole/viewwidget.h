// The base of the console's pages.
#pragma once

#include <Wt/WWidget.h>

#include <vector>

#include "adminconsole/viewevent.h"

namespace ADMIN_WC {

// The base of every page: the edited flag and the read-only mode it was built with.
class ViewWidget : public Wt::WContainerWidget {
 public:
  explicit ViewWidget(bool readOnly);
  void SetChanged() { changed = true; }
  void ResetChanged() { changed = false; }
  // A page saved in two sections (0 and 1) counts as edited while either section is.
  void SetChanged(int section) { SetSection(section, true); }
  void ResetChanged(int section) { SetSection(section, false); }
  bool IsChanged() const { return changed; }
  bool IsReadOnly() const { return readOnly; }
  // What the administrator chose to look at on the page (not a setting: a period, a type):
  // when the page of the same node is built again (the store is back, the node is shown
  // again), the new page takes the old one's choices.
  virtual std::vector<int> Choices() const { return {}; }
  virtual void Choose(const std::vector<int>&) {}

 protected:
  ViewEventListener* eventHandler = nullptr;
  bool changed = false;
  bool readOnly;

 private:
  void SetSection(int section, bool on) {
    if (section < 0 || section > 1) return;
    sections_[section] = on;
    changed = sections_[0] || sections_[1];
  }
  bool sections_[2] = {false, false};
};

}  // namespace ADMIN_WC
