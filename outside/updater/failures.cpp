/*
 * Turns a list such as "install:kill,postupdate:3" into a map from command to outcome, and refuses
 * the text at its first malformed item.
 */
#include "failures.h"

namespace updsvc {

bool ParseFailures(const std::string& text, std::map<std::string, std::string>* out) {
  out->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string what = item.substr(colon + 1);
    if (what != "kill" && what != "hang" && what != "reboot") {
      // The length and digit checks come first so that stoi sees one to three digits; "256" passes
      // them and is refused by the range.
      if (what.empty() || what.size() > 3 || what.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(what) > 255)
        return false;
    }
    (*out)[item.substr(0, colon)] = what;
    at = end + 1;
  }
  return true;
}

}  // namespace updsvc
