// The scanning engine stand-in: serves the engine's scan, base and spam
// interfaces, scanning with libclamav and asking spamd.
//
//   vexlor-engine [-d] [--signatures DIR] [--check-bases SECONDS] [--spamd HOST:PORT] [--tcp [PORT]]
//                 [--quarantine DIR] [--quarantine-max-mb MB] [--quarantine-max-age SECONDS]
//                 [--quarantine-max-entries N] [--qr-test MODE]
//       -d: in the foreground; otherwise as the service "VexlorEngine"
//       --quarantine: the quarantine's folder (<root>/var/lib/vexlor-engine/quarantine)
//       --quarantine-max-mb, --quarantine-max-age, --quarantine-max-entries: its bounds
//                     (1024 MiB on disk, 30 days, 100000 entries; 0 is none), past which the
//                     oldest entries are removed
//       --qr-test: noend, cut, zeroreads or hold:MS (tests of the quarantine client)
//   vexlor-engine --install [options]   registers the service with these options
//   vexlor-engine --uninstall
//   vexlor-engine --start | --stop        starts or stops the service through the service layer
//
// Interfaces: scan, base, spam and quarantine. Endpoints: the named pipe
// "\pipe\Vexlor" and the local endpoint "Vexlor", both in the endpoint map; TCP on 127.0.0.1 (31197 unless a port follows) only with --tcp.
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "av.h"
#include "engine/wire.h"
#include "registry/registry.h"
#include "rpc/server.h"
#include "service/service.h"
#include "spam.h"
#include "quarantine.h"
#include "win/runtime_root.h"

namespace {

using vexlor::RecordWriter;
using vexlor_engine::AvEngine;
using vexlor_engine::SpamChecker;
using vxl::rpc::CallInfo;
using vxl::rpc::MakeProcedure;

const char16_t kServiceName[] = u"VexlorEngine";
const EngineVersion kEngineVersion{{6, 0, 302, 40}};
// Buffers up to this size are scanned within the scan call itself.
constexpr size_t kInlineScan = size_t(1) << 20;

struct Options {
  std::string signatures;
  int check_bases_s = 60;  // how often the signature folder is checked for changes
  std::string spamd = "127.0.0.1:783";
  int tcp_port = 0;
  bool foreground = false;
  std::string quarantine;
  vexlor_engine::QuarantineTestMode qr_test;
  vexlor_engine::QuarantineBounds qr_bounds;
};

std::string ProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p = buf;
  return p.substr(0, p.rfind('/'));
}

// ---------------------------------------------------------------------------
// The threads that run scans. A scan call only starts the work, so every scan
// in progress needs a thread; a thread whose scan has ended waits a while for
// the next one instead of ending, so that a scan does not pay for making one.

class ScanThreads {
 public:
  static ScanThreads& Get() {
    static ScanThreads* threads = new ScanThreads;  // lives as long as the process
    return *threads;
  }

  void Run(std::function<void()> work) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(work));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
      return;
    }
    std::thread([this] { Loop(); }).detach();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      ++idle_;
      const bool got = cv_.wait_for(lk, std::chrono::seconds(30), [this] { return !queue_.empty(); });
      --idle_;
      if (!got) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      work();
      work = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
};

// ---------------------------------------------------------------------------
// One scan context: the scan runs on a thread of ScanThreads and its event
// records wait in a queue until the client fetches them.

class ScanJob : public vexlor_engine::ScanSink {
 public:
  ~ScanJob() override { Join(); }

