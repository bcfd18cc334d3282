// The compatibility check's product detection over 100 products under the setup key (four
// Settings values each) and 100 known uninstall entries in each view, against the same keys
// and values read through the registry layer directly: one open per key, the values read
// while it is open.
// Usage: wizard_registry_bench [rounds, default 50]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "instwizard/product_detection.h"
#include "registry/registry.h"

using setup::wstr;

namespace {

const wstr kSetup = u"SOFTWARE\\Vexlor\\Setup";
const wstr kUninstall = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Counts the setup products and also the uninstall keys of each view.
constexpr int kProducts = 100;

wstr W(const std::string& s) { return wstr(s.begin(), s.end()); }

// Creates the key with its missing parents in the given view and sets one value; an empty name
// leaves just the key. A key that can't be created aborts, since the timings would mean nothing on
// partial data.
void Put(const wstr& key, const wstr& name, DWORD type, const std::vector<BYTE>& data, REGSAM view) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &h, nullptr))
    std::abort();
  if (!name.empty()) RegSetValueExW(h, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
  RegCloseKey(h);
}
// Registry strings are UTF-16, low byte first, with a two-byte terminator: "A" becomes 41 00 00
// 00.
std::vector<BYTE> Sz(const wstr& s) {
  std::vector<BYTE> b;
  for (char16_t c : s) b.push_back(static_cast<BYTE>(c & 0xFF)), b.push_back(static_cast<BYTE>(c >> 8));
  b.push_back(0), b.push_back(0);
  return b;
}
// Low byte first: 9 becomes 09 00 00 00.
std::vector<BYTE> Dw(uint32_t v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

// The same reads as the detection, straight through the registry layer.
size_t RawDetect(const std::set<wstr>& guids) {
  size_t found = 0, bytes = 0;
  HKEY setup = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetup.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &setup)) return 0;
  DWORD type = 0, size = sizeof(DWORD);
  BYTE dw[4];
  // Read for its cost alone; the value is not used.
  RegQueryValueExW(setup, u"CompatibleVersion", nullptr, &type, dw, &size);
  char16_t name[256];
  for (DWORD i = 0;; ++i) {
    // The call replaces len with the length of the name it returns, so it is set back to the
    // buffer's size on each round. The value loop below does the same with vlen and dlen.
    DWORD len = 256;
    if (RegEnumKeyExW(setup, i, name, &len, nullptr, nullptr, nullptr, nullptr)) break;
    wstr settings = kSetup + u"\\" + name + u"\\Settings";
    HKEY k = nullptr;
    // A subkey without Settings is not a product and is not counted.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, settings.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &k)) continue;
    ++found;
    for (DWORD j = 0;; ++j) {
      char16_t value[256];
      BYTE data[1024];
      DWORD vlen = 256, dlen = sizeof data;
      if (RegEnumValueW(k, j, value, &vlen, nullptr, &type, data, &dlen)) break;
      bytes += dlen;
    }
    RegCloseKey(k);
  }
  RegCloseKey(setup);
  // A key present in both views counts twice, so 100 products and 100 uninstall keys give 100 + 2
  // * 100 = 300.
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    HKEY u = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall.c_str(), 0, KEY_READ | view, &u)) continue;
    for (DWORD i = 0;; ++i) {
      DWORD len = 256;
      if (RegEnumKeyExW(u, i, name, &len, nullptr, nullptr, nullptr, nullptr)) break;
      if (guids.count(name)) ++found;
    }
    RegCloseKey(u);
  }
  (void)bytes;
  return found;
}

// Average time of one call, in seconds.
template <typename F>
double Seconds(int rounds, F&& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  // mkdtemp fills in the template in place. VXL_ROOT is set to the new directory before the first
  // Put, so the test keys are written after the root is chosen; the directory is removed at the
  // end.
  char tmpl[] = "/tmp/vxl-wizard-registry-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("VXL_ROOT", dir.c_str(), 1);
  std::set<wstr> guids;
  for (int i = 0; i < kProducts; ++i) {
    wstr n = W(std::to_string(i));
    wstr s = kSetup + u"\\Product " + n + u"\\Settings";
    Put(s, u"Name", REG_SZ, Sz(u"Vexlor product " + n), KEY_WOW64_64KEY);
    Put(s, u"Version", REG_DWORD, Dw(static_cast<uint32_t>(i)), KEY_WOW64_64KEY);
    Put(s, u"Installdir", REG_EXPAND_SZ, Sz(u"/opt/vexlor/" + n), KEY_WOW64_64KEY);
    Put(s, u"Build", REG_SZ, Sz(u"11.0." + n), KEY_WOW64_64KEY);
    wstr guid = u"{0000-" + n + u"}";
    guids.insert(guid);
    Put(kUninstall + u"\\" + guid, u"DisplayName", REG_SZ, Sz(u"product " + n), KEY_WOW64_64KEY);
    Put(kUninstall + u"\\" + guid, u"DisplayName", REG_SZ, Sz(u"product " + n), KEY_WOW64_32KEY);
  }
  Put(kSetup, u"CompatibleVersion", REG_DWORD, Dw(9), KEY_WOW64_64KEY);

  setup::Compatibility::InfoProvider provider(guids, nullptr);
  // One untimed run of each side first, which also checks that both find the same 300 records. A
  // mismatch is reported on stderr, and the timing still goes on.
  size_t ours = provider.Detect().size(), raw = RawDetect(guids);
  if (ours != static_cast<size_t>(3 * kProducts) || raw != ours)
    std::fprintf(stderr, "unexpected records: detection %zu, raw %zu\n", ours, raw);
  // interleaved, so that both see the same load
  double t_ours = 0, t_raw = 0;
  // With 50 rounds, each of the five turns makes 50 / 5 + 1 = 11 calls a side. The + 1 keeps at
  // least one call when fewer than five rounds are asked for. Seconds already averages per call,
  // so the five sums are divided by 5 alone.
  for (int i = 0; i < 5; ++i) {
    t_ours += Seconds(rounds / 5 + 1, [&] { provider.Detect(); });
    t_raw += Seconds(rounds / 5 + 1, [&] { RawDetect(guids); });
  }
  t_ours /= 5, t_raw /= 5;
  std::printf("Detect over %d setup keys (4 values each) and %d uninstall keys in 2 views:\n", kProducts,
              kProducts);
  std::printf("  detection %.2f ms, raw registry reads %.2f ms, ratio %.2f\n", t_ours * 1e3, t_raw * 1e3,
              t_ours / t_raw);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
