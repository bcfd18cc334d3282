// webconsole as a program, with a real configuration store: TLS from outside clients,
// the explorer's frame, a plug-in served, plug-ins dropped and unmapped, the stop order
// and the bus retries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "wc-test-root-pw";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Console : ::testing::Test {
  testkit::TempRoot root;
  std::string dir;
  int port = 0;
  testkit::Process proc;

  testkit::StoreOptions StoreSetup() {
    testkit::StoreOptions o;
    o.password = kRootPassword;
    return o;
  }

  bool LoadDefaults(testkit::Store& store) {
    testkit::Process::Options o;
    o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store.Remote()},
             {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root.path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    return p.Wait(120s) == 0;
  }

  // The program folder as the run command lays it out, with the test's plug-ins.
  void Install() {
    dir = root.path() + "/WebConsole";
    ASSERT_TRUE(testkit::InstallPrograms(dir, {"webconsole"}));
    std::string src = VXL_WC_SOURCE_DIR;
    ASSERT_EQ(system(("cp -r '" + src + "/root' '" + dir + "/root'").c_str()), 0);
    testkit::WriteFile(dir + "/wt_config.xml",
                       "<wt-config><threads>2</threads><disconnect-timeout>5</disconnect-timeout></wt-config>");
    wttest::makeCertificate(dir);
    wttest::makeDhParams(dir, 512, "dh512.pem");
    std::string plugins = VXL_WC_PLUGIN_DIR;
    ASSERT_TRUE(testkit::CopyFile(plugins + "/libvxlwcapptest.so", dir + "/libvxlwcapptest.so"));
    ASSERT_TRUE(testkit::CopyFile(plugins + "/libvxlwcappnoicon.so", dir + "/libvxlwcappnoicon.so"));
    // Listed (the rule is matched in lower case) but not loaded: the loader wants ".so".
    ASSERT_TRUE(testkit::CopyFile(plugins + "/libvxlwcapptest.so", dir + "/LIBVXLWCAPPUPPER.SO"));
    port = testkit::FreePort();
  }

  // remote: the store's management address the explorer logs in to.
  bool StartConsole(const std::string& storeAddress, int pauseMs = 50, const std::string& remote = "") {
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", storeAddress},
             {"KVD_WC_CONNECT_PAUSE_MS", std::to_string(pauseMs)},
             {"WC_TEST_PORT", std::to_string(port)}};
    if (!remote.empty()) o.env["KVD_REMOTE_ADDRESS"] = remote;
    return proc.Start(dir + "/webconsole", o);
  }
};

}  // namespace

