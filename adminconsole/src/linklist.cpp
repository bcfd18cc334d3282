#include "adminconsole/linklist.h"

#include <Wt/WWidget.h>

#include "adminconsole/policy/consolehelpers.h"

namespace ADMIN_WC {

LinkList::LinkList(ViewEventListener* l, bool ro) : ViewWidget(ro), listener(l) {
  // The start pages stay clickable for every user: they change nothing.
  enable();
  setStyleClass("linklist");
}

void LinkList::AddItem(const Wt::WString& label, const std::string& icon) {
  auto* item = new Wt::WContainerWidget(this);
  item->setStyleClass("linkitem");
  new Wt::WImage(icon, label, item);
  auto* text = new Wt::WText(label, Wt::PlainText, item);
  text->setMargin("0 0 0 10px");
  const std::string key = label.key();
  auto click = [this, key](const Wt::WMouseEvent&) {
    if (!listener) return;
    ViewEvent e;
    e.code = ViewEvent::LINK_LIST_CLICK;
    e.name = Wt::WString::tr(key).toUTF8();
    listener->OnViewEvent(e);
  };
  item->clicked().connect(this, click);
  text->clicked().connect(this, click);
}

RootLinkList::RootLinkList(ViewEventListener* l, bool ro) : LinkList(l, ro) {
  AddItem(Wt::WString::tr("Profiles"), "icons/i-32-profiles.png");
  AddItem(Wt::WString::tr("Groups"), "icons/i-32-groups.png");
  AddItem(Wt::WString::tr("Notifications"), "/icons/i-32-notifications.png");
  AddItem(Wt::WString::tr("Statistics"), "/icons/i-32-statistics.png");
  AddItem(Wt::WString::tr("Incidents"), "/icons/i-32-incidents.png");
  AddItem(Wt::WString::tr("Quarantine"), "/icons/i-32-quarantine.png");
  if (IsInstalledComponentKey(kExchangeEditionKey))
    AddItem(Wt::WString::tr("AdditionalSettings"), "/icons/i-32-trusted.png");
}

}  // namespace ADMIN_WC
