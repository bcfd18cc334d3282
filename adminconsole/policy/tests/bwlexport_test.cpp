// The lists' download runs on a server thread while the session changes the lists: every
// answer is the file form of one state the page showed.
#include <gtest/gtest.h>

#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <wttest/client.h>

#include <atomic>
#include <thread>
#include <vector>

#include "adminconsole/policy/antispamwidget.h"
#include "testkit/testkit.h"

using namespace Wt;

namespace {

// A page with the lists alone; without a store the reads fail and the lists start empty.
// Without the console's texts the captions show as their unresolved keys.
class Host : public WApplication {
 public:
  explicit Host(const WEnvironment& env) : WApplication(env) {
    auto* owner = new ADMIN_WC::ViewWidget(false);
    root()->addWidget(owner);
    ADMIN_WC::NodeData node;
    node.type = 4;
    node.path = "Profiles/Default/Antispam";
    owner->addWidget(new ADMIN_WC::BWLWidget(node, ADMIN_WC::MSSettingsClient(), owner, false));
  }
};

// Takes the number from the first digit on, so ids compare by value; as text, an id ending in 10
// would sort before one ending in 9. An id without a digit makes substr throw.
long IdNumber(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }

}  // namespace

// Gets the download address by clicking Export once, then lets two threads fetch it repeatedly
// while the main thread adds 40 entries. Afterwards one more fetch is compared with the full
// expected text.
TEST(BWLExport, DownloadsWhileTheListsChange) {
  testkit::TempRoot root;
  std::string cert = wttest::makeCertificate(root.path());
  std::string cfg = root.path() + "/wt_config.xml";
  // Several server threads are needed for a download to be answered while the session is handling
  // an event.
  testkit::WriteFile(cfg, "<wt-config><threads>4</threads><session-limit>4</session-limit></wt-config>");
  ::mkdir((root.path() + "/docroot").c_str(), 0700);
  std::vector<std::string> args = {"", "--config", cfg, "--docroot", root.path() + "/docroot",
                                   "--https-address", "127.0.0.1", "--https-port", "0",
                                   "--ssl-certificate", cert, "--ssl-private-key", cert};
  // The pointers refer to the strings in args, so args must not change or go away while argv is in
  // use.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  WServer server;
  server.setServerConfiguration(static_cast<int>(argv.size()), argv.data());
  server.addEntryPoint(Application, [](const WEnvironment& env) { return new Host(env); }, "/lists");
  ASSERT_TRUE(server.start());
  // The server was started with port 0, so the port actually chosen is known only now.
  const int port = server.httpPort();

  wttest::Client c;
  ASSERT_TRUE(c.open(port, "/lists"));
  const std::string enable = c.find("checkbox", "??Enable??");
  c.setChecked(enable, true);
  c.event(enable, "change");
  // Counted before the click, so that the wait below ends on a script that arrived after it.
  std::size_t before = c.scripts().size();
  c.click(c.find("button", "??Export??"));
  ASSERT_TRUE(c.waitFor([&] { return c.scripts().size() > before; }));
  const std::string js = c.scripts().back();
  const std::size_t at = js.find("/_wt/res/");
  ASSERT_NE(at, std::string::npos) << js;
  // The address runs from the resource path up to the apostrophe that closes the script's string.
  const std::string url = js.substr(at, js.find('\'', at) - at);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, fetched{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto r = wttest::httpsGet(port, url, c.cookie());
        // Whole lines only, each a black-list entry added in order.
        const std::string& b = r.body;
        // An empty body is valid, as fetching starts before the first addition. A single character
        // is rejected before the comparison, where size() - 2 would wrap around.
        if (r.status != 200 || (!b.empty() && b.size() < 2) || (!b.empty() && b.compare(b.size() - 2, 2, "\r\n") != 0))
          ++bad;
        ++fetched;
      }
    });
  std::vector<std::string> edits;
  for (auto& n : c.all("lineedit")) edits.push_back(n.id);
  std::vector<std::string> adds;
  for (auto& n : c.all("button"))
    if (c.textOf(n.id) == "??Add??") adds.push_back(n.id);
  ASSERT_EQ(edits.size(), 1u);
  ASSERT_EQ(adds.size(), 2u);
  // Both Add buttons carry the same caption. In numeric id order the first one belongs to the
  // black list, whose entries are exported with a leading "-".
  std::sort(adds.begin(), adds.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
  std::string expect;
  for (int i = 0; i < 40; ++i) {
    // Numbers 100 to 139 all have three digits, so sorting the entries as text gives the same
    // order as adding them.
    const std::string entry = "sender" + std::to_string(100 + i) + "@example.com";
    c.type(edits[0], entry);
    c.click(adds[0]);
    expect += "-" + entry + "\r\n";
  }
  auto lists = c.all("selectionbox");
  ASSERT_FALSE(lists.empty());
  // The clicks take effect in the client's copy of the page only as answers arrive, so the test
  // waits until all 40 rows are there.
  ASSERT_TRUE(c.waitFor([&] {
    auto n = c.node(lists.front().id);
    return n && n->props.contains("items") && n->props["items"].size() == 40;
  })) << "the additions did not arrive";
  // Without enough completed fetches, a count of zero bad answers would prove nothing.
  ASSERT_TRUE(testkit::WaitFor([&] { return fetched > 10; }, std::chrono::seconds(20)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(wttest::httpsGet(port, url, c.cookie()).body, expect);
  server.stop();
}
