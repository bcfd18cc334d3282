// Scan requests through both stages of the agent: the real engine stand-in
// (EICAR through libclamav, GTUBE through Debian's spamd), the URL filter
// with a small database, the store with the default settings; filter,
// resolver, quarantine and incidents recording their calls.
#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <functional>
#include <thread>

#include "testkit/alone.h"
#include "engine/antispam.h"
#include "engine/antivirus.h"
#include "request_fixture.h"
#include "scanservice/scan_options.h"
#include "urlfilter/url_filter.h"

using namespace scantest;
using namespace VXLCORE;
using enginetest::Eicar;
using enginetest::Gtube;

namespace {

// UTF-16LE bytes to UTF-8, through iconv.
std::string DecodeUtf16le(const std::vector<std::uint8_t>& bytes) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv>";
  std::string out(bytes.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  size_t inLeft = bytes.size();
  char* o = &out[0];
  size_t outLeft = out.size();
  const size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "<bad UTF-16LE>";
  out.resize(out.size() - outLeft);
  return out;
}

const char kHamMail[] =
    "Subject: hi\r\nFrom: a@example.org\r\nTo: b@example.org\r\nDate: Fri, 01 Jan 2027 10:00:00 +0000\r\n"
    "Message-ID: <lunch@example.org>\r\n\r\nSee you at lunch.\r\n";

enum Payload { kNone, kClean, kEicar, kEicarFile, kGtube, kHam, kUrlBad, kUrlGood, kUrlTrusted };

// Expected record values: kAny means present with any value, kNonZero present and not 0.
constexpr int kAny = 1000, kNonZero = 1001;
const char* const kAnyText = "*";

struct Row {
  const char* name;
  int type;
  std::uint32_t mask;
  Payload payload;
  std::string src, dst;
  std::set<std::string> matches;
  bool ok;
  std::uint32_t executed;
  std::map<int, int> results;
  std::map<int, std::string> updated;
  std::vector<std::string> calls;  // the components' calls, each as a prefix
  std::vector<int> events;
  std::string body;  // a piece of the decoded replacement body; empty: none
};

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts once per process.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    // The loading statistics' maximum over one second, so that a test sees it soon.
    world_.beforeInit = [](ScanStore& store) {
      const std::string rule = kApp + "Application Statistics/Rules/LoadingRulesSet/MaxForLastMin/";
      store.SetUInt32(rule + "Interval", 1);
      store.SetUInt32(rule + "Window", 1);
    };
    ASSERT_TRUE(world_.Start(NeedsSpamd())) << world_.error();
  }
  virtual bool NeedsSpamd() { return true; }

  struct Outcome {
    bool ok = false;
    bool notReady = true;
    std::uint32_t executed = 0;
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    std::vector<std::uint8_t> changed;
  };
  Outcome Run(int type, std::uint32_t mask, Payload payload, const std::string& src, const std::string& dst,
              ScanDataInfo* override = nullptr) {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
    info.SetValue<sdpDataSource>(std::u16string(src.begin(), src.end()));
    info.SetValue<sdpDataDestination>(std::u16string(dst.begin(), dst.end()));
    info.SetValue<sdpTransProtocolName>(u"SMTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(mask));
    if (override) info = *override;
    DetailDataInfo details;
    details.SetValue<ddpFileName>(u"eicar.com");
    details.SetValue<ddpMessageSubject>(u"hi");
    details.SetValue<ddpUrlIsUnicode>(false);
    std::string bytes;
    std::u16string path;
    DataObject data;
    switch (payload) {
      case kNone: break;
      case kClean: bytes = "just some harmless text"; break;
      case kEicar: bytes = Eicar(); break;
      case kGtube: bytes = "Subject: hi\r\n\r\n" + Gtube() + "\r\n"; break;
      // Scored low by spamd: a ham in no spam category's range as installed (one with no
      // Date, To and Message-ID scores 4.2, in "Probably spam").
      case kHam: bytes = kHamMail; break;
      case kUrlBad: bytes = "http://bad.example/"; break;
      case kUrlGood: bytes = "http://good.example/"; break;
      case kUrlTrusted: bytes = "http://trusted.example/"; break;
      case kEicarFile: {
        const std::string f = world_.root_ / "eicar.com";
        testkit::WriteFile(f, Eicar());
        path.assign(f.begin(), f.end());
        details.SetValue<ddpFileSize>(3000);
        break;
      }
    }
    if (payload == kEicarFile) {
      data.Data = path.c_str();
      data.Size = ~std::uint64_t(0);
    } else if (payload == kUrlBad || payload == kUrlGood || payload == kUrlTrusted) {
      details.SetValue<ddpUrl>(std::u16string(bytes.begin(), bytes.end()));
      data.Data = bytes.c_str();
      data.Size = ~std::uint64_t(0);
    } else {
      data.Data = bytes.data();
      data.Size = bytes.size();
    }
    Outcome out;
    out.ok = world_.agent().ProceedData(data, info, details, out.executed, out.results, out.updated, &out.notReady);
    out.changed = data.ChangedData;
    return out;
  }

  RequestWorld world_;
};

