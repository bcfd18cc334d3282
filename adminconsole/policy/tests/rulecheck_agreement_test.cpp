// Content filters as the console writes them, read by the filtering-rules component in the
// components host: for every macro and comparison the rule dialog offers, chains of all and
// any rules as the filter dialog joins them and ORs of several filters, the component's
// verdict on a matching and a non-matching record is the one the editor meant, and it
// refuses nothing of what the console wrote.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "adminconsole/policy/filterset.h"
#include "adminconsole/policy/rulemodel.h"
#include "component_fixture.h"
#include "rules/filter.h"
#include "testkit/store.h"

using namespace componenttest;
using namespace filtering;
using vxl::com::ComPtr;

namespace {

const std::string kApp = "VexlorScanSrv_1.0";
const std::string kFilterApp = "VexlorFilter_1.0";
const std::string kProfiles = "/" + kApp + "/Application Settings/Profiles/";

VXLCORE::ScanDataInfo Scan() {
  VXLCORE::ScanDataInfo s;
  s.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
  s.SetValue<VXLCORE::sdpDataSource>(u"10.0.0.5");
  s.SetValue<VXLCORE::sdpDataDestination>(u"mail.example.org");
  s.SetValue<VXLCORE::sdpTransProtocolName>(u"SMTP");
  return s;
}
VXLCORE::DetailDataInfo Detail() {
  VXLCORE::DetailDataInfo d;
  d.SetValue<VXLCORE::ddpNumberOfRecipients>(3);
  d.SetValue<VXLCORE::ddpFileName>(u"Setup.EXE");
  d.SetValue<VXLCORE::ddpFileSize>(100);
  d.SetValue<VXLCORE::ddpMessageSubject>(u"Top SECRET plans");
  d.SetValue<VXLCORE::ddpHasAttachment>(true);
  return d;
}

// A rule as the rule dialog makes it: the macro's own value type.
template <class T>
operand_ptr Rule(RULE_TYPE rule, const std::u16string& macro, const T& value) {
  return MakeRule<T>(rule, macro, GetMacrosValueType(macro), value, u"rule");
}
operand_ptr Text(RULE_TYPE rule, const std::u16string& macro, const std::u16string& value) {
  return Rule<std::u16string>(rule, macro, value);
}
// The filter dialog's chain: the rules in list order, each joined to what is before it.
operand_ptr Chain(OPERATOR_TYPE op, std::vector<operand_ptr> rules) {
  operand_ptr tree = rules[0];
  for (std::size_t i = 1; i < rules.size(); ++i) tree = MakeComplexCondition(tree, op, rules[i]);
  return tree;
}

struct Case {
  std::string what;
  std::vector<ADMIN_WC::ContentFilter> filters;
  bool filtered;
};

ADMIN_WC::ContentFilter F(operand_ptr tree, bool enabled = true, const std::string& name = "Filter") {
  return ADMIN_WC::ContentFilter{name, enabled, std::move(tree)};
}

std::vector<Case> Cases() {
  const std::u16string type = u"%DataType%", source = u"%DataSource%", dest = u"%DataDestination%",
                       proto = u"%TransProtocolName%", recipients = u"%NumberOfRecipients%", file = u"%FileName%",
                       size = u"%FileSize%", subject = u"%MessageSubject%", attachment = u"%HasAttachment%";
  const std::uint32_t fileType = VXLCORE::dtvFile;
  std::vector<Case> c = {
      {"data type ==", {F(Rule<std::uint32_t>(RT_EQUAL, type, fileType))}, true},
      {"data type == other", {F(Rule<std::uint32_t>(RT_EQUAL, type, fileType + 1))}, false},
      {"source ==", {F(Text(RT_EQUAL, source, u"10.0.0.5"))}, true},
      {"source == other", {F(Text(RT_EQUAL, source, u"10.0.0.6"))}, false},
      {"source CONTAIN", {F(Text(RT_CONTAIN, source, u"0.0"))}, true},
      {"source CONTAIN other", {F(Text(RT_CONTAIN, source, u"192"))}, false},
      {"source MATCH", {F(Text(RT_MATCH, source, u"10.*"))}, true},
      {"source MATCH other", {F(Text(RT_MATCH, source, u"192.*"))}, false},
      {"destination ==", {F(Text(RT_EQUAL, dest, u"mail.example.org"))}, true},
      {"destination == in another case", {F(Text(RT_EQUAL, dest, u"MAIL.example.org"))}, false},
      {"destination CONTAIN", {F(Text(RT_CONTAIN, dest, u"EXAMPLE"))}, true},
      {"destination MATCH", {F(Text(RT_MATCH, dest, u"*.ORG"))}, true},
      {"destination MATCH other", {F(Text(RT_MATCH, dest, u"*.com"))}, false},
      {"protocol ==", {F(Text(RT_EQUAL, proto, u"SMTP"))}, true},
      {"protocol == other", {F(Text(RT_EQUAL, proto, u"POP3"))}, false},
      {"recipients ==", {F(Rule<std::uint32_t>(RT_EQUAL, recipients, 3))}, true},
      {"recipients >", {F(Rule<std::uint32_t>(RT_GREATER, recipients, 2))}, true},
      {"recipients > itself", {F(Rule<std::uint32_t>(RT_GREATER, recipients, 3))}, false},
      {"recipients <", {F(Rule<std::uint32_t>(RT_LESS, recipients, 4))}, true},
      {"recipients < itself", {F(Rule<std::uint32_t>(RT_LESS, recipients, 3))}, false},
      {"file name ==", {F(Text(RT_EQUAL, file, u"Setup.EXE"))}, true},
      {"file name CONTAIN", {F(Text(RT_CONTAIN, file, u".exe"))}, true},
      {"file name CONTAIN other", {F(Text(RT_CONTAIN, file, u".txt"))}, false},
      {"file name MATCH", {F(Text(RT_MATCH, file, u"*.exe"))}, true},
      {"file name MATCH other", {F(Text(RT_MATCH, file, u"*.exe.txt"))}, false},
      {"file size ==", {F(Rule<std::uint64_t>(RT_EQUAL, size, 100))}, true},
      {"file size >", {F(Rule<std::uint64_t>(RT_GREATER, size, 10))}, true},
      {"file size > more", {F(Rule<std::uint64_t>(RT_GREATER, size, 100))}, false},
      {"file size <", {F(Rule<std::uint64_t>(RT_LESS, size, 5000000000ull))}, true},
      {"file size < less", {F(Rule<std::uint64_t>(RT_LESS, size, 5))}, false},
      {"subject ==", {F(Text(RT_EQUAL, subject, u"Top SECRET plans"))}, true},
      {"subject == in another case", {F(Text(RT_EQUAL, subject, u"top secret plans"))}, false},
      {"subject CONTAIN", {F(Text(RT_CONTAIN, subject, u"sec*t"))}, true},
      {"subject CONTAIN other", {F(Text(RT_CONTAIN, subject, u"public"))}, false},
      {"subject MATCH", {F(Text(RT_MATCH, subject, u"TOP*"))}, true},
      {"attachment ==", {F(Rule<bool>(RT_EQUAL, attachment, true))}, true},
      {"attachment == no", {F(Rule<bool>(RT_EQUAL, attachment, false))}, false},
      {"all of three",
       {F(Chain(OT_AND, {Text(RT_MATCH, file, u"*.exe"), Rule<std::uint64_t>(RT_GREATER, size, 10),
                         Text(RT_EQUAL, proto, u"SMTP")}))},
       true},
      {"all of three, the last not",
       {F(Chain(OT_AND, {Text(RT_MATCH, file, u"*.exe"), Rule<std::uint64_t>(RT_GREATER, size, 10),
                         Text(RT_EQUAL, proto, u"POP3")}))},
       false},
      {"any of three, the last only",
       {F(Chain(OT_OR, {Text(RT_MATCH, file, u"*.txt"), Rule<std::uint64_t>(RT_GREATER, size, 1000),
                        Rule<bool>(RT_EQUAL, attachment, true)}))},
       true},
      {"any of three, none",
       {F(Chain(OT_OR, {Text(RT_MATCH, file, u"*.txt"), Rule<std::uint64_t>(RT_GREATER, size, 1000),
                        Rule<bool>(RT_EQUAL, attachment, false)}))},
       false},
      {"two filters, the second matches",
       {F(Text(RT_MATCH, file, u"*.txt"), true, "A"),
        F(Chain(OT_AND, {Text(RT_MATCH, file, u"*.exe"), Rule<std::uint64_t>(RT_GREATER, size, 10)}), true, "B")},
       true},
      {"three filters, the matching one off",
       {F(Text(RT_MATCH, file, u"*.txt"), true, "A"), F(Text(RT_MATCH, file, u"*.exe"), false, "B"),
        F(Rule<std::uint32_t>(RT_GREATER, recipients, 5), true, "C")},
       false},
      {"three filters, the last matches",
       {F(Text(RT_MATCH, file, u"*.txt"), true, "A"), F(Text(RT_MATCH, file, u"*.exe"), false, "B"),
        F(Rule<std::uint32_t>(RT_LESS, recipients, 5), true, "C")},
       true},
  };
  return c;
}

class RulecheckAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    ASSERT_EQ(console_.SetUInt32("/" + kFilterApp + "/Settings/LogLevel", 3), 0u);
    ASSERT_EQ(console_.SetString("/" + kApp + "/Application Settings/DefaultProfileName", "Default"), 0u);
    console_.CreateGroups(kProfiles + "Default/Filtering/x");
    RegisterServer("comphost");
    RegisterModules({"librulecheck.so"});
  }
  void TearDown() override { StopHost(); }

  ComPtr<IVXLFilter> Filter() {
    HRESULT hr = S_OK;
    auto host = CreateHost(&hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IVXLFilter> f;
    if (host) {
      EXPECT_EQ(Activate(host.Get(), CLSID_VXLFilter, &f), S_OK);
    }
    return f;
  }
  // The verdict, or -1 when the call failed or answered no Boolean.
  int Verdict(IVXLFilter* f, const std::string& profile, const VXLCORE::DetailDataInfo& detail) {
    VARIANT_BOOL r = 7;
    if (f->IsFiltered(Bytes(kApp), Bytes(profile), RecordBytes(Scan()), RecordBytes(detail), &r) != S_OK) return -1;
    return r == VARIANT_TRUE ? 1 : r == VARIANT_FALSE ? 0 : -1;
  }
  // The filter named for an incident, or "(failed)".
  std::string Matched(IVXLFilter* f, const std::string& profile, const VXLCORE::DetailDataInfo& detail) {
    BSTR name = nullptr;
    if (f->GetMatchedFilter(Bytes(kApp), Bytes(profile), RecordBytes(Scan()), RecordBytes(detail), &name) != S_OK)
      return "(failed)";
    const std::u16string wide = vxl::com::BstrToString(name);
    SysFreeString(name);
    return std::string(wide.begin(), wide.end());  // ASCII names
  }

  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  ComThread com_;
};

}  // namespace

