// What the console benchmarks share: a real store seeded with the installation's default
// settings and a user at level 0, the web console installed as the run command lays it out,
// a bare layer application as a child process, and what /proc tells of a process.
#pragma once

#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <Wt/WWidget.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

namespace consolebench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps fractions: 1,500 microseconds give 1.5.
inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Given to the store when it starts and to settingstool when it loads the defaults, so both always
// use the same one.
inline const char* kRootPassword = "console-bench-root-pw";
// Ends with a slash, so a user's name can be appended directly.
inline const char* kUsers = "/KVD_1.0/Security/Users/";

// ------------------------------------------------------------------ /proc

inline long RssKb(pid_t pid) {
  // The line looks like "VmRSS:   12345 kB"; stol skips the blanks and stops at the unit. When the
  // process is gone there is nothing to read and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return 0;
}

// The kernel keeps this high-water mark itself, so it includes peaks that fall between two samples
// of RssKb.
inline long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return 0;
}

inline int Threads(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    // Each thread has one entry named by its number; the leading dot rules out "." and "..". A
    // process that is gone gives 0.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// User and system CPU seconds of a process so far.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in brackets, which may itself contain blanks and
  // brackets, so the fields can be counted only after the last closing one. Skipping two
  // characters lands on field 3.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // The counter follows the field numbers of the proc manual, where 14 is user time and 15 system
  // time, both in clock ticks. At 100 ticks a second, 250 ticks give 2.5 s.
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Established TCP connections of a process to a local port.
inline int ConnectionsTo(pid_t pid, int port) {
  // Works in two steps: it collects the inodes of the sockets the process has open, then counts
  // the matching lines of the TCP table. The table lists connections of other processes too, and
  // the inode is what ties a line to this one.
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {0};
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      // The link reads "socket:[12345]"; dropping the first 8 characters and the closing bracket
      // leaves 12345, the form the table uses.
      if (t.compare(0, 8, "socket:[") == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  int count = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Drops the table's heading line.
  std::getline(tcp, line);
  char hex[8];
  // The table writes ports as four upper-case hex digits, so 8080 is looked for as ":1F90".
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 01 is an established connection. Matching the remote end counts only the client's
    // side, so a process that itself listens on the port is not counted for the connections it
    // accepted.
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == hex && inodes.count(inode)) ++count;
  }
  return count;
}

// What a process holds at one moment.
struct Sample {
  long rssKb = 0;
  int threads = 0;
  int storeConnections = 0;  // to the store's application and management ports
};

// With a null store the connections stay 0, which suits processes measured for memory and threads
// alone.
inline Sample Take(pid_t pid, const testkit::Store* store) {
  Sample s;
  s.rssKb = RssKb(pid);
  s.threads = Threads(pid);
  if (store) s.storeConnections = ConnectionsTo(pid, store->port()) + ConnectionsTo(pid, store->remotePort());
  return s;
}

inline std::string Show(const Sample& s) {
  return std::to_string(s.rssKb) + " kB, " + std::to_string(s.threads) + " threads, " +
         std::to_string(s.storeConnections) + " store connections";
}

// ------------------------------------------------------------------ the store

// The store with the default settings and the user "zero" (level 0, "pw-zero").
struct SeededStore {
  // Declared before the store and therefore destroyed after it, so the directory object outlives
  // the store that was given it.
  testkit::TempRoot root;
  std::unique_ptr<testkit::Store> store;

  // The store must already be running, as the tool is told its address. Address and password go
  // through the environment, and only an exit code of 0 within 120 s counts as loaded.
  bool LoadXml(const std::string& file) {
    testkit::Process::Options o;
    o.args = {"-l", "xml", file};
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
             {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root.path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    return p.Wait(120s) == 0;
  }

  bool AddUser(testkit::StoreConsole& rc, const std::string& user, std::uint32_t level) {
    const std::string g = std::string(kUsers) + user + "/";
    if (rc.sync()->CreateGroup(g.c_str()) != 0) return false;
    // Creating the group is not taken as finished until the level reads as something other than
    // "-"; only then are the password and the level written.
    if (!testkit::WaitFor([&] { return rc.Value(g + "UserLevel") != "-"; }, 30s)) return false;
    if (rc.sync()->SetPasswordValue((g + "Password").c_str(), ("pw-" + user).c_str(), 0) != 0) return false;
    return rc.SetUInt32(g + "UserLevel", level) == 0;
  }

  bool Start() {
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store.reset(new testkit::Store(root, so));
    if (!store->Start()) {
      std::cerr << store->Output();
      return false;
    }
    // The defaults go in before the user is added, and a failure in either makes Start fail, so a
    // benchmark never runs against a half-seeded store.
    if (!LoadXml(testkit::BuildFile("default_settings.xml"))) {
      std::cerr << "default settings not loaded\n";
      return false;
    }
    testkit::StoreConsole rc;
    if (!rc.Connect(*store)) return false;
    return AddUser(rc, "zero", 0);
  }
};

// ------------------------------------------------------------------ the web console

struct WebConsole {
  std::string dir;
  int port = 0;
  testkit::Process proc;

