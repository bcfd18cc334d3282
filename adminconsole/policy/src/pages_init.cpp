// Linked into the console's plug-in: its pages join the page builders at load time.
#include "adminconsole/policy/filteringwidget.h"

namespace {

const bool registered = (ADMIN_WC::RegisterPolicyPages(), true);

}  // namespace
