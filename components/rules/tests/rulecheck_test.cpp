// rulecheck in the components host against the store program: a test client
// stands in for the scanning service, calls as "VexlorScanSrv_1.0" and
// writes the filtering trees through the store client.
#include <atomic>
#include <thread>

#include "component_fixture.h"
#include "rules/filter.h"
#include "testkit/store.h"

using namespace componenttest;
using vxl::com::ComPtr;
using namespace std::chrono_literals;

namespace {

const std::string kApp = "VexlorScanSrv_1.0";
const std::string kFilterApp = "VexlorFilter_1.0";
// Built from kApp during static initialisation, so it has to stay below kApp: objects of one file
// are initialised in the order they are defined. The closing slash lets a profile name be appended
// directly.
const std::string kProfiles = "/" + kApp + "/Application Settings/Profiles/";

// A stored value of any store type (or none).
struct Stored {
  // The kind picks which of the fields below is meaningful; the others keep their zero values.
  // kNone stands for a variable that is left out of the store.
  enum Kind { kNone, kBool, kU32, kU64, kString, kI32, kI64, kDouble } kind = kNone;
  bool b = false;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::string s;
  std::int32_t i32 = 0;
};
Stored B(bool v) { Stored s; s.kind = Stored::kBool; s.b = v; return s; }
Stored U32(std::uint32_t v) { Stored s; s.kind = Stored::kU32; s.u32 = v; return s; }
Stored U64(std::uint64_t v) { Stored s; s.kind = Stored::kU64; s.u64 = v; return s; }
Stored Str(const std::string& v) { Stored s; s.kind = Stored::kString; s.s = v; return s; }
Stored I32(std::int32_t v) { Stored s; s.kind = Stored::kI32; s.i32 = v; return s; }

class TreeWriter {
 public:
  // Keeps only a reference, so the console has to outlive the writer.
  explicit TreeWriter(testkit::StoreConsole& c) : c_(c) {}
  void Set(const std::string& path, const Stored& v) {
    switch (v.kind) {
      // No variable is written for kNone, so the component meets a missing value. Rule(node,
      // U32(1), Str("%FileName%"), Stored()) therefore produces a rule that has a macros but no
      // value.
      case Stored::kNone: c_.CreateGroups(path); break;
      // A refused write marks the test as failed but lets it go on, and the path in the message
      // tells which variable of the tree was concerned.
      case Stored::kBool: EXPECT_EQ(c_.SetBoolean(path, v.b), 0u) << path; break;
      case Stored::kU32: EXPECT_EQ(c_.SetUInt32(path, v.u32), 0u) << path; break;
      case Stored::kU64: EXPECT_EQ(c_.SetUInt64(path, v.u64), 0u) << path; break;
      case Stored::kString: EXPECT_EQ(c_.SetString(path, v.s), 0u) << path; break;
      case Stored::kI32: EXPECT_EQ(c_.SetInt32(path, v.i32), 0u) << path; break;
      default: break;
    }
  }
  // A rule node at the group path (ending with "/").
  void Rule(const std::string& node, const Stored& rule, const Stored& macros, const Stored& value,
            const Stored& type = U32(1)) {
    // Type tells the parent what this operand is: 1 for a rule, 0 for a nested condition, which is
    // why the defaults of Rule and Condition differ. Each argument is a Stored, so that a test can
    // write a variable with the wrong type or leave it out.
    c_.CreateGroups(node + "x");
    Set(node + "Name", Str("rule"));
    Set(node + "Type", type);
    Set(node + "Rule", rule);
    Set(node + "Macros", macros);
    Set(node + "Value", value);
  }
  // Writes only the node itself; the operands have to be added below it as "LeftOperand/" and
  // "RightOperand/". Operator 0 is IS and looks at the left operand alone, while 2 is AND and
  // needs both.
  void Condition(const std::string& node, const Stored& op, const Stored& type = U32(0)) {
    c_.CreateGroups(node + "x");
    Set(node + "Operator", op);
    Set(node + "Type", type);
  }
  // The path ends with a slash because Condition and Rule append variable names to it without
  // adding a separator.
  static std::string Root(const std::string& profile) { return kProfiles + profile + "/Filtering/FilteringCondition/"; }
  // IS over one rule: the simplest tree of a profile.
  void Single(const std::string& profile, std::uint32_t rule, const std::string& macros, const Stored& value) {
    // One call makes seven separate variable writes, two here and five in Rule. A component that
    // is already listening hears them as a burst and could read the tree half written, so most
    // tests write their trees before the first check.
    Condition(Root(profile), U32(0));
    Rule(Root(profile) + "LeftOperand/", U32(rule), Str(macros), value);
  }

