/*
 * Places relative paths under a root directory taken from the environment on each call, and
 * creates directories together with their parents.
 */
#include "win/runtime_root.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace vxl {

std::string RuntimeRoot() {
  const char* env = std::getenv("VXL_ROOT");
  std::string root = (env && *env) ? env : "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(const std::string& relative) {
  std::string root = RuntimeRoot();
  std::string rel = relative;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (root == "/") return "/" + rel;
  return rel.empty() ? root : root + "/" + rel;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting past pos keeps a leading slash from ending the first piece: "/a/b" makes "/a", then
    // "/a/b".
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    if (!cur.empty() && cur != "/") {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    pos = next;
  }
  struct stat st {};
  // EEXIST also comes back for a plain file, so the result is checked.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vxl
