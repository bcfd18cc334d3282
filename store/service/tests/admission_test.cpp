// Who may use the store's application port, which has no log-in: the local
// accounts of the allow list (root, the store's own account, or the list in
// VXL_COM_ALLOWED_UIDS). Another account gets no session there and one log
// line with its address and uid, and still logs in on the management port
// with a password. The other account is "nobody", taken by a child process.
// The same account floods the store's ports with idle connections and guesses
// root's password: it slows itself down and shuts nobody else out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid_, &gid_))
      GTEST_SKIP() << "needs root and the account nobody";
  }
  // vxl_storectl as nobody; its exit code, the output in *out.
  int AsNobody(const std::vector<std::string>& args, std::string* out = nullptr) {
    testkit::Process::Options o;
    o.args = args;
    o.uid = uid_;
    o.gid = gid_;
    o.cwd = "/";
    // The checkout may lie where nobody cannot enter: the program is run from a folder it can.
    const std::string program = testkit::BuildFileForAnyAccount("vxl_storectl");
    EXPECT_FALSE(program.empty());
    testkit::Process p(program, o);
    const int rc = p.Wait(90s);
    if (out) *out = p.Output();
    return rc;
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }

  testkit::TempRoot root_;
  int uid_ = -1;
  int gid_ = -1;
};

TEST_F(Admission, AnotherAccountIsRefusedOnTheApplicationPortAndLogsInOnTheManagementPort) {
  testkit::Store store(root_);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  // The system's own processes (this test's account) are admitted.
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/Own", 1}}));

  std::string out;
  EXPECT_EQ(AsNobody({"get", "/Admission_1.0/Settings/Own"}, &out), 2) << out;
  EXPECT_EQ(out.find("/Admission_1.0/Settings/Own=1"), std::string::npos) << out;
  const std::string refused = "refused: uid " + std::to_string(uid_) + " is not allowed.";
  EXPECT_TRUE(testkit::WaitFor([&] { return Count(store.Output(), refused) >= 1; }, 10s)) << store.Output();
  EXPECT_NE(store.Output().find(" from 127.0.0.1:"), std::string::npos) << store.Output();

  EXPECT_EQ(AsNobody({"login", store.Remote(), "root", store.password()}, &out), 0) << out;
  EXPECT_EQ(AsNobody({"login", store.Remote(), "root", "not-the-password"}, &out), 4) << out;

  // The store's own processes are still served afterwards.
  EXPECT_EQ(testkit::StoreValue("/Admission_1.0/Settings/Own"), "1");
}

TEST_F(Admission, AnAccountOfTheAllowListIsAdmitted) {
  testkit::StoreOptions options;
  options.env = {{"VXL_COM_ALLOWED_UIDS", "0," + std::to_string(uid_)}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/Listed", 7}}));
  std::string out;
  EXPECT_EQ(AsNobody({"get", "/Admission_1.0/Settings/Listed"}, &out), 0) << out;
  EXPECT_NE(out.find("/Admission_1.0/Settings/Listed=7"), std::string::npos) << out;
  EXPECT_EQ(store.Output().find("is not allowed."), std::string::npos) << store.Output();
}

// Idle connections held by nobody: a forked child takes the account, opens
// `count` connections to each port and holds them until Finish, which answers
// how many the store has closed by then.
class Flood {
 public:
  Flood(int uid, int gid, std::vector<int> ports, int count) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      Child(uid, gid, ports, count, up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
    char ok = 0;
    opened_ = ::read(from_, &ok, 1) == 1 && ok == 1;
  }
  ~Flood() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) ::close(from_);
    if (to_ >= 0) ::close(to_);
  }
  bool Opened() const { return opened_; }
  // Tells the child to count (waiting up to `wait` for every connection to
  // be closed) and answers the closed count, or -1.
  int Finish(std::chrono::milliseconds wait) {
    const int ms = static_cast<int>(wait.count());
    if (::write(to_, &ms, sizeof ms) != sizeof ms) return -1;
    int closed = -1;
    if (::read(from_, &closed, sizeof closed) != sizeof closed) return -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return closed;
  }

 private:
  [[noreturn]] static void Child(int uid, int gid, const std::vector<int>& ports, int count, int up, int down) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    std::vector<pollfd> fds;
    for (int port : ports)
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        fds.push_back(pollfd{fd, POLLIN, 0});
      }
    const char ok = 1;
    if (::write(up, &ok, 1) != 1) ::_exit(4);
    int ms = 0;
    if (::read(down, &ms, sizeof ms) != sizeof ms) ::_exit(5);
    int closed = 0;
    for (int waited = 0;; waited += 50) {
      closed = 0;
      for (auto& p : fds) {
        if (p.fd < 0) {
          ++closed;
          continue;
        }
        char b;
        pollfd one{p.fd, POLLIN, 0};
        // The store sends nothing to a peer that has not logged in: readable
        // means closed.
        if (::poll(&one, 1, 0) == 1 && ::recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0) {
          ::close(p.fd);
          p.fd = -1;
          ++closed;
        }
      }
      if (closed == static_cast<int>(fds.size()) || waited >= ms) break;
      ::usleep(50 * 1000);
    }
    if (::write(up, &closed, sizeof closed) != sizeof closed) ::_exit(6);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int from_ = -1;
  int to_ = -1;
  bool opened_ = false;
};

