/*
 * Seeds a registry and checks what detection makes of it, from the raw value readers up to the
 * full compatibility check. Keys go in through Put and MakeKey, into the 64-bit view unless a test
 * asks for the other, and a TempRoot is created before the first write. The old-agent search and
 * the info provider factory are hooks that outlive a test, so a test that sets one puts it back to
 * null at its end. The search result is remembered between calls, which is why a reset comes
 * before each new fake search.
 */
#include <gtest/gtest.h>

#include "instwizard/product_detection.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

// Creates the key with its missing parents, then writes one value. With both name and data empty
// the write is skipped, which is how a bare key is made; an empty name with data would set the
// key's default value. A failing ASSERT leaves this helper only, and the calling test goes on.
void Put(const wstr& key, const wstr& name, DWORD type, const std::vector<BYTE>& data, REGSAM view = KEY_WOW64_64KEY) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &h, nullptr),
            0);
  if (!name.empty() || !data.empty()) {
    ASSERT_EQ(RegSetValueExW(h, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())), 0);
  }
  RegCloseKey(h);
}
// Registry text as raw bytes: each UTF-16 unit low byte first, then a two-byte terminator. "a"
// becomes 61 00 00 00.
std::vector<BYTE> Sz(const wstr& s) {
  std::vector<BYTE> b;
  for (char16_t c : s) {
    b.push_back(static_cast<BYTE>(c & 0xFF));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
// A DWORD in registry byte order, lowest byte first: 9 becomes 09 00 00 00.
std::vector<BYTE> Dw(uint32_t v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }
void MakeKey(const wstr& key, REGSAM view = KEY_WOW64_64KEY) { Put(key, u"", REG_SZ, {}, view); }

const wstr kSetup = u"SOFTWARE\\Vexlor\\Setup";
const wstr kUninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace

TEST(ProductDetection, SetupKeyAndUninstallEntries) {
  testkit::TempRoot root;
  // This subkey and the next two are missing from the expected results: detection must pass them
  // over although they sit beside real products.
  MakeKey(kSetup + u"\\Features");
  MakeKey(kSetup + u"\\Vexlor KVD for QRS");
  MakeKey(kSetup + u"\\not_optional_reboot_key");
  MakeKey(kSetup + u"\\Zeta");  // registered before Alpha
  Put(kSetup + u"\\Alpha\\Settings", u"Name", REG_SZ, Sz(u"Vexlor Alpha\0tail"));
  Put(kSetup + u"\\Alpha\\Settings", u"Version", REG_DWORD, Dw(11));
  // Only REG_SZ and REG_DWORD values come back with text. This one and the binary one below keep
  // their names in params but with an empty string.
  Put(kSetup + u"\\Alpha\\Settings", u"Path", REG_EXPAND_SZ, Sz(u"%ROOT%\\x"));
  Put(kSetup + u"\\Alpha\\Settings", u"Blob", REG_BINARY, {1, 2, 3});
  // Stored once on the parent key, yet expected in the entry of both products found under it.
  Put(kSetup, u"CompatibleVersion", REG_DWORD, Dw(9));
  MakeKey(kUninstall + u"\\{ABCD-1}");
  // Differs from the requested {ABCD-2} only in letter case, so it must not be reported.
  MakeKey(kUninstall + u"\\{abcd-2}");
  MakeKey(kUninstall + u"\\{ABCD-1}", KEY_WOW64_32KEY);
  MakeKey(kUninstall + u"\\{OTHER}");

  Compatibility::InfoProvider provider({u"{ABCD-1}", u"{ABCD-2}"}, nullptr);
  auto found = provider.Detect();
  // Alpha and Zeta from the setup key, then {ABCD-1} once for each registry view.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].setup, u"Alpha");
  EXPECT_EQ(found[0].compatibleVersion, u"9");
  EXPECT_EQ(found[0].params, (std::map<wstr, wstr>{{u"Name", u"Vexlor Alpha"}, {u"Version", u"11"}, {u"Path", u""},
                                                  {u"Blob", u""}}));
  EXPECT_EQ(found[1].setup, u"Zeta");
  EXPECT_EQ(found[1].compatibleVersion, u"9");
  EXPECT_TRUE(found[1].params.empty());
  // the 64-bit view, then the 32-bit one; letter case matters
  EXPECT_EQ(found[2].guid, u"{ABCD-1}");
  EXPECT_EQ(found[3].guid, u"{ABCD-1}");
  EXPECT_TRUE(found[2].setup.empty());
  // The provider was built with a null callback; asking for a custom product must then answer
  // false and not call it.
  EXPECT_FALSE(provider.IsCustomDetected(u"agent_hq_old"));
}

TEST(ProductDetection, NothingRegistered) {
  testkit::TempRoot root;
  Compatibility::InfoProvider provider({u"{ABCD-1}"}, [](const wstr& id) { return id == u"x"; });
  EXPECT_TRUE(provider.Detect().empty());
  EXPECT_TRUE(provider.IsCustomDetected(u"x"));
  // Added after the first Detect call, so the second call has to read the registry again to see
  // it.
  MakeKey(kSetup + u"\\Only");
  auto found = provider.Detect();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].compatibleVersion, u"");
}

