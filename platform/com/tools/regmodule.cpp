// vxlregmodule: registers or unregisters in-process COM modules through their
// own exports, in the registry of the runtime root (VXL_ROOT).
//   vxlregmodule [-u|/u] [-s|/s] MODULE...
// (/s: silent, nothing on stdout; the installer runs it as "vxlregmodule /s" and
// "vxlregmodule /u /s").
// Each module is loaded by absolute path (a relative one is taken from the
// current folder) and its DllRegisterServer (with -u: DllUnregisterServer)
// is called. Exit code 0 when every call answered S_OK; 1 for a wrong command
// line; 2 when a module does not load; 3 when it lacks the export; 4 when the
// export answered a failure.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "com/base.h"

namespace {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return std::string();
  return std::string(cwd) + "/" + path;
}

int Usage() {
  std::fprintf(stderr, "usage: vxlregmodule [-u|/u] [-s|/s] MODULE...\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false, silent = false;
  std::vector<std::string> modules;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 || std::strcmp(argv[i], "/u") == 0)
      unregister = true;
    else if (std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "/s") == 0)
      silent = true;
    else if (argv[i][0] == '-')
      return Usage();
    else
      modules.emplace_back(argv[i]);
  }
  if (modules.empty()) return Usage();
  const char* exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  int rc = 0;
  for (const std::string& m : modules) {
    const std::string path = Absolute(m);
    void* h = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      std::fprintf(stderr, "%s: cannot load: %s\n", m.c_str(), e ? e : "?");
      if (rc == 0) rc = 2;
      continue;
    }
    auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(h, exportName));
    if (!fn) {
      std::fprintf(stderr, "%s: no %s\n", m.c_str(), exportName);
      if (rc == 0) rc = 3;
      continue;
    }
    const HRESULT hr = fn();
    if (hr != S_OK) {
      std::fprintf(stderr, "%s: %s answered 0x%08X\n", m.c_str(), exportName, static_cast<unsigned>(hr));
      if (rc == 0) rc = 4;
      continue;
    }
    if (!silent) std::printf("%s: %s succeeded\n", m.c_str(), exportName);
    // The module stays loaded: its static objects end with the program.
  }
  return rc;
}