  // Waits for the scan in progress, if any, to end.
  void Join() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return !running_; });
  }

  // Starts the scan on a thread of ScanThreads; `here` runs it on the calling
  // thread before the call returns (a small buffer: its records are then
  // ready for the first fetch, with no thread to hand the work to and back).
  void Begin(bool here, std::function<void(ScanJob*)> work) {
    Join();
    {
      std::lock_guard<std::mutex> lk(mu_);
      frames_.clear();
      queued_ = 0;
      offset_ = 0;
      done_ = false;
      running_ = true;
      next_id_ = 1;
    }
    auto run = [this, work = std::move(work)] {
      work(this);
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
      running_ = false;
      cv_.notify_all();
    };
    if (here)
      run();
    else
      ScanThreads::Get().Run(std::move(run));
  }

  void Push(std::vector<uint8_t> frame) {
    std::lock_guard<std::mutex> lk(mu_);
    queued_ += frame.size();
    frames_.push_back(std::move(frame));
    cv_.notify_all();
  }

  void Object(const std::string& path) override {
    Push(RecordWriter(vexlor::kRecordVersion, vexlor::kKindObject)
             .U32(NextId())
             .WText(vxl::reg::FromUtf8(path))
             .U64(0)
             .U64(0)
             .U32(0)
             .Frame());
  }
  void Result(uint32_t bits) override {
    Push(RecordWriter(vexlor::kRecordVersion, vexlor::kKindResult).U32(NextId()).U32(bits).U32(0).Frame());
  }
  void Virus(uint32_t type, const std::string& name) override {
    Push(RecordWriter(vexlor::kRecordVersion, vexlor::kKindVirus)
             .U32(NextId())
             .U32(type)
             .WText(vxl::reg::FromUtf8(name))
             .U32(0)
             .Frame());
  }
  void Value(uint32_t index, uint32_t type, const void* data, size_t size) {
    Push(RecordWriter(vexlor::kRecordVersion, vexlor::kKindValue).U32(index).U32(type).Bytes(data, size).Frame());
  }
  void Status(uint32_t status) {
    Push(RecordWriter(vexlor::kRecordVersion, vexlor::kKindStatus).U32(status).Frame());
  }

  // Whole frames that fit into `count` bytes; a frame larger than `count` is
  // handed out in pieces. Waits up to 200 ms for the scan to end or for
  // `count` bytes, so that a short scan's records go in one fetch.
  std::vector<uint8_t> Fetch(uint32_t count) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return done_ || queued_ - offset_ >= count; });
    std::vector<uint8_t> out;
    while (!frames_.empty() && out.size() < count) {
      std::vector<uint8_t>& f = frames_.front();
      size_t rest = f.size() - offset_;
      if (offset_ == 0 && out.size() + rest <= count) {
        out.insert(out.end(), f.begin(), f.end());
        queued_ -= f.size();
        frames_.pop_front();
        continue;
      }
      if (!out.empty()) break;
      size_t n = std::min<size_t>(rest, count);
      out.insert(out.end(), f.begin() + static_cast<long>(offset_), f.begin() + static_cast<long>(offset_ + n));
      offset_ += n;
      if (offset_ == f.size()) {
        queued_ -= f.size();
        frames_.pop_front();
        offset_ = 0;
      }
      break;
    }
    return out;
  }

 private:
  uint32_t NextId() { return next_id_++; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> frames_;
  size_t queued_ = 0;  // bytes of the frames waiting, the front one whole
  size_t offset_ = 0;  // bytes of the front frame handed out already
  bool done_ = false;
  bool running_ = false;
  std::atomic<uint32_t> next_id_{1};
};

// ---------------------------------------------------------------------------

class Engine {
 public:
  explicit Engine(const Options& o) : options_(o), spam_(o.spamd) {}

  void Start() {
    av_.SetCheckPeriod(options_.check_bases_s * 1000);
    av_.Start(options_.signatures);
  }
  AvEngine& av() { return av_; }

