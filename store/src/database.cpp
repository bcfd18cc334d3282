/*
 * Keeps a tree of settings in an SQLite file. Open checks the file, loads its rows into the core,
 * then starts the queue thread and the timers. Later changes become SqlRequest objects that
 * Enqueue gathers in pending_; the save timer moves that list into a message, and the queue thread
 * writes it as one transaction in ExecuteBatch. A batch the file has no room for returns to the
 * front of pending_ through Hold. Close removes the timers, stops the thread, whose OnDone writes
 * what is left, and closes the file. batchMutex_ guards pending_, and timerMutex_ keeps timer
 * callbacks apart from closing.
 */
#include "kvdstore/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kvdstore/core_impl.h"
#include "kvdstore/private_file.h"
#include "kvdstore/services.h"

namespace QVN {
namespace KVD {

namespace {

// SQLite uses the declared column types as affinities only, so MEDIUMINT does not limit a number's
// range. The id columns are not declared INTEGER PRIMARY KEY, so SQLite hands out no ids for them:
// each insert has to supply its own.
const char* const kSchema[] = {
    "BEGIN TRANSACTION;",
    "CREATE TABLE maintable(mainid UNSIGNED BIGINT PRIMARY KEY ASC, mainparentid UNSIGNED BIGINT, mainetype "
    "TINYINT, mainname CHAR(255), mainvalueid UNSIGNED BIGINT);",
    "CREATE TABLE valuestable(valueid UNSIGNED BIGINT PRIMARY KEY ASC, valueattr UNSIGNED MEDIUMINT, valuedtype "
    "UNSIGNED TINYINT, valueint32 MEDIUMINT, valueuint32 UNSIGNED MEDIUMINT, valueint64 BIGINT, valueuint64 "
    "UNSIGNED BIGINT, valuefloat FLOAT, valuedouble DOUBLE PRECISION, valuebool BOOLEAN, valuetime DATETIME, "
    "valuestringid UNSIGNED BIGINT, valuebinid UNSIGNED BIGINT, valuepassid UNSIGNED BIGINT);",
    "CREATE TABLE strtable(strtableid UNSIGNED BIGINT PRIMARY KEY ASC, strtablestring TEXT);",
    "CREATE TABLE bintable(bintableid UNSIGNED BIGINT PRIMARY KEY ASC, bintablebin BLOB);",
    "CREATE TABLE passtable(passtableid UNSIGNED BIGINT PRIMARY KEY ASC, passtablebin BLOB);",
    "COMMIT TRANSACTION;",
};

// Groups (mainetype 1) are read before variables (mainetype 2). Variables come in four passes, as
// types 6, 9 and 10 need a join with the table that holds their content, while the second select
// takes the other types. These numbers must match the ones InsertVariable writes. The surrounding
// transaction makes the selects see one state of the file.
const char* const kLoad[] = {
    "BEGIN TRANSACTION;",
    "SELECT maintable.mainid, maintable.mainparentid, maintable.mainetype, maintable.mainname FROM maintable WHERE "
    "maintable.mainetype = 1;",
    "SELECT maintable.mainid, maintable.mainparentid, maintable.mainetype, maintable.mainname, "
    "maintable.mainvalueid, valuestable.* FROM maintable, valuestable WHERE maintable.mainetype = 2 AND "
    "maintable.mainvalueid = valuestable.valueid AND valuestable.valuedtype <> 6 AND valuestable.valuedtype <> 9 "
    "AND valuestable.valuedtype <> 10;",
    "SELECT maintable.mainid, maintable.mainparentid, maintable.mainetype, maintable.mainname, "
    "maintable.mainvalueid, valuestable.*, strtable.* FROM maintable, valuestable, strtable WHERE "
    "maintable.mainetype = 2 AND maintable.mainvalueid = valuestable.valueid AND valuestable.valuedtype = 6 AND "
    "valuestable.valuestringid = strtable.strtableid;",
    "SELECT maintable.mainid, maintable.mainparentid, maintable.mainetype, maintable.mainname, "
    "maintable.mainvalueid, valuestable.*, bintable.* FROM maintable, valuestable, bintable WHERE "
    "maintable.mainetype = 2 AND maintable.mainvalueid = valuestable.valueid AND valuestable.valuedtype = 9 AND "
    "valuestable.valuebinid = bintable.bintableid;",
    "SELECT maintable.mainid, maintable.mainparentid, maintable.mainetype, maintable.mainname, "
    "maintable.mainvalueid, valuestable.*, passtable.* FROM maintable, valuestable, passtable WHERE "
    "maintable.mainetype = 2 AND maintable.mainvalueid = valuestable.valueid AND valuestable.valuedtype = 10 AND "
    "valuestable.valuepassid = passtable.passtableid;",
    "COMMIT TRANSACTION;",
};

// Leaves the sub-select open: the caller appends the entity id or a placeholder and then ");". An
// id without a row in maintable makes the sub-select NULL, so no value row matches and the
// statement still succeeds.
const char kWhereValue[] = " WHERE valueid = (SELECT mainvalueid FROM maintable WHERE maintable.mainid = ";

std::string U(std::uint64_t v) { return std::to_string(v); }
std::string I(std::int64_t v) { return std::to_string(v); }
// Unsigned 64-bit numbers are kept as the signed number with the same bits, so
// that every value fits SQLite's integers and reads back unchanged.
std::string U64(std::uint64_t v) { return std::to_string(static_cast<std::int64_t>(v)); }

// The bytes travel with their length, so quotes and zero bytes in a name or string need no
// escaping.
SqlBind Text(const std::string& s) {
  SqlBind b;
  b.kind = SqlBind::TEXT;
  b.bytes = s;
  return b;
}
SqlBind Int(std::int64_t v) {
  SqlBind b;
  b.kind = SqlBind::INTEGER;
  b.integer = v;
  return b;
}
SqlBind Blob(const std::string& s) {
  SqlBind b;
  b.kind = SqlBind::BLOB;
  b.bytes = s;
  return b;
}
// A floating value: bound with all its bits; not-a-number (which SQLite cannot
// hold as a number) as the text "NaN" or "-NaN", negative zero as "-Zero".
SqlBind Real(double d) {
  SqlBind b;
  if (std::isnan(d)) {
    // The value columns have REAL affinity, which turns text that looks like a number into one.
    // These words do not, so they stay text and ColumnReal can recognise them.
    b.kind = SqlBind::TEXT;
    b.bytes = std::signbit(d) ? "-NaN" : "NaN";
  } else if (d == 0 && std::signbit(d)) {
    // SQLite keeps whole floating numbers as integers, which have no negative zero.
    b.kind = SqlBind::TEXT;
    b.bytes = "-Zero";
  } else {
    b.kind = SqlBind::DOUBLE;
    b.number = d;
  }
  return b;
}

// Appends the deletes of the value row and the main row, in that order: the first finds its row
// through mainvalueid in maintable, so the main row has to be there still. Rows in the string,
// binary and password tables must be deleted before both.
std::string PlainDelete(std::uint64_t id, std::vector<SqlStatement>& out) {
  out.push_back({"DELETE FROM valuestable" + std::string(kWhereValue) + U(id) + ");", {}});
  out.push_back({"DELETE FROM maintable WHERE mainid = " + U(id) + ";", {}});
  return {};
}

// Failures of the file rather than of the statement: no room on the disk, an I/O
// error, no memory, another process holding the file. The batch is kept for later.
bool NoRoom(int code) {
  // The low byte is the primary result code; extended codes add detail above it.
  // SQLITE_IOERR_WRITE is 778, for instance, and 778 & 0xff gives 10, which is SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return true;
    default: return false;
  }
}

// Counts requests, not statements: a new string variable is one change although it takes three
// inserts.
std::size_t Changes(const std::vector<SqlRequest>& batch) { return batch.size(); }

// Reverses U64: an integer is taken bit for bit, so a stored -1 reads back as
// 18446744073709551615.
std::uint64_t ColumnU64(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
    // Written by an older store as a floating number.
    double d = sqlite3_column_double(st, i);
    // Written as a negated comparison so that not-a-number gives 0 too, along with zero and
    // negative numbers.
    if (!(d > 0)) return 0;
    // As a double this limit is 2 to the power 64. Casting a value that large to a 64-bit integer
    // is undefined in C++, so it is clamped to the largest one.
    if (d >= 18446744073709551615.0) return ~0ull;
    return static_cast<std::uint64_t>(d);
  }
  return static_cast<std::uint64_t>(sqlite3_column_int64(st, i));
}

// Reverses Real. Text other than the three markers is parsed as a number, and text with no number
// in it gives 0.
double ColumnReal(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    if (t) {
      if (std::strcmp(t, "NaN") == 0) return std::nan("");
      if (std::strcmp(t, "-NaN") == 0) return -std::nan("");
      if (std::strcmp(t, "-Zero") == 0) return -0.0;
      return std::strtod(t, nullptr);
    }
    return 0;
  }
  return sqlite3_column_double(st, i);
}

