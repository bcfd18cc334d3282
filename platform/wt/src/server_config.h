// The server's settings from "wt_config.xml".
#pragma once

#include <cstddef>
#include <string>

namespace Wt {
namespace detail {

struct Config {
  int threads = 4;
  int sessionLimit = 100;
  int idleTimeoutS = 600;
  int disconnectTimeoutS = 30;
  size_t maxRequestSize = 128 * 1024;
  size_t maxMessageSize = 1024 * 1024;
  size_t maxUploadSize = 16 * 1024 * 1024;
  int maxJsonDepth = 32;
  int lockWaitMs = 5000;
  int readTimeoutS = 30;
  // A session that has not logged in (WApplication::changeSessionId) ends after this many
  // seconds without an event, and one address has at most this many of them (the oldest
  // goes for a new one).
  int preloginTimeoutS = 120;
  int preloginPerAddress = 10;
  std::string spoolFolder;
};

// Reads "wt_config.xml"; a missing file gives the defaults, a malformed one throws.
Config loadConfig(const std::string& path);

}  // namespace detail
}  // namespace Wt
