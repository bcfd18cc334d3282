// The store program for the component tests and a management session that
// writes settings and reads trace records.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "support/kvd_ptr.h"
#include "testkit/testkit.h"

namespace storeenv {

using namespace std::chrono_literals;

inline constexpr char kPassword[] = "component-test-pw";

class Store {
 public:
  explicit Store(const testkit::TempRoot& root) : dir_(root / "KVD") { testkit::InstallPrograms(dir_, {"confstore"}); }
  ~Store() {
    process_.Signal(9);
    process_.Wait(30s);
    ::unsetenv("KVD_LOCAL_ADDRESS");
  }
  bool Start() {
    if (port_ <= 0) {
      port_ = testkit::FreePort();
      do remote_ = testkit::FreePort();
      while (remote_ == port_);
      ::setenv("KVD_LOCAL_ADDRESS", Address().c_str(), 1);
      ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
    }
    testkit::Process::Options o;
    o.args = {"-d", "-la", Address(), "-ra", Remote()};
    o.env = {{"VXL_XFER_RECONNECT_MS", "100"}, {"KVD_DEFAULT_PASSWORD", kPassword}, {"KVD_TIMER_TICK_MS", "50"}};
    o.cwd = dir_;
    if (!process_.Start(dir_ + "/confstore", o)) return false;
    auto up = [&] {
      const std::string out = process_.Output();
      return out.find("listening for applications on " + Address() + " ") != std::string::npos &&
             out.find("listening for management clients on " + Remote() + ".") != std::string::npos;
    };
    return testkit::WaitFor([&] { return up() || !process_.Running(); }, 30s) && up() && process_.Running();
  }
  int Stop() { return process_.Stop(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Remote() const { return "127.0.0.1:" + std::to_string(remote_); }
  std::string Output() const { return process_.Output(); }

 private:
  std::string dir_;
  int port_ = -1, remote_ = -1;
  testkit::Process process_;
};

class Console {
 public:
  Console() {
    container_.Attach(CreateContainer());
    QueryContainer(container_.Get(), QVN::MS::IID_SyncClient, sync);
    QueryContainer(container_.Get(), QVN::MS::IID_SyncTraceManager, traces);
  }
  ~Console() {
    if (sync) sync->Disconnect();
  }
  bool Connect(const std::string& remote) {
    std::uint32_t r = 7;
    testkit::WaitFor([&] { return sync && traces && (r = sync->Connect(remote.c_str(), "root", kPassword)) != 7; },
                     30s, 200ms);
    return r == 0;
  }
  void Groups(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      sync->CreateGroup(path.substr(0, slash + 1).c_str());
  }
  std::uint32_t SetString(const std::string& p, const std::string& v) { Groups(p); return sync->SetStringValue(p.c_str(), v.c_str(), 0); }
  std::uint32_t SetUInt32(const std::string& p, std::uint32_t v) { Groups(p); return sync->SetUInt32Value(p.c_str(), v, 0); }
  std::uint32_t SetUInt64(const std::string& p, std::uint64_t v) { Groups(p); return sync->SetUInt64Value(p.c_str(), v, 0); }
  std::uint32_t SetInt32(const std::string& p, std::int32_t v) { Groups(p); return sync->SetInt32Value(p.c_str(), v, 0); }
  std::uint32_t SetBoolean(const std::string& p, bool v) { Groups(p); return sync->SetBooleanValue(p.c_str(), v ? 1 : 0, 0); }
  std::uint32_t Remove(const std::string& group) { return sync->RemoveGroup(group.c_str()); }
  std::uint32_t RemoveVariable(const std::string& p) { return sync->RemoveVariable(p.c_str()); }

  struct Record {
    int level;
    std::string text;
  };
  std::vector<Record> Traces(const std::string& instance, const std::string& text) {
    std::vector<Record> out;
    CKVDPtr<QVN::MS::TraceFilter> f(traces->CreateFilter());
    f->AddInstanceName(instance.c_str());
    if (!text.empty()) f->AddIncludedText(text.c_str());
    CKVDPtr<QVN::MS::TraceList> list;
    if (traces->GetTrace(f.Get(), list.Receive()) != 0 || !list) return out;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      CKVDPtr<QVN::MS::Trace> t(list->GetItem(i));
      out.push_back({t->GetLogLevel(), t->GetText()});
    }
    return out;
  }
  std::vector<Record> WaitTraces(const std::string& instance, const std::string& text, std::size_t count,
                                 std::chrono::milliseconds timeout = 30s) {
    std::vector<Record> found;
    testkit::WaitFor([&] { found = Traces(instance, text); return found.size() >= count; }, timeout, 100ms);
    return found;
  }

  CKVDPtr<QVN::MS::SyncClient> sync;
  CKVDPtr<QVN::MS::SyncTraceManager> traces;

 private:
  CKVDPtr<QVN::MS::Container> container_;
};

}  // namespace storeenv
