#include "adminconsole/viewwidgetholder.h"

#include <Wt/WApplication.h>

#include <memory>

#include "adminconsole/groups/profilestore.h"
#include "adminconsole/linklist.h"
#include "adminconsole/widgets.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/viewwidgetholder.cpp";

}  // namespace

std::map<std::int32_t, PageBuilder>& PageBuilders() {
  static std::map<std::int32_t, PageBuilder> builders;
  return builders;
}

ViewWidgetHolder::ViewWidgetHolder() { setStyleClass("viewholder"); }

void ViewWidgetHolder::ShowView(const NodeData& node, std::function<void(bool)> then) {
  if (!currentView || !currentView->IsChanged()) {
    BuildNewViewWidget(node);
    if (then) then(true);
    return;
  }
  if (question_) return;  // already asking
  auto* d = new Wt::WDialog(Wt::WString::tr("Warning"));
  question_ = d;
  new Wt::WText(Wt::WString::tr("Changes will not be saved"), Wt::PlainText, d->contents());
  auto* buttons = new Wt::WContainerWidget(d->contents());
  auto* ok = new Wt::WPushButton(Wt::WString::tr("Ok"), buttons);
  auto* cancel = new Wt::WPushButton(Wt::WString::tr("Cancel"), buttons);
  ok->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->accept(); });
  cancel->clicked().connect(d, [d](const Wt::WMouseEvent&) { d->reject(); });
  const NodeData target = node;
  std::weak_ptr<void> self = lifeToken();
  d->exec([this, d, target, then, self](Wt::WDialog::DialogCode code) {
    if (Wt::WApplication* a = Wt::WApplication::instance()) a->post([d]() { delete d; }, d->lifeToken());
    if (self.expired()) return;
    question_ = nullptr;
    if (code == Wt::WDialog::Accepted) BuildNewViewWidget(target);
    if (then) then(code == Wt::WDialog::Accepted);
  });
}

void ViewWidgetHolder::BuildNewViewWidget(const NodeData& node) {
  ViewWidget* page = nullptr;
  auto& builders = PageBuilders();
  auto it = builders.find(node.type);
  bool pageReadOnly = readOnly;
  bool build = true;
  if (node.type == 6) {
    // Office control can be looked at but not changed while URL filtering is off; without
    // the setting there is no page.
    bool urlFiltering = false;
    build = GetSetting(kUrlFilteringEnablePath, &urlFiltering);
    pageReadOnly = readOnly || !urlFiltering;
  }
  if (!build)
    page = nullptr;
  else if (node.type == 0)
    page = new RootLinkList(node.eventHandler, pageReadOnly);
  else if (it != builders.end())
    page = it->second(node, *this, pageReadOnly);
  else if (node.type == 2)
    page = new ProfileLinkList(node.eventHandler, pageReadOnly);
  if (!page && build) page = new ViewWidget(pageReadOnly);
  delete currentView;
  currentView = page;
  if (page) addWidget(page);
  viewType = node.type;
  // The incidents and quarantine pages size their own tables to the area and scroll inside
  // them; every other page scrolls in the area as needed.
  const bool ownScroll = node.type == 11 || node.type == 12;
  setOverflow(ownScroll ? "auto hidden" : "auto");
  if (page && ownScroll) page->resize("", "95%");
}

void ViewWidgetHolder::Shutdown() {
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::ViewWidgetHolder::Shutdown");
  for (auto& m : models_) m.second->ShutdownModel();
}

ViewWidgetHolder::~ViewWidgetHolder() {
  delete currentView;
  currentView = nullptr;
  for (auto& m : models_) {
    m.second->ShutdownModel();
    m.second->ReleaseModel();
  }
  models_.clear();
}

PageModel* ViewWidgetHolder::GetPageModel(std::int32_t kind, const HostConnection* host) const {
  auto it = models_.find({kind, host});
  return it == models_.end() ? nullptr : it->second;
}

void ViewWidgetHolder::SetPageModel(std::int32_t kind, const HostConnection* host, PageModel* model) {
  PageModel*& slot = models_[{kind, host}];
  if (slot && slot != model) {
    slot->ShutdownModel();
    slot->ReleaseModel();
  }
  slot = model;
}

void ViewWidgetHolder::DeliverTraces(const HostConnection* host, const std::vector<PushedTrace>& records) {
  if (viewType.load() != 11) return;
  for (auto& m : models_)
    if (m.first.second == host) m.second->OnPushedTraces(records);
}

}  // namespace ADMIN_WC
