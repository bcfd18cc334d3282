// The layer over real TLS: a gallery application driven by the protocol's test client.
#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WServer.h>
#include <Wt/WValidator.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace Wt;
using wttest::Client;
using Json = nlohmann::json;

#include "gallery.h"

namespace {

// Each test gets a fresh fixture with its own directory and server, and calls start() itself, so
// that it can pass its own settings first. Server and test share one process, which lets tests
// reach the gallery's globals directly.
struct Server : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<WServer> server;
  int port = 0;
  std::string cert;

  void start(const std::string& extraConfig = "", const std::string& dh = "") {
    cert = wttest::makeCertificate(root.path());
    // The configuration lies one level above the docroot. The static file test tries to climb out
    // to it.
    std::string cfg = root.path() + "/wt_config.xml";
    // The limits are small so that tests can pass them quickly: a message over 65536 bytes, for
    // example, is already too large.
    testkit::WriteFile(cfg, "<wt-config><threads>4</threads><session-limit>8</session-limit>"
                            "<disconnect-timeout>2</disconnect-timeout><idle-timeout>60</idle-timeout>"
                            "<update-lock-wait>500</update-lock-wait><max-message-size>65536</max-message-size>" +
                                extraConfig + "</wt-config>");
    ::mkdir((root.path() + "/docroot").c_str(), 0700);
    testkit::WriteFile(root.path() + "/docroot/styles.css", "body{}");
    std::vector<std::string> args = {"", "--config", cfg, "--docroot", root.path() + "/docroot",
                                     "--https-address", "127.0.0.1", "--https-port", "0",
                                     "--ssl-certificate", cert, "--ssl-private-key", cert};
    if (!dh.empty()) {
      args.push_back("--ssl-tmp-dh");
      args.push_back(dh);
    }
    // The pointers go into the strings of args, so this list is built only after the last
    // push_back: a growing vector moves its strings and would leave the earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    server.reset(new WServer());
    server->setServerConfiguration(static_cast<int>(argv.size()), argv.data());
    server->addEntryPoint(Application, [](const WEnvironment& env) { return new Gallery(env); }, "/gallery");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
  }
  void TearDown() override {
    // The pointer is empty when a test never started the server or has already destroyed it.
    if (server) server->stop();
  }
  std::string statusId(Client& c) {
    // The first text of the page is the status line.
    return c.find("text");
  }
  bool waitStatus(Client& c, const std::string& want) {
    // Changes arrive after the click returns, so the status is looked up anew on each try instead
    // of being read once.
    return c.waitFor([&]() { return c.textOf(statusId(c)) == want; });
  }
};

}  // namespace

TEST_F(Server, ClicksChangeTheTreeAndTheTitleArrives) {
  start();
  Client c;
  std::string err;
  ASSERT_TRUE(c.open(port, "/gallery", &err)) << err;
  EXPECT_EQ(c.title(), "Gallery");
  EXPECT_EQ(c.textOf(statusId(c)), "idle");
  c.click(c.find("button", "Count"));
  EXPECT_TRUE(waitStatus(c, "1"));
  c.click(c.find("button", "Count"));
  EXPECT_TRUE(waitStatus(c, "2"));
}

TEST_F(Server, FieldValuesTravelWithEvents) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  std::string edit;
  for (auto& n : c.all("lineedit"))
    if (!n.props.value("ro", false)) edit = n.id;
  c.type(edit, "500");
  c.click(c.find("button", "Read"));
  // The status shows the typed text, so the field's value reached the server no later than the
  // click.
  EXPECT_TRUE(waitStatus(c, "text=500 ro=fixed"));
  // The validator marked the field; the value stays.
  EXPECT_TRUE(c.waitFor([&]() { return c.node(edit)->props.value("inv", false); }));
  // Selecting alone isn't taken as an event here; the "change" sent next is what the server
  // answers.
  c.select(c.find("combobox"), 1);
  c.event(c.find("combobox"), "change");
  EXPECT_TRUE(waitStatus(c, "combo=1"));
}