std::string ColumnBytes(sqlite3_stmt* st, int i, bool text) {
  // The pointer is fetched before the length: asking for text may convert the value, and the
  // length has to be that of the converted form. The result is copied because SQLite's buffer
  // lasts only until the next step or finalize.
  const void* p = text ? static_cast<const void*>(sqlite3_column_text(st, i)) : sqlite3_column_blob(st, i);
  int n = sqlite3_column_bytes(st, i);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace

DataBase::DataBase(StoreServices* services) : DataBase(services, Options()) {}

DataBase::DataBase(StoreServices* services, Options options)
    : QVN::CQueueThread("kvddb"), services_(services), options_(std::move(options)) {}

// Close may already have run. It then finds its flags cleared and db_ null, and does nothing more.
DataBase::~DataBase() { Close(); }

bool DataBase::IsOpen() const { return db_ != nullptr; }

void DataBase::Log(std::int32_t level, const std::string& text) {
  if (services_ && services_->GetLogLevel() >= level) services_->WriteTrace(level, text);
}

// Raises the failure counter and logs at level 0. Callers pass SQLite's message along before they
// run another statement, which would replace it.
void DataBase::Fail(const std::string& what, const std::string& detail) {
  failures_.fetch_add(1);
  Log(0, "DataBase::" + what + " - " + detail);
}

// Runs one statement without bindings and drops the error text. After a false result the caller
// can still read lastCode_ or sqlite3_errmsg, as long as nothing else has run on the connection.
bool DataBase::ExecPlain(const char* sql) {
  SqlStatement st{sql, {}};
  std::string err;
  return Exec(st, &err);
}

// Prepares, binds and runs one statement, discarding result rows. lastCode_ is set only on
// failure, so it means something only right after a false result. With reuse set, the prepared
// statement stays in kept_ under its SQL text and the next call with the same text skips the
// prepare.
bool DataBase::Exec(const SqlStatement& s, std::string* error) {
  sqlite3_stmt* st = nullptr;
  sqlite3_stmt** kept = nullptr;
  if (s.reuse) {
    // Creates a null entry for a new text; it is filled after a successful prepare and erased
    // after a failed one, so no null statement stays behind.
    kept = &kept_[s.sql];
    st = *kept;
  }
  if (!st) {
    if (sqlite3_prepare_v2(db_, s.sql.c_str(), static_cast<int>(s.sql.size()), &st, nullptr) != SQLITE_OK || !st) {
      lastCode_ = sqlite3_extended_errcode(db_);
      if (error) *error = sqlite3_errmsg(db_);
      // Finalizing a null statement does nothing, so this also covers SQL that gave no statement.
      sqlite3_finalize(st);
      if (kept) kept_.erase(s.sql);
      return false;
    }
    if (kept) *kept = st;
  }
  // A kept statement is reset for its next use, any other one finalized.
  auto done = [&] {
    if (kept) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3_finalize(st);
    }
  };
  // SQLite numbers its placeholders from 1.
  int idx = 1;
  for (const SqlBind& b : s.binds) {
    int rc = SQLITE_OK;
    switch (b.kind) {
      case SqlBind::TEXT:
        // SQLITE_STATIC means SQLite makes no copy: the bytes in s must stay unchanged until
        // done() finalizes the statement or clears its bindings.
        rc = sqlite3_bind_text(st, idx, b.bytes.data(), static_cast<int>(b.bytes.size()), SQLITE_STATIC);
        break;
      case SqlBind::BLOB:
        rc = sqlite3_bind_blob(st, idx, b.bytes.data(), static_cast<int>(b.bytes.size()), SQLITE_STATIC);
        break;
      case SqlBind::DOUBLE: rc = sqlite3_bind_double(st, idx, b.number); break;
      case SqlBind::INTEGER: rc = sqlite3_bind_int64(st, idx, b.integer); break;
    }
    if (rc != SQLITE_OK) {
      lastCode_ = rc;
      if (error) *error = sqlite3_errmsg(db_);
      done();
      return false;
    }
    ++idx;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  bool ok = rc == SQLITE_DONE;
  if (!ok) {
    lastCode_ = rc;
    // The message is read before done(), whose SQLite calls may replace it.
    if (error) *error = sqlite3_errmsg(db_);
  }
  done();
  return ok;
}

// Has to run before the connection is closed: sqlite3_close_v2 keeps a connection alive while it
// still has prepared statements. Clearing the map keeps a later Open from finding statements of
// the old connection.
void DataBase::DropKeptStatements() {
  for (auto& k : kept_) sqlite3_finalize(k.second);
  kept_.clear();
}

// Runs at each Open. In a file that already has the tables, every CREATE fails because its table
// exists, and the results are ignored on purpose of that case; BEGIN and COMMIT then enclose an
// empty transaction.
void DataBase::CreateTables() {
  for (const char* sql : kSchema) ExecPlain(sql);
}

// quick_check returns the single row "ok" for a sound file and otherwise one row per problem. A
// check that cannot run to its end also counts as damage.
bool DataBase::CheckIntegrity() {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check;", -1, &st, nullptr) != SQLITE_OK) {
    Fail("Open()", std::string("cannot read \"") + options_.file + "\": " + sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return false;
  }
  bool ok = true;
  std::string detail;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string line = ColumnBytes(st, 0, true);
    if (line != "ok") {
      ok = false;
      // Stops adding once 512 characters are reached, so a badly damaged file does not flood the
      // log; the last line added may go past that length.
      if (detail.size() < 512) detail += line + "; ";
    }
  }
  if (rc != SQLITE_DONE) {
    ok = false;
    detail += sqlite3_errmsg(db_);
  }
  sqlite3_finalize(st);
  if (!ok) Fail("Open()", "the settings database \"" + options_.file + "\" is damaged: " + detail);
  return ok;
}

