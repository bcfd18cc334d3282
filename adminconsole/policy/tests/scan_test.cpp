// What the anti-spam and notification templates pages save, as the scanning service
// then acts on it: the scanning service's own test world (the store with the default
// settings, the engine stand-in with libclamav and a loopback spamd, comphost, reqqueue,
// scansvc), webconsole -d with the plug-in on the same store, the pages driven through
// the protocol test client and messages scanned through the components host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "records/data_info.h"
#include "cnx_files.h"
#include "service_world.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "world_console.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using namespace scansvctest;
using namespace VXLCORE;
using componenttest::Bytes;
using vxl::com::ComPtr;
using wttest::Client;

namespace {

using worldconsole::Console;

const std::string kAntispam = kProfiles + "Default/Antispam/";
const std::string kNotif = kSettings + "Notifications/";

template <class R>
R Load(BSTR b) {
  R r;
  LoadDataInfoFromBSTR(b, r);
  return r;
}

// What a scan of one message or file answered.
struct Scan {
  HRESULT hr = E_FAIL;
  int spam = -1;
  int virus = -1;
  std::string subject;
};

class PolicyScans : public ::testing::Test {
 protected:
  // The filtering-rules component itself in the components host, in place of the world's
  // scripted one, so that the filters the page saves are the ones that decide.
  static bool UseRulecheck() {
    testkit::Process::Options o;
    o.args = {testkit::BuildFile("librulecheck.so")};
    testkit::Process reg(testkit::BuildFile("vxlregmodule"), o);
    return reg.Wait(std::chrono::seconds(30)) == 0;
  }
  static void SetUpTestSuite() {
    world_ = new ServiceWorld();
    console_ = new Console();
    // The demo gambling database beside the world's own.
    std::vector<std::string> gamble;
    const std::string demo = testkit::ReadFile(std::string(VXL_SOURCE_DIR) + "/scanservice/urlfilter/demo/gamble.txt");
    for (std::size_t p = 0, e; p < demo.size(); p = e + 1) {
      e = demo.find('\n', p);
      if (e == std::string::npos) e = demo.size();
      if (e > p) gamble.push_back(demo.substr(p, e - p));
    }
    if (!world_->Prepare())
      error_ = world_->error();
    else if (!UseRulecheck())
      error_ = "librulecheck.so not registered";
    else if (gamble.empty() || !cnxtest::MakeDatabase(world_->root_ / "cnx/gamble.cnx", "gamble", gamble))
      error_ = "gamble database";
    else if (!world_->StartScanService())
      error_ = world_->error();
    else if (!console_->Start(*world_))
      error_ = console_->error();
    else
      started_ = true;
  }
  static void TearDownTestSuite() {
    delete console_;
    console_ = nullptr;
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << error_;
    ASSERT_TRUE(rc_.Connect(world_->store_.program()));
    host_ = componenttest::CreateHost();
    ASSERT_TRUE(host_);
    ASSERT_EQ(componenttest::Activate(host_.Get(), CLSID_VXLScanService, &svc_), S_OK);
  }

