// Item lists of groups, the group page's filter and the names the store takes.
#include <gtest/gtest.h>

#include "adminconsole/groups/itemlist.h"

using namespace ADMIN_WC;

// Exercises the item list helpers, the kind numbers, the filter and the name check on in-memory
// strings alone. Tables pair each input with its expected result, and lists are read, joined and
// read again to show that the written form loses nothing.
TEST(ItemList, ReadsUniqueInStringOrder) {
  struct Case {
    const char* stored;
    std::vector<std::string> items;
    const char* written;
  } cases[] = {
      {"", {}, ""},
      {";;;", {}, ""},
      {"a;;b;", {"a", "b"}, "a;b"},
      {"b;a", {"a", "b"}, "a;b"},
      {"a;a;A", {"A", "a"}, "A;a"},
      {"z\xc3\xa9;e;\xe2\x82\xac", {"e", "z\xc3\xa9", "\xe2\x82\xac"}, "e;z\xc3\xa9;\xe2\x82\xac"},
      {"10.0.0.1-10.0.0.9;*@example.com", {"*@example.com", "10.0.0.1-10.0.0.9"}, "*@example.com;10.0.0.1-10.0.0.9"},
  };
  for (const auto& c : cases) {
    auto items = ReadItemList(c.stored);
    // Order goes by byte value: "A" (0x41) comes before "a" (0x61), and text starting with 0xe2
    // comes after "z".
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.end()), c.items) << c.stored;
    EXPECT_EQ(JoinItemList(items), c.written) << c.stored;
    EXPECT_EQ(ReadItemList(JoinItemList(items)), items) << c.stored;
  }
  // Splitting drops empty pieces but keeps order and duplicates, unlike ReadItemList.
  EXPECT_EQ(SplitItemList("b;;a;b"), (std::vector<std::string>{"b", "a", "b"}));
}

TEST(ItemList, LargeListsStayLinear) {
  std::string stored;
  for (int i = 0; i < 10000; ++i) stored += "user" + std::to_string(i) + "@example.com;";
  auto items = ReadItemList(stored);
  // The text ends in a semicolon, yet no empty 10,001st item appears.
  EXPECT_EQ(items.size(), 10000u);
  EXPECT_EQ(ReadItemList(JoinItemList(items)), items);
  std::string big(1 << 20, 'x');
  EXPECT_EQ(ReadItemList(big).size(), 1u);
}

TEST(ItemList, KindNumbers) {
  EXPECT_EQ(StoredTypeOf(kListGroup), 0);
  EXPECT_EQ(StoredTypeOf(kADListGroup), 2);
  EXPECT_EQ(StoredTypeOf(kIPListGroup), 1);
  EXPECT_EQ(StoredTypeOf(3), -1);
  // The two mappings must be inverses for stored kinds 0 to 2, or loading and saving a group would
  // change its kind.
  for (int t = 0; t < 3; ++t) EXPECT_EQ(StoredTypeOf(WidgetIndexOf(t)), t);
  EXPECT_EQ(WidgetIndexOf(5), -1);
  EXPECT_EQ(WidgetIndexOf(-1), -1);
}

TEST(ItemFilter, Cases) {
  std::set<std::string> items = {"", "Example.com", "anna@ex.org", "bob", "x(a", "a.b", "c\\d"};
  struct Case {
    const char* filter;
    bool valid;
    std::vector<std::string> shown;
  } cases[] = {
      {"", true, {"", "Example.com", "a.b", "anna@ex.org", "bob", "c\\d", "x(a"}},
      {"Ex*", true, {"Example.com", "anna@ex.org"}},
      {"EX", true, {"Example.com", "anna@ex.org"}},
      {"(a", true, {"Example.com", "a.b", "anna@ex.org", "x(a"}},
      {".", true, {"Example.com", "a.b", "anna@ex.org", "bob", "c\\d", "x(a"}},
      {"\\.", true, {"Example.com", "a.b", "anna@ex.org"}},
      {"^bob$", true, {"bob"}},
      {"b\\", false, {}},
      {"[]{}|+?*/", true, {"", "Example.com", "a.b", "anna@ex.org", "bob", "c\\d", "x(a"}},
  };
  for (const auto& c : cases) {
    auto f = ItemFilter::Make(c.filter);
    ASSERT_EQ(f.has_value(), c.valid) << c.filter;
    if (f) { EXPECT_EQ(f->Apply(items), c.shown) << c.filter; }
  }
  EXPECT_EQ(StripFilterText("Ex*(a)[b]{c}|d+e?f/g"), "Exabcdefg");
}

// A slash separates levels in store paths, so "a/b" would name a group inside "a".
TEST(StoreName, EmptyOrSlashRefused) {
  EXPECT_TRUE(IsValidStoreName("P1"));
  EXPECT_TRUE(IsValidStoreName("Profil \xc3\xa9t\xc3\xa9"));
  EXPECT_TRUE(IsValidStoreName(" "));
  EXPECT_FALSE(IsValidStoreName(""));
  EXPECT_FALSE(IsValidStoreName("a/b"));
  EXPECT_FALSE(IsValidStoreName("/"));
}
