// The feature list loader over arbitrary documents, with every question asked of the
// result.
#include <cstddef>
#include <cstdint>

#include "instengine/features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace setup::setupfeatures;
  std::string xml(reinterpret_cast<const char*>(data), size);
  auto f = CreateFeaturesDataFromText(
      xml, [](const setup::wstr& c) { return uint64_t(c.size()) << 40; },
      [] { return setup::ProductSet{u"ISATMGSetup", u"BasesForISATMGPlugin"}; });
  f->isServer = [] { return size_t(0) == 0; };
  (void)f->GetNewProducts();
  for (int kind = 0; kind < 3; ++kind) (void)f->GetSizeDelta(kind);
  return 0;
}
