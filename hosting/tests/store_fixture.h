// The configuration store program for the hosting tests: started in the test's
// runtime root on free ports with a short timer tick (trace batches are saved
// and keep-alive periods pass quickly), its values set and read through the
// hosting_storectl helper, its trace records read from its trace database.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/testkit.h"

namespace hostingtest {

// The store's timer tick in these tests: a keep-alive period of 60 s lasts
// 60 ticks, and trace batches are saved every 10 ticks.
inline constexpr int kStoreTickMs = 50;

class StoreProgram {
 public:
  explicit StoreProgram(const testkit::TempRoot& root) : dir_(root / "KVD") {
    testkit::InstallPrograms(dir_, {"confstore"});
    port_ = testkit::FreePort();
    remote_ = testkit::FreePort();
    // The processes of the test (and the servers it starts) join this store.
    ::setenv("KVD_LOCAL_ADDRESS", Address().c_str(), 1);
    ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
  }
  ~StoreProgram() {
    // Nothing of the store is needed after the test: no orderly shutdown.
    process_.Signal(SIGKILL);
    process_.Wait(std::chrono::seconds(30));
    ::unsetenv("KVD_LOCAL_ADDRESS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
  }
  bool Start() {
    testkit::Process::Options o;
    o.args = {"-d", "-la", Address(), "-ra", "127.0.0.1:" + std::to_string(remote_)};
    o.env = {{"VXL_XFER_RECONNECT_MS", "100"}, {"KVD_TIMER_TICK_MS", std::to_string(kStoreTickMs)}};
    o.cwd = dir_;
    if (!process_.Start(dir_ + "/confstore", o)) return false;
    return testkit::WaitFor([&] { return testkit::PortOpen(port_) || !process_.Running(); },
                            std::chrono::seconds(30)) &&
           process_.Running();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Output() { return process_.Output(); }
  void Signal(int sig) { process_.Signal(sig); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  testkit::Process process_;
  int port_ = 0;
  int remote_ = 0;
};

// Runs hosting_storectl with the arguments; its output, or "" on failure. A
// refused registration (the store still starting, a loaded machine) is tried
// again a few times.
inline std::string StoreCtl(const std::vector<std::string>& args, int* code = nullptr) {
  int rc = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    testkit::Process::Options o;
    o.args = args;
    testkit::Process p(testkit::BuildFile("hosting_storectl"), o);
    rc = p.Wait(std::chrono::seconds(60));
    if (rc == 0) {
      if (code) *code = rc;
      return p.Output();
    }
    std::fprintf(stderr, "hosting_storectl ended with %d: %s\n", rc, p.Output().c_str());
    if (rc != 2) break;
  }
  if (code) *code = rc;
  return std::string();
}

// Sets UInt32 values ("/App_1.0/Group/Name"); true when every set was taken.
inline bool StoreSet(const std::vector<std::pair<std::string, std::uint32_t>>& values) {
  std::vector<std::string> args;
  for (auto& v : values) {
    args.push_back("set");
    args.push_back(v.first);
    args.push_back(std::to_string(v.second));
  }
  int rc = -1;
  StoreCtl(args, &rc);
  return rc == 0;
}

// The values at the paths: a number, "true"/"false", or "-" when unset.
inline std::map<std::string, std::string> StoreGet(const std::vector<std::string>& paths) {
  std::vector<std::string> args;
  for (auto& p : paths) {
    args.push_back("get");
    args.push_back(p);
  }
  std::map<std::string, std::string> out;
  std::istringstream in(StoreCtl(args));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.rfind('=');
    if (eq != std::string::npos && line[0] == '/') out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

inline std::string StoreValue(const std::string& path) {
  auto m = StoreGet({path});
  auto it = m.find(path);
  return it == m.end() ? std::string() : it->second;
}

// The child groups of a group.
inline std::vector<std::string> StoreGroups(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(StoreCtl({"groups", path}));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] == '\t') out.push_back(line.substr(1));
  return out;
}

// The trace records the store saved for an application ("App_1.0"), oldest first.
inline std::vector<std::string> StoreTraces(const StoreProgram& store, const std::string& app) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  const std::string path = store.dir() + "/kvdtracedb";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT tracevalue FROM tracetable WHERE instancename = ?1 ORDER BY traceid", -1,
                         &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, app.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::size_t CountTraces(const StoreProgram& store, const std::string& app, const std::string& needle) {
  std::size_t n = 0;
  for (auto& t : StoreTraces(store, app)) n += t.find(needle) != std::string::npos;
  return n;
}

// Waits for a trace record of the application that holds the text.
inline bool WaitTrace(const StoreProgram& store, const std::string& app, const std::string& needle,
                      std::size_t n = 1, std::chrono::milliseconds t = std::chrono::seconds(30)) {
  return testkit::WaitFor([&] { return CountTraces(store, app, needle) >= n; }, t, std::chrono::milliseconds(100));
}

inline const std::string kQueueApp = "VexlorRequestsQueue_1.0";
inline const std::string kHostApp = "VexlorComponentsHost_1.0";

// The queue's groups as the installation leaves them, with the pool size
// (none when pool_size is negative) and trace level 2 for both servers.
inline bool SeedStore(int pool_size = 2) {
  const std::string app = "/" + kQueueApp;
  std::vector<std::pair<std::string, std::uint32_t>> v = {
      {app + "/Settings/LogLevel", 2},
      {"/" + kHostApp + "/Settings/LogLevel", 2},
      {app + "/Application Statistics/Variables/QueueSize", 0},
      {app + "/Application Statistics/Variables/BusyThreads", 0},
  };
  if (pool_size >= 0) v.push_back({app + "/Application Settings/ThreadPoolSize", static_cast<std::uint32_t>(pool_size)});
  else v.push_back({app + "/Application Settings/Other", 1});
  const std::string rule = app + "/Application Statistics/Rules/CountRulesSet/Peak/";
  for (const char* n : {"Type", "Interval", "Rate", "Window"}) v.push_back({rule + n, std::string(n) == "Type" ? 4u : 1u});
  return StoreSet(v);
}

}  // namespace hostingtest
