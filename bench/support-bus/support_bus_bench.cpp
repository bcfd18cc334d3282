// Costs of the bus connector against the scripted store on loopback, each
// shown with its ratio to a baseline measured in this run:
//   - WriteLog0 latency at the caller with a store that answers and with one
//     that never answers (baseline: formatting the record line alone);
//   - records per second from WriteLog0 to the store (baseline: the trace
//     manager's own send loop);
//   - a typed setting read (baseline: the bus's cached GetValue and typed get).
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fake_store.h"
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
using msgbustest::FakeStore;
using msgbustest::StoredValue;

namespace {


// A second bus container of our own, for the raw trace loop.
CKVDPtr<QVN::MB::Container> RawBus(void** module) {
  *module = ::dlopen(CMBConnectorImpl::LibraryPath(u"").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!*module) return {};
  auto create = reinterpret_cast<QVN::MB::Container* (*)()>(::dlsym(*module, "CreateMBContainer"));
  return CKVDPtr<QVN::MB::Container>(create ? create() : nullptr);
}

template <class T>
CKVDPtr<T> Get(QVN::MB::Container* c, const GUID& iid) {
  QVN::IBase* out = nullptr;
  if (!c || c->GetInterface(iid, &out) != 0) return {};
  return CKVDPtr<T>(dynamic_cast<T*>(out));
}

}  // namespace

int main() {
  testkit::TempRoot root;
  const int port = testkit::FreePort();
  ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  FakeStore store;
  if (store.Start(port) != 0) return 1;
  StoredValue i32;
  i32.type = QVN::KVD::VT_INT32;
  i32.i32 = 42;
  store.SetValue("/Bench_1.0/Application Settings/Value", i32);

  CMBConnectorImpl& c = tvk::singleton<CMBConnectorImpl>::instance();
  Settings settings;
  if (!c.Connect("Bench_1.0", &settings, u"")) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  const int n = 2000;
  const char16_t kFile[] = u".\\Bench.cpp";
  const char16_t kText[] = u"a typical record text";

  const Figures format = Measure(n, [&] { (void)FormatLogLine(1234, kFile, 42, kText); });
  std::uint64_t dropped = c.DroppedRecords();
  const Figures answered = Measure(n, [&] { WriteLog0(kFile, 42, kText); });
  Print("WriteLog0, store answering", answered, format);
  std::printf("  records dropped at the caller: %llu of %d\n",
              static_cast<unsigned long long>(c.DroppedRecords() - dropped), n);
  // Let the queue drain before the next figure.
  const std::uint64_t kept = n - (c.DroppedRecords() - dropped);
  testkit::WaitFor([&] { return store.Traces().size() >= kept; }, std::chrono::seconds(60));

  // Records per second to the store, against the trace manager's own loop.
  std::size_t before = store.Traces().size();
  auto t0 = Clock::now();
  // In batches below the queue's bound, so that nothing is dropped.
  for (int sent = 0; sent < n; sent += 500) {
    for (int i = 0; i < 500; ++i) WriteLog0(kFile, 42, kText);
    testkit::WaitFor([&] { return store.Traces().size() >= before + sent + 500; }, std::chrono::seconds(60),
                     std::chrono::milliseconds(1));
  }
  const double ours = n / Seconds(t0);
  void* module = nullptr;
  CKVDPtr<QVN::MB::Container> raw = RawBus(&module);
  auto instance = Get<QVN::MB::Instance>(raw.Get(), QVN::MB::IID_Instance);
  auto trace = Get<QVN::MB::TraceManager>(raw.Get(), QVN::MB::IID_TraceManager);
  double base = 0;
  if (instance && trace && instance->Register("Raw", 1, 0, 0, 0) == 0) {
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) trace->SendTrace(0, "a typical record text");
    base = n / Seconds(t0);
    instance->Unregister();
  }
  std::printf("%-36s %10.0f records/s (x%.2f of the raw send loop)\n", "WriteLog0 to the store", ours,
              base > 0 ? ours / base : 0.0);
  trace.Reset();
  instance.Reset();
  raw.Reset();

  // Typed read against the bus's own cached read of the same variable.
  CMBSingleSetting setting("Value", settings.app.Get(), "Application Settings");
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

  // A store that never answers: the caller still only queues (or drops).
  store.Silence(QVN::KVD::SEND_TRACE_REQUEST);
  dropped = c.DroppedRecords();
  const Figures silent = Measure(n, [&] { WriteLog0(kFile, 42, kText); });
  Print("WriteLog0, store not answering", silent, format);
  std::printf("  records dropped at the caller: %llu of %d\n",
              static_cast<unsigned long long>(c.DroppedRecords() - dropped), n);
  store.Stop();
  c.Disconnect();
  if (module) ::dlclose(module);
  return 0;
}
