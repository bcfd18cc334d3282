// Speed of the trace logger. Every figure is printed beside the baseline of
// the same run: raw SQLite inserts of trace rows (one prepared statement, one
// transaction) and a raw select of every row ordered by time.
//
//   kvdtrace_bench [rows for the queries]   (default 5000000)
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kvdstore/services.h"
#include "kvdtrace/trace_logger.h"

using namespace QVN::KVD;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The least a TraceLogger needs to run alone: the getters give null or 0, and the logger's own
// messages go to stderr, apart from the figures on stdout.
class Services : public StoreServices {
 public:
  DataBase* GetDataBase() override { return nullptr; }
  CoreImpl* GetCore() override { return nullptr; }
  QVN::CTimerThread* GetTimerThread() override { return nullptr; }
  std::int32_t GetLogLevel() override { return 0; }
  void WriteTrace(std::int32_t, const std::string& text) override { std::fprintf(stderr, "log: %s\n", text.c_str()); }
};

// Rows pick a name by index modulo 4, so each name gets a quarter of them. The strings live as
// long as the program, which the SQLITE_STATIC binding relies on.
const char* const kNames[] = {"KVD_1.0", "VexlorScanSrv_1.0", "pop3gate_1.0", "smtpgate_1.0"};

// One row in seven holds "keep-alive" and "session", the others "request" and "client". Text(14)
// ends in "session 14", Text(15) in "client 15". The text filters in main depend on these words.
std::string Text(std::size_t i) {
  return (i % 7 == 0 ? "keep-alive check of session " : "request handled for client ") + std::to_string(i);
}

// The batch case times the write done by Stop, so savePeriod must not run out while its traces are
// being added. archiveSize is the largest 64-bit value, so no file size can exceed it.
TraceLogger::Options Options(const std::string& dir) {
  TraceLogger::Options o;
  o.directory = dir;
  o.savePeriod = 1000000;
  o.sizeCheckPeriod = 1000000;
  o.archiveSize = ~0ull;
  return o;
}

// A fresh trace database with the logger's own tables.
void Fresh(Services& s, const std::string& dir) {
  // On the first call there is no file yet; the failed remove is harmless. Starting and stopping a
  // logger then creates the tables the raw insert needs.
  std::remove((dir + "/kvdtracedb").c_str());
  TraceLogger l(&s, Options(dir));
  l.Start();
  l.Stop();
}

// Leaves its n rows in the database, and main runs the queries on what the last call wrote.
double RawInsertRate(Services& s, const std::string& dir, std::size_t n) {
  Fresh(s, dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/kvdtracedb").c_str(), &db);
  auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tracetable VALUES (NULL, ?, ?, ?, ?);", -1, &st, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text = Text(i);
    // Ten rows in a row share one time: rows 20 to 29 all get 1000002. The time range in main is
    // worked out from this.
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(1000000 + i / 10));
    // Levels run from -3 to 3. Level -3 falls on the rows where i % 7 is 0, which are the
    // "keep-alive" rows of Text.
    sqlite3_bind_int(st, 2, static_cast<int>(i % 7) - 3);
    sqlite3_bind_text(st, 3, kNames[i % 4], -1, SQLITE_STATIC);
    // SQLite has to copy this text, because the string is gone at the end of each pass while the
    // binding stays.
    sqlite3_bind_text(st, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // The commit lies inside the timed part, so the rate includes writing the transaction out.
  sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  double secs = Seconds(t0);
  sqlite3_close(db);
  return n / secs;
}

// Rows a query has to read: those of its time range (the index finds them),
// else the whole table.
std::size_t RowsRead(const std::string& dir, const QVN::KVD::TraceQuery& q, std::size_t all) {
  // Without a time bound the whole table counts as read, whatever the other filters are.
  if (q.fromTime == 0 && q.toTime == 0) return all;
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/kvdtracedb").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM tracetable WHERE tracetime >= ? AND tracetime <= ?;", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(q.fromTime));
  // A toTime of 0 means no upper end. Both bounds are inclusive.
  sqlite3_bind_int64(st, 2, q.toTime ? static_cast<sqlite3_int64>(q.toTime) : INT64_MAX);
  std::size_t n = sqlite3_step(st) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(st, 0)) : all;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

double RawSelectRate(const std::string& dir, std::size_t& rows) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/kvdtracedb").c_str(), &db);
  sqlite3_stmt* st = nullptr;
  auto t0 = Clock::now();
  sqlite3_prepare_v2(db, "SELECT tracetime, traceloglevel, instancename, tracevalue FROM tracetable ORDER BY tracetime;",
                     -1, &st, nullptr);
  rows = 0;
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Asking for the size of the text makes the select fetch that column too, as a query of the
    // logger must.
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 3));
    ++rows;
  }
  sqlite3_finalize(st);
  double secs = Seconds(t0);
  sqlite3_close(db);
  // An empty table gives 0, which main takes as "no baseline" and prints as ratio 0.
  return bytes ? rows / secs : 0;
}

void Print(const char* what, double rate, double baseline, const char* base) {
  std::printf("%-46s %14.0f rows/s  baseline %14.0f %-12s ratio %.4f\n", what, rate, baseline, base,
              baseline > 0 ? rate / baseline : 0);
}