 private:
  testkit::StoreConsole& c_;
};

// The object that the expected results below are worked out against. dtvFile reads as 1 in a rule:
// "%DataType%" equal to U32(1) holds and equal to U32(0) does not.
VXLCORE::ScanDataInfo Scan() {
  VXLCORE::ScanDataInfo s;
  s.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
  s.SetValue<VXLCORE::sdpDataSource>(u"10.0.0.5");
  s.SetValue<VXLCORE::sdpDataDestination>(u"mail.example.org");
  s.SetValue<VXLCORE::sdpTransProtocolName>(u"SMTP");
  return s;
}
// The size is chosen not to fit in 32 bits. Cut to 32 bits it would be 705032704, and the rule
// "greater than 4294967295" would turn false. The mixed case of the two texts separates the
// case-sensitive EQUAL from the rules that fold case.
VXLCORE::DetailDataInfo Detail() {
  VXLCORE::DetailDataInfo d;
  d.SetValue<VXLCORE::ddpNumberOfRecipients>(3);
  d.SetValue<VXLCORE::ddpFileName>(u"Setup.EXE");
  d.SetValue<VXLCORE::ddpFileSize>(5000000000ull);
  d.SetValue<VXLCORE::ddpMessageSubject>(u"Top SECRET plans");
  d.SetValue<VXLCORE::ddpHasAttachment>(true);
  return d;
}

class Rulecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    // The tests look for the component's trace records under this application, so its level has to
    // let through the "Exiting ..." records they count.
    ASSERT_EQ(console_.SetUInt32("/" + kFilterApp + "/Settings/LogLevel", 3), 0u);
    ASSERT_EQ(console_.SetUInt32("/VexlorComponentsHost_1.0/Settings/LogLevel", 2), 0u);
    // The storage cannot be filled without this variable and the "Profiles" group created next:
    // reading a missing name throws, and a group that does not open makes the filling fail. The
    // default profile gets no tree here, so a test that wants one writes it itself.
    ASSERT_EQ(console_.SetString("/" + kApp + "/Application Settings/DefaultProfileName", "Default"), 0u);
    console_.CreateGroups(kProfiles + "Default/Filtering/x");
    RegisterServer("comphost");
    RegisterModules({"librulecheck.so"});
  }
  // The host is stopped here because the store it talks to is a member, destroyed only after
  // TearDown.
  void TearDown() override { StopHost(); }

  // The checks in here are not fatal, so a failure returns an empty pointer; callers test it with
  // ASSERT_TRUE before they use it.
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
  // The result is preset to 7, which is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call
  // that returns without writing it can be told from one that answered. The HRESULT is left to the
  // caller, which makes this the helper for calls that are expected to fail.
  HRESULT Check(IVXLFilter* f, const std::string& profile, VARIANT_BOOL* result,
                const VXLCORE::ScanDataInfo& scan = Scan(), const VXLCORE::DetailDataInfo& detail = Detail(),
                const std::string& app = kApp) {
    *result = 7;
    return f->IsFiltered(Bytes(app), Bytes(profile), RecordBytes(scan), RecordBytes(detail), result);
  }
  // Demands S_OK on every call, so polling with it records a test failure for each call that
  // fails. Where failures are acceptable for a while, as during a store restart, Check is polled
  // instead.
  bool Filtered(IVXLFilter* f, const std::string& profile, const VXLCORE::ScanDataInfo& scan = Scan(),
                const VXLCORE::DetailDataInfo& detail = Detail()) {
    VARIANT_BOOL r = 7;
    EXPECT_EQ(Check(f, profile, &r, scan, detail), S_OK) << profile;
    EXPECT_TRUE(r == VARIANT_TRUE || r == VARIANT_FALSE);
    return r == VARIANT_TRUE;
  }
  // The level-0 records of the component, oldest first.
  std::vector<std::string> Errors() {
    // Reads the whole list afresh at each call; a test that wants only the new records has to
    // remember how many it has already seen.
    std::vector<std::string> out;
    for (auto& r : console_.Traces(kFilterApp, ""))
      if (r.level == 0) out.push_back(r.text);
    return out;
  }

  // Members are built in this order and destroyed in reverse. store_ is given root_ and tree_
  // refers to console_, so neither may move above what it uses.
  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  TreeWriter tree_{console_};
  ComThread com_;
};

