// Session keys and places as an attacker meets them: a cookie the server did not give, the
// key of a page that logged in, a resource URL of another session, floods of sessions that
// never log in.
#include <Wt/WApplication.h>
#include <Wt/WResource.h>
#include <Wt/WServer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace Wt;
using wttest::Client;

namespace {

class Export : public WResource {
 public:
  using WResource::WResource;
  ~Export() override { beingDeleted(); }
  void handleRequest(const Http::Request&, Http::Response& r) override {
    r.setMimeType("text/plain; charset=utf-8");
    r.out() << "incidents\n";
  }
};

// A page with a log-in button and an export.
class Door : public WApplication {
 public:
  explicit Door(const WEnvironment& env) : WApplication(env) {
    state_ = new WText("out", root());
    auto* login = new WPushButton("Log in", root());
    login->clicked().connect(this, [this] {
      changeSessionId();
      state_->setText("in");
    });
    auto* report = new Export(this);
    new WAnchor(report->url(), "Export", root());
  }

 private:
  WText* state_;
};

struct Sessions : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<WServer> server;
  int port = 0;

  void start(const std::string& extra = "") {
    server.reset(new WServer());
    wttest::configureHttpsServer(*server, root.path(), 4,
                                 "<session-limit>8</session-limit><disconnect-timeout>30</disconnect-timeout>"
                                 "<idle-timeout>60</idle-timeout>" + extra);
    server->addEntryPoint(Application, [](const WEnvironment& env) { return new Door(env); }, "/door");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
  }
  void TearDown() override {
    if (server) server->stop();
  }

  static std::string cookieOf(const wttest::HttpResult& r) {
    for (auto& c : r.setCookies)
      if (c.compare(0, 6, "wtsid=") == 0) return c.substr(0, c.find(';'));
    return "";
  }
  // Logs the page in: the click, then the page's fetch of its new key, as the renderer
  // runs the script. The new cookie, or "" when the fetch failed.
  std::string logIn(Client& c, wttest::HttpResult* answer = nullptr) {
    const size_t before = c.scripts().size();
    c.click(c.find("button", "Log in"));
    if (!c.waitFor([&] { return c.scripts().size() > before; })) return "";
    const std::string js = c.scripts().back();
    const size_t at = js.find("/_wt/key/");
    if (at == std::string::npos) return "";
    const std::string url = js.substr(at, js.find('\'', at) - at);
    auto r = wttest::httpsGet(port, url, c.cookie(), "POST", "",
                              {{"X-Wt-Token", c.token()}, {"Origin", "https://127.0.0.1:" + std::to_string(port)}});
    if (answer) *answer = r;
    return r.status == 204 ? cookieOf(r) : "";
  }
};

}  // namespace

TEST_F(Sessions, APlantedCookieIsNotTakenUp) {
  start();
  const std::string planted = "wtsid=" + std::string(64, 'a');
  auto r = wttest::httpsGet(port, "/door", planted);
  ASSERT_EQ(r.status, 200);
  const std::string given = cookieOf(r);
  ASSERT_FALSE(given.empty());
  EXPECT_NE(given, planted);
  // A key the server gave (another tab of the same browser) is kept.
  auto again = wttest::httpsGet(port, "/door", given);
  EXPECT_EQ(cookieOf(again), given);
}

TEST_F(Sessions, LogInGivesANewKeyAndTheOldOneNoLongerReachesTheSession) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/door"));
  const std::string href = c.node(c.find("anchor", "Export"))->props.value("href", "");
  const std::string known = c.cookie();  // what an attacker planted or learnt before the log-in
  EXPECT_EQ(wttest::httpsGet(port, href, known).status, 200);
  wttest::HttpResult answer;
  const std::string fresh = logIn(c, &answer);
  ASSERT_FALSE(fresh.empty()) << answer.status;
  EXPECT_NE(fresh, known);
  EXPECT_TRUE(c.waitFor([&] { return c.textOf(c.find("text")) == "in"; }));
  EXPECT_EQ(wttest::httpsGet(port, href, known).status, 404);
  EXPECT_EQ(wttest::httpsGet(port, href, fresh).status, 200);
  // The ticket served once; a wrong token or ticket gets nothing.
  const std::string js = c.scripts().back();
  const size_t at = js.find("/_wt/key/");
  const std::string url = js.substr(at, js.find('\'', at) - at);
  EXPECT_EQ(wttest::httpsGet(port, url, fresh, "POST", "", {{"X-Wt-Token", c.token()}}).status, 403);
  EXPECT_EQ(wttest::httpsGet(port, "/_wt/key/00", known, "POST", "", {{"X-Wt-Token", c.token()}}).status, 403);
}