int ResultProp(const ProceedResultInfo& r, int i) {
  switch (i) {
    case 0: return r.IsPresent<prpUrlResult>() ? r.GetValue<prpUrlResult>() : -1;
    case 1: return r.IsPresent<prpUrlAction>() ? r.GetValue<prpUrlAction>() : -1;
    case 2: return r.IsPresent<prpFilterResult>() ? r.GetValue<prpFilterResult>() : -1;
    case 3: return r.IsPresent<prpFilterAction>() ? r.GetValue<prpFilterAction>() : -1;
    case 4: return r.IsPresent<prpSpamResult>() ? r.GetValue<prpSpamResult>() : -1;
    case 5: return r.IsPresent<prpSpamAction>() ? r.GetValue<prpSpamAction>() : -1;
    case 6: return r.IsPresent<prpVirusResult>() ? r.GetValue<prpVirusResult>() : -1;
    default: return r.IsPresent<prpVirusAction>() ? r.GetValue<prpVirusAction>() : -1;
  }
}

bool UpdatedProp(const UpdatedDataInfo& u, int i, std::string* text) {
  auto get = [&](bool present, std::function<std::u16string()> f) {
    if (present) *text = Narrow(f());
    return present;
  };
  switch (i) {
    case 0: return get(u.IsPresent<udpFileName>(), [&] { return u.GetValue<udpFileName>(); });
    case 1: return get(u.IsPresent<udpMessageSubject>(), [&] { return u.GetValue<udpMessageSubject>(); });
    case 2: return get(u.IsPresent<udpRedirectAddress>(), [&] { return u.GetValue<udpRedirectAddress>(); });
    case 3: return get(u.IsPresent<udpViruses>(), [&] { return u.GetValue<udpViruses>(); });
    case 4: return get(u.IsPresent<udpSpamScore>(), [&] { return u.GetValue<udpSpamScore>(); });
    case 5: return get(u.IsPresent<udpSpamDetails>(), [&] { return u.GetValue<udpSpamDetails>(); });
    case 6: return get(u.IsPresent<udpSpamVersion>(), [&] { return u.GetValue<udpSpamVersion>(); });
    default: return get(u.IsPresent<udpFinding>(), [&] { return u.GetValue<udpFinding>(); });
  }
}

