#include "testkit/testkit.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

extern char** environ;

namespace testkit {

TempRoot::TempRoot() {
  std::string tmpl = "/tmp/vxlroot.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  if (const char* old = std::getenv("VXL_ROOT")) {
    had_old_ = true;
    old_root_ = old;
  }
  ::setenv("VXL_ROOT", path_.c_str(), 1);
}

namespace {

// The processes (of any generation, detached ones too) that were started with
// VXL_ROOT set to the root or a folder in it: what a test left running there, such as
// a service started through the service layer, or the system the run command brought
// up in a root of its own inside the test's.
std::vector<pid_t> ProcessesOfRoot(const std::string& root) {
  std::vector<pid_t> found;
  const std::string want = "VXL_ROOT=" + root;
  const std::string inside = want + "/";
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 1 || pid == ::getpid()) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0')) {
      if (var == want || var.compare(0, inside.size(), inside) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

TempRoot::~TempRoot() {
  if (had_old_) ::setenv("VXL_ROOT", old_root_.c_str(), 1);
  else ::unsetenv("VXL_ROOT");
  // Nothing of the test outlives its root.
  std::vector<pid_t> left = ProcessesOfRoot(path_);
  for (pid_t p : left) ::kill(p, SIGKILL);
  for (int i = 0; i < 200 && !left.empty(); ++i) {
    for (pid_t p : left) ::waitpid(p, nullptr, WNOHANG);  // our own children are reaped
    std::vector<pid_t> still;
    for (pid_t p : left)
      if (::kill(p, 0) == 0) {
        std::ifstream st("/proc/" + std::to_string(p) + "/stat");
        std::string pid_s, comm, state;
        st >> pid_s >> comm >> state;
        if (state != "Z") still.push_back(p);
      }
    left.swap(still);
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::getenv("VXL_KEEP_ROOT")) {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
  }
}

namespace {

// The first port of the kernel's range for outgoing connections: ports below
// it are never taken by a client's connect, so a test server's port stays free
// until the server binds it.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (in >> lo >> hi && lo > 12000) return lo;
  return 32768;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int AnyPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(0);
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

int FreePort() {
  // Test programs run side by side: a port is reserved for the life of the
  // process that got it by a lock on a file of its own, so no two processes
  // are handed the same one.
  static std::mutex lock;
  static std::deque<int> held;
  static unsigned next = 0;
  std::lock_guard<std::mutex> g(lock);
  const std::string dir = "/tmp/vxl-test-ports";
  ::mkdir(dir.c_str(), 01777);
  const int low = 12000, high = EphemeralLow();
  const unsigned span = static_cast<unsigned>(high - low);
  if (next == 0) next = static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(time(nullptr));
  for (unsigned tries = 0; tries < span; ++tries) {
    const int port = low + static_cast<int>(next++ % span);
    const std::string file = dir + "/" + std::to_string(port);
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
    // A process that asks for very many ports gives back its oldest.
    while (held.size() > 512) {
      ::close(held.front());
      held.pop_front();
    }
    return port;
  }
  return AnyPort();
}

bool AccountIds(const std::string& name, int* uid, int* gid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  if (uid) *uid = static_cast<int>(found->pw_uid);
  if (gid) *gid = static_cast<int>(found->pw_gid);
  return true;
}

std::string BuildBinDir() {
  if (const char* env = std::getenv("VXL_BUILD_BIN_DIR")) return env;
#ifdef VXL_BUILD_BIN_DIR
  return VXL_BUILD_BIN_DIR;
#else
  return ".";
#endif
}

std::string BuildFile(const std::string& name) { return BuildBinDir() + "/" + name; }

bool CopyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  out.close();
  return out && ::chmod(to.c_str(), mode) == 0;
}

namespace {

// The folder of BuildFileForAnyAccount: made on first use, removed at exit.
struct AnyAccountFolder {
  std::mutex lock;
  std::string path;
  ~AnyAccountFolder() {
    if (path.empty()) return;
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);
  }
};

AnyAccountFolder& AnyAccount() {
  static AnyAccountFolder folder;
  return folder;
}

// A hard link where the file system allows it (the build may be large), else a copy.
bool LinkOrCopy(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return false;
  return CopyFile(from, to, st.st_mode & 0777);
}

}  // namespace

std::string BuildFileForAnyAccount(const std::string& name) {
  AnyAccountFolder& folder = AnyAccount();
  std::lock_guard<std::mutex> guard(folder.lock);
  if (folder.path.empty()) {
    char temp[] = "/tmp/vxl-test-programs-XXXXXX";
    if (!::mkdtemp(temp) || ::chmod(temp, 0755) != 0) return std::string();
    folder.path = temp;
    const std::string bin = BuildBinDir();
    if (DIR* d = ::opendir(bin.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string lib = e->d_name;
        if (lib.size() > 6 && lib.compare(0, 3, "lib") == 0 && lib.find(".so") != std::string::npos)
          LinkOrCopy(bin + "/" + lib, folder.path + "/" + lib);
      }
      ::closedir(d);
    }
  }
  const std::string to = folder.path + "/" + name;
  if (::access(to.c_str(), F_OK) != 0 && !LinkOrCopy(BuildFile(name), to)) return std::string();
  return to;
}

unsigned CurrentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  unsigned value = 07777;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "Umask: %o", &value) == 1) break;
  return value;
}