  // A message through ProceedDataInBuff: a mail for the spam check, a file for the virus check.
  Scan ScanMail(const std::string& from, const std::string& body) {
    // With a Date, as mail programs write it (spamd scores a mail without one as probable spam).
    return Run("From: " + from + "\r\nTo: carol@example.com\r\nDate: Fri, 01 Jan 2027 10:00:00 +0000\r\nSubject: hello\r\n\r\n" +
                   body + "\r\n",
               2, 4);
  }
  Scan ScanFile(const std::string& bytes) { return Run(bytes, 1, 8); }
  Scan Run(const std::string& bytes, int type, std::uint32_t mask) {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
    info.SetValue<sdpDataSource>(std::u16string(u"dave@example.com"));
    info.SetValue<sdpDataDestination>(std::u16string(u"carol@example.com"));
    info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(mask));
    DetailDataInfo details;
    details.SetValue<ddpFileName>(std::u16string(u"sample.com"));
    details.SetValue<ddpMessageSubject>(std::u16string(u"hello"));
    details.SetValue<ddpUrlIsUnicode>(false);
    CComBSTR data = Bytes(bytes);
    CComBSTR infoBytes = componenttest::RecordBytes(info);
    CComBSTR detailBytes = componenttest::RecordBytes(details);
    BSTR changed = nullptr, result = nullptr, updated = nullptr;
    UINT executed = 0;
    Scan s;
    s.hr = svc_->ProceedDataInBuff(data, &changed, infoBytes, detailBytes, &executed, &result, &updated);
    // A record holds only what the scans of the mask set.
    if (s.hr == S_OK) {
      const auto r = Load<ProceedResultInfo>(result);
      try {
        s.spam = r.GetValue<prpSpamResult>();
      } catch (...) {
      }
      try {
        s.virus = r.GetValue<prpVirusResult>();
      } catch (...) {
      }
      try {
        if (updated) s.subject = vxl::ToUtf8(Load<UpdatedDataInfo>(updated).GetValue<udpMessageSubject>());
      } catch (...) {
      }
    }
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
    return s;
  }
  // The action CheckURL answers for the URL (5 blocked, 2 passed, 6 trusted), as an HTTP filter asks.
  UINT CheckUrl(const std::string& url) {
    std::string ip(16, '\0');
    ip[0] = 2;
    CComBSTR remote = Bytes(ip);
    CComBSTR client(u"bob");
    CComBSTR server(u"alice");
    UINT action = 0;
    if (svc_->CheckURL(Bytes(url), 0, remote, client, server, &action) != S_OK) return 0;
    return action;
  }
  bool StoreHas(const std::string& path, const std::string& value) {
    return testkit::WaitFor([&] { return rc_.Value(path) == value; }, 10s);
  }
  // The scanning service reads a saved change when the store reports it, a little after
  // the write (late on a loaded machine): polls its answers until they are all as expected.
  static bool AnswersSettle(const std::function<bool()>& answers) { return testkit::WaitFor(answers, 60s, 200ms); }
  // CheckURL's actions for the URLs, for a message.
  std::string UrlActions(const std::vector<std::string>& urls) {
    std::string out;
    for (const auto& u : urls) out += u + " " + std::to_string(CheckUrl(u)) + "; ";
    return out;
  }

  static ServiceWorld* world_;
  static Console* console_;
  static std::string error_;
  static bool started_;
  testkit::StoreConsole rc_;
  componenttest::ComThread com_;
  ComPtr<IVXLComponentsHost> host_;
  ComPtr<IVXLScanService> svc_;
};
ServiceWorld* PolicyScans::world_ = nullptr;
Console* PolicyScans::console_ = nullptr;
std::string PolicyScans::error_;
bool PolicyScans::started_ = false;

const auto Dump = Console::Dump;
const auto Shown = Console::Shown;
const auto Items = Console::Items;
const auto Checked = Console::Checked;
const auto Value = Console::Value;
const auto AnswerIfAsked = Console::AnswerIfAsked;
std::vector<std::string> All(Client& c, const std::string& kind, const std::string& text = "") {
  return Console::All(c, kind, text);
}

}  // namespace

