// The zones-file reader over temporary folders: which files are read, which values
// count, and the list's walk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "testkit/testkit.h"
#include "zones.h"

namespace {

std::vector<std::string> Walk(const std::string& list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (!list.empty()) {
    const std::u16string a = fwtool::NextAddress(list, &pos);
    if (!a.empty()) out.push_back(std::string(a.begin(), a.end()));
    if (pos + 1 >= list.size()) break;
    ++pos;
  }
  return out;
}

struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // below the case's folder
  std::string arg;                            // relative to the folder ("" the folder itself)
  bool parsed;
  std::vector<std::string> addresses;
};

TEST(ZonesFile, EdgeCases) {
  const std::string utf16("a\0d\0d\0r\0e\0s\0s\0=\0\"\0x\0\"\0", 22);
  const Case cases[] = {
      {"two addresses, one twice", {{"vxlzones.xml", "<z address=\"a\"/><z address=\"b\"/><z address=\"a\"/>"}}, "", true,
       {"a", "b"}},
      {"comment and an attribute ending in address",
       {{"vxlzones.xml", "<!-- address=\"x\" --><z mailaddress=\"y\"/>"}}, "", true, {"x", "y"}},
      {"UTF-16 gives nothing", {{"vxlzones.xml", utf16}}, "", false, {}},
      {"a value with ; becomes two", {{"vxlzones.xml", "<z address=\"p;q\"/>"}}, "", true, {"p", "q"}},
      {"empty values never count", {{"vxlzones.xml", "<z address=\"\"/><z address=\"c\"/>"}}, "", true, {"c"}},
      {"no closing quote ends the file", {{"vxlzones.xml", "<z address=\"d\"/><z address=\"e"}}, "", true, {"d"}},
      {"both files, sorted, common once",
       {{"vxlzones.xml", "address=\"m\" address=\"n\""}, {"oldvxlzones.xml", "address=\"o\" address=\"m\""}}, "", true,
       {"o", "m", "n"}},
      {"capitals do not match", {{"VXLZONES.XML", "address=\"a\""}}, "", false, {}},
      {"a file of any name with a zones file beside it",
       {{"list.txt", "address=\"f\""}, {"vxlzones.xml", "address=\"g\""}}, "list.txt", true, {"f", "g"}},
      {"a file of any name alone", {{"list.txt", "address=\"f\""}}, "list.txt", false, {}},
      {"missing folder", {}, "nowhere/", false, {}},
      {"folder without a zones file", {{"other.xml", "address=\"a\""}}, "", false, {}},
      {"file without addresses", {{"vxlzones.xml", "<zones/>"}}, "", false, {}},
      {"empty file", {{"vxlzones.xml", ""}}, "", false, {}},
      {"over 1 MiB is skipped", {{"vxlzones.xml", "address=\"big\"" + std::string(1u << 20, ' ')}}, "", false, {}},
  };
  testkit::TempRoot root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root.path() + "/case" + std::to_string(n++);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (const auto& f : c.files) ASSERT_TRUE(testkit::WriteFile(folder + "/" + f.first, f.second));
    std::string list;
    EXPECT_EQ(fwtool::ReadAddresses(folder + "/" + c.arg, &list), c.parsed) << list;
    EXPECT_EQ(Walk(list), c.addresses);
  }
}

TEST(ZonesFile, ABareNameIsReadFromTheCurrentFolder) {
  testkit::TempRoot root;
  ASSERT_TRUE(testkit::WriteFile(root.path() + "/list.txt", "address=\"h\""));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  std::string list;
  const bool parsed = fwtool::ReadAddresses("list.txt", &list);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(list, "h;");
}

TEST(ZonesFile, OnlyAddressesMayStandInAUrl) {
  for (const char* ok : {"update.example.com", "10.0.0.1", "10.0.0.1:8080", "[2001:db8::1]", "[::1]:80", "a_b-c"})
    EXPECT_TRUE(fwtool::IsAddress(std::u16string(ok, ok + std::strlen(ok)))) << ok;
  for (const char* bad : {"*", "a/b", "a b", "host:0", "host:65536", "host:", "[zz::1]", "[::1", "a@b", "..",
                          "-a", "a..b", "x?y", "http://a"})
    EXPECT_FALSE(fwtool::IsAddress(std::u16string(bad, bad + std::strlen(bad)))) << bad;
}

}  // namespace
