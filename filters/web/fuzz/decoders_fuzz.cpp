// The body decoders and the entity walk: the first byte picks chunked, gzip, compress,
// deflate, br, zstd (over the rest as a body) or the walk (over the rest as a message).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine_impl.h"
#include "engine_kit.h"

namespace {

// Stands in for a real scanner during the entity walk: it aborts on a leaf range that is reversed
// or runs past the storage.
class CountingScanner : public CHttpMessageScanner_Base {
 public:
  void ScanLeaf(CMessageStorage& storage, std::uint64_t begin, std::uint64_t end) override {
    if (begin > end || end > storage.Size()) std::abort();
    // Reading the bytes back exercises CopyRange; leaves of 4096 bytes or more get only the range
    // check, which keeps each run cheap.
    if (end - begin < 4096) {
      std::vector<char> copy(end - begin);
      storage.CopyRange(begin, end, copy.data());
    }
    ++leaves;
  }
  void MarkNotWellFormed() override {}
  void MarkUndecodable() override {}
  int leaves = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Static, so one directory serves every call in the process, while the file storage below is new
  // each time.
  static webtest::TempDir* dir = new webtest::TempDir();
  webtest::FolderFileStorage files(dir->path());
  http::CHttpLimits limits;
  limits.max_decoded_size = 4 << 20;
  limits.max_line = 4096;
  limits.max_header_block = 65536;
  {
    auto storage = std::make_shared<http::CMessageStorageImpl>(files);
    const char* body = reinterpret_cast<const char*>(data + 1);
    // A first byte of 9 gives mode 2, passed to DecodeBody as 3; mode 6 selects the walk.
    const int mode = data[0] % 7;
    try {
      if (mode < 6) {
        // These two bytes shift the body to offset 2, so size 11 decodes the range 2 to 12.
        storage->AppendPrefix("\r\n", 2);
        storage->AppendBody(body, size - 1);
        auto r = http::DecodeBody(storage, 2, 2 + (size - 1), mode + 1, limits.max_decoded_size);
        if (r.first->BodySize() > limits.max_decoded_size) std::abort();
      } else {
        storage->AppendBody(body, size - 1);
        CountingScanner scanner;
        http::DecodeBudget budget(limits, size);
        CHttpMessageChecker checker(false, scanner, limits, budget);
        checker.CheckEntity(storage, 0, storage->Size());
      }
    } catch (const CMessageStorage::decode_exception&) {
    }
  }
  // Checked after the inner block closes, because the storage and decoded result must release
  // their files first, even when decoding throws.
  if (files.alive != 0) std::abort();
  return 0;
}
