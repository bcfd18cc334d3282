// The firewall's stored configuration (URL sets and cache rules) as the
// administration objects write it and fwhost applies it, its generation and
// distribution state, and the matching of a request's URL against URL sets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "com/object.h"

namespace fwhost {
namespace config {

struct CacheRule {
  std::u16string name, description;
  bool never_store = false;
  bool never_serve = false;
  std::vector<std::u16string> url_sets;
};

struct Configuration {
  std::map<std::u16string, std::vector<std::u16string>> url_sets;  // by name
  std::vector<CacheRule> rules;
};

// A name may name a key of its own: not empty, no backslash, at most 255 characters.
bool ValidName(const std::u16string& name);

// Reads the stored configuration. False, with the reason, when a stored value cannot
// be read or a URL is malformed; `out` is then left alone.
bool Load(Configuration* out, std::string* error);

// An entry is "http://" host [":" port] path; the path starts with "/" and may end in
// "*". False for anything else.
bool ValidUrlEntry(const std::u16string& entry);
// True when the request URL (absolute, "http://...") matches the entry: the host
// without regard to case, port 80 when none is given, the path exactly or, for an
// entry ending in "*", by its prefix.
bool UrlMatches(const std::u16string& entry, const std::string& url);

// What the applied rules say of a URL.
struct CacheDecision {
  bool never_store = false;
  bool never_serve = false;
};
CacheDecision Decide(const Configuration& c, const std::string& url);

// The generation: raised by every Save with reload.
DWORD Generation();
HRESULT RaiseGeneration();

// The test control: the HRESULT stored for this operation ("CacheRules.Save", ...),
// S_OK when none is.
HRESULT InjectedFailure(const char* operation);

// fwhost's lock file, held while it runs.
std::string LockPath();
bool FirewallRunning();

// The state fwhost records while it applies a generation.
void RecordState(const char16_t* state, DWORD generation);
void RecordApplied(DWORD generation);
// 0 not synced, 1 updating, 2 synced, 3 error (see firewall/fpcconfig.h).
LONG DistributionStatus();
// The edition without distribution ("Standard").
bool StandardEdition();

}  // namespace config
}  // namespace fwhost
