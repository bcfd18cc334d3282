// The policy pages the view holder builds: anti-spam (kind 4), URL categories (kind 6)
// and notification templates (kind 9).
#include "adminconsole/console.h"
#include "adminconsole/policy/antispamwidget.h"
#include "adminconsole/policy/consolehelpers.h"
#include "adminconsole/policy/notificationswidget.h"
#include "adminconsole/policy/officecontrolwidget.h"

namespace {

// A builder already in the table stays (the console's test build has a page of its own for
// kind 9).
const bool registered = [] {
  auto& builders = ADMIN_WC::PageBuilders();
  builders.emplace(4, [](const ADMIN_WC::NodeData& node, const ADMIN_WC::MSSettingsClient& client,
                   bool readOnly) -> ADMIN_WC::ViewWidget* {
    return new ADMIN_WC::AntispamWidget(node, client, readOnly);
  });
  // The holder reads the host's URL switch first: the page comes read-only while it is off.
  builders.emplace(6, [](const ADMIN_WC::NodeData& node, const ADMIN_WC::MSSettingsClient& client,
                         bool readOnly) -> ADMIN_WC::ViewWidget* {
    return new ADMIN_WC::OfficeControlWidget(node, client, readOnly);
  });
  builders.emplace(9, [](const ADMIN_WC::NodeData& node, const ADMIN_WC::MSSettingsClient& client,
                   bool readOnly) -> ADMIN_WC::ViewWidget* {
    return new ADMIN_WC::NotificationsWidget(node, client, readOnly,
                                             ADMIN_WC::IsInstalledComponentKey(ADMIN_WC::kFirewallEditionKey));
  });
  return true;
}();

}  // namespace