TEST_F(Requests, TableOfDataTypesMasksProfilesAndVerdicts) {
  const std::string eicarPath = world_.root_ / "eicar.com";
  const std::vector<Row> rows = {
      {"mask 0", 2, 0, kGtube, "alice", "bob", {}, true, 0, {}, {}, {}, {}, ""},
      {"URL type, filter only", 0, 2, kUrlBad, "alice", "bob", {"Mail"}, true, 0, {}, {}, {}, {}, ""},
      {"file type, URL only", 1, 1, kEicar, "alice", "bob", {}, true, 0, {}, {}, {}, {}, ""},
      {"clean web body, filter and virus (bit 16 ignored)", 1, 26, kClean, "alice", "bob", {}, true, 10,
       {{2, 0}, {3, 2}, {6, 0}, {7, 2}}, {{3, ""}}, {"IsFiltered Mail", "IsFiltered Web"}, {}, ""},
      // The incident names the filter that matched when the filter component names one (the
      // Web profile's here), else the word alone.
      {"message, destination rule matches", 2, 14, kGtube, "alice", "bob", {"Web"}, true, 2, {{2, 7}, {3, 1}},
       {{1, "***FILTERED*** hi"}},
       {"IsFiltered Mail", "IsFiltered Web",
        "RegisterIncident VexlorScanSrv_1.0 Web hi alice bob SMTP Filtered Object : No executables 1"},
       {10005}, ""},
      {"message, source rule matches", 2, 14, kHam, "alice", "bob", {"Mail"}, true, 2, {{2, 7}, {3, 1}},
       {{1, "***FILTERED*** hi"}},
       {"IsFiltered Mail", "RegisterIncident VexlorScanSrv_1.0 Mail hi alice bob SMTP Filtered Object 1"}, {10005},
       ""},
      {"spam, filtering off in both profiles", 2, 14, kGtube, "carol", "carol", {}, true, 4, {{4, 6}, {5, kAny}},
       {{1, "***SPAM*** hi"}, {4, kAnyText}, {5, kAnyText}, {6, kAnyText}},
       {"RegisterIncident VexlorScanSrv_1.0 Default hi carol carol SMTP SpamScore: "}, {10006}, ""},
      {"ham", 2, 4, kHam, "carol", "carol", {}, true, 4, {{4, 0}, {5, 2}}, {{4, kAnyText}, {5, kAnyText}, {6, kAnyText}},
       {}, {}, ""},
      // The message's own anti-virus verdict (bit 32): the verdict alone, no action,
      // incident, event or changed data; not for a file request, a message by its path, or
      // a message a rule matched.
      {"infected message, its own verdict alone", 2, 32, kEicar, "carol", "carol", {}, true, 32, {{6, 1}}, {}, {},
       {}, ""},
      {"clean message, spam check and its own verdict", 2, 36, kHam, "carol", "carol", {}, true, 36,
       {{4, 0}, {5, 2}, {6, 0}}, {{4, kAnyText}, {5, kAnyText}, {6, kAnyText}}, {}, {}, ""},
      {"message a rule matched: no verdict of its own", 2, 34, kEicar, "alice", "bob", {"Web"}, true, 2,
       {{2, 7}, {3, 1}}, {{1, "***FILTERED*** hi"}},
       {"IsFiltered Mail", "IsFiltered Web", "RegisterIncident VexlorScanSrv_1.0 Web hi alice bob SMTP "},
       {10005}, ""},
      {"message by its path: no verdict of its own", 2, 32, kEicarFile, "carol", "carol", {}, true, 0, {}, {}, {},
       {}, ""},
      {"file request: bit 32 has no effect", 1, 40, kClean, "carol", "carol", {}, true, 8, {{6, 0}, {7, 2}},
       {{3, ""}}, {}, {}, ""},
      {"empty buffer: no engine call", 1, 8, kNone, "carol", "carol", {}, true, 8, {{6, 0}, {7, 2}}, {{3, ""}}, {},
       {}, ""},
      {"infected buffer", 1, 8, kEicar, "carol", "carol", {}, true, 8, {{6, 1}, {7, 0}},
       {{0, "eicar.com_infected.txt"}, {3, "Eicar-Test-Signature"}, {7, kAnyText}},
       {"RegisterIncident VexlorScanSrv_1.0 Default eicar.com carol carol SMTP Eicar-Test-Signature 0",
        "MoveBufferToQuarantine VexlorScanSrv_1.0 eicar.com Eicar-Test-Signature 68"},
       {10007}, "eicar.com was infected with a virus and has been "},
      {"infected file by its path", 1, 8, kEicarFile, "carol", "carol", {}, true, 8, {{6, 1}, {7, 0}},
       {{0, "eicar.com_infected.txt"}, {3, "Eicar-Test-Signature"}, {7, kAnyText}},
       {"RegisterIncident VexlorScanSrv_1.0 Default eicar.com ",
        "MoveFileToQuarantine VexlorScanSrv_1.0 eicar.com Eicar-Test-Signature " + eicarPath},
       {10007}, "Eicar-Test-Signature"},
      // The notice for a file its filter could not check (bit 64): nothing scanned, the
      // destination profile's texts for such an object with the action "deleted", no incident,
      // quarantine move or event; a message request ignores the bit.
      {"notice for a file that could not be checked", 1, 64, kNone, "carol", "carol", {}, true, 64,
       {{6, 5}, {7, 1}}, {{0, "eicar.com_unchecked.txt"}, {3, "Impossible to check: the object could not be scanned"}},
       {}, {}, "eicar.com could not be checked for viruses and has been deleted by "},
      {"notice with the anti-virus bit: the notice alone", 1, 72, kEicar, "carol", "carol", {}, true, 64,
       {{6, 5}, {7, 1}}, {{0, "eicar.com_unchecked.txt"}, {3, "Impossible to check: the object could not be scanned"}},
       {}, {}, "Impossible to check: the object could not be scanned"},
      {"message request: bit 64 has no effect", 2, 68, kHam, "carol", "carol", {}, true, 4, {{4, 0}, {5, 2}},
       {{4, kAnyText}, {5, kAnyText}, {6, kAnyText}}, {}, {}, ""},
      {"filtered file, action 9 goes to quarantine", 1, 10, kEicar, "alice", "bob", {"Mail"}, true, 2,
       {{2, 7}, {3, 9}}, {{0, "eicar.com_filtered.txt"}, {7, kAnyText}},
       {"IsFiltered Mail", "MoveBufferToQuarantine VexlorScanSrv_1.0 eicar.com ",
        "RegisterIncident VexlorScanSrv_1.0 Mail eicar.com alice bob SMTP "},
       {10005}, "eicar.com was filtered and now is "},
      {"filtered file of the destination, action 1", 1, 10, kClean, "alice", "bob", {"Web"}, true, 2,
       {{2, 7}, {3, 1}}, {{0, "eicar.com_filtered.txt"}, {7, kAnyText}},
       {"IsFiltered Mail", "IsFiltered Web", "RegisterIncident VexlorScanSrv_1.0 Web eicar.com "}, {10005},
       "was filtered and now is "},
      {"blocked URL", 0, 1, kUrlBad, "alice", "bob", {}, true, 1, {{0, kNonZero}, {1, 5}}, {},
       {"RegisterIncident VexlorScanSrv_1.0 Web http://bad.example/ alice bob SMTP "}, {10004}, ""},
      {"clean URL", 0, 1, kUrlGood, "alice", "bob", {}, true, 1, {{0, 0}, {1, 2}}, {}, {}, {}, ""},
      {"URL of the user trust list", 0, 1, kUrlTrusted, "alice", "bob", {}, true, 1, {{0, 0}, {1, 6}}, {}, {}, {},
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.components_.Clear();
    world_.services_.Clear();
    world_.components_.matches = row.matches;
    world_.components_.filterNames = {{"Web", "No executables"}};
    Outcome out = Run(row.type, row.mask, row.payload, row.src, row.dst);
    EXPECT_FALSE(out.notReady);
    EXPECT_EQ(out.ok, row.ok);
    EXPECT_EQ(out.executed, row.executed);
    for (int i = 0; i < 8; ++i) {
      auto want = row.results.find(i);
      const int got = ResultProp(out.results, i);
      if (want == row.results.end()) {
        EXPECT_EQ(got, -1) << "result property " << i;
      } else if (want->second == kAny) {
        EXPECT_NE(got, -1) << "result property " << i;
      } else if (want->second == kNonZero) {
        EXPECT_GT(got, 0) << "result property " << i;
      } else {
        EXPECT_EQ(got, want->second) << "result property " << i;
      }
    }
    for (int i = 0; i < 8; ++i) {
      std::string text;
      const bool present = UpdatedProp(out.updated, i, &text);
      auto want = row.updated.find(i);
      if (want == row.updated.end()) {
        EXPECT_FALSE(present) << "updated property " << i << " = " << text;
      } else {
        EXPECT_TRUE(present) << "updated property " << i;
        // The spam engine's version, as spamd tells it: never an empty field.
        if (i == 6) { EXPECT_NE(text.find("SPAMD/"), std::string::npos) << text; }
        if (want->second != kAnyText) { EXPECT_EQ(text, want->second) << "updated property " << i; }
      }
    }
    const auto calls = world_.components_.Calls();
    ASSERT_EQ(calls.size(), row.calls.size()) << testing::PrintToString(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].rfind(row.calls[i], 0), 0u) << calls[i];
    std::vector<int> events;
    for (auto& e : world_.services_.ScanEvents()) events.push_back(e.id);
    EXPECT_EQ(events, row.events);
    const std::string body = DecodeUtf16le(out.changed);
    if (row.body.empty()) {
      EXPECT_TRUE(out.changed.empty()) << body;
    } else {
      EXPECT_NE(body.find(row.body), std::string::npos) << body;
    }
  }
}

