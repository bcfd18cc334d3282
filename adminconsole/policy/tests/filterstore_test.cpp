// Rule trees written into a real configuration store and read back, through one
// management session; the layout checked through a second one.
#include <gtest/gtest.h>

#include <stdexcept>

#include "adminconsole/policy/filterstore.h"
#include "confclient/confclient.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace ADMIN_WC;
using namespace filtering;

namespace {

// The branch that the tests write under. SetUp removes it before each test, so a test starts with
// no rule tree and appends its own paths here.
const std::string kFiltering = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Filtering";

// Narrows unit by unit, which is right only for ASCII. The Cyrillic value of the first test is
// therefore compared as printed UTF-16 or as the store's UTF-8 bytes, not through N.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// One store and two sessions serve the whole suite. The rule trees go through writer_ and the
// checks of the layout through reader_, so a value that reader_ returns has really reached the
// store.
class FilterStore : public ::testing::Test {
 protected:
  // A failed ASSERT returns from here at once and leaves the later pointers null.
  // TearDownTestSuite can still delete them, as deleting null does nothing.
  static void SetUpTestSuite() {
    root_ = new testkit::TempRoot();
    store_ = new testkit::Store(*root_);
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    writer_ = new testkit::StoreConsole();
    ASSERT_TRUE(writer_->Connect(*store_));
    reader_ = new testkit::StoreConsole();
    ASSERT_TRUE(reader_->Connect(*store_));
  }
  // Reverse order of creation: the sessions go before the store they are connected to, and the
  // directory the store was given goes last.
  static void TearDownTestSuite() {
    delete reader_;
    delete writer_;
    delete store_;
    delete root_;
  }
  // The result is not checked, so a group that does not exist yet does not fail the test.
  void SetUp() override { writer_->sync()->RemoveGroup((kFiltering + "/").c_str()); }