  // disconnectS: how long a session without its WebSocket lives on, also the WebSocket's
  // idle time (a page busy longer than that with one event loses its connection).
  bool Install(const std::string& at, int disconnectS = 1) {
    // Must succeed before Start, which relies on the directory, the configuration and the port set
    // up here.
    dir = at;
    if (!testkit::InstallPrograms(dir, {"webconsole"})) return false;
    // Checks that the library was installed beside the program, so that its absence fails here and
    // not later in a session.
    struct stat st;
    if (::stat((dir + "/libvxlwcappadminpanel.so").c_str(), &st) != 0) return false;
    for (const char* f : {"localizedtext.xml", "localizedtext_ru.xml", "localizedtext_fr.xml"})
      if (!testkit::CopyFile(testkit::BuildFile(f), dir + "/" + f)) return false;
    // The directory must not hold a root yet, or cp would place the tree at root/root. The path is
    // put in single quotes for the shell and must not contain one itself.
    if (std::system(("cp -r '" VXL_WC_SOURCE_DIR "/root' '" + dir + "/root'").c_str()) != 0) return false;
    // All clients come from the same address, so the limit per address has to be as high as the
    // one for sessions. The long timeouts keep idle sessions alive for the whole run.
    testkit::WriteFile(dir + "/wt_config.xml",
                       "<wt-config><threads>4</threads><session-limit>1000</session-limit>"
                       "<idle-timeout>3600</idle-timeout><disconnect-timeout>" + std::to_string(disconnectS) +
                           "</disconnect-timeout><prelogin-timeout>3600</prelogin-timeout>"
                           "<prelogin-sessions-per-address>1000</prelogin-sessions-per-address></wt-config>");
    wttest::makeCertificate(dir);
    port = testkit::FreePort();
    return true;
  }
  bool Start(const testkit::Store& store) {
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", store.Address()}, {"KVD_REMOTE_ADDRESS", store.Remote()},
             {"KVD_WC_CONNECT_PAUSE_MS", "50"}};
    if (!proc.Start(dir + "/webconsole", o)) return false;
    // Also stops waiting when the process has ended, so a failed start need not take the full 30
    // s. The port is tested again because the wait does not tell which of the two happened.
    testkit::WaitFor([&] { return testkit::PortOpen(port) || !proc.Running(); }, 30s);
    if (!testkit::PortOpen(port)) std::cerr << proc.Output();
    return testkit::PortOpen(port);
  }
};

// ------------------------------------------------------------------ the page

inline std::string Shown(wttest::Client& c, const std::string& kind, const std::string& text) {
  // The text must match exactly, and the first visible match is returned. An empty id means that
  // nothing matched, which is what the callers' waits test for.
  for (auto& n : c.all(kind))
    if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
  return "";
}

inline std::vector<std::string> EditsIn(wttest::Client& c, const std::string& dialog) {
  std::vector<std::string> out;
  for (auto& n : c.all("lineedit")) {
    if (!c.visible(n.id)) continue;
    // Climbs the parent links from the edit until it meets the dialog; a node that is no longer
    // known ends the climb, and the edit is left out.
    for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
      if (p == dialog) {
        out.push_back(n.id);
        break;
      }
  }
  auto num = [](const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); };
  // Sorted by number and not as text, because Login takes the first edit as the user name and the
  // second as the password.
  std::sort(out.begin(), out.end(), [&](const std::string& x, const std::string& y) { return num(x) < num(y); });
  return out;
}

// Fills the log-in dialog and presses Enter; false when no dialog came.
inline bool Login(wttest::Client& c, const std::string& user, const std::string& password) {
  std::string d;
  // Requires both edits to be visible, so that typing does not start in a dialog that is only
  // partly built.
  if (!c.waitFor([&] {
        d = c.find("dialog", "Login");
        return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 2;
      }, 15s))
    return false;
  auto edits = EditsIn(c, d);
  c.type(edits[0], user);
  c.type(edits[1], password);
  c.event(d, "enter");
  // Only says that the data was sent; whether the user was accepted shows later on the page, so
  // callers wait for a sign of it.
  return true;
}

