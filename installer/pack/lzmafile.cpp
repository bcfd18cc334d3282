// gwpack-lzma IN OUT: writes IN as a stand-alone LZMA file (13-byte header, size stored).
#include <cstdio>

#include "file_coder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gwpack-lzma IN OUT\n");
    return 2;
  }
  if (QVN::LZMA::detail::CompressFile(argv[1], argv[2]) != 0) {
    std::fprintf(stderr, "gwpack-lzma: packing %s failed\n", argv[1]);
    return 1;
  }
  return 0;
}