TEST_F(Rulecheck, NineMacrosUnderEveryAdmissibleRule) {
  struct Case {
    std::string macros;
    // The rule codes are 1 equal, 2 greater, 4 less, 8 contains and 16 matches the whole text. The
    // object's value stands on the left: 3 recipients under rule 4 with the value 4 asks whether 3
    // < 4, which is true. "smt" fails under 16 because "SMTP" has a letter more.
    std::uint32_t rule;
    Stored value;
    bool expected;
  } cases[] = {
      {"%DataType%", 1, U32(1), true},
      {"%DataType%", 1, U32(0), false},
      {"%DataType%", 2, U32(0), true},
      {"%DataType%", 4, U32(1), false},
      {"%DataSource%", 1, Str("10.0.0.5"), true},
      {"%DataSource%", 8, Str("0.0"), true},
      {"%DataSource%", 16, Str("10.*"), true},
      {"%DataDestination%", 1, Str("MAIL.example.org"), false},  // EQUAL is case-sensitive
      {"%DataDestination%", 8, Str("EXAMPLE"), true},
      {"%DataDestination%", 16, Str("*.ORG"), true},
      {"%TransProtocolName%", 1, Str("SMTP"), true},
      {"%TransProtocolName%", 8, Str("m?p"), true},
      {"%TransProtocolName%", 16, Str("smt"), false},
      {"%NumberOfRecipients%", 1, U32(3), true},
      {"%NumberOfRecipients%", 2, U32(3), false},  // strict
      {"%NumberOfRecipients%", 4, U32(4), true},
      {"%FileName%", 1, Str("Setup.EXE"), true},
      {"%FileName%", 8, Str(".exe"), true},
      {"%FileName%", 16, Str("*.exe"), true},
      {"%FileName%", 16, Str("*.exe.txt"), false},
      {"%FileSize%", 1, U64(5000000000ull), true},
      {"%FileSize%", 2, U64(4294967295ull), true},  // above 32 bits
      {"%FileSize%", 4, U64(5000000000ull), false},
      {"%MessageSubject%", 1, Str("top secret plans"), false},
      {"%MessageSubject%", 8, Str("sec*t"), true},
      {"%MessageSubject%", 8, Str("x{2}"), false},
      {"%MessageSubject%", 16, Str("TOP*"), true},
      {"%HasAttachment%", 1, B(true), true},
      {"%HasAttachment%", 1, B(false), false},
  };
  // Each row gets a profile named after its index, and all are in the store before the component
  // is created, so the first load reads them together.
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    tree_.Single("P" + std::to_string(i), cases[i].rule, cases[i].macros, cases[i].value);
  auto f = Filter();
  ASSERT_TRUE(f);
  // A row that expects true also shows that its profile is in the table: an unknown name would
  // take the default profile, which has no tree in this test.
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    EXPECT_EQ(Filtered(f.Get(), "P" + std::to_string(i)), cases[i].expected)
        << cases[i].macros << " rule " << cases[i].rule;
  // An absent property is the constant-false rule: IS gives false, NOT true.
  VXLCORE::DetailDataInfo bare;
  // P17 is the row "%FileName%" contains ".exe", counted from zero, and it held for the full
  // record above. The number follows the order of the table, so a row inserted before it would
  // silently point this check at another rule.
  EXPECT_FALSE(Filtered(f.Get(), "P17", Scan(), bare));
}