TEST_F(PolicyScans, AntispamListsSavedOnThePageDecideTheVerdict) {
  ASSERT_EQ(rc_.SetString(kAntispam + "AntispamBWL", ""), 0u);
  ASSERT_EQ(rc_.SetBoolean(kAntispam + "AntispamBWLEnable", false), 0u);
  ASSERT_EQ(rc_.SetBoolean(kAntispam + "AntispamEnable", true), 0u);
  // Before: a clean mail passes, GTUBE is spam, whoever sends it.
  EXPECT_EQ(ScanMail("Mallory <mallory@example.com>", "Hello Carol").spam, 0);
  EXPECT_GT(ScanMail("trent@example.com", enginetest::Gtube()).spam, 0);

  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Antispam", "checkbox", "Enable antispam"));
  auto edits = All(c, "lineedit");
  ASSERT_EQ(edits.size(), 3u) << Dump(c);  // prefix, redirect address, list entry
  auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 3u) << Dump(c);
  // "Certainly" and "Probably spam" add the prefix; "Unlikely spam" keeps its installed action
  // (it applies to every mail spamd scores in its range, a clean one too).
  const std::string unlikely = rc_.Value(kAntispam + "AntispamDefaultAction");
  for (std::size_t i = 0; i < 2; ++i) {
    c.select(combos[i], 1);  // "Add prefix to subject"
    c.event(combos[i], "change");
  }
  c.type(edits[0], "[list]");
  const std::string listSwitch = Shown(c, "checkbox", "Enable");
  ASSERT_FALSE(listSwitch.empty()) << Dump(c);
  c.setChecked(listSwitch, true);
  c.event(listSwitch, "change");
  // The page's entries in another case than the senders' addresses.
  auto adds = All(c, "button", "Add");
  ASSERT_EQ(adds.size(), 2u);
  auto lists = All(c, "selectionbox");
  ASSERT_EQ(lists.size(), 2u);
  c.type(edits[2], "MALLORY@example.com");
  c.click(adds[0]);
  ASSERT_TRUE(c.waitFor([&] { return Items(c, lists[0]).size() == 1; })) << Dump(c);
  c.type(edits[2], "Trent@Example.com");
  c.click(adds[1]);
  ASSERT_TRUE(c.waitFor([&] { return Items(c, lists[1]).size() == 1; })) << Dump(c);
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamBWL", "-MALLORY@example.com\r\n+Trent@Example.com")) << Dump(c);
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamBWLEnable", "true"));
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamSubjectPrefix", "[list]"));
  for (const char* range : {"Probably", "Exactly"})
    EXPECT_EQ(rc_.Value(kAntispam + "Antispam" + range + "Action"), "4") << range;
  EXPECT_EQ(rc_.Value(kAntispam + "AntispamDefaultAction"), unlikely);
  // The scanning service takes the saved values as the store reports them, one after
  // another and a little after the write: the answers below are waited for as a whole.
  ASSERT_TRUE(AnswersSettle([&] {
    const Scan black = ScanMail("Mallory <mallory@example.com>", "Hello Carol");
    const Scan white = ScanMail("trent@example.com", enginetest::Gtube());
    return black.spam > 0 && black.subject == "[list] hello" && white.hr == S_OK && white.spam == 0;
  }));

  {
    SCOPED_TRACE("a clean mail from the black list is spam, with the typed prefix");
    const Scan s = ScanMail("Mallory <mallory@example.com>", "Hello Carol");
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_GT(s.spam, 0);
    EXPECT_EQ(s.subject, "[list] hello");
  }
  {
    SCOPED_TRACE("GTUBE from the white list passes");
    const Scan s = ScanMail("trent@example.com", enginetest::Gtube());
    ASSERT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.spam, 0);
    EXPECT_EQ(s.subject.find("[list]"), std::string::npos) << s.subject;
  }
  {
    SCOPED_TRACE("a clean mail from another sender passes");
    EXPECT_EQ(ScanMail("peggy@example.com", "Hello Carol").spam, 0);
  }

  // "Enable" off: both lists stay stored and are ignored.
  c.setChecked(listSwitch, false);
  c.event(listSwitch, "change");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamBWLEnable", "false"));
  EXPECT_EQ(rc_.Value(kAntispam + "AntispamBWL"), "-MALLORY@example.com\r\n+Trent@Example.com");
  ASSERT_TRUE(AnswersSettle([&] {
    const Scan gtube = ScanMail("trent@example.com", enginetest::Gtube());
    return ScanMail("Mallory <mallory@example.com>", "Hello Carol").spam == 0 && gtube.spam > 0 &&
           gtube.subject == "[list] hello";
  }));
  EXPECT_EQ(ScanMail("Mallory <mallory@example.com>", "Hello Carol").spam, 0);
  const Scan gtube = ScanMail("trent@example.com", enginetest::Gtube());
  EXPECT_GT(gtube.spam, 0);
  EXPECT_EQ(gtube.subject, "[list] hello");
  ASSERT_EQ(rc_.SetString(kAntispam + "AntispamBWL", ""), 0u);
}

