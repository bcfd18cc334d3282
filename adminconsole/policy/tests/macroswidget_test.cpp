// The macro editor in a page served by the UI layer, driven through the protocol client.
#include <gtest/gtest.h>

#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <wttest/client.h>

#include <atomic>
#include <vector>

#include "adminconsole/policy/macros.h"
#include "adminconsole/policy/macroswidget.h"
#include "testkit/testkit.h"

using namespace Wt;
using ADMIN_WC::MacrosWidget;
using ADMIN_WC::ViewWidget;

namespace {

std::atomic<ViewWidget*> g_owner{nullptr};
std::atomic<MacrosWidget*> g_macros{nullptr};
std::atomic<bool> g_readOnly{false};

// An owner page holding the editor, a button that switches the macros to the update set
// and one that shows the editor's text.
class Host : public WApplication {
 public:
  explicit Host(const WEnvironment& env) : WApplication(env) {
    status = new WText("idle", PlainText, root());
    auto* owner = new ViewWidget(false);
    root()->addWidget(owner);
    auto* m = new MacrosWidget(owner, g_readOnly.load(), 0xFFFF);
    owner->addWidget(m);
    m->SetText("ab");
    auto* update = new WPushButton("Update set", root());
    update->clicked().connect(this, [m]() { m->SetMacros(0x8007); });
    auto* show = new WPushButton("Show", root());
    show->clicked().connect(this, [this, m, owner]() {
      status->setText(m->GetText().toUTF8() + (owner->IsChanged() ? " changed" : " unchanged"));
    });
    g_owner = owner;
    g_macros = m;
  }
  WText* status;
};

struct MacrosPage : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<WServer> server;
  int port = 0;

  void start() {
    std::string cert = wttest::makeCertificate(root.path());
    std::string cfg = root.path() + "/wt_config.xml";
    testkit::WriteFile(cfg, "<wt-config><threads>2</threads><session-limit>4</session-limit></wt-config>");
    ::mkdir((root.path() + "/docroot").c_str(), 0700);
    std::vector<std::string> args = {"", "--config", cfg, "--docroot", root.path() + "/docroot",
                                     "--https-address", "127.0.0.1", "--https-port", "0",
                                     "--ssl-certificate", cert, "--ssl-private-key", cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    server.reset(new WServer());
    server->setServerConfiguration(static_cast<int>(argv.size()), argv.data());
    server->addEntryPoint(Application, [](const WEnvironment& env) { return new Host(env); }, "/macros");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // The editor's button: the only one that is neither "Show" nor "Update set".
  static std::string insertButton(wttest::Client& c) {
    for (const auto& b : c.all("button"))
      if (b.id != c.find("button", "Show") && b.id != c.find("button", "Update set")) return b.id;
    return std::string();
  }
  static std::vector<std::string> items(wttest::Client& c) {
    auto n = c.node(c.find("combobox"));
    std::vector<std::string> out;
    if (n && n->props.contains("items"))
      for (const auto& i : n->props["items"]) out.push_back(i.get<std::string>());
    return out;
  }
};

}  // namespace

TEST_F(MacrosPage, OffersTheMaskAndInsertsAtTheCaret) {
  start();
  wttest::Client c;
  ASSERT_TRUE(c.open(port, "/macros"));
  // Without the console's texts the labels are the message keys, shown unresolved.
  auto all = items(c);
  ASSERT_EQ(all.size(), 16u);
  EXPECT_NE(all.front().find("MacrosApplicationName"), std::string::npos);
  EXPECT_NE(all.back().find("MacrosUpdateDateTime"), std::string::npos);

  const std::string status = c.find("text", "idle");
  c.click(c.find("button", "Show"));
  ASSERT_TRUE(c.waitFor([&] { return c.textOf(status) == "ab unchanged"; }));

  // Insert runs the slot with the macro as a string literal and marks the owner edited.
  c.select(c.find("combobox"), 2);
  std::size_t before = c.scripts().size();
  c.click(insertButton(c));
  ASSERT_TRUE(c.waitFor([&] { return c.scripts().size() > before; }));
  std::string js = c.scripts().back();
  EXPECT_NE(js.find("('%ScanResult%', null)"), std::string::npos) << js;
  EXPECT_NE(js.find("selectionStart == '0'"), std::string::npos) << js;
  // The browser's edit arrives with the next event, as the renderer sends it.
  c.type(c.find("textarea"), "a%ScanResult%b");
  c.click(c.find("button", "Show"));
  ASSERT_TRUE(c.waitFor([&] { return c.textOf(status) == "a%ScanResult%b changed"; }));

  // Another mask rebuilds the list.
  c.click(c.find("button", "Update set"));
  ASSERT_TRUE(c.waitFor([&] { return items(c).size() == 4; }));
  auto upd = items(c);
  EXPECT_NE(upd[1].find("MacrosNewLine"), std::string::npos);
  EXPECT_NE(upd[3].find("MacrosUpdateDateTime"), std::string::npos);
}

TEST_F(MacrosPage, ReadOnlyDisablesEveryControl) {
  g_readOnly = true;
  start();
  wttest::Client c;
  ASSERT_TRUE(c.open(port, "/macros"));
  g_readOnly = false;
  for (const char* kind : {"combobox", "textarea"}) {
    auto n = c.node(c.find(kind));
    ASSERT_TRUE(n) << kind;
  }
  ASSERT_TRUE(g_macros.load());
  EXPECT_FALSE(g_macros.load()->isEnabled());
  // A forged Insert on the disabled editor runs nothing and marks nothing.
  std::size_t before = c.scripts().size();
  c.select(c.find("combobox"), 1);
  c.click(insertButton(c));
  const std::string status = c.find("text", "idle");
  c.click(c.find("button", "Show"));
  ASSERT_TRUE(c.waitFor([&] { return c.textOf(status) == "ab unchanged"; }));
  EXPECT_EQ(c.scripts().size(), before);
}
