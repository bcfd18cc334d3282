// Command-line input of the service shell and the service manager: option pairs,
// the shell's own options, service names and image paths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qvn/service.h"
#include "service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"prog"};
  size_t start = 0;
  while (start <= all.size() && args.size() < 64) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  QVN::CServiceImpl shell(nullptr, "Fuzz", "", "");
  shell.SetOptions(QVN::CServiceImpl::SplitOptions(static_cast<int>(argv.size()), argv.data()));
  shell.TakeOwnOptions();
  vxl::svc::SplitCommandLine(all);
  vxl::svc::ValidServiceName(QVN::CServiceImpl::Widen(all));
  return 0;
}