// Adds up the sizes of the lists it is handed, so a result may arrive in several calls. Each query
// needs a new Counter.
struct Counter : GetTraceHandler {
  void OnTraces(std::uint32_t, TraceList* traces, std::uint8_t) override { rows += traces->Size(); }
  std::size_t rows = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t queryRows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000000;
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/kvdtrace_bench.XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) return 1;
  const std::string dir = made;
  Services s;

  const std::size_t batch = 100000;
  const double raw = RawInsertRate(s, dir, batch);
  std::printf("raw SQLite insert of %zu trace rows: %.0f rows/s\n", batch, raw);

  // AddTrace from 16 threads: two appends in memory per trace.
  {
    Fresh(s, dir);
    TraceLogger logger(&s, Options(dir));
    logger.Start();
    const int threads = 16;
    const std::size_t each = 62500;
    std::vector<std::thread> pool;
    // The time includes starting and joining the threads. It is read before Stop, so the write
    // that Stop causes is left out.
    auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (std::size_t i = 0; i < each; ++i) logger.AddTrace(1000000 + i, 2, kNames[t % 4], "worker line");
      });
    for (auto& th : pool) th.join();
    Print("AddTrace, 16 threads (1000000 traces)", threads * each / Seconds(t0), raw, "raw insert");
    logger.Stop();
  }

  // One batch of 100000 traces written by the logger's thread.
  {
    Fresh(s, dir);
    TraceLogger logger(&s, Options(dir));
    logger.Start();
    // The same times, levels, names and texts as in RawInsertRate, so both rates are for equal
    // rows.
    for (std::size_t i = 0; i < batch; ++i) logger.AddTrace(1000000 + i / 10, static_cast<int>(i % 7) - 3,
                                                            kNames[i % 4], Text(i));
    auto t0 = Clock::now();
    logger.Stop();  // the thread's end writes the batch
    Print("batch of 100000 traces written", batch / Seconds(t0), raw, "raw insert");
  }

  // Queries over a large database, one per filter kind.
  const double rawFill = RawInsertRate(s, dir, queryRows);
  std::printf("raw SQLite insert of %zu trace rows: %.0f rows/s\n", queryRows, rawFill);
  std::size_t all = 0;
  const double rawSelect = RawSelectRate(dir, all);
  std::printf("raw SQLite select of %zu rows by time: %.0f rows/s\n", all, rawSelect);
  {
    // No Fresh here: the logger opens the database just filled by RawInsertRate.
    TraceLogger logger(&s, Options(dir));
    logger.Start();
    struct Kind {
      const char* what;
      TraceQuery q;
    };
    std::vector<Kind> kinds(7);
    kinds[0].what = "query, no filter";
    kinds[1].what = "query, time range (middle half)";
    // With ten rows per time, 5000000 rows cover 1000000 to 1499999. A quarter of that is
    // queryRows / 40, so the range runs from 1125000 to 1375000, about half the rows.
    kinds[1].q.fromTime = 1000000 + queryRows / 40;
    kinds[1].q.toTime = 1000000 + queryRows * 3 / 40;
    kinds[2].what = "query, levels 0 and -3";
    // These levels belong to i % 7 of 3 and 0, two rows in seven.
    kinds[2].q.levels = {0, -3};
    kinds[3].what = "query, instance name";
    kinds[3].q.instanceNames = {"VexlorScanSrv_1.0"};
    kinds[4].what = "query, included text";
    kinds[4].q.includedTexts = {"keep-alive"};
    kinds[5].what = "query, excluded text";
    kinds[5].q.excludedTexts = {"keep-alive"};
    kinds[6].what = "query, every filter";
    kinds[6].q = kinds[1].q;
    // Levels 0 to 2 leave out the "keep-alive" rows, which all have level -3, so "session" occurs
    // in no row of these levels.
    kinds[6].q.levels = {0, 1, 2};
    kinds[6].q.instanceNames = {"KVD_1.0", "pop3gate_1.0"};
    kinds[6].q.includedTexts = {"request", "session"};
    // This text stands in the "client" rows whose number begins with 1, such as 1250001.
    kinds[6].q.excludedTexts = {"client 1"};
    for (auto& k : kinds) {
      // Counted before the clock starts, so the extra select does not weigh on the query.
      const std::size_t read = RowsRead(dir, k.q, all);
      Counter c;
      auto t0 = Clock::now();
      // The count is printed right after this call, so the figure relies on the handler having had
      // every list by the time it returns.
      logger.GetTraces(k.q, &c);
      double secs = Seconds(t0);
      // Rows read per second: the whole table for a full scan, the range for an indexed one.
      std::printf("%-34s %9zu rows in %7.3f s, %9zu read, %12.0f read rows/s  baseline %12.0f raw select  ratio %.2f\n",
                  k.what, c.rows, secs, read, read / secs, rawSelect, rawSelect > 0 ? read / secs / rawSelect : 0);
    }
    logger.Stop();
  }
  // The database goes first, because rmdir removes only an empty directory.
  std::remove((dir + "/kvdtracedb").c_str());
  ::rmdir(dir.c_str());
  return 0;
}
