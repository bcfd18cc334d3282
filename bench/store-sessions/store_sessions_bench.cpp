// Sessions of the store program (confstore, started in a temporary root on free
// loopback ports) through the real message bus, with the key-value server's own
// benchmark client as the baseline (latencies to the microsecond, its runs
// taking turns with ours):
//
//   latency   SetValue latency (p50, p99) with 0, 1 and 10 subscribed
//             applications, and GetValue latency, each as a ratio to the
//             0-subscriber figure and to the key-value server's SET / GET;
//   notify    change reports per second per subscribed session (1 and 10
//             sessions), as a ratio to the set rate with no subscriber;
//   sessions  500 live applications with keep-alive checks: time to register
//             them, SetValue latency while they live (ratio to an idle store),
//             logical-crash verdicts, threads and memory of the store before,
//             during and after two rounds of connecting and leaving;
//   trace     trace records per second reaching the store from 1 and 8
//             threads, as a ratio to the key-value server's SET rate, and the
//             rows found in the trace database afterwards.
//
// Usage: store_sessions_bench [latency] [notify] [sessions] [trace]
//            [--calls N] [--sessions N] [--procs N] [--tick MS] [--rounds N]
// With no section named, all run. The key-value baseline runs whenever
// redis-server and redis-benchmark are installed.
//
// Internal mode (a holder process of the sessions section):
//   store_sessions_bench --hold COUNT PREFIX
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database_manager.h"
#include "instance.h"
#include "keep_alive_manager.h"
#include "trace_manager.h"
#include "value.h"
#include "testkit/testkit.h"
#include "xferpeer/xferpeer.h"

using namespace QVN;
using namespace QVN::MB;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- figures

struct Figures {
  // Zero means that nothing was measured. LatencySection and Interleaved test it before they print
  // a bare transfer row or divide by it.
  std::size_t n = 0;
  double p50 = 0, p99 = 0, mean = 0, max = 0;  // microseconds
  // Summarise leaves these four at zero. Interleaved fills them in as averages per call; TimeCalls
  // does not, so LatencySection works out its own figures for the phases with subscribers.
  double storeCpu = 0, ownCpu = 0;              // CPU microseconds per call (store, this process), when measured
  double storeSwitches = 0, ownSwitches = 0;    // context switches per call, likewise
};

// Takes the samples by value because it sorts them. Percentiles are picked by index, without
// interpolation: of 200 samples p50 is sorted element 100 and p99 element 198; of a single sample
// both are element 0. An empty list returns zeros before anything is indexed or divided.
Figures Summarise(std::vector<double> us) {
  Figures f;
  f.n = us.size();
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.p50 = us[us.size() / 2];
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.max = us.back();
  double sum = 0;
  for (double u : us) sum += u;
  f.mean = sum / us.size();
  return f;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Both results are seven characters wide, so the columns line up: 30 over 20 gives "x  1.50". A
// base of zero or less stands for a figure that was not measured and gives n/a instead of a
// division by zero.
std::string Ratio(double ours, double base) {
  if (base <= 0) return "    n/a";
  char b[32];
  std::snprintf(b, sizeof b, "x%6.2f", ours / base);
  return b;
}

// A phase that does not end in time is a fault worth seeing, not a hang.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  ~Watchdog() {
    {
      // The flag is set under the lock, so Run cannot test it and then go to sleep without having
      // seen the change.
      std::lock_guard<std::mutex> g(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // One phase is watched at a time: a new Arm replaces the earlier name and deadline, so phases do
  // not nest. Run needs no wake-up here, because it looks at the deadline about every 200 ms by
  // itself.
  void Arm(const std::string& phase, std::chrono::seconds limit) {
    std::lock_guard<std::mutex> g(m_);
    phase_ = phase;
    deadline_ = Clock::now() + limit;
    armed_ = true;
  }
  void Disarm() {
    std::lock_guard<std::mutex> g(m_);
    armed_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    while (!quit_) {
      // The wait gives up m_ while it sleeps, which is when Arm, Disarm and the destructor get
      // their turn. A hang is therefore noticed up to about 200 ms after its deadline.
      cv_.wait_for(g, 200ms);
      if (armed_ && Clock::now() > deadline_) {
        std::fprintf(stderr, "FAULT: phase \"%s\" did not end in time (hang)\n", phase_.c_str());
        std::fflush(stderr);
        // _Exit runs no destructors, which could block on the very call that hangs. Status 3 tells
        // this end apart from 1 (a fault or a failed start) and 2 (wrong usage).
        std::_Exit(3);
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string phase_;
  Clock::time_point deadline_;
  bool armed_ = false, quit_ = false;
  // Declared last, because the thread enters Run as soon as it is constructed and the mutex, the
  // condition variable and the flags must exist by then.
  std::thread thread_;
};

// ---------------------------------------------------------------- processes

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminating zero, so one byte of the buffer is kept back for it. A failure
  // gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return buf;
}

// Threads and resident memory (kB) of a process.
struct ProcFacts {
  long threads = 0, rssKb = 0, fds = 0;
};

// Everything is read from /proc, and a process that is gone gives zeros, not an error.
// SessionsSection works with differences between such readings, taken before, during and after the
// sessions.
ProcFacts Facts(pid_t pid) {
  ProcFacts f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "Threads:") == 0) f.threads = std::atol(line.c_str() + 8);
    if (line.compare(0, 6, "VmRSS:") == 0) f.rssKb = std::atol(line.c_str() + 6);
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.fds;
    ::closedir(d);
  }
  return f;
}

// User and system CPU seconds a process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field of the stat line is the program name in brackets, which may itself hold
  // spaces or brackets. Counting therefore starts behind the last closing one, and the skip of two
  // characters lands on field 3.
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // i follows the field numbers of /proc, where 14 is user time and 15 system time, both in clock
  // ticks. At 100 ticks a second, 180 and 70 ticks give 2.5 seconds. A tick is far longer than one
  // call, so callers spread a difference over thousands of calls.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Context switches of all threads of a process so far (each one a thread
// going to sleep or being put aside: the hand-offs a call costs).
double ContextSwitches(pid_t pid) {
  double n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    // The status file of the process itself gives the switches of its main thread, so the counts
    // are added up over the task directory. Threads that have ended are no longer listed, so a
    // difference between two sums means most while the same threads stay alive.
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(in, line)) {
        // The comparison starts at the first character, so the "nonvoluntary" line does not match
        // here as well.
        if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) n += std::atof(line.c_str() + 24);
        if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) n += std::atof(line.c_str() + 27);
      }
    }
    ::closedir(d);
  }
  return n;
}