TEST(ProductDetection, RegistryHelpers) {
  testkit::TempRoot root;
  Put(u"SOFTWARE\\T", u"s", REG_SZ, Sz(u"text"));
  Put(u"SOFTWARE\\T", u"d", REG_DWORD, Dw(4294967295u));
  // Two bytes are too few for a DWORD, so reading it must give an empty string and not a number
  // made of half the data.
  Put(u"SOFTWARE\\T", u"short", REG_DWORD, {1, 2});
  // Three bytes hold one whole UTF-16 unit and a stray byte; only "a" may come back, without
  // reading past the data.
  Put(u"SOFTWARE\\T", u"odd", REG_SZ, {'a', 0, 'b'});
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\T", u"s", REG_SZ), u"text");
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\T", u"d", REG_DWORD), u"4294967295");
  // The stored type has to match the requested one; text is not converted to a number.
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\T", u"s", REG_DWORD), u"");
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\T", u"short", REG_DWORD), u"");
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\T", u"odd", REG_SZ), u"a");
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\T", u"none", REG_SZ), u"");
  EXPECT_EQ(ReadRegistryValueText(u"SOFTWARE\\none", u"s", REG_SZ), u"");
  std::vector<std::pair<wstr, DWORD>> values;
  // Returning true ends the walk after the second value. Stopping early still counts as success,
  // hence the 0.
  EXPECT_EQ(EnumerateRegistryValues(u"SOFTWARE\\T", [&](const wstr& n, DWORD t) {
    values.emplace_back(n, t);
    return values.size() == 2;  // stops
  }), 0u);
  EXPECT_EQ(values, (std::vector<std::pair<wstr, DWORD>>{{u"s", REG_SZ}, {u"d", REG_DWORD}}));
  // 2 is ERROR_FILE_NOT_FOUND, the error for a key that does not exist.
  EXPECT_EQ(EnumerateRegistrySubkeys(u"SOFTWARE\\none", [](const wstr&) { return false; }), 2u);
}

TEST(ProductDetection, OldAgentIsSearchedOnce) {
  // Search results 1 and 2 both answer to agent_hq_old, 3 answers to agent_tqs_old, and 0 to
  // neither.
  struct Case {
    int search;
    bool hq, tqs;
  } cases[] = {{0, false, false}, {1, true, false}, {2, true, false}, {3, false, true}};
  for (const auto& c : cases) {
    int calls = 0;
    // Without this the answer remembered from the previous case would be used and the new search
    // would never be called.
    ResetOldAgentSearchForTest();
    SetOldAgentSearch([&] {
      ++calls;
      return c.search;
    });
    EXPECT_EQ(DetectOldAgent(u"agent_hq_old"), c.hq);
    EXPECT_EQ(DetectOldAgent(u"agent_tqs_old"), c.tqs);
    EXPECT_FALSE(DetectOldAgent(u"other"));
    // Three questions, one search: the later two are served from the remembered result.
    EXPECT_EQ(calls, 1);
  }
  // The installed lambda refers to locals of the loop, so it must not stay behind after the test.
  SetOldAgentSearch(nullptr);
  ResetOldAgentSearchForTest();
}

#include "doubles.h"
#include "instengine/plugin_data.h"

// The compatibility check with this detection over a seeded registry and the shipped catalogue.
TEST(ProductDetection, CompatibilityCheckWithTheRealDetection) {
  struct Case {
    const char* what;
    const char16_t* mode;
    bool product, old_isa, agent;
    int result;
    std::vector<std::string> pages;
  } cases[] = {
      {"nothing there", u"install", false, false, false, Completed, {}},
      {"the product again outside removal", u"maintenance", true, false, false, CanceledBySetup,
       {"ANOTHER_VERSION_PRODUCT_ERROR"}},
      {"an old management agent", u"install", false, false, true, CanceledBySetup, {"INCOMPATIBLE_PLUG_INSTALLED"}},
  };
  // Connects the check to the real detection for all cases; the null factory at the end undoes it.
  InstallInfoProvider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case, so that the product seeded by one is not found by the next.
    testkit::TempRoot root;
    InstallSettings settings;
    PluginData data(&settings);
    settings.Set(u"compatibilityProductId", u"isa_11");
    settings.Set(u"instMode", c.mode);
    testdouble::RecordingGUI gui;
    ResetOldAgentSearchForTest();
    // 2 is one of the two results that mean agent_hq_old, and 0 means no agent.
    SetOldAgentSearch([&] { return c.agent ? 2 : 0; });
    if (c.product) {
      wstr key = kSetup + u"\\Vexlor for ROR eda ZAR\\Settings";
      Put(key, u"ProductGUID", REG_SZ, Sz(u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}"));
      Put(key, u"UpgradeCode", REG_SZ, Sz(u"{C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}"));
      Put(key, u"SetupVersion", REG_SZ, Sz(u"11.0.302.40"));
      Put(kSetup, u"CompatibleVersion", REG_DWORD, Dw(9));
    }
    CompatibilityProductsCheckFunction check(&data);
    EXPECT_EQ(check.Action(), c.result);
    EXPECT_EQ(gui.pages, c.pages);
  }
  SetInfoProviderFactory(nullptr);
  SetOldAgentSearch(nullptr);
  ResetOldAgentSearchForTest();
}