TEST_F(RulecheckAgreement, VerdictsOfConsoleWrittenFilters) {
  const std::vector<Case> cases = Cases();
  ADMIN_WC::CAppSettings settings(console_.sync());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string filtering = kProfiles + "P" + std::to_string(i) + "/Filtering";
    ASSERT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, cases[i].filters)) << cases[i].what;
    ASSERT_EQ(console_.SetBoolean(filtering + "/FilteringEnable", true), 0u);
  }
  auto f = Filter();
  ASSERT_TRUE(f);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Verdict(f.Get(), "P" + std::to_string(i), Detail()), cases[i].filtered ? 1 : 0) << cases[i].what;
  // Without the properties every rule is false: no filter of the table holds on a bare record.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    VXLCORE::DetailDataInfo bare;
    const bool scanOnly = cases[i].what.rfind("data type", 0) == 0 || cases[i].what.rfind("source", 0) == 0 ||
                          cases[i].what.rfind("destination", 0) == 0 || cases[i].what.rfind("protocol", 0) == 0;
    EXPECT_EQ(Verdict(f.Get(), "P" + std::to_string(i), bare), scanOnly && cases[i].filtered ? 1 : 0)
        << cases[i].what;
  }
  // Nothing the console wrote was refused (records are saved in order: once the end of
  // the load is there, whatever it refused is too).
  ASSERT_FALSE(console_.WaitTraces(kFilterApp, "Exiting CMBAppSettingsStorage::FillContainer", 1).empty());
  std::vector<std::string> errors;
  for (auto& r : console_.Traces(kFilterApp, ""))
    if (r.level == 0) errors.push_back(r.text);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// While the console saves the profile's filters again and again (the same ones, one more
