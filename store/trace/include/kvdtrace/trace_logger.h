// The trace database "kvdtracedb" and its logger: traces are collected in
// memory and written in one transaction per save period on the logger's queue
// thread, handed to live-feed listeners once a tick, answered to trace queries
// in batches, and the database is archived when it grows past a size.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kvdstore/file_archiver.h"
#include "qvn/queue_thread.h"
#include "qvn/refcounter.h"
#include "qvn/timer_thread.h"

struct sqlite3;

namespace QVN {
namespace KVD {

class StoreServices;

enum TraceLevel : std::int32_t {
  TRACE_AUDIT = -3,
  TRACE_INCIDENT = -2,
  TRACE_FATAL = -1,
  TRACE_ERROR = 0,
  TRACE_WARNING = 1,
  TRACE_INFORMATION = 2,
  TRACE_DEBUG = 3,
};

// One trace record (count 1 when new).
class Trace : public QVN::IBase, public QVN::CRefCounter {
 public:
  Trace(std::uint64_t time, std::int32_t level, std::string instanceName, std::string text)
      : time_(time), level_(level), instanceName_(std::move(instanceName)), text_(std::move(text)) {}
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  virtual std::uint64_t GetTime() const { return time_; }
  virtual std::int32_t GetLevel() const { return level_; }
  virtual const char* GetInstanceName() const { return instanceName_.c_str(); }
  virtual const char* GetText() const { return text_.c_str(); }
  const std::string& InstanceName() const { return instanceName_; }
  const std::string& Text() const { return text_; }

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint64_t time_;
  std::int32_t level_;
  std::string instanceName_;
  std::string text_;
};

// A list of trace references (count 1 when new); releases its traces when it goes.
class TraceList : public QVN::IBase, public QVN::CRefCounter {
 public:
  TraceList() = default;
  ~TraceList() override;
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  // Takes the caller's reference.
  void Add(Trace* trace) { traces_.push_back(trace); }
  std::size_t Size() const { return traces_.size(); }
  bool Empty() const { return traces_.empty(); }
  Trace* At(std::size_t i) const { return traces_[i]; }
  // Appends the traces to out, each with a reference of its own.
  void CopyTo(std::vector<Trace*>& out) const;

 protected:
  void OnFinalRelease() override {}

 private:
  std::vector<Trace*> traces_;
};

// Receives the traces of the last live-feed tick (on the timer thread, with the
// logger's listener mutex held: only queue the list, AddRef it to keep it).
class TraceEventsListener {
 public:
  virtual ~TraceEventsListener() = default;
  virtual void OnTraceList(TraceList* traces) = 0;
};

// Receives the answer of a trace query, one call per batch; the last call has
// last = 1. AddRef the list to keep it past the call.
class GetTraceHandler {
 public:
  virtual ~GetTraceHandler() = default;
  virtual void OnTraces(std::uint32_t sequence, TraceList* traces, std::uint8_t last) = 0;
};

// A trace query: 0 for a time bound means none; empty lists mean no filter.
struct TraceQuery {
  std::uint32_t sequence = 0;
  std::uint64_t fromTime = 0;
  std::uint64_t toTime = 0;
  std::vector<std::int32_t> levels;
  std::vector<std::string> instanceNames;
  std::vector<std::string> includedTexts;
  std::vector<std::string> excludedTexts;
};

class TraceLogger : public QVN::TimerEventsListener {
 public:
  struct Options {
    std::string directory;                 // the database's folder; empty: the working directory
    std::string file = "kvdtracedb";
    std::uint32_t savePeriod = 10;         // ticks between two written batches
    std::uint32_t livePeriod = 1;          // ticks between two live-feed lists
    std::uint32_t sizeCheckPeriod = 600;   // ticks between two size checks
    std::uint64_t archiveSize = 536870912; // size at which the database is archived
    std::uint32_t busyTimeoutMs = 5000;    // wait for another holder of the file
    std::size_t retryLimit = 1000000;      // traces kept for the next batch while writes fail
    // The archives ("*.kvdtracedb.7z") kept: at most this many and this many bytes together,
    // the oldest removed first when a new one is made and at the start (0: no bound).
    std::size_t maxArchives = 10;
    std::uint64_t maxArchiveBytes = std::uint64_t(1) << 30;
  };
  static constexpr std::size_t kQueryBatch = 100;

