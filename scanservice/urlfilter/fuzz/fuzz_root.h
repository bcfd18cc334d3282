// A fuzz target of the URL filter runs in a runtime root of its own: the
// ANSI code page is read from the registry file there, never from the host's.
// The folder goes when the target ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzroot {
inline std::string& Root() {
  static std::string root = "/tmp/urlfilter_fuzz_root.XXXXXX";
  return root;
}
inline void Remove() {
  std::error_code ec;
  std::filesystem::remove_all(Root(), ec);
}
}  // namespace fuzzroot

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(&fuzzroot::Root()[0])) {
    setenv("VXL_ROOT", fuzzroot::Root().c_str(), 1);
    std::atexit(&fuzzroot::Remove);
  }
  return 0;
}
