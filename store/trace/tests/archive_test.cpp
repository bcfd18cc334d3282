// Archiving of the trace database: the archive files, their contents and the
// leftovers of an earlier run. Kept apart from the race-detector run: the
// archivers end their own threads.
#include <sys/time.h>

#include <ctime>

#include "trace_fixture.h"

using namespace kvdtracetest;
using QVN::KVD::TraceLogger;
using QVN::KVD::TraceQuery;

namespace {

TEST_F(KvdTraceLoggerTest, ArchivesALargeDatabaseAndGoesOnInANewOne) {
  options.archiveSize = 64 * 1024;
  options.sizeCheckPeriod = 5;
  Make();
  ASSERT_EQ(0u, logger->Start());
  const std::string big(1000, 'x');
  for (int i = 0; i < 100; ++i) logger->AddTrace(i, 2, "KVD_1.0", "old " + big);
  std::string archive;
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        for (auto& n : List(dir))
          if (EndsWith(n, ".kvdtracedb.7z") && !Exists(dir + "/" + n.substr(0, n.size() - 3))) archive = n;
        return !archive.empty();
      },
      kWait));
  // Traces written after the rename land in the new database.
  logger->AddTrace(500, 2, "KVD_1.0", "new");
  ASSERT_TRUE(testkit::WaitFor([&] { return !kvdtest::Query(Db(), "SELECT tracevalue FROM tracetable WHERE "
                                                                  "tracevalue = 'new';").empty(); },
                               kWait));
  logger->Stop();
  EXPECT_LT(Rows(Db()), 100u);
  const std::string decoded = root.path() + "/decoded.db";
  const std::string cmd = "xz --format=lzma -dc '" + dir + "/" + archive + "' > '" + decoded + "'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  EXPECT_EQ(100u, Rows(decoded));
  EXPECT_TRUE(services.HasLine("successfully archived"));
}

TEST_F(KvdTraceLoggerTest, LeftoverArchivesAreArchivedAtStart) {
  testkit::WriteFile(dir + "/old.KVDTRACEDB", "leftover");
  testkit::WriteFile(dir + "/old.KVDTRACEDB.7z", "half-written");
  testkit::WriteFile(dir + "/kvdtracedb.bak", "not mine");
  ASSERT_EQ(0, ::mkdir((dir + "/folder.kvdtracedb").c_str(), 0755));
  Make();
  ASSERT_EQ(0u, logger->Start());
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return services.HasLine("successfully archived") && !Exists(dir + "/old.KVDTRACEDB"); }, kWait));
  std::string out;
  const std::string cmd = "xz --format=lzma -dc '" + dir + "/old.KVDTRACEDB.7z'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  char buf[64];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(0, ::pclose(p));
  EXPECT_EQ("leftover", out);
  EXPECT_TRUE(Exists(dir + "/kvdtracedb.bak"));
  EXPECT_TRUE(Exists(dir + "/kvdtracedb"));
  EXPECT_FALSE(Exists(dir + "/kvdtracedb.7z"));
  EXPECT_FALSE(Exists(dir + "/folder.kvdtracedb.7z"));
}

// The archives are bounded, oldest out (by their time): at the start and with each new
// one, by their number and by their bytes together; an archive still being written (its
// database beside it) and files of other names are left alone.
TEST_F(KvdTraceLoggerTest, ArchivesAreKeptToTheirBoundsOldestFirst) {
  const std::time_t now = std::time(nullptr);
  auto plant = [&](int i, std::size_t bytes) {
    const std::string path = dir + "/Mon Jan 0" + std::to_string(i) + " 10.00.00 2026.kvdtracedb.7z";
    testkit::WriteFile(path, std::string(bytes, 'a'));
    const struct timeval times[2] = {{now - 1000 + i, 0}, {now - 1000 + i, 0}};
    ::utimes(path.c_str(), times);
    return path;
  };
  std::vector<std::string> planted;
  for (int i = 1; i <= 8; ++i) planted.push_back(plant(i, 1000));
  testkit::WriteFile(dir + "/other.7z", "not an archive of traces");
  options.maxArchives = 5;
  options.maxArchiveBytes = 4500;
  options.archiveSize = 64 * 1024;
  options.sizeCheckPeriod = 5;
  Make();
  ASSERT_EQ(0u, logger->Start());
  // 4 of 1000 bytes are within both bounds: the newest four
  ASSERT_TRUE(testkit::WaitFor([&] { return !Exists(planted[3]); }, kWait));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Exists(planted[static_cast<std::size_t>(i)]), i >= 4) << planted[i];
  // a new archive: the count stays within 5, the oldest planted ones give way
  const std::string big(1000, 'x');
  for (int i = 0; i < 100; ++i) logger->AddTrace(i, 2, "KVD_1.0", "old " + big);
  auto archives = [&] {
    std::vector<std::string> a;
    for (auto& n : List(dir))
      if (EndsWith(n, ".kvdtracedb.7z")) a.push_back(n);
    return a;
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return services.HasLine("successfully archived"); }, kWait));
  logger->Stop();
  EXPECT_LE(archives().size(), 5u);
  EXPECT_TRUE(Exists(planted[7])) << "the newest planted one stays";
  EXPECT_TRUE(Exists(dir + "/other.7z"));
  EXPECT_TRUE(services.HasLine("the oldest trace archive"));
}

TEST_F(KvdTraceLoggerTest, StopWaitsForAnArchiveUnderWay) {
  // A database of some megabytes of poorly compressible text: its archive
  // is still being written when the logger is told to stop.
  auto own = std::make_unique<kvdtest::Services>();
  own->timer = timer.get();
  own->logLevel = 2;
  options.archiveSize = 1024 * 1024;
  options.sizeCheckPeriod = 5;
  logger = std::make_unique<TraceLogger>(own.get(), options);
  ASSERT_EQ(0u, logger->Start());
  std::uint32_t seed = 12345;
  std::string text(1000, ' ');
  for (int i = 0; i < 1500; ++i) {
    for (char& c : text) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>('a' + (seed >> 16) % 26);
    }
    logger->AddTrace(i, 2, "KVD_1.0", text);
  }
  std::string renamed;
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        for (auto& n : List(dir))
          if (EndsWith(n, ".kvdtracedb") && n != "kvdtracedb") renamed = dir + "/" + n;
        return !renamed.empty();
      },
      kWait, std::chrono::milliseconds(1)));
  logger->Stop();
  // Stop came back only after the archiver had ended: the set-aside database
  // is compressed and removed, and its line went to the services.
  EXPECT_FALSE(Exists(renamed));
  EXPECT_TRUE(Exists(renamed + ".7z"));
  EXPECT_TRUE(own->HasLine("successfully archived"));
  // The services go right after the stop; nothing may use them any more.
  logger.reset();
  own.reset();
}

}  // namespace
