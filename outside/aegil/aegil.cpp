// aegil: the stand-in for the self-protection driver's control device, on a stream
// socket. It answers three requests from a state file (one byte, 0 off, 1 on; missing
// means on):
//   0x86068  the driver API version (4 bytes, --version, default 0x00010000)
//   0x86070  the control state (1 byte)
//   0x8A06C  set the control state (1 input byte)
// Frames: request u32 LE code, u32 LE length, input; answer u8 ok, u32 LE length, output
// (lengths at most 4096). Any other request is refused; a bad frame closes the
// connection. Every request is noted on stderr as "request 0x<code>".
//   aegil --socket PATH --state FILE [--version N]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string g_state;
uint32_t g_version = 0x00010000;
std::mutex g_lock;

uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bool ReadAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r);
  }
  return true;
}

bool Answer(int fd, bool ok, const std::string& out) {
  std::string f(1, ok ? 1 : 0);
  for (int i = 0; i < 4; ++i) f.push_back(char((out.size() >> (8 * i)) & 0xFF));
  f += out;
  return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

void Serve(int fd) {
  for (;;) {
    unsigned char head[8];
    if (!ReadAll(fd, head, 8)) break;
    uint32_t code = Le32(head), n = Le32(head + 4);
    if (n > 4096) break;
    std::string in(n, '\0');
    if (n > 0 && !ReadAll(fd, &in[0], n)) break;
    std::fprintf(stderr, "request 0x%X\n", code);
    std::lock_guard<std::mutex> lock(g_lock);
    bool sent;
    if (code == 0x86068 && n == 0) {
      std::string v;
      for (int i = 0; i < 4; ++i) v.push_back(char((g_version >> (8 * i)) & 0xFF));
      sent = Answer(fd, true, v);
    } else if (code == 0x86070 && n == 0) {
      std::ifstream s(g_state, std::ios::binary);
      char c = 1;
      if (s) s.get(c);
      sent = Answer(fd, true, std::string(1, c));
    } else if (code == 0x8A06C && n == 1) {
      std::ofstream s(g_state, std::ios::binary | std::ios::trunc);
      s.put(in[0]);
      sent = Answer(fd, static_cast<bool>(s.flush()), std::string());
    } else {
      sent = Answer(fd, false, std::string());
    }
    if (!sent) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    if (o == "--socket") socket_path = argv[i + 1];
    else if (o == "--state") g_state = argv[i + 1];
    else if (o == "--version") g_version = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    else socket_path.clear(), g_state.clear(), i = argc;
  }
  sockaddr_un addr{};
  if (socket_path.empty() || g_state.empty() || socket_path.size() >= sizeof addr.sun_path || argc % 2 == 0) {
    std::fprintf(stderr, "usage: aegil --socket PATH --state FILE [--version N]\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  ::umask(077);
  if (srv < 0 || ::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(srv, 16) != 0) {
    std::fprintf(stderr, "aegil: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "aegil: listening on %s\n", socket_path.c_str());
  for (;;) {
    int fd = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread(Serve, fd).detach();
  }
}