TEST_F(PolicyScans, InfectedTemplateSavedOnThePageIsTheEventLogLine) {
  auto infected = [] {
    std::vector<std::string> lines;
    const std::string log = EventLog();
    for (std::size_t p = 0, e; p < log.size(); p = e + 1) {
      e = log.find('\n', p);
      if (e == std::string::npos) e = log.size();
      const std::string line = log.substr(p, e - p);
      if (line.find("Infection detected.") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Notifications", "text", "Notification type"));
  auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 2u) << Dump(c);  // the types, the macros
  ASSERT_EQ(Items(c, combos[0])[3], "Infected");
  c.select(combos[0], 3);
  c.event(combos[0], "change");
  const std::string area = All(c, "textarea")[0];
  ASSERT_TRUE(c.waitFor([&] { return Value(c, area).find("%Viruses%") != std::string::npos; })) << Dump(c);
  const std::string enable = Shown(c, "checkbox", "Enable");
  ASSERT_FALSE(enable.empty()) << Dump(c);
  ASSERT_TRUE(Checked(c, enable));
  const std::string text = "Caught %Viruses% from %DataSource% (%DataType%)";
  c.type(area, text);
  c.event(area, "change");
  // Save lists the stock texts' names their types do not fill; Ok writes as typed.
  c.click(Shown(c, "button", "Save"));
  AnswerIfAsked(c, "Ok");
  ASSERT_TRUE(StoreHas(kNotif + "NotifInfectTmpl", text)) << Dump(c);

  // A detection's line comes a little after its verdict, and the scanning service takes the
  // saved text when the store reports it: a line in the text before is followed by another scan.
  std::size_t lines = infected().size();
  std::string line;
  ASSERT_TRUE(AnswersSettle([&] {
    const Scan s = ScanFile(enginetest::Eicar());
    EXPECT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.virus, 1);
    if (s.virus != 1 || !testkit::WaitFor([&] { return infected().size() > lines; }, 30s)) return false;
    lines = infected().size();
    line = infected().back();
    return line.find(": Infection detected. Caught ") != std::string::npos;
  })) << line << "\n" << EventLog();
  const std::size_t at = line.find(": Infection detected. Caught ");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string filled = line.substr(at + std::strlen(": Infection detected. "));
  EXPECT_NE(filled.find(" from dave@example.com (File)"), std::string::npos) << filled;
  EXPECT_EQ(filled.find('%'), std::string::npos) << filled;
  EXPECT_GT(filled.find(" from "), std::strlen("Caught ")) << "no virus name: " << filled;

  // Disabled: the next detection writes no line; enabled again with another text, the one
  // after writes one (the lines are written in order).
  c.setChecked(enable, false);
  c.event(enable, "change");
  c.click(Shown(c, "button", "Save"));
  AnswerIfAsked(c, "Ok");
  ASSERT_TRUE(StoreHas(kNotif + "NotifInfectEnabled", "false")) << Dump(c);
  // The service takes the switch when the store reports it: a detection before that still
  // writes a line in the old text; once it has it, a detection writes none.
  ASSERT_TRUE(AnswersSettle([&] {
    EXPECT_EQ(ScanFile(enginetest::Eicar()).virus, 1);
    if (!testkit::WaitFor([&] { return infected().size() > lines; }, 5s)) return true;
    lines = infected().size();
    EXPECT_NE(infected().back().find(": Infection detected. Caught "), std::string::npos) << infected().back();
    return false;
  })) << EventLog();
  c.setChecked(enable, true);
  c.event(enable, "change");
  c.type(area, "Again %Viruses%");
  c.event(area, "change");
  c.click(Shown(c, "button", "Save"));
  AnswerIfAsked(c, "Ok");
  ASSERT_TRUE(StoreHas(kNotif + "NotifInfectTmpl", "Again %Viruses%")) << Dump(c);
  ASSERT_TRUE(StoreHas(kNotif + "NotifInfectEnabled", "true")) << Dump(c);
  EXPECT_EQ(ScanFile(enginetest::Eicar()).virus, 1);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return !infected().empty() && infected().back().find(": Infection detected. Again ") != std::string::npos; },
      30s))
      << EventLog();
  EXPECT_EQ(infected().size(), lines + 1) << EventLog();
}

