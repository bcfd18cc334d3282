// The policy pages in the frame's table of page builders, by node kind.
#include "adminconsole/policy/filteringwidget.h"
#include "adminconsole/policy/scanningwidget.h"
#include "adminconsole/policy/trustedemailswidget.h"

namespace ADMIN_WC {

void RegisterPolicyPages() {
  PageBuilders()[3] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new ScanningWidget(node, client, readOnly);
  };
  PageBuilders()[5] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new FilteringWidget(node, client, readOnly);
  };
  PageBuilders()[13] = [](const NodeData& node, const MSSettingsClient& client, bool readOnly) -> ViewWidget* {
    return new TrustedEmailsWidget(node, client, readOnly);
  };
}

}  // namespace ADMIN_WC
