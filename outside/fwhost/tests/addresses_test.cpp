// Which ports of this host are its own services' (the loop check of the web proxy and of
// FTP data connections), on real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "addresses.h"
#include "gtest/gtest.h"

namespace fwhost {
namespace {

struct Socket {
  int fd = -1;
  explicit Socket(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

sockaddr_storage Loopback(int family, unsigned port) {
  sockaddr_storage s{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return s;
}

socklen_t Length(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

unsigned LocalPort(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return s.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
}

// A listener on a free loopback port.
void Listen(const Socket& s, int family) {
  auto a = Loopback(family, 0);
  ASSERT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), Length(family)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(s.fd, 8), 0);
}

void Connect(const Socket& s, int family, unsigned port) {
  auto a = Loopback(family, port);
  ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), Length(family)), 0) << std::strerror(errno);
}

TEST(FwhostAddresses, TheRefusedPortsAreOwn) {
  EXPECT_TRUE(OwnServicePort({25, 2055}, 2055));
  EXPECT_FALSE(OwnServicePort({}, 2055));
}

// A port is own while it is this host's end of a connection to a refused port, whichever
// of many refused ports that is and on either family; the end of a connection to another
// port is not.
TEST(FwhostAddresses, TheEndOfAConnectionToARefusedPortIsOwn) {
  for (int family : {AF_INET, AF_INET6}) {
    Socket service(family), other(family);
    Listen(service, family);
    Listen(other, family);
    const unsigned service_port = LocalPort(service.fd);
    // Refused sets where the service's port is first, in the middle, last, and alone.
    std::vector<std::set<unsigned>> sets = {{service_port}};
    for (int where : {0, 15, 29}) {
      std::set<unsigned> many;
      for (unsigned p = 1; many.size() < 30; ++p)
        if (p != service_port && p != LocalPort(other.fd)) many.insert(p);
      // Replace one at `where` in the order with the service's port.
      auto it = many.begin();
      std::advance(it, where);
      many.erase(it);
      many.insert(service_port);
      sets.push_back(many);
    }
    Socket to_service(family), to_other(family);
    Connect(to_service, family, service_port);
    Connect(to_other, family, LocalPort(other.fd));
    const unsigned own = LocalPort(to_service.fd), not_own = LocalPort(to_other.fd);
    for (const auto& refused : sets) {
      EXPECT_TRUE(OwnServicePort(refused, own)) << family << " " << refused.size();
      EXPECT_FALSE(OwnServicePort(refused, not_own)) << family << " " << refused.size();
      EXPECT_FALSE(OwnServicePort(refused, LocalPort(other.fd))) << family;
    }
  }
}

// A new connection is seen at once: nothing remembers an earlier answer.
TEST(FwhostAddresses, ANewConnectionMakesItsPortOwnAtOnce) {
  Socket service(AF_INET), callback(AF_INET);
  Listen(service, AF_INET);
  const std::set<unsigned> refused = {25, LocalPort(service.fd)};
  // A callback server: it listens on its own end of its connection to the service.
  Socket to_service(AF_INET);
  int one = 1;
  ::setsockopt(to_service.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(callback.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto any = Loopback(AF_INET, 0);
  ASSERT_EQ(::bind(to_service.fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  const unsigned port = LocalPort(to_service.fd);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(OwnServicePort(refused, port));
  Connect(to_service, AF_INET, LocalPort(service.fd));
  auto at = Loopback(AF_INET, port);
  ASSERT_EQ(::bind(callback.fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(callback.fd, 8), 0);
  EXPECT_TRUE(OwnServicePort(refused, port));
}

// A port with a server on it found not own is answered again without the whole connection
// table only while its listeners stay the same: a callback server that joins them on that
// port, on its own end of a new connection to a refused port, is seen at once.
TEST(FwhostAddresses, ACallbackServerJoiningAKnownPortsListenersIsSeenAtOnce) {
  Socket service(AF_INET), origin(AF_INET);
  Listen(service, AF_INET);
  const std::set<unsigned> refused = {25, LocalPort(service.fd)};
  int one = 1;
  ::setsockopt(origin.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  Listen(origin, AF_INET);
  const unsigned port = LocalPort(origin.fd);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(OwnServicePort(refused, port));
  Socket to_service(AF_INET), callback(AF_INET);
  for (const Socket* s : {&to_service, &callback}) ::setsockopt(s->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  auto at = Loopback(AF_INET, port);
  ASSERT_EQ(::bind(to_service.fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)), 0) << std::strerror(errno);
  Connect(to_service, AF_INET, LocalPort(service.fd));
  ASSERT_EQ(::bind(callback.fd, reinterpret_cast<sockaddr*>(&at), sizeof(sockaddr_in)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(callback.fd, 8), 0);
  EXPECT_TRUE(OwnServicePort(refused, port));
}

}  // namespace
}  // namespace fwhost
