// The models a host's pages keep across page rebuilds, and the pushed trace records they
// are handed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ADMIN_WC {

// A trace record the host's store pushed, copied off the store client's thread.
struct PushedTrace {
  std::uint64_t time = 0;  // seconds since 1970, UTC
  std::int32_t level = 0;
  std::string instance;
  std::string text;
};

// A model that a host's pages keep across page rebuilds (a table read in the background).
// The holder keeps one per host and kind, and shuts it down and releases it with itself.
class PageModel {
 public:
  virtual ~PageModel() = default;
  virtual void ShutdownModel() = 0;
  virtual void ReleaseModel() = 0;
  // Incident records the host's store pushed (shown: while the incidents page is shown);
  // called in the session's event handling.
  virtual void OnPushedTraces(const std::vector<PushedTrace>&, bool /*shown*/) {}
};

}  // namespace ADMIN_WC
