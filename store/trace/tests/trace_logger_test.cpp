// The trace logger against real SQLite files in a private runtime root.
#include "trace_fixture.h"

using namespace kvdtracetest;
using QVN::KVD::GetTraceHandler;
using QVN::KVD::Trace;
using QVN::KVD::TraceList;
using QVN::KVD::TraceLogger;
using QVN::KVD::TraceQuery;

namespace {

// 7 is the code of a refused start, here for a logger that runs already and for one that has been
// stopped.
TEST_F(KvdTraceLoggerTest, CreatesTheDatabaseAndRefusesASecondStart) {
  Make();
  ASSERT_EQ(0u, logger->Start());
  EXPECT_EQ(7u, logger->Start());
  auto tables = kvdtest::Query(Db(), "SELECT name FROM sqlite_master ORDER BY name;");
  // SQLite itself adds sqlite_sequence for a table with an AUTOINCREMENT key.
  EXPECT_EQ((std::vector<std::string>{"sqlite_sequence", "traceindex", "tracetable"}), tables);
  logger->Stop();
  // A stopped logger does not start again on the same object.
  EXPECT_EQ(7u, logger->Start());
}

TEST_F(KvdTraceLoggerTest, BatchesAreWrittenByTheTimerAndTheRestAtStop) {
  Make();
  ASSERT_EQ(0u, logger->Start());
  logger->AddTrace(100, 2, "KVD_1.0", "first");
  // A negative level and single quotes in both the name and the text must come back unchanged.
  logger->AddTrace(101, -3, "O'Brien_1.0", "it's quoted");
  ASSERT_TRUE(WaitRows(2));
  EXPECT_EQ((std::vector<std::string>{"100|2|KVD_1.0|first", "101|-3|O'Brien_1.0|it's quoted"}),
            kvdtest::Query(Db(), "SELECT tracetime, traceloglevel, instancename, tracevalue FROM tracetable "
                                 "ORDER BY traceid;"));
  // Traces queued just before the stop are written by the thread's end.
  options.savePeriod = 1000000;
  logger->Stop();
  logger.reset();
  Make();
  // The second logger opens the same file and adds to it. With the long save period these five
  // traces reach it through Stop, which makes 2 + 5 = 7 rows.
  ASSERT_EQ(0u, logger->Start());
  for (int i = 0; i < 5; ++i) logger->AddTrace(200 + i, 1, "A_1.0", "late");
  logger->Stop();
  EXPECT_EQ(7u, Rows(Db()));
}

TEST_F(KvdTraceLoggerTest, QueryFilters) {
  Make();
  ASSERT_EQ(0u, logger->Start());
  struct Line {
    std::uint64_t time;
    int level;
    const char* name;
    const char* text;
  };
  // The two lines of time 25 are inserted last, so an answer in insert order would fail the first
  // case. "100%" and "100x", like "a_b" and "axb", differ just where a LIKE wildcard would match
  // both.
  const Line lines[] = {
      {10, 0, "KVD_1.0", "error one"},       {20, -3, "KVD_1.0", "User 'root' audit"},
      {30, 2, "Scan_1.0", "keep-alive sent"}, {40, 3, "Scan_1.0", "Keep-Alive answered"},
      {50, 1, "O'Neil_1.0", "100% done"},     {60, 2, "Scan_1.0", "100x done"},
      {70, 2, "Scan_1.0", "a_b literal"},     {80, 2, "Scan_1.0", "axb literal"},
      {25, 1, "KVD_1.0", "same time a"},      {25, 1, "KVD_1.0", "same time b"},
  };
  for (auto& l : lines) logger->AddTrace(l.time, l.level, l.name, l.text);
  ASSERT_TRUE(WaitRows(10));

  struct Case {
    const char* what;
    TraceQuery query;
    std::vector<std::string> texts;
  };
  // Each case starts from a default query, which filters nothing.
  auto q = [] { return TraceQuery(); };
  std::vector<Case> cases;
  cases.push_back({"no filter, by time, ties in insert order", q(),
                   {"error one", "User 'root' audit", "same time a", "same time b", "keep-alive sent",
                    "Keep-Alive answered", "100% done", "100x done", "a_b literal", "axb literal"}});
  {
    TraceQuery t = q();
    t.levels = {0, -3};
    cases.push_back({"levels", t, {"error one", "User 'root' audit"}});
  }
  {
    TraceQuery t = q();
    t.fromTime = 60;
    cases.push_back({"from time alone", t, {"100x done", "a_b literal", "axb literal"}});
  }
  {
    TraceQuery t = q();
    t.fromTime = 20;
    t.toTime = 30;
    cases.push_back({"both bounds inclusive", t, {"User 'root' audit", "same time a", "same time b", "keep-alive sent"}});
  }
  {
    TraceQuery t = q();
    t.toTime = 10;
    cases.push_back({"to time alone", t, {"error one"}});
  }
  {
    // Both filters must hold: KVD_1.0 alone would also give "error one", but its level 0 is not in
    // the list.
    TraceQuery t = q();
    t.instanceNames = {"O'Neil_1.0", "KVD_1.0"};
    t.levels = {-3, 1};
    cases.push_back({"names and levels together", t, {"User 'root' audit", "same time a", "same time b", "100% done"}});
  }
  {
    TraceQuery t = q();
    t.includedTexts = {"KEEP-alive"};
    cases.push_back({"included text ignores ASCII case", t, {"keep-alive sent", "Keep-Alive answered"}});
  }
  {
    TraceQuery t = q();
    t.includedTexts = {"100%"};
    cases.push_back({"percent sign is literal", t, {"100% done"}});
  }
  {
    TraceQuery t = q();
    t.includedTexts = {"a_b"};
    cases.push_back({"underscore is literal", t, {"a_b literal"}});
  }
  {
    // Pasted into the SQL unescaped, this text would end the string and match every row.
    TraceQuery t = q();
    t.includedTexts = {"' OR 1=1 --"};
    cases.push_back({"quote in a text stays a text", t, {}});
  }
  {
    // One match is enough to drop a row: "keep-alive" takes two, "literal" two and "time" two,
    // which leaves 4 of the 10.
    TraceQuery t = q();
    t.excludedTexts = {"keep-alive", "literal", "time"};
    cases.push_back({"excluded texts, every one", t, {"error one", "User 'root' audit", "100% done", "100x done"}});
  }
  {
    // Included texts are alternatives: "done" finds two rows and "audit" one. The excluded "%"
    // then drops "100% done", again as a plain character.
    TraceQuery t = q();
    t.includedTexts = {"done", "audit"};
    t.excludedTexts = {"%"};
    cases.push_back({"included any, excluded all", t, {"User 'root' audit", "100x done"}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Collector col;
    // The answer must carry the number of its query.
    c.query.sequence = 42;
    logger->GetTraces(c.query, &col);
    EXPECT_EQ(c.texts, col.Texts());
    // At most 10 rows match, which fit in one batch, so the first is also the last. The assertion
    // guards the indexing below it.
    ASSERT_EQ(1u, col.lasts.size());
    EXPECT_EQ(1, col.lasts[0]);
    EXPECT_EQ(42u, col.sequences[0]);
  }
  // The cases above compare texts alone; this query checks that time, level and name come back
  // too.
  Collector one;
  TraceQuery t = q();
  t.instanceNames = {"O'Neil_1.0"};
  logger->GetTraces(t, &one);
  ASSERT_EQ(1u, one.rows.size());
  EXPECT_EQ(50u, one.rows[0].time);
  EXPECT_EQ(1, one.rows[0].level);
  EXPECT_EQ("O'Neil_1.0", one.rows[0].name);
}

TEST_F(KvdTraceLoggerTest, AnswersComeInBatchesOfAHundred) {
  Make();
  ASSERT_EQ(0u, logger->Start());
  // 200 lines of level 2 and 50 of level 0, so that one filter ends exactly on a full batch.
  for (int i = 0; i < 250; ++i) logger->AddTrace(1000 + i, i < 200 ? 2 : 0, "KVD_1.0", "line " + std::to_string(i));
  ASSERT_TRUE(WaitRows(250));
  struct Case {
    std::vector<std::int32_t> levels;
    std::vector<std::size_t> sizes;
  };
  // 250 rows end in a short batch of 50. 200 rows fill two batches and are closed by an empty
  // third one, and no match at all still gives one empty batch.
  const Case cases[] = {{{}, {100, 100, 50}}, {{2}, {100, 100, 0}}, {{3}, {0}}};
  for (auto& c : cases) {
    Collector col;
    TraceQuery t;
    t.levels = c.levels;
    logger->GetTraces(t, &col);
    EXPECT_EQ(c.sizes, col.sizes);
    // Just the final batch carries the mark, so a reader knows when the answer is complete.
    std::vector<std::uint8_t> lasts(c.sizes.size(), 0);
    lasts.back() = 1;
    EXPECT_EQ(lasts, col.lasts);
  }
}

// A query finds the records taken before it, also those no timed save has written yet.
TEST_F(KvdTraceLoggerTest, AQueryFindsWhatNoSaveHasWrittenYet) {
  // With this period no timed save comes during the test, so the query has to bring the waiting
  // records in by itself.
  options.savePeriod = 1000000;
  Make();
  ASSERT_EQ(0u, logger->Start());
  logger->AddTrace(300, -2, "VexlorIncidentsRegistrator_1.0", "just blocked");
  logger->AddTrace(301, 2, "KVD_1.0", "other");
  Collector col;
  TraceQuery t;
  t.levels = {-2};
  logger->GetTraces(t, &col);
  EXPECT_EQ(col.Texts(), std::vector<std::string>{"just blocked"});
  logger->Stop();
  // Both traces are there once: what the query needed is not written a second time at the stop.
  EXPECT_EQ(2u, Rows(Db()));
}

TEST_F(KvdTraceLoggerTest, QueryAnswersWithoutARunningDatabase) {
  Make();
  // Not started: the caller still gets its final batch.
  Collector before;
  logger->GetTraces(TraceQuery(), &before);
  EXPECT_EQ((std::vector<std::uint8_t>{1}), before.lasts);
  EXPECT_EQ((std::vector<std::size_t>{0}), before.sizes);
  ASSERT_EQ(0u, logger->Start());
  logger->Stop();
  Collector after;
  // A stopped logger must answer as well, or a caller waiting for the last batch would hang.
  logger->GetTraces(TraceQuery(), &after);
  EXPECT_EQ((std::vector<std::uint8_t>{1}), after.lasts);
}

TEST_F(KvdTraceLoggerTest, LiveFeedHandsOutOneListPerTick) {
  // The lists arrive on another thread than the test's, hence the lock around texts and calls.
  struct Listener : QVN::KVD::TraceEventsListener {
    void OnTraceList(TraceList* list) override {
      std::lock_guard<std::mutex> g(m);
      for (std::size_t i = 0; i < list->Size(); ++i) texts.push_back(list->At(i)->GetText());
      ++calls;
    }
    std::mutex m;
    std::vector<std::string> texts;
    int calls = 0;
  } a, b;
  Make();
  logger->AddListener(&a);
  logger->AddListener(&b);
  ASSERT_EQ(0u, logger->Start());
  logger->AddTrace(1, 2, "KVD_1.0", "tick one");
  // Waiting here puts the two traces into different ticks; added together they could share one
  // list, and the count of 2 calls at the end would not hold.
  ASSERT_TRUE(testkit::WaitFor([&] { std::lock_guard<std::mutex> g(b.m); return b.texts.size() == 1; }, kWait));
  logger->RemoveListener(&b);
  logger->RemoveListener(&b);  // not registered any more: nothing happens
  logger->AddTrace(2, 2, "KVD_1.0", "tick two");
  ASSERT_TRUE(testkit::WaitFor([&] { std::lock_guard<std::mutex> g(a.m); return a.texts.size() == 2; }, kWait));
  logger->Stop();
  std::lock_guard<std::mutex> ga(a.m), gb(b.m);
  EXPECT_EQ((std::vector<std::string>{"tick one", "tick two"}), a.texts);
  EXPECT_EQ((std::vector<std::string>{"tick one"}), b.texts);
  // Empty ticks call nobody.
  EXPECT_EQ(2, a.calls);
}

TEST_F(KvdTraceLoggerTest, ArchiveNameHasTheLocalTimeWithFullStops) {
  std::tm t{};
  // tm counts years from 1900 and months from 0, so 1 is February. With tm_isdst at -1 mktime
  // works out summer time itself, and the name comes out the same in any time zone.
  t.tm_year = 2013 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  std::string name;
  ASSERT_TRUE(TraceLogger::FormatArchiveName(std::mktime(&t), name));
  EXPECT_EQ("Tue Feb 05 14.03.07 2013.kvdtracedb", name);
}

TEST_F(KvdTraceLoggerTest, FailedArchivingKeepsWritingBatches) {
  // Folders named like the next archives make the rename fail.
  std::time_t now = std::time(nullptr);
  // One folder for each second from now - 2 to now + 59, which outlasts the 30 seconds of kWait. A
  // file can't be renamed onto a folder.
  for (std::time_t t = now - 2; t < now + 60; ++t) {
    std::string name;
    ASSERT_TRUE(TraceLogger::FormatArchiveName(t, name));
    std::string path = dir + "/" + name;
    ::mkdir(path.c_str(), 0755);
    ::mkdir((path + "/inside").c_str(), 0755);
  }
  // Any database is larger than one byte, so the first size check already tries to archive.
  options.archiveSize = 1;
  options.sizeCheckPeriod = 5;
  Make();
  ASSERT_EQ(0u, logger->Start());
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return services.HasLine("Unexpected error while trace database archiving. Description: \""); }, kWait));
  // The logger must still hold an open, writable database after the failed rename, and queries
  // must still work on it.
  for (int i = 0; i < 3; ++i) logger->AddTrace(i, 2, "KVD_1.0", "after failure");
  ASSERT_TRUE(WaitRows(3));
  Collector col;
  logger->GetTraces(TraceQuery(), &col);
  EXPECT_EQ(3u, col.rows.size());
  bool fatal = false;
  // The failure has to be logged with level -1.
  for (auto& l : services.Lines()) fatal = fatal || l.first == -1;
  EXPECT_TRUE(fatal);
}

