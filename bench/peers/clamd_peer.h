// clamd from Debian's clamav-daemon as a peer row of the scan benchmarks: started under
// this folder's clamd.conf (the engine stand-in's limits and options, no cache of clean
// objects) on a given signature folder, its runtime files in a temporary folder, and
// scanned through with INSTREAM over its Unix socket, one connection a scan, as its
// clients (clamdscan, c-icap, ClamSMTP) do.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifndef VXL_BENCH_PEERS_DIR
#error "VXL_BENCH_PEERS_DIR names bench/peers"
#endif

namespace benchpeers {

class ClamdPeer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/clamd";

  ClamdPeer() = default;
  ClamdPeer(const ClamdPeer&) = delete;
  ClamdPeer& operator=(const ClamdPeer&) = delete;
  ~ClamdPeer() { Stop(); }

  // Starts clamd on the signature folder; false (and why()) when it is not installed or
  // does not answer PING within a minute.
  bool Start(const std::string& signatures) {
    if (::access(kProgram, X_OK) != 0) return Fail("not installed (apt-get install clamav-daemon)");
    char dir[] = "/tmp/clamd-peer.XXXXXX";
    if (!::mkdtemp(dir)) return Fail("no temporary folder");
    dir_ = dir;
    std::filesystem::create_directories(dir_ + "/tmp");
    std::ifstream in(std::string(VXL_BENCH_PEERS_DIR) + "/clamd.conf");
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    if (conf.empty()) return Fail("bench/peers/clamd.conf not found");
    Replace(conf, "@RUN@", dir_);
    Replace(conf, "@SIGNATURES@", signatures);
    std::ofstream(dir_ + "/clamd.conf") << conf;
    socket_ = dir_ + "/clamd.sock";
    const std::string confPath = dir_ + "/clamd.conf", out = dir_ + "/clamd.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execl(kProgram, "clamd", "-c", confPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return Fail("fork failed");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Fail("clamd ended at its start (see " + out + ")");
      }
      std::string reply;
      if (Command("zPING", &reply) && reply == "PONG") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Fail("clamd did not answer PING within a minute (see " + out + ")");
  }

  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // INSTREAM of the bytes; true when clamd answered with a verdict ("stream: OK" or
  // "... FOUND", in *reply).
  bool Scan(const char* data, size_t size, std::string* reply = nullptr) const {
    int fd = Connect();
    if (fd < 0) return false;
    bool ok = WriteAll(fd, "zINSTREAM", 10);
    const size_t kChunk = 1 << 20;
    for (size_t off = 0; ok && off < size; off += kChunk) {
      const size_t n = std::min(kChunk, size - off);
      const uint32_t be = htonl(static_cast<uint32_t>(n));
      ok = WriteAll(fd, &be, 4) && WriteAll(fd, data + off, n);
    }
    const uint32_t end = 0;
    ok = ok && WriteAll(fd, &end, 4);
    std::string r;
    ok = ok && ReadReply(fd, &r);
    ::close(fd);
    if (reply) *reply = r;
    return ok && (EndsWith(r, " OK") || EndsWith(r, " FOUND"));
  }
  bool Scan(const std::string& bytes, std::string* reply = nullptr) const {
    return Scan(bytes.data(), bytes.size(), reply);
  }

  int pid() const { return pid_; }
  const std::string& why() const { return why_; }

 private:
  bool Fail(const std::string& why) {
    why_ = why;
    Stop();
    return false;
  }
  static void Replace(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  }
  static bool EndsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
  }
  int Connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool WriteAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // clamd's answer to a "z" command ends with a NUL.
  static bool ReadReply(int fd, std::string* r) {
    char buf[512];
    while (r->size() < 4096) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      r->append(buf, static_cast<size_t>(n));
      const size_t nul = r->find('\0');
      if (nul != std::string::npos) {
        r->resize(nul);
        return true;
      }
    }
    return false;
  }
  bool Command(const char* command, std::string* reply) const {
    int fd = Connect();
    if (fd < 0) return false;
    bool ok = WriteAll(fd, command, std::strlen(command) + 1) && ReadReply(fd, reply);
    ::close(fd);
    return ok;
  }

  std::string dir_, socket_, why_;
  pid_t pid_ = -1;
};

}  // namespace benchpeers
