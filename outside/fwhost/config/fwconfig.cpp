/*
 * Loads URL sets and cache rules from the registry and decides for a URL whether it may be stored
 * in the cache or served from it. Load checks everything before handing over a Configuration, and
 * Decide then works on that copy without touching the registry. Beside the rules, the same key
 * holds a generation number and the last recorded state. DistributionStatus compares the two and
 * uses a lock file to see whether the firewall runs.
 */
#include "fwconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "firewall/fpcconfig.h"
#include "registry/registry.h"
#include "win/runtime_root.h"

namespace fwhost {
namespace config {
namespace {

const std::u16string kConfig = vxl::fwx::kConfigKey;
const std::u16string kSets = kConfig + u"\\URLSets";
const std::u16string kRules = kConfig + u"\\CacheRules";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One character outside 0x21 to 0x7E, a space included, empties the whole result. Split and
// ValidUrlEntry then refuse the empty text.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c > 0x7E || c < 0x21) return std::string();  // entries are printable ASCII
    out += static_cast<char>(c);
  }
  return out;
}

struct Parts {
  std::string host;  // lower case
  unsigned port = 80;
  std::string path;
};

// "http://" host [":" port] path, path from "/" on (or empty for a URL without one).
bool Split(const std::string& text, Parts* p, bool entry) {
  static const char kScheme[] = "http://";
  // The scheme takes 7 characters, so at least one more must follow it.
  if (text.size() < 8) return false;
  for (std::size_t i = 0; i < 7; ++i)
    if (Lower(text[i]) != kScheme[i]) return false;
  std::size_t end = text.find('/', 7);
  std::string authority = text.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  p->path = end == std::string::npos ? std::string("/") : text.substr(end);
  if (entry && end == std::string::npos) return false;
  if (authority.empty()) return false;
  std::string host = authority;
  std::size_t colon = std::string::npos;
  // An IPv6 address has colons of its own, so only one right after the closing bracket starts a
  // port: [::1]:8080 gives host [::1] and port 8080.
  if (authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = authority.find(':');
    if (colon != std::string::npos) host = authority.substr(0, colon);
  }
  if (host.empty()) return false;
  for (char& c : host) {
    // User information before the host is refused, and so is a query or fragment that begins
    // before the first slash.
    if (c == '@' || c == '?' || c == '#') return false;
    c = Lower(c);
  }
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // Five digits keep n at 99999 or less, so it cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return false;
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    p->port = n;
  }
  p->host = host;
  return true;
}

// Fills one rule from its key. Missing values are accepted, and any other read error fails the
// rule with a message that names it and the value.
bool ReadRule(const std::u16string& name, CacheRule* r, std::string* error) {
  const std::u16string key = kRules + u"\\" + name;
  r->name = name;
  DWORD v = 0;
  LSTATUS s = vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Description", &r->description);
  if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
    *error = "cache rule " + vxl::reg::ToUtf8(name) + ": Description cannot be read";
    return false;
  }
  for (auto [value, flag] : {std::pair<const char16_t*, bool*>{u"NeverStore", &r->never_store},
                             std::pair<const char16_t*, bool*>{u"NeverServeFromCache", &r->never_serve}}) {
    // Reset for each flag so that a missing NeverServeFromCache does not take over the value read
    // for NeverStore.
    v = 0;
    s = vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, value, &v);
    if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
      *error = "cache rule " + vxl::reg::ToUtf8(name) + ": " + vxl::reg::ToUtf8(value) + " cannot be read";
      return false;
    }
    *flag = v != 0;
  }
  s = vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, key, u"URLSets", &r->url_sets);
  if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
    *error = "cache rule " + vxl::reg::ToUtf8(name) + ": URLSets cannot be read";
    return false;
  }
  return true;
}

}  // namespace

// Names become registry subkeys: a backslash would start a nested key, and 255 characters is the
// registry's limit for a key name.
bool ValidName(const std::u16string& name) {
  return !name.empty() && name.size() <= 255 && name.find(u'\\') == std::u16string::npos &&
         name.find(u'\0') == std::u16string::npos;
}

bool ValidUrlEntry(const std::u16string& entry) {
  const std::string text = Narrow(entry);
  Parts p;
  if (text.empty() || !Split(text, &p, true)) return false;
  const std::size_t star = p.path.find('*');
  return star == std::string::npos || star == p.path.size() - 1;
}

bool UrlMatches(const std::u16string& entry, const std::string& url) {
  Parts e, u;
  if (!ValidUrlEntry(entry) || !Split(Narrow(entry), &e, true) || !Split(url, &u, false)) return false;
  if (e.host != u.host || e.port != u.port) return false;
  if (!e.path.empty() && e.path.back() == '*')
    return u.path.compare(0, e.path.size() - 1, e.path, 0, e.path.size() - 1) == 0;
  return u.path == e.path;
}