TEST_F(KvdTraceLoggerTest, UnusableFilesGiveAClearErrorAtStart) {
  // 4096 letters don't form an SQLite header, so the file opens but can't be read as a database.
  testkit::WriteFile(Db(), std::string(4096, 'g'));
  Make();
  EXPECT_EQ(7u, logger->Start());
  EXPECT_TRUE(services.HasLine("cannot be used"));
  logger.reset();
  ::remove(Db().c_str());
  ASSERT_EQ(0, ::mkdir(Db().c_str(), 0755));
  Make();
  EXPECT_EQ(7u, logger->Start());
  // A folder in place of the file may fail at the open or at the first use, so either message will
  // do.
  EXPECT_TRUE(services.HasLine("Cannot open trace database") || services.HasLine("cannot be used"));
}

TEST_F(KvdTraceLoggerTest, ALockedDatabaseLosesNoTrace) {
  // The blocked write gives up quickly instead of waiting for the lock.
  options.busyTimeoutMs = 50;
  Make();
  ASSERT_EQ(0u, logger->Start());
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Db().c_str(), &other));
  // An exclusive transaction on a second connection keeps the logger from writing until the
  // COMMIT.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  logger->AddTrace(1, 2, "KVD_1.0", "while locked");
  // The lock is held until a write has really failed; released earlier, the test could pass
  // without any failure.
  ASSERT_TRUE(testkit::WaitFor([&] { return services.HasLine("Cannot write"); }, kWait));
  sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  logger->AddTrace(2, 2, "KVD_1.0", "after unlock");
  ASSERT_TRUE(WaitRows(2));
  // The order by traceid shows that the failed batch was kept and written ahead of the later
  // trace.
  EXPECT_EQ((std::vector<std::string>{"while locked", "after unlock"}),
            kvdtest::Query(Db(), "SELECT tracevalue FROM tracetable ORDER BY traceid;"));
  // The batch's rows can be read before its writer has logged that it succeeded.
  EXPECT_TRUE(testkit::WaitFor([&] { return services.HasLine("written to the trace database again"); }, kWait));
}

}  // namespace