// A tree is read whole when the table loads: a fault of the stored form is written then,
// in the order of the profiles, and the profile has no condition. A rule that cannot be
// applied to the value an object holds is found, and written, at the check.
TEST_F(Rulecheck, DamagedTreesAreRefusedWithTheirRecordsInOrder) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> write;
    // Texts looked for inside the trace records, in the order in which they have to appear. The
    // innermost fault comes first, and each enclosing level that fails because of it adds its own.
    std::vector<std::string> records;
    // False when the fault shows in the stored form, so its records appear as the table loads;
    // true when it shows only once the rule is applied to an object's value.
    bool atCheck = false;
  };
  // The writers below capture these by reference, so both have to stay in scope until the writers
  // have run.
  const std::string L = "LeftOperand/", R = "RightOperand/";
  std::vector<Case> cases = {
      {"int32 value",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         // The number itself would fit; only the stored type is wrong. The failure passes through
         // three levels, the value, the rule group and the condition, hence three records.
         tree_.Rule(r + L, U32(1), Str("%NumberOfRecipients%"), I32(3));
       },
       {"Rule group has unknown value type!", "Rule group can not be read from KVD!",
        "Condition has invalid left operand!"}},
      {"file size as uint32",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         // Unlike the int32 above, uint32 is a type that rules may hold, so the group itself is
         // read and only the comparison with the macros fails. That leaves out the "can not be
         // read" record.
         tree_.Rule(r + L, U32(1), Str("%FileSize%"), U32(3));
       },
       {"Value and macros type does not match!", "Condition has invalid left operand!"}},
      {"macros in another case",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         tree_.Rule(r + L, U32(8), Str("%filename%"), Str("x"));
       },
       {"Value and macros type does not match!", "Condition has invalid left operand!"}},
      {"macros without percent signs",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         tree_.Rule(r + L, U32(8), Str("FileName"), Str("x"));
       },
       {"Value and macros type does not match!", "Condition has invalid left operand!"}},
      {"greater on a flag",
       [&](const std::string& r) {
         tree_.Condition(r, U32(1));
         tree_.Rule(r + L, U32(2), Str("%HasAttachment%"), B(true));
       },
       {"Rule group has rule type which can not be applied for boolean value!", "Condition has invalid left operand!"}, true},
      {"unknown rule on text",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         // 32 is none of the codes 1, 2, 4, 8 and 16. The stored form is still readable, since the
         // rule is a uint32 and the value suits the macros, so nothing is written until a check
         // applies it.
         tree_.Rule(r + L, U32(32), Str("%FileName%"), Str("x"));
       },
       {"Rule group has rule type which can not be applied for string value!", "Condition has invalid left operand!"}, true},
      {"no value",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         tree_.Rule(r + L, U32(1), Str("%FileName%"), Stored());
       },
       {"Rule group has no value!", "Rule group can not be read from KVD!", "Condition has invalid left operand!"}},
      {"unknown left type under AND",
       [&](const std::string& r) {
         tree_.Condition(r, U32(2));
         // Type 7 is neither a rule nor a condition. The right operand is sound, so the single
         // record comes from the left one.
         tree_.Rule(r + L, U32(1), Str("%FileName%"), Str("x"), U32(7));
         tree_.Rule(r + R, U32(1), Str("%FileName%"), Str("x"));
       },
       {"Condition has unknown left operand type!"}},
      {"both operands faulty",
       [&](const std::string& r) {
         tree_.Condition(r, U32(3));
         tree_.Rule(r + L, U32(1), Stored(), Str("x"));
         // The right operand is read although the left one has already failed: the records of both
         // appear, left before right, followed by one for the condition as a whole.
         tree_.Rule(r + R, Stored(), Str("%FileName%"), Str("x"));
       },
       {"Rule group has no macros!", "Rule group can not be read from KVD!", "Rule group has no rule type!",
        "Rule group can not be read from KVD!", "Condition has invalid operand!"}},
      {"operator as int32",
       [&](const std::string& r) {
         // The value 0 would be a valid operator, but an int32 is not accepted in place of a
         // uint32. The operator counts as absent, and the absent operator is then reported as
         // unknown too, which gives two records.
         tree_.Condition(r, I32(0));
         tree_.Rule(r + L, U32(1), Str("%FileName%"), Str("x"));
       },
       {"Condition has no operator!", "Condition has unknown operator!"}},
      {"unknown operator",
       [&](const std::string& r) {
         tree_.Condition(r, U32(4));
         tree_.Rule(r + L, U32(1), Str("%FileName%"), Str("x"));
       },
       {"Condition has unknown operator!"}},
      {"operand without type",
       [&](const std::string& r) {
         tree_.Condition(r, U32(0));
         tree_.Rule(r + L, U32(1), Str("%FileName%"), Str("x"), Stored());
       },
       {"Operand has no type!", "Condition has unknown left operand type!"}},
      {"nested right condition faulty",
       [&](const std::string& r) {
         tree_.Condition(r, U32(2));
         tree_.Condition(r + L, U32(1));
         tree_.Rule(r + L + L, U32(1), Str("%FileName%"), Str("x"));
         tree_.Condition(r + R, U32(0));
         // Every node is well formed, yet "contains" cannot be applied to a number. The fault
         // surfaces at the check and climbs from the rule through the inner condition to the outer
         // one.
         tree_.Rule(r + R + L, U32(8), Str("%NumberOfRecipients%"), U32(1));
       },
       {"Rule group has rule type which can not be applied for integer value!", "Condition has invalid left operand!",
        "Condition has invalid operand!"},
       true},
  };
  // Names in the store's order of the profiles.
  auto profile = [](std::size_t i) { return std::string(i < 10 ? "D0" : "D") + std::to_string(i); };
  // The index is padded to two digits so that name order equals case order. Without the padding
  // "D10" would sort before "D2", and the load records, expected in the order of the cases, would
  // no longer line up.
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i].write(TreeWriter::Root(profile(i)));
  // A right operand under IS is ignored, whatever it holds.
  tree_.Condition(TreeWriter::Root("Ignored"), U32(0));
  tree_.Rule(TreeWriter::Root("Ignored") + L, U32(8), Str("%FileName%"), Str("setup"));
  // Rule, macros, value and type are all wrong here, so if this operand were read at all it would
  // add a record and upset the counts below.
  tree_.Rule(TreeWriter::Root("Ignored") + R, U32(99), Str("nonsense"), I32(1), U32(9));

  auto f = Filter();
  ASSERT_TRUE(f);
  // This first check makes the component bind the application's settings and load every profile.
  // The load records of all cases are therefore written before any of the checks further down.
  EXPECT_TRUE(Filtered(f.Get(), "Ignored"));
  // The records expected next, each with the name of its case.
  std::size_t seen = 0;
  auto expect = [&](const std::vector<std::pair<std::string, std::string>>& records) {
    std::vector<std::string> errors;
    // Records may reach the store after the call that caused them has returned, so this waits
    // until enough are there. With nothing expected the condition holds at once.
    testkit::WaitFor([&] { return (errors = Errors()).size() >= seen + records.size(); }, 30s, 100ms);
    // The exact count catches surplus records and also guards the indexing below. A fatal failure
    // leaves only this lambda, so seen then stays where it was.
    ASSERT_EQ(errors.size(), seen + records.size()) << (records.empty() ? "" : records.front().first);
    for (std::size_t k = 0; k < records.size(); ++k)
      EXPECT_NE(errors[seen + k].find(records[k].second), std::string::npos)
          << records[k].first << ": " << errors[seen + k];
    seen = errors.size();
  };
  std::vector<std::pair<std::string, std::string>> atLoad;
  // Ten of the thirteen cases are collected here, with 23 records in all; the other three add
  // seven more at their checks.
  for (const Case& c : cases)
    if (!c.atCheck)
      for (const std::string& r : c.records) atLoad.emplace_back(c.name, r);
  expect(atLoad);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    VARIANT_BOOL r;
    // A faulty tree is not an error to the caller: the call succeeds and the object counts as not
    // filtered.
    EXPECT_EQ(Check(f.Get(), profile(i), &r), S_OK) << cases[i].name;
    EXPECT_EQ(r, VARIANT_FALSE) << cases[i].name;
    std::vector<std::pair<std::string, std::string>> atCheck;
    // For a case reported at load the list stays empty, which states that the check writes nothing
    // again. A record that arrives late would break the count of a later step.
    if (cases[i].atCheck)
      for (const std::string& rec : cases[i].records) atCheck.emplace_back(cases[i].name, rec);
    expect(atCheck);
  }
  EXPECT_EQ(Errors().size(), seen);
}

