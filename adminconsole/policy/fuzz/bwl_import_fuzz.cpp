// Bytes of an uploaded list file: the lists they give read back the same from the stored form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adminconsole/policy/bwllists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ADMIN_WC::BWLLists lists;
  lists.AddText(std::string(reinterpret_cast<const char*>(data), size));
  lists.SortBoth();
  for (const std::string& text : {lists.StoredForm(), lists.FileForm()}) {
    ADMIN_WC::BWLLists back;
    back.AddText(text);
    if (back.Black() != lists.Black() || back.White() != lists.White()) std::abort();
  }
  return 0;
}
