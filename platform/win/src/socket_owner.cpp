/*
 * Asks the kernel which user owns the other end of a TCP connection on this machine. The two
 * endpoint texts are parsed into binary form and put into one netlink request with the peer as the
 * source, so that the peer's own socket is the one looked up. The user id in the answer is handed
 * back. On any failure the result is false and the caller's uid is left untouched.
 */
#include "win/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vxl {

namespace {

struct Endpoint {
  int family = 0;
  std::uint8_t addr[16] = {};
  std::uint16_t port = 0;  // host order
};

// "a.b.c.d:port" or "[v6]:port".
bool Parse(const std::string& text, Endpoint* out) {
  std::string host = text;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
  } else {
    const auto colon = text.rfind(':');
    // Only a single colon separates a port. An IPv6 address without brackets stays whole as the
    // host, leaves the port empty and is refused below.
    if (colon != std::string::npos && text.find(':') == colon) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (inet_pton(AF_INET, host.c_str(), out->addr) == 1) {
    out->family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), out->addr) == 1) {
    out->family = AF_INET6;
  } else {
    return false;
  }
  if (port.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow only through errno and never clears it, so an old value would look
  // like a failure.
  errno = 0;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (errno != 0 || !end || *end != '\0' || p == 0 || p > 65535) return false;
  out->port = static_cast<std::uint16_t>(p);
  return true;
}

void Put(const Endpoint& e, __be32 out[4]) {
  // An IPv4 address fills just the first of the four words; the other twelve bytes must be zero.
  std::memset(out, 0, 16);
  std::memcpy(out, e.addr, e.family == AF_INET ? 4 : 16);
}

}  // namespace

bool TcpPeerUid(const std::string& local, const std::string& peer, std::uint32_t* uid) {
  Endpoint l, p;
  if (!uid || !Parse(local, &l) || !Parse(peer, &p) || l.family != p.family) return false;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // Closes the socket on every way out of the function.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Limits each wait to two seconds; after that recv fails and the lookup gives false.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // The peer's socket seen from its own side: source = the peer, destination = us.
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag this asks for one exact socket, not a listing.
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.r.sdiag_family = static_cast<__u8>(p.family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  // The request takes ports in network order, while Endpoint holds them in host order.
  req.r.id.idiag_sport = htons(p.port);
  req.r.id.idiag_dport = htons(l.port);
  Put(p, req.r.id.idiag_src);
  Put(l, req.r.id.idiag_dst);
  // No cookie is known, and this value tells the kernel not to compare it.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof req))
    return false;

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      // An error message is also how the kernel says that no such socket exists.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
      // The length is checked before the payload is read as an inet_diag_msg.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel answers for exactly the socket asked about; checked anyway.
      if (m->id.idiag_sport != req.r.id.idiag_sport || m->id.idiag_dport != req.r.id.idiag_dport) return false;
      *uid = m->idiag_uid;
      return true;
    }
  }
}

}  // namespace vxl
