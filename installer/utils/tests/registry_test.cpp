// Registry access of the installer: values, views, deletion, enumeration and the lines.
#include <gtest/gtest.h>

#include "helpers.h"
#include "instutils/registry.h"
#include "testkit/testkit.h"

using namespace setup;
using testutil::Count;
using testutil::LogText;

namespace {
class InstRegistryTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
};
const wstr kKey = u"SOFTWARE\\Vexlor\\Test";
}  // namespace

TEST_F(InstRegistryTest, ValuesAndTheirForms) {
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey, u"text", u"abc", false, false), 0);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"text", &type, &data, false), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data.size(), 8u);
  EXPECT_NE(LogText().find("RegistrySetValue(HKEY_LOCAL_MACHINE, \"SOFTWARE\\Vexlor\\Test\", \"text\", REG_SZ, ..., false)"),
            std::string::npos);
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey, u"path", u"%X%\\y", true, false), 0);
  wstr text;
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"path", &text, false), 0);
  EXPECT_EQ(text, u"%X%\\y");
  ASSERT_EQ(RegistrySetPowerShellFailFlag(kKey), 0);
  text = u"kept";
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"powershell_fail_flag", &text, false), 0);
  EXPECT_EQ(text, u"kept");
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey, u"empty", REG_BINARY, {}, false), 0);
  type = 77;
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"empty", &type, &data, false), 0);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(type, 77u);
  EXPECT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"none", &text, false), 2);
  EXPECT_EQ(LogText().find("System::RegQueryValueEx failed:"), std::string::npos);
  EXPECT_TRUE(RegistryIsValueExist(kKey, u"text", false));
  EXPECT_FALSE(RegistryIsValueExist(kKey, u"none", false));
  EXPECT_EQ(RegistryDeleteValue(kKey, u"text", false), 0);
  EXPECT_FALSE(RegistryIsValueExist(kKey, u"text", false));
  EXPECT_EQ(RegistryDeleteValue(kKey, u"text", false), 2);
  EXPECT_NE(LogText().find("System::RegDeleteValue failed:"), std::string::npos);
  EXPECT_EQ(RegistryTypeName(5), u"REG_DWORD_BIG_ENDIAN");
  EXPECT_EQ(RegistryTypeName(42), u"42");
  EXPECT_EQ(RegistryHiveName(HKEY_CURRENT_USER), u"HKEY_CURRENT_USER");
}

TEST_F(InstRegistryTest, ViewsDiffer) {
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey, u"v", u"32", false, true), 0);
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey, u"v", u"64", false, false), 0);
  wstr a, b;
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"v", &a, true), 0);
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, kKey, u"v", &b, false), 0);
  EXPECT_EQ(a, u"32");
  EXPECT_EQ(b, u"64");
  EXPECT_TRUE(RegistryIsKeyExist(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Vexlor\\Test", false));
  EXPECT_NE(LogText().find("RegistryIsKeyExist(HKEY_LOCAL_MACHINE, \"SOFTWARE\\Wow6432Node\\Vexlor\\Test\", native node)"),
            std::string::npos);
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvik\\Fleetcenter", u"Flavour", REG_DWORD, {1, 0, 0, 0},
                             true), 0);
  DWORD flavour = 0;
  EXPECT_EQ(RegistryGetFlavour(&flavour, false), 2);
  EXPECT_EQ(RegistryGetFlavour(&flavour, true), 0);
  EXPECT_EQ(flavour, 1u);
}

TEST_F(InstRegistryTest, KeysTreesAndEnumeration) {
  size_t before = Count(LogText(), "\r\n");
  EXPECT_FALSE(RegistryIsKeyExist(HKEY_LOCAL_MACHINE, kKey, false));
  EXPECT_EQ(Count(LogText(), "\r\n"), before + 1);  // its call line only
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey + u"\\a\\b", u"x", u"1", false, false), 0);
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kKey + u"\\c", u"x", u"1", false, false), 0);
  EXPECT_NE(RegistryDeleteKey(kKey, false), 0);
  EXPECT_NE(LogText().find("System::RegDeleteKey failed:"), std::string::npos);
  size_t lines = Count(LogText(), "RegistryDeleteTree(");
  RegistryDeleteTree(HKEY_LOCAL_MACHINE, kKey, false);
  EXPECT_EQ(Count(LogText(), "RegistryDeleteTree("), lines + 1);
  EXPECT_FALSE(RegistryIsKeyExist(HKEY_LOCAL_MACHINE, kKey, false));

  EXPECT_EQ(RegistryEnumKeys(false, [](const wstr&) { return false; }), 2);
  EXPECT_NE(LogText().find("SOFTWARE\\Vexlor\\Setup registry key does not exist."), std::string::npos);
  for (const char16_t* p : {u"A", u"B", u"C"})
    ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kSetupRegistryBranch + u"\\" + p, u"x", u"1", false, false), 0);
  std::vector<wstr> seen;
  EXPECT_EQ(RegistryEnumKeys(false, [&](const wstr& n) { seen.push_back(n); return false; }), 0);
  EXPECT_EQ(seen, (std::vector<wstr>{u"A", u"B", u"C"}));
  seen.clear();
  EXPECT_EQ(RegistryEnumKeys(false, [&](const wstr& n) { seen.push_back(n); return true; }), 0);
  EXPECT_EQ(seen.size(), 1u);
}