TEST_F(Rulecheck, ResultsAtTheComBoundary) {
  tree_.Single("Default", 8, "%FileName%", Str("setup"));
  // Does not match on purpose: a true answer for "other" further down can then come only from the
  // default tree, which shows that profile names are looked up by exact case.
  tree_.Single("Other", 8, "%FileName%", Str("nothing-like-it"));
  tree_.Single("BadPattern", 8, "%FileName%", Str("x{2,1}"));
  tree_.Single("Slow", 8, "%MessageSubject%", Str("*a*b*c*d*"));
  auto f = Filter();
  ASSERT_TRUE(f);
  EXPECT_TRUE(Filtered(f.Get(), "Default"));
  EXPECT_FALSE(Filtered(f.Get(), "Other"));
  // Unknown and case-different names take the default tree.
  EXPECT_TRUE(Filtered(f.Get(), "other"));
  EXPECT_TRUE(Filtered(f.Get(), "Nope"));
  EXPECT_TRUE(Filtered(f.Get(), ""));

  VARIANT_BOOL r = 7;
  // Null BSTRs count as empty: no application, no profile.
  EXPECT_EQ(f->IsFiltered(Bytes(kApp), nullptr, RecordBytes(Scan()), RecordBytes(Detail()), &r), S_OK);
  EXPECT_EQ(r, VARIANT_TRUE);
  r = 7;
  EXPECT_EQ(f->IsFiltered(nullptr, Bytes("Default"), RecordBytes(Scan()), RecordBytes(Detail()), &r), S_OK);
  EXPECT_EQ(r, VARIANT_FALSE);
  // Records that do not load: E_FAIL.
  EXPECT_EQ(f->IsFiltered(Bytes(kApp), Bytes("Default"), Bytes(""), RecordBytes(Detail()), &r), E_FAIL);
  EXPECT_EQ(f->IsFiltered(Bytes(kApp), Bytes("Default"), RecordBytes(Scan()), nullptr, &r), E_FAIL);
  EXPECT_EQ(f->IsFiltered(Bytes(kApp), Bytes("Default"), RecordBytes(Scan()), Bytes("\x01\x02"), &r), E_FAIL);
  // Application codes without a version or cut by a zero byte name no settings.
  for (std::string app : {std::string("VexlorScanSrv"), std::string("Vexlor\0ScanSrv_1.0", 18), std::string("bad/code_1.0")}) {
    // The explicit length 18 in the list above keeps what follows the zero byte: 6 characters, the
    // zero, then 11 more. Without it the string would end at "Vexlor" and the case would test
    // something else.
    r = 7;
    EXPECT_EQ(Check(f.Get(), "Default", &r, Scan(), Detail(), app), S_OK) << app;
    EXPECT_EQ(r, VARIANT_FALSE) << app;
  }
  // A rejected CONTAIN pattern: E_FAIL with the engine's text in the trace.
  EXPECT_EQ(Check(f.Get(), "BadPattern", &r), E_FAIL);
  // "x{2,1}" asks for at least two and at most one repetition, which the expression engine
  // refuses. The pattern is stored without complaint and fails only when a check uses it.
  EXPECT_FALSE(console_.WaitTraces(kFilterApp, "repeat range", 1).empty());
  // A long subject against a pathological pattern ends in bounded time.
  VXLCORE::DetailDataInfo d = Detail();
  d.SetValue<VXLCORE::ddpMessageSubject>(std::u16string(200000, u'a'));
  const auto t0 = std::chrono::steady_clock::now();
  const HRESULT slow = Check(f.Get(), "Slow", &r, Scan(), d);
  // Both outcomes are accepted because the engine may give up at its limit or finish the search. A
  // match would be wrong: the subject has no "b", which the pattern requires.
  EXPECT_TRUE(slow == E_FAIL || (slow == S_OK && r == VARIANT_FALSE)) << slow;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

// The filter that an object matches is named from the profile's filter list, as the
// Filtering page keeps it: the first enabled filter whose tree the object matches, in the
// list's order; a disabled one, one whose "Enabled" or tree cannot be read and one that does
// not match are passed over; no list or no match names none.
TEST_F(Rulecheck, TheMatchedFilterIsNamedFromTheList) {
  auto filter = [&](const std::string& profile, const std::string& name, const Stored& enabled, std::uint32_t rule,
                    const std::string& macros, const Stored& value) {
    // A filter's group has the layout of a condition node with "Enabled" beside it, so the same
    // writer calls serve both.
    const std::string node = kProfiles + profile + "/Filtering/FilteringFilters/" + name + "/";
    tree_.Condition(node, U32(0));
    tree_.Rule(node + "LeftOperand/", U32(rule), Str(macros), value);
    tree_.Set(node + "Enabled", enabled);
  };
  // The leading letters fix the order of the list. A to D would each be passed over for a
  // different reason, while E and F both match the standard object, so the answer shows that the
  // first one wins.
  filter("Default", "A disabled", B(false), 8, "%FileName%", Str("setup"));
  filter("Default", "B no Enabled", Stored(), 8, "%FileName%", Str("setup"));
  // A uint32 value for a text macros makes the tree unreadable, although the filter itself is
  // enabled.
  filter("Default", "C damaged", B(true), 8, "%FileName%", U32(1));
  filter("Default", "D other file", B(true), 8, "%FileName%", Str("nothing-like-it"));
  filter("Default", "E executables", B(true), 16, "%FileName%", Str("*.exe"));
  filter("Default", "F secrets", B(true), 8, "%MessageSubject%", Str("secret"));
  tree_.Single("Default", 16, "%FileName%", Str("*.exe"));
  // The object's 5000000000 bytes are not above 9000000000, so this list has an enabled filter
  // that does not match.
  filter("Other", "Only big ones", B(true), 2, "%FileSize%", U64(9000000000ull));
  tree_.Single("Other", 2, "%FileSize%", U64(9000000000ull));
  // The condition matches, but the profile has no filter list, so no name may come back.
  tree_.Single("NoList", 8, "%FileName%", Str("setup"));
  auto f = Filter();
  ASSERT_TRUE(f);
  auto matched = [&](const std::string& profile, const VXLCORE::DetailDataInfo& detail = Detail()) {
    BSTR name = nullptr;
    EXPECT_EQ(f->GetMatchedFilter(Bytes(kApp), Bytes(profile), RecordBytes(Scan()), RecordBytes(detail), &name), S_OK)
        << profile;
    const std::u16string wide = vxl::com::BstrToString(name);
    const std::string text(wide.begin(), wide.end());  // ASCII names
    // The caller owns the returned string and frees it, after its text has been copied out.
    SysFreeString(name);
    return text;
  };
  // The table follows the store 2-3 s after a change: the lists are read at each call.
  ASSERT_TRUE(testkit::WaitFor([&] { return matched("Default") == "E executables"; }, 20s)) << matched("Default");
  VXLCORE::DetailDataInfo other = Detail();
  other.SetValue<VXLCORE::ddpFileName>(u"notes.txt");
  // "notes.txt" does not satisfy the profile's own "*.exe" condition, yet a filter is named: the
  // name depends on the list alone, not on the result of the condition.
  EXPECT_EQ(matched("Default", other), "F secrets");
  other.SetValue<VXLCORE::ddpMessageSubject>(u"lunch");
  EXPECT_EQ(matched("Default", other), "");
  EXPECT_EQ(matched("Other"), "");
  EXPECT_EQ(matched("NoList"), "");
  EXPECT_EQ(matched("Unknown"), "E executables");  // the default profile's list
  BSTR name = nullptr;
  EXPECT_EQ(f->GetMatchedFilter(Bytes(kApp), Bytes("Default"), Bytes(""), RecordBytes(Detail()), &name), E_FAIL);
  EXPECT_EQ(f->GetMatchedFilter(Bytes(kApp), Bytes("Default"), RecordBytes(Scan()), RecordBytes(Detail()), nullptr),
            E_POINTER);
}

TEST_F(Rulecheck, BeforeInitializeAndAfterShutDownInProcess) {
  tree_.Single("Default", 8, "%FileName%", Str("setup"));
  ComPtr<IVXLComponent> c;
  // Created in this process and without the host, so that the test decides when Initialize and
  // ShutDown are called.
  ASSERT_EQ(CoCreateInstance(CLSID_VXLFilter, nullptr, CLSCTX_INPROC_SERVER, vxl::com::IidOf<IVXLComponent>(),
                             c.PutVoid()),
            S_OK);
  ComPtr<IVXLFilter> f;
  ASSERT_EQ(c->QueryInterface(vxl::com::IidOf<IVXLFilter>(), f.PutVoid()), S_OK);
  VARIANT_BOOL r;
  // The stored tree would match; before Initialize the answer is nevertheless a successful "not
  // filtered".
  EXPECT_EQ(Check(f.Get(), "Default", &r), S_OK);
  EXPECT_EQ(r, VARIANT_FALSE);
  // A record that does not load: E_FAIL, the result not written.
  r = 7;
  // Calls the method directly because Check can pass only well-formed records. The same component
  // answered S_OK above, so a record that does not load is refused whatever the component's state.
  EXPECT_EQ(f->IsFiltered(Bytes(kApp), Bytes("Default"), Bytes(""), RecordBytes(Detail()), &r), E_FAIL);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(c->Initialize(), S_OK);
  EXPECT_EQ(c->Initialize(), S_OK);
  EXPECT_TRUE(Filtered(f.Get(), "Default"));
  EXPECT_EQ(c->ShutDown(), S_OK);
  EXPECT_EQ(Check(f.Get(), "Default", &r), S_OK);
  EXPECT_EQ(r, VARIANT_FALSE);
  // Shutting down is final: repeated calls to Initialize succeed before it but not after it, while
  // a second ShutDown does no harm.
  EXPECT_EQ(c->Initialize(), E_ABORT);
  EXPECT_EQ(c->ShutDown(), S_OK);
  ComPtr<ISupportErrorInfo> info;
  ASSERT_EQ(c->QueryInterface(IID_ISupportErrorInfo, info.PutVoid()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(vxl::com::IidOf<IVXLFilter>()), S_OK);
}

TEST_F(Rulecheck, TwoFirstChecksMakeOneStorage) {
  tree_.Single("Default", 8, "%FileName%", Str("setup"));
  auto f = Filter();
  ASSERT_TRUE(f);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      // Each thread that calls through the interface sets up its own ComThread, as the fixture
      // does for the test's thread.
      ComThread com;
      VARIANT_BOOL r;
      if (Check(f.Get(), "Default", &r) == S_OK && r == VARIANT_TRUE) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  auto fills = console_.WaitTraces(kFilterApp, "Exiting CMBAppSettingsStorage::FillContainer", 1);
  // Leaves time for the record of a second storage to arrive; counting straight after the first
  // record could miss it.
  std::this_thread::sleep_for(1s);
  fills = console_.Traces(kFilterApp, "Exiting CMBAppSettingsStorage::FillContainer");
  EXPECT_EQ(fills.size(), 1u);
}

TEST_F(Rulecheck, ABurstOfChangesCostsOneReload) {
  tree_.Single("Default", 8, "%FileName%", Str("no-such-file"));
  auto f = Filter();
  ASSERT_TRUE(f);
  // Besides the answer, this check triggers the first load, whose reload record is the one waited
  // for below. The default tree does not match, so "Late" can turn true only through its own tree.
  EXPECT_FALSE(Filtered(f.Get(), "Late"));  // not in the table: the default tree
  const std::string reload = "Exiting CMBAppSettingsStorage::ReloadProfiles";
  console_.WaitTraces(kFilterApp, reload, 1);
  // Taken before the first write, as the delay counts from the first change of a burst and not
  // from the last.
  const auto t0 = std::chrono::steady_clock::now();
  tree_.Single("Late", 8, "%FileName%", Str("setup"));  // several changes within a second
  const auto written = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(Filtered(f.Get(), "Late"));
  ASSERT_TRUE(testkit::WaitFor([&] { return Filtered(f.Get(), "Late"); }, 20s, 50ms));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // The reload is due 2 to 3 seconds after the first change; the lower bound allows 200 ms of
  // slack. The upper one adds the time spent writing: if that took 0.2 s, the limit is 3.5 + 0.2 +
  // 1.5 = 5.2 s.
  EXPECT_GE(elapsed, 1800ms);
  EXPECT_LE(elapsed, 3500ms + written + 1500ms);
  // The reload's record reaches the store a little after its table is in place;
  // once it is there, no other reload follows.
  EXPECT_GE(console_.WaitTraces(kFilterApp, reload, 2).size(), 2u);
  // Longer than the longest delay of 3 s, so a second reload scheduled by the same burst would
  // have run by now. The two records are the first load and one reload.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(console_.Traces(kFilterApp, reload).size(), 2u);

  // A change after the event fired schedules another reload; a new default
  // profile name re-points the default tree the same way.
  tree_.Single("Second", 8, "%FileName%", Str("setup"));
  // Written straight after the new tree, so both changes fall into one burst and the total rises
  // from two to exactly three.
  ASSERT_EQ(console_.SetString("/" + kApp + "/Application Settings/DefaultProfileName", "Second"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return Filtered(f.Get(), "Unknown"); }, 20s, 100ms));
  EXPECT_EQ(console_.WaitTraces(kFilterApp, reload, 3).size(), 3u);
}

// Changes are told apart by profile: a tree left broken (its operand removed) in a profile
// no one writes any more is taken as it reads, with no condition, while another profile
// is saved again and again; the other profile's saves do not make the broken tree's last
// whole form stand.
TEST_F(Rulecheck, ABrokenTreeIsTakenAsItReadsWhileAnotherProfileIsSaved) {
  tree_.Single("Default", 8, "%FileName%", Str("setup"));
  tree_.Single("Busy", 8, "%FileName%", Str("setup"));
  auto f = Filter();
  ASSERT_TRUE(f);
  ASSERT_TRUE(testkit::WaitFor([&] { return Filtered(f.Get(), "Default") && Filtered(f.Get(), "Busy"); }, 20s, 100ms));
  std::atomic<bool> stop{false}, ranOut{false};
  std::thread busy([&] {
    // Ends before the 30 s wait below does. If the broken tree were dropped only once the saves
    // stop, the wait would still succeed, but ranOut would be set and give it away.
    const auto end = std::chrono::steady_clock::now() + 25s;
    for (int i = 0; !stop && std::chrono::steady_clock::now() < end; ++i) {
      // The name alternates between "rule0" and "rule1" so that each save changes the value. It
      // plays no part in the verdict, and the tree of "Busy" stays whole throughout.
      console_.SetString(TreeWriter::Root("Busy") + "LeftOperand/Name", "rule" + std::to_string(i % 2));
      std::this_thread::sleep_for(100ms);
    }
    ranOut = !stop;
  });
  // From here until the join only non-fatal checks may be used: leaving the test with the thread
  // still joinable would end the process.
  EXPECT_EQ(console_.sync()->RemoveGroup((TreeWriter::Root("Default") + "LeftOperand/").c_str()), 0u);
  // Takes at least two reloads: the first follows a change of this profile and keeps the last
  // whole tree, and only one with no further change to it takes the tree as it reads.
  const bool dropped = testkit::WaitFor([&] { return !Filtered(f.Get(), "Default"); }, 30s, 100ms);
  // Read before stop is set, so it tells whether the other profile was still being saved when the
  // drop was seen.
  const bool whileBusy = !ranOut;
  stop = true;
  busy.join();
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(whileBusy) << "the broken tree stood until the other profile's saves ended";
  EXPECT_TRUE(Filtered(f.Get(), "Busy"));
}

TEST_F(Rulecheck, UnreadableDefaultNameInAReloadLeavesTheHostRunning) {
  tree_.Single("Default", 8, "%FileName%", Str("setup"));
  auto f = Filter();
  ASSERT_TRUE(f);
  EXPECT_TRUE(Filtered(f.Get(), "Default"));
  const std::string path = "/" + kApp + "/Application Settings/DefaultProfileName";
  ASSERT_EQ(console_.RemoveVariable(path), 0u);
  // The variable exists again but holds a number, so reading the name as text fails during the
  // reload rather than at the first binding.
  ASSERT_EQ(console_.SetUInt32(path, 5), 0u);
  tree_.Single("After", 8, "%FileName%", Str("setup"));
  auto records = console_.WaitTraces(kFilterApp, "Single setting value", 1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, 0);
  // The reload's table is in place; the thread and the host still serve.
  ASSERT_TRUE(testkit::WaitFor([&] { return Filtered(f.Get(), "After"); }, 20s, 100ms));
  ASSERT_EQ(console_.RemoveVariable(path), 0u);
  ASSERT_EQ(console_.SetString(path, "Default"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return Filtered(f.Get(), "Unknown"); }, 20s, 100ms));
}

