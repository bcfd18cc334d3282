/*
 * Disables a page built read-only, so its controls take no input.
 */
#include "adminconsole/viewwidget.h"

namespace ADMIN_WC {

ViewWidget::ViewWidget(bool ro) : readOnly(ro) {
  if (readOnly) disable();
}

}  // namespace ADMIN_WC
