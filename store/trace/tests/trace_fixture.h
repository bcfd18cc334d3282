// The trace logger's tests: a logger on real SQLite files in a private
// runtime root, with a fast timer.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvdtrace/trace_logger.h"
#include "store_fixture.h"
#include "testkit/testkit.h"

using QVN::KVD::GetTraceHandler;
using QVN::KVD::Trace;
using QVN::KVD::TraceList;
using QVN::KVD::TraceLogger;
using QVN::KVD::TraceQuery;

namespace kvdtracetest {

// Upper bound for waits on work done by other threads.
constexpr auto kWait = std::chrono::seconds(30);

// Copies every batch into plain strings, so a test can look at the rows without the logger's Trace
// objects. It has no lock: the tests read it as soon as GetTraces has returned.
struct Collector : GetTraceHandler {
  struct Row {
    std::uint64_t time;
    int level;
    std::string name, text;
  };
  // An answer of 250 rows arrives as three calls: sizes then holds 100, 100, 50, lasts holds 0, 0,
  // 1, and rows all 250.
  void OnTraces(std::uint32_t sequence, TraceList* traces, std::uint8_t last) override {
    sequences.push_back(sequence);
    sizes.push_back(traces->Size());
    lasts.push_back(last);
    for (std::size_t i = 0; i < traces->Size(); ++i) {
      Trace* t = traces->At(i);
      rows.push_back({t->GetTime(), t->GetLevel(), t->GetInstanceName(), t->GetText()});
    }
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.text);
    return out;
  }
  std::vector<std::uint32_t> sequences;
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> lasts;
  std::vector<Row> rows;
};

// True for folders as well as files.
bool Exists(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0;
}

// A folder that can't be opened gives an empty list. The order is that of readdir, so callers
// search the list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

// The size test comes first, as the subtraction would wrap for a string shorter than its tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class KvdTraceLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() + "/store";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    timer = std::make_unique<QVN::CTimerThread>(std::chrono::milliseconds(20));
    timer->Start();
    services.timer = timer.get();
    options.directory = dir;
    options.savePeriod = 2;
    // Keeps the size check out of the way of tests that don't lower this value themselves.
    options.sizeCheckPeriod = 1000000;
  }
  void TearDown() override {
    // The logger stops while its timer still runs. It is null if a test has reset it, and may have
    // been stopped before.
    if (logger) logger->Stop();
    timer->Stop();
  }
  // Set the options before this call.
  void Make() { logger = std::make_unique<TraceLogger>(&services, options); }
  std::string Db() const { return dir + "/kvdtracedb"; }
  std::size_t Rows(const std::string& file) {
    auto r = kvdtest::Query(file, "SELECT count(*) FROM tracetable;");
    // An empty result counts as 0, so WaitRows goes on waiting.
    return r.empty() ? 0 : std::stoul(r[0]);
  }
  bool WaitRows(std::size_t n) {
    return testkit::WaitFor([&] { return Rows(Db()) >= n; }, kWait);
  }

  // Members are destroyed from the last to the first, so the logger goes before the services it
  // points to, and the root last.
  testkit::TempRoot root;
  std::string dir;
  kvdtest::Services services;
  std::unique_ptr<QVN::CTimerThread> timer;
  TraceLogger::Options options;
  std::unique_ptr<TraceLogger> logger;
};

}  // namespace kvdtracetest
