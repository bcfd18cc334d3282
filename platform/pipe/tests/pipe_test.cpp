#include "pipe/pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <thread>

#include "testkit/testkit.h"
#include "win/peer_access.h"

namespace {


class PipeTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
  std::string Path(const std::string& name) {
    std::string p;
    EXPECT_TRUE(vxl::PipeSocketPath(name, &p)) << name;
    return p;
  }
};

TEST_F(PipeTest, NamesMapToSocketsBelowTheRoot) {
  const std::string dir = root_.path() + "/var/run/pipe/";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"\\\\.\\pipe\\Agent", dir + "agent.sock"},
      {"\\pipe\\agent", dir + "agent.sock"},
      {"//./PIPE/AGENT", dir + "agent.sock"},
      {"\\\\.\\pipe\\a.b_c-d", dir + "a.b_c-d.sock"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.path, Path(c.name)) << c.name;

  // Odd and long names become a hash of the lower-cased name: same for any case.
  std::string odd = Path("\\pipe\\a b/../c");
  EXPECT_EQ(odd, Path("\\pipe\\A B/../C"));
  EXPECT_EQ(dir.size() + 2 + 32 + 5, odd.size());
  EXPECT_EQ(dir + "p-", odd.substr(0, dir.size() + 2));
  std::string longer = Path("\\\\.\\pipe\\" + std::string(65, 'x'));
  EXPECT_NE(longer, Path("\\\\.\\pipe\\" + std::string(66, 'x')));
  EXPECT_EQ(dir + std::string(64, 'x') + ".sock", Path("\\pipe\\" + std::string(64, 'x')));
  // The first 32 hexadecimal digits of the SHA-256 of "a b".
  EXPECT_EQ(dir + "p-c8687a08aa5d6ed2044328fa6a697ab8.sock", Path("\\pipe\\A b"));

  std::string p;
  int e = 0;
  EXPECT_FALSE(vxl::PipeSocketPath("\\pipe\\", &p, &e));
  EXPECT_EQ(EINVAL, e);
}

TEST(PipeNames, PathTooLongForASocketIsAnError) {
  std::string deep = "/tmp/vxl-pipe-" + std::string(120, 'r');
  std::string old = getenv("VXL_ROOT") ? getenv("VXL_ROOT") : "";
  setenv("VXL_ROOT", deep.c_str(), 1);
  std::string p = "unchanged";
  int e = 0;
  EXPECT_FALSE(vxl::PipeSocketPath("\\pipe\\agent", &p, &e));
  EXPECT_EQ(ENAMETOOLONG, e);
  EXPECT_EQ("unchanged", p);
  std::error_code ec;
  EXPECT_EQ(-1, vxl::PipeListen("\\pipe\\agent", &ec));
  EXPECT_EQ(ENAMETOOLONG, ec.value());
  if (old.empty()) unsetenv("VXL_ROOT"); else setenv("VXL_ROOT", old.c_str(), 1);
}

TEST_F(PipeTest, ListenAcceptConnectAndPermissions) {
  std::error_code ec;
  int l = vxl::PipeListen("\\\\.\\pipe\\one", &ec);
  ASSERT_GE(l, 0) << ec.message();
  struct stat st {};
  ASSERT_EQ(0, ::stat(Path("\\pipe\\one").c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((root_.path() + "/var/run/pipe").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);

  int c = vxl::PipeConnect("\\pipe\\one", &ec);
  ASSERT_GE(c, 0) << ec.message();
  uint32_t uid = 12345;
  int s = vxl::PipeAccept(l, &uid, &ec);
  ASSERT_GE(s, 0);
  EXPECT_EQ(::getuid(), uid);
  ASSERT_TRUE(vxl::PipeSendAll(c, "\0x", 2));
  char buf[2];
  ASSERT_EQ(2, ::recv(s, buf, 2, MSG_WAITALL));
  EXPECT_EQ('x', buf[1]);

  // A live (its probe is a connection the listener sees end at once) listener is not replaced.
  std::error_code busy;
  EXPECT_EQ(-1, vxl::PipeListen("\\pipe\\ONE", &busy));
  EXPECT_EQ(EADDRINUSE, busy.value());

  // A send to a closed peer is an error, never SIGPIPE.
  ::close(s);
  ::signal(SIGPIPE, SIG_DFL);
  bool failed = false;
  for (int i = 0; i < 10 && !failed; ++i) failed = vxl::PipeSend(c, "abc", 3) < 0;
  EXPECT_TRUE(failed);
  EXPECT_EQ(EPIPE, errno);
  ::close(c);
  ::close(l);

  // The socket of a listener that died is taken over.
  int again = vxl::PipeListen("\\pipe\\one", &ec);
  EXPECT_GE(again, 0) << ec.message();
  ::close(again);
}

// The socket's mode does not come from the umask, and the umask that other threads' files
// get stays the process's own while listeners are made.
TEST_F(PipeTest, ListeningLeavesTheProcessUmaskAlone) {
  const mode_t before = ::umask(0);
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!stop.load())
      if (testkit::CurrentUmask() != 0) ++changed;
  });
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    const int l = vxl::PipeListen("\\pipe\\umask", &ec);
    EXPECT_GE(l, 0) << ec.message();
    if (l < 0) break;
    struct stat st {};
    EXPECT_EQ(0, ::stat(Path("\\pipe\\umask").c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    ::close(l);
  }
  stop = true;
  watcher.join();
  ::umask(before);
  EXPECT_EQ(0, changed.load());
}

TEST_F(PipeTest, ConnectRefusesWhatIsMissingOrUnsafe) {
  std::error_code ec;
  EXPECT_EQ(-1, vxl::PipeConnect("\\pipe\\nobody", &ec));
  int l = vxl::PipeListen("\\pipe\\two", &ec);
  ASSERT_GE(l, 0);
  const std::string folder = root_.path() + "/var/run/pipe";
  ::chmod(folder.c_str(), 0777);
  EXPECT_EQ(-1, vxl::PipeConnect("\\pipe\\two", &ec));
  EXPECT_EQ(EACCES, ec.value());
  ::close(l);
  EXPECT_EQ(-1, vxl::PipeListen("\\pipe\\two", &ec));
  EXPECT_EQ(EACCES, ec.value());
  ::chmod(folder.c_str(), 0755);
  ::chmod(Path("\\pipe\\two").c_str(), 0666);
  EXPECT_EQ(-1, vxl::PipeListen("\\pipe\\two", &ec));
  EXPECT_EQ(EACCES, ec.value());
  ::unlink(Path("\\pipe\\two").c_str());

  // A listener whose account is not allowed is refused by the client.
  l = vxl::PipeListen("\\pipe\\two", &ec);
  ASSERT_GE(l, 0);
  vxl::SetAllowedUids({::getuid() + 1});
  EXPECT_EQ(-1, vxl::PipeConnect("\\pipe\\two", &ec));
  EXPECT_EQ(EACCES, ec.value());
  vxl::SetAllowedUids({0, ::getuid()});
  int c = vxl::PipeConnect("\\pipe\\two", &ec);
  EXPECT_GE(c, 0);
  ::close(c);
  ::close(l);
}

}  // namespace
