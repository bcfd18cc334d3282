/*
 * Checks the console's small helpers one by one: the registry test for an installed edition, the
 * appending of values to a trace text, and the reading of a timeout in seconds into milliseconds.
 * The edition test works on real registry calls under a temporary root, while the other two need
 * no setup.
 */
#include <gtest/gtest.h>

#include <vector>

#include "adminconsole/policy/consolehelpers.h"
#include "registry/registry.h"
#include "testkit/testkit.h"

using namespace ADMIN_WC;

namespace {

// Lays the text out as the registry stores it, low byte first: "C:" with the zero becomes 43 00 3A
// 00 00 00. Without the zero the value is left unterminated.
std::vector<BYTE> Wide(const std::u16string& s, bool zero) {
  std::vector<BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  if (zero) out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace

TEST(ConsoleHelpers, EditionGate) {
  testkit::TempRoot root;
  EXPECT_FALSE(IsInstalledComponentKey(kExchangeEditionKey));  // no key
  // Widens character by character, which is correct only for an ASCII key name.
  const std::u16string key(kExchangeEditionKey.begin(), kExchangeEditionKey.end());
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(IsInstalledComponentKey(kExchangeEditionKey));  // no value
  DWORD number = 7;
  // Installed means a string value, plain or expandable, of at least two characters with its
  // terminating zero; 300 characters are too many.
  struct Case { const char* what; DWORD type; std::vector<BYTE> bytes; bool installed; } cases[] = {
      {"two characters", REG_SZ, Wide(u"C:", true), true},
      {"expandable", REG_EXPAND_SZ, Wide(u"C:\\Vexlor", true), true},
      {"one character", REG_SZ, Wide(u"C", true), false},
      {"empty", REG_SZ, Wide(u"", true), false},
      {"a number", REG_DWORD, std::vector<BYTE>(reinterpret_cast<BYTE*>(&number), reinterpret_cast<BYTE*>(&number) + 4), false},
      {"300 characters", REG_SZ, Wide(std::u16string(300, u'x'), true), false},
      {"no terminating zero", REG_SZ, Wide(u"C:\\x", false), false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(h, u"Installdir", 0, c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(IsInstalledComponentKey(kExchangeEditionKey), c.installed) << c.what;
  }
  RegCloseKey(h);
  // This key was not created here, so the Exchange key's value must not count for it.
  EXPECT_FALSE(IsInstalledComponentKey(kSharepointEditionKey));
}

TEST(ConsoleHelpers, TraceTexts) {
  std::u16string t;
  AppendTraceText(t, "Get: ");
  EXPECT_EQ(t.size(), 5u);
  AppendTraceText(t, "");
  EXPECT_EQ(t.size(), 5u);
  AppendTraceText(t, std::string("/a"));
  AppendTraceText(t, u" \u0444 ");
  AppendTraceText(t, std::int32_t{-12});
  // Above the signed 32-bit maximum, so it would print as negative if it passed through a signed
  // type. Nothing is put between values, hence "-124000000000" at the end.
  AppendTraceText(t, std::uint32_t{4000000000u});
  EXPECT_EQ(t, u"Get: /a \u0444 -124000000000");
}

// The limit comes from the milliseconds: 2147483 seconds give 2147483000, which fits in 32 signed
// bits, while 2147484000 does not.
TEST(ConsoleHelpers, TimeoutSeconds) {
  struct Case { const char* text; bool ok; std::int32_t ms; } cases[] = {
      {" 45", true, 45000}, {"45 ", true, 45000}, {"+3", true, 3000}, {"1", true, 1000},
      {"2147483", true, 2147483000}, {"2147484", false, 0},
      // No time at all, a negative time, a part of a second or a unit: refused.
      {"0", false, 0}, {"00", false, 0}, {"-5", false, 0}, {"-2147483", false, 0}, {"12.5", false, 0},
      {"12,5", false, 0}, {"12s", false, 0}, {"1e3", false, 0},
      {"99999999999999999999", false, 0}, {"", false, 0}, {"abc", false, 0}, {"-", false, 0}, {" - 5", false, 0},
  };
  for (const auto& c : cases) {
    // A marker value: a refused text must leave the output as it was.
    std::int32_t ms = 77;
    EXPECT_EQ(ReadTimeoutSeconds(c.text, &ms), c.ok) << c.text;
    EXPECT_EQ(ms, c.ok ? c.ms : 77) << c.text;
  }
}
