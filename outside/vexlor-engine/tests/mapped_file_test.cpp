// Files mapped whole for a scan: their bytes as they are, a file that is
// growing or not regular left to the scan by name, and a file cut shorter while
// mapped read as zeros and marked cut instead of ending the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mapped_file.h"
#include "testkit/testkit.h"

using vexlor_engine::MappedFile;

namespace {

std::string Fill(const std::string& path, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  testkit::WriteFile(path, bytes);
  return bytes;
}

TEST(MappedFile, HoldsTheFilesBytes) {
  testkit::TempRoot root;
  for (size_t n : {size_t(1), size_t(4096), size_t(4097), size_t(3) << 20}) {
    const std::string bytes = Fill(root / "f", n);
    MappedFile m;
    ASSERT_TRUE(m.Map(root / "f", n)) << n;
    ASSERT_EQ(n, m.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), m.data(), n)) << n;
    EXPECT_FALSE(m.cut());
  }
}

TEST(MappedFile, OnlyARegularFileOfTheSizeSeen) {
  testkit::TempRoot root;
  Fill(root / "f", 100);
  struct Case {
    std::string path;
    uint64_t size;
  } cases[] = {
      {root / "f", 99},       // more bytes than seen: growing
      {root / "f", 101},      // fewer
      {root / "missing", 1},  // none
      {root.path(), 4096},    // a folder
      {root / "f", 0},        // nothing to map
  };
  for (const Case& c : cases) {
    MappedFile m;
    EXPECT_FALSE(m.Map(c.path, c.size)) << c.path << " " << c.size;
    EXPECT_EQ(nullptr, m.data());
  }
}

TEST(MappedFile, AFileCutShorterWhileMappedReadsAsZerosAndIsMarked) {
  testkit::TempRoot root;
  const size_t n = size_t(1) << 20;
  Fill(root / "f", n);
  MappedFile m;
  ASSERT_TRUE(m.Map(root / "f", n));
  ASSERT_EQ(0, ::truncate((root / "f").c_str(), 4096));
  // Pages beyond the new end are gone from the file: reading them faults.
  volatile const uint8_t* p = m.data();
  EXPECT_EQ(0, p[n - 1]);
  EXPECT_EQ(0, p[0]);
  EXPECT_TRUE(m.cut());
  // The other mappings are not touched by it.
  Fill(root / "g", 8192);
  MappedFile other;
  ASSERT_TRUE(other.Map(root / "g", 8192));
  EXPECT_EQ('a', other.data()[0]);
  EXPECT_FALSE(other.cut());
}

TEST(MappedFile, ManyAtOnceFromThreads) {
  testkit::TempRoot root;
  const size_t n = 64 << 10;
  const std::string bytes = Fill(root / "f", n);
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        MappedFile m;
        if (m.Map(root / "f", n) && std::memcmp(m.data(), bytes.data(), n) == 0 && !m.cut()) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(16 * 50, good.load());
}

// A fault outside the mappings is not swallowed: the process ends by it as it would without
// the handler.
TEST(MappedFileDeathTest, AFaultElsewhereStillEndsTheProcess) {
  testkit::TempRoot root;
  Fill(root / "f", 8192);
  Fill(root / "g", 8192);
  EXPECT_EXIT(
      {
        MappedFile m;  // the handler is in place
        if (!m.Map(root / "f", 8192)) _exit(3);
        const int fd = ::open((root / "g").c_str(), O_RDONLY);
        auto* q = static_cast<volatile const uint8_t*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        if (::truncate((root / "g").c_str(), 0) != 0) _exit(4);
        (void)q[4096];
        _exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
