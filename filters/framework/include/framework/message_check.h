// A message check of the mail filters that delivers nothing when it throws (the last
// rebuild of a held message finding no room for its file): the failure is traced under
// the caller's file name and the check counts as one that did not deliver, so that the
// caller tells the client as for any other lack of room.
#pragma once

#include <exception>
#include <string>

#include "support/trace.h"
#include "win/utf8.h"

namespace isa {

template <class F>
bool RunMessageCheck(const char16_t* file, F&& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled0()) WriteLog0(file, __LINE__, vxl::FromUtf8(std::string("The message check failed: ") + e.what()));
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(file, __LINE__, u"The message check failed.");
  }
  return false;
}

}  // namespace isa