// A refused event is counted by the client and leaves the session open, unlike the malformed
// messages of BadPeersGetClosedAndOtherSessionsGoOn, which end it.
TEST_F(Server, ForgedEventsAreRefusedAndChangeNothing) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  std::string ro;
  for (auto& n : c.all("lineedit"))
    if (n.props.value("ro", false)) ro = n.id;
  // The id is kept because the forged messages need it twice each: as the target and as the key of
  // the field value.
  std::string combo = c.find("combobox");
  struct Case {
    const char* what;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
    // {"f", {{ro, "changed"}}} is a field map with the widget's id as key.
    Json msg;
  } cases[] = {
      {"hidden button", {{"t", "ev"}, {"id", c.find("button", "Hidden")}, {"s", "click"}}},
      {"disabled button", {{"t", "ev"}, {"id", c.find("button", "Off")}, {"s", "click"}}},
      {"unknown widget", {{"t", "ev"}, {"id", "w999999999"}, {"s", "click"}}},
      {"unknown signal", {{"t", "ev"}, {"id", c.find("button", "Count")}, {"s", "explode"}}},
      {"text into read-only field",
       {{"t", "ev"}, {"id", c.find("button", "Read")}, {"s", "click"}, {"f", {{ro, "changed"}}}}},
      {"absent index", {{"t", "ev"}, {"id", combo}, {"s", "change"}, {"f", {{combo, 7}}}}},
      {"wrong value type", {{"t", "ev"}, {"id", combo}, {"s", "change"}, {"f", {{combo, "one"}}}}},
      {"value on a plain signal", {{"t", "ev"}, {"id", c.find("button", "Count")}, {"s", "click"}, {"v", 5}}},
  };
  int refused = 0;
  for (auto& k : cases) {
    c.sendRaw(k.msg);
    ++refused;
    // Waiting for the exact total after each message ties a refusal to its case: the first must
    // give 1, the eighth 8.
    EXPECT_TRUE(c.waitFor([&]() { return c.refused() == refused; })) << k.what;
  }
  // None of the eight had an effect, not even those that aimed at a working button with a bad
  // signal or value.
  EXPECT_EQ(c.textOf(statusId(c)), "idle");
  c.click(c.find("button", "Read"));
  // The read-only field still holds "fixed", although a forged message carried "changed" for it.
  EXPECT_TRUE(waitStatus(c, "text= ro=fixed"));

  // Under a modal dialog the page behind takes no events.
  c.click(c.find("button", "Ask"));
  ASSERT_TRUE(waitStatus(c, "asking"));
  // The client sends the click in spite of the dialog, so it is the server that has to refuse it.
  c.click(c.find("button", "Count"));
  EXPECT_TRUE(c.waitFor([&]() { return c.refused() == refused + 1; }));
  EXPECT_EQ(c.textOf(statusId(c)), "asking");
}

TEST_F(Server, ContinuationsOfDialogBoxAndMenu) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  c.click(c.find("button", "Ask"));
  ASSERT_TRUE(waitStatus(c, "asking"));
  std::string dialog = c.find("dialog", "Question");
  ASSERT_TRUE(c.visible(dialog));
  std::string name;
  for (auto& n : c.all("lineedit"))
    if (n.parent != "" && c.node(n.parent)->parent == dialog) name = n.id;
  ASSERT_FALSE(name.empty());
  c.type(name, "Ann");
  c.event(dialog, "enter");  // Enter accepts
  EXPECT_TRUE(waitStatus(c, "accepted Ann"));
  // An accepted dialog is gone from the tree, not merely hidden.
  EXPECT_TRUE(c.find("dialog", "Question").empty());

  c.click(c.find("button", "Warn"));
  // The box has no status text of its own to wait for, so the test waits for the widget to appear.
  ASSERT_TRUE(c.waitFor([&]() { return !c.find("messagebox", "Error").empty(); }));
  c.event(c.find("messagebox", "Error"), "enter");
  EXPECT_TRUE(waitStatus(c, "box ok"));
  EXPECT_TRUE(c.waitFor([&]() { return c.find("messagebox", "Error").empty(); }));

  c.event(c.find("text", "Right-click me"), "ctx", Json{{"x", 40}, {"y", 50}, {"b", 2}});
  ASSERT_TRUE(c.waitFor([&]() { return !c.find("menuitem", "Delete").empty(); }));
  c.event(c.find("menuitem", "Delete"), "select");
  EXPECT_TRUE(waitStatus(c, "menu Delete"));
  c.event(c.find("text", "Right-click me"), "ctx", Json{{"x", 1}, {"y", 1}, {"b", 2}});
  // A menu may be in the tree without being shown, so finding it isn't enough. The first half also
  // keeps visible() from being asked about an empty id.
  ASSERT_TRUE(c.waitFor([&]() { return !c.find("menu").empty() && c.visible(c.find("menu")); }));
  c.event(c.find("menu"), "dismiss");
  // Dismissing also runs the continuation, with "none" in place of an item.
  EXPECT_TRUE(waitStatus(c, "menu none"));
}

TEST_F(Server, RowPushedFromAForeignThreadArrivesQuickly) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  c.click(c.find("button", "Push"));
  ASSERT_TRUE(c.waitFor([&]() { return !c.find("text", "pushed row").empty(); }));
  // Read right after the row was seen, so the difference includes the client's own waiting. Both
  // times come from the same process and can be compared.
  long long seen = nowUs();
  EXPECT_LT(seen - g_pushedAtUs.load(), 100000);
}