// A finding its filter remembered (the web filter's verdict cache) and hands back: nothing
// is scanned or moved to quarantine (no object travels), and the action stage acts on it as
// on the scan's: the same incident and event, with the action that is done, the block. A text that is not a finding this
// service wrote, or that does not go with the request's check, fails the request and
// records nothing.
TEST_F(Requests, ARememberedFindingIsActedOnAgainWithoutAScan) {
  auto finding = [&](int type, std::uint32_t mask, Payload payload, const std::string& dst) {
    Outcome out = Run(type, mask, payload, "alice", dst);
    EXPECT_TRUE(out.updated.IsPresent<udpFinding>());
    return out.updated.IsPresent<udpFinding>() ? out.updated.GetValue<udpFinding>() : std::u16string();
  };
  world_.components_.matches = {"Web"};
  world_.components_.filterNames = {{"Web", "No executables"}};
  const std::u16string filtered = finding(1, 10, kClean, "bob");
  world_.components_.matches = {};
  const std::u16string infected = finding(1, 8, kEicar, "carol");
  struct Case {
    const char* name;
    std::uint32_t mask;
    std::u16string finding;
    bool ok;
    std::uint32_t executed;
    std::map<int, int> results;
    std::vector<std::string> calls;
    std::vector<int> events;
  } cases[] = {
      {"threat", 512 | 8, infected, true, 512 | 8, {{6, 1}, {7, 5}},
       {"RegisterIncident VexlorScanSrv_1.0 Default eicar.com alice carol HTTP Eicar-Test-Signature 5"}, {10007}},
      {"filtered object", 512 | 2, filtered, true, 512 | 2, {{2, 7}, {3, 5}},
       {"RegisterIncident VexlorScanSrv_1.0 Web eicar.com alice bob HTTP Filtered Object : No executables 5"},
       {10005}},
      {"a threat's finding with the content filter's bit", 512 | 2, infected, false, 0, {}, {}, {}},
      {"not a finding", 512 | 8, u"8;1;1;0", false, 0, {}, {}, {}},
      {"a verdict out of range", 512 | 8, u"8;9;1;0;x", false, 0, {}, {}, {}},
      {"a number too long", 512 | 8, u"8;1;1111111111;0;x", false, 0, {}, {}, {}},
      {"no finding", 512 | 8, u"", false, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.components_.Clear();
    world_.services_.Clear();
    world_.components_.filterNames = {{"Web", "No executables"}};
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(u"alice");
    info.SetValue<sdpDataDestination>(c.mask & 2 ? u"bob" : u"carol");
    info.SetValue<sdpTransProtocolName>(u"HTTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(c.mask));
    if (!c.finding.empty()) info.SetValue<sdpRememberedFinding>(c.finding);
    Outcome out = Run(1, c.mask, kNone, "alice", "carol", &info);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.executed, c.executed);
    for (int i = 0; i < 8; ++i) {
      auto want = c.results.find(i);
      EXPECT_EQ(ResultProp(out.results, i), want == c.results.end() ? -1 : want->second) << "result property " << i;
    }
    const auto calls = world_.components_.Calls();
    ASSERT_EQ(calls.size(), c.calls.size()) << testing::PrintToString(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].rfind(c.calls[i], 0), 0u) << calls[i];
    std::vector<int> events;
    for (auto& e : world_.services_.ScanEvents()) events.push_back(e.id);
    EXPECT_EQ(events, c.events);
  }
}

