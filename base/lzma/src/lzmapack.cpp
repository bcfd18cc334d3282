/*
 * Exports one C function that makes a factory, whose compressors do the file work. A compressor
 * passes both paths straight to the file coder and returns its 0 or 1. It keeps nothing between
 * calls except its reference count.
 */
#include "lzmapack/lzmapack.h"

#include <new>

#include "file_coder.h"

namespace QVN {
namespace LZMA {
namespace {

class LzmaUtilImpl : public LzmaUtil, public CRefCounter {
 public:
  // The interface and the counter base each bring these names, so the overrides route interface
  // calls to the counter's one count.
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::int32_t Compress(const char* in_path, const char* out_path) override {
    return detail::CompressFile(in_path, out_path);
  }
  std::int32_t Decompress(const char* in_path, const char* out_path) override {
    return detail::DecompressFile(in_path, out_path);
  }

 protected:
  void OnFinalRelease() override {}
};

class FactoryImpl : public Factory, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  LzmaUtil* CreateLzmaUtil() override { return new (std::nothrow) LzmaUtilImpl(); }

 protected:
  void OnFinalRelease() override {}
};

}  // namespace
}  // namespace LZMA
}  // namespace QVN

extern "C" __attribute__((visibility("default"))) QVN::LZMA::Factory* CreateFactory() {
  return new (std::nothrow) QVN::LZMA::FactoryImpl();
}
