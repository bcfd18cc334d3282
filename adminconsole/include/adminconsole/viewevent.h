// What a page asks the tree to do, the listener it tells, and the host's listener that has
// the tree view do it.
#pragma once

#include <cstdint>
#include <string>

namespace ADMIN_WC {

class ISATreeView;

// What a page asks the tree to do.
struct ViewEvent {
  enum Code { LINK_LIST_CLICK = 0, PROFILE_CREATE, PROFILE_RENAME, PROFILE_REMOVE, GROUP_CREATE, GROUP_RENAME, GROUP_REMOVE };
  std::int32_t code = 0;
  std::string name;  // the text of the node the event is about
};

class ViewEventListener {
 public:
  virtual ~ViewEventListener() = default;
  virtual void OnViewEvent(const ViewEvent& event) = 0;
};

class ViewEventHandler : public ViewEventListener {
 public:
  explicit ViewEventHandler(ISATreeView* view) : view_(view) {}
  void OnViewEvent(const ViewEvent& event) override;

 private:
  ISATreeView* view_;
};

}  // namespace ADMIN_WC