TEST_F(Requests, SpamActionByTheCategorizerAndTheRedirect) {
  ASSERT_EQ(world_.store_.SetInt32(kProfiles + "Default/Antispam/AntispamDefaultAction", 7), 0u);
  ASSERT_EQ(world_.store_.SetString(kProfiles + "Default/Antispam/AntispamRedirectAddress", "spam@example.org"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] {
    return world_.settings().DefaultProfile().second->AntispamDefaultAction.GetInt32() == 7 &&
           world_.settings().DefaultProfile().second->AntispamRedirectAddress.GetString() == "spam@example.org";
  }));
  Outcome out = Run(2, 4, kGtube, "carol", "carol");
  ASSERT_TRUE(out.ok);
  const std::int32_t score = std::stoi(Narrow(out.updated.GetValue<udpSpamScore>()));
  EXPECT_EQ(ResultProp(out.results, 5), GetSpamAction(world_.settings().DefaultProfile().second, score));
  if (ResultProp(out.results, 5) == 7) {
    EXPECT_EQ(Narrow(out.updated.GetValue<udpRedirectAddress>()), "spam@example.org");
  }
  auto events = world_.services_.ScanEvents();
  ASSERT_EQ(events.size(), 1u);
  // Score, one zero character, details.
  EXPECT_EQ(events[0].text.find(u'\0'), Narrow(out.updated.GetValue<udpSpamScore>()).size());
}

// spamd down: the engine answers that it could not check the message. Its spam result is
// a bad object (never clean), the action Skip, the error traced; the message's own
// anti-virus verdict still comes; a black-listed sender is still spam without spamd.
TEST_F(Requests, ASpamCheckTheEngineCouldNotMakeIsABadObject) {
  world_.stand_.StopSpamd();
  const std::string list = kProfiles + "Default/Antispam/";
  ASSERT_EQ(world_.store_.SetBoolean(list + "AntispamBWLEnable", true), 0u);
  ASSERT_EQ(world_.store_.SetString(list + "AntispamBWL", "-a@example.org"), 0u);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return world_.settings().DefaultProfile().second->AntispamBWL.GetString() == "-a@example.org"; }));
  struct Case {
    const char* name;
    Payload payload;
    std::uint32_t mask;
    std::map<int, int> results;
    std::size_t traces;
  } cases[] = {
      {"GTUBE", kGtube, 4, {{4, 5}, {5, 2}}, 1},
      {"GTUBE and its own verdict", kGtube, 36, {{4, 5}, {5, 2}, {6, 0}}, 2},
      {"black-listed sender", kHam, 4, {{4, 6}, {5, kAny}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Run(2, c.mask, c.payload, "carol", "carol");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.executed, c.mask);
    for (int i = 0; i < 8; ++i) {
      auto want = c.results.find(i);
      const int got = ResultProp(out.results, i);
      if (want == c.results.end()) {
        EXPECT_EQ(got, -1) << "result property " << i;
      } else if (want->second == kAny) {
        EXPECT_NE(got, -1) << "result property " << i;
      } else {
        EXPECT_EQ(got, want->second) << "result property " << i;
      }
    }
    if (c.results.at(4) == 5) {
      EXPECT_EQ(Narrow(out.updated.GetValue<udpSpamScore>()), "0");
    }
    EXPECT_EQ(world_.store_
                  .WaitTraces("CVXLScanAgentImpl::CheckForSpm: The message could not be checked for spam", c.traces)
                  .size(),
              c.traces);
  }
}

TEST_F(Requests, FailuresOfAStageAreLoggedAndTheOtherStageStillRuns) {
  // No filter component: the content filter is missing (3), the virus check still runs.
  world_.agent().SetComponents("VexlorScanSrv_1.0", nullptr, &world_.components_, &world_.components_,
                               &world_.components_);
  Outcome out = Run(1, 10, kClean, "alice", "bob");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.executed, 8u);
  EXPECT_EQ(ResultProp(out.results, 7), 2);
  EXPECT_EQ(world_.store_.WaitTraces("CVXLScanAgentImpl::CheckForFlt: Filter is not presented.").size(), 1u);
  // A component dying mid-call fails that check.
  world_.agent().SetComponents("VexlorScanSrv_1.0", &world_.components_, &world_.components_, &world_.components_,
                               &world_.components_);
  world_.components_.throwFor = "Mail";
  out = Run(1, 10, kClean, "alice", "bob");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.executed, 8u);
  world_.components_.throwFor.clear();
  // A request without its data type: both stages fail through their guards.
  ScanDataInfo bad;
  bad.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
  out = Run(1, 8, kClean, "", "", &bad);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.executed, 0u);
  // The scan stage fails through its guard; with nothing executed the action stage has nothing to do.
  EXPECT_GE(world_.store_.WaitTraces("Data information property was not found.").size(), 1u);
  EXPECT_EQ(world_.store_.WaitTraces("VXLScanAgent::ProceedData data can not be scanned.", 3).size(), 3u);
  // A message without the UTF-16 flag of its details cannot be given to the anti-spam check.
  {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvMessage);
    info.SetValue<sdpDataSource>(u"carol");
    info.SetValue<sdpDataDestination>(u"carol");
    info.SetValue<sdpTransProtocolName>(u"SMTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(4));
    DetailDataInfo details;
    details.SetValue<ddpMessageSubject>(u"hi");
    const std::string text = "Subject: hi\r\n\r\nhello\r\n";
    DataObject data;
    data.Data = text.data();
    data.Size = text.size();
    std::uint32_t executed = 0;
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    EXPECT_FALSE(world_.agent().ProceedData(data, info, details, executed, results, updated));
    EXPECT_EQ(executed, 0u);
    EXPECT_EQ(world_.store_.WaitTraces("VXLScanAgent::ProceedData data can not be scanned.", 4).size(), 4u);
  }
  // A destination profile entry without its profile fails the virus check, logged.
  QVN::CVirusScanResult virus;
  DataObject data;
  const std::string bytes = Eicar();
  data.Data = bytes.data();
  data.Size = bytes.size();
  EXPECT_EQ(world_.agent().CheckForVrs(data, {world_.settings().DefaultProfile(), {"Ghost", nullptr}}, virus),
            kCheckFailed);
  QVN::CSpamScanResult spam;
  EXPECT_EQ(world_.agent().CheckForSpm(data, false, {world_.settings().DefaultProfile(), {"Ghost", nullptr}}, spam),
            kCheckFailed);
  EXPECT_GE(world_.store_.WaitTraces("The security profile \"Ghost\" is not presented.").size(), 2u);
}

