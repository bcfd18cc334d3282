/*
 * Keeps one process-wide list of user ids and tells whether a given id is on it. The list comes
 * from SetAllowedUids or, if nothing was set before the first check, from the environment, with
 * root and the effective user as the default. Once filled, the environment is not read again.
 */
#include "win/peer_access.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace vxl {

namespace {

struct AllowList {
  std::mutex mu;
  std::vector<std::uint32_t> uids;
  // Tells a list never filled from one that is empty on purpose; the latter refuses everybody.
  bool set = false;
};

AllowList& List() {
  static AllowList* list = new AllowList;  // never destroyed: server threads may check late
  return *list;
}

}  // namespace

std::vector<std::uint32_t> ParseUidList(const char* text) {
  std::vector<std::uint32_t> out;
  if (!text) return out;
  std::string cur;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!cur.empty()) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(cur.c_str(), &end, 10);
        if (end && *end == '\0') out.push_back(static_cast<std::uint32_t>(v));
      }
      cur.clear();
      if (*p == '\0') break;
    } else if (*p != ' ') {
      cur += *p;
    }
  }
  return out;
}

void SetAllowedUids(const std::vector<std::uint32_t>& uids) {
  AllowList& l = List();
  std::lock_guard<std::mutex> lk(l.mu);
  l.uids = uids;
  l.set = true;
}

std::vector<std::uint32_t> AllowedUids() {
  AllowList& l = List();
  std::lock_guard<std::mutex> lk(l.mu);
  if (!l.set) {
    if (const char* env = std::getenv("VXL_COM_ALLOWED_UIDS"))
      l.uids = ParseUidList(env);
    else
      l.uids = {0u, static_cast<std::uint32_t>(::geteuid())};
    l.set = true;
  }
  // Returns a copy made under the lock, so callers can walk it while another thread replaces the
  // list.
  return l.uids;
}

bool UidAllowed(std::uint32_t uid) {
  for (std::uint32_t u : AllowedUids())
    if (u == uid) return true;
  return false;
}

}  // namespace vxl
