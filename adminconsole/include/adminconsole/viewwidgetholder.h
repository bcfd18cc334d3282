// The page area: the holder that shows the page of the selected node, and the page
// builders it builds them with.
#pragma once

#include <Wt/WDialog.h>
#include <Wt/WWidget.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "adminconsole/mssettingsclient.h"
#include "adminconsole/pagemodel.h"
#include "adminconsole/treenode.h"
#include "adminconsole/viewwidget.h"

namespace ADMIN_WC {

// Builds the page of one node type; a page that edits settings gets its own copy of the
// holder's client.
using PageBuilder = std::function<ViewWidget*(const NodeData& node, const MSSettingsClient& client, bool readOnly)>;
// The page builders by node type (types without one get an empty page).
std::map<std::int32_t, PageBuilder>& PageBuilders();

// After a page's read or write failed: when the settings store of the session's page area
// does not answer now, the words that say so (and the page is read again by itself once the
// store answers); else empty.
std::string StoreAwayNote();

// The page area: shows the page of the selected node; asks before edits are thrown away.
class ViewWidgetHolder : public Wt::WContainerWidget, public MSSettingsClient {
 public:
  ViewWidgetHolder();
  // The page goes first, then the models its views showed.
  ~ViewWidgetHolder() override;
  // Shows the node's page; then(true) once shown, then(false) when the user keeps the
  // edited page (then may run later, after the question).
  void ShowView(const NodeData& node, std::function<void(bool)> then);
  void BuildNewViewWidget(const NodeData& node);
  void SetReadOnly() { readOnly = true; }
  void ResetReadOnly() { readOnly = false; }
  bool IsReadOnly() const { return readOnly; }
  std::int32_t GetViewType() const { return viewType.load(); }
  ViewWidget* GetViewWidget() const { return currentView; }
  void SetSettingsClient(const MSSettingsClient& client) { static_cast<MSSettingsClient&>(*this) = client; }
  // Shuts the page models down; they are released with the holder, after its page.
  void Shutdown();
  // The model of a kind for a host's connection, or null; Set takes the model's reference.
  PageModel* GetPageModel(std::int32_t kind, const HostConnection* host) const;
  void SetPageModel(std::int32_t kind, const HostConnection* host, PageModel* model);
  // Hands pushed records to the host's models while the incidents page (11) is shown.
  void DeliverTraces(const HostConnection* host, const std::vector<PushedTrace>& records);
  // A page could not reach the settings store: the console's queue thread asks the store
  // every second until it answers, then the page shown (unless edited meanwhile) and the
  // profiles and groups folders are built again. One watch at a time.
  void ReadAgainWhenStoreIsBack();
  // The store answers again (in the session's event).
  void StoreIsBack();

 private:
  NodeData shownNode_;
  std::shared_ptr<std::atomic<bool>> watching_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::pair<std::int32_t, const HostConnection*>, PageModel*> models_;
  ViewWidget* currentView = nullptr;
  std::atomic<std::int32_t> viewType{0};
  bool readOnly = true;
  Wt::WDialog* question_ = nullptr;
};

}  // namespace ADMIN_WC