  void Register(vxl::rpc::Server& server) {
    using namespace vexlor::wire;
    std::vector<vxl::rpc::Procedure> scan(22);
    scan[0] = MakeProcedure<ScanOpen>([](const CallInfo&, ScanOpen& a) -> RPC_STATUS {
      a.context.object = new ScanJob;
      return 0;
    });
    scan[1] = MakeProcedure<ScanClose>([](const CallInfo&, ScanClose& a) -> RPC_STATUS {
      delete static_cast<ScanJob*>(a.context.object);
      a.context.object = nullptr;
      return 0;
    });
    scan[2] = MakeProcedure<ScanFetch>([](const CallInfo&, ScanFetch& a) -> RPC_STATUS {
      a.data = static_cast<ScanJob*>(a.context.object)->Fetch(a.count);
      a.result = static_cast<uint32_t>(a.data.size());
      return 0;
    });
    scan[5] = MakeProcedure<ScanObject>([this](const CallInfo&, ScanObject& a) -> RPC_STATUS {
      auto* job = static_cast<ScanJob*>(a.context.object);
      EngineScanParams params = a.params;
      std::string path = vxl::reg::ToUtf8(a.path);
      job->Begin(false, [this, params, path](ScanJob* j) {
        auto out = av_.ScanFile(params, path, j);
        uint32_t objects = out.objects;
        uint64_t bytes = out.bytes;
        uint32_t zero = 0;
        j->Value(0, 0, &objects, 4);
        j->Value(1, 0, &bytes, 8);
        j->Value(2, 0, &zero, 4);
        j->Status(static_cast<uint32_t>(out.status));
      });
      return 0;
    });
    scan[9] = MakeProcedure<ScanMemory>([this](const CallInfo&, ScanMemory& a) -> RPC_STATUS {
      if (a.length != a.data.size) return RPC_X_BAD_STUB_DATA;
      auto* job = static_cast<ScanJob*>(a.context.object);
      // A small buffer is scanned where it lies in the request, before the call
      // returns; a larger one is copied for a scan thread.
      const bool here = a.data.size <= kInlineScan;
      std::shared_ptr<std::vector<uint8_t>> copy;
      if (!here) copy = std::make_shared<std::vector<uint8_t>>(a.data.data, a.data.data + a.data.size);
      const uint8_t* bytes = here ? a.data.data : copy->data();
      const size_t size = a.data.size;
      EngineScanParams params = a.params;
      uint64_t value = a.value;
      job->Begin(here, [this, params, copy, bytes, size, value](ScanJob* j) {
        std::vector<uint8_t> cured;
        auto out = av_.ScanMemory(params, bytes, size, j, &cured);
        // The cured data goes back in pieces appended to output 0.
        const size_t piece = 32768;
        for (size_t off = 0; off < cured.size(); off += piece)
          j->Value(0, 3, cured.data() + off, std::min(piece, cured.size() - off));
        uint32_t objects = out.objects;
        j->Value(1, 0, &objects, 4);
        j->Value(2, 0, &value, 8);
        j->Status(static_cast<uint32_t>(out.status));
      });
      return 0;
    });
    server.RegisterInterface(vexlor::ScanInterface(), std::move(scan),
                             [](void* job) { delete static_cast<ScanJob*>(job); });

    std::vector<vxl::rpc::Procedure> base(2);
    base[0] = MakeProcedure<BaseInfo>([this](const CallInfo&, BaseInfo& a) -> RPC_STATUS {
      a.client = LibraryVersion();
      a.engine = kEngineVersion;
      std::u16string text = vxl::reg::FromUtf8("libclamav " + AvEngine::LibraryVersion());
      a.text_count = static_cast<uint32_t>(text.size());
      a.text = text;
      auto files = av_.Databases();
      if (!files.empty()) {
        std::vector<BasesEntry> entries;
        for (auto& f : files) {
          BasesEntry e;
          e.name = vxl::reg::FromUtf8(f.name);
          e.values[0] = f.mtime;
          e.values[1] = f.signatures;
          e.values[7] = 1;
          entries.push_back(e);
        }
        a.entry_count = static_cast<uint32_t>(entries.size());
        a.entries = std::move(entries);
      }
      return 0;
    });
    base[1] = MakeProcedure<BaseReady>([this](const CallInfo&, BaseReady& a) -> RPC_STATUS {
      a.result = av_.Ready() ? 1 : 0;
      return 0;
    });
    server.RegisterInterface(vexlor::BaseInterface(), std::move(base));

    std::vector<vxl::rpc::Procedure> spam(4);
    spam[0] = MakeProcedure<SpamFile>([this](const CallInfo&, SpamFile& a) -> RPC_STATUS {
      std::string message;
      bool readable = ReadMessage(vxl::reg::ToUtf8(a.path), &message);
      auto v = readable ? spam_.Check(a.p2 ? vxl::reg::ToUtf8(*a.p2) : std::string(), message)
                        : vexlor_engine::SpamVerdict{};
      Answer(v, a.score, a.details, a.details_count, &a.result);
      return 0;
    });
    spam[1] = MakeProcedure<SpamBufferW>([this](const CallInfo&, SpamBufferW& a) -> RPC_STATUS {
      if (a.length != a.data.size()) return RPC_X_BAD_STUB_DATA;
      vexlor_engine::SpamVerdict v;
      if (a.p1 == vexlor::kAntiSpamInfoRequest) {
        std::string text;
        if (spam_.Version(&text)) {
          v.verdict = 0;
          v.details = text;
        }
        Answer(v, a.score, a.details, a.details_count, &a.result);
        // The information text also goes into the last character array.
        Answer(v, a.p13, a.p15, a.p14, &a.result);
        if (v.verdict < 0) a.result = -1;
        return 0;
      }
      v = spam_.Check(a.p2 ? vxl::reg::ToUtf8(*a.p2) : std::string(), vxl::reg::ToUtf8(a.data));
      Answer(v, a.score, a.details, a.details_count, &a.result);
      return 0;
    });
    spam[2] = MakeProcedure<SpamBufferA>([this](const CallInfo&, SpamBufferA& a) -> RPC_STATUS {
      if (a.length != a.data.size()) return RPC_X_BAD_STUB_DATA;
      auto v = spam_.Check(a.p2 ? *a.p2 : std::string(), a.data);
      Answer(v, a.score, a.details, a.details_count, &a.result);
      return 0;
    });
    server.RegisterInterface(vexlor::SpamInterface(), std::move(spam));
  }

