// The installed-component test over the registry layer of the test's root.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "registry/registry.h"
#include "scanservice/scan_agent.h"
#include "testkit/testkit.h"

namespace {

// Checks how the Installdir value of a registry key decides whether a component counts as
// installed: first with no key, then with a key that lacks the value, then with a table of value
// types and raw bytes. Wide turns text into the bytes to store and SetRaw writes them as they are,
// so malformed strings reach the check too. The temporary root has to exist before the first
// registry call.
void SetRaw(DWORD type, const std::vector<BYTE>& bytes) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLCORE::kUrlFilteringKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(h, u"Installdir", 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  RegCloseKey(h);
}

// Splits each character into its low byte and then its high byte, so u"ab" gives 61 00 62 00,
// followed by two zero bytes unless `zero` is false.
std::vector<BYTE> Wide(const std::u16string& s, bool zero = true) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (zero) out.insert(out.end(), {0, 0});
  return out;
}

TEST(InstalledComponentKey, InstalldirDecides) {
  testkit::TempRoot root;
  EXPECT_FALSE(VXLCORE::IsInstalledComponentKey(VXLCORE::kUrlFilteringKey));  // no key
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, VXLCORE::kUrlFilteringKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_FALSE(VXLCORE::IsInstalledComponentKey(VXLCORE::kUrlFilteringKey));  // no value

  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    bool installed;
  } cases[] = {
      {"a folder", REG_SZ, Wide(u"/opt/x"), true},
      {"expandable", REG_EXPAND_SZ, Wide(u"%ROOT%"), true},
      {"two characters with the zero", REG_SZ, Wide(u"ab"), true},
      {"one character", REG_SZ, Wide(u"a"), false},
      {"empty", REG_SZ, Wide(u""), false},
      {"no terminating zero", REG_SZ, Wide(u"abcd", false), false},
      {"odd byte length", REG_SZ, [] { auto b = Wide(u"abcd"); b.push_back(0); return b; }(), false},
      {"a number", 4, {1, 0, 0, 0}, false},
      {"259 characters and the zero", REG_SZ, Wide(std::u16string(259, u'x')), true},
      {"longer than the buffer", REG_SZ, Wide(std::u16string(260, u'x')), false},
  };
  // Every case overwrites the same value. The upper limit lies between the last two: 259
  // characters and the zero are 520 bytes and pass, 260 and the zero are 522 and fail.
  for (auto& c : cases) {
    SetRaw(c.type, c.bytes);
    EXPECT_EQ(VXLCORE::IsInstalledComponentKey(VXLCORE::kUrlFilteringKey), c.installed) << c.what;
  }
}

}  // namespace
