// The failures a test asks of the updater.
#pragma once

#include <map>
#include <string>

namespace updsvc {

// UPDSVC_FAIL: command -> "kill", "hang" or an exit code.
bool ParseFailures(const std::string& text, std::map<std::string, std::string>* out);

}  // namespace updsvc
