// Registry value reads and writes (open key, query or set, close) against the
// same work done with plain prepared SQLite statements on one table in the same
// kind of file. Prints registry/baseline ratios (above 1: the registry is slower).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "registry/registry.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the mean seconds of one complete SetDword call, taken over n calls. Each pass writes a
// new number, so no pass repeats the value that is already stored.
double RegistryWrites(int n) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Bench\\Key", u"Value", i);
  return Seconds(t0) / n;
}

// Reads the value that RegistryWrites left behind, so main has to run the writes first.
double RegistryReads(int n) {
  DWORD v = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Bench\\Key", u"Value", &v);
  return Seconds(t0) / n;
}

struct Baseline {
  sqlite3* db = nullptr;
  explicit Baseline(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 30000);
    // In WAL mode with synchronous=NORMAL a commit does not sync the log to disk each time, so the
    // baseline measures SQLite's work more than the disk's.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS v(k TEXT, n TEXT, d BLOB, PRIMARY KEY(k, n))",
                 nullptr, nullptr, nullptr);
  }
  ~Baseline() { sqlite3_close(db); }
  double Writes(int n) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO v VALUES('software\\bench\\key', 'value', ?)", -1, &st, nullptr);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Each pass is a transaction of its own, and IMMEDIATE takes the write lock at the start, so
      // a pass pays for a full commit.
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_blob(st, 1, &i, sizeof i, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A statement must be reset before it can be bound and run again.
      sqlite3_reset(st);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    double s = Seconds(t0) / n;
    // sqlite3_close refuses a connection that still has open statements.
    sqlite3_finalize(st);
    return s;
  }
  double Reads(int n) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT d FROM v WHERE k='software\\bench\\key' AND n='value'", -1, &st, nullptr);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    double s = Seconds(t0) / n;
    sqlite3_finalize(st);
    return s;
  }
};

void Row(const char* name, double reg, double base) {
  // Seconds become microseconds: 0.000012 against 0.000006 prints 12.00, 6.00 and 2.00.
  std::printf("%-28s %10.2f us %10.2f us %8.2f\n", name, reg * 1e6, base * 1e6, reg / base);
}

}  // namespace

int main() {
  testkit::TempRoot root;
  const int kWrites = 2000, kReads = 20000;
  Baseline base(root / "baseline.db");
  std::printf("%-28s %13s %13s %8s\n", "case", "registry", "baseline", "ratio");
  // Writes come before reads in both cases, because the reads look up what the writes stored.
  double rw = RegistryWrites(kWrites), bw = base.Writes(kWrites);
  Row("write one DWORD", rw, bw);
  double rr = RegistryReads(kReads), br = base.Reads(kReads);
  Row("read one DWORD", rr, br);
  std::printf("goal: a read <= 2.00x the plain select: %.2fx, %s\n", rr / br, rr <= 2 * br ? "met" : "not met");
  return 0;
}
