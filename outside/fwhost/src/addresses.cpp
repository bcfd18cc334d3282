#include "addresses.h"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwhost {

sockaddr_in ToSockaddr(const tcp::endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  if (e.address().is_v4()) a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return a;
}

tcp::endpoint ToEndpoint(const sockaddr_in& a) {
  return tcp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

HRESULT CopyAddress(const sockaddr_in& from, PSOCKADDR to, INT* len) {
  if (!to || !len) return E_POINTER;
  if (*len < static_cast<INT>(sizeof from)) {
    *len = sizeof from;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(to, &from, sizeof from);
  *len = sizeof from;
  return S_OK;
}

std::vector<std::string> ReadOwnAddresses() {
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return own;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET)
      own.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr), 4);
    else if (i->ifa_addr->sa_family == AF_INET6)
      own.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr), 16);
  }
  ::freeifaddrs(list);
  return own;
}

namespace {

// The /proc tables' answer: a line whose local port is `port` and whose remote port is
// one of refused.
bool OwnServicePortFromProc(const std::set<unsigned>& refused, unsigned port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, f)) {  // the heading
      while (!found && std::fgets(line, sizeof line, f)) {
        // "  N: LOCALHEX:PORT REMOTEHEX:PORT ST ..."
        char local[64], remote[64];
        if (std::sscanf(line, "%*s %63s %63s", local, remote) != 2) continue;
        const char* lp = std::strrchr(local, ':');
        const char* rp = std::strrchr(remote, ':');
        if (!lp || !rp) continue;
        const unsigned lport = static_cast<unsigned>(std::strtoul(lp + 1, nullptr, 16));
        const unsigned rport = static_cast<unsigned>(std::strtoul(rp + 1, nullptr, 16));
        found = lport == port && rport != 0 && refused.count(rport);
      }
    }
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

// The kernel's filter program for a socket dump: the source port is `port` and the
// destination port one of refused (not empty). Each comparison is an operation and the
// port it compares with; a jump is relative to the operation, the program's end accepts
// and four bytes past it rejects. The alternatives are joined as the kernel's own tools
// join them: a jump after each one that matched leaps to the end, and whose "yes" leads
// into the next one so that the kernel's check walks every operation.
std::vector<inet_diag_bc_op> OwnPortFilter(const std::set<unsigned>& refused, unsigned port) {
  constexpr int kOp = sizeof(inet_diag_bc_op);
  const int n = static_cast<int>(refused.size());
  const int total = 4 * kOp + (n - 1) * 5 * kOp + 4 * kOp;
  std::vector<inet_diag_bc_op> ops;
  auto at = [&] { return static_cast<int>(ops.size()) * kOp; };
  auto compare = [&](unsigned char code, unsigned value, int fail) {
    const int here = at();
    ops.push_back({code, static_cast<unsigned char>(2 * kOp), static_cast<unsigned short>(fail - here)});
    ops.push_back({0, 0, static_cast<unsigned short>(value)});
  };
  compare(INET_DIAG_BC_S_GE, port, total + 4);
  compare(INET_DIAG_BC_S_LE, port, total + 4);
  int i = 0;
  for (unsigned r : refused) {
    const bool last = ++i == n;
    const int next = last ? total + 4 : at() + 5 * kOp;
    compare(INET_DIAG_BC_D_GE, r, next);
    compare(INET_DIAG_BC_D_LE, r, next);
    if (!last) {
      const int here = at();
      ops.push_back({INET_DIAG_BC_JMP, static_cast<unsigned char>(kOp), static_cast<unsigned short>(total - here)});
    }
  }
  return ops;
}

enum class Dump { kFound, kNone, kFailed };

// NLMSG_OK without its comparison of signed and unsigned lengths.
bool MessageFits(const nlmsghdr* m, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && m->nlmsg_len >= sizeof(nlmsghdr) &&
         m->nlmsg_len <= static_cast<unsigned>(left);
}

// The kernel's socket-diagnostics sockets, kept for the next dump (every connection of the
// web proxy asks): one is taken for a dump and given back once the kernel's answer was read
// to its end; one whose answer was not read whole is closed.
class DiagSockets {
 public:
  static DiagSockets& Get() {
    static DiagSockets* sockets = new DiagSockets;  // never destroyed: detached threads may ask
    return *sockets;
  }
  int Take() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        const int fd = free_.back();
        free_.pop_back();
        return fd;
      }
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void Give(int fd) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (free_.size() < kKept) {
        free_.push_back(fd);
        return;
      }
    }
    ::close(fd);
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mu_;
  std::vector<int> free_;
};