// Adds up the flags of all matching rules, so their order does not matter and no rule can lift
// what another one forbids. One matching entry in one set is enough for a rule to apply.
CacheDecision Decide(const Configuration& c, const std::string& url) {
  CacheDecision d;
  for (const CacheRule& r : c.rules) {
    if (!r.never_store && !r.never_serve) continue;
    bool hit = false;
    for (const std::u16string& set : r.url_sets) {
      auto it = c.url_sets.find(set);
      // A rule may name a set that is not in the configuration, and that name simply matches
      // nothing.
      if (it == c.url_sets.end()) continue;
      for (const std::u16string& e : it->second)
        if (UrlMatches(e, url)) {
          hit = true;
          break;
        }
      if (hit) break;
    }
    if (!hit) continue;
    d.never_store = d.never_store || r.never_store;
    d.never_serve = d.never_serve || r.never_serve;
  }
  return d;
}

// Builds the result in a local object and moves it to out at the end, so a failed load leaves the
// caller's configuration as it was. Missing keys give an empty configuration.
bool Load(Configuration* out, std::string* error) {
  Configuration c;
  std::vector<std::u16string> names;
  LSTATUS s = vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, kSets, &names);
  if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
    *error = "the URL sets cannot be listed";
    return false;
  }
  for (const std::u16string& n : names) {
    std::vector<std::u16string> urls;
    s = vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, kSets + u"\\" + n, u"URLs", &urls);
    if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
      *error = "URL set " + vxl::reg::ToUtf8(n) + ": URLs cannot be read";
      return false;
    }
    // A malformed entry fails the whole load. UrlMatches would only treat it as never matching,
    // and the mistake would go unnoticed.
    for (const std::u16string& u : urls)
      if (!ValidUrlEntry(u)) {
        *error = "URL set " + vxl::reg::ToUtf8(n) + ": malformed URL \"" + vxl::reg::ToUtf8(u) + "\"";
        return false;
      }
    c.url_sets[n] = urls;
  }
  // Cleared so that no set name can be taken for a rule.
  names.clear();
  s = vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, kRules, &names);
  if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
    *error = "the cache rules cannot be listed";
    return false;
  }
  for (const std::u16string& n : names) {
    CacheRule r;
    if (!ReadRule(n, &r, error)) return false;
    c.rules.push_back(std::move(r));
  }
  *out = std::move(c);
  return true;
}

// Reads as 0 until the first raise.
DWORD Generation() {
  DWORD g = 0;
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", &g);
  return g;
}

// Marks the configuration as changed. The number is only compared for equality, so a wrap from
// 0xFFFFFFFF to 0 still counts as a change.
HRESULT RaiseGeneration() {
  LSTATUS s = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", Generation() + 1);
  return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

// Returns the stored FailResult when FailOperation names exactly this operation, otherwise S_OK.
// The registry holds one such name at a time.
HRESULT InjectedFailure(const char* operation) {
  std::u16string op;
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, kConfig, u"FailOperation", &op) != ERROR_SUCCESS) return S_OK;
  if (vxl::reg::ToUtf8(op) != operation) return S_OK;
  DWORD hr = 0;
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kConfig, u"FailResult", &hr);
  return static_cast<HRESULT>(hr);
}

std::string LockPath() { return vxl::RootPath("var/run/fwhost.lock"); }

bool FirewallRunning() {
  const int fd = ::open(LockPath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The attempt fails while another process holds the lock exclusively. Asking for a shared lock
  // lets several probes run at once, and closing the descriptor gives it back. A lock file left
  // behind by an ended process does not count, because the kernel drops its lock.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The state is stored with the generation it belongs to, so it stops counting once the
// configuration changes again.
void RecordState(const char16_t* state, DWORD generation) {
  vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"StateGeneration", generation);
  vxl::reg::SetString(HKEY_LOCAL_MACHINE, kConfig, u"State", state);
}

void RecordApplied(DWORD generation) {
  vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"AppliedGeneration", generation);
  RecordState(u"synced", generation);
}

// Gives 0 when the firewall is not running or no state is known for the current generation. With
// "synced" recorded for generation 7, a raise to 8 turns the answer from 2 to 0 until a state for
// 8 is recorded.
LONG DistributionStatus() {
  if (!FirewallRunning()) return 0;
  DWORD at = 0;
  std::u16string state;
  if (vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kConfig, u"StateGeneration", &at) != ERROR_SUCCESS ||
      vxl::reg::GetString(HKEY_LOCAL_MACHINE, kConfig, u"State", &state) != ERROR_SUCCESS || at != Generation())
    return 0;
  if (state == u"updating") return 1;
  if (state == u"synced") return 2;
  if (state == u"error") return 3;
  return 0;
}

// The comparison is exact, case included, and a missing or unreadable value gives false.
bool StandardEdition() {
  std::u16string edition;
  return vxl::reg::GetString(HKEY_LOCAL_MACHINE, vxl::fwx::kHostKey, u"Edition", &edition) == ERROR_SUCCESS &&
         edition == u"Standard";
}

}  // namespace config
}  // namespace fwhost
