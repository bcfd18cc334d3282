// Costs of the COM layer, each as a ratio to a baseline measured in the same run:
//   activation through the components host, first and cached (baseline: an
//     empty call on an object of the host process);
//   an empty call and a 1 MB BSTR echo between processes (baseline: a plain
//     Unix-socket ping-pong of the same bytes between two threads, and one
//     between two processes, taking turns with ours; median and mean of every
//     round);
//   PutRequest throughput with 1, 4 and 16 pool threads (baseline: 1 thread).
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "../../hosting/tests/store_setup.h"
#include "../../hosting/tests/testcomponent.h"
#include "../../platform/com/tests/test_obj.h"
#include "queue_impl.h"
#include "service/service.h"
#include "win/runtime_root.h"

using vxl::com::ComPtr;
using vxl::com::IidOf;
using Clock = std::chrono::steady_clock;

namespace {

std::string Bin(const std::string& name) { return std::string(VXL_BUILD_BIN_DIR) + "/" + name; }

template <class F>
double PerOp(int n, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// Runs `f` n times and appends each run's time in us.
template <class F>
void Times(int n, std::vector<double>* out, F&& f) {
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    out->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / v.size();
}

void Register(const CLSID& clsid, const std::string& program) {
  vxl::com::ClassRegistration r;
  r.clsid = clsid;
  r.description = u"bench";
  std::string p = Bin(program);
  r.local_server_path = std::u16string(p.begin(), p.end());
  vxl::com::RegisterClassEntry(r);
}

void Report(const char* what, double ours, double base, const char* base_name) {
  std::printf("%-44s %10.1f us   %-36s %10.1f us   ratio %6.2f\n", what, ours, base_name, base,
              base > 0 ? ours / base : 0.0);
}

// A Unix socketpair ping-pong of `bytes` (+16): each round's time in `times`.
// The echoing end is a thread of this process, or (`other_process`) a child
// process, as the server of a call between processes is.
void SocketPingPong(size_t bytes, int n, std::vector<double>* times, bool other_process = false) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  auto echo = [&] {
    std::string buf(bytes + 16, '\0');
    for (int i = 0; i < n; ++i) {
      ::recv(sv[1], &buf[0], bytes + 16, MSG_WAITALL);
      ::send(sv[1], buf.data(), bytes + 16, 0);
    }
  };
  std::thread echo_thread;
  pid_t child = -1;
  if (other_process) {
    child = ::fork();
    if (child == 0) {
      echo();
      ::_exit(0);
    }
  } else {
    echo_thread = std::thread(echo);
  }
  std::string msg(bytes + 16, 'x');
  std::string in(bytes + 16, '\0');
  Times(n, times, [&] {
    ::send(sv[0], msg.data(), msg.size(), 0);
    ::recv(sv[0], &in[0], in.size(), MSG_WAITALL);
  });
  if (echo_thread.joinable()) echo_thread.join();
  if (child > 0) ::waitpid(child, nullptr, 0);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Ours and the ping-pong take turns in `rounds` runs of `n`; both are printed
// as the median and the mean of all their rounds.
// The ping-pong is run both ways: between two threads and between two
// processes (each round of ours between the two).
template <class F>
void Interleaved(const char* what, const char* base_name, size_t bytes, int rounds, int n, F&& ours) {
  std::vector<double> a, b, c;
  for (int r = 0; r < rounds; ++r) {
    SocketPingPong(bytes, n, &b);
    Times(n, &a, ours);
    SocketPingPong(bytes, n, &c, true);
  }
  char line[96], base[64];
  std::snprintf(line, sizeof line, "%s, p50", what);
  Report(line, Median(a), Median(b), base_name);
  std::snprintf(line, sizeof line, "%s, mean", what);
  Report(line, Mean(a), Mean(b), base_name);
  std::snprintf(base, sizeof base, "%s, 2 proc.", base_name);
  std::snprintf(line, sizeof line, "%s, p50", what);
  Report(line, Median(a), Median(c), base);
  std::snprintf(line, sizeof line, "%s, mean", what);
  Report(line, Mean(a), Mean(c), base);
  const double ratio = Median(b) > 0 ? Median(a) / Median(b) : 0;
  std::printf("  goal: p50 <= 2.00x the ping-pong between threads: %.2fx, %s\n", ratio,
              ratio > 0 && ratio <= 2 ? "met" : "not met");
}

void CallBenchmarks() {
  ComPtr<ITestObj> o;
  if (FAILED(CoCreateInstance(CLSID_TestServer1, nullptr, CLSCTX_LOCAL_SERVER, IidOf<ITestObj>(), o.PutVoid()))) {
    std::printf("test server not available\n");
    return;
  }
  Interleaved("empty call between processes", "socket ping-pong (16 B)", 0, 10, 2000, [&] { o->Sleep(0); });
  BSTR big = SysAllocStringByteLen(nullptr, 1 << 20);
  Interleaved("1 MB BSTR echo between processes", "socket ping-pong (1 MB)", 1 << 20, 10, 20, [&] {
    BSTR out = nullptr;
    o->Echo(big, &out);
    benchmark::DoNotOptimize(out);
    SysFreeString(out);
  });
  SysFreeString(big);
  ULONG pid = 0;
  o->Pid(&pid);
  o.Reset();
  ::kill(static_cast<pid_t>(pid), SIGTERM);
}

void ActivationBenchmarks() {
  void* h = ::dlopen(Bin("libvxltestcomponent.so").c_str(), RTLD_NOW);
  auto reg = h ? reinterpret_cast<HRESULT (*)()>(::dlsym(h, "DllRegisterServer")) : nullptr;
  if (!reg || FAILED(reg())) {
    std::printf("test component not available\n");
    return;
  }
  Register(CLSID_VXLComponentsHost, "comphost");
  ComPtr<IVXLComponentsHost> host;
  auto t0 = Clock::now();
  HRESULT hr = CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER,
                                IidOf<IVXLComponentsHost>(), host.PutVoid());
  double start = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (FAILED(hr)) {
    std::printf("components host not available\n");
    return;
  }
  CComBSTR id(vxl::com::GuidToWString(CLSID_TestComponent));
  t0 = Clock::now();
  IVXLComponent* c = nullptr;
  host->ActivateComponent(id, &c);
  double first = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  ComPtr<ITestComponent> t;
  c->QueryInterface(IidOf<ITestComponent>(), t.PutVoid());
  c->Release();
  double base = PerOp(5000, [&](int) {
    ULONG x;
    t->GetInstance(&x);
  });
  double cached = PerOp(5000, [&](int) {
    IVXLComponent* p = nullptr;
    host->ActivateComponent(id, &p);
    p->Release();
  });
  Report("host start + connect (once)", start, base, "empty call to a component");
  Report("first activation of a component (once)", first, base, "empty call to a component");
  Report("cached activation of a component", cached, base, "empty call to a component");
  t.Reset();
  host.Reset();
}

void QueueBenchmarks() {
  double base = 0;
  for (unsigned threads : {1u, 4u, 16u}) {
    if (!hostingtest::StoreSet({{"/VexlorRequestsQueue_1.0/Application Settings/ThreadPoolSize", threads}})) {
      std::printf("store not available\n");
      return;
    }
    impl::VXLRequestsQueueImpl q;
    q.SetConnectRetry(1, 0);
    if (!q.Initialize()) {
      std::printf("queue did not start\n");
      return;
    }
    const int n = 2000;
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = vxl::com::BstrFromString(vxl::com::GuidToWString(CLSID_TestComponent));
    LONG i = 0;
    SafeArrayPutElement(sa, &i, &v);
    VariantClear(&v);
    v.vt = VT_UI4;
    v.ulVal = 5;  // Nop: no arguments, nothing written to the log
    i = 1;
    SafeArrayPutElement(sa, &i, &v);
    auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) q.PutRequest(itRandom, rpNormal, sa);
    while (QueueCounters::QueueSize().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double per = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    SafeArrayDestroy(sa);
    q.Disconnect();
    if (threads == 1) base = per;
    char what[64];
    std::snprintf(what, sizeof what, "PutRequest run, %u pool thread(s)", threads);
    Report(what, per, base, "1 pool thread");
  }
}

}  // namespace

int main() {
  testkit::TempRoot root;
  // The components host and the requests queue join the store program.
  hostingtest::StoreProgram store(root);
  if (!store.Start() || !hostingtest::SeedStore()) {
    std::printf("store program not available\n");
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Register(CLSID_TestServer1, "comtestsrv1");
  CallBenchmarks();
  ActivationBenchmarks();
  QueueBenchmarks();
  vxl::com::ShutdownRemoting();
  CoUninitialize();
  return 0;
}
