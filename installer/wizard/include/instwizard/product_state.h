// What an earlier installation left on the machine, recorded in the settings for the pages
// and the actions: the configuration store's folder and version, an old store database,
// whether the updater's repository may be overwritten, and the kind of management agent.
#pragma once

#include "instengine/module_functions.h"

namespace setup {

#define VXL_STATE_CHECK(Name)                                     \
  class Name : public ModuleFunction {                            \
   public:                                                        \
    using ModuleFunction::ModuleFunction;                         \
    int Action() override;                                        \
    wstr ClassName() const override { return u"class " #Name; }   \
  };
VXL_STATE_CHECK(CheckKVDQRSFunction)
VXL_STATE_CHECK(CheckOldSettingsFunction)
VXL_STATE_CHECK(CompareRepoTimestampFunction)
#undef VXL_STATE_CHECK

// Paths on this system use "/" as the separator; the trailing ones are removed in place.
void TrimTrailingBackslashes(wstr& path);
// The "value" of versions/version/timestamp in the file; empty when missing or unreadable.
wstr ReadRepoTimestamp(const wstr& file);
// The distributed timestamp is less than the installed one (compared as text).
bool IsTimestampOlder(const wstr& installed, const wstr& distributed);
// 0 no agent, 1 unknown kind, 2 "hq-agent", 3 "tqs-agent".
int OldAgentSearch();
bool ReadAgentFlavour(bool wow6432);

void RegisterProductStateChecks();  // the three checks in the class table, and OldAgentSearch
                                    // as the compatibility check's agent search

}  // namespace setup