// 100 idle connections from nobody to each port: beyond 64 of an account the
// store closes them at once, and the other accounts' clients are served on
// both ports while nobody holds the rest.
TEST_F(Admission, IdleConnectionsOfOneAccountLeaveTheOtherAccountsServed) {
  testkit::StoreOptions options;
  options.env = {{"VXL_NET_LOGIN_TIMEOUT_MS", "600000"}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  Flood flood(uid_, gid_, {store.port(), store.remotePort()}, 100);
  ASSERT_TRUE(flood.Opened());
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/Served", 3}})) << store.Output();
  EXPECT_EQ(testkit::StoreValue("/Admission_1.0/Settings/Served"), "3");
  std::string out;
  testkit::Process::Options o;
  o.args = {"login", store.Remote(), "root", store.password()};
  testkit::Process login(testkit::BuildFile("vxl_storectl"), o);
  EXPECT_EQ(login.Wait(90s), 0) << login.Output();
  // One account has at most 64 connections that have not logged in, over
  // both ports: the other 136 were closed, the 64 admitted are still held.
  EXPECT_EQ(flood.Finish(0ms), 136) << store.Output();
  const std::string refused = "from that source have not logged in";
  EXPECT_NE(store.Output().find(refused), std::string::npos) << store.Output();
}

// A connection that does not log in is closed after the log-in time-out, on
// either port.
TEST_F(Admission, ConnectionsThatDoNotLogInAreClosed) {
  testkit::StoreOptions options;
  options.env = {{"VXL_NET_LOGIN_TIMEOUT_MS", "1000"}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  Flood flood(uid_, gid_, {store.port(), store.remotePort()}, 20);
  ASSERT_TRUE(flood.Opened());
  EXPECT_EQ(flood.Finish(60s), 40) << store.Output();
  EXPECT_NE(store.Output().find("the peer has not logged in within 1000 ms"), std::string::npos) << store.Output();
  // Clients that log in are not affected.
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/After", 1}})) << store.Output();
}

// nobody guessing root's password slows itself down: after the limit its
// own log-ins as root are refused for the back-off, even with the right
// password, while root logs in from the store's own account at once.
TEST_F(Admission, PasswordGuessesOfAnotherAccountDoNotLockRootOut) {
  testkit::StoreOptions options;
  options.env = {{"KVD_LOGIN_FAILURE_LIMIT", "3"}, {"KVD_LOGIN_LOCKOUT_MS", "600000"}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(AsNobody({"login", store.Remote(), "root", "guess-" + std::to_string(i)}), 4) << i;
  std::string out;
  EXPECT_EQ(AsNobody({"login", store.Remote(), "root", store.password()}, &out), 4) << out;
  testkit::Process::Options o;
  o.args = {"login", store.Remote(), "root", store.password()};
  testkit::Process login(testkit::BuildFile("vxl_storectl"), o);
  EXPECT_EQ(login.Wait(90s), 0) << login.Output();
  EXPECT_EQ(Count(store.Output(), "3 failed logins of user 'root' from uid " + std::to_string(uid_)), 1u)
      << store.Output();
  EXPECT_EQ(store.Output().find("guess-"), std::string::npos);
}

// An account refused again and again fills no disk with the store's log: the
// refusals of one source get one line a period (the probe's two accounts wrote
// 309 MB in 70 s), whatever user names its log-ins try.
TEST_F(Admission, RepeatedRefusalsOfOneAccountGetOneLineAPeriod) {
  testkit::StoreOptions options;
  options.env = {{"KVD_REFUSAL_LOG_MS", "600000"}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  const int tries = 6;
  for (int i = 0; i < tries; ++i) {
    EXPECT_EQ(AsNobody({"get", "/Admission_1.0/Settings/Own"}), 2) << i;
    EXPECT_EQ(AsNobody({"login", store.Remote(), "user-" + std::to_string(i), "guess"}), 4) << i;
  }
  // This account's refusals are its own: root's log-in from here is logged.
  testkit::Process::Options o;
  o.args = {"login", store.Remote(), "root", "not-the-password"};
  testkit::Process login(testkit::BuildFile("vxl_storectl"), o);
  EXPECT_EQ(login.Wait(90s), 4) << login.Output();
  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.Output();
  EXPECT_EQ(Count(out, "refused: uid " + std::to_string(uid_) + " is not allowed."), 1u) << out;
  EXPECT_EQ(Count(out, "ManagementInstance: login of user 'user-"), 1u) << out;
  EXPECT_EQ(Count(out, "ManagementInstance: login of user 'root' from address '127.0.0.1:"), 1u) << out;
  // The transfer layer adds no line of its own for each refusal, nor the session its end.
  EXPECT_EQ(Count(out, "login refused for user"), 0u) << out;
  EXPECT_EQ(Count(out, "Instance \"\": shutdown."), 0u) << out;
}

// nobody holds 100 idle connections to the management port and opens each again as soon
// as the store closes it (beyond 64 of an account at once, or after the log-in time-out),
// for a few seconds: the transport's lines about them (the refused connection, the one
// closed without a log-in) come at most once a second for the source, with the count of
// the others (the probe's 181,707 closes grew the log by 23 MB in 10 s).
TEST_F(Admission, ReconnectingIdlePeersGetOneTransportLineASecond) {
  testkit::StoreOptions options;
  options.env = {{"VXL_NET_LOGIN_TIMEOUT_MS", "200"}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  const std::size_t before = store.Output().size();
  constexpr int kSeconds = 4;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(2);
    const int port = store.remotePort();
    auto open = [port] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      return fd;
    };
    std::vector<pollfd> fds;
    for (int i = 0; i < 100; ++i) fds.push_back(pollfd{open(), POLLIN, 0});
    long reopened = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < end) {
      ::poll(fds.data(), fds.size(), 10);
      for (auto& p : fds) {
        char b;
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && ::recv(p.fd, &b, 1, MSG_DONTWAIT) <= 0) {
          ::close(p.fd);
          p.fd = open();
          ++reopened;
        }
        p.revents = 0;
      }
    }
    // the store did close them again and again (many times the lines the log may get)
    ::_exit(reopened > 200 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The store still serves its own processes.
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/AfterFlood", 1}})) << store.Output();
  const std::string flood = "from uid " + std::to_string(uid_);
  ASSERT_TRUE(testkit::WaitFor([&] { return store.Output().find(flood + " since the line before") != std::string::npos; },
                               10s));
  const std::string out = store.Output().substr(before);
  const std::size_t refused = Count(out, "netlayer: refusing connection from ");
  const std::size_t closed = Count(out, "the peer has not logged in within 200 ms");
  EXPECT_GE(refused + closed, 1u) << out;
  EXPECT_LE(refused, static_cast<std::size_t>(kSeconds + 3)) << out.substr(0, 4000);
  EXPECT_LE(closed, static_cast<std::size_t>(kSeconds + 3)) << out.substr(0, 4000);
  EXPECT_LT(out.size(), 64u * 1024u) << out.substr(0, 4000);
}

}  // namespace
