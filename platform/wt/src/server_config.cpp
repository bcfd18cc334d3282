/*
 * Turns an XML settings file into a Config that starts with its built-in defaults. Each number
 * goes through one helper, which keeps the default for an absent element and throws for a bad one,
 * so a caller gets either a complete Config or an exception. The per-address number is fitted to
 * the session limit last, when both are known.
 */
#include "server_config.h"

#include <Wt/WServer.h>

#include <cstdlib>
#include <fstream>
#include <pugixml.hpp>

namespace Wt {
namespace detail {

Config loadConfig(const std::string& path) {
  Config c;
  if (path.empty()) return c;
  // Tells a file that cannot be opened, which gives the defaults, from one that opens but does not
  // parse, which throws; load_file reports both as a failure.
  std::ifstream probe(path);
  if (!probe) return c;
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) throw WServer::Exception("cannot read " + path + ": " + r.description());
  pugi::xml_node root = doc.child("wt-config");
  if (!root) throw WServer::Exception(path + ": the root element must be <wt-config>");
  // The whole text must be a number: "8x" stops at the x and throws. An overflowing number comes
  // back from strtoll as the largest or smallest long long, which the range check refuses.
  auto num = [&](const char* name, long long lo, long long hi, long long def) -> long long {
    pugi::xml_node n = root.child(name);
    if (!n) return def;
    std::string t = n.text().as_string();
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || *end || v < lo || v > hi)
      throw WServer::Exception(path + ": <" + name + "> must be a number from " + std::to_string(lo) +
                               " to " + std::to_string(hi));
    return v;
  };
  c.threads = static_cast<int>(num("threads", 1, 256, c.threads));
  c.sessionLimit = static_cast<int>(num("session-limit", 1, 1000000, c.sessionLimit));
  c.idleTimeoutS = static_cast<int>(num("idle-timeout", 1, 86400 * 7, c.idleTimeoutS));
  c.disconnectTimeoutS = static_cast<int>(num("disconnect-timeout", 1, 86400, c.disconnectTimeoutS));
  c.maxRequestSize = static_cast<size_t>(num("max-request-size", 1024, 1LL << 30, static_cast<long long>(c.maxRequestSize)));
  c.maxMessageSize = static_cast<size_t>(num("max-message-size", 1024, 1LL << 30, static_cast<long long>(c.maxMessageSize)));
  c.maxUploadSize = static_cast<size_t>(num("max-upload-size", 0, 1LL << 40, static_cast<long long>(c.maxUploadSize)));
  c.maxJsonDepth = static_cast<int>(num("max-json-depth", 4, 512, c.maxJsonDepth));
  c.lockWaitMs = static_cast<int>(num("update-lock-wait", 0, 600000, c.lockWaitMs));
  c.readTimeoutS = static_cast<int>(num("read-timeout", 1, 3600, c.readTimeoutS));
  c.preloginTimeoutS = static_cast<int>(num("prelogin-timeout", 1, 86400, c.preloginTimeoutS));
  c.preloginPerAddress = static_cast<int>(num("prelogin-sessions-per-address", 1, 1000000, c.preloginPerAddress));
  // Below the session limit, so that one address cannot take every place.
  if (c.sessionLimit > 1 && c.preloginPerAddress >= c.sessionLimit) c.preloginPerAddress = c.sessionLimit - 1;
  c.spoolFolder = root.child("spool-folder").text().as_string();
  return c;
}

}  // namespace detail
}  // namespace Wt
