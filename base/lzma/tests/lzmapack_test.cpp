// The library's objects as its users see them: loaded by path, factory, compressor.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "lzmapack/lzmapack.h"
#include "testkit/testkit.h"

namespace {

TEST(LzmaPack, FactoryCompressorAndRoundTripThroughLoadedLibrary) {
  testkit::TempRoot root;
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
  void* lib = ::dlopen(testkit::BuildFile("liblzmapack.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << ::dlerror();
  // The C linkage of CreateFactory lets it be found under its plain name; the cast must match its
  // declared signature.
  auto create = reinterpret_cast<QVN::LZMA::Factory* (*)()>(::dlsym(lib, "CreateFactory"));
  ASSERT_NE(nullptr, create);

  QVN::LZMA::Factory* factory = create();
  ASSERT_NE(nullptr, factory);
  // Both calls return the new count: a new object starts at 1, so it goes to 2 and back to 1.
  EXPECT_EQ(2u, factory->AddRef());
  EXPECT_EQ(1u, factory->Release());
  QVN::LZMA::LzmaUtil* util = factory->CreateLzmaUtil();
  ASSERT_NE(nullptr, util);
  QVN::LZMA::LzmaUtil* other = factory->CreateLzmaUtil();
  EXPECT_NE(util, other);
  // Zero means the last reference is gone; the first compressor has its own count and stays
  // usable.
  EXPECT_EQ(0u, other->Release());

  const std::string data(100000, 'q');
  ASSERT_TRUE(testkit::WriteFile(root / "db", data));
  // The store's archiver calls the coder by this name.
  EXPECT_EQ(0, util->EncodeFile((root / "db").c_str(), (root / "db.7z").c_str()));
  std::string packed = testkit::ReadFile(root / "db.7z");
  ASSERT_GE(packed.size(), 13u);
  EXPECT_EQ(std::string("\x5D\x00\x00\x00\x01", 5), packed.substr(0, 5));
  EXPECT_EQ(0, util->Decompress((root / "db.7z").c_str(), (root / "db.out").c_str()));
  EXPECT_EQ(data, testkit::ReadFile(root / "db.out"));

  EXPECT_EQ(1, util->Compress((root / "missing").c_str(), (root / "missing.7z").c_str()));
  struct stat st;
  EXPECT_NE(0, ::stat((root / "missing.7z").c_str(), &st));
  ASSERT_TRUE(testkit::WriteFile(root / "short", "\x5D\x00\x00"));
  // The input is shorter than the 13-byte header, so decoding fails before any output is written.
  EXPECT_EQ(1, util->Decompress((root / "short").c_str(), (root / "short.out").c_str()));

  // Both objects must be released before the library is unloaded, because their code lives in it.
  EXPECT_EQ(0u, util->Release());
  EXPECT_EQ(0u, factory->Release());
  ::dlclose(lib);
}

}  // namespace
