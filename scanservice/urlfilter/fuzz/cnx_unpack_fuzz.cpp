// Unpack and the whole load of a compressed database file on arbitrary
// bytes (written to a private temporary file), under a small inflation cap.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_root.h"
#include "urlfilter/url_cheker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/cnx_unpack_fuzz." + std::to_string(getpid()) + ".cnx.gz";
  QVN::CUrlCheker::SetInflateLimit(4u << 20);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::u16string wide(path.begin(), path.end());
  {
    QVN::CUrlCheker db;
    std::size_t inflated = 0;
    db.Unpack(wide, inflated);
  }
  {
    QVN::CUrlCheker db;
    std::string name;
    db.LoadFromFile(wide, true, name);
  }
  std::remove(path.c_str());
  return 0;
}
