// Costs of the bus connector against the store program itself (confstore in
// a temporary root on free ports), each shown with its ratio to a baseline
// measured in this run:
//   - WriteLog0 latency at the caller with the store answering, and with the
//     store's answers delayed (the store process held stopped for the
//     measurement); baseline: formatting the record line alone;
//   - records per second from WriteLog0 into the store (until the store has
//     acknowledged every record); baseline: the bus trace manager's own send
//     loop to the same store;
//   - a typed setting read; baseline: the bus's GetValue and typed get of the
//     same variable.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "confclient/confclient.h"
#include "bench_common.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "testkit/testkit.h"

using Clock = std::chrono::steady_clock;
using supportbench::Figures;
using supportbench::Measure;
using supportbench::Print;
using supportbench::Seconds;
using supportbench::Settings;
using namespace std::chrono_literals;

namespace {

const char kPassword[] = "bench-pw";


template <class T, class C>
CKVDPtr<T> Get(C* c, const GUID& iid) {
  CKVDPtr<T> out;
  QueryContainer(c, iid, out);
  return out;
}

}  // namespace

int main() {
  testkit::TempRoot root;
  const std::string dir = root / "KVD";
  if (!testkit::InstallPrograms(dir, {"confstore"})) {
    std::fprintf(stderr, "confstore is not built\n");
    return 1;
  }
  const int port = testkit::FreePort(), remote = testkit::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string remoteAddress = "127.0.0.1:" + std::to_string(remote);
  testkit::Process store;
  testkit::Process::Options o;
  o.args = {"-d", "-la", address, "-ra", remoteAddress};
  o.env = {{"KVD_DEFAULT_PASSWORD", kPassword}};
  o.cwd = dir;
  if (!store.Start(dir + "/confstore", o) ||
      !testkit::WaitFor([&] { return testkit::PortOpen(port) && testkit::PortOpen(remote); }, 30s)) {
    std::fprintf(stderr, "the store did not start\n%s", store.Output().c_str());
    return 1;
  }
  ::setenv("KVD_LOCAL_ADDRESS", address.c_str(), 1);

  // The setting to read, written through the management address.
  {
    CKVDPtr<QVN::MS::Container> mc(CreateContainer());
    auto sync = Get<QVN::MS::SyncClient>(mc.Get(), QVN::MS::IID_SyncClient);
    if (!sync || sync->Connect(remoteAddress.c_str(), "root", kPassword) != 0) {
      std::fprintf(stderr, "no management session\n");
      return 1;
    }
    sync->CreateGroup("/Bench_1.0/Application Settings/");
    sync->SetInt32Value("/Bench_1.0/Application Settings/Value", 42, 0);
    sync->Disconnect();
  }

  CMBConnectorImpl& c = tvk::singleton<CMBConnectorImpl>::instance();
  Settings settings;
  if (!c.Connect("Bench_1.0", &settings, u"")) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const int n = 2000;
  const char16_t kFile[] = u".\\Bench.cpp";
  const char16_t kText[] = u"a typical record text";

  // Latency at the caller, store answering.
  const Figures format = Measure(n, [&] { (void)FormatLogLine(1234, kFile, 42, kText); });
  std::uint64_t dropped = c.DroppedRecords();
  const Figures answered = Measure(n, [&] { WriteLog0(kFile, 42, kText); });
  Print("WriteLog0, store answering", answered, format);
  std::printf("  records dropped at the caller: %llu of %d\n",
              static_cast<unsigned long long>(c.DroppedRecords() - dropped), n);

  // Latency at the caller, the store's answers delayed: the store is held
  // stopped while the records are written, then let go.
  auto drain = [&] { testkit::WaitFor([&] { return c.QueuedRecords() == 0; }, 120s, 1ms); };
  drain();
  store.Signal(SIGSTOP);
  dropped = c.DroppedRecords();
  const Figures delayed = Measure(n, [&] { WriteLog0(kFile, 42, kText); });
  store.Signal(SIGCONT);
  Print("WriteLog0, store answers delayed", delayed, format);
  std::printf("  records dropped at the caller: %llu of %d (the queue holds %u)\n",
              static_cast<unsigned long long>(c.DroppedRecords() - dropped), n, CMBConnectorImpl::kMaxQueuedRecords);

  // Typed read against the bus's own read of the same variable.
  CMBSingleSetting setting("Value", settings.app.Get(), "Application Settings");
  (void)setting.GetInt32();
  const Figures typed = Measure(n, [&] { (void)setting.GetInt32(); });
  const Figures plain = Measure(n, [&] {
    QVN::MB::Value* v = nullptr;
    std::int32_t out = 0;
    if (setting.m_variable->GetValue(&v) == 0 && v) {
      v->GetInt32(&out);
      v->Release();
    }
  });
  Print("CMBSingleSetting::GetInt32", typed, plain);
  setting.m_variable.Reset();

  // Records per second into the store: the queue is kept below its bound,
  // and the time ends when the store has answered the last record.
  drain();  // the delayed records go first
  dropped = c.DroppedRecords();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    while (c.QueuedRecords() + 1 >= CMBConnectorImpl::kMaxQueuedRecords) std::this_thread::yield();
    WriteLog0(kFile, 42, kText);
  }
  drain();
  const double ours = n / Seconds(t0);
  const auto lost = c.DroppedRecords() - dropped;
  c.Disconnect();

  // The baseline: the trace manager's own send loop, one bus of our own.
  double base = 0;
  void* module = ::dlopen(CMBConnectorImpl::LibraryPath(u"").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module) {
    auto create = reinterpret_cast<QVN::MB::Container* (*)()>(::dlsym(module, "CreateMBContainer"));
    CKVDPtr<QVN::MB::Container> raw(create ? create() : nullptr);
    auto instance = Get<QVN::MB::Instance>(raw.Get(), QVN::MB::IID_Instance);
    auto trace = Get<QVN::MB::TraceManager>(raw.Get(), QVN::MB::IID_TraceManager);
    if (instance && trace && instance->Register("Raw", 1, 0, 0, 0) == 0) {
      t0 = Clock::now();
      for (int i = 0; i < n; ++i) trace->SendTrace(0, "a typical record text");
      base = n / Seconds(t0);
      instance->Unregister();
    }
  }
  std::printf("%-40s %10.0f records/s (x%.2f of the raw send loop; %llu dropped)\n", "WriteLog0 into the store", ours,
              base > 0 ? ours / base : 0.0, static_cast<unsigned long long>(lost));
  store.Stop();
  if (module) ::dlclose(module);
  return 0;
}
