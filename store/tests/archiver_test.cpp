/*
 * Runs FileArchiver on real files in a temporary folder and checks the archive, the removal of the
 * source and the trace lines at two log levels. The archivers delete themselves, so the tests keep
 * no pointer and learn of the end by polling the folder and the trace.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "kvdstore/file_archiver.h"
#include "lzmapack/lzmapack.h"
#include "store_fixture.h"

using namespace QVN::KVD;

namespace {

bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

class KvdArchiverTest : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  kvdtest::Services services;
};

TEST_F(KvdArchiverTest, ArchivesAndRemovesTheFile) {
  const std::string file = root / "a.kvdtracedb";
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "trace line " + std::to_string(i) + "\n";
  ASSERT_TRUE(testkit::WriteFile(file, content));
  services.logLevel = 2;
  (new FileArchiver(&services, file))->Start();
  // Run writes the success line before it removes the file, so once the file is gone the line can
  // be checked without another wait.
  ASSERT_TRUE(testkit::WaitFor([&] { return !Exists(file); }, std::chrono::seconds(30)));
  ASSERT_TRUE(Exists(file + ".7z"));
  EXPECT_TRUE(services.HasLine("FileArchiver: File \"" + file + "\" successfully archived."));
  // The archive expands to the original.
  QVN::LZMA::Factory* f = CreateFactory();
  QVN::LZMA::LzmaUtil* u = f->CreateLzmaUtil();
  EXPECT_EQ(u->Decompress((file + ".7z").c_str(), (file + ".back").c_str()), 0);
  u->Release();
  f->Release();
  EXPECT_EQ(testkit::ReadFile(file + ".back"), content);
}

TEST_F(KvdArchiverTest, LogLevelDecidesWhatIsWritten) {
  services.logLevel = 1;
  const std::string ok = root / "b.kvdtracedb";
  ASSERT_TRUE(testkit::WriteFile(ok, "data"));
  (new FileArchiver(&services, ok))->Start();
  const std::string missing = root / "missing.kvdtracedb";
  (new FileArchiver(&services, missing))->Start();
  // Both archivers must have ended before the lines are counted, and they may end in either order.
  ASSERT_TRUE(testkit::WaitFor([&] { return !Exists(ok) && services.HasLine("missing.kvdtracedb"); },
                               std::chrono::seconds(30)));
  auto lines = services.Lines();
  ASSERT_EQ(lines.size(), 1u);  // the success is not written at level 1
  EXPECT_EQ(lines[0].first, 0);
  // rfind from position 0 tests the beginning only, which leaves the error code open.
  EXPECT_EQ(lines[0].second.rfind("FileArchiver: Error while archiving \"" + missing + "\" file! Error code: ", 0), 0u);
  EXPECT_FALSE(Exists(missing));
}

}  // namespace