  explicit TraceLogger(StoreServices* services);
  TraceLogger(StoreServices* services, Options options);
  ~TraceLogger() override;

  // 0, or 7 when running already, stopped before, or the database cannot be used.
  std::uint32_t Start();
  // Writes the last batch, closes the database and waits for the archivers
  // still compressing a set-aside database (they log through the services).
  void Stop();

  // Queues one trace in memory; always 0.
  std::uint32_t AddTrace(std::uint64_t time, std::int32_t level, const std::string& instanceName,
                         const std::string& text);

  void AddListener(TraceEventsListener* listener);
  void RemoveListener(TraceEventsListener* listener);

  // Runs the query on the logger's thread and waits until the handler has had
  // its last batch. When the logger does not run or its database is closed,
  // the handler gets one empty last batch.
  void GetTraces(const TraceQuery& query, GetTraceHandler* handler);

  std::int32_t OnTimer(std::uint32_t id) override;

  bool IsDatabaseOpen() const { return dbOpen_.load(); }
  // The database file's path as the logger opens it.
  std::string DatabasePath() const;
  // Diagnostics for tests: batches written since start.
  std::uint64_t GetSavedBatches() const { return savedBatches_.load(); }

  enum MessageId : std::int32_t {
    ON_SAVE_BASE = 8545,
    ON_STRING_SQL = 8546,
    GET_TRACE_SQL = 8547,
    CHECK_DB_SIZE = 8548,
    ARCHIVE_DB = 8549,
    CHECK_UNSAVED_ARCHIVES = 8550,
  };

  // The archive name for a local time: "Tue Feb 05 14.03.07 2013.kvdtracedb".
  static bool FormatArchiveName(std::time_t when, std::string& name);

 private:
  // The logger's queue thread (capacity 1024, no name).
  class Thread : public QVN::CQueueThread {
   public:
    explicit Thread(TraceLogger* owner) : owner_(owner) {}

   protected:
    void OnMessage(QVN::CMessage* message) override { owner_->OnMessage(message); }
    std::uint32_t OnDone() override { return owner_->OnDone(); }

   private:
    TraceLogger* owner_;
  };

  void OnMessage(QVN::CMessage* message);
  std::uint32_t OnDone();

  struct Insert {
    std::uint64_t time;
    std::int32_t level;
    std::string instanceName;
    std::string text;
  };
  using Batch = std::deque<Insert>;
  class COnSaveBaseMessage;
  class CGetTraceSQLRequest;
  class CSimpleMessage;

  bool OpenDatabase();
  void CloseDatabase();
  std::uint32_t CreateTables();
  bool CheckTable();
  void SaveBatch(Batch& batch);
  void RunTraceQuery(CGetTraceSQLRequest& request);
  void CheckDBSize();
  void OnArchiveTraces();
  void CheckForUnsavedArchives();
  // Removes the oldest finished archives (those whose database is gone) past the bounds,
  // leaving room for `coming` more.
  void PruneArchives(std::size_t coming);
  void NotifyListeners(TraceList* list);
  void Post(QVN::CMessage* message);
  void Log(std::int32_t level, const std::string& text);
  std::string PathOf(const std::string& name) const;

  StoreServices* services_;
  Options options_;
  Thread thread_{this};
  QVN::CTimerThread* timer_ = nullptr;

  std::mutex batchMutex_;
  std::unique_ptr<Batch> batch_;
  std::mutex liveMutex_;
  TraceList* live_;
  std::mutex listenerMutex_;
  std::set<TraceEventsListener*> listeners_;

  sqlite3* db_ = nullptr;           // touched by Start, Stop and the queue thread only
  std::atomic<bool> dbOpen_{false};
  std::shared_mutex dbLock_;
  std::atomic<bool> running_{false};
  bool startedOnce_ = false;
  std::atomic<std::uint32_t> saveTimer_{0}, liveTimer_{0}, sizeTimer_{0};
  bool saveFailing_ = false;
  Batch retry_;  // traces of failed batches, written before the next one (queue thread)
  std::atomic<std::uint64_t> savedBatches_{0};
  std::shared_ptr<ArchiverGroup> archivers_ = std::make_shared<ArchiverGroup>();
};

}  // namespace KVD
}  // namespace QVN
