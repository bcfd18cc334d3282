/*
 * Each trace is taken into two collections in memory, one for the database and one for the live
 * feed, and timer ticks swap them out for empty ones. Live lists go straight to the listeners on
 * the timer thread, while batches, queries and size checks travel as messages to the queue thread,
 * which does the SQLite work between Start and Stop. OnTimer and GetTraces hold the database lock
 * shared while they post, and Start and Stop hold it exclusively, so the logger cannot stop
 * halfway through a post. A database that has grown too large is closed, renamed and given to an
 * archiver, and a new one is opened in its place.
 */
#include "kvdtrace/trace_logger.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <thread>

#include "kvdstore/file_archiver.h"
#include "kvdstore/private_file.h"
#include "kvdstore/services.h"
#include "win/durable_file.h"
#include "qvn/event.h"

namespace QVN {
namespace KVD {

TraceList::~TraceList() {
  for (Trace* t : traces_) t->Release();
}

void TraceList::CopyTo(std::vector<Trace*>& out) const {
  for (Trace* t : traces_) {
    t->AddRef();
    out.push_back(t);
  }
}

// Owns its batch, so traces that were swapped out of the logger live exactly as long as the
// message that carries them.
class TraceLogger::COnSaveBaseMessage : public QVN::CMessage {
 public:
  explicit COnSaveBaseMessage(std::unique_ptr<Batch> b) : CMessage(ON_SAVE_BASE, 2), batch(std::move(b)) {}
  std::unique_ptr<Batch> batch;
};

// The query is copied, but the handler and the event are borrowed from the caller of GetTraces.
// They stay valid because that caller blocks on the event until RunTraceQuery sets it.
class TraceLogger::CGetTraceSQLRequest : public QVN::CMessage {
 public:
  CGetTraceSQLRequest(const TraceQuery& q, GetTraceHandler* h, QVN::CEvent* e)
      : CMessage(GET_TRACE_SQL, 2), query(q), handler(h), done(e) {}
  TraceQuery query;
  GetTraceHandler* handler;
  QVN::CEvent* done;
  bool answered = false;
};

class TraceLogger::CSimpleMessage : public QVN::CMessage {
 public:
  explicit CSimpleMessage(std::int32_t id) : CMessage(id, 2) {}
};

namespace {

// Runs a single statement without parameters and drops any row it yields. Finalizing is needed on
// both paths, and on a null statement it does nothing.
bool ExecPlain(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;
  }
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Escapes the LIKE wildcards so that the text is matched as it stands.
std::string LikeLiteral(const std::string& text) {
  // The outer wildcards make this a substring match: the text 50%_a becomes %50\%\_a%, and the
  // query names the backslash in its ESCAPE clause. An empty text gives %%, which matches any
  // value that is not NULL.
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

void AnswerEmpty(GetTraceHandler* handler, std::uint32_t sequence) {
  if (!handler) return;
  TraceList* list = new TraceList();
  handler->OnTraces(sequence, list, 1);
  list->Release();
}

}  // namespace

TraceLogger::TraceLogger(StoreServices* services) : TraceLogger(services, Options()) {}

// Both collections exist from here on and are only ever swapped for new ones, so AddTrace needs no
// null check and traces added before Start wait for the first batch. Without services there is no
// timer, and batches are then written only when a query or Stop asks for it.
TraceLogger::TraceLogger(StoreServices* services, Options options)
    : services_(services), options_(std::move(options)), batch_(new Batch()), live_(new TraceList()) {
  timer_ = services_ ? services_->GetTimerThread() : nullptr;
}

TraceLogger::~TraceLogger() {
  Stop();
  live_->Release();
}

// Joins with exactly one slash where the directory lacks it: /data and kvdtracedb give
// /data/kvdtracedb. With no directory the bare name is used, which is relative to the working
// directory.
std::string TraceLogger::PathOf(const std::string& name) const {
  if (options_.directory.empty()) return name;
  std::string dir = options_.directory;
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

std::string TraceLogger::DatabasePath() const { return PathOf(options_.file); }

void TraceLogger::Log(std::int32_t level, const std::string& text) {
  if (!services_) return;
  // Lower numbers are more severe: at log level 1 an error (0) is written and an information (2)
  // is not.
  if (services_->GetLogLevel() < level) return;
  services_->WriteTrace(level, text);
}

bool TraceLogger::OpenDatabase() {
  const std::string path = DatabasePath();
  // Every change with its user, address and value: the store's account's
  // alone (its journals take the file's mode). A file that cannot be made
  // private is left to the open below to report.
  KeepPrivate(path);
  // SQLite usually hands back a connection even when opening fails, so the message is read from it
  // and it must still be closed. The connection is opened without SQLite's own mutex, which
  // requires that no two threads use it at once: Start uses it before the queue thread runs, and
  // Stop only after that thread has ended.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    Log(TRACE_ERROR, "TraceLogger: Cannot open trace database \"" + path + "\": " +
                         (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, static_cast<int>(options_.busyTimeoutMs));
  db_ = db;
  // The result is ignored because creating the tables fails on a database that already has them.
  // CheckTable decides whether the file can be used.
  CreateTables();
  if (!CheckTable()) {
    Log(TRACE_ERROR, "TraceLogger: Trace database \"" + path + "\" cannot be used: " + sqlite3_errmsg(db_));
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  dbOpen_.store(true);
  return true;
}

void TraceLogger::CloseDatabase() {
  if (!db_) return;
  dbOpen_.store(false);
  sqlite3_close(db_);
  db_ = nullptr;
}

std::uint32_t TraceLogger::CreateTables() {
  static const char* const statements[] = {
      "BEGIN TRANSACTION;",
      "CREATE TABLE tracetable (traceid INTEGER PRIMARY KEY ASC AUTOINCREMENT, tracetime UNSIGNED BIGINT, "
      "traceloglevel TINYINT, instancename CHAR(255), tracevalue TEXT);",
      "CREATE INDEX traceindex ON tracetable (tracetime);",
      "COMMIT TRANSACTION;",
  };
  bool all = true;
  // Every statement runs even after one has failed. On an existing database both CREATE statements
  // fail, and the COMMIT must still run to end the transaction that BEGIN opened.
  for (const char* sql : statements) all = ExecPlain(db_, sql) && all;
  // Autocommit is off while a transaction is still open, for example after a COMMIT that failed.
  // Left open, it would make the BEGIN of the next batch fail.
  if (sqlite3_get_autocommit(db_) == 0) ExecPlain(db_, "ROLLBACK TRANSACTION;");
  return all ? 0 : 7;
}

bool TraceLogger::CheckTable() {
  sqlite3_stmt* st = nullptr;
  // LIMIT 0 reads no rows, but preparing the statement already fails when the table or its traceid
  // column is missing or the file is not a database.
  int rc = sqlite3_prepare_v2(db_, "SELECT traceid FROM tracetable LIMIT 0;", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

std::uint32_t TraceLogger::Start() {
  {
    std::unique_lock<std::shared_mutex> lock(dbLock_);
    if (db_ || startedOnce_) return 7;
    if (!OpenDatabase()) return 7;
    // Set only once the database is open, so a Start that failed on the file can be tried again,
    // while a logger that has been stopped cannot be restarted.
    startedOnce_ = true;
    running_.store(true);
    thread_.Start();
  }
  // The timer calls in holding its own lock and then takes the database lock:
  // registrations are made outside the database lock.
  if (timer_) {
    saveTimer_.store(timer_->AddListener(this, static_cast<std::int32_t>(options_.savePeriod), true));
    liveTimer_.store(timer_->AddListener(this, static_cast<std::int32_t>(options_.livePeriod), true));
    sizeTimer_.store(timer_->AddListener(this, static_cast<std::int32_t>(options_.sizeCheckPeriod), true));
  }
  // The scan for leftovers is queued ahead of the size check. A database set aside by the size
  // check has a name the scan would also match, and it would get a second archiver.
  Post(new CSimpleMessage(CHECK_UNSAVED_ARCHIVES));
  Post(new CSimpleMessage(CHECK_DB_SIZE));
  return 0;
}

void TraceLogger::Stop() {
  if (!running_.load()) return;
  // The timers go before the database lock is taken, for the lock order explained in Start.
  // Waiting for the timer's lock with the database lock held could deadlock with a tick in
  // OnTimer.
  if (timer_) {
    timer_->RemoveListener(saveTimer_.exchange(0));
    timer_->RemoveListener(liveTimer_.exchange(0));
    timer_->RemoveListener(sizeTimer_.exchange(0));
  }
  std::unique_lock<std::shared_mutex> lock(dbLock_);
  // Two callers can both pass the first check; the later one waits for the lock and leaves here.
  if (!running_.load()) return;
  running_.store(false);
  // The thread is stopped before the database is closed because its handlers and OnDone still use
  // the connection, OnDone for the last batch.
  thread_.Stop();
  CloseDatabase();
  // Compressing can take long, so the lock is given up first; a query arriving meanwhile sees that
  // the logger is not running and gets its empty answer at once.
  lock.unlock();
  // No archiver starts any more (they start on the queue thread); the ones
  // running use the services, which their owner frees after this.
  archivers_->WaitIdle();
}

// A push that returns 0 passes the caller's reference to the queue. Otherwise the message stays
// here, to be handled and released in place or pushed again after a second. The queue thread must
// not wait for room, since it is the one that makes room.
void TraceLogger::Post(QVN::CMessage* message) {
  // Pushes from other threads wait for room; the queue thread itself is refused
  // when the queue is full and then handles the message in place.
  if (thread_.Push(message) == 0) return;
  if (thread_.IsOwnThread()) {
    OnMessage(message);
    message->Release();
    return;
  }
  while (thread_.Push(message) != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::uint32_t TraceLogger::AddTrace(std::uint64_t time, std::int32_t level, const std::string& instanceName,
                                    const std::string& text) {
  {
    // Adding touches neither the database lock nor SQLite, so a slow disk does not hold up the
    // caller. The two mutexes are taken one after the other and never nested.
    std::lock_guard<std::mutex> g(batchMutex_);
    batch_->push_back(Insert{time, level, instanceName, text});
  }
  Trace* t = new Trace(time, level, instanceName, text);
  std::lock_guard<std::mutex> g(liveMutex_);
  live_->Add(t);
  return 0;
}

void TraceLogger::AddListener(TraceEventsListener* listener) {
  std::lock_guard<std::mutex> g(listenerMutex_);
  listeners_.insert(listener);
}

// Waits for a notification in progress, so the listener is not called again once this returns. It
// must not be called from within OnTraceList, where the same thread already holds this mutex.
void TraceLogger::RemoveListener(TraceEventsListener* listener) {
  std::lock_guard<std::mutex> g(listenerMutex_);
  listeners_.erase(listener);
}

void TraceLogger::NotifyListeners(TraceList* list) {
  if (list->Empty()) return;
  std::lock_guard<std::mutex> g(listenerMutex_);
  for (TraceEventsListener* l : listeners_) l->OnTraceList(list);
}

std::int32_t TraceLogger::OnTimer(std::uint32_t id) {
  std::shared_lock<std::shared_mutex> lock(dbLock_);
  if (!running_.load()) return 0;
  if (id == liveTimer_.load()) {
    TraceList* old;
    {
      std::lock_guard<std::mutex> g(liveMutex_);
      // Only the swap happens under the mutex. Listeners run after it is released, so slow ones do
      // not block AddTrace.
      old = live_;
      live_ = new TraceList();
    }
    NotifyListeners(old);
    old->Release();
  }
  if (id == saveTimer_.load()) {
    std::unique_ptr<Batch> old(new Batch());
    {
      std::lock_guard<std::mutex> g(batchMutex_);
      old.swap(batch_);
    }
    // An idle period posts nothing, which spares the queue thread an empty message.
    if (!old->empty()) Post(new COnSaveBaseMessage(std::move(old)));
  }
  if (id == sizeTimer_.load()) Post(new CSimpleMessage(CHECK_DB_SIZE));
  return 0;
}

void TraceLogger::GetTraces(const TraceQuery& query, GetTraceHandler* handler) {
  QVN::CEvent done;
  {
    std::shared_lock<std::shared_mutex> lock(dbLock_);
    // A call made on the queue thread, for example from within a handler, would wait for a message
    // that only this thread can process, so it gets the empty answer instead.
    if (!running_.load() || thread_.IsOwnThread()) {
      lock.unlock();
      AnswerEmpty(handler, query.sequence);
      return;
    }
    // The records taken so far are saved first (the queue keeps the order): a query finds
    // every one the store accepted before it, not only those of the last timed save.
    std::unique_ptr<Batch> pending(new Batch());
    {
      std::lock_guard<std::mutex> g(batchMutex_);
      pending.swap(batch_);
    }
    if (!pending->empty()) Post(new COnSaveBaseMessage(std::move(pending)));
    Post(new CGetTraceSQLRequest(query, handler, &done));
  }
  done.Wait();
}

void TraceLogger::OnMessage(QVN::CMessage* message) {
  switch (message->GetId()) {
    case ON_SAVE_BASE: {
      auto* m = static_cast<COnSaveBaseMessage*>(message);
      if (m->batch) SaveBatch(*m->batch);
      break;
    }
    case GET_TRACE_SQL:
      RunTraceQuery(*static_cast<CGetTraceSQLRequest*>(message));
      break;
    case CHECK_DB_SIZE:
      CheckDBSize();
      break;
    case ARCHIVE_DB:
      OnArchiveTraces();
      break;
    case CHECK_UNSAVED_ARCHIVES:
      CheckForUnsavedArchives();
      break;
    default:
      break;
  }
}

// Runs on the queue thread as it ends, with the database still open. Even when no new traces are
// pending, SaveBatch gives those kept from a failed batch one more try.
std::uint32_t TraceLogger::OnDone() {
  std::unique_ptr<Batch> rest(new Batch());
  {
    std::lock_guard<std::mutex> g(batchMutex_);
    rest.swap(batch_);
  }
  SaveBatch(*rest);
  return 0;
}

// Writes a batch as a whole: it is committed in one transaction, or rolled back and kept in retry_
// for the next call. Kept traces go in front of the incoming ones, so rows are inserted in the
// order they were added.
void TraceLogger::SaveBatch(Batch& incoming) {
  Batch batch;
  if (!retry_.empty()) {
    batch.swap(retry_);
    for (Insert& in : incoming) batch.push_back(std::move(in));
  } else {
    batch.swap(incoming);
  }
  if (batch.empty()) return;
  auto keep = [&](const std::string& why) {
    // The traces wait for the next batch, up to a limit; the oldest go first.
    std::size_t dropped = 0;
    // With a limit of 1000000 and 1000300 traces waiting, the 300 at the front are dropped.
    while (batch.size() > options_.retryLimit) {
      batch.pop_front();
      ++dropped;
    }
    // Only the first of a run of failures is logged, unless traces are lost, so a disk that stays
    // full does not add a message each save period.
    if (!saveFailing_ || dropped)
      Log(TRACE_ERROR, "TraceLogger: Cannot write " + std::to_string(batch.size()) +
                           " traces to the trace database, kept for the next batch" +
                           (dropped ? " (" + std::to_string(dropped) + " oldest dropped)" : std::string()) + ": " +
                           why);
    saveFailing_ = true;
    retry_.swap(batch);
  };
  if (!db_ && !OpenDatabase()) {
    // After a failed archiving the database is opened again here.
    keep("the database is closed");
    return;
  }
  // A plain BEGIN takes no lock on the file yet. Another holder of the database shows up only at
  // the first INSERT, after the busy timeout has passed.
  if (!ExecPlain(db_, "BEGIN TRANSACTION;")) {
    keep(sqlite3_errmsg(db_));
    return;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_,
                              "INSERT INTO tracetable (traceid, tracetime, traceloglevel, instancename, tracevalue) "
                              "VALUES (NULL, ?, ?, ?, ?);",
                              -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    // Copied before the finalize and the rollback, since later calls on the connection replace its
    // error message.
    std::string why = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    ExecPlain(db_, "ROLLBACK TRANSACTION;");
    keep(why);
    return;
  }
  bool fatal = false;
  std::string why;
  for (const Insert& in : batch) {
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(in.time));
    sqlite3_bind_int(st, 2, in.level);
    // SQLITE_STATIC makes SQLite use the string in place without a copy. That holds because the
    // batch is not changed until the row is stepped and its bindings are cleared.
    sqlite3_bind_text(st, 3, in.instanceName.data(), static_cast<int>(in.instanceName.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, in.text.data(), static_cast<int>(in.text.size()), SQLITE_STATIC);
    int step = sqlite3_step(st);
    // The reset readies the one prepared statement for the next row. A failure other than those
    // listed below costs only its own row, and the rest of the batch is still written.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    // A full disk, a lost lock or a broken file fails every later row too.
    if (step == SQLITE_FULL || step == SQLITE_IOERR || step == SQLITE_BUSY || step == SQLITE_LOCKED ||
        step == SQLITE_CORRUPT || step == SQLITE_NOTADB || step == SQLITE_READONLY) {
      fatal = true;
      why = sqlite3_errmsg(db_);
      break;
    }
  }
  sqlite3_finalize(st);
  if (fatal || !ExecPlain(db_, "COMMIT TRANSACTION;")) {
    if (why.empty()) why = sqlite3_errmsg(db_);
    // SQLite may already have rolled back by itself after a full disk or an I/O error, so the
    // rollback is sent only while a transaction is open.
    if (sqlite3_get_autocommit(db_) == 0) ExecPlain(db_, "ROLLBACK TRANSACTION;");
    keep(why);
    return;
  }
  if (saveFailing_) Log(TRACE_INFORMATION, "TraceLogger: Traces are written to the trace database again.");
  saveFailing_ = false;
  savedBatches_.fetch_add(1);
}

void TraceLogger::RunTraceQuery(CGetTraceSQLRequest& request) {
  // Builds the statement with placeholders only and binds the values afterwards. A start time and
  // the levels 0 and 1 give WHERE tracetime >= ? AND (traceloglevel = ? OR traceloglevel = ?). If
  // the database is closed or the statement cannot be prepared, the handler still gets one empty
  // last batch and the waiting caller is released.
  const TraceQuery& q = request.query;
  std::string sql = "SELECT tracetime, traceloglevel, instancename, tracevalue FROM tracetable";
  std::vector<std::string> conditions;
  if (q.fromTime != 0) conditions.push_back("tracetime >= ?");
  if (q.toTime != 0) conditions.push_back("tracetime <= ?");
  auto anyOf = [](const std::string& one, std::size_t n, const char* joiner) {
    std::string s = "(";
    for (std::size_t i = 0; i < n; ++i) s += (i ? joiner : "") + one;
    return s + ")";
  };
  if (!q.levels.empty()) conditions.push_back(anyOf("traceloglevel = ?", q.levels.size(), " OR "));
  if (!q.instanceNames.empty()) conditions.push_back(anyOf("instancename = ?", q.instanceNames.size(), " OR "));
  if (!q.includedTexts.empty())
    conditions.push_back(anyOf("tracevalue LIKE ? ESCAPE '\\'", q.includedTexts.size(), " OR "));
  // Joined with AND, so a trace is left out as soon as it contains one of the excluded texts.
  if (!q.excludedTexts.empty())
    conditions.push_back(anyOf("tracevalue NOT LIKE ? ESCAPE '\\'", q.excludedTexts.size(), " AND "));
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  sql += " ORDER BY tracetime ASC;";

  TraceList* batch = new TraceList();
  sqlite3_stmt* st = nullptr;
  if (db_ && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    // Placeholders are numbered from 1 in the order they stand in the text, so the binds below
    // must follow the same order as the conditions above.
    int n = 1;
    if (q.fromTime != 0) sqlite3_bind_int64(st, n++, static_cast<sqlite3_int64>(q.fromTime));
    if (q.toTime != 0) sqlite3_bind_int64(st, n++, static_cast<sqlite3_int64>(q.toTime));
    for (std::int32_t level : q.levels) sqlite3_bind_int(st, n++, level);
    for (const std::string& name : q.instanceNames)
      sqlite3_bind_text(st, n++, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    for (const std::string& text : q.includedTexts) {
      std::string p = LikeLiteral(text);
      sqlite3_bind_text(st, n++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    }
    for (const std::string& text : q.excludedTexts) {
      std::string p = LikeLiteral(text);
      sqlite3_bind_text(st, n++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::uint64_t time = 0;
      std::int32_t level = 2;
      std::string name, text;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const char* col = sqlite3_column_name(st, c);
        if (!col) continue;
        auto textOf = [&](std::string& out) {
          // The text is fetched before its length, because the byte count refers to the form the
          // value was last converted to. A NULL column leaves the string empty.
          const unsigned char* p = sqlite3_column_text(st, c);
          if (p) out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        };
        if (std::strcmp(col, "tracetime") == 0) time = static_cast<std::uint64_t>(sqlite3_column_int64(st, c));
        else if (std::strcmp(col, "traceloglevel") == 0) level = sqlite3_column_int(st, c);
        else if (std::strcmp(col, "instancename") == 0) textOf(name);
        else if (std::strcmp(col, "tracevalue") == 0) textOf(text);
      }
      batch->Add(new Trace(time, level, std::move(name), std::move(text)));
      // Full batches go out with last = 0, as it is not yet known whether more rows follow. 250
      // rows arrive as 100, 100 and 50; 200 rows arrive as 100, 100 and an empty last batch.
      if (batch->Size() == kQueryBatch) {
        if (request.handler) request.handler->OnTraces(q.sequence, batch, 0);
        batch->Release();
        batch = new TraceList();
      }
    }
  }
  if (request.handler) request.handler->OnTraces(q.sequence, batch, 1);
  batch->Release();
  sqlite3_finalize(st);
  // Must come last: once the event is set, GetTraces returns, and the event on its stack and the
  // caller's handler may be gone.
  if (request.done) request.done->Set();
}

void TraceLogger::CheckDBSize() {
  if (!db_) return;
  struct stat sb;
  if (::stat(DatabasePath().c_str(), &sb) != 0) return;  // unreadable: checked again next time
  // A file of exactly the limit is archived too. This already runs on the queue thread, so the
  // archiving is done directly instead of being posted.
  if (static_cast<std::uint64_t>(sb.st_size) >= options_.archiveSize) OnArchiveTraces();
}

bool TraceLogger::FormatArchiveName(std::time_t when, std::string& name) {
  std::tm local;
  if (!localtime_r(&when, &local)) return false;
  char buf[64];
  // The expected form, such as Tue Feb 05 14:03:07 2013, is 24 characters long. Any other length,
  // as from longer day or month names or a five-digit year, is refused.
  if (std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &local) != 24) return false;
  name = std::string(buf) + ".kvdtracedb";
  std::replace(name.begin(), name.end(), ':', '.');
  return true;
}

void TraceLogger::OnArchiveTraces() {
  if (!db_) return;
  // Closed before the rename, since an open connection would go on writing to the renamed file.
  // Whatever fails below, the database is opened again at the end: if the rename failed this is
  // the old file, which the next size check tries to archive again.
  CloseDatabase();
  std::string failure;
  std::string archiveName;
  if (!FormatArchiveName(std::time(nullptr), archiveName)) {
    failure = "TraceLogger: Cannot get datetime string!";
  } else {
    const std::string from = DatabasePath();
    const std::string to = PathOf(archiveName);
    // The closed database is on disk already; the folder is flushed so that the new name lasts.
    if (!vxl::ReplaceFileDurably(from, to)) {
      failure = "TraceLogger: Cannot rename \"" + from + "\" to \"" + to + "\": " + std::strerror(errno);
    } else {
      // Makes room for the one archive about to be written.
      PruneArchives(1);
      auto* archiver = new FileArchiver(services_, to, archivers_);
      try {
        archiver->Start();
      } catch (const std::exception& e) {
        // The archiver is deleted here only when it could not start. The renamed database then
        // stays uncompressed until CheckForUnsavedArchives finds it at the next start.
        delete archiver;
        failure = std::string("TraceLogger: Cannot start the archiver: ") + e.what();
      }
    }
  }
  // An earlier failure is the one reported. If opening fails, db_ stays null and SaveBatch tries
  // again with the next batch.
  if (!OpenDatabase() && failure.empty()) failure = "TraceLogger::OnArchiveTraces: Cannot create database file!";
  if (!failure.empty()) {
    Log(TRACE_FATAL, "Unexpected error while trace database archiving. Description: \"" + failure + "\"");
  }
}

void TraceLogger::CheckForUnsavedArchives() {
  const std::string dir = options_.directory.empty() ? std::string("./") : options_.directory;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // At least one character must stand before the dot, so the live database under its default name
  // kvdtracedb does not match, nor does a finished archive ending in .7z.
  static const std::regex leftover("^.+\\.kvdtracedb$");
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat sb;
    if (::stat(PathOf(name).c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::regex_match(lower, leftover)) names.push_back(name);
  }
  ::closedir(d);
  // The names are collected first, so files are removed and created only after the folder has been
  // read to its end.
  for (const std::string& name : names) {
    // The file keeps its own name; a half-written archive of it goes first.
    const std::string path = PathOf(name);
    std::remove((path + ".7z").c_str());
    auto* archiver = new FileArchiver(services_, path, archivers_);
    try {
      archiver->Start();
    } catch (const std::exception& e) {
      delete archiver;
      Log(TRACE_ERROR, "TraceLogger: Cannot start the archiver for \"" + path + "\": " + e.what());
    }
  }
  // With no leftovers this still runs, with nothing to come, and applies the bounds to the
  // archives already there.
  PruneArchives(names.size());
}

void TraceLogger::PruneArchives(std::size_t coming) {
  if (!options_.maxArchives && !options_.maxArchiveBytes) return;
  const std::string dir = options_.directory.empty() ? std::string("./") : options_.directory;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  static const std::regex archive("^.+\\.kvdtracedb\\.7z$");
  struct Found {
    std::time_t time;
    std::string name;
    std::uint64_t bytes;
    // Oldest first by modification time; the name settles ties so that the order is always
    // defined.
    bool operator<(const Found& o) const { return time != o.time ? time < o.time : name < o.name; }
  };
  std::vector<Found> found;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!std::regex_match(lower, archive)) continue;
    struct stat sb, source;
    // lstat does not follow links, so a symbolic link with an archive's name is neither counted
    // nor removed. The check after it cuts the three characters of .7z to get the database's name.
    if (::lstat(PathOf(name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    // one still being written has its database beside it
    if (::lstat(PathOf(name.substr(0, name.size() - 3)).c_str(), &source) == 0) continue;
    found.push_back({sb.st_mtime, name, static_cast<std::uint64_t>(sb.st_size)});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::uint64_t bytes = 0;
  for (const Found& f : found) bytes += f.bytes;
  std::size_t left = found.size();
  for (const Found& f : found) {
    // With a maximum of 10, ten archives found and one to come, 10 + 1 is over the limit and the
    // oldest goes; 9 + 1 then fits.
    const bool tooMany = options_.maxArchives && left + coming > options_.maxArchives;
    // The last archive left is kept even when it alone exceeds the byte limit. The size of
    // archives still to come is unknown and not counted.
    const bool tooBig = options_.maxArchiveBytes && bytes > options_.maxArchiveBytes && left > 1;
    if (!tooMany && !tooBig) break;
    // An archive that cannot be removed still counts as kept, so the loop goes on to the next
    // oldest.
    if (std::remove(PathOf(f.name).c_str()) != 0) continue;
    --left;
    bytes -= f.bytes;
    Log(TRACE_WARNING, "TraceLogger: the oldest trace archive \"" + f.name + "\" is removed (at most " +
                           std::to_string(options_.maxArchives) + " archives and " +
                           std::to_string(options_.maxArchiveBytes >> 20) + " MiB are kept)");
  }
}

}  // namespace KVD
}  // namespace QVN