TEST_F(Console, ServesTheExplorerAndAPluginOverTls) {
  testkit::Store store(root, StoreSetup());
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_TRUE(LoadDefaults(store));
  Install();
  ASSERT_TRUE(StartConsole(store.Address()));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port) || !proc.Running(); }, 30s));
  ASSERT_TRUE(testkit::PortOpen(port)) << proc.Output();

  // Outside clients: curl trusting the installation's certificate, openssl s_client.
  std::string url = "https://localhost:" + std::to_string(port) + "/root";
  std::string crt = dir + "/.server.pem.crt";
  std::string headers = run("curl -s -D - -o /dev/null --cacert '" + crt + "' " + url);
  EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Secure; HttpOnly; SameSite=Strict"), std::string::npos) << headers;
  std::string page = run("curl -s --cacert '" + crt + "' " + url);
  EXPECT_NE(page.find("wt-token"), std::string::npos);
  std::string plain = run("curl -s -D - -o /dev/null http://localhost:" + std::to_string(port) + "/root");
  EXPECT_NE(plain.find("301"), std::string::npos) << plain;
  std::string tls = run("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                        " -CAfile '" + crt + "' 2>&1");
  EXPECT_NE(tls.find("Verify return code: 0"), std::string::npos) << tls;
  EXPECT_TRUE(tls.find("TLSv1.3") != std::string::npos || tls.find("TLSv1.2") != std::string::npos);
  std::string old = run("echo | openssl s_client -tls1_1 -connect 127.0.0.1:" + std::to_string(port) + " 2>&1");
  EXPECT_TRUE(old.find("Cipher is (NONE)") != std::string::npos ||
              old.find("no protocols available") != std::string::npos) << old;

  // The explorer's frame.
  wttest::Client c;
  std::string err;
  ASSERT_TRUE(c.open(port, "/root", &err)) << err;
  EXPECT_EQ(c.title(), "Vexlor KVD Web Console");
  EXPECT_FALSE(c.find("text", "Hosts & Groups").empty());
  EXPECT_FALSE(c.find("text", "Variables").empty());
  // The explorer asks for the local store's log-in at once.
  EXPECT_TRUE(c.waitFor([&] { return !c.find("dialog", "Login to KVD...").empty(); }));
  bool maindiv = false;
  for (auto& n : c.all("container"))
    if (n.props.value("cls", "").find("maindiv") != std::string::npos) maindiv = true;
  EXPECT_TRUE(maindiv);
  EXPECT_EQ(wttest::httpsGet(port, "/icons/host.png").status, 200);
  EXPECT_EQ(wttest::httpsGet(port, "/styles.css").status, 200);

  // The plug-in's entry point beside /root.
  wttest::Client t;
  ASSERT_TRUE(t.open(port, "/test", &err)) << err;
  EXPECT_FALSE(t.find("text", "Test plug-in page").empty());
  EXPECT_EQ(wttest::httpsGet(port, "/noicon").status, 404);

  // Dropped plug-ins are unmapped; the kept one stays mapped.
  std::string maps = testkit::ReadFile("/proc/" + std::to_string(proc.pid()) + "/maps");
  EXPECT_NE(maps.find("libvxlwcapptest.so"), std::string::npos);
  EXPECT_EQ(maps.find("libvxlwcappnoicon.so"), std::string::npos);
  EXPECT_EQ(maps.find("LIBVXLWCAPPUPPER.SO"), std::string::npos);
  EXPECT_NE(proc.Output().find("ignored: 512 bits is weak"), std::string::npos) << proc.Output();

  // Stop: FreeOnStop runs once, while the port still answers.
  c.close();
  t.close();
  EXPECT_EQ(proc.Stop(20s), 0) << proc.Output();
  EXPECT_EQ(testkit::ReadFile(dir + "/freeonstop.txt"), "answered\n");
}

namespace {

// A loopback listener that counts the connections it gets (a stand-in for a store the
// console must not log in to).
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    ::listen(fd, 16);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted;
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd = -1, port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread thread;
};

void ExplorerLogin(wttest::Client& c, const std::string& user, const std::string& password) {
  std::vector<std::string> edits;
  ASSERT_TRUE(c.waitFor([&] {
    edits.clear();
    const std::string d = c.find("dialog", "Login to KVD...");
    if (d.empty() || !c.visible(d)) return false;
    for (auto& n : c.all("lineedit"))
      if (c.visible(n.id)) edits.push_back(n.id);
    return edits.size() == 2;
  }));
  c.type(edits[0], user);
  c.type(edits[1], password);
  c.event(c.find("dialog", "Login to KVD..."), "enter");
}

}  // namespace

