// The web console on the store of the scanning service's test world (service_world.h):
// a user "two" at level 2, webconsole -d with the plug-in installed in the world's root,
// and what the pages' tests ask of the protocol test client.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "service_world.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

namespace worldconsole {

using namespace std::chrono_literals;
using wttest::Client;

// Reads the first run of digits, so "ab12" gives 12. Sorting by this number puts "ab9" before
// "ab12", which sorting as text would not. An id without a digit throws.
inline long IdNumber(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }

class Console {
 public:
  // process_ stays null until Start has come as far as creating it, so a Console whose Start
  // failed early has nothing to stop.
  ~Console() {
    if (process_) process_->Stop();
    delete process_;
  }
  // Adds the user and starts the web console; false with error() set when that fails.
  bool Start(scansvctest::ServiceWorld& world) {
    testkit::StoreConsole rc;
    if (!rc.Connect(world.store_.program())) return Fail("store console");
    const std::string user = "/KVD_1.0/Security/Users/two/";
    if (rc.sync()->CreateGroup(user.c_str()) != 0) return Fail("user group");
    // Only the group was created, yet UserLevel is awaited before it is written below: the store
    // side has to bring the variable up first, and "-" counts as not there yet.
    if (!testkit::WaitFor([&] { return rc.Value(user + "UserLevel") != "-"; }, 30s)) return Fail("user level");
    if (rc.sync()->SetPasswordValue((user + "Password").c_str(), "pw-two", 0) != 0 ||
        rc.SetUInt32(user + "UserLevel", 2) != 0)
      return Fail("user");
    dir_ = world.root_ / "WebConsole";
    if (!testkit::InstallPrograms(dir_, {"webconsole"})) return Fail("install");
    // The bundles go beside the program, in the directory that is also its working directory.
    for (const char* f : {"localizedtext.xml", "localizedtext_ru.xml", "localizedtext_fr.xml"})
      if (!testkit::CopyFile(testkit::BuildFile(f), dir_ + "/" + f)) return Fail(f);
    if (system(("cp -r '" + std::string(VXL_WC_SOURCE_DIR) + "/root' '" + dir_ + "/root'").c_str()) != 0)
      return Fail("document root");
    testkit::WriteFile(dir_ + "/wt_config.xml",
                       "<wt-config><threads>4</threads><disconnect-timeout>5</disconnect-timeout></wt-config>");
    wttest::makeCertificate(dir_);
    wttest::makeDhParams(dir_, 512, "dh512.pem");
    // Chosen before the launch, because the number goes into the arguments; OpenPage connects to
    // the same one.
    port_ = testkit::FreePort();
    // Kept in the member before the launch, so Output() and the destructor can reach the process
    // even when a later step fails.
    process_ = new testkit::Process();
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port_)};
    o.cwd = dir_;
    o.env = {{"KVD_LOCAL_ADDRESS", world.store_.Address()},
             {"KVD_REMOTE_ADDRESS", world.store_.Remote()},
             {"KVD_WC_CONNECT_PAUSE_MS", "50"}};
    if (!process_->Start(dir_ + "/webconsole", o)) return Fail("webconsole start");
    // A process that exits early ends the wait at once instead of using up the 30 seconds. The
    // wait's own result is not needed, since the port is tested again next.
    testkit::WaitFor([&] { return testkit::PortOpen(port_) || !process_->Running(); }, 30s);
    // Fail always returns false, so this one expression both records the program's output and
    // gives the failing result.
    return testkit::PortOpen(port_) || Fail("webconsole: " + process_->Output());
  }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  int port() const { return port_; }
  std::string Output() { return process_ ? process_->Output() : ""; }

  // Logs in as "two" and clicks the first host's tree entry, then waits for a widget of
  // the page (of that kind and text).
  ::testing::AssertionResult OpenPage(Client& c, const std::string& entry, const std::string& markerKind,
                                      const std::string& marker) {
    std::string err;
    if (!c.open(port_, "/admin", &err)) return ::testing::AssertionFailure() << err;
    std::string d;
    std::vector<std::string> edits;
    if (!c.waitFor([&] {
          d = c.find("dialog", "Login");
          // The condition runs again on each poll. Without the clear, ids from earlier polls would
          // pile up and the count could go past 2 and never match.
          edits.clear();
          if (d.empty() || !c.visible(d)) return false;
          // Climbs from each visible line edit through its parents and keeps those that have the
          // dialog above them, so edits elsewhere on the page do not count. A parent that is not
          // known ends the climb.
          for (auto& n : c.all("lineedit"))
            if (c.visible(n.id))
              for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
                if (p == d) edits.push_back(n.id);
          return edits.size() == 2;
        }, 15s))
      return ::testing::AssertionFailure() << "no login: " << Dump(c);
    // The user name goes into the edit with the lower number and the password into the other, so
    // this order decides which field gets which text.
    std::sort(edits.begin(), edits.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
    c.type(edits[0], "two");
    c.type(edits[1], "pw-two");
    c.event(d, "enter");
    // A visible "Quarantine" text is the sign that the login went through and the tree is drawn;
    // entries are looked up only after that.
    if (!c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s))
      return ::testing::AssertionFailure() << "no tree: " << Dump(c);
    std::string item;
    // An entry already marked selected is passed over. The loop does not stop at a match, so with
    // several the last one in the client's order is clicked.
    for (auto& n : c.all("text"))
      if (c.textOf(n.id) == entry && c.visible(n.id) && n.props.value("cls", "").find("selected") == std::string::npos)
        item = n.id;
    if (item.empty()) return ::testing::AssertionFailure() << "no entry " << entry << ": " << Dump(c);
    c.click(item);
    // The marker has to come first: before the page exists there is no "Running" button either,
    // and the next wait would end too early.
    if (!c.waitFor([&] { return !Shown(c, markerKind, marker).empty(); }, 15s))
      return ::testing::AssertionFailure() << "no page " << entry << ": " << Dump(c);
    // A window page reads its window once it is first shown: its button reads "Running" until
    // that read ends.
    if (!c.waitFor([&] { return Shown(c, "button", "Running").empty(); }, 60s))
      return ::testing::AssertionFailure() << "the first read of " << entry << " did not end: " << Dump(c);
    return ::testing::AssertionSuccess();
  }

  // One line per visible widget, as kind:id:text, leaving out plain containers; used to show the
  // page's state in failure messages.
  static std::string Dump(Client& c) {
    std::string out;
    for (auto& n : c.all())
      if (c.visible(n.id) && n.kind != "container")
        out += n.kind + ":" + n.id + ":" + c.textOf(n.id) +
               (n.kind == "messagebox" ? " " + n.props.value("text", "") : "") + "\n";
    return out;
  }
  // The text must match exactly. The empty string means nothing visible matched, which is what the
  // waits above test for.
  static std::string Shown(Client& c, const std::string& kind, const std::string& text) {
    for (auto& n : c.all(kind))
      if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
    return "";
  }
  // The shown widgets of a kind in the order they were made (and, with text, of that text).
  static std::vector<std::string> All(Client& c, const std::string& kind, const std::string& text = "") {
    std::vector<std::string> out;
    for (auto& n : c.all(kind))
      if (c.visible(n.id) && (text.empty() || c.textOf(n.id) == text)) out.push_back(n.id);
    std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
    return out;
  }
  // A missing widget and one without items both give an empty list.
  static std::vector<std::string> Items(Client& c, const std::string& id) {
    std::vector<std::string> out;
    auto n = c.node(id);
    if (n && n->props.contains("items"))
      for (auto& i : n->props["items"]) out.push_back(i.get<std::string>());
    return out;
  }
  // False also when the widget is gone or carries no "v", so a false result alone does not prove
  // an unticked box.
  static bool Checked(Client& c, const std::string& id) { return c.node(id) && c.node(id)->props.value("v", false); }
  static std::string Value(Client& c, const std::string& id) {
    auto n = c.node(id);
    return n ? n->props.value("v", std::string()) : "";
  }
  // The shown table's rows, each cell's text (hidden columns give "").
  static std::vector<std::vector<std::string>> Rows(Client& c) {
    std::vector<std::vector<std::string>> out;
    for (auto& n : c.all("itemview")) {
      // The navigation tree is an itemview as well and is told apart by its class. Rows of several
      // visible tables would follow one another in the result.
      if (!c.visible(n.id) || n.props.value("cls", "").find("treeview") != std::string::npos) continue;
      for (auto& row : n.props["rows"]) {
        std::vector<std::string> cells;
        // A string is the id of the cell's widget. Anything else still adds an empty cell, so
        // column indexes stay the same for every row.
        for (auto& id : row["c"]) cells.push_back(id.is_string() ? CellText(c, id.get<std::string>()) : "");
        out.push_back(cells);
      }
    }
    return out;
  }
  // Searches depth first and returns the first text that is not empty. A cell holding an empty
  // text followed by "abc" therefore gives "abc". A text widget answers for itself, and its
  // children are not searched.
  static std::string CellText(Client& c, const std::string& w) {
    auto n = c.node(w);
    if (!n) return "";
    if (n->kind == "text") return c.textOf(w);
    for (auto& k : n->kids) {
      std::string t = CellText(c, k);
      if (!t.empty()) return t;
    }
    return "";
  }
  // The first visible table, by the same test that Rows uses to leave out the tree.
  static std::string ItemView(Client& c) {
    for (auto& n : c.all("itemview"))
      if (c.visible(n.id) && n.props.value("cls", "").find("treeview") == std::string::npos) return n.id;
    return "";
  }
  // The last download address a script of the session named.
  static std::string ResourceUrl(Client& c) {
    const std::vector<std::string> scripts = c.scripts();
    // Goes from the newest script back, so an address from an earlier download is not returned
    // while a later one exists.
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
      const std::size_t p = it->find("/_wt/res/");
      // The address ends before the next single quote: from f('/_wt/res/7') it takes /_wt/res/7.
      if (p != std::string::npos) return it->substr(p, it->find('\'', p) - p);
    }
    return "";
  }
  // Answers the message box shown now or within a short while; false when none shows.
  static bool AnswerIfAsked(Client& c, const std::string& button) {
    std::string box;
    // The result is left unused because box tells the same. When no box comes, the call takes the
    // full 3 seconds.
    c.waitFor([&] {
      for (auto& n : c.all("messagebox"))
        if (c.visible(n.id)) box = n.id;
      return !box.empty();
    }, 3s);
    if (box.empty()) return false;
    // The page may have a button with the same text, so the button counts only if the box is among
    // its parents.
    for (auto& n : c.all("button"))
      if (c.textOf(n.id) == button && c.visible(n.id))
        for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
          if (p == box) {
            c.click(n.id);
            // True only once the box has gone, so the caller can go on with the page.
            return c.waitFor([&] { return !c.visible(box); });
          }
    // The box is shown but has no such button; it stays open.
    return false;
  }

 private:
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  testkit::Process* process_ = nullptr;
  std::string dir_, error_;
  int port_ = 0;
};

}  // namespace worldconsole