// Installs the store program in a directory of its own under the temporary root and runs it there.
// The sections read the pid through the public process member, and main stops the program before
// it opens the trace database in dir().
class StoreProgram {
 public:
  explicit StoreProgram(const testkit::TempRoot& root) : dir_(root / "KVD") {}
  bool Start(const std::map<std::string, std::string>& env) {
    if (!testkit::InstallPrograms(dir_, {"confstore"})) return false;
    port = testkit::FreePort();
    remotePort = testkit::FreePort();
    testkit::Process::Options o;
    o.args = {"-d", "-la", Address(), "-ra", "127.0.0.1:" + std::to_string(remotePort)};
    o.env = env;
    o.cwd = dir_;
    o.output = dir_ + "/confstore.out";
    if (!process.Start(dir_ + "/confstore", o)) return false;
    // The wait also ends when the process dies, so a failed start shows at once and not after 30
    // seconds. The second Running() then tells a dead store from an open port.
    return testkit::WaitFor([&] { return testkit::PortOpen(port) || !process.Running(); }, 30s) &&
           process.Running();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  const std::string& dir() const { return dir_; }

  testkit::Process process;
  int port = 0, remotePort = 0;

 private:
  std::string dir_;
};

// ---------------------------------------------------------------- bus applications

template <class T>
T* Service(Container* c, const GUID& iid) {
  IBase* out = nullptr;
  // A failed lookup, an empty result and an object of another class all come back as null. The
  // BusApp constructor stores such a null unchecked, and Register refuses to go on with it.
  if (c->GetInterface(iid, &out) != 0 || !out) return nullptr;
  return dynamic_cast<T*>(out);
}

struct Alive : KeepAliveHandler {
  bool IsAlive() override { return true; }
};

// One application joined to the store through its own bus container.
class BusApp {
 public:
  BusApp() {
    container_ = CreateMBContainer();
    instance = Service<InstanceImpl>(container_, IID_Instance);
    db = Service<DataBaseManagerImpl>(container_, IID_DataBaseManager);
    ka = Service<KeepAliveManagerImpl>(container_, IID_KeepAliveManager);
    trace = Service<TraceManagerImpl>(container_, IID_TraceManager);
  }
  ~BusApp() { Leave(); }
  // Leaves the store; the microseconds of Unregister alone.
  double Leave() {
    // Stays 0 if the application was not registered or has already left. Flags, list and pointers
    // are cleared on the way, so a second call does nothing; Hold relies on that, as it calls
    // Leave itself and the destructor calls it again.
    double us = 0;
    // Joining is undone in reverse: listeners and the keep-alive handler go while the application
    // is still registered, then the registration, then the service objects, and last the container
    // they came from.
    for (auto& g : groups_) g.first->RemoveListener(g.second);
    for (auto& g : groups_) g.first->Release();
    groups_.clear();
    if (keepAlive_) ka->RemoveHandler(&alive_);
    keepAlive_ = false;
    if (registered_) {
      const auto t = Clock::now();
      instance->Unregister();
      us = MicrosSince(t);
    }
    registered_ = false;
    for (IBase* o : std::vector<IBase*>{instance, db, ka, trace})
      if (o) o->Release();
    instance = nullptr;
    db = nullptr;
    ka = nullptr;
    trace = nullptr;
    if (container_) container_->Release();
    container_ = nullptr;
    return us;
  }
  // The destructor releases raw pointers, and the keep-alive manager is handed the address of
  // alive_, so a copy would release twice and leave that address pointing at the wrong object.
  BusApp(const BusApp&) = delete;
  BusApp& operator=(const BusApp&) = delete;

  bool Register(const std::string& name) {
    if (!instance || !db || !ka || !trace) return false;
    const std::uint32_t r = instance->Register(name.c_str(), 1, 0, 0, 0);
    if (r != 0) {
      error = "Register of " + name + " gave " + std::to_string(r);
      return false;
    }
    // Set before the code is checked, so that a registration which yields an empty code is still
    // undone by Leave.
    registered_ = true;
    code = instance->ApplicationCode();
    return !code.empty();
  }
  // Keep-alive checks every `seconds` store ticks, always answered alive.
  bool KeepAlive(std::uint32_t seconds) {
    if (ka->SetInterval(seconds) != 0) return false;
    // Remembers whether the handler was accepted, as Leave takes back only what was added. alive_
    // is a member, so it still exists while the destructor runs Leave.
    keepAlive_ = ka->AddHandler(&alive_) == 0;
    return keepAlive_;
  }
  int Set(const std::string& path, std::uint32_t v) {
    Ref<ValueImpl> value(new ValueImpl(), false);
    value->SetUInt32(v);
    return db->SetValue(path, value.get());
  }
  int Get(const std::string& path, ValueImpl* out) { return db->GetValue(path, out); }
  // Listens to a group given by its names from the root ("/A/B/" -> {"A","B"}).
  bool Listen(const std::vector<std::string>& names, GroupEventsListener* listener) {
    Group* g = nullptr;
    if (db->GetRootGroup(&g) != 0 || !g) return false;
    // Goes down one level for each name and releases the parent as soon as the child has been
    // asked for. With {"Writer_1.0", "Bench"} it holds the root, then Writer_1.0, then Bench, and
    // a failure on the way leaves no parent to release.
    for (const auto& n : names) {
      Group* child = nullptr;
      const std::uint32_t r = g->GetGroup(n.c_str(), &child);
      g->Release();
      if (r != 0 || !child) {
        error = "GetGroup " + n + " gave " + std::to_string(r);
        return false;
      }
      g = child;
    }
    const std::uint32_t r = g->AddListener(listener);
    if (r != 0) {
      error = "AddListener gave " + std::to_string(r);
      g->Release();
      return false;
    }
    // The reference held in g passes to the list here. Leave removes the listener from the group
    // and then releases it.
    groups_.push_back({g, listener});
    return true;
  }

  InstanceImpl* instance = nullptr;
  DataBaseManagerImpl* db = nullptr;
  KeepAliveManagerImpl* ka = nullptr;
  TraceManagerImpl* trace = nullptr;
  std::string code;
  std::string error;  // what the last failed step gave

 private:
  Container* container_ = nullptr;
  bool registered_ = false, keepAlive_ = false;
  Alive alive_;
  std::vector<std::pair<Group*, GroupEventsListener*>> groups_;
};

// Counts the change reports of a listened group.
struct ChangeCounter : GroupEventsListener {
  // Atomic, because WaitCount reads the number while reports are still coming in. The sections set
  // it back to zero before each phase.
  std::atomic<long> changes{0};
  bool OnChangingValue(Group*, Variable*, Value*) override { return true; }
  void OnChangeValue(Group*, Variable*, Value*, Value*) override { ++changes; }
  bool OnCreatingGroup(Group*, Group*, const char*) override { return true; }
  void OnCreateGroup(Group*, Group*) override {}
  bool OnRemovingGroup(Group*, Group*) override { return true; }
  void OnRemoveGroup(Group*, Group*, const char*) override {}
};

struct Subscriber {
  BusApp app;
  ChangeCounter counter;
};

// ---------------------------------------------------------------- the key-value baseline

struct KvLine {
  double rps = 0, avgUs = 0, p50Us = 0, p99Us = 0;
  bool ok = false;
};

struct KvBaseline {
  KvLine set, get;  // one client
  KvLine set8;      // SET from 8 clients, beside traces from 8 threads
  // Set at the end of LatencySection when both the SET and the GET figures are good. TraceSection
  // depends on it, which is one reason why main runs the latency section for a trace run too.
  bool ran = false;
  std::string why;
};

// A comma inside quotes is text, and quotes and carriage returns are dropped: the line
// "SET","51020.41" gives SET and 51020.41. The last field has no comma behind it and is added
// after the loop, so an empty line gives one empty field.
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// redis-benchmark --csv: a header line naming the columns, then one line per test.
void ParseKvCsv(const std::string& text, KvBaseline* b) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line)) {
    auto f = CsvFields(line);
    if (f.empty()) continue;
    if (f[0] == "test") {
      header = f;
      continue;
    }
    // Lines of other tests, and empty lines, match neither name and are passed over.
    KvLine* target = f[0] == "SET" ? &b->set : f[0] == "GET" ? &b->get : nullptr;
    if (!target) continue;
    for (std::size_t i = 1; i < f.size(); ++i) {
      // Columns are found by their header name, so their order does not matter. If no header was
      // seen, the field after the test name is taken as the rate and the others are ignored.
      // Latencies arrive in milliseconds: 0.031 becomes 31 us.
      const std::string col = i < header.size() ? header[i] : (i == 1 ? "rps" : "");
      const double v = std::atof(f[i].c_str());
      if (col == "rps") target->rps = v;
      if (col == "avg_latency_ms") target->avgUs = v * 1000;
      if (col == "p50_latency_ms") target->p50Us = v * 1000;
      if (col == "p99_latency_ms") target->p99Us = v * 1000;
    }
    // The rate is a divisor in later ratios, so a line without a positive one does not count as
    // measured.
    target->ok = target->rps > 0;
  }
}

