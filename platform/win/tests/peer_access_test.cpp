// The one allow list of local accounts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "win/peer_access.h"
#include "win/socket_owner.h"

namespace {

// Spaces around an entry are ignored and the order is kept. An entry that is not wholly a number
// is dropped without spoiling the others, so "7x" does not become 7.
TEST(PeerAccess, ParsesCommaLists) {
  const struct {
    const char* text;
    std::vector<std::uint32_t> uids;
  } cases[] = {
      {"", {}},
      {"0", {0}},
      {"0,1000", {0, 1000}},
      {" 0 , 65534 ", {0, 65534}},
      {"12,abc,,7x,8", {12, 8}},
      {",,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vxl::ParseUidList(c.text), c.uids) << c.text;
  EXPECT_TRUE(vxl::ParseUidList(nullptr).empty());
}

TEST(PeerAccess, DefaultsToRootAndOwnAccountThenTakesASetList) {
  // The variable would replace the default list, so the defaults are checked only when it is
  // unset.
  if (!std::getenv("VXL_COM_ALLOWED_UIDS")) {
    EXPECT_TRUE(vxl::UidAllowed(0));
    EXPECT_TRUE(vxl::UidAllowed(::geteuid()));
  }
  vxl::SetAllowedUids({4242});
  EXPECT_EQ(vxl::AllowedUids(), std::vector<std::uint32_t>{4242});
  EXPECT_TRUE(vxl::UidAllowed(4242));
  // A set list replaces the defaults entirely, root included. The list is shared by the process,
  // so this has to come after the checks of the defaults.
  EXPECT_FALSE(vxl::UidAllowed(0));
}

// Writes "address:port", the form TcpPeerUid takes, with the port in host order.
std::string Name(const sockaddr_in& a) {
  char b[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(SocketOwner, NamesTheAccountOfALoopbackPeerAndNothingElse) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The port was left at 0, so the system picked one; this reads it back for the connect below.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The listen queue completes the connection, so one thread can connect first and accept
  // afterwards.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in local{}, peer{};
  len = sizeof local;
  ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof peer;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);

  // Starts with another number, so the account found below must have been written by the call.
  std::uint32_t uid = 4242;
  ASSERT_TRUE(vxl::TcpPeerUid(Name(local), Name(peer), &uid));
  EXPECT_EQ(uid, static_cast<std::uint32_t>(::geteuid()));
  // No such socket, or addresses that are none: unknown.
  for (const std::string& bad : {std::string("127.0.0.1:1"), std::string("127.0.0.1"), std::string("host:80"),
                                 std::string("[::1]:99999"), std::string("")})
    EXPECT_FALSE(vxl::TcpPeerUid(Name(local), bad, &uid)) << bad;
  // The right port under an IPv6 address is still a different peer.
  EXPECT_FALSE(vxl::TcpPeerUid(Name(local), "[::1]:" + std::to_string(ntohs(peer.sin_port)), &uid));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

}  // namespace
