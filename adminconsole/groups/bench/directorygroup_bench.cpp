// A directory group of 500 directory groups on a slapd directory: the console's group model
// saving it after its 500 items were added (one GUID look-up each) and loading it again (one
// name look-up each), through the components host, timed and with the requests this process
// sent to the host counted. Baselines in the same run: the same 500 GetObjectGUID and 500
// GetAttrByGUID calls on one accessor reference activated once, and the same look-ups as
// searches on one raw libldap connection. Best of five runs; ratio = ours / baseline.
#define LDAP_DEPRECATED 0
#include <ldap.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "adminconsole/groups/groupmodel.h"
#include "adminconsole/groups/itemlist.h"
#include "adminconsole/groups/profilestore.h"
#include "com/activation.h"
#include "com/bstr.h"
#include "com/callcount.h"
#include "filters.h"
#include "hosting/interfaces.h"
#include "profiles/ad_accessor.h"
#include "service/service.h"
#include "testkit/slapd.h"
#include "testkit/store.h"
#include "win/utf8.h"

using Clock = std::chrono::steady_clock;
using vxl::com::ComPtr;
using namespace ADMIN_WC;

namespace {

// Name pads to three digits and Ldif gives the index two GUID bytes, so up to 1000 items keep
// names of equal length and distinct GUIDs.
constexpr int kItems = 500;
constexpr int kRuns = 5;
const std::string kSuffix = "dc=test,dc=example";

// Zero padding makes string order equal to number order: 7 gives "Bench007", which sorts before
// "Bench010". The model lists items in string order, so Name(0) is expected first after a load.
std::string Name(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "Bench%03d", i);
  return b;
}

// Packs three bytes into 24 bits and emits four characters of six bits each. Bytes past the end
// count as zero and their characters become "=": 16 bytes make six groups, 24 characters ending in
// "==".
std::string Base64(const unsigned char* p, std::size_t n) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < n ? t[v >> 6 & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

// The test directory with 500 more groups, each with an objectGUID of its own.
std::string Ldif() {
  std::ifstream in(VXL_DIRECTORY_LDIF);
  std::stringstream s;
  // The extra newline ends the file's last entry with a blank line, which LDIF needs between
  // records.
  s << in.rdbuf() << "\n";
  for (int i = 0; i < kItems; ++i) {
    unsigned char guid[16];
    for (int k = 0; k < 16; ++k) guid[k] = static_cast<unsigned char>(0x30 + k);
    // Bytes 1 and 2 hold the index, high byte first, and the other bytes are the same in every
    // entry. Item 300 gets c0 01 2c, then 33 to 3f.
    guid[0] = 0xc0;
    guid[1] = static_cast<unsigned char>(i >> 8);
    guid[2] = static_cast<unsigned char>(i & 0xff);
    // The double colon after objectGUID tells an LDIF reader that the value is base64; with a
    // single colon the encoded text itself would be stored.
    s << "dn: cn=" << Name(i) << ",cn=Groups," << kSuffix << "\nobjectClass: group\ncn: " << Name(i)
      << "\nobjectCategory: Group\nsAMAccountName: b" << Name(i) << "\nobjectGUID:: " << Base64(guid, 16) << "\n\n";
  }
  return s.str();
}

bool Run(const std::string& program, const std::vector<std::string>& args) {
  testkit::Process::Options o;
  o.args = args;
  testkit::Process p(program, o);
  return p.Wait(std::chrono::seconds(60)) == 0;
}

// The time is the best of the runs, while the request count is that of the latest run, whichever
// was fastest. The huge starting time lets the first run replace it.
struct Figure {
  double ms = 1e30;
  std::uint64_t requests = 0;
  void Take(double m, std::uint64_t r) {
    if (m < ms) ms = m;
    requests = r;
  }
};

// Runs f, giving its time and the requests sent meanwhile to another process's objects.
bool Measure(Figure* fig, const std::function<bool()>& f) {
  // The counter is read as a difference, so requests sent before f do not count, but any sent by
  // another thread during f would. A failing f is still timed and recorded; the caller must look
  // at the result.
  const std::uint64_t r0 = vxl::com::RequestsSent();
  const auto t0 = Clock::now();
  const bool ok = f();
  fig->Take(std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), vxl::com::RequestsSent() - r0);
  return ok;
}

