/*
 * Drives the registry calls, both the Win32-style functions and the vxl::reg helpers, against a
 * temporary runtime root and checks status codes, sizes, data and enumeration order. A test
 * usually writes through one route and reads back through another, such as a helper write followed
 * by a raw query on an open handle, so the two layers must agree on paths, views and types. Later
 * tests bring in forked children, threads and a damaged database file. State passes between steps
 * through the stored keys, so the order of statements inside a test matters.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testkit/testkit.h"
#include "win/runtime_root.h"

namespace {

using vxl::reg::FromUtf8;

// GoogleTest builds a new fixture object for each test, so keys written by one test are not there
// to satisfy or spoil another.
class RegistryTest : public ::testing::Test {
 protected:
  // Constructed before the test body and destroyed after it, so the root is in place for the first
  // registry call.
  testkit::TempRoot root_;
};

// One value to store and read back: the registry type and the exact bytes, including any
// terminating NULs, since the test compares sizes in bytes.
struct TypedCase {
  DWORD type;
  std::vector<BYTE> data;
};

// Copies the raw memory of an object, so numbers appear in the machine's own byte order and
// strings keep whatever NULs the given size covers.
std::vector<BYTE> Bytes(const void* p, size_t n) {
  auto b = static_cast<const BYTE*>(p);
  return std::vector<BYTE>(b, b + n);
}

TEST_F(RegistryTest, EveryTypeRoundTripsWithSizeRules) {
  const char16_t sz[] = u"hello";
  // The literal adds its own NUL after the written one, which gives the double NUL that ends a
  // REG_MULTI_SZ: a, 0, b, c, 0, 0 is 6 units or 12 bytes.
  const char16_t multi[] = u"a\0bc\0";
  DWORD dw = 0x12345678;
  ULONGLONG qw = 0x1122334455667788ull;
  BYTE bin[] = {0, 1, 2, 255};
  std::vector<TypedCase> cases = {
      {REG_SZ, Bytes(sz, sizeof sz)},      {REG_EXPAND_SZ, Bytes(sz, sizeof sz)},
      {REG_MULTI_SZ, Bytes(multi, sizeof multi)}, {REG_DWORD, Bytes(&dw, 4)},
      {REG_QWORD, Bytes(&qw, 8)},          {REG_BINARY, Bytes(bin, sizeof bin)},
      {REG_BINARY, {}},
  };
  HKEY k = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test\\Types", 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &k, &disp));
  EXPECT_EQ(REG_CREATED_NEW_KEY, disp);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Values are named v0 to v6 after their index; the overwrite after the loop relies on v0 being
    // the REG_SZ case.
    std::u16string name = u"v" + FromUtf8(std::to_string(i));
    const auto& c = cases[i];
    ASSERT_EQ(0, RegSetValueExW(k, name.c_str(), 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                                static_cast<DWORD>(c.data.size())));
    // 99 matches none of the types in the cases, so the check on type fails if the query leaves it
    // untouched.
    DWORD type = 99, size = 0;
    ASSERT_EQ(0, RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size));  // size query
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.data.size(), size);
    // The empty case must skip this block, because size - 1 would wrap around to the largest DWORD
    // and ask for a huge vector.
    if (!c.data.empty()) {
      // One byte too few must fail and still report the full need: a REG_DWORD offered 3 bytes
      // gives ERROR_MORE_DATA and sets small_size to 4.
      std::vector<BYTE> small(size - 1);
      DWORD small_size = size - 1;
      EXPECT_EQ(static_cast<LSTATUS>(ERROR_MORE_DATA),
                RegQueryValueExW(k, name.c_str(), nullptr, &type, small.data(), &small_size));
      EXPECT_EQ(size, small_size);
    }
    // The 8 spare bytes show that the call lowers the size to what was stored, and they keep the
    // buffer non-empty for the empty value. For the REG_DWORD case, 12 goes in and 4 comes back.
    std::vector<BYTE> buf(size + 8, 0xAA);
    DWORD big = static_cast<DWORD>(buf.size());
    ASSERT_EQ(0, RegQueryValueExW(k, name.c_str(), nullptr, &type, buf.data(), &big));
    EXPECT_EQ(size, big);
    EXPECT_EQ(c.data, std::vector<BYTE>(buf.begin(), buf.begin() + big));
    // Data buffer without a size is refused.
    EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER),
              RegQueryValueExW(k, name.c_str(), nullptr, &type, buf.data(), nullptr));
  }
  // Names are case-insensitive; an overwrite changes type and data.
  ASSERT_EQ(0, RegSetValueExW(k, u"V0", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4));
  DWORD type = 0, got = 0, size = 4;
  // The write used V0 and this reads v0, which held a REG_SZ of 12 bytes before. Success with a
  // 4-byte buffer shows that the old data was replaced and not kept beside the new.
  ASSERT_EQ(0, RegQueryValueExW(k, u"v0", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size));
  EXPECT_EQ(REG_DWORD, type);
  EXPECT_EQ(dw, got);
  RegCloseKey(k);
}

TEST_F(RegistryTest, MissingKeysAndValuesAndBadHandles) {
  HKEY k = nullptr;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND),
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nope", 0, KEY_READ, &k));
  ASSERT_EQ(0, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Here"));
  // Other letter case and a trailing backslash still reach the key created as Software\Here.
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\here\\", 0, KEY_READ, &k));
  DWORD size = 0;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), RegQueryValueExW(k, u"none", nullptr, nullptr, nullptr, &size));
  // A null name means the key's default value, which is reported as missing until someone sets it.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), RegQueryValueExW(k, nullptr, nullptr, nullptr, nullptr, &size));
  // Read-only handle refuses changes.
  DWORD v = 1;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED), RegSetValueExW(k, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED), RegDeleteValueW(k, u"x"));
  // Empty components are refused.
  HKEY bad = nullptr;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER),
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &bad, nullptr));
  EXPECT_EQ(0, RegCloseKey(k));
  // A closed or made-up handle is refused, not used.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_HANDLE), RegCloseKey(k));
  HKEY fake = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234));
  // The number was never handed out by an open or create call, so it must be turned down by lookup
  // and not dereferenced as a pointer.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_HANDLE), RegQueryValueExW(fake, u"x", nullptr, nullptr, nullptr, &size));
  // A predefined hive works as a handle without being opened, so the error here concerns the
  // missing value and not the handle.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), RegDeleteValueW(HKEY_LOCAL_MACHINE, u"none"));
  // A handle to a key deleted underneath it.
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Here", 0, KEY_ALL_ACCESS, &k));
  ASSERT_EQ(0, RegSetValueExW(k, u"kept", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
  // Deletes by path while k is still open. The handle stays valid for closing, but the calls
  // through it below must answer ERROR_KEY_DELETED.
  ASSERT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Here"));
  // Restores the capacity to a full DWORD, so the query cannot fail over a short buffer instead of
  // the deleted key.
  size = 4;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_KEY_DELETED),
            RegQueryValueExW(k, u"kept", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_KEY_DELETED), RegSetValueExW(k, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
  HKEY child = nullptr;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_KEY_DELETED),
            RegCreateKeyExW(k, u"child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Here"));
  RegCloseKey(k);
}

TEST_F(RegistryTest, ViewsRedirectSoftwareAndClasses) {
  // The same path is written once per view with different numbers, 32 and 64, so each later read
  // shows which view it landed in.
  ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Maker\\App", u"Bits", 32, KEY_WOW64_32KEY));
  ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Maker\\App", u"Bits", 64, KEY_WOW64_64KEY));
  DWORD v = 0;
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Maker\\App", u"Bits", &v, KEY_WOW64_32KEY));
  EXPECT_EQ(32u, v);
  // Without a view flag the 64-bit view applies, hence 64.
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Maker\\App", u"Bits", &v));
  EXPECT_EQ(64u, v);
  // The 32-bit copy is also reachable from the default view by spelling out Wow6432Node in the
  // path.
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Wow6432Node\\Maker\\App", u"Bits", &v));
  EXPECT_EQ(32u, v);
  // Keys outside Software are shared by both views.
  ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"System\\Shared", u"x", 7, KEY_WOW64_32KEY));
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"System\\Shared", u"x", &v, KEY_WOW64_64KEY));
  EXPECT_EQ(7u, v);
  // Classes: the 32-bit view lies below Wow6432Node.
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_CLASSES_ROOT, u"CLSID\\{1}", u"", u"c32", KEY_WOW64_32KEY));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{1}"));
  EXPECT_TRUE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"Wow6432Node\\CLSID\\{1}"));
  // A handle opened in the 32-bit view keeps it for its subkeys.
  HKEY k = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ | KEY_WOW64_32KEY, &k));
  HKEY sub = nullptr;
  // No view flag is given here, so the 32-bit view can only come from the parent handle; falling
  // back to the default would read 64.
  ASSERT_EQ(0, RegOpenKeyExW(k, u"Maker\\App", 0, KEY_READ, &sub));
  DWORD size = 4;
  ASSERT_EQ(0, RegQueryValueExW(sub, u"Bits", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size));
  EXPECT_EQ(32u, v);
  RegCloseKey(sub);
  RegCloseKey(k);
  // Deleting in one view leaves the other.
  ASSERT_EQ(0, vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Maker", KEY_WOW64_32KEY));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Maker", KEY_WOW64_32KEY));
  EXPECT_TRUE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Maker", KEY_WOW64_64KEY));
}

TEST_F(RegistryTest, DeleteKeyAndTreeAndEnumerate) {
  for (auto p : {u"Software\\T\\b", u"Software\\T\\A\\x", u"Software\\T\\c", u"Software\\Tz"})
    ASSERT_EQ(0, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, p));
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"second", u"2"));
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\T", u"first", u"1"));
  std::vector<std::u16string> names;
  ASSERT_EQ(0, vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, u"Software\\T", &names));
  // Created as b, A, c but listed by name, and with direct children only: x below A does not
  // appear.
  EXPECT_EQ((std::vector<std::u16string>{u"A", u"b", u"c"}), names);

  HKEY k = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T", 0, KEY_ALL_ACCESS, &k));
  char16_t buf[8];
  // The count is the buffer's capacity in characters with room for the NUL, so the one-letter name
  // A needs 2 and 1 is too small.
  DWORD n = 1;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_MORE_DATA), RegEnumKeyExW(k, 0, buf, &n, nullptr, nullptr, nullptr, nullptr));
  // The count is both input and output, so it is set again before each enumeration call. Index 3
  // is the first past the three subkeys, 0 to 2.
  n = 8;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS), RegEnumKeyExW(k, 3, buf, &n, nullptr, nullptr, nullptr, nullptr));
  // Values enumerate in creation order.
  n = 8;
  DWORD type = 0, size = 0;
  ASSERT_EQ(0, RegEnumValueW(k, 0, buf, &n, nullptr, &type, nullptr, &size));
  // On return n is the name's length without the NUL, 6 for "second", so the string is built from
  // exactly that many characters.
  EXPECT_EQ(std::u16string(u"second"), std::u16string(buf, n));
  EXPECT_EQ(REG_SZ, type);
  // Data sizes are in bytes and include the NUL: "2" is two 16-bit units, 4 bytes.
  EXPECT_EQ(4u, size);
  n = 8;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS), RegEnumValueW(k, 2, buf, &n, nullptr, nullptr, nullptr, nullptr));
  DWORD subkeys = 0, values = 0, max_name = 0, max_data = 0;
  ASSERT_EQ(0, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, &max_name,
                                &max_data, nullptr, nullptr));
  EXPECT_EQ(3u, subkeys);
  EXPECT_EQ(2u, values);
  // The longest name is counted in characters without a NUL (6 for "second"), while the largest
  // data beside it is counted in bytes.
  EXPECT_EQ(6u, max_name);
  EXPECT_EQ(4u, max_data);

  // A key with subkeys is not deleted by RegDeleteKey; the tree call removes it all.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED), RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\T\\A"));
  // The child has to go first; only then is A empty and open to a plain delete.
  EXPECT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\T\\A\\x"));
  EXPECT_EQ(0, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\T\\A"));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\T\\A"));
  // Tree of the handle itself: values and subkeys go, the key stays.
  ASSERT_EQ(0, RegDeleteTreeW(k, nullptr));
  ASSERT_EQ(0, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                                nullptr, nullptr));
  EXPECT_EQ(0u, subkeys);
  EXPECT_EQ(0u, values);
  RegCloseKey(k);
  ASSERT_EQ(0, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, u"Software\\T\\deep\\er"));
  // Given a name, the tree call removes the named key along with its contents, unlike the null
  // name above, which kept the key.
  ASSERT_EQ(0, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\T"));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, u"Software\\T"));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, u"Software\\T\\deep\\er"));
  EXPECT_TRUE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, u"Software\\Tz"));  // a sibling with the same prefix stays
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\T"));
  // Hives stay.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_ACCESS_DENIED), RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""));
}

TEST_F(RegistryTest, KeysWithNonAsciiNamesListOnlyTheirOwnSubkeys) {
  // Names that take more bytes than characters in UTF-8, on the key and on the way to it.
  for (auto p : {u"Software\\\u00e9\u00e9\u00e9\u00e9\\a\\b", u"Software\\\u00e9\u00e9\u00e9\u00e9\\\u4e2d\\x",
                 u"Software\\\u00e9\u00e9\u00e9\u00e9\\\u4e2d\\y\\z"})
    ASSERT_EQ(0, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, p));
  std::vector<std::u16string> names;
  ASSERT_EQ(0, vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, u"Software\\\u00e9\u00e9\u00e9\u00e9", &names));
  // The key name is 4 characters but 8 bytes in UTF-8, so cutting child paths at the wrong kind of
  // length would garble these names. The deeper b, x, y and z must not show up.
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"\u4e2d"}), names);
  ASSERT_EQ(0, vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, u"Software\\\u00e9\u00e9\u00e9\u00e9\\\u4e2d", &names));
  EXPECT_EQ((std::vector<std::u16string>{u"x", u"y"}), names);
  HKEY k = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\\u00e9\u00e9\u00e9\u00e9", 0, KEY_READ, &k));
  DWORD subkeys = 0;
  ASSERT_EQ(0, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr));
  EXPECT_EQ(2u, subkeys);
  RegCloseKey(k);
}

TEST_F(RegistryTest, HelpersReadBackTypedValues) {
  const std::u16string path = u"Software\\Helpers";
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_CURRENT_USER, path, u"s", u"Pfad \u00e4 \u4e2d"));
  ASSERT_EQ(0, vxl::reg::SetMultiString(HKEY_CURRENT_USER, path, u"m", {u"one", u"two"}));
  // A number above 32 bits, so a value cut to a DWORD anywhere on the way would read back as 0.
  ASSERT_EQ(0, vxl::reg::SetQword(HKEY_CURRENT_USER, path, u"q", 1ull << 40));
  std::u16string s;
  ASSERT_EQ(0, vxl::reg::GetString(HKEY_CURRENT_USER, path, u"s", &s));
  EXPECT_EQ(u"Pfad \u00e4 \u4e2d", s);
  // Longer than a first small read takes.
  const std::u16string longText(1000, u'\u00e9');
  // 1000 characters take 2000 bytes before any NUL, so the helper has to cope with a value of
  // unforeseen size.
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_CURRENT_USER, path, u"long", longText));
  ASSERT_EQ(0, vxl::reg::GetString(HKEY_CURRENT_USER, path, u"long", &s));
  EXPECT_EQ(longText, s);
  std::vector<std::u16string> m;
  ASSERT_EQ(0, vxl::reg::GetMultiString(HKEY_CURRENT_USER, path, u"m", &m));
  EXPECT_EQ((std::vector<std::u16string>{u"one", u"two"}), m);
  ULONGLONG q = 0;
  ASSERT_EQ(0, vxl::reg::GetQword(HKEY_CURRENT_USER, path, u"q", &q));
  EXPECT_EQ(1ull << 40, q);
  DWORD d = 0;
  // The value exists but is a REG_SZ, so the typed helper reports wrong data instead of converting
  // it or calling it missing.
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_DATA), vxl::reg::GetDword(HKEY_CURRENT_USER, path, u"s", &d));
  // Hives are separate.
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, path));
}

TEST_F(RegistryTest, OneLookUpReadsWhatIsThereAndHelpersStillNameWhatIsMissing) {
  const std::u16string path = u"Software\\Once";
  ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, path, u"Value", 7));
  DWORD type = 0;
  std::vector<BYTE> data;
  // Key and value are spelled in another case than when written, so the single lookup must ignore
  // case too.
  ASSERT_EQ(0, vxl::reg::ReadValueOnce(HKEY_LOCAL_MACHINE, u"SOFTWARE\\once", u"VALUE", KEY_READ, &type, &data));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  const DWORD seven = 7;
  EXPECT_EQ(Bytes(&seven, sizeof seven), data);
  // Anything but a value that is there is no success, and the helpers say which part is missing.
  EXPECT_NE(0, vxl::reg::ReadValueOnce(HKEY_LOCAL_MACHINE, path, u"Other", KEY_READ, &type, &data));
  EXPECT_NE(0, vxl::reg::ReadValueOnce(HKEY_LOCAL_MACHINE, u"Software\\None", u"Value", KEY_READ, &type, &data));
  EXPECT_NE(0, vxl::reg::ReadValueOnce(HKEY_LOCAL_MACHINE, u"Software\\\\Once", u"Value", KEY_READ, &type, &data));
  DWORD v = 0;
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), vxl::reg::GetDword(HKEY_LOCAL_MACHINE, path, u"Other", &v));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND), vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\None", u"Value", &v));
  EXPECT_EQ(static_cast<LSTATUS>(ERROR_INVALID_PARAMETER),
            vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\\\Once", u"Value", &v));
  // An open handle is not a hive.
  HKEY k = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &k));
  // ReadValueOnce refuses an opened key even though the value is there; GetDword on the same
  // handle finds it below. A failure of the former therefore does not prove that a value is
  // absent.
  EXPECT_NE(0, vxl::reg::ReadValueOnce(k, u"Once", u"Value", KEY_READ, &type, &data));
  ASSERT_EQ(0, vxl::reg::GetDword(k, u"Once", u"Value", &v));
  EXPECT_EQ(7u, v);
  RegCloseKey(k);
  // The 32-bit view of the software key is a key of its own.
  EXPECT_NE(0, vxl::reg::ReadValueOnce(HKEY_LOCAL_MACHINE, path, u"Value", KEY_READ | KEY_WOW64_32KEY, &type, &data));
}

TEST_F(RegistryTest, AChildAfterForkReadsAndWritesOnItsOwnConnection) {
  ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Fork", u"Parent", 1));
  DWORD v = 0;
  // Reading and writing before the fork makes sure the parent has already used the registry, so
  // the child starts with inherited state and not a fresh process.
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Fork", u"Parent", &v));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DWORD got = 0;
    // The value is compared only if the read succeeded. The sum of failed steps, 0 to 2, becomes
    // the exit code that the parent checks.
    int bad = vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Fork", u"Parent", &got) != 0 || got != 1;
    bad += vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Fork", u"Child", 2) != 0;
    // Leaves without running destructors or exit handlers, so the child does not tear down the
    // fixture or finish the test run that belong to the parent.
    _exit(bad);
  }
  int status = 0;
  // Waiting first guarantees that the child's write is finished before the parent looks for it.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Fork", u"Child", &v));
  EXPECT_EQ(2u, v);
  ASSERT_EQ(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\Fork", u"Parent", &v));
  EXPECT_EQ(1u, v);
}

TEST_F(RegistryTest, DamagedFileGivesErrorsNotCrashes) {
  vxl::MakeDirs(root_ / "var/lib");
  // The garbage is in place before this test's first registry call, so the layer meets it on
  // opening. The checks below ask only for some error, not a particular code.
  ASSERT_TRUE(testkit::WriteFile(vxl::reg::DatabasePath(), std::string(4096, '\x5a')));
  HKEY k = nullptr;
  EXPECT_NE(0, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  EXPECT_NE(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &k));
  DWORD v = 0;
  EXPECT_NE(0, vxl::reg::GetDword(HKEY_LOCAL_MACHINE, u"Software\\X", u"v", &v));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kPerChild = 150;
  std::vector<pid_t> kids;
  for (int c = 0; c < 2; ++c) {
    // Both children are forked before this process starts its writer threads, since a fork copies
    // only the calling thread and could leave locks held by others stuck in the child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kPerChild; ++i) {
        // Child and index make each name unique, such as c1_149, so no write overwrites another
        // and a lost one shows in the final count.
        std::u16string name = FromUtf8("c" + std::to_string(c) + "_" + std::to_string(i));
        if (vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Race\\Shared", name, i)) ++bad;
        if (vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Race\\K" + name)) ++bad;
      }
      // An exit status keeps only 8 bits: a raw count of 256 failures, possible with 300 calls,
      // would look like 0. Hence the reduction to 1.
      _exit(bad ? 1 : 0);
    }
    kids.push_back(pid);
  }
  // This process writes too, from two threads.
  auto writer = [](int t) {
    // The results are not checked here; a write that failed would leave the value count short at
    // the end.
    for (int i = 0; i < 50; ++i)
      vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Race\\Shared", FromUtf8("t" + std::to_string(t) + "_" + std::to_string(i)), i);
  };
  std::thread t1(writer, 1), t2(writer, 2);
  t1.join();
  t2.join();
  for (pid_t pid : kids) {
    int status = 0;
    // The counts below are only meaningful once both children have ended, so each is waited for by
    // its own pid.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY k = nullptr;
  ASSERT_EQ(0, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Race\\Shared", 0, KEY_READ, &k));
  DWORD values = 0;
  ASSERT_EQ(0, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                                nullptr, nullptr));
  // 150 values from each child and 50 from each of the two threads: 300 + 100 = 400.
  EXPECT_EQ(static_cast<DWORD>(2 * kPerChild + 100), values);
  RegCloseKey(k);
  std::vector<std::u16string> keys;
  ASSERT_EQ(0, vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, u"Software\\Race", &keys));
  // Only the children create K keys, one per step, so 300 of them plus Shared make 301.
  EXPECT_EQ(static_cast<size_t>(2 * kPerChild + 1), keys.size());
}

}  // namespace