TEST_F(PolicyScans, UrlListsAndCategoriesSavedOnThePageDecideTheAction) {
  const std::string url = kProfiles + "Default/UrlFilter/";
  ASSERT_EQ(rc_.SetString(url + "UrlUserBlackList", ""), 0u);
  ASSERT_EQ(rc_.SetString(url + "UrlUserTrustList", ""), 0u);
  const std::string casino = "http://casino-demo.example/", listed = "http://user-blocked.example/";
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Office control", "checkbox", "Gambling"));
  auto enabled = [&](const std::string& id) {
    for (std::string p = id; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
      if (c.node(p) && c.node(p)->props.value("dis", false)) return false;
    return true;
  };
  auto check = [&](const std::string& id, bool on) {
    ASSERT_FALSE(id.empty()) << Dump(c);
    c.setChecked(id, on);
    c.event(id, "change");
  };
  // Block mode with "Gambling" on and a host added to the black list through its dialog.
  check(Shown(c, "checkbox", "Block the sites specified"), true);
  ASSERT_TRUE(c.waitFor([&] { return enabled(Shown(c, "checkbox", "Gambling")); })) << Dump(c);
  check(Shown(c, "checkbox", "Gambling"), true);
  const std::string blackButton = Shown(c, "button", "Black list");
  ASSERT_TRUE(c.waitFor([&] { return enabled(blackButton); })) << Dump(c);
  c.click(blackButton);
  std::string dialog;
  ASSERT_TRUE(c.waitFor([&] { return !(dialog = Shown(c, "dialog", "Black list")).empty(); })) << Dump(c);
  c.type(All(c, "lineedit").back(), "user-blocked.example");
  c.click(Shown(c, "button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return Items(c, All(c, "selectionbox").back()).size() == 1; })) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return !c.visible(dialog); }));
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(url + "UrlUserBlackList", "user-blocked.example")) << Dump(c);
  ASSERT_TRUE(StoreHas(url + "UrlFilteringMode", "1"));
  ASSERT_EQ(rc_.Value(url + "UrlCatGamblingEnable"), "true");
  ASSERT_EQ(rc_.Value(url + "UrlCatUserBlackListEnable"), "true");
  ASSERT_TRUE(AnswersSettle([&] {
    return CheckUrl(listed) == 5u && CheckUrl(casino) == 5u && CheckUrl("http://good.example/") == 2u;
  })) << UrlActions({listed, casino, "http://good.example/"});
  EXPECT_EQ(CheckUrl(listed), 5u);
  EXPECT_EQ(CheckUrl(casino), 5u);
  EXPECT_EQ(CheckUrl("http://good.example/"), 2u);

  // The trusted sites let the demo gambling host through.
  const std::string edit = Shown(c, "button", "Edit");
  ASSERT_TRUE(c.waitFor([&] { return enabled(edit); })) << Dump(c);
  c.click(edit);
  ASSERT_TRUE(c.waitFor([&] { return !(dialog = Shown(c, "dialog", "Edit")).empty(); })) << Dump(c);
  c.type(All(c, "lineedit").back(), "casino-demo.example");
  c.click(Shown(c, "button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return Items(c, All(c, "selectionbox").back()).size() == 1; })) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return !c.visible(dialog); }));
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(url + "UrlUserTrustList", "casino-demo.example")) << Dump(c);
  ASSERT_EQ(rc_.Value(url + "UrlCatUserTrustListEnable"), "true");
  ASSERT_TRUE(AnswersSettle([&] { return CheckUrl(casino) == 6u && CheckUrl(listed) == 5u; }))
      << UrlActions({casino, listed});
  EXPECT_EQ(CheckUrl(casino), 6u);
  EXPECT_EQ(CheckUrl(listed), 5u);

  // Trusted sites off: blocked again; "Gambling" off: it passes, the black list still holds.
  check(All(c, "checkbox", "Enable").back(), false);
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(url + "UrlCatUserTrustListEnable", "false")) << Dump(c);
  ASSERT_TRUE(AnswersSettle([&] { return CheckUrl(casino) == 5u; })) << UrlActions({casino});
  EXPECT_EQ(CheckUrl(casino), 5u);
  check(Shown(c, "checkbox", "Gambling"), false);
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(url + "UrlCatGamblingEnable", "false")) << Dump(c);
  ASSERT_TRUE(AnswersSettle([&] { return CheckUrl(casino) == 2u && CheckUrl(listed) == 5u; }))
      << UrlActions({casino, listed});
  EXPECT_EQ(CheckUrl(casino), 2u);
  EXPECT_EQ(CheckUrl(listed), 5u);
  ASSERT_EQ(rc_.SetString(url + "UrlUserBlackList", ""), 0u);
  ASSERT_EQ(rc_.SetString(url + "UrlUserTrustList", ""), 0u);
}

// A filter built in the filtering page's dialogs and saved there: a file it matches gets the
// page's file action, the page's suffix on its name and the page's text as its body; files
// it does not match pass. The filtering-rules component reads the change a few seconds
// after it is written: the first matching scan is waited for.
TEST_F(PolicyScans, FilterSavedOnTheFilteringPageDecidesTheFileAction) {
  const std::string flt = kProfiles + "Default/Filtering/";
  auto shownIn = [](Client& c, const std::string& dialog, const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& id : All(c, kind))
      for (auto p = c.node(id); p; p = c.node(p->parent))
        if (p->id == dialog) {
          out.push_back(id);
          break;
        }
    return out;
  };
  auto dialogs = [](Client& c) { return All(c, "dialog"); };
  auto top = [&](Client& c) {
    auto d = dialogs(c);
    return d.empty() ? std::string() : d.back();
  };
  auto addRule = [&](Client& c, int macro, int comparison, const std::string& value) {
    const std::size_t open = dialogs(c).size();
    c.click(shownIn(c, top(c), "button")[0]);  // the filter dialog's Add
    ASSERT_TRUE(c.waitFor([&] { return dialogs(c).size() == open + 1; })) << Dump(c);
    auto combos = shownIn(c, top(c), "combobox");
    ASSERT_GE(combos.size(), 2u);
    const int seen = c.messages();
    c.select(combos[0], macro);
    c.event(combos[0], "change");
    ASSERT_TRUE(c.waitFor([&] { return c.messages() > seen; }));
    combos = shownIn(c, top(c), "combobox");
    c.select(combos[1], comparison);
    auto edits = shownIn(c, top(c), "lineedit");
    ASSERT_EQ(edits.size(), 1u) << Dump(c);
    c.type(edits[0], value);
    for (const std::string& b : shownIn(c, top(c), "button"))
      if (c.textOf(b) == "Ok") c.click(b);
    ASSERT_TRUE(c.waitFor([&] { return dialogs(c).size() == open; })) << Dump(c);
  };

  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Filtering", "checkbox", "Enable filtering"));
  for (const char* box : {"Enable filtering", "Enable source", "Enable destination"}) {
    const std::string id = Shown(c, "checkbox", box);
    ASSERT_FALSE(id.empty()) << Dump(c);
    if (Checked(c, id)) continue;
    const int seen = c.messages();
    c.setChecked(id, true);
    c.event(id, "change");
    ASSERT_TRUE(c.waitFor([&] { return c.messages() > seen; })) << Dump(c);
  }
  // "%FileName%" Matches *.exe, then "%FileSize%" > 10, all of them.
  c.click(Shown(c, "button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return dialogs(c).size() == 1; })) << Dump(c);
  c.type(shownIn(c, top(c), "lineedit")[0], "Exe files");
  addRule(c, 5, 4, "*.exe");
  addRule(c, 6, 2, "10");
  c.event(top(c), "enter");
  ASSERT_TRUE(c.waitFor([&] { return dialogs(c).empty(); })) << Dump(c);
  // Delete, a suffix and a new body.
  const auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 3u) << Dump(c);  // file action, message action, the macros
  c.select(combos[0], 0);
  c.event(combos[0], "change");
  const auto edits = All(c, "lineedit");
  ASSERT_EQ(edits.size(), 2u) << Dump(c);  // suffix, prefix
  c.type(edits[0], ".blocked");
  c.event(edits[0], "change");
  const auto areas = All(c, "textarea");
  ASSERT_EQ(areas.size(), 1u) << Dump(c);
  const std::string area = areas[0];
  c.type(area, "Removed %FileName%");
  c.event(area, "change");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(flt + "FilteringFileNameSuffix", ".blocked")) << Dump(c);
  ASSERT_TRUE(StoreHas(flt + "FilteringNewFileBodyTmpl", "Removed %FileName%"));
  ASSERT_TRUE(StoreHas(flt + "FilteringEnable", "true"));
  ASSERT_EQ(rc_.Value(flt + "FilteringFileAction"), "1");

  struct Filtered {
    HRESULT hr = E_FAIL;
    int result = -1, action = -1;
    std::string name;
    std::u16string body;
  };
  auto scan = [&](const std::u16string& name, std::size_t size) {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(std::u16string(u"dave@example.com"));
    info.SetValue<sdpDataDestination>(std::u16string(u"carol@example.com"));
    info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
    info.SetValue<sdpDataScanningType>(dstFiltering);
    DetailDataInfo details;
    details.SetValue<ddpFileName>(name);
    details.SetValue<ddpFileSize>(size);
    details.SetValue<ddpMessageSubject>(std::u16string(u"hello"));
    CComBSTR data = Bytes(std::string(size, 'x'));
    CComBSTR infoBytes = componenttest::RecordBytes(info);
    CComBSTR detailBytes = componenttest::RecordBytes(details);
    BSTR changed = nullptr, result = nullptr, updated = nullptr;
    UINT executed = 0;
    Filtered f;
    f.hr = svc_->ProceedDataInBuff(data, &changed, infoBytes, detailBytes, &executed, &result, &updated);
    if (f.hr == S_OK) {
      const auto r = Load<ProceedResultInfo>(result);
      try {
        f.result = r.GetValue<prpFilterResult>();
        f.action = r.GetValue<prpFilterAction>();
      } catch (...) {
      }
      try {
        if (updated) f.name = vxl::ToUtf8(Load<UpdatedDataInfo>(updated).GetValue<udpFileName>());
      } catch (...) {
      }
      if (changed) {
        const std::string raw(reinterpret_cast<const char*>(changed), SysStringByteLen(changed));
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
          f.body += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                          (static_cast<unsigned char>(raw[i + 1]) << 8));
      }
    }
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
    return f;
  };
  Filtered hit;
  ASSERT_TRUE(testkit::WaitFor([&] { return (hit = scan(u"setup.exe", 100)).result > 0; }, 30s))
      << "hr " << hit.hr << " result " << hit.result;
  EXPECT_EQ(hit.action, 1);
  EXPECT_EQ(hit.name, "setup.exe.blocked");
  EXPECT_EQ(vxl::ToUtf8(hit.body), "Removed setup.exe");
  for (const auto& [name, size] : std::vector<std::pair<std::u16string, std::size_t>>{{u"readme.txt", 100},
                                                                                       {u"setup.exe", 5}}) {
    SCOPED_TRACE(vxl::ToUtf8(name) + " " + std::to_string(size));
    const Filtered pass = scan(name, size);
    ASSERT_EQ(pass.hr, S_OK);
    EXPECT_EQ(pass.result, 0);
    EXPECT_EQ(pass.name, "");
    EXPECT_TRUE(pass.body.empty());
  }

  // Filtering off again for the cases after this one.
  const std::string enable = Shown(c, "checkbox", "Enable filtering");
  c.setChecked(enable, false);
  c.event(enable, "change");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(flt + "FilteringEnable", "false")) << Dump(c);
}