TEST_F(Requests, SwitchedOffChecksDoNotFailTheStage) {
  ASSERT_EQ(world_.store_.SetBoolean(kProfiles + "Default/Antispam/AntispamEnable", false), 0u);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return !world_.settings().DefaultProfile().second->AntispamEnable.GetBoolean(); }));
  Outcome out = Run(2, 6, kGtube, "carol", "carol");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.executed, 0u);
  EXPECT_EQ(world_.store_.WaitTraces("CVXLScanAgentImpl::CheckForSpm: Antispam is disabled by user.").size(), 1u);
  // A profile without its antispam list settings: the defaults, logged, and the scan runs.
  ASSERT_EQ(world_.store_.SetBoolean(kProfiles + "Default/Antispam/AntispamEnable", true), 0u);
  ASSERT_EQ(world_.store_.RemoveVariable(kProfiles + "Default/Antispam/AntispamFlags"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] {
    return world_.settings().DefaultProfile().second->AntispamEnable.GetBoolean();
  }));
  out = Run(2, 4, kGtube, "carol", "carol");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.executed, 4u);
  EXPECT_EQ(ResultProp(out.results, 4), 6);
  EXPECT_GE(world_.store_.WaitTraces("CVXLScanAgentImpl::CheckForSpm: An antispam variable is not found in the resolved profile!").size(), 1u);
}

TEST_F(Requests, VolumeOfAFileRequestIsCountedInWholeKilobytes) {
  // A file named by its path counts the size of its detail record: 3000 bytes are 2 kB.
  Outcome out = Run(1, 8, kEicarFile, "carol", "carol");
  EXPECT_TRUE(out.ok);
  const std::string path = kApp + "Application Statistics/Variables/ExecutionLoading_MaxForLastMin";
  EXPECT_TRUE(testkit::WaitFor([&] { return world_.store_.Number(path) == 2; }, std::chrono::seconds(20)))
      << world_.store_.Number(path);
  // A buffer counts its own size.
  std::string big(5 * 1024 + 7, 'x');
  ScanDataInfo info;
  info.SetValue<sdpDataType>(dtvFile);
  info.SetValue<sdpDataSource>(u"carol");
  info.SetValue<sdpDataDestination>(u"carol");
  info.SetValue<sdpTransProtocolName>(u"HTTP");
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
  DetailDataInfo details;
  details.SetValue<ddpFileName>(u"big.txt");
  DataObject data;
  data.Data = big.data();
  data.Size = big.size();
  std::uint32_t executed = 0;
  ProceedResultInfo results;
  UpdatedDataInfo updated;
  EXPECT_TRUE(world_.agent().ProceedData(data, info, details, executed, results, updated));
  EXPECT_TRUE(testkit::WaitFor([&] { return world_.store_.Number(path) == 5; }, std::chrono::seconds(20)))
      << world_.store_.Number(path);
}

