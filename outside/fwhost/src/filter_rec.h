// An installed filter as the host loads it.
#pragma once

#include <atomic>
#include <vector>

#include "aliases.h"
#include "firewall/fwx.h"

namespace fwhost {

enum class FilterState { kPending, kReady, kStopped };

struct FilterRec {
  CLSID clsid{};
  std::vector<GUID> protocols;
  ComPtr<IFWXFilter> filter;
  std::atomic<FilterState> state{FilterState::kPending};
  DWORD mask = 0;
  bool logged_failure = false;
};

}  // namespace fwhost