bool HasSanitizerReport(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  bool tracer_failed = false;
  while (std::getline(in, line)) {
    if (line.rfind("Tracer caught signal", 0) == 0) {
      tracer_failed = true;
      continue;
    }
    if (line.find("Sanitizer") == std::string::npos) continue;
    const bool tool_failure =
        tracer_failed && (line.find("LeakSanitizer has encountered a fatal error") != std::string::npos ||
                          (line.find("HINT:") != std::string::npos && line.find("LeakSanitizer") != std::string::npos) ||
                          line.find("HINT: For debugging, try setting environment variable LSAN_OPTIONS") !=
                              std::string::npos);
    if (!tool_failure) return true;
  }
  return false;
}

bool InstallPrograms(const std::string& folder, const std::vector<std::string>& programs) {
  boost::system::error_code ec;
  boost::filesystem::create_directories(folder, ec);
  if (ec) return false;
  for (const std::string& p : programs)
    if (!CopyFile(BuildFile(p), folder + "/" + p)) return false;
  const std::string bin = BuildBinDir();
  if (DIR* d = ::opendir(bin.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 6 && name.compare(0, 3, "lib") == 0 && name.find(".so") != std::string::npos)
        ::symlink((bin + "/" + name).c_str(), (folder + "/" + name).c_str());
    }
    ::closedir(d);
  }
  return true;
}

Process::Process(const std::string& program, Options opts) { Start(program, std::move(opts)); }

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    pid_ = o.pid_;
    status_ = o.status_;
    reaped_ = o.reaped_;
    output_ = std::move(o.output_);
    o.pid_ = -1;
    o.reaped_ = true;
  }
  return *this;
}

bool Process::Start(const std::string& program, Options opts) {
  if (opts.output.empty()) {
    std::string tmpl = "/tmp/vxlproc.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd >= 0) ::close(fd);
    opts.output = buf.data();
  }
  output_ = opts.output;
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  for (auto& a : opts.args) argv_s.push_back(a);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& kv : opts.env) env[kv.first] = kv.second;
  std::vector<std::string> env_s;
  for (auto& kv : env) env_s.push_back(kv.first + "=" + kv.second);

  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The program starts with every signal at its default and none blocked, whatever the
    // test command was started under: a shell's background job ignores SIGINT and SIGQUIT,
    // and a shell cannot trap a signal it was started with ignored.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::close(devnull);
    }
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.gid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(opts.gid)) != 0)) _exit(125);
    if (opts.uid >= 0 && ::setuid(static_cast<uid_t>(opts.uid)) != 0) _exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  status_ = -1;
  return true;
}

bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    if (!Running()) break;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  Signal(SIGTERM);
  int rc = Wait(grace);
  if (rc == -1) {
    Signal(SIGKILL);
    rc = Wait(std::chrono::seconds(5));
  }
  return rc;
}

std::string Process::Output() const { return ReadFile(output_); }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

}  // namespace testkit