// What a road can carry out decides the action reported: a cure only where the road
// delivers the cured object (else the action of an infected object), a redirect only where
// it carries the envelope and the address is one a server takes (else Move to junk); each
// spam category acts on the score in its range, whatever spamd's verdict; the envelope's
// sender decides the lists.
TEST_F(Requests, TheActionReportedIsTheOneTheRoadCarriesOut) {
  struct Got {
    bool ok = false;
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    std::string changed;
  };
  auto run = [&](int type, std::uint32_t mask, const std::string& bytes, const std::u16string* envelope = nullptr) {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
    info.SetValue<sdpDataSource>(u"carol");
    info.SetValue<sdpDataDestination>(u"carol");
    info.SetValue<sdpTransProtocolName>(u"SMTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(mask));
    if (envelope) info.SetValue<sdpEnvelopeSender>(*envelope);
    DetailDataInfo details;
    details.SetValue<ddpFileName>(u"file.bin");
    details.SetValue<ddpMessageSubject>(u"hi");
    details.SetValue<ddpUrlIsUnicode>(false);
    DataObject data;
    data.Data = bytes.data();
    data.Size = bytes.size();
    Got g;
    std::uint32_t executed = 0;
    bool notReady = true;
    g.ok = world_.agent().ProceedData(data, info, details, executed, g.results, g.updated, &notReady);
    g.changed.assign(data.ChangedData.begin(), data.ChangedData.end());
    return g;
  };
  const std::string antivirus = kProfiles + "Default/Antivirus/";
  const std::string antispam = kProfiles + "Default/Antispam/";
  auto profile = [&] { return world_.settings().DefaultProfile().second; };

  // The installed "Cure" for curable objects.
  const std::string marker = enginetest::CurableMarker();
  const std::string curable = "head " + marker + " tail";
  Got g = run(1, 8 | dstDeliversCured, curable);
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(ResultProp(g.results, 6), QVN::Curable);
  EXPECT_EQ(ResultProp(g.results, 7), QVN::Cure);
  EXPECT_EQ(g.changed, "head " + std::string(marker.size(), ' ') + " tail");
  EXPECT_FALSE(g.updated.IsPresent<udpFileName>());
  // A road that delivers no cured object: the infected objects' action (quarantine) is
  // carried out and reported, with the replacement notice.
  world_.components_.Clear();
  g = run(1, 8, curable);
  EXPECT_EQ(ResultProp(g.results, 7), QVN::MoveToQuarantine);
  EXPECT_TRUE(g.updated.IsPresent<udpFileName>());
  bool moved = false, reported = false;
  for (const std::string& c : world_.components_.Calls()) {
    moved = moved || c.rfind("MoveBufferToQuarantine", 0) == 0;
    reported = reported || (c.rfind("RegisterIncident", 0) == 0 && c.size() > 2 && c.substr(c.size() - 2) == " 0");
  }
  EXPECT_TRUE(moved);
  EXPECT_TRUE(reported);

  // Redirect.
  ASSERT_EQ(world_.store_.SetString(antispam + "AntispamRedirectAddress", "trap@example.org"), 0u);
  for (const char* range : {"Default", "Probably", "Exactly"})
    ASSERT_EQ(world_.store_.SetInt32(antispam + "Antispam" + range + "Action", 7), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] {
    return profile()->AntispamExactlyAction.GetInt32() == 7 &&
           profile()->AntispamRedirectAddress.GetString() == "trap@example.org";
  }));
  const std::string gtube = "Subject: hi\r\nFrom: boss@example.com\r\n\r\n" + Gtube() + "\r\n";
  g = run(2, 4 | dstCanRedirect, gtube);
  EXPECT_EQ(ResultProp(g.results, 5), QVN::Redirect);
  ASSERT_TRUE(g.updated.IsPresent<udpRedirectAddress>());
  EXPECT_EQ(Narrow(g.updated.GetValue<udpRedirectAddress>()), "trap@example.org");
  g = run(2, 4, gtube);  // POP3: no envelope
  EXPECT_EQ(ResultProp(g.results, 5), QVN::MoveToJunk);
  EXPECT_FALSE(g.updated.IsPresent<udpRedirectAddress>());
  for (const char* bad : {"", "trap example.org", "<trap@example.org>", "trap@example.org\r\nRCPT TO:<x@y>"}) {
    ASSERT_EQ(world_.store_.SetString(antispam + "AntispamRedirectAddress", bad), 0u);
    ASSERT_TRUE(testkit::WaitFor([&] { return profile()->AntispamRedirectAddress.GetString() == bad; }));
    g = run(2, 4 | dstCanRedirect, gtube);
    EXPECT_EQ(ResultProp(g.results, 5), QVN::MoveToJunk) << bad;
  }

  // "Unlikely spam" (Default) acting on a ham scored in its range.
  const std::string ham = kHamMail;
  for (const char* range : {"Probably", "Exactly"})
    ASSERT_EQ(world_.store_.SetInt32(antispam + "Antispam" + range + "Action", 2), 0u);
  ASSERT_EQ(world_.store_.SetInt32(antispam + "AntispamProbablyScoreMin", 500), 0u);
  ASSERT_EQ(world_.store_.SetInt32(antispam + "AntispamDefaultScoreMin", -100000), 0u);
  ASSERT_EQ(world_.store_.SetInt32(antispam + "AntispamDefaultScoreMax", 499), 0u);
  ASSERT_EQ(world_.store_.SetInt32(antispam + "AntispamDefaultAction", 4), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] {
    return profile()->AntispamDefaultAction.GetInt32() == 4 && profile()->AntispamProbablyAction.GetInt32() == 2 &&
           profile()->AntispamExactlyAction.GetInt32() == 2 && profile()->AntispamProbablyScoreMin.GetInt32() == 500 &&
           profile()->AntispamDefaultScoreMin.GetInt32() == -100000 && profile()->AntispamDefaultScoreMax.GetInt32() == 499;
  }));
  g = run(2, 4, ham);
  EXPECT_EQ(ResultProp(g.results, 4), QVN::Spam) << Narrow(g.updated.GetValue<udpSpamScore>());
  EXPECT_EQ(ResultProp(g.results, 5), QVN::ChangeSubject);
  ASSERT_EQ(world_.store_.SetInt32(antispam + "AntispamDefaultAction", 2), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return profile()->AntispamDefaultAction.GetInt32() == 2; }));
  g = run(2, 4, ham);  // a range whose action is Skip makes no spam of a ham
  EXPECT_EQ(ResultProp(g.results, 4), QVN::Clean);
  EXPECT_EQ(ResultProp(g.results, 5), QVN::Skip);

  // The envelope's sender decides the lists.
  for (const char* range : {"Default", "Probably", "Exactly"})
    ASSERT_EQ(world_.store_.SetInt32(antispam + "Antispam" + range + "Action", 5), 0u);
  ASSERT_EQ(world_.store_.SetBoolean(antispam + "AntispamBWLEnable", true), 0u);
  ASSERT_EQ(world_.store_.SetString(antispam + "AntispamBWL", "+boss@example.com\n-*@spam.example"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] {
    return profile()->AntispamBWLEnable.GetBoolean() && profile()->AntispamExactlyAction.GetInt32() == 5 &&
           profile()->AntispamBWL.GetString() == "+boss@example.com\n-*@spam.example";
  }));
  const std::u16string boss = u"Boss@Example.com", other = u"someone@example.net", spammer = u"x@spam.example";
  g = run(2, 4, gtube, &boss);
  EXPECT_EQ(ResultProp(g.results, 4), QVN::Clean);
  EXPECT_EQ(Narrow(g.updated.GetValue<udpSpamDetails>()), "WHITE_LIST");
  g = run(2, 4, gtube, &other);  // the From field alone does not pass it
  EXPECT_EQ(ResultProp(g.results, 4), QVN::Spam);
  EXPECT_EQ(ResultProp(g.results, 5), QVN::Block);
  g = run(2, 4, gtube);  // no envelope (POP3): the From field decides
  EXPECT_EQ(ResultProp(g.results, 4), QVN::Clean);
  g = run(2, 4, ham, &spammer);
  EXPECT_EQ(ResultProp(g.results, 4), QVN::Spam);
  EXPECT_EQ(Narrow(g.updated.GetValue<udpSpamScore>()), "10000");
}

}  // namespace