  // Returns -1 if the value can't be read. The codes expected below are 2 for UInt32, 3 for
  // UInt64, 6 for a string and 7 for a boolean. The value is handed over with a reference, which
  // must be released.
  static std::int32_t TypeOf(const std::string& path) {
    QVN::MS::Value* v = nullptr;
    if (reader_->sync()->GetValue(path.c_str(), &v) != 0 || !v) return -1;
    std::int32_t t = v->GetType();
    v->Release();
    return t;
  }
  static std::vector<std::string> Groups(const std::string& path) { return testkit::StoreGroups(path + "/"); }
  // Turns the outcome into text, so that one EXPECT_EQ checks both that f throws and what it says.
  // An f that does not throw gives "no error".
  static std::string Error(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // Built anew for each test, over the writer session that SetUpTestSuite has connected by then.
  CAppSettings settings_{writer_->sync()};
  static testkit::TempRoot* root_;
  static testkit::Store* store_;
  static testkit::StoreConsole* writer_;
  static testkit::StoreConsole* reader_;
};

testkit::TempRoot* FilterStore::root_ = nullptr;
testkit::Store* FilterStore::store_ = nullptr;
testkit::StoreConsole* FilterStore::writer_ = nullptr;
testkit::StoreConsole* FilterStore::reader_ = nullptr;

}  // namespace

TEST_F(FilterStore, NotOverARuleLayout) {
  auto tree = MakeSimpleCondition(
      OT_NOT, MakeRule<std::u16string>(RT_CONTAIN, u"%FileName%", VT_STRING, u"\u0444\u0430\u0439\u043b", u"r1"));
  const std::string p = kFiltering + "/FilteringCondition";
  WriteOperand(*tree, settings_, p);
  EXPECT_EQ(reader_->Value(p + "/Operator"), "1");
  EXPECT_EQ(reader_->Value(p + "/Type"), "0");
  EXPECT_EQ(TypeOf(p + "/Operator"), 2);
  // NOT takes one operand, so no RightOperand group may appear beside the left one.
  EXPECT_EQ(Groups(p), std::vector<std::string>{"LeftOperand"});
  const std::string l = p + "/LeftOperand";
  EXPECT_EQ(reader_->Value(l + "/Name"), "r1");
  EXPECT_EQ(reader_->Value(l + "/Type"), "1");
  EXPECT_EQ(reader_->Value(l + "/Rule"), "8");
  EXPECT_EQ(reader_->Value(l + "/Macros"), "%FileName%");
  EXPECT_EQ(reader_->Value(l + "/Value"), "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb");
  EXPECT_EQ(TypeOf(l + "/Value"), 6);

  auto back = ReadOperand(settings_, p);
  ASSERT_TRUE(back);
  EXPECT_EQ(OperandToString(*back), OperandToString(*tree));
  // The cast to a reference throws if the root is no simple condition. The cast to a pointer gives
  // null if its operand is no rule, which the next line catches.
  auto* rule = dynamic_cast<meta_rule*>(dynamic_cast<meta_simple_condition&>(*back).left.get());
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(N(rule->name), "r1");
}

TEST_F(FilterStore, ValueTypesAndAndOrder) {
  // 5000000000 does not fit in 32 bits: cut to them it would come back as 705032704.
  auto size = MakeSimpleCondition(OT_IS, MakeRule<std::uint64_t>(RT_GREATER, u"%FileSize%", VT_UINT64, 5000000000ull, u""));
  auto attach = MakeSimpleCondition(OT_IS, MakeRule<bool>(RT_EQUAL, u"%HasAttachment%", VT_BOOL, true, u""));
  auto kind = MakeSimpleCondition(OT_NOT, MakeRule<std::uint32_t>(RT_EQUAL, u"%DataType%", VT_UINT32, 2u, u""));
  auto tree = MakeComplexCondition(MakeComplexCondition(size, OT_AND, attach), OT_OR, kind);
  const std::string p = kFiltering + "/FilteringFilters/big";
  WriteOperand(*tree, settings_, p);
  // From the OR at the root, the three steps lead to the AND, to its IS over the size, and to the
  // rule inside that IS.
  const std::string ll = p + "/LeftOperand/LeftOperand/LeftOperand/Value";
  EXPECT_EQ(TypeOf(ll), 3);
  EXPECT_EQ(reader_->Value(ll), "5000000000");
  EXPECT_EQ(TypeOf(p + "/LeftOperand/RightOperand/LeftOperand/Value"), 7);
  EXPECT_EQ(TypeOf(p + "/RightOperand/LeftOperand/Value"), 2);
  EXPECT_EQ(Groups(p + "/LeftOperand/LeftOperand"), std::vector<std::string>{"LeftOperand"});

  auto back = ReadOperand(settings_, p);
  EXPECT_EQ(N(OperandToString(*back)),
            "( ( IS( ( %FileSize% > 5000000000 ) ) AND IS( ( %HasAttachment% == true ) ) ) OR "
            "NOT( ( %DataType% == 2 ) ) )");
}

TEST_F(FilterStore, DamagedTrees) {
  const std::string p = kFiltering + "/FilteringCondition";
  auto fresh = [&] { writer_->sync()->RemoveGroup((p + "/").c_str()); };

  fresh();
  // The trees above use type 0 for a condition and 1 for a rule; 2 is neither.
  ASSERT_EQ(writer_->SetUInt32(p + "/Type", 2), 0u);
  EXPECT_EQ(Error([&] { ReadOperand(settings_, p); }), "Unknown operand type!");

  fresh();
  ASSERT_EQ(writer_->SetUInt32(p + "/Operator", 0), 0u);
  // rfind with position 0 tests for a prefix, so the return code at the end of the message is left
  // open.
  EXPECT_EQ(Error([&] { ReadOperand(settings_, p); }).rfind("Single setting value is not presented. Path: " + p + "/Type; RC = ", 0), 0u);

  // An operator past OR reads back as a simple condition over the left operand.
  fresh();
  ASSERT_EQ(writer_->SetUInt32(p + "/Type", 0), 0u);
  ASSERT_EQ(writer_->SetUInt32(p + "/Operator", 5), 0u);
  // The rule returned by MakeRule is a temporary that lives until the end of this statement, long
  // enough for WriteRule to store it.
  WriteRule(static_cast<meta_rule&>(*MakeRule<std::u16string>(RT_EQUAL, u"%TransProtocolName%", VT_STRING, u"SMTP", u"")),
            settings_, p + "/LeftOperand");
  auto odd = ReadOperand(settings_, p);
  auto* simple = dynamic_cast<meta_simple_condition*>(odd.get());
  ASSERT_NE(simple, nullptr);
  // The cast to the simple type alone would also accept a class derived from it, so the complex
  // type is ruled out separately.
  EXPECT_EQ(dynamic_cast<meta_complex_condition*>(odd.get()), nullptr);
  EXPECT_EQ(static_cast<int>(simple->op), 5);
  EXPECT_EQ(N(OperandToString(*simple->left)), "( %TransProtocolName% == SMTP )");

  // A macro outside the table, and a value stored with another type than its macro's.
  const std::string l = p + "/LeftOperand";
  ASSERT_EQ(writer_->SetString(l + "/Macros", "%Nothing%"), 0u);
  EXPECT_EQ(Error([&] { ReadOperand(settings_, p); }), "Unknown value type!");
  // The stored value is still the string "SMTP", while this macro makes the reader ask for a
  // UInt64.
  ASSERT_EQ(writer_->SetString(l + "/Macros", "%FileSize%"), 0u);
  EXPECT_EQ(Error([&] { ReadOperand(settings_, p); }),
            "Single setting value can not be read. Type: UInt64; Path: " + l + "/Value; RC = 5");

  // A rule as the root reads back as a rule.
  ASSERT_EQ(writer_->SetString(l + "/Macros", "%TransProtocolName%"), 0u);
  auto rule = ReadOperand(settings_, l);
  ASSERT_NE(dynamic_cast<meta_rule*>(rule.get()), nullptr);
  EXPECT_EQ(N(OperandToString(*rule)), "( %TransProtocolName% == SMTP )");
}

TEST_F(FilterStore, DepthIsBounded) {
  auto tree = MakeSimpleCondition(OT_IS, MakeSimpleCondition(OT_NOT, MakeRule<std::uint32_t>(
                                                                          RT_LESS, u"%NumberOfRecipients%", VT_UINT32, 3u, u"")));
  const std::string p = kFiltering + "/FilteringCondition";
  WriteOperand(*tree, settings_, p);
  // The tree has three levels: IS, NOT and the rule. Started at kMaxOperandDepth - 2, the rule
  // lies exactly at the bound and is read; started one deeper, it lies past the bound and the read
  // throws.
  EXPECT_NO_THROW(ReadOperand(settings_, p, kMaxOperandDepth - 2));
  EXPECT_EQ(Error([&] { ReadOperand(settings_, p, kMaxOperandDepth - 1); }), "Operand tree is too deep!");

  // A chain of NOTs far deeper than the bound, as a damaged store could hold it.
  std::string deep = kFiltering + "/FilteringCondition";
  writer_->sync()->RemoveGroup((deep + "/").c_str());
  std::string at = deep;
  // Turns false when the store refuses a group or value at some depth. The chain then ends in a
  // condition without a complete operand, so reading must still fail, though with an error that is
  // not fixed here.
  bool planted = true;
  auto* sync = writer_->sync();
  ASSERT_EQ(writer_->SetUInt32(at + "/Type", 0), 0u);
  // Plants kMaxOperandDepth + 2 levels, one more than may be read. The write just above has
  // already made the root group, so CreateGroup starts with i = 1.
  for (int i = 0; i <= kMaxOperandDepth + 1 && planted; ++i, at += "/LeftOperand")
    planted = (i == 0 || sync->CreateGroup((at + "/").c_str()) == 0) && sync->SetUInt32Value((at + "/Type").c_str(), 0, 0) == 0 &&
              sync->SetUInt32Value((at + "/Operator").c_str(), 1, 0) == 0;
  if (planted) {
    EXPECT_EQ(Error([&] { ReadOperand(settings_, deep); }), "Operand tree is too deep!");
  } else {
    EXPECT_NE(Error([&] { ReadOperand(settings_, deep); }), "no error");
  }
}

TEST_F(FilterStore, FailedWritesAndLostConnections) {
  const std::string p = kFiltering + "/FilteringFilters/f";
  // A variable of another type where the left operand's Type goes: the writes before it stay.
  ASSERT_EQ(writer_->SetString(p + "/LeftOperand/Type", "planted"), 0u);
  auto tree = MakeSimpleCondition(OT_IS, MakeRule<std::u16string>(RT_MATCH, u"%MessageSubject%", VT_STRING, u"x*", u""));
  EXPECT_EQ(Error([&] { WriteOperand(*tree, settings_, p); }),
            "Single setting value can not be written. Type: UInt32; Path: " + p + "/LeftOperand/Type; RC = 5");
  EXPECT_EQ(reader_->Value(p + "/Operator"), "0");
  // An empty string was written here, while "-" two lines below means that no value exists: the
  // write stopped between Name and Macros.
  EXPECT_EQ(reader_->Value(p + "/LeftOperand/Name"), "");
  EXPECT_EQ(reader_->Value(p + "/LeftOperand/Type"), "planted");
  EXPECT_EQ(reader_->Value(p + "/LeftOperand/Macros"), "-");
  // Once the planted variable is gone, the same write completes.
  ASSERT_EQ(writer_->sync()->RemoveVariable((p + "/LeftOperand/Type").c_str()), 0u);
  WriteOperand(*tree, settings_, p);
  EXPECT_EQ(OperandToString(*ReadOperand(settings_, p)), OperandToString(*tree));

  // Without a connection every call fails as a lost connection does, and writes nothing.
  std::shared_mutex lock;
  bool connected = false;
  CAppSettings gone(writer_->sync(), &lock, &connected);
  EXPECT_EQ(Error([&] { ReadOperand(gone, p); }), "Single setting value is not presented. Path: " + p + "/Type; RC = 7");
  EXPECT_EQ(Error([&] { WriteOperand(*tree, gone, kFiltering + "/FilteringFilters/g"); }),
            "Single setting value can not be written. Type: UInt32; Path: " + kFiltering +
                "/FilteringFilters/g/Operator; RC = 7");
  EXPECT_EQ(reader_->Value(kFiltering + "/FilteringFilters/g/Operator"), "-");
  connected = true;
  // The same object works again once the flag is true, so it looks at the flag at the time of a
  // call and not only when built.
  EXPECT_EQ(OperandToString(*ReadOperand(gone, p)), OperandToString(*tree));
}
