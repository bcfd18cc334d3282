// The settings database "kvddb": loads the tree at start, then writes every
// change of the tree in batches, one transaction per period, on its own thread.
// A batch the file has no room for (a full disk, an I/O error) is rolled back
// whole and kept, in order before the changes made since, and written with the
// next period that succeeds; the stop tries it again for a while and says what
// it could not write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qvn/queue_thread.h"
#include "qvn/timer_thread.h"

struct sqlite3;
struct sqlite3_stmt;

namespace QVN {
namespace KVD {

class CoreImpl;
class EntityImpl;
class StoreServices;
class VariableImpl;

// One bound parameter of a statement.
struct SqlBind {
  enum Kind { TEXT, BLOB, DOUBLE, INTEGER } kind = TEXT;
  std::string bytes;
  double number = 0;
  std::int64_t integer = 0;
};

struct SqlStatement {
  std::string sql;
  std::vector<SqlBind> binds;
  // The text is one of a few, its values all bound: prepared once and kept.
  bool reuse = false;
};

// One request: the statements of one change of the tree.
struct SqlRequest {
  enum Kind : std::int32_t {
    SIMPLE = 6722,    // a failing statement is passed over
    STRING = 6723,    // data requests stop at their first failing statement
    BINARY = 6724,
    PASSWORD = 6725,
  };
  Kind kind = SIMPLE;
  std::vector<SqlStatement> statements;
};

class DataBase : public QVN::CQueueThread, public QVN::TimerEventsListener {
 public:
  struct Options {
    std::string file = "kvddb";        // relative to the working directory
    std::uint32_t savePeriod = 10;     // ticks between two batches
    std::uint32_t vacuumPeriod = 3600; // ticks between two compactions
    std::uint32_t purgePeriod = 600;   // ticks between two purges of the tree
    int stopAttempts = 10;             // tries, half a second apart, of what the stop cannot write
  };

  explicit DataBase(StoreServices* services);
  DataBase(StoreServices* services, Options options);
  ~DataBase() override;
  DataBase(const DataBase&) = delete;
  DataBase& operator=(const DataBase&) = delete;

  // 0, or 7 when the file is open already, cannot be opened, is damaged or
  // cannot be loaded. A damaged file is never written to.
  std::uint32_t Open();
  // Writes what is queued, stops the thread and closes the file. 0 when every
  // batch reached the file, 7 when a batch failed or what was kept could not be
  // written (logged with the number of changes lost).
  std::uint32_t Close();

  bool IsLoading() const { return loading_.load(std::memory_order_acquire); }
  bool IsOpen() const;

  // Write operations used by the tree; each queues one request.
  void Save(int operation, EntityImpl& entity);  // 0 insert, 1 update, 2 delete
  void InsertGroup(std::uint64_t id, std::uint64_t parentId, const std::string& name);
  void DeleteGroup(std::uint64_t id);
  void InsertVariable(VariableImpl& var);
  void UpdateValue(VariableImpl& var);
  void DeleteVariable(std::uint64_t id, std::int32_t valueType);
  void UpdateAttributes(std::uint64_t id, std::uint32_t attributes);

  // TimerEventsListener: the timer only swaps the batch and posts messages.
  std::int32_t OnTimer(std::uint32_t id) override;

  // Diagnostics: statements and commits that failed since Open, requests queued.
  std::uint64_t GetFailureCount() const { return failures_.load(); }
  std::size_t PendingCount();
  std::uint64_t GetCommittedBatches() const { return batches_.load(); }
  // Changes kept because the file had no room for them, written at a later period.
  std::size_t HeldCount() const { return held_.load(); }

 private:
  enum MessageId : std::int32_t { SAVE = 6721, VACUUM = 6726, CORE_PURGE = 6727 };
  class COnSaveBaseMessage;

 protected:
  void OnMessage(QVN::CMessage* message) override;
  std::uint32_t OnDone() override;

 private:
  void Enqueue(SqlRequest&& request);
  void Post(QVN::CMessage* m);
  enum BatchResult { WRITTEN, FAILED, NO_ROOM };
  // NO_ROOM: nothing of the batch was written, and the batch is left as it was.
  BatchResult ExecuteBatch(std::vector<SqlRequest>& batch);
  // After a NO_ROOM: the batch goes back before the changes queued since.
  void Hold(std::vector<SqlRequest>& batch);
  bool Exec(const SqlStatement& st, std::string* error);
  // Drops the kept statements (before the connection closes).
  void DropKeptStatements();
  bool ExecPlain(const char* sql);
  void CreateTables();
  bool LoadEntities();
  bool CheckIntegrity();
  void PurgeCore();
  void Fail(const std::string& what, const std::string& detail);
  void Log(std::int32_t level, const std::string& text);
  std::uint64_t NextValueId();
  std::uint64_t NextStringId();
  std::uint64_t NextBinaryId();
  std::uint64_t NextPasswordId();
  SqlStatement MainRow(std::uint64_t id, std::uint64_t parentId, int kind, const std::string& name,
                       std::uint64_t valueId);

  StoreServices* services_;
  Options options_;
  CoreImpl* core_ = nullptr;
  QVN::CTimerThread* timer_ = nullptr;

  std::mutex batchMutex_;
  std::vector<SqlRequest> pending_;

  std::mutex valueIdMutex_, stringIdMutex_, blobIdMutex_;
  std::uint64_t valueId_ = 0, stringId_ = 0, binaryId_ = 0, passwordId_ = 0;

  std::atomic<bool> loading_{false};
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> kept_;  // by text; the database thread's
  std::shared_mutex dbLock_;
  std::uint32_t saveTimer_ = 0, vacuumTimer_ = 0, purgeTimer_ = 0;
  bool timersSet_ = false;

  bool threadRunning_ = false;
  // Held by OnTimer while it swaps and posts; Close sets closing_ under it so
  // that no batch is posted behind the stop message.
  std::mutex timerMutex_;
  bool closing_ = false;

  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> batches_{0};
  bool lastFlushOk_ = true;
  std::atomic<std::size_t> held_{0};
  int lastCode_ = 0;  // the database thread's: the result of the last failed statement
  std::string heldReason_;  // the database thread's
  std::atomic<bool> anyBatchFailed_{false};
};

}  // namespace KVD
}  // namespace QVN
