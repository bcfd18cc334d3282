// A call into a filter that may throw.
#pragma once

#include <exception>
#include <string>

#include "log.h"
#include "win/types.h"

namespace fwhost {

// Runs a call into a filter; an exception becomes E_FAIL with a log line.
template <class F>
HRESULT Guard(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    Log("filter threw in " + what + ": " + e.what());
  } catch (...) {
    Log("filter threw in " + what + ": unknown exception");
  }
  return E_FAIL;
}

}  // namespace fwhost
