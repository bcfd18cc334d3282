// The LZMA file compressor library: CreateFactory() -> Factory;
// CreateLzmaUtil() -> LzmaUtil, which compresses one file into another as a
// stand-alone LZMA stream (13-byte header: properties, dictionary size,
// uncompressed size) and expands such files again. Objects are
// reference-counted (count 1 when new); the virtual slot order is part of the
// library's binary interface.
#pragma once

#include <cstdint>

#include "qvn/refcounter.h"

namespace QVN {
namespace LZMA {

class LzmaUtil : public IBase {
 public:
  // 0 success, 1 failure. Paths are narrow strings in the system code page. A
  // missing input creates no output; an unfinished output stays as written.
  virtual std::int32_t Compress(const char* in_path, const char* out_path) = 0;
  virtual std::int32_t Decompress(const char* in_path, const char* out_path) = 0;

  // The file coder's "encode" under the name the store's archiver uses.
  std::int32_t EncodeFile(const char* in_path, const char* out_path) {
    return Compress(in_path, out_path);
  }
};

class Factory : public IBase {
 public:
  // A new compressor (count 1), or null when memory runs out.
  virtual LzmaUtil* CreateLzmaUtil() = 0;
};

}  // namespace LZMA
}  // namespace QVN

// A new factory (count 1), or null when memory runs out.
extern "C" QVN::LZMA::Factory* CreateFactory();
