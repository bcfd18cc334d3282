// Loads arbitrary bytes as each kind of record; what loads must save to bytes
// that load back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/data_info.h"

namespace {

template <typename R>
void Check(const std::string& input) {
  BSTR b = vxl::com::BstrFromBytes(input);
  R r;
  bool loaded = true;
  try {
    VXLCORE::LoadDataInfoFromBSTR(b, r);
  } catch (const VXLCORE::archive_error&) {
    loaded = false;
  }
  SysFreeString(b);
  if (!loaded) return;
  BSTR saved = VXLCORE::SaveDataInfoToBSTR(r);
  R again;
  VXLCORE::LoadDataInfoFromBSTR(saved, again);
  SysFreeString(saved);
  if (!(again == r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  Check<VXLCORE::ScanDataInfo>(input);
  Check<VXLCORE::DetailDataInfo>(input);
  Check<VXLCORE::ProceedResultInfo>(input);
  Check<VXLCORE::UpdatedDataInfo>(input);
  return 0;
}
