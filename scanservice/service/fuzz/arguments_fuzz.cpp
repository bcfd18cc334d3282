// The argument handling of the scanning service's methods before the agent:
// URL and remote-address bytes, request records and file paths in BSTRs of
// any byte length (odd ones included).
#include <algorithm>
#include <cstddef>
#include <vector>
#include <cstdint>
#include <string>

#include "arguments.h"
#include "records/data_info.h"

namespace {

BSTR Make(const std::uint8_t* p, std::size_t n) {
  return SysAllocStringByteLen(reinterpret_cast<const char*>(p), static_cast<UINT>(n));
}

template <class R>
void Record(BSTR b) {
  R r;
  try {
    VXLCORE::LoadDataInfoFromBSTR(b, r);
    BSTR again = VXLCORE::SaveDataInfoToBSTR(r);
    SysFreeString(again);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  // The first byte splits the input into two arguments.
  const std::size_t cut = size ? std::min<std::size_t>(data[0], size - 1) : 0;
  const std::uint8_t* rest = size ? data + 1 : data;
  const std::size_t restSize = size ? size - 1 : 0;
  BSTR first = Make(rest, cut);
  BSTR second = Make(rest + cut, restSize - cut);
  for (BSTR b : {first, second}) {
    std::vector<std::uint8_t> narrow = VXLCORE::BoundedStringCopy(b, false);
    std::vector<std::uint8_t> wide = VXLCORE::BoundedStringCopy(b, true);
    if (narrow.size() < 2 || narrow.back() != 0 || wide.size() < 2 || wide[wide.size() - 2] != 0) __builtin_trap();
    if (narrow.size() - 2 > SysStringByteLen(b) || wide.size() - 2 > SysStringByteLen(b)) __builtin_trap();
    Record<VXLCORE::ScanDataInfo>(b);
    Record<VXLCORE::DetailDataInfo>(b);
    Record<VXLCORE::ProceedResultInfo>(b);
    Record<VXLCORE::UpdatedDataInfo>(b);
  }
  BSTR null = nullptr;
  (void)VXLCORE::BoundedStringCopy(null, true);
  SysFreeString(first);
  SysFreeString(second);
  return 0;
}
