// Speed and memory of the store's core. A ratio is printed only against a
// baseline of the same work in the same run: the commit of a batch against
// raw SQLite inserts of the same rows (one maintable and one valuestable row
// per variable, one prepared statement each, one transaction), the load of the
// stored variables against raw SQLite reads of those rows. Memory, lookups and
// in-memory sets have no such baseline and are printed as they are.
//
//   kvdstore_bench [variables]   (default 1000000)
#include <sqlite3.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kvdstore/core_impl.h"
#include "kvdstore/database.h"
#include "kvdstore/services.h"

using namespace QVN::KVD;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Reads the second field of statm, the resident set in pages, and scales it by the page size. An
// unreadable or malformed file gives 0, so a caller cannot tell that from a real figure.
long RssBytes() {
  long pages = 0, rss = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return rss * sysconf(_SC_PAGESIZE);
}

// The least a DataBase and a CoreImpl need to find each other. Both pointers stay null until Store
// fills them in, neither is owned here, and there is no timer thread.
class Services : public StoreServices {
 public:
  DataBase* GetDataBase() override { return db; }
  CoreImpl* GetCore() override { return core; }
  QVN::CTimerThread* GetTimerThread() override { return nullptr; }
  std::int32_t GetLogLevel() override { return 0; }
  void WriteTrace(std::int32_t, const std::string& text) override { std::fprintf(stderr, "log: %s\n", text.c_str()); }
  DataBase* db = nullptr;
  CoreImpl* core = nullptr;
};

// One database and one core wired through the same Services. Member order matters: destruction
// runs in reverse, so core goes first, then db, and s, whose address both were given, goes last.
struct Store {
  explicit Store(const std::string& file) {
    DataBase::Options o;
    o.file = file;
    db = std::make_unique<DataBase>(&s, o);
    s.db = db.get();
    core = std::make_unique<CoreImpl>(&s);
    s.core = core.get();
  }
  // The database is opened before the core initializes; if Open returns nonzero, Init is not
  // called.
  bool Start() { return db->Open() == 0 && core->Init() == 0; }
  Services s;
  std::unique_ptr<DataBase> db;
  std::unique_ptr<CoreImpl> core;
};

// Spreads variables over groups of 1000, so index 1234 becomes /Bench_1.0/G1/v234. RawInsertRate
// builds the same names by hand, so the two must be changed together.
std::string VarPath(std::size_t i) {
  return "/Bench_1.0/G" + std::to_string(i / 1000) + "/v" + std::to_string(i % 1000);
}

// The baseline: the same rows written straight through SQLite.
double RawInsertRate(const std::string& file, std::size_t n) {
  // Starts from an empty file. Opening and closing a Store on it first leaves the tables that the
  // inserts below rely on, and that setup stays outside the measured time.
  std::remove(file.c_str());
  Store st(file);
  if (!st.Start()) return 0;
  st.db->Close();
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  sqlite3_stmt* m = nullptr;
  sqlite3_stmt* v = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO maintable VALUES (?, ?, ?, ?, ?);", -1, &m, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO valuestable VALUES (?, 0, 0, ?, 0, 0, 0, 0.0, 0.0, 0, 0, 0, 0, 0);", -1, &v,
                     nullptr);
  // Ids are incremented before use, so 1 is kept as the parent of the application group: Bench_1.0
  // gets 2, G0 gets 3 and its v0 gets 4.
  std::uint64_t id = 1;
  // Rounds up so that a partly filled last group counts: 1500 variables need 2 groups.
  const std::size_t groups = (n + 999) / 1000;
  // Inserts a group row: 1 in the third column, where variables carry 2, and 0 in the fifth, where
  // variables carry their value id.
  auto group = [&](std::uint64_t gid, std::uint64_t parent, const std::string& name) {
    sqlite3_bind_int64(m, 1, gid);
    sqlite3_bind_int64(m, 2, parent);
    sqlite3_bind_int(m, 3, 1);
    sqlite3_bind_text(m, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m, 5, 0);
    sqlite3_step(m);
    sqlite3_reset(m);
  };
  group(++id, 1, "Bench_1.0");
  std::uint64_t app = id;
  std::uint64_t valueId = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    group(++id, app, "G" + std::to_string(g));
    std::uint64_t gid = id;
    // The second condition cuts the last group short: with n = 1500, group 1 ends after k = 499.
    for (std::size_t k = 0; k < 1000 && g * 1000 + k < n; ++k) {
      std::string name = "v" + std::to_string(k);
      sqlite3_bind_int64(m, 1, ++id);
      sqlite3_bind_int64(m, 2, gid);
      sqlite3_bind_int(m, 3, 2);
      sqlite3_bind_text(m, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      // The same valueId goes into the maintable row here and the valuestable row below, which
      // ties the two together.
      sqlite3_bind_int64(m, 5, ++valueId);
      sqlite3_step(m);
      sqlite3_reset(m);
      sqlite3_bind_int64(v, 1, valueId);
      sqlite3_bind_int64(v, 2, static_cast<std::int64_t>(k));
      sqlite3_step(v);
      sqlite3_reset(v);
    }
  }
  sqlite3_finalize(m);
  sqlite3_finalize(v);
  // The commit belongs to the measured time, since it ends the single transaction holding all the
  // rows.
  sqlite3_exec(db, "COMMIT TRANSACTION;", nullptr, nullptr, nullptr);
  double s = Seconds(t0);
  sqlite3_close(db);
  // Counts variables, although each one costs two inserts, so the rate compares directly with the
  // per-variable rates in main.
  return static_cast<double>(n) / s;
}