// The console's stored hosts: a log-in goes only to the address it was saved for (one whose
// Address was changed since is dropped), and only for a user of level 0.
TEST_F(Console, StoredHostLogInsGoToTheirOwnAddressAndToLevelZeroOnly) {
  testkit::Store store(root, StoreSetup());
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_TRUE(LoadDefaults(store));
  Listener moved, kept;
  {
    testkit::StoreConsole console;
    ASSERT_TRUE(console.Connect(store));
    const std::string hosts = "/Vexlor KVD Web Console_1.0/Application Settings/Hosts/";
    // Saved for 127.0.0.1:1 (nothing listens there), its Address changed to the listener's.
    ASSERT_EQ(console.SetString(hosts + "127.0.0.1:1/Address", moved.Address()), 0u);
    ASSERT_EQ(console.SetString(hosts + "127.0.0.1:1/Login", "root"), 0u);
    ASSERT_EQ(console.sync()->SetPasswordValue((hosts + "127.0.0.1:1/Password").c_str(), kRootPassword, 0), 0u);
    ASSERT_EQ(console.SetString(hosts + kept.Address() + "/Address", kept.Address()), 0u);
    ASSERT_EQ(console.SetString(hosts + kept.Address() + "/Login", "root"), 0u);
    ASSERT_EQ(console.sync()->SetPasswordValue((hosts + kept.Address() + "/Password").c_str(), kRootPassword, 0), 0u);
    const std::string two = "/KVD_1.0/Security/Users/two/";
    ASSERT_EQ(console.sync()->CreateGroup(two.c_str()), 0u);
    ASSERT_TRUE(testkit::WaitFor([&] { return console.Value(two + "UserLevel") != "-"; }, 30s));
    ASSERT_EQ(console.SetUInt32(two + "UserLevel", 2), 0u);
    ASSERT_EQ(console.sync()->SetPasswordValue((two + "Password").c_str(), "pw-two", 0), 0u);
  }
  Install();
  ASSERT_TRUE(StartConsole(store.Address(), 50, store.Remote()));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port) || !proc.Running(); }, 30s));
  ASSERT_TRUE(testkit::PortOpen(port)) << proc.Output();
  {
    // Level 2: asked for her own log-in of the kept host, nothing sent anywhere.
    wttest::Client c;
    std::string err;
    ASSERT_TRUE(c.open(port, "/root", &err)) << err;
    ExplorerLogin(c, "two", "pw-two");
    ASSERT_TRUE(c.waitFor([&] { return !c.find("text", store.Remote()).empty(); }, 20s));
    EXPECT_TRUE(c.waitFor([&] {
      const std::string d = c.find("dialog", "Login to KVD...");
      return !d.empty() && c.visible(d);
    }, 20s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(kept.accepted.load(), 0);
  }
  {
    // Level 0: the kept host is logged in to at its own address; the moved one nowhere.
    wttest::Client c;
    std::string err;
    ASSERT_TRUE(c.open(port, "/root", &err)) << err;
    ExplorerLogin(c, "root", kRootPassword);
    EXPECT_TRUE(testkit::WaitFor([&] { return kept.accepted.load() > 0; }, 20s));
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(moved.accepted.load(), 0);
  EXPECT_EQ(proc.Stop(20s), 0) << proc.Output();
  EXPECT_NE(proc.Output().find("names another address"), std::string::npos) << proc.Output();
}

TEST_F(Console, NoBusMeansNoStart) {
  Install();
  int dead = testkit::FreePort();
  ASSERT_TRUE(StartConsole("127.0.0.1:" + std::to_string(dead), 10));
  int rc = proc.Wait(60s);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1);
  EXPECT_FALSE(testkit::PortOpen(port));
}

// The explorer's page in chromium (Playwright), when node and chromium are on this machine:
// a wrong password and the log-in again, the traces table in its own pane, the tree's
// indentation, the "Debug traces" mark from the stored levels, which its choice then sets.
TEST_F(Console, ExplorerInChromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  testkit::Store store(root, StoreSetup());
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_TRUE(LoadDefaults(store));
  Install();
  ASSERT_TRUE(StartConsole(store.Address(), 50, store.Remote()));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port) || !proc.Running(); }, 30s));
  ASSERT_TRUE(testkit::PortOpen(port)) << proc.Output();
  // Every instance's level at 2, in its application's group.
  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store));
  std::vector<std::string> groups;
  ASSERT_TRUE(testkit::WaitFor([&] {
    groups.clear();
    QVN::MS::InstanceInfoList* list = nullptr;
    if (console.sync()->GetInstancesList(&list) != 0 || !list) return false;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      auto* info = list->GetItem(i);
      groups.push_back(info->GetApplicationName());
      info->Release();
    }
    list->Release();
    return !groups.empty();
  }, 30s));
  for (const std::string& g : groups) ASSERT_EQ(console.SetUInt32("/" + g + "/Settings/LogLevel", 2), 0u) << g;

  const std::string cmd = "node '" + std::string(VXL_WC_SOURCE_DIR) + "/tests/console_browser.mjs' " +
                          std::to_string(port) + " '" + dir + "/.server.pem.crt' '" + root.path() +
                          "/browser' root '" + kRootPassword + "' '" + store.Remote() + "' 2>&1";
  const std::string out = run(cmd);
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  std::cout << out;
  for (const std::string& g : groups) EXPECT_EQ(console.Value("/" + g + "/Settings/LogLevel"), "3") << g;
  EXPECT_EQ(proc.Stop(20s), 0) << proc.Output();
}
