// The product catalogue over arbitrary documents, with identifications of a few records.
#include <cstddef>
#include <cstdint>

#include "instengine/compatibility_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace setup;
  // Compatibility::Exception is an accepted outcome for a malformed document; any other exception
  // leaves the function and stops the fuzzer.
  try {
    Compatibility::InfoKeeper k(std::vector<uint8_t>(data, data + size));
    ProductInfo a;
    a.setup = u"Vexlor for ROR eda ZAR";
    a.compatibleVersion = u"9";
    a.params = {{u"SetupVersion", u"11.0.3.1"}, {u"ProductGUID", u"{G}"}};
    ProductInfo b;
    b.guid = u"{G}";
    // Tries a record with name, version and parameters, one with only a GUID, and an empty one.
    for (const ProductInfo& p : {a, b, ProductInfo()}) (void)k.IdentifyProduct(p);
    for (auto& p : k.relations) {
      (void)k.GetPreviousProducts(p.first);
      (void)k.GetNewerProducts(p.first);
    }
  } catch (const Compatibility::Exception&) {
  }
  return 0;
}