// The key-value server, up for the whole run, and its own benchmark client,
// run in turns with our calls so that both see the same state of the machine.
class KvServer {
 public:
  bool Start(const testkit::TempRoot& root, std::string* why) {
    if (::access("/usr/bin/redis-server", X_OK) != 0 || ::access("/usr/bin/redis-benchmark", X_OK) != 0) {
      *why = "redis-server / redis-benchmark not installed (scripts/install-deps.sh)";
      return false;
    }
    dir_ = root / "kv";
    ::mkdir(dir_.c_str(), 0755);
    port_ = testkit::FreePort();
    testkit::Process::Options so;
    // Without daemonizing, the server stays the process that was started here, so Running, Output
    // and Stop act on the server itself.
    so.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
               "--dir", dir_, "--daemonize", "no", "--protected-mode", "yes"};
    so.output = dir_ + "/server.out";
    if (!server_.Start("/usr/bin/redis-server", so) ||
        !testkit::WaitFor([&] { return testkit::PortOpen(port_) || !server_.Running(); }, 20s) ||
        !server_.Running()) {
      *why = "redis-server did not start: " + server_.Output();
      return false;
    }
    up_ = true;
    return true;
  }
  bool Up() const { return up_; }
  // One run of the benchmark client: latencies to the microsecond (--precision 3).
  bool Run(const std::string& clients, const std::string& tests, int n, KvBaseline* into, std::string* why) {
    // Leaves *why alone: the reason that Start gave still holds.
    if (!up_) return false;
    testkit::Process client;
    testkit::Process::Options co;
    co.args = {"-h", "127.0.0.1", "-p", std::to_string(port_), "-c", clients, "-t", tests,
               "-n", std::to_string(n), "--precision", "3", "--csv"};
    // The running number gives each run its own file, so the parser cannot pick up the figures of
    // an earlier run with the same number of clients.
    co.output = dir_ + "/benchmark" + clients + "-" + std::to_string(runs_++) + ".out";
    // The 150 seconds lie within the 180 that main allows for the run with eight clients, so a
    // slow client is reported here before the watchdog ends the whole program.
    if (!client.Start("/usr/bin/redis-benchmark", co) || client.Wait(150s) != 0) {
      *why = "redis-benchmark failed: " + client.Output();
      client.Stop(2s);
      return false;
    }
    ParseKvCsv(client.Output(), into);
    return true;
  }
  ~KvServer() {
    if (up_) server_.Stop(5s);
  }

 private:
  testkit::Process server_;
  std::string dir_;
  int port_ = 0;
  int runs_ = 0;
  bool up_ = false;
};