TEST_F(Server, UpdateLockFailsOnceTheSessionEnded) {
  start();
  {
    Client c;
    ASSERT_TRUE(c.open(port, "/gallery"));
    // Taken while the session lives. After Quit the pointer is only handed to UpdateLock; the test
    // itself doesn't look into the object.
    WApplication* app = g_lastApp;
    {
      // The inner block gives the lock back before the click on Quit, which the session has to
      // handle.
      WApplication::UpdateLock lock(app);  // from this foreign thread: works while alive
      EXPECT_TRUE(static_cast<bool>(lock));
    }
    c.click(c.find("button", "Quit"));
    EXPECT_TRUE(c.waitFor([&]() { return c.gone(); }));
    // The session may end a little after the client learns of it, so the lock is tried for up to 3
    // seconds. Each try makes its own lock and drops it on return.
    EXPECT_TRUE(testkit::WaitFor([&]() {
      WApplication::UpdateLock lock(app);
      return !lock;
    }, std::chrono::milliseconds(3000)));
  }
}

TEST_F(Server, InternalPathsFromLinksAndTheBrowser) {
  start();
  Client c;
  // What follows the entry point's path, here "/start", becomes the internal path.
  ASSERT_TRUE(c.open(port, "/gallery/start"));
  EXPECT_EQ(c.path(), "/start");
  c.click(c.find("anchor", "Go deeper"));
  EXPECT_TRUE(waitStatus(c, "path /deeper/1"));
  EXPECT_EQ(c.path(), "/deeper/1");
  // A path event belongs to no widget, so its id is empty and the new path travels as the value.
  c.sendRaw({{"t", "ev"}, {"id", ""}, {"s", "path"}, {"v", "/start"}});  // back
  EXPECT_TRUE(waitStatus(c, "path /start"));
}

TEST_F(Server, CookieFlagsStaticFilesAndRedirectOfPlainHttp) {
  start();
  auto page = wttest::httpsGet(port, "/gallery");
  ASSERT_EQ(page.status, 200) << page.error;
  ASSERT_EQ(page.setCookies.size(), 1u);
  const std::string& ck = page.setCookies[0];
  for (const char* flag : {"Secure", "HttpOnly", "SameSite=Strict"})
    EXPECT_NE(ck.find(flag), std::string::npos) << flag;
  // The name of the session cookie must not occur in the page, where scripts could read it.
  EXPECT_EQ(page.body.find("wtsid"), std::string::npos);
  EXPECT_EQ(wttest::httpsGet(port, "/styles.css").body, "body{}");
  // The first two name a file that does exist above the docroot, once plainly and once with the
  // dots percent-encoded. The others are a missing file and a broken escape.
  for (const char* bad : {"/../wt_config.xml", "/%2e%2e/wt_config.xml", "/nothing", "/%zz"})
    EXPECT_NE(wttest::httpsGet(port, bad).status, 200) << bad;
  EXPECT_EQ(wttest::httpsGet(port, "/gallery", "", "POST").status, 405);

  // Plain HTTP gets one redirect to the server's own address (the one the client reached),
  // whatever Host the request names.
  const std::string own = "Location: https://127.0.0.1:" + std::to_string(port) + "/gallery\r\n";
  const struct {
    const char* name;
    // Empty means that no Host line is sent at all.
    std::string host;
  } cases[] = {
      {"its own address", "127.0.0.1:" + std::to_string(port)},
      {"another host", "evil.example"},
      {"another port", "127.0.0.1:1"},
      {"no host", ""},
  };
  for (const auto& c : cases) {
    // A bare socket is used because the request has to reach the TLS port unencrypted.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /gallery HTTP/1.1\r\n" + (c.host.empty() ? std::string() : "Host: " + c.host + "\r\n") + "\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 301"), 0) << c.name << "\n" << got;
    // The expected address is the same in all four cases, so a forged Host can't steer the
    // redirect.
    EXPECT_NE(got.find(own), std::string::npos) << c.name << "\n" << got;
  }
}

