// The monitoring pages of a host's tree entries: Statistics (10) and Version (14).
#include "adminconsole/console.h"
#include "adminconsole/monitoring/statisticswidget.h"
#include "adminconsole/monitoring/versionwidget.h"

namespace ADMIN_WC {
namespace {

const bool registered = [] {
  PageBuilders()[10] = [](const NodeData&, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new StatisticsWidget(client, readOnly);
  };
  PageBuilders()[14] = [](const NodeData&, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new VersionWidget(client, readOnly);
  };
  return true;
}();

}  // namespace
}  // namespace ADMIN_WC