// ------------------------------------------------------------------ a bare layer application

// A page with a text and a button: what every session of the layer costs without a console.
class BareApp : public Wt::WApplication {
 public:
  explicit BareApp(const Wt::WEnvironment& env) : WApplication(env) {
    auto* t = new Wt::WText("0", Wt::PlainText, root());
    // Both widgets belong to root(), so the pointer held by the click handler stays valid as long
    // as the page keeps its content.
    auto* b = new Wt::WPushButton("Click", root());
    b->clicked().connect(this, [this, t]() { t->setText(std::to_string(++n_)); });
  }

 private:
  int n_ = 0;
};

// The child's side: serves /bare until its standard input ends.
inline int ServeBare(const std::string& dir, const std::string& portFile) {
  const std::string cert = wttest::makeCertificate(dir);
  const std::string cfg = dir + "/wt_config.xml";
  // Threads, limits and timeouts equal those of the web console at its default disconnect time, so
  // the two servers hold their sessions under the same settings.
  testkit::WriteFile(cfg, "<wt-config><threads>4</threads><session-limit>1000</session-limit>"
                          "<idle-timeout>3600</idle-timeout><disconnect-timeout>1</disconnect-timeout>"
                          "<prelogin-timeout>3600</prelogin-timeout>"
                          "<prelogin-sessions-per-address>1000</prelogin-sessions-per-address></wt-config>");
  // The first, empty entry takes the place of the program name. Port 0 lets the system choose a
  // free one, which is read back after the start.
  std::vector<std::string> args = {"", "--config", cfg, "--docroot", dir, "--https-address", "127.0.0.1",
                                   "--https-port", "0", "--ssl-certificate", cert, "--ssl-private-key", cert};
  std::vector<char*> argv;
  // Points into the strings of args, so args must not change from here on.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  Wt::WServer server;
  server.setServerConfiguration(static_cast<int>(argv.size()), argv.data());
  server.addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) { return new BareApp(env); }, "/bare");
  server.start();
  // Written under another name and then renamed, so the parent, which polls the file, never reads
  // a number that is only half written.
  testkit::WriteFile(portFile + ".tmp", std::to_string(server.httpPort()));
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  char c;
  // Blocks until the other end of the pipe is closed, which BareServer::Stop does; what is read is
  // of no interest.
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  return 0;
}

// The parent's side: this program again, with "--bare DIR PORTFILE".
struct BareServer {
  pid_t pid = -1;
  int stdinFd = -1;
  int port = 0;

  bool Start(const std::string& self, const std::string& dir) {
    ::mkdir(dir.c_str(), 0700);
    const std::string portFile = dir + "/port";
    int p[2];
    if (::pipe(p) != 0) return false;
    pid = ::fork();
    // The child makes the pipe's read end its standard input and closes its own copy of the write
    // end. With that copy open its read would never see the end of the input, and Stop could not
    // end it this way.
    if (pid == 0) {
      ::dup2(p[0], 0);
      ::close(p[1]);
      ::execl(self.c_str(), self.c_str(), "--bare", dir.c_str(), portFile.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit leaves out the exit handlers and buffered output that
      // the child copied from the parent.
      _exit(127);
    }
    ::close(p[0]);
    stdinFd = p[1];
    // The port file appears only after the server has started, so reading a port from it also
    // means that the server is ready.
    return testkit::WaitFor([&] {
      std::ifstream in(portFile);
      return static_cast<bool>(in >> port) && port > 0;
    }, 30s);
  }
  void Stop() {
    // Closing the pipe asks the child to end by itself; after 5 s it is killed. Either way waitpid
    // collects it, so no zombie stays behind. Resetting both fields makes a second call, such as
    // the destructor's, do nothing.
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
    // Without this check a pid of -1 would reach kill, where it means every process that may be
    // signalled.
    if (pid > 0) {
      int st;
      if (!testkit::WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 5s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
    pid = -1;
  }
  ~BareServer() { Stop(); }
};

inline std::string Self() {
  // The link gives the full path of the running program, however it was called. readlink adds no
  // terminator, so the length comes from its result, and a failure gives an empty string.
  char buf[4096] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace consolebench