TEST_F(Rulecheck, AFailedBindingIsTriedAgainAfterThePause) {
  auto f = Filter();
  ASSERT_TRUE(f);
  const std::string app = "LateApp_1.0";
  // The "Profiles" group is there, so the binding gets as far as the missing name. A separate
  // application is used because the fixture gives kApp a default name.
  console_.CreateGroups("/" + app + "/Application Settings/Profiles/x");
  VARIANT_BOOL r = 7;
  // No "DefaultProfileName": the binding throws, the check fails once.
  EXPECT_EQ(Check(f.Get(), "Any", &r, Scan(), Detail(), app), E_FAIL);
  const auto failed = std::chrono::steady_clock::now();
  auto records = console_.WaitTraces(kFilterApp, "Single setting value is not presented", 1);
  ASSERT_EQ(records.size(), 1u);
  // Within the pause: no new binding, no new record, not filtered.
  EXPECT_EQ(Check(f.Get(), "Any", &r, Scan(), Detail(), app), S_OK);
  EXPECT_EQ(r, VARIANT_FALSE);
  ASSERT_EQ(console_.SetString("/" + app + "/Application Settings/DefaultProfileName", "Any"), 0u);
  const std::string root = "/" + app + "/Application Settings/Profiles/Any/Filtering/FilteringCondition/";
  tree_.Condition(root, U32(0));
  tree_.Rule(root + "LeftOperand/", U32(8), Str("%FileName%"), Str("setup"));
  // On a slow machine the pause may already be over at this point, and the check would then
  // rightly bind and answer true; the guard skips it in that case.
  if (std::chrono::steady_clock::now() - failed < 2500ms) {
    EXPECT_EQ(Check(f.Get(), "Any", &r, Scan(), Detail(), app), S_OK);
    EXPECT_EQ(r, VARIANT_FALSE);
  }
  // After the pause the next check binds the settings again.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Check(f.Get(), "Any", &r, Scan(), Detail(), app), S_OK);
  EXPECT_EQ(r, VARIANT_TRUE);
  // Still the one record from the first attempt: the checks during the pause did not try to bind,
  // and the attempt after it succeeded.
  EXPECT_EQ(console_.Traces(kFilterApp, "Single setting value is not presented").size(), 1u);
}

TEST_F(Rulecheck, StoreRestartMidRun) {
  tree_.Single("Default", 8, "%FileName%", Str("setup"));
  auto f = Filter();
  ASSERT_TRUE(f);
  EXPECT_TRUE(Filtered(f.Get(), "Default"));
  store_.Stop();
  VARIANT_BOOL r = 7;
  const HRESULT hr = Check(f.Get(), "Default", &r);
  // While the store is down the component may answer from the table it holds or fail; both are
  // accepted.
  EXPECT_TRUE(hr == S_OK || hr == E_FAIL);
  ASSERT_TRUE(store_.Start()) << store_.Output();
  // Nothing is written again after the restart, so the tree written at the start has to be in
  // effect once more without outside help.
  EXPECT_TRUE(testkit::WaitFor([&] {
    VARIANT_BOOL rr = 7;
    return Check(f.Get(), "Default", &rr) == S_OK && rr == VARIANT_TRUE;
  }, 60s, 500ms));
}

}  // namespace
