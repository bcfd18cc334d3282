// A profile's filters saved into a real configuration store and read back.
#include <gtest/gtest.h>

#include <algorithm>

#include "adminconsole/policy/filterset.h"
#include "confclient/confclient.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace ADMIN_WC;
using namespace filtering;

namespace {

const std::string kFiltering = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Filtering";
const std::string kFilters = kFiltering + "/FilteringFilters/";

// Cuts each UTF-16 unit down to one byte, so it is meant for ASCII texts such as the rules used
// here.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

operand_ptr NameIs(const std::u16string& v) {
  return MakeRule<std::u16string>(RT_EQUAL, u"%FileName%", VT_STRING, v, u"");
}
// With bareRule the rule itself is the root and prints as "( %FileName% == a )"; otherwise it sits
// under IS and prints as "IS( ( %FileName% == a ) )".
ContentFilter Filter(const std::string& name, bool enabled, const std::u16string& v, bool bareRule = false) {
  return {name, enabled, bareRule ? NameIs(v) : MakeSimpleCondition(OT_IS, NameIs(v))};
}

class FilterSet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_));
    // Filtering starts enabled, so a "false" found later must have been written by WriteFilters().
    ASSERT_EQ(console_.SetBoolean(kFiltering + "/FilteringEnable", true), 0u);
  }
  std::vector<std::string> Groups(const std::string& path) { return testkit::StoreGroups(path); }
  // Returns the error as text instead of throwing, so that a missing condition can be checked like
  // any other result.
  std::string Condition() {
    try {
      return N(OperandToString(*ReadOperand(settings_, kFiltering + "/FilteringCondition")));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  // One string per filter: its name, "+" if enabled or "-" if not, then its tree.
  std::vector<std::string> Listed() {
    std::vector<ContentFilter> read;
    ReadFilters(settings_, kFiltering, &read);
    std::vector<std::string> out;
    for (auto& f : read) out.push_back(f.name + (f.enabled ? "+ " : "- ") + N(OperandToString(*f.tree)));
    return out;
  }

  // The root is declared first because the store is built from it; members are destroyed in
  // reverse order, so the store goes before its root.
  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  // Holds no connection yet. Each test assigns it after SetUp() has connected the console.
  CAppSettings settings_{nullptr};
};

}  // namespace

TEST_F(FilterSet, SaveListsEveryFilterAndOrsTheEnabledOnes) {
  settings_ = CAppSettings(console_.sync());
  // This filter is absent from the next set, so the later listings also show that a save removes
  // what it no longer contains.
  WriteFilters(settings_, kFiltering, {Filter("Old", true, u"old")});
  // A's root is a bare rule: the condition holds it under IS.
  WriteFilters(settings_, kFiltering,
               {Filter("A", true, u"a", true), Filter("\xd0\x91", false, u"b"), Filter("C", true, u"c")});
  // By name, whatever order the store lists them in: the page shows them the same way at
  // every opening.
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A+ ( %FileName% == a )", "C+ IS( ( %FileName% == c ) )",
                                                "\xd0\x91- IS( ( %FileName% == b ) )"}));
  WriteFilters(settings_, kFiltering,
               {Filter("\xd0\x91", false, u"b"), Filter("C", true, u"c"), Filter("A", true, u"a", true)});
  EXPECT_EQ(Listed(), (std::vector<std::string>{"A+ ( %FileName% == a )", "C+ IS( ( %FileName% == c ) )",
                                                "\xd0\x91- IS( ( %FileName% == b ) )"}));
  WriteFilters(settings_, kFiltering,
               {Filter("A", true, u"a", true), Filter("\xd0\x91", false, u"b"), Filter("C", true, u"c")});
  EXPECT_EQ(Groups(kFilters).size(), 3u);
  // The disabled filter is left out, and A, listed above as a bare rule, appears here wrapped in
  // IS.
  EXPECT_EQ(Condition(), "( IS( ( %FileName% == a ) ) OR IS( ( %FileName% == c ) ) )");
  EXPECT_EQ(console_.Value(kFilters + "\xd0\x91/Enabled"), "false");
  EXPECT_EQ(console_.Value(kFiltering + "/FilteringEnable"), "true");

  // One enabled filter: the condition is its own tree.
  WriteFilters(settings_, kFiltering, {Filter("A", false, u"a"), Filter("C", true, u"c")});
  EXPECT_EQ(Condition(), "IS( ( %FileName% == c ) )");
  EXPECT_EQ(Listed().size(), 2u);

  // None enabled: no condition, and filtering off.
  WriteFilters(settings_, kFiltering, {Filter("A", false, u"a")});
  // rfind with position 0 matches only at the start, so this tests for a prefix and ignores the
  // rest of the message.
  EXPECT_EQ(Condition().rfind("error: Single setting value is not presented", 0), 0u) << Condition();
  EXPECT_EQ(console_.Value(kFiltering + "/FilteringEnable"), "false");
  WriteFilters(settings_, kFiltering, {});
  EXPECT_TRUE(Listed().empty());
}