TEST_F(Sessions, AResourceUrlOfAnotherSessionIsNotServed) {
  start();
  Client victim, attacker;
  ASSERT_TRUE(victim.open(port, "/door"));
  ASSERT_TRUE(attacker.open(port, "/door"));
  const std::string href = victim.node(victim.find("anchor", "Export"))->props.value("href", "");
  const std::string own = attacker.node(attacker.find("anchor", "Export"))->props.value("href", "");
  ASSERT_EQ(href.compare(0, 9, "/_wt/res/"), 0) << href;
  // The id alone, or with another secret, even with the victim's own cookie (a planted one).
  const std::string id = href.substr(0, href.rfind('/'));
  for (const std::string& guess : std::vector<std::string>{id, id + "/", id + "/" + std::string(32, '0'),
                                   id + own.substr(own.rfind('/'))})
    EXPECT_EQ(wttest::httpsGet(port, guess, victim.cookie()).status, 404) << guess;
  EXPECT_EQ(wttest::httpsGet(port, href, attacker.cookie()).status, 404);
  EXPECT_EQ(wttest::httpsGet(port, href, victim.cookie()).status, 200);
}

TEST_F(Sessions, SessionsWithoutLogInMakeRoomAndEndSoon) {
  start("<prelogin-sessions-per-address>3</prelogin-sessions-per-address><prelogin-timeout>2</prelogin-timeout>");
  Client admin, early;
  ASSERT_TRUE(admin.open(port, "/door"));
  ASSERT_FALSE(logIn(admin).empty());
  ASSERT_TRUE(early.open(port, "/door"));
  // A flood of pages that never log in, far past the session limit: each is answered.
  int answered = 0;
  for (int i = 0; i < 30; ++i) answered += wttest::httpsGet(port, "/door").status == 200;
  EXPECT_EQ(answered, 30);
  EXPECT_TRUE(early.waitFor([&] { return early.gone(); }));  // made room
  // A new page still opens and logs in, and the logged-in one lives on.
  Client late;
  ASSERT_TRUE(late.open(port, "/door"));
  ASSERT_FALSE(logIn(late).empty());
  // An idle page that did not log in ends after its time-out; the logged-in ones stay.
  Client idle;
  ASSERT_TRUE(idle.open(port, "/door"));
  EXPECT_TRUE(idle.waitFor([&] { return idle.gone(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(admin.gone());
  const size_t before = admin.scripts().size();
  admin.click(admin.find("button", "Log in"));
  EXPECT_TRUE(admin.waitFor([&] { return admin.scripts().size() > before; }));
}

// Another local account (nobody, through setpriv) opens pages far past the session limit;
// every one is answered, from its own places: root's log-in page stays open and logs in.
TEST_F(Sessions, AFloodOfAnotherLocalAccountLeavesALogInPageOpen) {
  start();
  Client admin;
  ASSERT_TRUE(admin.open(port, "/door"));
  testkit::Process flood;
  const std::string script = "for i in $(seq 40); do curl -sk -o /dev/null -w '%{http_code}\\n' https://127.0.0.1:" +
                             std::to_string(port) + "/door; done";
  ASSERT_TRUE(flood.Start("/usr/bin/setpriv", {{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                                                script},
                                               {},
                                               "",
                                               root.path() + "/flood.log"}));
  ASSERT_EQ(flood.Wait(std::chrono::seconds(120)), 0) << flood.Output();
  const std::string out = flood.Output();
  int answered = 0;
  for (size_t at = 0; (at = out.find("200\n", at)) != std::string::npos; at += 4) ++answered;
  EXPECT_EQ(answered, 40) << out;
  EXPECT_FALSE(admin.gone());
  ASSERT_FALSE(logIn(admin).empty());
  EXPECT_TRUE(admin.waitFor([&] { return admin.textOf(admin.find("text")) == "in"; }));
}

TEST_F(Sessions, LoggedInSessionsUpToTheLimitThen503) {
  start();
  std::vector<std::unique_ptr<Client>> in;
  for (int i = 0; i < 8; ++i) {
    in.emplace_back(new Client());
    ASSERT_TRUE(in.back()->open(port, "/door"));
    ASSERT_FALSE(logIn(*in.back()).empty());
  }
  auto r = wttest::httpsGet(port, "/door");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Too many sessions; try again later.\n");
}