// The scanning page's action for infected objects and its attachment texts, saved there,
// are what the scanning service does with EICAR: the action in the answer, the suffix on
// the file's name and the filled text as its body.
TEST_F(PolicyScans, InfectedActionAndTextsSavedOnTheScanningPage) {
  const std::string av = kProfiles + "Default/Antivirus/";
  const std::string oldAction = rc_.Value(av + "AntivirusIncurableAction"),
                    oldSuffix = rc_.Value(av + "AntivirusFileNameSuffix"),
                    oldBody = rc_.Value(av + "AntivirusNewFileBodyTmpl");
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Scanning", "checkbox", "Enable heuristic"));
  const auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 4u) << Dump(c);  // infected, curable, suspicious, the macros
  ASSERT_EQ(Items(c, combos[0])[1], "Delete");
  c.select(combos[0], 1);
  c.event(combos[0], "change");
  const auto edits = All(c, "lineedit");
  ASSERT_EQ(edits.size(), 2u) << Dump(c);  // time-out, suffix
  c.type(edits[1], ".virus");
  c.event(edits[1], "change");
  const auto areas = All(c, "textarea");
  ASSERT_EQ(areas.size(), 1u) << Dump(c);
  c.type(areas[0], "Removed %FileName% (%Viruses%)");
  c.event(areas[0], "change");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(av + "AntivirusNewFileBodyTmpl", "Removed %FileName% (%Viruses%)")) << Dump(c);
  ASSERT_TRUE(StoreHas(av + "AntivirusFileNameSuffix", ".virus"));
  ASSERT_TRUE(StoreHas(av + "AntivirusIncurableAction", "1"));

  struct Answer {
    HRESULT hr = E_FAIL;
    int result = -1, action = -1;
    std::string name, body;
  };
  auto scan = [&] {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(std::u16string(u"dave@example.com"));
    info.SetValue<sdpDataDestination>(std::u16string(u"carol@example.com"));
    info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
    info.SetValue<sdpDataScanningType>(dstAntivirus);
    DetailDataInfo details;
    details.SetValue<ddpFileName>(std::u16string(u"eicar.com"));
    const std::string eicar = enginetest::Eicar();
    details.SetValue<ddpFileSize>(eicar.size());
    CComBSTR data = Bytes(eicar);
    CComBSTR infoBytes = componenttest::RecordBytes(info);
    CComBSTR detailBytes = componenttest::RecordBytes(details);
    BSTR changed = nullptr, result = nullptr, updated = nullptr;
    UINT executed = 0;
    Answer a;
    a.hr = svc_->ProceedDataInBuff(data, &changed, infoBytes, detailBytes, &executed, &result, &updated);
    if (a.hr == S_OK) {
      try {
        const auto r = Load<ProceedResultInfo>(result);
        a.result = r.GetValue<prpVirusResult>();
        a.action = r.GetValue<prpVirusAction>();
      } catch (...) {
      }
      try {
        if (updated) a.name = vxl::ToUtf8(Load<UpdatedDataInfo>(updated).GetValue<udpFileName>());
      } catch (...) {
      }
      std::u16string body;
      if (changed) {
        const std::string raw(reinterpret_cast<const char*>(changed), SysStringByteLen(changed));
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
          body += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                        (static_cast<unsigned char>(raw[i + 1]) << 8));
      }
      a.body = vxl::ToUtf8(body);
    }
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
    return a;
  };
  // The service reads the change when the store tells it: the first answer with the suffix.
  Answer a;
  ASSERT_TRUE(testkit::WaitFor([&] { return (a = scan()).name == "eicar.com.virus"; }, 30s))
      << "hr " << a.hr << " name " << a.name;
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.action, 1);
  EXPECT_EQ(a.body.rfind("Removed eicar.com (", 0), 0u) << a.body;
  EXPECT_GT(a.body.size(), std::strlen("Removed eicar.com ()")) << "no virus name: " << a.body;
  EXPECT_EQ(a.body.find('%'), std::string::npos) << a.body;

  ASSERT_EQ(rc_.SetInt32(av + "AntivirusIncurableAction", std::stoi(oldAction)), 0u);
  ASSERT_EQ(rc_.SetString(av + "AntivirusFileNameSuffix", oldSuffix), 0u);
  ASSERT_EQ(rc_.SetString(av + "AntivirusNewFileBodyTmpl", oldBody), 0u);
}