// Feeds each row of the kLoad statements to the core. A failed statement does not end the loop, so
// every problem is logged, but the result is then false and Open gives up.
bool DataBase::LoadEntities() {
  // While this is set, Save and the methods that build requests return at once, so entities being
  // loaded are not queued to be written back to the file they came from.
  loading_.store(true, std::memory_order_release);
  bool ok = true;
  for (const char* sql : kLoad) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK || !st) {
      Fail("LoadEntities()", std::string("cannot prepare a load statement: ") + sqlite3_errmsg(db_));
      sqlite3_finalize(st);
      ok = false;
      continue;
    }
    // Columns are read by name; the names are looked up once per statement.
    enum Field { SKIP, MAINID, PARENT, KIND, NAME, VALUEID, ATTR, DTYPE, I32, U32, I64, U64, FLT, DBL, BOOL, TIME,
                 STRID, STR, BINID, BIN, PASSID, PASS };
    static const std::pair<const char*, Field> kFields[] = {
        {"mainid", MAINID},       {"mainparentid", PARENT},   {"mainetype", KIND},      {"mainname", NAME},
        {"valueid", VALUEID},     {"valueattr", ATTR},        {"valuedtype", DTYPE},    {"valueint32", I32},
        {"valueuint32", U32},     {"valueint64", I64},        {"valueuint64", U64},     {"valuefloat", FLT},
        {"valuedouble", DBL},     {"valuebool", BOOL},        {"valuetime", TIME},      {"strtableid", STRID},
        {"strtablestring", STR},  {"bintableid", BINID},      {"bintablebin", BIN},     {"passtableid", PASSID},
        {"passtablebin", PASS}};
    // Columns without a known name stay SKIP. One of them is mainvalueid, whose number arrives as
    // valueid from the joined value row. BEGIN and COMMIT have no columns and step straight to
    // SQLITE_DONE.
    std::vector<Field> fields(static_cast<std::size_t>(sqlite3_column_count(st)), SKIP);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const char* col = sqlite3_column_name(st, static_cast<int>(i));
      if (!col) continue;
      for (auto& f : kFields)
        if (std::strcmp(col, f.first) == 0) fields[i] = f.second;
    }
    // Lifts an id counter to the highest id seen, so the ids given out later do not collide with
    // the rows read. After value ids 3, 41 and 7 the counter is 41 and NextValueId returns 42.
    auto raise = [](std::uint64_t& counter, sqlite3_stmt* s, int i) {
      std::uint64_t v = static_cast<std::uint64_t>(sqlite3_column_int64(s, i));
      if (v > counter) counter = v;
    };
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // A fresh object for each row, so a column missing from this select cannot carry over a
      // value from the row before.
      EntityVisitorImpl row;
      int n = std::min<int>(sqlite3_data_count(st), static_cast<int>(fields.size()));
      for (int i = 0; i < n; ++i) {
        switch (fields[static_cast<std::size_t>(i)]) {
          case SKIP: break;
          case MAINID: row.id = static_cast<std::uint64_t>(sqlite3_column_int64(st, i)); break;
          case PARENT: row.parentId = static_cast<std::uint64_t>(sqlite3_column_int64(st, i)); break;
          case KIND: row.kind = sqlite3_column_int(st, i); break;
          case NAME: row.name = ColumnBytes(st, i, true); break;
          case VALUEID: raise(valueId_, st, i); break;
          case ATTR: row.attributes = static_cast<std::uint32_t>(sqlite3_column_int64(st, i)); break;
          case DTYPE: row.valueType = sqlite3_column_int(st, i); break;
          case I32: row.int32 = static_cast<std::int32_t>(sqlite3_column_int64(st, i)); break;
          case U32: row.uint32 = static_cast<std::uint32_t>(sqlite3_column_int64(st, i)); break;
          case I64: row.int64 = sqlite3_column_int64(st, i); break;
          case U64: row.uint64 = ColumnU64(st, i); break;
          case FLT: row.flt = static_cast<float>(ColumnReal(st, i)); break;
          case DBL: row.dbl = ColumnReal(st, i); break;
          case BOOL: row.boolean = sqlite3_column_int64(st, i) != 0 ? 1 : 0; break;
          case TIME: row.time = ColumnU64(st, i); break;
          case STRID: raise(stringId_, st, i); break;
          case STR: row.str = ColumnBytes(st, i, true); break;
          case BINID: raise(binaryId_, st, i); break;
          case BIN: row.bin = ColumnBytes(st, i, false); break;
          case PASSID: raise(passwordId_, st, i); break;
          case PASS: row.password = ColumnBytes(st, i, false); break;
        }
      }
      core_->AddLoadedEntity(row);
    }
    if (rc != SQLITE_DONE) {
      Fail("LoadEntities()", std::string("reading the settings failed: ") + sqlite3_errmsg(db_));
      ok = false;
    }
    sqlite3_finalize(st);
  }
  loading_.store(false, std::memory_order_release);
  return ok;
}