 private:
  static EngineVersion LibraryVersion() {
    EngineVersion v;
    std::istringstream in(AvEngine::LibraryVersion());
    std::string part;
    for (int i = 0; i < 4 && std::getline(in, part, '.'); ++i) v.parts[i] = static_cast<uint16_t>(std::atoi(part.c_str()));
    return v;
  }

  static bool ReadMessage(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->clear();
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      out->append(buf, static_cast<size_t>(in.gcount()));
      if (out->size() > SpamChecker::kMaxMessage) return false;
    }
    return true;
  }

  // Verdict, score and details into the caller's outputs; the details are cut to
  // the room given, with their terminating NUL.
  template <class Text>
  static void Answer(const vexlor_engine::SpamVerdict& v, std::optional<uint32_t>& score,
                     std::optional<Text>& details, uint32_t count, int32_t* result) {
    *result = v.verdict;
    if (score) *score = static_cast<uint32_t>(v.score);
    if (details) {
      Text t = Convert<Text>(v.details);
      size_t room = count > 0 ? count - 1 : 0;
      if (t.size() > room) t.resize(room);
      *details = t;
    }
  }
  template <class Text>
  static Text Convert(const std::string& s);

  Options options_;
  AvEngine av_;
  SpamChecker spam_;
};

template <>
std::u16string Engine::Convert<std::u16string>(const std::string& s) {
  return vxl::reg::FromUtf8(s);
}
template <>
std::string Engine::Convert<std::string>(const std::string& s) {
  return s;
}

// ---------------------------------------------------------------------------

std::atomic<bool> g_stop{false};
Options g_options;
SERVICE_STATUS_HANDLE g_status = nullptr;

int Serve(const Options& o) {
  Engine engine(o);
  engine.Start();
  vxl::rpc::Server server;
  engine.Register(server);
  vexlor_engine::Quarantine quarantine(
      o.quarantine.empty() ? vxl::RootPath("var/lib/vexlor-engine/quarantine") : o.quarantine, o.qr_test,
      o.qr_bounds);
  std::string qerror;
  if (!quarantine.Open(&qerror)) {
    std::fprintf(stderr, "vexlor-engine: quarantine: %s\n", qerror.c_str());
    return 1;
  }
  quarantine.Register(server);
  RPC_STATUS st = server.ListenLocal("ncacn_np", "\\pipe\\Vexlor");
  if (st == 0) st = server.ListenLocal("ncalrpc", "Vexlor");
  if (st == 0 && o.tcp_port) st = server.ListenTcp(static_cast<uint16_t>(o.tcp_port));
  if (st == 0) st = server.RegisterEndpoints();
  if (st != 0) {
    std::fprintf(stderr, "vexlor-engine: cannot listen (status %ld)\n", st);
    return 1;
  }
  std::fprintf(stderr, "vexlor-engine: listening; signatures %s; spamd %s; quarantine %s%s\n",
               o.signatures.c_str(), o.spamd.c_str(), quarantine.folder().c_str(), o.tcp_port ? ("; tcp 127.0.0.1:" + std::to_string(o.tcp_port)).c_str() : "");
  std::printf("listening\n");
  std::fflush(stdout);
  bool reported = false;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!reported && !engine.av().LoadError().empty()) {
      std::fprintf(stderr, "vexlor-engine: %s\n", engine.av().LoadError().c_str());
      reported = true;
    }
    if (!reported && engine.av().Ready()) {
      std::fprintf(stderr, "vexlor-engine: signatures compiled\n");
      reported = true;
    }
  }
  server.Stop();
  engine.av().WaitLoaded();
  return 0;
}

void Report(DWORD state) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state,
                   state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0u, 0, 0, 0, 0};
  SetServiceStatus(g_status, &s);
}

void ServiceHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING);
    g_stop = true;
  }
}

void ServiceMain(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerW(kServiceName, ServiceHandler);
  if (!g_status) return;
  Report(SERVICE_START_PENDING);
  Report(SERVICE_RUNNING);
  Serve(g_options);
  Report(SERVICE_STOPPED);
}

void OnSignal(int) { g_stop = true; }