TEST_F(Server, StopWhileConnectionsArrive) {
  // The listener rearms itself after every connection on whichever I/O thread took
  // it, while the stop closes it from another.
  start();
  std::atomic<bool> done{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 4; ++i)
    peers.emplace_back([&] {
      // Each peer connects and hangs up without a TLS handshake, so that the listener is kept busy
      // accepting.
      while (!done) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++connected;
        close(fd);
      }
    });
  // Makes sure that connections are really flowing before the stop. EXPECT and not ASSERT: an
  // early return would destroy threads that haven't been joined, which ends the process.
  EXPECT_TRUE(testkit::WaitFor([&] { return connected > 50; }));
  // The peers go on connecting during the stop, so done may be set only after it.
  server->stop();
  done = true;
  // The threads use done, connected and port by reference and must end before the test returns.
  for (auto& t : peers) t.join();
  EXPECT_FALSE(server->isRunning());
  EXPECT_FALSE(testkit::PortOpen(port));
  // Destroying the server is part of the test; TearDown then finds an empty pointer.
  server.reset();
}

TEST_F(Server, BadPeersGetClosedAndOtherSessionsGoOn) {
  start();
  // Opened before the bad peers and used again after them, to show that their closes don't touch
  // it.
  Client good;
  ASSERT_TRUE(good.open(port, "/gallery"));
  // Each case gets its own client, because the server is expected to close the connection. The
  // frame of 100000 spaces is over the 65536 bytes set in start(); the deep JSON is well formed,
  // with 100 nested arrays.
  struct Case {
    const char* what;
    std::function<void(Client&)> act;
  } cases[] = {
      {"bad JSON", [](Client& c) { c.sendText("{not json"); }},
      {"deep JSON", [](Client& c) { c.sendText(std::string(100, '[') + std::string(100, ']')); }},
      {"wrong token", [](Client& c) { c.sendRaw({{"t", "ev"}, {"tok", "nope"}, {"id", "x"}, {"s", "click"}}); }},
      {"oversized frame", [](Client& c) { c.sendText(std::string(100000, ' ')); }},
      {"unknown type", [](Client& c) { c.sendRaw({{"t", "boom"}}); }},
  };
  for (auto& k : cases) {
    Client bad;
    ASSERT_TRUE(bad.open(port, "/gallery")) << k.what;
    k.act(bad);
    EXPECT_TRUE(bad.waitFor([&]() { return bad.closed(); })) << k.what;
  }
  good.click(good.find("button", "Count"));
  EXPECT_TRUE(waitStatus(good, "1"));

  // A WebSocket from a foreign page is refused before it opens.
  auto page = wttest::httpsGet(port, "/gallery");
  // Only the part before the first ';' goes back, the cookie's name and value without its flags.
  // With a real session cookie it is the Origin that is left as the reason for the 403.
  auto r = wttest::httpsGet(port, "/_wt/ws", page.setCookies[0].substr(0, page.setCookies[0].find(';')), "GET", "",
                            {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"},
                             {"Origin", "https://evil.example"}});
  EXPECT_EQ(r.status, 403);
  // A body past the request limit: a clear status, the connection closes.
  auto big = wttest::httpsGet(port, "/gallery", "", "POST", std::string(200000, 'x'));
  // (the client may still be writing when the answer and the close come)
  EXPECT_TRUE(big.status == 413 || (big.status == 0 && !big.error.empty())) << big.status;
}

TEST_F(Server, WeakDhParametersAreNotLoaded) {
  std::string dh = wttest::makeDhParams(root.path(), 512, "dh512.pem");
  // The message is written while the server starts, so the capture has to begin before start().
  testing::internal::CaptureStderr();
  start("", dh);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignored: 512 bits is weak"), std::string::npos) << err;
  Client c;
  // The server still starts and takes TLS connections, without the parameters it ignored.
  EXPECT_TRUE(c.open(port, "/gallery"));
}

TEST_F(Server, DownloadGoesToItsOwnSessionOnly) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  std::string href = c.node(c.find("anchor", "Download"))->props.value("href", "");
  ASSERT_EQ(href.compare(0, 9, "/_wt/res/"), 0) << href;
  // The cookie of the session that made the link is what opens it; the checks below repeat the
  // request without it.
  auto r = wttest::httpsGet(port, href, c.cookie());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "report body\n");
  // The plain name replaces each byte outside ASCII by an underscore: "ü" has two bytes in UTF-8
  // and gives "__", the euro sign has three and gives "___". The second form keeps the full name,
  // percent-encoded.
  EXPECT_EQ(r.headers["content-disposition"],
            "attachment; filename=\"Bericht __ber ___.txt\"; filename*=UTF-8''Bericht%20%C3%BCber%20%E2%82%AC.txt");
  EXPECT_EQ(wttest::httpsGet(port, href).status, 404);  // no cookie
  Client other;
  ASSERT_TRUE(other.open(port, "/gallery"));
  // A made-up session id gets the same 404 as no cookie, even while another session is open.
  EXPECT_EQ(wttest::httpsGet(port, href, "wtsid=" + std::string(64, 'a')).status, 404);
}