// Whether the kernel has a TCP socket of `family`, in one of `states`, that the filter accepts.
// With `cookies`, the kernel's cookies of the sockets found are added to it.
Dump DumpMatches(int family, std::uint32_t states, const std::vector<inet_diag_bc_op>& filter,
                 std::vector<std::uint64_t>* cookies = nullptr) {
  const int fd = DiagSockets::Get().Take();
  if (fd < 0) return Dump::kFailed;
  struct Holder {
    int fd;
    bool read_whole = false;  // the answer was read to its end: the socket serves again
    ~Holder() {
      if (read_whole)
        DiagSockets::Get().Give(fd);
      else
        ::close(fd);
    }
  } holder{fd};
  // Each dump has a number of its own, so that nothing of another one is taken for its answer.
  static std::atomic<std::uint32_t> numbers{0};
  const std::uint32_t seq = ++numbers;

  const size_t filter_bytes = filter.size() * sizeof(inet_diag_bc_op);
  std::vector<char> req(NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_LENGTH(filter_bytes));
  auto* h = reinterpret_cast<nlmsghdr*>(req.data());
  h->nlmsg_len = static_cast<__u32>(req.size());
  h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h->nlmsg_seq = seq;
  auto* r = static_cast<inet_diag_req_v2*>(NLMSG_DATA(h));
  r->sdiag_family = static_cast<__u8>(family);
  r->sdiag_protocol = IPPROTO_TCP;
  r->idiag_states = states;
  auto* attr = reinterpret_cast<rtattr*>(req.data() + NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
  attr->rta_type = INET_DIAG_REQ_BYTECODE;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(filter_bytes));
  std::memcpy(RTA_DATA(attr), filter.data(), filter_bytes);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(req.size()))
    return Dump::kFailed;

  alignas(nlmsghdr) char buf[16384];
  bool found = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Dump::kFailed;
    int left = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buf); MessageFits(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR) {
        // the end of this answer: the socket serves again when nothing follows it
        int rest = left;
        NLMSG_NEXT(m, rest);
        holder.read_whole = rest <= 0;
        return m->nlmsg_type == NLMSG_DONE ? (found ? Dump::kFound : Dump::kNone)
                                           : (found ? Dump::kFound : Dump::kFailed);
      }
      if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      found = true;
      if (cookies) {
        const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
        cookies->push_back(std::uint64_t(d->id.idiag_cookie[1]) << 32 | d->id.idiag_cookie[0]);
      }
    }
  }
}

// The filter program for a socket dump whose source port is `port`.
std::vector<inet_diag_bc_op> PortFilter(unsigned port) {
  constexpr unsigned char kTwo = 2 * sizeof(inet_diag_bc_op);
  constexpr unsigned short kReject = 4 * sizeof(inet_diag_bc_op) + 4;
  return {{INET_DIAG_BC_S_GE, kTwo, kReject},
          {0, 0, static_cast<unsigned short>(port)},
          {INET_DIAG_BC_S_LE, kTwo, kReject - kTwo},
          {0, 0, static_cast<unsigned short>(port)}};
}

// The sockets listening on `port` (both families), by the kernel's cookies, sorted; false
// when the kernel cannot say. A listening dump reads the listeners' table alone.
bool Listeners(unsigned port, std::vector<std::uint64_t>* cookies) {
  const auto filter = PortFilter(port);
  for (int family : {AF_INET, AF_INET6})
    if (DumpMatches(family, 1u << TCP_LISTEN, filter, cookies) == Dump::kFailed) return false;
  std::sort(cookies->begin(), cookies->end());
  return true;
}

// Whether `port` is this host's end of a connection to one of refused, from a dump of every
// socket (the whole connection table is read); the tables answer where the kernel cannot.
bool OwnByConnections(const std::set<unsigned>& refused, unsigned port) {
  const auto filter = OwnPortFilter(refused, port);
  bool failed = false;
  for (int family : {AF_INET, AF_INET6}) {
    const Dump d = DumpMatches(family, ~0u, filter);
    if (d == Dump::kFound) return true;
    failed = failed || d == Dump::kFailed;
  }
  return failed && OwnServicePortFromProc(refused, port);
}

// Ports found not to be own, each with the listeners it had then. Reading the whole
// connection table costs milliseconds with many connections open, so it is read again only
// when the listeners on the port are not the ones it was read with: a callback server is
// a new listener on its own end of a connection made first, so it changes them. An answer
// is also kept no longer than kKeptFor.
class NotOwnPorts {
 public:
  static constexpr std::chrono::milliseconds kKeptFor{1000};
  static constexpr std::size_t kMostKept = 1024;

  bool Own(const std::set<unsigned>& refused, unsigned port) {
    std::vector<std::uint64_t> listeners;
    // No listener, or none the kernel can list: nothing is kept, the table is read.
    if (!Listeners(port, &listeners) || listeners.empty()) return OwnByConnections(refused, port);
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (refused != refused_) {
        kept_.clear();
        refused_ = refused;
      }
      auto it = kept_.find(port);
      if (it != kept_.end() && it->second.listeners == listeners && now - it->second.at < kKeptFor) return false;
    }
    if (OwnByConnections(refused, port)) return true;
    std::vector<std::uint64_t> after;
    // Kept only when the listeners did not change while the table was read.
    if (!Listeners(port, &after) || after != listeners) return false;
    std::lock_guard<std::mutex> lk(mu_);
    if (refused != refused_) return false;
    if (kept_.size() >= kMostKept) kept_.clear();
    kept_[port] = Kept{std::move(listeners), now};
    return false;
  }

 private:
  struct Kept {
    std::vector<std::uint64_t> listeners;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::set<unsigned> refused_;
  std::map<unsigned, Kept> kept_;
};

}  // namespace

bool OwnServicePort(const std::set<unsigned>& refused, unsigned port) {
  if (refused.count(port)) return true;
  if (refused.empty()) return false;
  static NotOwnPorts* kept = new NotOwnPorts;  // never destroyed: detached threads may ask
  return kept->Own(refused, port);
}

bool ThisHostAddress(const sockaddr_in& a, const std::vector<std::string>& own) {
  const std::uint32_t h = ntohl(a.sin_addr.s_addr);
  if ((h >> 24) == 127 || (h >> 24) == 0) return true;
  const std::string raw(reinterpret_cast<const char*>(&a.sin_addr), 4);
  return std::find(own.begin(), own.end(), raw) != own.end();
}

}  // namespace fwhost