// A name must not be empty, hold a slash or a control character, or occur twice in one set. Each
// refused set begins with a valid new filter, so finding only "Keep" at the end shows that all
// names were checked before the first write.
TEST_F(FilterSet, NamesAreCheckedBeforeAnyWrite) {
  settings_ = CAppSettings(console_.sync());
  WriteFilters(settings_, kFiltering, {Filter("Keep", true, u"k")});
  for (std::string bad : {std::string("a/b"), std::string("tab\there"), std::string(""), std::string("x\x7f")}) {
    EXPECT_FALSE(IsValidFilterName(bad)) << bad;
    EXPECT_THROW(WriteFilters(settings_, kFiltering, {Filter("New", true, u"n"), Filter(bad, true, u"b")}),
                 std::runtime_error);
    EXPECT_THROW(WriteFilters(settings_, kFiltering, {Filter("New", true, u"n"), Filter("New", true, u"b")}),
                 std::runtime_error);
  }
  // Spaces, wildcard characters and non-ASCII letters are allowed.
  EXPECT_TRUE(IsValidFilterName("Filter \xd1\x84 1 *?"));
  EXPECT_EQ(Listed(), std::vector<std::string>{"Keep+ IS( ( %FileName% == k ) )"});
}

// Shows the order of a save: filters are written one by one in the given order, and the removal of
// dropped filters and the new condition come only after all of them.
TEST_F(FilterSet, AWriteRefusedMidwayLosesAtMostThatFilter) {
  settings_ = CAppSettings(console_.sync());
  WriteFilters(settings_, kFiltering,
               {Filter("A", true, u"a0"), Filter("B", true, u"b0"), Filter("C", true, u"c0"), Filter("D", true, u"d0")});
  const std::string before = Condition();
  // A variable where the group of the third filter, a new one, goes.
  ASSERT_EQ(console_.SetString(kFilters + "X", "planted"), 0u);
  try {
    WriteFilters(settings_, kFiltering,
                 {Filter("A", true, u"a1"), Filter("B", true, u"b1"), Filter("X", true, u"x1"), Filter("D", true, u"d1")});
    FAIL() << "the save went through";
  } catch (const std::runtime_error& e) {
    // The message has to name the path that refused the write.
    EXPECT_NE(std::string(e.what()).find(kFilters + "X"), std::string::npos) << e.what();
  }
  auto listed = Listed();
  std::sort(listed.begin(), listed.end());
  // A and B precede the obstacle and have their new values. D comes after it and keeps d0, and C,
  // although dropped from the set, has not been removed yet.
  EXPECT_EQ(listed, (std::vector<std::string>{"A+ IS( ( %FileName% == a1 ) )", "B+ IS( ( %FileName% == b1 ) )",
                                              "C+ IS( ( %FileName% == c0 ) )", "D+ IS( ( %FileName% == d0 ) )"}));
  // The condition still holds the values from before the failed save, a0 and b0 included.
  EXPECT_EQ(Condition(), before);

  // Once it is removed, Save completes: C, no longer listed, goes.
  ASSERT_EQ(console_.sync()->RemoveVariable((kFilters + "X").c_str()), 0u);
  WriteFilters(settings_, kFiltering,
               {Filter("A", true, u"a1"), Filter("B", true, u"b1"), Filter("X", true, u"x1"), Filter("D", true, u"d1")});
  listed = Listed();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"A+ IS( ( %FileName% == a1 ) )", "B+ IS( ( %FileName% == b1 ) )",
                                              "D+ IS( ( %FileName% == d1 ) )", "X+ IS( ( %FileName% == x1 ) )"}));
  // The filters are joined from the left in the order given to the save, A, B, X, D, and not in
  // the name order of the listing.
  EXPECT_EQ(Condition(),
            "( ( ( IS( ( %FileName% == a1 ) ) OR IS( ( %FileName% == b1 ) ) ) OR IS( ( %FileName% == x1 ) ) ) OR "
            "IS( ( %FileName% == d1 ) ) )");
}