class CountingListener : public Events {
 public:
  std::uint64_t n = 0;
  std::uint32_t OnChanging(std::uint32_t, Entity*, Entity*, void*, std::uint8_t) override { return 0; }
  void OnChange(std::uint32_t, Entity*, Entity*, void*, std::uint8_t) override { ++n; }
};

// baseline: the rate of the same work done straight through SQLite, 0 for none.
void Line(const char* what, double value, const char* unit, double baseline = 0, const char* of = "") {
  if (baseline > 0)
    std::printf("%-44s %14.1f %-10s  baseline %12.0f rows/s (%s)  ratio %.2f\n", what, value, unit, baseline, of,
                value / baseline);
  else
    std::printf("%-44s %14.1f %-10s\n", what, value, unit);
}

// The baseline of a load: every row of both tables read through SQLite.
double RawReadRate(const std::string& file, std::size_t n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 0;
  auto t0 = Clock::now();
  std::size_t rows = 0;
  for (const char* sql : {"SELECT * FROM maintable;", "SELECT * FROM valuestable;"}) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // Touches every column of the row, so that the baseline does not consist of stepping alone.
      for (int c = 0, cols = sqlite3_column_count(st); c < cols; ++c) sqlite3_column_value(st, c);
      ++rows;
    }
    sqlite3_finalize(st);
  }
  double s = Seconds(t0);
  sqlite3_close(db);
  // Again per variable and not per row, to match the load figure; rows only tells whether anything
  // was read.
  return rows ? static_cast<double>(n) / s : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t big = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  // mkdtemp fills in the X characters in place and returns this same buffer, so tmpl has to
  // outlive dir.
  char tmpl[] = "/tmp/kvdbenchXXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string file = std::string(dir) + "/kvddb";
  const std::string work = std::string(dir) + "/work";

  // Must run first: it leaves behind the file that the raw read and the load below both use.
  const double raw = RawInsertRate(file, big);
  std::printf("baseline: raw SQLite insert of %zu variables: %.0f rows/s\n", big, raw);
  const double rawRead = RawReadRate(file, big);
  std::printf("baseline: raw SQLite read of the same %zu variables: %.0f rows/s\n", big, rawRead);

  // Load time of the file the baseline wrote.
  {
    auto t0 = Clock::now();
    Store st(file);
    bool ok = st.Start();
    double s = Seconds(t0);
    if (!ok) std::printf("load failed\n");
    Line(("load " + std::to_string(big) + " stored variables").c_str(), big / s, "rows/s", rawRead, "raw reads");
    std::printf("  load time %.3f s\n", s);
    st.db->Close();
  }

  // Memory per variable: the tree alone (database writes are queued elsewhere and transient).
  for (std::size_t n : {std::size_t(100000), big}) {
    // Hands freed heap pages back to the system; otherwise the new tree could reuse memory already
    // counted in before and look smaller than it is.
    malloc_trim(0);
    long before = RssBytes();
    {
      // Null services mean that no database is attached to this core.
      CoreImpl core(nullptr);
      core.Init();
      TreeLock lock(core.GetLock());
      for (std::size_t i = 0; i < n; ++i) {
        VariablePtr v;
        core.CreateVariable(VarPath(i), VT_INT32, 0, &v, lock, nullptr);
        v->SetInt32(static_cast<std::int32_t>(i), nullptr, 0);
      }
      // Taken while core is still in scope, so the whole tree is resident.
      long after = RssBytes();
      Line(("memory per variable, " + std::to_string(n) + " variables").c_str(),
           static_cast<double>(after - before) / n, "bytes");
    }
    malloc_trim(0);
  }

  // Lookups and sets on a tree of 100,000 variables.
  {
    const std::size_t n = 100000;
    std::remove(work.c_str());
    Store st(work);
    st.Start();
    // Paths are built ahead so that string formatting does not count in the timed loops.
    std::vector<std::string> paths;
    paths.reserve(n);
    {
      // The inner scope releases the tree lock before the lookups take their own.
      TreeLock lock(st.core->GetLock());
      for (std::size_t i = 0; i < n; ++i) {
        paths.push_back(VarPath(i));
        VariablePtr v;
        st.core->CreateVariable(paths.back(), VT_INT32, 0, &v, lock, nullptr);
        v->SetInt32(0, nullptr, 0);
      }
    }
    {
      const std::size_t ops = 2000000;
      std::size_t found = 0;
      auto t0 = Clock::now();
      for (std::size_t i = 0; i < ops; ++i) {
        boost::shared_lock<TreeMutex> l(st.core->GetLock());
        EntityPtr e;
        // 7919 shares no factor with 100000, so the index jumps between groups yet visits each
        // path once per 100000 steps: i = 1 gives 7919, i = 13 gives 2947. Over all operations
        // each path is looked up 20 times.
        found += st.core->FindEntity(paths[(i * 7919) % n], &e) == 0;
      }
      double s = Seconds(t0);
      Line("lookup by path", s * 1e9 / ops, "ns/op");
      if (found != ops) std::printf("  lookups missed: %zu\n", ops - found);
    }
    for (int listeners : {0, 10}) {
      // Sized once and never grown, because the root group is handed the elements' addresses; they
      // are removed again before the vector goes away.
      std::vector<CountingListener> ls(listeners);
      for (auto& l : ls) st.core->GetRootGroup()->AddListener(&l);
      const std::size_t ops = 300000;
      auto t0 = Clock::now();
      for (std::size_t i = 0; i < ops; ++i) {
        TreeLock lock(st.core->GetLock());
        VariablePtr v;
        st.core->CreateVariable(paths[(i * 7919) % n], VT_INT32, 0, &v, lock, nullptr);
        // Tree lock first, then the variable's own. Being declared last, vl is released before v
        // and the tree lock.
        std::unique_lock<EntityMutex> vl(v->GetLock());
        // i + 1 always differs from the value already stored, 0 from the fill or an earlier
        // round's number, so each set is a real change.
        v->SetInt32(static_cast<std::int32_t>(i + 1), nullptr, 0);
      }
      double s = Seconds(t0);
      Line(("set value in memory, " + std::to_string(listeners) + " listeners").c_str(), ops / s, "ops/s");
      for (auto& l : ls) st.core->GetRootGroup()->RemoveListener(&l);
    }
    st.db->Close();
  }

  // Commit time of one batch of 100,000 updates.
  {
    const std::size_t n = 100000;
    // Reopens the file the previous block closed, so these paths are already stored and the batch
    // consists of updates.
    Store st(work);
    st.Start();
    {
      TreeLock lock(st.core->GetLock());
      for (std::size_t i = 0; i < n; ++i) {
        VariablePtr v;
        st.core->CreateVariable(VarPath(i), VT_INT32, 0, &v, lock, nullptr);
        std::unique_lock<EntityMutex> vl(v->GetLock());
        // Runs from -1 to -100000, while the previous block left only positive values, so every
        // variable changes.
        v->SetInt32(-static_cast<std::int32_t>(i) - 1, nullptr, 0);
      }
    }
    // Only Close is timed; filling the tree above stays outside the figure.
    auto t0 = Clock::now();
    st.db->Close();
    double s = Seconds(t0);
    Line("commit of a batch of 100000 updates", n / s, "rows/s", raw, "raw inserts");
    // With a raw rate of 500000 rows/s the goal is 350000, or about 0.286 s for this batch.
    // Missing it changes the text, not the exit code.
    std::printf("  commit time %.3f s   goal: ratio >= 0.70 %s\n", s, n / s >= 0.7 * raw ? "met" : "not met");
  }

  // rmdir takes only an empty directory, so the files go first.
  std::remove(file.c_str());
  std::remove(work.c_str());
  rmdir(dir);
  return 0;
}