// Turns GUID text into the escaped bytes of an LDAP filter, two hex digits at a time: "c0012c"
// becomes "\c0\01\2c". A single digit left at the end is dropped.
std::string Hex(const std::string& guid) {
  std::string out;
  for (std::size_t i = 0; i + 1 < guid.size(); i += 2) out += "\\" + guid.substr(i, 2);
  return out;
}

// One search on the raw connection; true when it found an entry.
bool Search(LDAP* ld, const std::string& filter, const char* attribute) {
  // libldap takes attribute names as writable char pointers in a null-terminated array, hence the
  // local copy.
  std::string attr = attribute;
  char* attrs[] = {&attr[0], nullptr};
  LDAPMessage* res = nullptr;
  const int rc = ldap_search_ext_s(ld, kSuffix.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr,
                                   nullptr, 0, &res);
  // Entries are counted only after a successful search. The result is freed on both paths, since
  // libldap can hand one back along with an error code.
  const bool found = rc == LDAP_SUCCESS && ldap_count_entries(ld, res) > 0;
  ldap_msgfree(res);
  return found;
}

// A ratio above 1 means the model took longer than that baseline. Raw searches do not pass through
// the host, so no request count is printed for them.
void Row(const char* what, const Figure& ours, const Figure& one, const Figure& raw) {
  std::printf("%-34s %8.1f ms, %5llu host requests | one reference %7.1f ms, %5llu requests (ratio %5.2f) | raw libldap %6.1f ms (ratio %5.2f)\n",
              what, ours.ms, static_cast<unsigned long long>(ours.requests), one.ms,
              static_cast<unsigned long long>(one.requests), ours.ms / one.ms, raw.ms, ours.ms / raw.ms);
}

}  // namespace