// besides, or an unrelated one switched on and off), checks of a record that every one of
// those saves blocks never find it passing, and the filter named for it is always the one
// that blocks it: each check sees the filters before a save or after it, never none or
// part of them.
TEST_F(RulecheckAgreement, RuleHoldsWhileTheConsoleSavesTheFilters) {
  const std::u16string file = u"%FileName%", subject = u"%MessageSubject%";
  const ADMIN_WC::ContentFilter exe = F(Text(RT_MATCH, file, u"*.exe"), true, "Executables");
  const ADMIN_WC::ContentFilter scr = F(Text(RT_MATCH, file, u"*.scr"), true, "Screen savers");
  const ADMIN_WC::ContentFilter other = F(Text(RT_CONTAIN, subject, u"invoice"), true, "Invoices");
  ADMIN_WC::ContentFilter otherOff = other;
  otherOff.enabled = false;
  const std::vector<std::vector<ADMIN_WC::ContentFilter>> saves = {
      {exe}, {exe, scr}, {exe, other}, {exe, otherOff}, {other, exe}, {exe}};
  const std::string filtering = kProfiles + "Default/Filtering";
  ADMIN_WC::CAppSettings settings(console_.sync());
  ASSERT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, saves[0]));
  ASSERT_EQ(console_.SetBoolean(filtering + "/FilteringEnable", true), 0u);
  auto f = Filter();
  ASSERT_TRUE(f);
  ASSERT_TRUE(testkit::WaitFor([&] { return Verdict(f.Get(), "Default", Detail()) == 1; }));

  // Checkers in threads of their own until the saves are done; each counts its checks,
  // those that did not answer "filtered" and those that named another filter.
  const int kCheckers = 4;
  std::atomic<bool> done{false};
  std::vector<std::atomic<int>> checks(kCheckers);
  std::vector<int> missed(kCheckers, 0), misnamed(kCheckers, 0);
  std::vector<std::string> names(kCheckers);
  std::vector<std::thread> checkers;
  for (int c = 0; c < kCheckers; ++c)
    checkers.emplace_back([&, c] {
      ComThread com;
      auto own = Filter();
      if (!own) return;
      while (!done) {
        ++checks[c];
        missed[c] += Verdict(own.Get(), "Default", Detail()) != 1;
        const std::string name = Matched(own.Get(), "Default", Detail());
        if (name != "Executables") {
          ++misnamed[c];
          names[c] = name;
        }
      }
    });
  // The saves begin once every checker is checking.
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return std::all_of(checks.begin(), checks.end(), [](const std::atomic<int>& n) { return n > 0; }); },
      std::chrono::seconds(60)));
  const int kSaves = 300;
  for (int i = 0; i < kSaves && !HasFailure(); ++i)
    EXPECT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, saves[i % saves.size()])) << i;
  done = true;
  for (auto& t : checkers) t.join();
  int total = 0, passed = 0;
  for (int c = 0; c < kCheckers; ++c) {
    total += checks[c];
    passed += missed[c];
    EXPECT_EQ(misnamed[c], 0) << "checker " << c << " was last told \"" << names[c] << "\"";
  }
  EXPECT_GT(total, kSaves);
  EXPECT_EQ(passed, 0) << passed << " of " << total << " checks passed the record during " << kSaves << " saves";
  EXPECT_EQ(Verdict(f.Get(), "Default", Detail()), 1);

  // Once the store is quiet the last save is what holds: the screen savers' filter of an
  // earlier one no longer blocks, one more filter blocks its objects too, and with every
  // filter off (no tree at all) nothing is blocked.
  VXLCORE::DetailDataInfo saver = Detail();
  saver.SetValue<VXLCORE::ddpFileName>(u"saver.scr");
  EXPECT_TRUE(testkit::WaitFor([&] { return Verdict(f.Get(), "Default", saver) == 0; }, std::chrono::seconds(30)));
  ASSERT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, {exe, scr}));
  EXPECT_TRUE(testkit::WaitFor([&] { return Verdict(f.Get(), "Default", saver) == 1; }, std::chrono::seconds(30)));
  ADMIN_WC::ContentFilter exeOff = exe;
  exeOff.enabled = false;
  ASSERT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, {exeOff}));
  EXPECT_TRUE(testkit::WaitFor([&] { return Verdict(f.Get(), "Default", Detail()) == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(Verdict(f.Get(), "Default", saver), 0);
}
