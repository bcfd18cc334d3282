#include "win/endpoints.h"

#include <sys/un.h>

#include <cstdint>
#include <cstdio>

#include "win/runtime_root.h"

namespace vxl {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool Plain(const std::string& s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HashName(const std::string& s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "h%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

std::string EndpointFolder(EndpointKind kind) {
  return RootPath(kind == EndpointKind::kPipe ? "var/run/pipe" : "var/run/lrpc");
}

std::string EndpointSocketPath(EndpointKind kind, const std::string& name) {
  // Pipe names have their one rule in the pipe layer (vxl::PipeSocketPath).
  if (kind == EndpointKind::kPipe) return std::string();
  std::string n = name;
  if (n.empty()) return std::string();
  for (char& c : n) c = Lower(c);
  const std::string folder = EndpointFolder(kind) + "/";
  const size_t room = sizeof(sockaddr_un{}.sun_path) - 1;
  std::string path = folder + n + ".sock";
  if (!Plain(n) || path.size() > room) path = folder + HashName(n) + ".sock";
  return path;
}

}  // namespace vxl
