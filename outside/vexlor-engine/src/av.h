// The anti-virus side of the engine stand-in: libclamav over a signature folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/wire.h"

struct cl_engine;

namespace vexlor_engine {

// Engine result bits the stand-in reports (the client's names for them).
constexpr uint32_t kKnownVirus = 0x1;
constexpr uint32_t kUnknownVirus = 0x4;
constexpr uint32_t kFileIsCured = 0x8;
constexpr uint32_t kFileReadError = 0x20;
constexpr uint32_t kFileWriteError = 0x40;
constexpr uint32_t kFilePassword = 0x100;
constexpr uint32_t kFileNotFound = 0x00800020;
constexpr uint32_t kArchiveTooLong = 0x04000000;
constexpr uint32_t kNotReady = 0x10000000;
constexpr uint32_t kArchiveTooDeep = 0x20000000;
constexpr uint32_t kTimedOut = 0x40000000;

// Engine virus types: 1 known, 4 heuristic, 5 adware, 6 dialer, 7 joke, 8 riskware, 9 hacktool.
struct Verdict {
  uint32_t bits = 0;
  uint32_t type = 0;  // 0 when the name is no virus (a limit, an encrypted archive)
};
// How a signature name folds into result bits and a virus type.
Verdict ClassifyName(const std::string& name);

// The name of the project's curable test signature and the bytes it matches.
extern const char kCurableName[];
extern const char kCurableMarker[];

// One database file as the base interface reports it.
struct DatabaseFile {
  std::string name;
  uint32_t mtime = 0;
  uint32_t signatures = 0;
};

// What one scan produces, in order.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  virtual void Object(const std::string& path) = 0;
  virtual void Result(uint32_t bits) = 0;
  virtual void Virus(uint32_t type, const std::string& name) = 0;
};

struct ScanOutcome {
  uint32_t objects = 0;
  uint64_t bytes = 0;
  int32_t status = 0;  // 0 scanned; a libclamav error code otherwise
};

class AvEngine {
 public:
  AvEngine();
  ~AvEngine();
  // Loads and compiles the folder on a thread of its own; scans before that
  // answer "not ready".
  void Start(const std::string& folder);
  // After the first load, the folder is checked every period (0: never) and compiled
  // anew when a file was added, changed or removed; the new bases replace the old ones
  // once compiled, and a folder that fails to compile keeps the old ones. Set before Start.
  void SetCheckPeriod(int milliseconds) { check_ms_ = milliseconds; }
  // Waits for the load to end (tests and shutdown).
  void WaitLoaded();
  bool Ready() const { return ready_; }
  // While the signatures are still loading, waits for them up to the time given.
  bool WaitReady(int timeout_ms);
  std::string LoadError() const;
  std::vector<DatabaseFile> Databases() const;  // empty until ready
  static std::string LibraryVersion();

  ScanOutcome ScanFile(const EngineScanParams& params, const std::string& path, ScanSink* sink);
  // `cured` receives the cured data when the buffer held the curable test signature.
  ScanOutcome ScanMemory(const EngineScanParams& params, const uint8_t* data, size_t size,
                         ScanSink* sink, std::vector<uint8_t>* cured);

 private:
  struct Limits {
    uint32_t recursion;
    uint64_t scan_size;
    uint32_t scan_time;
    bool operator<(const Limits& o) const;
  };
  struct Compiled;
  std::shared_ptr<Compiled> EngineFor(const Limits& limits);
  std::shared_ptr<Compiled> Build(const Limits& limits, std::string* error);
  // `object_size`: the bytes of the object to scan (0 for none known).
  static Limits LimitsOf(const EngineScanParams& params, uint64_t object_size = 0);
  ScanOutcome Scan(const EngineScanParams& params, const std::string& path, const uint8_t* data,
                   size_t size, ScanSink* sink, std::vector<uint8_t>* cured);

  // The default engine and the folder's files, loaded anew.
  bool Load(std::shared_ptr<Compiled>* engine, std::vector<DatabaseFile>* files, std::string* error);
  void Watch();

  std::string folder_;
  std::string scratch_;  // libclamav's temporary folder, made at start, removed at the end
  int scratch_lock_ = -1;  // held on scratch_ while this process runs
  std::thread loader_;
  std::thread watcher_;
  int check_ms_ = 0;
  bool stopping_ = false;  // under mu_
  std::condition_variable stop_cv_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> loading_{false};
  std::condition_variable loaded_cv_;
  mutable std::mutex mu_;
  std::string error_;
  std::vector<DatabaseFile> files_;
  std::vector<std::pair<Limits, std::shared_ptr<Compiled>>> engines_;  // most recent first
};

}  // namespace vexlor_engine