// The store stops and starts again while requests come: an infected object that is the
// first this service acts on still gets its profile's action (quarantine), its incident,
// its event and its replacement notice, from the values the bus keeps, while the store is
// away and while the service joins it again; nothing of it is taken for unchecked.
TEST_F(Requests, AnInfectedObjectIsActedOnWhileTheStoreRestarts) {
  auto check = [&](const char* when) {
    world_.components_.Clear();
    world_.services_.Clear();
    const Outcome out = Run(1, 8, kEicar, "carol", "carol");
    ASSERT_TRUE(out.ok) << when;
    EXPECT_EQ(ResultProp(out.results, 6), QVN::Infected) << when;
    EXPECT_EQ(ResultProp(out.results, 7), QVN::MoveToQuarantine) << when;
    const auto calls = world_.components_.Calls();
    ASSERT_EQ(calls.size(), 2u) << when << ": " << testing::PrintToString(calls);
    EXPECT_EQ(calls[0].rfind("RegisterIncident VexlorScanSrv_1.0 Default eicar.com", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1].rfind("MoveBufferToQuarantine VexlorScanSrv_1.0 eicar.com", 0), 0u) << calls[1];
    std::vector<int> events;
    for (auto& e : world_.services_.ScanEvents()) events.push_back(e.id);
    EXPECT_EQ(events, std::vector<int>{10007}) << when;
    EXPECT_NE(DecodeUtf16le(out.changed).find("eicar.com was infected with a virus"), std::string::npos) << when;
    std::string name;
    ASSERT_TRUE(UpdatedProp(out.updated, 0, &name)) << when;
    EXPECT_EQ(name, "eicar.com_infected.txt") << when;
  };
  ASSERT_EQ(world_.store_.program().Stop(), 0);
  check("the store stopped");
  ASSERT_TRUE(world_.store_.program().Start()) << world_.store_.Output();
  // Through the service's reconnect (its bus joins again and reads its values again).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int runs = 0;
  while (std::chrono::steady_clock::now() < until && !HasFailure()) {
    check("the store started again");
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(runs, 0);
}

// An action that fails (here: its incident cannot be registered) fails the request, which
// the road reports as an object that could not be checked: it is counted for nothing found
// in it, and the counters agree with what the road said. The next object is counted again.
TEST_F(Requests, AnObjectWhoseActionFailedIsNotCountedForItsFinding) {
  // A counter not yet published counts 0.
  auto count = [&](const char* name) {
    const std::int64_t n = world_.store_.Number(kApp + "Application Statistics/Variables/" + name + "_Count");
    return n < 0 ? 0 : n;
  };
  const std::int64_t infected = count("InfectedObjects");
  const std::int64_t scanned = count("ScannedObjects");
  world_.components_.throwIncident = true;
  Outcome out = Run(1, 8, kEicar, "carol", "carol");
  world_.components_.throwIncident = false;
  EXPECT_FALSE(out.ok);
  out = Run(1, 8, kEicar, "carol", "carol");
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(testkit::WaitFor([&] { return count("InfectedObjects") == infected + 1; },
                               std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count("InfectedObjects"), infected + 1);
  EXPECT_EQ(count("ScannedObjects"), scanned + 1);
}