int Usage() {
  std::fprintf(stderr,
               "usage: vexlor-engine [-d] [--signatures DIR] [--check-bases SECONDS] [--spamd HOST:PORT] [--tcp [PORT]]\n"
               "                     [--quarantine DIR] [--quarantine-max-mb MB] [--quarantine-max-age SECONDS]\n"
               "                     [--quarantine-max-entries N]\n"
               "                     [--qr-test noend|cut|zeroreads|hold:MS]\n"
               "       vexlor-engine --install [options] | --uninstall | --start | --stop\n");
  return 2;
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

int Install(const std::vector<std::string>& args) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return 1;
  buf[n] = 0;
  std::string image = Quote(buf);
  for (auto& a : args) image += " " + (a.find(' ') != std::string::npos ? Quote(a) : a);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return 1;
  std::u16string wimage = vxl::reg::FromUtf8(image);
  SC_HANDLE s = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
  bool ok;
  if (s) {
    ok = vxl::reg::SetString(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(kServiceName), u"ImagePath", wimage) == 0;
  } else {
    s = CreateServiceW(scm, kServiceName, u"Vexlor scanning engine", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, wimage.c_str(), nullptr, nullptr, nullptr,
                       nullptr, nullptr);
    ok = s != nullptr;
  }
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  std::fprintf(stderr, ok ? "service VexlorEngine: %s\n" : "installing the service failed: %s\n", image.c_str());
  return ok ? 0 : 1;
}

int Start() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return 1;
  SC_HANDLE s = OpenServiceW(scm, kServiceName, SERVICE_START);
  bool ok = s && (StartServiceW(s, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok ? 0 : 1;
}

int Uninstall() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return 1;
  SC_HANDLE s = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
  bool ok = s && DeleteService(s);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every scan runs on a thread of its own (ScanThreads) and each new thread would get an
  // allocator arena of its own, up to eight a core: 16 scans at once left some 50 arenas,
  // each keeping its freed memory at its top. libclamav's allocations share a few.
  ::mallopt(M_ARENA_MAX, 4);
  Options o;
  o.signatures = ProgramFolder() + "/signatures";
  bool install = false, uninstall = false;
  std::vector<std::string> passed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--install") {
      install = true;
      continue;
    }
    if (a == "--uninstall") {
      uninstall = true;
      continue;
    }
    if (a == "--start") return Start();
    if (a == "--stop") return vxl::svc::StopService(kServiceName, 10000) ? 0 : 1;
    passed.push_back(a);
    if (a == "-d") {
      o.foreground = true;
    } else if (a == "--signatures" && i + 1 < argc) {
      o.signatures = argv[++i];
      passed.push_back(o.signatures);
    } else if (a == "--check-bases" && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!*argv[i] || *end || v < 0 || v > 86400) return Usage();
      o.check_bases_s = static_cast<int>(v);
      passed.push_back(argv[i]);
    } else if (a == "--spamd" && i + 1 < argc) {
      o.spamd = argv[++i];
      passed.push_back(o.spamd);
    } else if (a == "--quarantine" && i + 1 < argc) {
      o.quarantine = argv[++i];
      passed.push_back(o.quarantine);
    } else if ((a == "--quarantine-max-mb" || a == "--quarantine-max-age" || a == "--quarantine-max-entries") &&
               i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      if (!*argv[i] || *end || errno || argv[i][0] == '-' || v > (uint64_t(1) << 40)) return Usage();
      if (a == "--quarantine-max-mb") o.qr_bounds.max_bytes = v << 20;
      else if (a == "--quarantine-max-entries") o.qr_bounds.max_entries = v;
      else o.qr_bounds.max_age_seconds = v;
      passed.push_back(argv[i]);
    } else if (a == "--qr-test" && i + 1 < argc) {
      if (!o.qr_test.Parse(argv[++i])) return Usage();
      passed.push_back(argv[i]);
    } else if (a == "--tcp") {
      o.tcp_port = 31197;
      if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
        o.tcp_port = std::atoi(argv[++i]);
        passed.push_back(argv[i]);
      }
      if (o.tcp_port <= 0 || o.tcp_port > 65535) return Usage();
    } else {
      return Usage();
    }
  }
  if (uninstall) return Uninstall();
  if (install) return Install(passed);
  ::signal(SIGPIPE, SIG_IGN);
  if (o.foreground) {
    ::signal(SIGTERM, OnSignal);
    ::signal(SIGINT, OnSignal);
    return Serve(o);
  }
  g_options = o;
  static char16_t name[] = u"VexlorEngine";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "vexlor-engine: not started as a service; use -d to run in the foreground\n");
    return 1;
  }
  return 0;
}