int main() {
  testkit::TempRoot root;
  testkit::Store store(root);
  if (!store.Start()) {
    std::fprintf(stderr, "the store did not start: %s\n", store.Output().c_str());
    return 1;
  }
  store.Join();
  testkit::StoreConsole console;
  if (!console.Connect(store)) return 1;
  const std::string settings = "/VexlorADAccessor_1.0/Application Settings/";
  console.SetString(settings + "ADAccUserName", "");
  console.CreateGroups(settings + "ADAccPassword");
  console.sync()->SetPasswordValue((settings + "ADAccPassword").c_str(), "", 0);
  console.SetUInt32(settings + "ADCacheResetTimeout", 3600);
  console.SetString(settings + "ADCacheLibPath", "");
  console.SetString(settings + "ADCacheDBPath", "");
  const std::string ldif = root.path() + "/bench.ldif";
  testkit::WriteFile(ldif, Ldif());
  testkit::Slapd slapd;
  testkit::SlapdOptions so;
  so.logLevel = "0";
  std::string error;
  if (!slapd.Start(root / "slapd", ldif, &error, so)) {
    std::fprintf(stderr, "slapd: %s\n", error.c_str());
    return 1;
  }
  ::setenv("VXL_GC_SERVER", "127.0.0.1", 1);
  ::setenv("VXL_GC_PORT", std::to_string(slapd.gcPort()).c_str(), 1);
  ::setenv("VXL_LDAP_PORT", std::to_string(slapd.ldapPort()).c_str(), 1);
  ::setenv("LDAPTLS_CACERT", slapd.caFile().c_str(), 1);
  // Both registrations must succeed before the host is created below; the second is not tried when
  // the first fails.
  if (!Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libdirlookup.so")}) ||
      !Run(testkit::BuildFile("comphost"), {"-RegServer"})) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  int failed = 0;
  Figure save, load, oneGuid, oneName, rawGuid, rawName;
  {
    // Level 0 is one of the two levels that SettingsAccess lets write. This block closes before
    // CoUninitialize, so the interface pointers declared in it are gone while COM is still up.
    SettingsAccess access(console.sync(), 0);
    ComponentDirectory directory;
    ComPtr<IVXLComponentsHost> host;
    ComPtr<IVXLComponent> component;
    ComPtr<IVXLADAccessor> accessor;
    CComBSTR clsid(vxl::com::GuidToWString(CLSID_VXLADAccessor));
    // The accessor is reached in three steps: the host process, the component it activates by
    // class id text, then the accessor interface. This happens once, outside the timed parts, so
    // the baseline carries no activation cost.
    if (CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER, vxl::com::IidOf<IVXLComponentsHost>(),
                         host.PutVoid()) != S_OK ||
        host->ActivateComponent(clsid, component.Put()) != S_OK || !component ||
        component->QueryInterface(vxl::com::IidOf<IVXLADAccessor>(), accessor.PutVoid()) != S_OK) {
      std::fprintf(stderr, "the accessor did not start in the components host\n");
      return 1;
    }
    LDAP* ld = nullptr;
    const std::string url = "ldap://127.0.0.1:" + std::to_string(slapd.gcPort());
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return 1;
    // The protocol version has to be set before the bind, the first operation on the connection.
    const int v3 = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
    berval none{};
    ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);

    std::vector<std::string> guids;
    for (int run = 0; run < kRuns; ++run) {
      // A group of its own for each run means that no run finds items saved by an earlier one.
      const std::string group = "bench" + std::to_string(run);
      console.SetInt32(GroupPath(group) + "Type", StoredTypeOf(kADListGroup));
      console.SetString(GroupPath(group) + "Profile", "Default");
      console.SetString(GroupPath(group) + "ItemList", "");
      // Ours: the items added to an empty directory group and saved, then the group loaded.
      GroupWidgetModel model(access, &directory);
      // The name must be set before loading, as it selects the group to read. Items added after
      // the load have no stored GUID, so the save has to ask the directory for each of the 500.
      model.ChangeCurrentGroupName(group);
      model.InitGroupBoxData();
      for (int i = 0; i < kItems; ++i) model.AddGroup(Name(i));
      if (!Measure(&save, [&] { return model.OnSave(kADListGroup, "Default"); })) ++failed;
      // Read straight from the store, not from the model, so the count checks what was really
      // written. The same GUIDs then feed both GUID baselines.
      guids = SplitItemList(console.Value(GroupPath(group) + "ItemList"));
      if (guids.size() != static_cast<std::size_t>(kItems)) ++failed;
      // A second model starts without the first one's state, so its names must come from the
      // stored GUIDs.
      GroupWidgetModel again(access, &directory);
      again.ChangeCurrentGroupName(group);
      if (!Measure(&load, [&] {
            again.InitGroupBoxData();
            return again.Items().size() == static_cast<std::size_t>(kItems);
          }))
        ++failed;
      if (again.Items().front() != Name(0)) ++failed;

      // The same calls on the one reference.
      Measure(&oneName, [&] {
        for (int i = 0; i < kItems; ++i) {
          // Both strings are new in each round, so the returned GUID is freed before the next
          // call.
          CComBSTR key(vxl::FromUtf8(Name(i))), out;
          if (accessor->GetObjectGUID(key, &out) != S_OK) ++failed;
        }
        // Failed calls are already counted inside the loop, so the result of Measure is not used
        // here.
        return true;
      });
      Measure(&oneGuid, [&] {
        for (const auto& g : guids) {
          CComBSTR id(vxl::FromUtf8(g)), attr(u"name");
          VARIANT v;
          VariantInit(&v);
          if (accessor->GetAttrByGUID(id, attr, &v) != S_OK) ++failed;
          // The variant may own a string, so it is cleared every round.
          VariantClear(&v);
        }
        return true;
      });

      // The same look-ups as searches on the raw connection.
      Measure(&rawName, [&] {
        for (int i = 0; i < kItems; ++i) {
          const std::u16string filter = dirlookup::KeyFilter(vxl::FromUtf8(Name(i)));
          if (!Search(ld, vxl::ToUtf8(filter), "objectGUID")) ++failed;
        }
        return true;
      });
      Measure(&rawGuid, [&] {
        for (const auto& g : guids)
          if (!Search(ld, "(objectGUID=" + Hex(g) + ")", "name")) ++failed;
        return true;
      });
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    // References go in the reverse of the order they were obtained, and before the host's service
    // is stopped.
    accessor.Reset();
    component.Reset();
    host.Reset();
  }
  std::printf("A directory group of %d directory groups, best of %d runs%s\n", kItems, kRuns,
              failed ? " (SOME CALLS FAILED)" : "");
  // Saving turns names into GUIDs and is set against the by-name figures; loading does the reverse
  // and is set against the by-GUID ones.
  Row("saved after adding (GetObjectGUID)", save, oneName, rawName);
  Row("loaded (GetAttrByGUID)", load, oneGuid, rawGuid);
  vxl::svc::StopService(u"Vexlor for QRS Components Host", 20000);
  CoUninitialize();
  // The figures are printed even when calls failed, so the exit code is what tells a script
  // whether to use them.
  return failed ? 1 : 0;
}
