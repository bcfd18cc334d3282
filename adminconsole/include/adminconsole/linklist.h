// The start pages: a list of links to a node's children.
#pragma once

#include <Wt/WString.h>

#include <string>

#include "adminconsole/viewevent.h"
#include "adminconsole/viewwidget.h"

namespace ADMIN_WC {

// The start page of a host: one entry per child node; a click selects it in the tree.
class LinkList : public ViewWidget {
 public:
  LinkList(ViewEventListener* listener, bool readOnly);
  void AddItem(const Wt::WString& label, const std::string& icon);

 private:
  ViewEventListener* listener;
};

class RootLinkList : public LinkList {
 public:
  RootLinkList(ViewEventListener* listener, bool readOnly);
};

}  // namespace ADMIN_WC