std::uint32_t DataBase::Open() {
  std::unique_lock<std::shared_mutex> g(dbLock_);
  if (services_) {
    core_ = services_->GetCore();
    timer_ = services_->GetTimerThread();
  }
  // An open database refuses a second Open. An Open that failed after this point may leave db_ set
  // too, so Close has to come before another try.
  if (db_) return RC_INITIALIZATION_ERROR;
  if (!core_) {
    Log(0, "DataBase::Open() - there is no tree to load the settings into");
    return RC_INITIALIZATION_ERROR;
  }
  // The settings and the password records: the store's account's alone (the
  // journals take the file's mode). A file that cannot be made private is
  // left to the open below to report.
  KeepPrivate(options_.file);
  if (sqlite3_open(options_.file.c_str(), &db_) != SQLITE_OK) {
    Fail("Open()", "cannot open \"" + options_.file + "\": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    return RC_INITIALIZATION_ERROR;
  }
  // SQLite itself waits up to 5000 milliseconds for a lock held by another connection before it
  // reports busy.
  sqlite3_busy_timeout(db_, 5000);
  // A damaged file is left exactly as it is: the store does not start on it.
  if (!CheckIntegrity()) return RC_INITIALIZATION_ERROR;
  CreateTables();
  if (!LoadEntities()) return RC_INITIALIZATION_ERROR;
  {
    // OnTimer reads both flags under this mutex and does nothing until the thread runs.
    std::lock_guard<std::mutex> t(timerMutex_);
    closing_ = false;
    Start();
    threadRunning_ = true;
  }
  // The timers come last because their callbacks post to the thread started above. Without a timer
  // thread no periodic saves happen: changes stay in pending_ until Close.
  if (timer_) {
    saveTimer_ = timer_->AddListener(this, options_.savePeriod, true);
    vacuumTimer_ = timer_->AddListener(this, options_.vacuumPeriod, true);
    purgeTimer_ = timer_->AddListener(this, options_.purgePeriod, true);
    timersSet_ = true;
  }
  return RC_OK;
}

// Returns RC_OK only if the last batch was written and no earlier one ended as FAILED. A batch
// that was merely held and written later does not count against it. A call on a closed database
// returns RC_OK.
std::uint32_t DataBase::Close() {
  std::unique_lock<std::shared_mutex> g(dbLock_);
  if (timersSet_ && timer_) {
    timer_->RemoveListener(saveTimer_);
    timer_->RemoveListener(vacuumTimer_);
    timer_->RemoveListener(purgeTimer_);
    timersSet_ = false;
  }
  {
    // Taking the mutex waits for a callback that is under way; any later one sees closing_ and
    // returns, so no message is posted once the thread is being stopped.
    std::lock_guard<std::mutex> t(timerMutex_);
    closing_ = true;
  }
  bool ok = true;
  if (threadRunning_) {
    // The thread's OnDone writes the rest of the pending batch.
    Stop();
    threadRunning_ = false;
    // Read only after Stop, because OnDone sets lastFlushOk_ as the thread ends.
    ok = lastFlushOk_ && !anyBatchFailed_.load();
  }
  if (db_) {
    DropKeptStatements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  return ok ? RC_OK : RC_INITIALIZATION_ERROR;
}

// Carries a batch from the timer callback to the queue thread. OnMessage casts by id alone, so a
// message with the id SAVE must be of this class.
class DataBase::COnSaveBaseMessage : public QVN::CMessage {
 public:
  explicit COnSaveBaseMessage(std::vector<SqlRequest>&& b) : QVN::CMessage(SAVE, 2), batch(std::move(b)) {}
  std::vector<SqlRequest> batch;
};

void DataBase::Post(QVN::CMessage* m) {
  // The queue waits for room; a refusal is retried once a second.
  while (Push(m) != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Messages are handled one at a time on the queue thread, so batches, vacuuming and purging do not
// overlap.
void DataBase::OnMessage(QVN::CMessage* m) {
  switch (m->GetId()) {
    case SAVE: {
      auto& batch = static_cast<COnSaveBaseMessage*>(m)->batch;
      const BatchResult r = ExecuteBatch(batch);
      if (r == NO_ROOM) Hold(batch);
      else if (r == FAILED) anyBatchFailed_.store(true);
      break;
    }
    case VACUUM:
      // SQLite refuses VACUUM inside a transaction; ExecuteBatch ends its own before it returns.
      if (!ExecPlain("VACUUM;")) Fail("Vacuum()", sqlite3_errmsg(db_));
      break;
    case CORE_PURGE: PurgeCore(); break;
    default: break;
  }
}

// Writes what is still pending when the thread ends. An empty list runs an empty transaction and
// counts as written.
std::uint32_t DataBase::OnDone() {
  std::vector<SqlRequest> rest;
  {
    std::lock_guard<std::mutex> b(batchMutex_);
    rest.swap(pending_);
  }
  // What the file has no room for now is tried again for a while (room may come back
  // during the stop); then the stop says what it could not write.
  BatchResult r = ExecuteBatch(rest);
  // ExecuteBatch leaves the list intact on NO_ROOM, so the same one can be passed again. With
  // stopAttempts at 4 this makes five tries in all and two seconds of sleep.
  for (int attempt = 0; r == NO_ROOM && attempt < options_.stopAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r = ExecuteBatch(rest);
  }
  if (r == NO_ROOM) {
    Fail("Close()", std::to_string(Changes(rest)) + " changes of the settings could not be written to \"" +
                        options_.file + "\" and are lost: " + heldReason_);
    held_.store(0);
  }
  lastFlushOk_ = r == WRITTEN;
  return 0;
}

// Puts an unwritten batch ahead of the changes queued meanwhile, since an update must not run
// before the insert of its row. A batch of A and B with C pending becomes A, B, C, and held_
// becomes 3.
void DataBase::Hold(std::vector<SqlRequest>& batch) {
  std::lock_guard<std::mutex> g(batchMutex_);
  const std::size_t kept = batch.size() + pending_.size();
  if (!batch.empty()) {
    batch.insert(batch.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.swap(batch);
    batch.clear();
  }
  held_.store(kept);
}

// Writes the batch as one transaction. WRITTEN means everything went in, and FAILED that something
// was refused and will not be retried. NO_ROOM means that nothing was kept and the batch is left
// whole for the caller to hold or try again.
DataBase::BatchResult DataBase::ExecuteBatch(std::vector<SqlRequest>& batch) {
  if (!db_) return FAILED;
  bool ok = true;
  std::string err;
  // No room for the batch: nothing of it is kept in the file (SQLite may have rolled the
  // transaction back already), and it stays queued, its changes in their order.
  auto noRoom = [&](const std::string& what) {
    // The reason is taken before the rollback, which may set lastCode_ itself.
    heldReason_ = what + ": " + sqlite3_errstr(lastCode_);
    // Autocommit is off only while a transaction is open, so no rollback is sent when SQLite has
    // already done it or BEGIN failed.
    if (!sqlite3_get_autocommit(db_)) ExecPlain("ROLLBACK TRANSACTION;");
    // Only the first refusal in a row is logged in full; later ones just raise the counter until a
    // batch gets through and resets held_.
    const bool first = held_.load() == 0;
    if (first) {
      Fail("ExecuteBatch()", heldReason_ + "; " + std::to_string(Changes(batch) + PendingCount()) +
                                 " changes are kept and written once the file has room");
    } else {
      failures_.fetch_add(1);
    }
    return NO_ROOM;
  };
  const std::size_t wasHeld = held_.load();
  if (!ExecPlain("BEGIN TRANSACTION;")) {
    if (NoRoom(lastCode_)) return noRoom("cannot begin a transaction");
    Fail("ExecuteBatch()", std::string("cannot begin a transaction: ") + sqlite3_errmsg(db_));
    ok = false;
  }
  std::size_t failed = 0;
  for (SqlRequest& req : batch) {
    for (const SqlStatement& st : req.statements) {
      if (Exec(st, &err)) continue;
      if (NoRoom(lastCode_)) return noRoom("statement failed");
      ok = false;
      // The first eight failures are logged, the others only counted: with 11 failures, eight
      // lines appear, followed by a summary that says 11. Names, strings, binary data and
      // passwords are bound, so the logged SQL shows a question mark for them.
      if (++failed <= 8) Fail("ExecuteBatch()", "statement failed: " + err + " | " + st.sql.substr(0, 160));
      else failures_.fetch_add(1);
      // Statements of other kinds build on each other, so the rest of the request is skipped; if
      // the value row fails, no string row is added for it. A SIMPLE request goes on with its next
      // statement.
      if (req.kind != SqlRequest::SIMPLE) break;
    }
  }
  if (failed > 8) Log(0, "DataBase::ExecuteBatch() - " + std::to_string(failed) + " statements failed in one batch");
  // A reader of the file (a backup, a console tool) can hold the commit off for
  // a while: a busy commit keeps its transaction and is tried again.
  bool committed = false;
  // At most 20 tries with 250 milliseconds after each busy one, which is five seconds of sleep on
  // top of SQLite's own busy timeout.
  for (int attempt = 0; attempt < 20 && !committed; ++attempt) {
    committed = ExecPlain("COMMIT TRANSACTION;");
    if (committed) break;
    int code = lastCode_ & 0xff;
    if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!committed) {
    if (NoRoom(lastCode_)) return noRoom("cannot commit the batch");
    Fail("ExecuteBatch()", std::string("cannot commit the batch: ") + sqlite3_errmsg(db_));
    ExecPlain("ROLLBACK TRANSACTION;");
    ok = false;
  }
  if (wasHeld) {
    Log(0, "DataBase::ExecuteBatch() - the " + std::to_string(wasHeld) +
               " changes kept for want of room are written to \"" + options_.file + "\"");
    held_.store(0);
  }
  // The NO_ROOM returns all come earlier, so a batch that Hold still needs is never emptied here.
  batch.clear();
  batches_.fetch_add(1);
  return ok ? WRITTEN : FAILED;
}

// Runs on the queue thread, so it needs the tree's own lock against other threads using the tree.
void DataBase::PurgeCore() {
  if (!core_) return;
  std::unique_lock<TreeMutex> g(core_->GetLock());
  core_->PurgeRemovedEntities();
}

// Only posts messages; the work is done on the queue thread. timerMutex_ stays held while posting,
// so Close cannot set closing_ between the check and the post.
std::int32_t DataBase::OnTimer(std::uint32_t id) {
  std::lock_guard<std::mutex> t(timerMutex_);
  if (closing_ || !threadRunning_) return 0;
  if (id == saveTimer_) {
    std::vector<SqlRequest> batch;
    {
      // Held just for the swap: Post may wait for room in the queue, and threads calling Enqueue
      // must not wait with it.
      std::lock_guard<std::mutex> g(batchMutex_);
      batch.swap(pending_);
    }
    Post(new COnSaveBaseMessage(std::move(batch)));
  } else if (id == vacuumTimer_) {
    Post(new QVN::CMessage(VACUUM, 2));
  } else if (id == purgeTimer_) {
    Post(new QVN::CMessage(CORE_PURGE, 2));
  }
  return 0;
}

// Takes batchMutex_, which is not recursive, so it must not be called with that mutex held.
std::size_t DataBase::PendingCount() {
  std::lock_guard<std::mutex> g(batchMutex_);
  return pending_.size();
}

// Touches memory only. The order of calls is the order in which the changes reach the file.
void DataBase::Enqueue(SqlRequest&& request) {
  std::lock_guard<std::mutex> g(batchMutex_);
  pending_.push_back(std::move(request));
}

// Gives out the number after the highest one loaded or given out so far. Zero is what the inserts
// write for "no such row", so it must not become a real id.
std::uint64_t DataBase::NextValueId() {
  std::lock_guard<std::mutex> g(valueIdMutex_);
  return ++valueId_;
}
std::uint64_t DataBase::NextStringId() {
  std::lock_guard<std::mutex> g(stringIdMutex_);
  return ++stringId_;
}
std::uint64_t DataBase::NextBinaryId() {
  std::lock_guard<std::mutex> g(blobIdMutex_);
  return ++binaryId_;
}
// Shares a mutex with NextBinaryId but has its own counter, as the two kinds of rows live in
// separate tables and may have equal ids.
std::uint64_t DataBase::NextPasswordId() {
  std::lock_guard<std::mutex> g(blobIdMutex_);
  return ++passwordId_;
}

// Builds the insert for a group or a variable. The name is bound because it may hold any
// character; the numbers go straight into the text.
SqlStatement DataBase::MainRow(std::uint64_t id, std::uint64_t parentId, int kind, const std::string& name,
                               std::uint64_t valueId) {
  SqlStatement s;
  s.sql = "INSERT INTO maintable (mainid, mainparentid, mainetype, mainname, mainvalueid) VALUES (" + U(id) + ", " +
          U(parentId) + ", " + std::to_string(kind) + ", ?, " + U(valueId) + ");";
  s.binds.push_back(Text(name));
  return s;
}

// Turns a change of the tree into a queued request: operation 0 inserts, 1 updates the value, 2
// deletes. Groups have no value, so operation 1 does nothing for them. An entity that is neither a
// group nor a VariableImpl is ignored.
void DataBase::Save(int operation, EntityImpl& entity) {
  if (IsLoading()) return;
  if (entity.GetType() == ENTITY_GROUP) {
    if (operation == 0) InsertGroup(entity.GetId(), entity.ParentId(), entity.GetName());
    else if (operation == 2) DeleteGroup(entity.GetId());
    return;
  }
  auto* var = dynamic_cast<VariableImpl*>(&entity);
  if (!var) return;
  if (operation == 0) InsertVariable(*var);
  else if (operation == 1) UpdateValue(*var);
  else if (operation == 2) DeleteVariable(var->GetId(), var->GetValueType());
}

void DataBase::InsertGroup(std::uint64_t id, std::uint64_t parentId, const std::string& name) {
  if (IsLoading()) return;
  SqlRequest r;
  // The value id 0 marks a group as having no row in valuestable.
  r.statements.push_back(MainRow(id, parentId, ENTITY_GROUP, name, 0));
  Enqueue(std::move(r));
}

// Removes the group's own row only; rows that name it as their parent are not touched.
void DataBase::DeleteGroup(std::uint64_t id) {
  if (IsLoading()) return;
  SqlRequest r;
  r.statements.push_back({"DELETE FROM maintable WHERE mainid = " + U(id) + ";", {}});
  Enqueue(std::move(r));
}

// Queues the main row, the value row and, for strings, binary data and passwords, a third row with
// the content. They go into one request so that ExecuteBatch can stop at the first failure.
void DataBase::InsertVariable(VariableImpl& v) {
  if (IsLoading()) return;
  SqlRequest r;
  std::uint64_t valueId = NextValueId();
  r.statements.push_back(MainRow(v.GetId(), v.ParentId(), ENTITY_VARIABLE, v.GetName(), valueId));
  const std::string head = "INSERT INTO valuestable (valueid, valueattr, valuedtype, valueint32,valueuint32, "
                           "valueint64, valueuint64, valuefloat, valuedouble, valuebool, valuetime, valuestringid, "
                           "valuebinid, valuepassid) VALUES (" +
                           U(valueId) + ", " + U(v.GetAttributes()) + ", ";
  std::int32_t type = v.GetValueType();
  switch (type) {
    case VT_STRING: {
      std::uint64_t sid = NextStringId();
      r.kind = SqlRequest::STRING;
      // After the type come eight zeros for the number, boolean and time columns, then the three
      // content ids, of which only the string's is set.
      r.statements.push_back({head + "6, 0, 0, 0, 0, 0, 0, 0, 0, " + U(sid) + ", 0, 0);", {}});
      r.statements.push_back(
          {"INSERT INTO strtable (strtableid, strtablestring) VALUES (" + U(sid) + ", ?);", {Text(v.RawString())}});
      break;
    }
    case VT_BINARY: {
      std::uint64_t bid = NextBinaryId();
      r.kind = SqlRequest::BINARY;
      r.statements.push_back({head + "9, 0, 0, 0, 0, 0, 0, 0, 0, 0, " + U(bid) + ", 0);", {}});
      r.statements.push_back(
          {"INSERT INTO bintable (bintableid, bintablebin) VALUES (" + U(bid) + ", ?);", {Blob(v.RawBinary())}});
      break;
    }
    case VT_PASSWORD: {
      std::uint64_t pid = NextPasswordId();
      r.kind = SqlRequest::PASSWORD;
      r.statements.push_back({head + "10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, " + U(pid) + ");", {}});
      r.statements.push_back({"INSERT INTO passtable (passtableid, passtablebin) VALUES (" + U(pid) + ", ?);",
                              {Blob(v.RawPassword())}});
      break;
    }
    default: {
      // Only the column of the variable's own type gets its value; the others get 0, because
      // LoadEntities reads them all. An unsigned value goes through U64, so 18446744073709551615
      // is written as -1.
      auto pick = [&](std::int32_t t) { return type == t; };
      SqlStatement s;
      s.sql = head + I(type) + ", " + I(pick(VT_INT32) ? v.RawInt32() : 0) + ", " +
              U(pick(VT_UINT32) ? v.RawUInt32() : 0) + ", " + I(pick(VT_INT64) ? v.RawInt64() : 0) + ", " +
              U64(pick(VT_UINT64) ? v.RawUInt64() : 0) + ", ?, ?, " + U(pick(VT_BOOLEAN) ? v.RawBoolean() : 0) +
              ", " + U64(pick(VT_TIME) ? v.RawTime() : 0) + ", 0, 0, 0);";
      s.binds.push_back(Real(pick(VT_FLOAT) ? static_cast<double>(v.RawFloat()) : 0.0));
      s.binds.push_back(Real(pick(VT_DOUBLE) ? v.RawDouble() : 0.0));
      r.statements.push_back(std::move(s));
      break;
    }
  }
  Enqueue(std::move(r));
}

// Changes the stored value alone, not the type or the attributes. The value is read now, so each
// queued update carries the value of its own moment.
void DataBase::UpdateValue(VariableImpl& v) {
  if (IsLoading()) return;
  SqlRequest r;
  switch (v.GetValueType()) {
    case VT_STRING: {
      // Follows the links from the entity to its text: main row 7 may name value row 3, which
      // names string row 2, and that row is updated. If a link is missing, nothing is changed and
      // no error arises.
      const std::string sub = "(SELECT valuestringid FROM valuestable WHERE valueid = (SELECT mainvalueid FROM "
                              "maintable WHERE maintable.mainid = " + U(v.GetId()) + "));";
      r.kind = SqlRequest::STRING;
      r.statements.push_back({"UPDATE strtable SET strtablestring = ? WHERE strtableid = " + sub, {Text(v.RawString())}});
      break;
    }
    case VT_BINARY:
      r.kind = SqlRequest::BINARY;
      r.statements.push_back({"UPDATE bintable SET bintablebin = ?  WHERE bintableid = (SELECT valuebinid FROM "
                              "valuestable WHERE valueid = (SELECT mainvalueid FROM maintable WHERE "
                              "maintable.mainid = " + U(v.GetId()) + "));",
                              {Blob(v.RawBinary())}});
      break;
    case VT_PASSWORD:
      r.kind = SqlRequest::PASSWORD;
      r.statements.push_back({"UPDATE passtable SET passtablebin = ?  WHERE passtableid = (SELECT valuepassid FROM "
                              "valuestable WHERE valueid = (SELECT mainvalueid FROM maintable WHERE "
                              "maintable.mainid = " + U(v.GetId()) + "));",
                              {Blob(v.RawPassword())}});
      break;
    default: {
      // Values and the id are bound: one prepared statement per column, its
      // text made once.
      auto text = [](const char* column) {
        return std::string("UPDATE valuestable SET ") + column + " = ?" + kWhereValue + "?);";
      };
      static const std::string kInt32 = text("valueint32"), kInt64 = text("valueint64"),
                               kUInt32 = text("valueuint32"), kUInt64 = text("valueuint64"),
                               kFloat = text("valuefloat"), kDouble = text("valuedouble"),
                               kBool = text("valuebool"), kTime = text("valuetime");
      // Points at one of the static texts above. As those never vary, kept_ needs at most one
      // prepared statement for each of these columns.
      const std::string* sql;
      SqlStatement s;
      s.binds.reserve(2);
      switch (v.GetValueType()) {
        case VT_INT32: sql = &kInt32; s.binds.push_back(Int(v.RawInt32())); break;
        case VT_INT64: sql = &kInt64; s.binds.push_back(Int(v.RawInt64())); break;
        case VT_UINT32: sql = &kUInt32; s.binds.push_back(Int(v.RawUInt32())); break;
        case VT_UINT64: sql = &kUInt64; s.binds.push_back(Int(static_cast<std::int64_t>(v.RawUInt64()))); break;
        case VT_FLOAT: sql = &kFloat; s.binds.push_back(Real(v.RawFloat())); break;
        case VT_DOUBLE: sql = &kDouble; s.binds.push_back(Real(v.RawDouble())); break;
        case VT_BOOLEAN: sql = &kBool; s.binds.push_back(Int(v.RawBoolean())); break;
        case VT_TIME: sql = &kTime; s.binds.push_back(Int(static_cast<std::int64_t>(v.RawTime()))); break;
        default: return;  // no value to write
      }
      s.sql = *sql;
      // The id must be bound after the value, since its placeholder comes second in the text.
      s.binds.push_back(Int(static_cast<std::int64_t>(v.GetId())));
      s.reuse = true;
      r.statements.push_back(std::move(s));
      break;
    }
  }
  Enqueue(std::move(r));
}

// Deletes from the content table inward, as each sub-select needs the rows that the later
// statements remove. valueType picks the content table, so it has to be the type the variable was
// stored with.
void DataBase::DeleteVariable(std::uint64_t id, std::int32_t valueType) {
  if (IsLoading()) return;
  SqlRequest r;
  const std::string sid = U(id);
  const std::string inner = " FROM valuestable WHERE valueid = (SELECT mainvalueid FROM maintable WHERE "
                            "maintable.mainid = " + sid + "));";
  switch (valueType) {
    case VT_STRING:
      r.statements.push_back({"DELETE FROM strtable WHERE strtableid = (SELECT valuestringid" + inner, {}});
      break;
    case VT_BINARY:
      r.statements.push_back({"DELETE FROM bintable WHERE bintableid = (SELECT valuebinid" + inner, {}});
      break;
    case VT_PASSWORD:
      r.statements.push_back({"DELETE FROM passtable WHERE passtableid = (SELECT valuepassid" + inner, {}});
      break;
    default: break;
  }
  PlainDelete(id, r.statements);
  Enqueue(std::move(r));
}

// Attributes live in the value row, so this reaches them through the same sub-select and leaves
// the value itself alone.
void DataBase::UpdateAttributes(std::uint64_t id, std::uint32_t attributes) {
  if (IsLoading()) return;
  SqlRequest r;
  r.statements.push_back(
      {"UPDATE valuestable SET valueattr = " + U(attributes) + kWhereValue + U(id) + ");", {}});
  Enqueue(std::move(r));
}

}  // namespace KVD
}  // namespace QVN