// The middle of several runs' figures.
KvLine MedianLine(std::vector<KvLine> lines) {
  KvLine out;
  if (lines.empty()) return out;
  // Each figure is sorted on its own, so the resulting line can mix values from different runs.
  // With an even number of runs the upper of the two middle values is taken: index 2 of four.
  auto mid = [&](double KvLine::*field) {
    std::vector<double> v;
    for (auto& l : lines) v.push_back(l.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  out.rps = mid(&KvLine::rps);
  out.avgUs = mid(&KvLine::avgUs);
  out.p50Us = mid(&KvLine::p50Us);
  out.p99Us = mid(&KvLine::p99Us);
  out.ok = true;
  // One bad run spoils the whole line, and PrintLatency then leaves out the comparison.
  for (auto& l : lines) out.ok = out.ok && l.ok;
  return out;
}

// ---------------------------------------------------------------- measurements

Figures TimeCalls(int n, const std::function<bool(int)>& call, int* failures) {
  std::vector<double> us;
  // The space is reserved up front, and the elapsed time is read before the sample is stored, so
  // keeping the samples adds nothing to them. Failed calls are timed like the others and also
  // counted.
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t = Clock::now();
    const bool ok = call(i);
    us.push_back(MicrosSince(t));
    if (!ok && failures) ++*failures;
  }
  return Summarise(std::move(us));
}

bool WaitCount(const std::vector<std::unique_ptr<Subscriber>>& subs, long each, std::chrono::seconds limit) {
  // Holds once each subscriber has at least the wanted number of reports. An empty list meets that
  // at once, so the phases without subscribers need no case of their own. Counters must be reset
  // before the sets begin, or old reports would count.
  return testkit::WaitFor(
      [&] {
        for (auto& s : subs)
          if (s->counter.changes.load() < each) return false;
        return true;
      },
      limit, 1ms);
}

// Passing the same figures as f and base prints x  1.00, which is how the baseline rows are made.
// The key-value part is left out when kv is null or its run was not good.
void PrintLatency(const char* what, const Figures& f, const Figures& base, const KvLine* kv, int failures) {
  std::printf("  %-30s p50 %8.1f us %s   p99 %8.1f us %s", what, f.p50, Ratio(f.p50, base.p50).c_str(), f.p99,
              Ratio(f.p99, base.p99).c_str());
  if (kv && kv->ok)
    std::printf("   | vs key-value p50 %s p99 %s", Ratio(f.p50, kv->p50Us).c_str(), Ratio(f.p99, kv->p99Us).c_str());
  if (failures) std::printf("   (%d failed)", failures);
  std::printf("\n");
}

struct Options {
  std::set<std::string> sections;
  int calls = 20000;
  int sessions = 500;
  int procs = 10;
  int tickMs = 100;
  int rounds = 2;
  bool Want(const std::string& s) const { return sections.empty() || sections.count(s); }
};

// The pointers refer to objects that live in main and are not owned here; writer is set only while
// the writer's block is running. The sections add to failures and carry on where they can, and
// main turns a list that is not empty into exit status 1.
struct Context {
  Options opt;
  testkit::TempRoot* root = nullptr;
  StoreProgram* store = nullptr;
  Watchdog* dog = nullptr;
  KvBaseline kv;
  KvServer* kvServer = nullptr;
  BusApp* writer = nullptr;
  std::string benchGroup;  // "/Writer_1.0/Bench/"
  Figures idleSet;         // SetValue with no subscriber
  std::vector<std::string> failures;
};

// benchGroup ends in a slash, so index 3 gives "/Writer_1.0/Bench/V3". The latency section uses
// V0, the notify writers V1 to V4 and the sessions probe V9.
std::string ValuePath(const Context& c, int i = 0) { return c.benchGroup + "V" + std::to_string(i); }

// A bare transfer session carrying the same request and answer bytes as a
// store call: a scripted server in this process answering every request at
// once, and one client. Its round trip is the floor under every bus call.
struct RawTransfer {
  std::unique_ptr<xferpeer::ScriptedServer> server;
  // Declared after the server and so destroyed before it: the client goes while its peer is still
  // there.
  std::unique_ptr<xferpeer::ScriptedClient> client;
  std::string request;
  bool ok = false;
  RawTransfer(const std::string& requestBytes, const std::string& answerBytes) : request(requestBytes) {
    server = std::make_unique<xferpeer::ScriptedServer>(xferpeer::ScriptedServer::Options{});
    xferpeer::Reply reply;
    reply.data = answerBytes;
    // The answer is in place before the server starts, so the first request already finds it.
    server->SetDefault(reply, false);
    const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
    if (server->Start(address) != 0) return;
    client = std::make_unique<xferpeer::ScriptedClient>(xferpeer::ScriptedClient::Options{});
    client->Connect(address);
    // ok turns true only for an authorized session. If the server did not start, client is still
    // null, so callers must test ok before they use Call.
    ok = client->WaitState(TRANSFERLIB::Authorized);
  }
  bool Call() { return client->Call(request).result == 0; }
};

// Our calls in `rounds` turns, each after one run of the key-value client
// (`tests`, `n` requests) and followed by as many bare transfer round trips
// (when `raw` is given, into *rawFigures); returns our figures over all turns.
Figures Interleaved(Context& c, int rounds, const std::string& tests, int n,
                    const std::function<bool(int)>& call, int* failures, std::vector<KvBaseline>* kvRuns,
                    RawTransfer* raw = nullptr, Figures* rawFigures = nullptr) {
  std::vector<double> us, rawUs;
  int done = 0;
  double storeCpu = 0, ownCpu = 0, rawCpu = 0, storeSw = 0, ownSw = 0, rawSw = 0;
  const pid_t storePid = c.store ? c.store->process.pid() : 0;
  for (int r = 0; r < rounds; ++r) {
    KvBaseline run;
    if (c.kvServer && c.kvServer->Up()) {
      // A failed run is left out of the list and its reason stays in c.kv.why; our own calls go on
      // regardless.
      if (c.kvServer->Run("1", tests, n, &run, &c.kv.why))
        kvRuns->push_back(run);
    }
    // Divides what is left by the rounds that are left, so the turns add up to exactly the wanted
    // number: 10 calls in 4 rounds give 2, 2, 3 and 3.
    const int these = (c.opt.calls - done) / (rounds - r);
    // The counters are read after the key-value run and outside the timed calls, so neither that
    // run nor the reading of /proc enters a latency sample.
    const double store0 = storePid ? CpuSeconds(storePid) : 0, own0 = CpuSeconds(::getpid());
    const double storeSw0 = storePid ? ContextSwitches(storePid) : 0, ownSw0 = ContextSwitches(::getpid());
    for (int i = 0; i < these; ++i) {
      const auto t = Clock::now();
      const bool ok = call(done + i);
      us.push_back(MicrosSince(t));
      if (!ok && failures) ++*failures;
    }
    storeCpu += (storePid ? CpuSeconds(storePid) : 0) - store0;
    ownCpu += CpuSeconds(::getpid()) - own0;
    storeSw += (storePid ? ContextSwitches(storePid) : 0) - storeSw0;
    ownSw += ContextSwitches(::getpid()) - ownSw0;
    // The bare round trips follow in the same turn, so they meet the machine in much the same
    // state. Our own counters have been closed by now, which keeps this work out of ownCpu and
    // ownSwitches.
    if (raw && raw->ok) {
      const double raw0 = CpuSeconds(::getpid()), rawSw0 = ContextSwitches(::getpid());
      for (int i = 0; i < these; ++i) {
        const auto t = Clock::now();
        raw->Call();
        rawUs.push_back(MicrosSince(t));
      }
      rawCpu += CpuSeconds(::getpid()) - raw0;
      rawSw += ContextSwitches(::getpid()) - rawSw0;
    }
    done += these;
  }
  if (rawFigures) {
    *rawFigures = Summarise(std::move(rawUs));
    if (rawFigures->n) {
      rawFigures->ownCpu = rawCpu * 1e6 / rawFigures->n;  // both ends are in this process
      rawFigures->ownSwitches = rawSw / rawFigures->n;
    }
  }
  Figures f = Summarise(std::move(us));
  if (done) {
    // Totals over all turns become averages per call: 0.9 CPU seconds over 20000 calls are 45 us.
    f.storeCpu = storeCpu * 1e6 / done;
    f.ownCpu = ownCpu * 1e6 / done;
    f.storeSwitches = storeSw / done;
    f.ownSwitches = ownSw / done;
  }
  return f;
}

void LatencySection(Context& c) {
  std::printf("\nSetValue / GetValue through the bus, one caller, %d calls each\n", c.opt.calls);
  // The limit grows with the number of calls: 20000 calls are given 240 + 400 = 640 seconds.
  c.dog->Arm("latency", std::chrono::seconds(240 + c.opt.calls / 50));
  constexpr int kRounds = 4;
  // 20000 calls in 4 rounds make runs of 5000 requests; with few calls a run still keeps 1000.
  const int kvN = std::max(1000, c.opt.calls / kRounds);
  std::vector<KvBaseline> kvSetRuns, kvGetRuns;
  std::vector<std::unique_ptr<Subscriber>> subs;
  Figures base, rawSet, rawGet;
  // Goes up with every set, so two sets in a row never store the same value and each one is a real
  // change to report.
  std::uint32_t next = 1;
  // The same bytes as our calls over a bare transfer session.
  KVD::SetValueRequestPacket setRequest(nullptr, ValuePath(c));
  setRequest.SetUInt32(123456);
  KVD::SetValueResponsePacket setAnswer(0);
  KVD::GetValueRequestPacket getRequest(ValuePath(c));
  KVD::GetValueResponsePacket getAnswer(nullptr, 0);
  getAnswer.SetUInt32(123456);
  setRequest.Write();
  setAnswer.Write();
  getRequest.Write();
  getAnswer.Write();
  RawTransfer rawSetPeer(setRequest.GetBuffer(), setAnswer.GetBuffer());
  RawTransfer rawGetPeer(getRequest.GetBuffer(), getAnswer.GetBuffer());
  if (!rawSetPeer.ok || !rawGetPeer.ok) std::printf("  bare transfer session not up: its rows are left out\n");
  // 200 unmeasured round trips on each bare session, the same number as the warm-up of the store
  // calls below.
  for (int i = 0; i < 200 && rawSetPeer.ok && rawGetPeer.ok; ++i) rawSetPeer.Call(), rawGetPeer.Call();
  // The phase without subscribers must come first, because it fills base, which all later rows are
  // compared with.
  for (int want : {0, 1, 10}) {
    // Subscribers stay from phase to phase: Sub0 joins for the second phase, Sub1 to Sub9 for the
    // third. Each listens to the writer's Bench group, which holds the variable being set.
    while (static_cast<int>(subs.size()) < want) {
      auto s = std::make_unique<Subscriber>();
      const std::string name = "Sub" + std::to_string(subs.size());
      if (!s->app.Register(name) || !s->app.Listen({c.writer->code, "Bench"}, &s->counter)) {
        c.failures.push_back("subscriber " + name + ": " + s->app.error);
        return;
      }
      subs.push_back(std::move(s));
    }
    // Subscribers kept from the phase before still hold its count, so the warm-up starts from zero
    // for all of them.
    for (auto& s : subs) s->counter.changes = 0;
    for (int i = 0; i < 200; ++i) c.writer->Set(ValuePath(c), next++);  // warm-up
    // The warm-up reports have to arrive before the counters are cleared; late ones would
    // otherwise count towards the measured sets.
    WaitCount(subs, 200, 60s);
    for (auto& s : subs) s->counter.changes = 0;
    int failed = 0;
    auto set = [&](int) { return c.writer->Set(ValuePath(c), next++) == 0; };
    // With no subscriber our SETs take turns with the key-value server's.
    const pid_t storePid = c.store->process.pid();
    const double cpu0 = CpuSeconds(storePid) + CpuSeconds(::getpid());
    const double sw0 = ContextSwitches(storePid) + ContextSwitches(::getpid());
    // Only the phase without subscribers alternates with the key-value server and the bare
    // transfer. The other phases are one plain run.
    const Figures f = want == 0 ? Interleaved(c, kRounds, "set", kvN, set, &failed, &kvSetRuns, &rawSetPeer, &rawSet)
                                : TimeCalls(c.opt.calls, set, &failed);
    // With subscribers: the whole phase (no other work runs in it); their bus
    // sessions are in this process.
    const double phaseCpu = (CpuSeconds(storePid) + CpuSeconds(::getpid()) - cpu0) * 1e6 / c.opt.calls;
    const double phaseSw = (ContextSwitches(storePid) + ContextSwitches(::getpid()) - sw0) / c.opt.calls;
    if (want == 0) {
      // idleSet outlives this section: TraceSection compares its record rate with it.
      base = c.idleSet = f;
      std::vector<KvLine> lines;
      for (auto& r : kvSetRuns) lines.push_back(r.set);
      if (!lines.empty()) c.kv.set = MedianLine(lines);
    }
    char label[64];
    std::snprintf(label, sizeof label, "SetValue, %2d subscriber(s)", want);
    PrintLatency(label, f, base, c.kv.set.ok ? &c.kv.set : nullptr, failed);
    if (want == 0 && rawSet.n)
      PrintLatency("bare transfer round trip", rawSet, base, c.kv.set.ok ? &c.kv.set : nullptr, 0);
    if (want > 0) {
      // The added cost is shared out evenly: a p50 of 60 us with 10 subscribers against 20 us with
      // none is 4 us for each.
      std::printf("  %-30s %8.1f us per subscriber (p50 over the 0-subscriber p50)", "", (f.p50 - base.p50) / want);
      if (rawSet.n) {
        // The same added cost in units of a bare round trip: 4 us against a round trip of 8 us is
        // x0.50, and the goal is met up to 1.00.
        const double per = (f.p50 - base.p50) / want / rawSet.p50;
        std::printf(", x%.2f of a bare transfer round trip (goal <= 1.00 %s)", per, per <= 1 ? "met" : "not met");
      }
      std::printf("\n  %-30s per set, both ends: %.1f us CPU, %.1f context switches (%.1f us, %.1f more per subscriber)\n",
                  "", phaseCpu, phaseSw, (phaseCpu - base.storeCpu - base.ownCpu) / want,
                  (phaseSw - base.storeSwitches - base.ownSwitches) / want);
    }
    // Each subscriber must have got one report for each measured set. If not, the lowest count
    // goes into the failures, and the section carries on with the next phase.
    if (!WaitCount(subs, c.opt.calls, 120s)) {
      long least = c.opt.calls;
      for (auto& s : subs) least = std::min(least, s->counter.changes.load());
      c.failures.push_back("change reports missing with " + std::to_string(want) + " subscribers: " +
                           std::to_string(least) + " of " + std::to_string(c.opt.calls));
    }
  }
  // The subscribers leave before GetValue is timed, so their sessions put no load on the store
  // during the reads.
  subs.clear();
  int failed = 0;
  const Figures g = Interleaved(
      c, kRounds, "get", kvN,
      [&](int) {
        Ref<ValueImpl> v(new ValueImpl(), false);
        return c.writer->Get(ValuePath(c), v.get()) == 0;
      },
      &failed, &kvGetRuns, &rawGetPeer, &rawGet);
  {
    std::vector<KvLine> lines;
    for (auto& r : kvGetRuns) lines.push_back(r.get);
    if (!lines.empty()) c.kv.get = MedianLine(lines);
  }
  c.kv.ran = c.kv.set.ok && c.kv.get.ok;
  PrintLatency("GetValue", g, base, c.kv.get.ok ? &c.kv.get : nullptr, failed);
  if (rawGet.n) PrintLatency("bare transfer round trip", rawGet, base, c.kv.get.ok ? &c.kv.get : nullptr, 0);
  if (rawSet.n && rawGet.n)
    std::printf("  beyond the bare transfer round trip: SetValue p50 +%.1f us (x%.2f), GetValue p50 +%.1f us (x%.2f)\n",
                base.p50 - rawSet.p50, base.p50 / rawSet.p50, g.p50 - rawGet.p50, g.p50 / rawGet.p50);
  std::printf("  CPU per call (store + caller's process = both ends): SetValue %.1f + %.1f us, GetValue %.1f + %.1f us",
              base.storeCpu, base.ownCpu, g.storeCpu, g.ownCpu);
  if (rawSet.n && rawGet.n) std::printf("; bare transfer (both ends) %.1f us, %.1f us", rawSet.ownCpu, rawGet.ownCpu);
  std::printf("\n  context switches per call (both ends): SetValue %.1f + %.1f, GetValue %.1f + %.1f",
              base.storeSwitches, base.ownSwitches, g.storeSwitches, g.ownSwitches);
  if (rawSet.n && rawGet.n) std::printf("; bare transfer %.1f, %.1f", rawSet.ownSwitches, rawGet.ownSwitches);
  std::printf("\n");
  if (c.kv.ran) {
    std::printf("  key-value server (-c 1, %d runs of %d taking turns with ours, --precision 3, middle run):\n"
                "    SET p50 %.1f us p99 %.1f us %.0f/s;  GET p50 %.1f us p99 %.1f us %.0f/s\n",
                kRounds, kvN, c.kv.set.p50Us, c.kv.set.p99Us, c.kv.set.rps, c.kv.get.p50Us, c.kv.get.p99Us,
                c.kv.get.rps);
    // With a single caller the rate is the inverse of the mean latency: 50 us give 20000 calls a
    // second.
    std::printf("  rate: SetValue %.0f/s (x%.2f of SET), GetValue %.0f/s (x%.2f of GET)\n", 1e6 / base.mean,
                1e6 / base.mean / c.kv.set.rps, 1e6 / g.mean, 1e6 / g.mean / c.kv.get.rps);
    std::printf("  goals: SetValue p50 x%.2f of SET (<= 1.50 %s), GetValue p50 x%.2f of GET (<= 1.50 %s)\n",
                base.p50 / c.kv.set.p50Us, base.p50 / c.kv.set.p50Us <= 1.5 ? "met" : "not met",
                g.p50 / c.kv.get.p50Us, g.p50 / c.kv.get.p50Us <= 1.5 ? "met" : "not met");
  } else {
    std::printf("  key-value baseline not run: %s\n", c.kv.why.c_str());
  }
  c.dog->Disarm();
}

// Writers set values as fast as they can; each subscriber counts its reports.
void NotifySection(Context& c) {
  const int writers = 4;
  // Rounded down to a multiple of the writers, so that the shares add up to exactly the number
  // WaitCount expects: 20000 calls give 5000 sets, 1250 for each thread. Very small runs still get
  // one set per writer.
  const int total = std::max(writers, c.opt.calls / 4 / writers * writers);
  std::printf("\nChange reports per second per session (%d sets from %d writer threads)\n", total, writers);
  c.dog->Arm("notify", std::chrono::seconds(300));
  std::vector<std::unique_ptr<Subscriber>> subs;
  // Shared by the writer threads and atomic, so each set gets a number of its own. Each thread
  // also writes its own variable, so the sets of one variable come from a single thread.
  std::atomic<std::uint32_t> next{1000000};
  double idleRate = 0;
  for (int want : {0, 1, 10}) {
    while (static_cast<int>(subs.size()) < want) {
      auto s = std::make_unique<Subscriber>();
      const std::string name = "Note" + std::to_string(subs.size());
      if (!s->app.Register(name) || !s->app.Listen({c.writer->code, "Bench"}, &s->counter)) {
        c.failures.push_back("subscriber " + name + ": " + s->app.error);
        return;
      }
      subs.push_back(std::move(s));
    }
    for (auto& s : subs) s->counter.changes = 0;
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
      pool.emplace_back([&, w] {
        for (int i = 0; i < total / writers; ++i)
          if (c.writer->Set(ValuePath(c, 1 + w), next++) != 0) ++failed;
      });
    for (auto& t : pool) t.join();
    const double setSecs = Since(start);
    const bool all = WaitCount(subs, total, 180s);
    // Measured from the same start as the sets, so it covers the sending and the wait for the last
    // report.
    const double deliverSecs = Since(start);
    const double setRate = total / setSecs;
    if (want == 0) {
      idleRate = setRate;
      std::printf("  %2d subscribers: sets %8.0f/s (baseline)\n", want, setRate);
      continue;
    }
    long least = total;
    for (auto& s : subs) least = std::min(least, s->counter.changes.load());
    // Uses the slowest subscriber: 5000 reports within 0.5 seconds are 10000 a second. After a
    // timeout both the lower count and the time spent waiting pull the figure down.
    const double perSession = least / deliverSecs;
    std::printf("  %2d subscriber(s): sets %8.0f/s %s   reports per session %8.0f/s %s (%s of these sets)   all sessions %8.0f/s",
                want, setRate, Ratio(setRate, idleRate).c_str(), perSession, Ratio(perSession, idleRate).c_str(),
                Ratio(perSession, setRate).c_str(), perSession * want);
    if (failed) std::printf("  (%d sets failed)", failed.load());
    std::printf("\n");
    if (!all)
      c.failures.push_back("change reports missing with " + std::to_string(want) +
                           " subscribers: " + std::to_string(least) + " of " + std::to_string(total));
  }
  c.dog->Disarm();
}

// The figures a holder printed on its line "<TAG> count us us ...": the count.
int HolderFigures(std::vector<std::unique_ptr<testkit::Process>>& holders, const std::string& tag,
                  std::vector<double>* us, std::vector<std::string>* failures) {
  int total = 0;
  for (auto& h : holders) {
    const std::string out = h->Output();
    const auto at = out.find(tag + " ");
    // A holder that died early, or did not get as far as this line, becomes a failure with the
    // start of its output; the others are still counted.
    if (at == std::string::npos) {
      failures->push_back("holder printed no " + tag + " line: " + out.substr(0, 300));
      continue;
    }
    // Cuts out the text between the tag and the end of its line. "LEFT 2 900 950" leaves "2 900
    // 950": the first number is the count, the others are the times in microseconds.
    std::istringstream in(out.substr(at + tag.size() + 1, out.find('\n', at) - at - tag.size() - 1));
    int n = 0;
    in >> n;
    total += n;
    double u;
    while (in >> u) us->push_back(u);
  }
  return total;
}

// Holder processes each keep a share of the sessions alive until told to leave.
void SessionsSection(Context& c) {
  const int procs = std::max(1, std::min(c.opt.procs, c.opt.sessions));
  // Rounded up so that all holders get the same share. 500 sessions in 10 processes are 50 each,
  // while 501 become 51 each and 510 in total, which is why the printed figure can be above the
  // one asked for.
  const int per = (c.opt.sessions + procs - 1) / procs;
  const int total = per * procs;
  // The 15 must agree with the interval that Hold passes to KeepAlive. With the default tick of
  // 100 ms a period lasts 1500 ms.
  const int periodMs = 15 * c.opt.tickMs;
  std::printf("\n%d live sessions in %d holder processes, keep-alive period 15 ticks of %d ms (%d ms)\n", total,
              procs, c.opt.tickMs, periodMs);
  const pid_t storePid = c.store->process.pid();
  const ProcFacts before = Facts(storePid);
  std::printf("  store before:   %5ld threads %6ld fds %8ld kB\n", before.threads, before.fds, before.rssKb);

  auto probe = [&](std::chrono::milliseconds span, int* failed) {
    std::vector<double> us;
    std::uint32_t v = 0;
    const auto end = Clock::now() + span;
    // Runs for the given span, and beyond it until there are 200 samples, so that a slow store
    // still yields a usable p99.
    while (Clock::now() < end || us.size() < 200) {
      const auto t = Clock::now();
      if (c.writer->Set(ValuePath(c, 9), ++v) != 0) ++*failed;
      us.push_back(MicrosSince(t));
    }
    return Summarise(us);
  };
  int idleFailed = 0;
  const Figures idle = probe(std::chrono::milliseconds(std::max(2000, periodMs)), &idleFailed);
  PrintLatency("SetValue, idle store", idle, idle, nullptr, idleFailed);

  const std::string self = SelfPath();
  ProcFacts firstAfter;
  for (int round = 1; round <= c.opt.rounds; ++round) {
    c.dog->Arm("sessions round " + std::to_string(round), std::chrono::seconds(300 + total / 2));
    std::vector<std::unique_ptr<testkit::Process>> holders;
    const auto start = Clock::now();
    for (int p = 0; p < procs; ++p) {
      auto h = std::make_unique<testkit::Process>();
      testkit::Process::Options o;
      // Starts this same program in holder mode. The prefix carries the process number, so names
      // stay unique across holders: process 3 registers H3x0, H3x1 and so on.
      o.args = {"--hold", std::to_string(per), "H" + std::to_string(p) + "x"};
      o.env = {{"KVD_LOCAL_ADDRESS", c.store->Address()}};
      // The round is part of the file name, so the READY line of an earlier round cannot be taken
      // for this one's.
      o.output = *c.root / ("holder" + std::to_string(round) + "_" + std::to_string(p) + ".out");
      if (!h->Start(self, o)) {
        c.failures.push_back("holder process could not start");
        return;
      }
      holders.push_back(std::move(h));
    }
    auto ready = [&](testkit::Process& h) { return h.Output().find("READY") != std::string::npos; };
    // Waits only for holders that are still running. One that has died does not hold up the
    // others; HolderFigures then records its missing line.
    const bool allReady = testkit::WaitFor(
        [&] {
          for (auto& h : holders)
            if (!ready(*h) && h->Running()) return false;
          return true;
        },
        std::chrono::seconds(240), 20ms);
    // Includes the start of the holder processes, so the rate per second is lower than the
    // registrations alone would give. The p50 and p99 come from the holders' own clocks.
    const double registerSecs = Since(start);
    std::vector<double> regUs;
    const int registered = HolderFigures(holders, "READY", &regUs, &c.failures);
    const Figures reg = Summarise(regUs);
    std::printf("  round %d: %d of %d registered in %.2f s (%.0f/s), one registration p50 %.1f ms p99 %.1f ms max %.1f ms%s\n",
                round, registered, total, registerSecs, registered / registerSecs, reg.p50 / 1000, reg.p99 / 1000,
                reg.max / 1000,
                allReady ? "" : "  (holders did not all report)");
    const ProcFacts live = Facts(storePid);
    // The growth since the first reading is shared among the registered sessions: 540 threads
    // against 40 with 500 sessions is 1.0 each. The lower bound of 1 avoids a division by zero
    // when none registered.
    std::printf("  store live:     %5ld threads %6ld fds %8ld kB  (%.1f threads, %.1f kB per session)\n", live.threads,
                live.fds, live.rssKb, double(live.threads - before.threads) / std::max(1, registered),
                double(live.rssKb - before.rssKb) / std::max(1, registered));
    {
      // The goal: half of what a session cost before its queues and I/O were shared.
      const double threads = double(live.threads - before.threads) / std::max(1, registered);
      const double kb = double(live.rssKb - before.rssKb) / std::max(1, registered);
      std::printf("  goal: half of 8.0 threads and 284 kB a session: %.1f threads (<= 4.0 %s), %.0f kB (<= 142 %s)\n",
                  threads, threads <= 4.0 ? "met" : "not met", kb, kb <= 142 ? "met" : "not met");
    }

    // Latency while the keep-alive round runs over every session, for two periods.
    int liveFailed = 0;
    // Two periods and half a second more: 3500 ms with the default tick, and at least 3 seconds
    // with a shorter one.
    const Figures busy = probe(std::chrono::milliseconds(std::max(3000, 2 * periodMs + 500)), &liveFailed);
    char label[64];
    std::snprintf(label, sizeof label, "SetValue, %d sessions live", registered);
    PrintLatency(label, busy, idle, nullptr, liveFailed);

    // Every session should have answered its checks: no logical-crash verdicts.
    int crashed = 0, unread = 0;
    for (int p = 0; p < procs; ++p)
      for (int i = 0; i < per; ++i) {
        Ref<ValueImpl> v(new ValueImpl(), false);
        bool flag = false;
        // The path is put together here, not taken from the holders, so it has to follow the names
        // they register: session 7 of process 3 is found under "/H3x7_1.0/".
        const std::string path =
            "/H" + std::to_string(p) + "x" + std::to_string(i) + "_1.0/Application Status/LogicCrash";
        // A verdict that cannot be read is counted apart from a true one. Only true verdicts go
        // into the failures; unreadable ones are just printed.
        if (c.writer->Get(path, v.get()) != 0 || v->GetBoolean(&flag) != 0)
          ++unread;
        else if (flag)
          ++crashed;
      }
    std::printf("  keep-alive verdicts: %d LogicCrash true, %d unreadable, of %d\n", crashed, unread, total);
    if (crashed) c.failures.push_back(std::to_string(crashed) + " live sessions judged logically crashed");

    const auto leave = Clock::now();
    // All holders are signalled before the first one is waited for, so they leave at the same time
    // and the store sees the closing sessions together.
    for (auto& h : holders) h->Signal(SIGTERM);
    for (auto& h : holders)
      if (h->Wait(std::chrono::seconds(120)) != 0) c.failures.push_back("holder did not leave cleanly");
    const double leaveSecs = Since(leave);
    std::vector<double> leaveUs;
    HolderFigures(holders, "LEFT", &leaveUs, &c.failures);
    const Figures lf = Summarise(leaveUs);
    std::vector<double> unregisterUs;
    HolderFigures(holders, "UNREGISTER", &unregisterUs, &c.failures);
    const Figures uf = Summarise(unregisterUs);
    // The store lets its sessions go as their connections close: wait until
    // its threads and descriptors stop falling (the sessions' shared threads
    // end after two idle seconds).
    ProcFacts after = Facts(storePid), last = after;
    int steady = 0;
    const auto settleEnd = Clock::now() + 30s;
    // Settled means 20 equal readings in a row, 200 ms apart, which makes 4 seconds and so
    // outlasts the two idle seconds above. Any change starts the count again, and after 30 seconds
    // the last reading is taken as it is.
    while (steady < 20 && Clock::now() < settleEnd) {
      std::this_thread::sleep_for(200ms);
      after = Facts(storePid);
      steady = (after.threads == last.threads && after.fds == last.fds) ? steady + 1 : 0;
      last = after;
    }
    std::printf("  all left in %.2f s: one leave p50 %.1f ms p99 %.1f ms, of it Unregister p50 %.1f ms p99 %.1f ms\n",
                leaveSecs, lf.p50 / 1000, lf.p99 / 1000, uf.p50 / 1000, uf.p99 / 1000);
    std::printf("  store after:    %5ld threads %6ld fds %8ld kB\n", after.threads, after.fds, after.rssKb);
    // Idle transport threads stay pooled for the next connections; what the
    // first round left is the mark that later rounds must not pass.
    if (round == 1) {
      firstAfter = after;
    } else {
      // Small margins allow for ordinary variation: with 40 threads after round 1, 42 pass and 43
      // are a failure. The comparison needs a second round, so a run with --rounds 1 does not
      // check for growth.
      if (after.threads > firstAfter.threads + 2)
        c.failures.push_back("store threads grow round by round: " + std::to_string(firstAfter.threads) + " after round 1, " +
                             std::to_string(after.threads) + " after round " + std::to_string(round));
      if (after.fds > firstAfter.fds + 4)
        c.failures.push_back("store descriptors grow round by round: " + std::to_string(firstAfter.fds) +
                             " after round 1, " + std::to_string(after.fds) + " after round " + std::to_string(round));
    }
  }
  c.dog->Disarm();
}

// Counts only the calls that were acknowledged, over both trace runs. Once the store has stopped,
// main compares the number with the rows in the trace database.
std::atomic<long> g_sentTraces{0};

void TraceSection(Context& c) {
  std::printf("\nTrace records reaching the store (acknowledged SendTrace calls)\n");
  c.dog->Arm("trace", std::chrono::seconds(300));
  for (int threads : {1, 8}) {
    // One trace thread is compared with the run of one client, eight threads with the run of
    // eight. A missing run gives a rate of 0, which Ratio prints as n/a.
    const KvLine& kv = threads == 1 ? c.kv.set : c.kv.set8;
    const double kvRate = c.kv.ran && kv.ok ? kv.rps : 0;
    // Half of the calls are shared among the threads: 20000 give one thread 10000 records, or
    // eight threads 1250 each.
    const int each = std::max(1, c.opt.calls / 2 / threads);
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          // TraceRows finds the records by the beginning of this text, so a change here needs the
          // same change in its query.
          const std::string text = "bench record " + std::to_string(t) + "/" + std::to_string(i);
          if (c.writer->trace->SendTrace(0, text.c_str()) != 0)
            ++failed;
          else
            ++g_sentTraces;
        }
      });
    for (auto& t : pool) t.join();
    const double rate = threads * each / Since(start);
    std::printf("  %d thread(s): %8.0f records/s   %s of key-value SET rate with %d client(s) (%.0f/s), %s of one caller's SetValue rate",
                threads, rate, Ratio(rate, kvRate).c_str(), threads, kvRate,
                Ratio(rate, c.idleSet.mean > 0 ? 1e6 / c.idleSet.mean : 0).c_str());
    if (failed) std::printf("  (%d failed)", failed.load());
    std::printf("\n");
  }
  c.dog->Disarm();
}

