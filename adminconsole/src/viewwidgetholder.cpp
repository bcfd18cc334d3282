#include "adminconsole/viewwidgetholder.h"

#include <Wt/WApplication.h>
#include <Wt/WServer.h>

#include <chrono>
#include <memory>
#include <thread>

#include "adminconsole/console.h"
#include "adminconsole/groups/profilestore.h"
#include "adminconsole/isahosttree.h"
#include "adminconsole/isatreeview.h"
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
    // A store that does not answer is no missing setting: the page is built read-only, says
    // that the store is not reachable, and is built again once it answers.
    if (!build && !StoreAnswers()) build = true;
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
  if (page && currentView && node.type == shownNode_.type && node.path == shownNode_.path)
    page->Choose(currentView->Choices());
  delete currentView;
  currentView = page;
  if (page) addWidget(page);
  viewType = node.type;
  shownNode_ = node;
  // The incidents and quarantine pages size their own tables to the area and scroll inside
  // them; every other page scrolls in the area as needed.
  const bool ownScroll = node.type == 11 || node.type == 12;
  setOverflow(ownScroll ? "auto hidden" : "auto");
  if (page && ownScroll) page->resize("", "95%");
}

namespace {

// Waits a second and asks the store; when it does not answer, queues itself again (other
// tasks of the console run in between), at most ten minutes long. When it answers, the
// session builds its page again.
class StoreWatch : public ISAConsole::ConsoleTask {
 public:
  StoreWatch(const MSSettingsClient& client, std::string session, ISAConsole* console,
             std::shared_ptr<std::atomic<bool>> watching, int round = 0)
      : client_(client), session_(std::move(session)), console_(console), watching_(std::move(watching)), round_(round) {}
  void Run() override {
    for (int t = 0; t < 10 && !console_->ShuttingDown(); ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (console_->ShuttingDown()) return;
    if (!client_.StoreAnswers()) {
      auto* next = round_ + 1 < 600 ? new StoreWatch(client_, session_, console_, watching_, round_ + 1) : nullptr;
      if (!next || console_->PostTask(next) != 0) {
        if (next) next->Release();
        *watching_ = false;
      }
      return;
    }
    auto watching = watching_;
    Wt::WServer* server = Wt::WServer::instance();
    if (!server) {
      *watching = false;
      return;
    }
    server->post(
        session_,
        [watching]() {
          *watching = false;
          auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
          if (console && console->pages()) console->pages()->StoreIsBack();
        },
        [watching]() { *watching = false; });
  }

 private:
  MSSettingsClient client_;
  std::string session_;
  ISAConsole* console_;
  std::shared_ptr<std::atomic<bool>> watching_;
  int round_;
};

}  // namespace

std::string StoreAwayNote() {
  auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
  ViewWidgetHolder* holder = console ? console->pages() : nullptr;
  if (!holder || holder->StoreAnswers()) return std::string();
  holder->ReadAgainWhenStoreIsBack();
  return StoreResultWords(6);
}

void ViewWidgetHolder::ReadAgainWhenStoreIsBack() {
  auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
  if (!console || watching_->exchange(true)) return;
  auto* task = new StoreWatch(*this, console->sessionId(), console, watching_);
  if (console->PostTask(task) != 0) {
    *watching_ = false;
    task->Release();
  }
}

void ViewWidgetHolder::StoreIsBack() {
  // The folders first (they may have been built while the store was away), then the page,
  // unless the administrator has edited it meanwhile.
  auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
  if (console && console->tree())
    for (std::int32_t type : {1, 7})
      if (ISAHostTree* host = ISATreeView::HostOf(console->tree()->FindNode(shownNode_.path)))
        host->RefreshFolder(type);
  if (currentView && currentView->IsChanged()) return;
  BuildNewViewWidget(shownNode_);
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
  const bool shown = viewType.load() == 11;
  for (auto& m : models_)
    if (m.first.second == host) m.second->OnPushedTraces(records, shown);
}

}  // namespace ADMIN_WC
