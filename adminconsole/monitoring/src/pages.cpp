// The monitoring pages of a host's tree entries: Statistics (10), Incidents (11),
// Quarantine (12) and Version (14). The incidents and quarantine models are the host's:
// made with the first page, kept by the holder for the console's life.
#include <mutex>

#include "adminconsole/console.h"
#include "adminconsole/monitoring/incidentswidget.h"
#include "adminconsole/monitoring/quarantinewidget.h"
#include "adminconsole/monitoring/statisticswidget.h"
#include "adminconsole/monitoring/versionwidget.h"

namespace ADMIN_WC {
namespace {

// Null when there is no current application, or one that is not the console; a page that needs a
// host model is then not built.
ViewWidgetHolder* Holder() {
  auto* console = dynamic_cast<ISAConsole*>(Wt::WApplication::instance());
  return console ? console->pages() : nullptr;
}

// The holder is asked by kind and connection address, so pages of one host share a model. A stored
// model of another type counts as none, and a new one is set in its place.
template <class Model>
Model* HostModel(std::int32_t kind, const MSSettingsClient& client) {
  ViewWidgetHolder* holder = Holder();
  if (!holder) return nullptr;
  const HostConnection* host = client.connection().get();
  if (auto* model = dynamic_cast<Model*>(holder->GetPageModel(kind, host))) return model;
  auto* model = new Model(client);
  holder->SetPageModel(kind, host, model);
  return model;
}

// The initialiser fills the builder table during static initialisation; the constant exists to
// make that happen.
const bool registered = [] {
  PageBuilders()[10] = [](const NodeData&, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new StatisticsWidget(client, readOnly);
  };
  PageBuilders()[11] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    IncidentsWidgetModel* model = HostModel<IncidentsWidgetModel>(11, client);
    return model ? new IncidentsWidget(node, model, readOnly) : nullptr;
  };
  PageBuilders()[12] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    // Once per process and not per session: the folder is shared, and a later sweep would delete
    // copies that other sessions have restored but not yet sent.
    static std::once_flag cleaned;
    std::call_once(cleaned, [] { QuarantineWidget::RemoveLeftovers(); });
    QuarantineWidgetModel* model = HostModel<QuarantineWidgetModel>(12, client);
    return model ? new QuarantineWidget(node, model, readOnly) : nullptr;
  };
  PageBuilders()[14] = [](const NodeData&, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new VersionWidget(client, readOnly);
  };
  return true;
}();

}  // namespace
}  // namespace ADMIN_WC