// Rows of one instance in the trace database (after the store stopped).
long TraceRows(const std::string& file, const std::string& instance) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it has to be closed here too.
    sqlite3_close(db);
    return -1;
  }
  // Stays -1 unless the query returns its row, which keeps a database that could not be read apart
  // from one with no matching records.
  long n = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tracetable WHERE instancename = ?1 AND tracevalue LIKE 'bench record %'",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, instance.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// ---------------------------------------------------------------- holder mode

int Hold(int count, const std::string& prefix) {
  // SIGTERM is taken by sigwait below, never by a handler on some bus thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the first BusApp is made, because new threads inherit the mask of the thread
  // that starts them. sigwait also needs the signals blocked, or SIGTERM would simply end the
  // process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<std::unique_ptr<BusApp>> apps;
  std::vector<double> us;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto app = std::make_unique<BusApp>();
    const auto t = Clock::now();
    // An application that fails here is destroyed at the end of this pass, which makes it leave
    // again. Times and applications are stored together, so the two lists stay equally long.
    if (!app->Register(prefix + std::to_string(i)) || !app->KeepAlive(15)) {
      ++failed;
      continue;
    }
    us.push_back(MicrosSince(t));
    apps.push_back(std::move(app));
  }
  std::ostringstream line;
  line << "READY " << apps.size();
  for (double u : us) line << ' ' << static_cast<long>(u);
  std::printf("%s\n", line.str().c_str());
  if (failed) std::printf("FAILED %d\n", failed);
  // The output goes to a file, where stdio holds text back, and main sets line buffering only
  // after the branch to holder mode. Without this flush the parent would wait for READY while this
  // process sleeps in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // Applications leave on their own: several at a time, each with its done request.
  std::mutex m;
  std::vector<double> leaveUs, unregisterUs;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      // The atomic counter gives each index to one thread, so applications are taken without a
      // lock while the vector itself stays unchanged. The mutex protects only the two result
      // lists.
      for (std::size_t i; (i = next++) < apps.size();) {
        const auto t0 = Clock::now();
        const double un = apps[i]->Leave();
        // Destroyed inside the timed span, so this figure covers the entire leave, while un holds
        // the time of Unregister alone.
        apps[i].reset();
        const double u = MicrosSince(t0);
        std::lock_guard<std::mutex> g(m);
        leaveUs.push_back(u);
        unregisterUs.push_back(un);
      }
    });
  for (auto& t : pool) t.join();
  std::ostringstream left;
  left << "LEFT " << leaveUs.size();
  for (double u : leaveUs) left << ' ' << static_cast<long>(u);
  left << "\nUNREGISTER " << unregisterUs.size();
  for (double u : unregisterUs) left << ' ' << static_cast<long>(u);
  std::printf("%s\n", left.str().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Holder mode branches off before anything is set up: a holder joins the store of its parent and
  // must not start one of its own.
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return Hold(std::atoi(argv[2]), argv[3]);

  Context c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto num = [&](int* out) {
      // Takes the next argument as the number. Text or a value below 1 becomes 1, which keeps the
      // later divisions by calls and rounds valid; an option at the very end of the line keeps its
      // default.
      if (i + 1 < argc) *out = std::max(1, std::atoi(argv[++i]));
    };
    if (a == "--calls") num(&c.opt.calls);
    else if (a == "--sessions") num(&c.opt.sessions);
    else if (a == "--procs") num(&c.opt.procs);
    else if (a == "--tick") num(&c.opt.tickMs);
    else if (a == "--rounds") num(&c.opt.rounds);
    else if (a == "latency" || a == "notify" || a == "sessions" || a == "trace") c.opt.sections.insert(a);
    else {
      std::fprintf(stderr,
                   "usage: %s [latency] [notify] [sessions] [trace] [--calls N] [--sessions N] [--procs N] "
                   "[--tick MS] [--rounds N]\n",
                   argv[0]);
      return 2;
    }
  }

  // Finished lines go out at once even into a file or pipe, so the results so far are kept if the
  // watchdog ends the program.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Declared before the servers and so destroyed after them: their files lie under this directory
  // while they run.
  testkit::TempRoot root;
  Watchdog dog;
  c.root = &root;
  c.dog = &dog;
  KvServer kvServer;
  if (kvServer.Start(root, &c.kv.why)) {
    c.kvServer = &kvServer;
    // Eight clients, beside traces from eight threads.
    KvBaseline eight;
    dog.Arm("key-value baseline", 180s);
    // Taken before the store is started, so the store is not competing for the machine. If it
    // fails, set8 stays not ok and the ratio for eight threads shows n/a.
    if (kvServer.Run("8", "set", 20000, &eight, &c.kv.why)) c.kv.set8 = eight.set;
    dog.Disarm();
  }

  // Longer than the 30 seconds that Start waits for the port, so an ordinary failed start is
  // reported with the store's output and not as a hang.
  dog.Arm("store start", 60s);
  StoreProgram store(root);
  // The store's timer tick sets the pace of the keep-alive round (periods count in ticks).
  if (!store.Start({{"KVD_TIMER_TICK_MS", std::to_string(c.opt.tickMs)}})) {
    std::fprintf(stderr, "the store did not start: %s\n", store.process.Output().c_str());
    return 1;
  }
  c.store = &store;
  ::setenv("KVD_LOCAL_ADDRESS", store.Address().c_str(), 1);
  dog.Disarm();

  std::printf("store_sessions_bench: confstore (pid %d) on %s, calls %d\n", static_cast<int>(store.process.pid()),
              store.Address().c_str(), c.opt.calls);
  long expectedTraces = 0;
  std::string writerCode;
  {
    dog.Arm("writer registration", 60s);
    // Lives in a block of its own so that it leaves the store while the store still runs; the
    // destructor unregisters it at the closing brace.
    BusApp writer;
    if (!writer.Register("Writer") || writer.Set("/" + writer.code + "/Bench/V0", 0) != 0) {
      std::fprintf(stderr, "the writer could not join the store: %s\n", store.process.Output().c_str());
      return 1;
    }
    // V0 to V9 are written once before any measuring, so the sections work on variables that
    // already have a value.
    for (int i = 1; i < 10; ++i) writer.Set("/" + writer.code + "/Bench/V" + std::to_string(i), 0);
    dog.Disarm();
    c.writer = &writer;
    writerCode = writer.code;
    c.benchGroup = "/" + writer.code + "/Bench/";

    // The latency figures are the baseline of the others: measured first.
    if (c.opt.Want("latency") || c.opt.Want("trace") || c.opt.Want("notify")) LatencySection(c);
    if (c.opt.Want("notify")) NotifySection(c);
    if (c.opt.Want("sessions")) SessionsSection(c);
    if (c.opt.Want("trace")) TraceSection(c);
    expectedTraces = g_sentTraces.load();
    dog.Arm("writer leaving", 60s);
    // Cleared before the writer goes, so the context keeps no pointer to a destroyed object. The
    // leave itself follows at the end of the block, with the watchdog still armed.
    c.writer = nullptr;
  }
  dog.Disarm();

  dog.Arm("store stop", 60s);
  // The store has to end before the trace rows are counted. Its exit status matters too: anything
  // but 0 is added to the failures.
  const int rc = store.process.Stop(30s);
  dog.Disarm();
  if (rc != 0) c.failures.push_back("the store ended with " + std::to_string(rc));
  if (expectedTraces > 0) {
    const long rows = TraceRows(store.dir() + "/kvdtracedb", writerCode);
    std::printf("  trace database: %ld of %ld acknowledged records stored\n", rows, expectedTraces);
    // Also true when the database could not be read, as the count is then -1. More rows than
    // acknowledged calls are as much a failure as fewer.
    if (rows != expectedTraces)
      c.failures.push_back("trace rows " + std::to_string(rows) + " of " + std::to_string(expectedTraces));
  }

  // Only recorded failures change the exit status. Goals printed as "not met" are figures to read
  // and leave it at 0.
  if (!c.failures.empty()) {
    std::printf("\nFAULTS SEEN:\n");
    for (auto& f : c.failures) std::printf("  - %s\n", f.c_str());
    return 1;
  }
  return 0;
}
