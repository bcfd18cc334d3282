// The stand-in's anti-spam side on its own: the From address, the black and
// white list, and spamd answers that the real spamd never gives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "spam.h"
#include "testkit/testkit.h"

using namespace vexlor_engine;

namespace {

// The cases cover angle brackets, a bare address, a folded header and a trailing comment. Two of
// them put a From line after the empty line, where it belongs to the body and must not be taken.
TEST(SpamParts, FromAddress) {
  struct Case {
    const char* message;
    const char* from;
  } cases[] = {
      {"From: Some One <Some@Example.COM>\r\nTo: x@y\r\n\r\nbody", "some@example.com"},
      {"Subject: s\nfrom: plain@example.org\n\nFrom: later@example.org", "plain@example.org"},
      {"Subject: s\nFrom: \"Folded\"\n <folded@example.net>\n\nb", "folded@example.net"},
      {"Subject: no from\r\n\r\nFrom: body@example.org", ""},
      {"From: a@b.c (comment)\n\n", "a@b.c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.from, FromAddress(c.message)) << c.message;
}

TEST(SpamParts, ListLines) {
  // Mixes CRLF, LF and a bare CR as line ends. The last line, " x", starts with neither sign and
  // is skipped.
  const std::string list = "-bad@example.com\r\n-@spam.example\r\n+friend@example.org\n\n+*@trusted.example\r x";
  EXPECT_EQ(1, ListDecision(list, "BAD@example.com"));
  EXPECT_EQ(1, ListDecision(list, "anyone@spam.example"));
  EXPECT_EQ(0, ListDecision(list, "friend@example.org"));
  EXPECT_EQ(0, ListDecision(list, "someone@trusted.example"));
  EXPECT_EQ(-1, ListDecision(list, "other@example.org"));
  EXPECT_EQ(-1, ListDecision(list, ""));
  EXPECT_EQ(0, ListDecision("-x@y.z\n+x@y.z", "x@y.z"));  // white wins
  EXPECT_EQ(-1, ListDecision("", "x@y.z"));
  // Entries are not trimmed: a blank belongs to the entry, as on the console's lists.
  EXPECT_EQ(-1, ListDecision("- x@y.z\r\n+x@y.z \r\n-\tx@y.z", "x@y.z"));
  EXPECT_EQ(1, ListDecision("\r\n\r\n-X@Y.Z\r\n", "x@y.z"));
}

// A scripted spamd: reads the request, then answers with what the test gives,
// endlessly when asked to.
class FakeSpamd {
 public:
  // Listens before the constructor returns, so a client may connect at once, even if the thread
  // has not reached accept yet. It serves a single connection.
  FakeSpamd(std::string answer, bool endless) : answer_(std::move(answer)), endless_(endless) {
    port_ = testkit::FreePort();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(fd_, 4));
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Ends only when the client closes its sending side, so the answer also depends on Exchange
      // shutting down its write half.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      do {
        if (::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL) <= 0) break;
      } while (endless_ && !stop_);
      ::close(c);
    });
  }
  // The order matters: the flag ends an endless answer, the shutdown wakes a thread still waiting
  // in accept, and only after the join is the descriptor closed, so the thread never uses a closed
  // one.
  ~FakeSpamd() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  bool endless_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  int port_ = 0, fd_ = -1;
  std::thread thread_;
};

// The stream passes the 256 KiB cap after about four blocks of 65536 bytes. Finishing in under the
// 3000 ms time-out shows that the size cap ended the reading, not the deadline. With no CRLF in
// the answer there is no status line, hence no verdict.
TEST(SpamParts, AnEndlessAnswerIsCutAndGivesNoVerdict) {
  FakeSpamd fake(std::string(65536, 'x'), true);
  SpamChecker checker(fake.address(), 3000);
  auto t0 = std::chrono::steady_clock::now();
  SpamVerdict v = checker.Check("", "From: a@b.c\n\nhello");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_LT(v.verdict, 0);
}

TEST(SpamParts, AnswersOfSpamd) {
  // Scores are in hundredths: 1004.2 is expected as 100420 and -1.9 as -190. A verdict of -1
  // stands for no answer; those rows' score and details are not compared.
  struct Case {
    const char* answer;
    int verdict;
    int score;
    const char* details;
  } cases[] = {
      {"SPAMD/1.1 0 EX_OK\r\nContent-length: 11\r\nSpam: True ; 1004.2 / 5.0\r\n\r\nGTUBE,OTHER", 1, 100420, "GTUBE,OTHER"},
      {"SPAMD/1.1 0 EX_OK\r\nSpam: False ; -1.9 / 5.0\r\n\r\n", 0, -190, ""},
      {"SPAMD/1.0 76 Bad header line\r\n\r\n", -1, 0, ""},
      {"garbage", -1, 0, ""},
      {"SPAMD/1.1 0 EX_OK\r\nSpam: True ; nan / 5.0\r\n\r\nX", -1, 0, ""},
      {"SPAMD/1.1 0 EX_OK\r\nSpam: True ; 1e300 / 5.0\r\n\r\nX", -1, 0, ""},
      {"SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\n\r\nX", -1, 0, ""},
  };
  for (const Case& c : cases) {
    // A new server for each row, since one instance answers one connection.
    FakeSpamd fake(c.answer, false);
    SpamChecker checker(fake.address(), 3000);
    SpamVerdict v = checker.Check("", "From: a@b.c\n\nhello");
    EXPECT_EQ(c.verdict, v.verdict) << c.answer;
    if (c.verdict >= 0) {
      EXPECT_EQ(c.score, v.score) << c.answer;
      EXPECT_EQ(c.details, v.details) << c.answer;
    }
  }
  // Nobody listening, and an address off the loopback, give no verdict.
  EXPECT_LT(SpamChecker("127.0.0.1:" + std::to_string(testkit::FreePort()), 1000).Check("", "x").verdict, 0);
  // ParseAddress refuses this one before a socket is opened, so the test needs no network.
  EXPECT_LT(SpamChecker("10.0.0.1:783", 1000).Check("", "x").verdict, 0);
}

}  // namespace
