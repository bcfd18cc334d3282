// The updater's readers of outside input: its command line, configuration text, product
// lists and the failure setting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "failures.h"
#include "options.h"
#include "product_list.h"

// libFuzzer entry point. The same bytes go to each reader: split at newlines as arguments, and
// whole as path, configuration, product list and failure setting. Results are ignored, since bad
// input may be refused but must not crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  updsvc::ParseOptions(args);
  updsvc::PathBelowRoot(text);
  updsvc::Config c;
  if (updsvc::ParseConfig(text, &c)) {
    updsvc::Config again;
    // Text that parses is also written out and read back, which exercises WriteConfig with unusual
    // values.
    updsvc::ParseConfig(updsvc::WriteConfig(c), &again);
  }
  updsvc::ProductList l;
  updsvc::ParseProductList(text, &l);
  std::map<std::string, std::string> f;
  updsvc::ParseFailures(text, &f);
  return 0;
}
