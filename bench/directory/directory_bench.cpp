// IsObjectInGroup per second against a slapd directory: a direct member
// (one search) and a member two levels down (three searches), from 1 and 8
// threads, in process and through the components host. Baselines measured
// in the same run: ldapsearch -f running the same filters on one connection,
// and the same searches on one raw libldap connection.
#define LDAP_DEPRECATED 0
#include <ldap.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com/activation.h"
#include "filters.h"
#include "hosting/interfaces.h"
#include "profiles/ad_accessor.h"
#include "service/service.h"
#include "testkit/slapd.h"
#include "testkit/store.h"

using Clock = std::chrono::steady_clock;
using vxl::com::ComPtr;

namespace {

const std::string kSuffix = "dc=test,dc=example";
// Bob is a direct member of Sales. Carol is a member of Low, which is a subgroup of Mid, so asking
// for carol in Mid has to go through Low.
const std::u16string kBob = u"bob", kCarol = u"carol";
const std::u16string kSales = u"cn=Sales,cn=Groups,dc=test,dc=example";
const std::u16string kMid = u"cn=Mid,cn=Groups,dc=test,dc=example";
const std::u16string kLow = u"cn=Low,cn=Groups,dc=test,dc=example";
// Length of one measurement, used for both the accessor's rows and the raw libldap loop.
const double kSeconds = 1.5;

// Cuts each UTF-16 unit down to one byte, which keeps the text intact only for ASCII such as the
// names above.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

bool Run(const std::string& program, const std::vector<std::string>& args) {
  testkit::Process::Options o;
  o.args = args;
  testkit::Process p(program, o);
  return p.Wait(std::chrono::seconds(60)) == 0;
}

// Calls per second of f from n threads, each with its own state from make().
template <class Make>
double PerSecond(int threads, Make make) {
  // Threads count in a local variable and add to this total once at their end, so the counter
  // causes no contention while calls are being measured.
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      // COM is initialized for each worker thread. The inner block destroys f, and the interface
      // pointers it holds, before CoUninitialize runs.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      {
        // Runs on the worker itself, so every thread gets its own state once, and not once per
        // call.
        auto f = make();
        long n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          // A failed call ends only this thread. The calls it completed before still count, and
          // the row shows a lower rate.
          if (!f()) {
            std::fprintf(stderr, "a call failed\n");
            break;
          }
          ++n;
        }
        calls += n;
      }
      CoUninitialize();
    });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  stop = true;
  for (auto& t : ts) t.join();
  // The time is read after the joins, so calls still running when stop was set are counted
  // together with the time they took.
  return calls / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The searches one IsObjectInGroup makes: direct (bob in Sales), or two
// levels (carol in Mid: Mid's direct test, Mid's subgroups, Low's direct test).
std::vector<std::pair<std::string, std::string>> Searches(bool nested) {
  // Each pair is a filter and the one attribute to ask for. The filters come from the accessor's
  // own builders, so the baselines follow any change made there.
  if (!nested) return {{Narrow(dirlookup::MembershipFilter(kBob, kSales)), "objectCategory"}};
  return {{Narrow(dirlookup::MembershipFilter(kCarol, kMid)), "objectCategory"},
          {Narrow(dirlookup::SubgroupFilter(kMid)), "distinguishedName"},
          {Narrow(dirlookup::MembershipFilter(kCarol, kLow)), "objectCategory"}};
}

// The same searches on one raw libldap connection, per second of whole tests.
double RawPerSecond(int port, bool nested) {
  LDAP* ld = nullptr;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(port);
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return 0;
  const int v3 = LDAP_VERSION3;
  // Has to precede the bind, since the bind request carries the protocol version.
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  berval none{};
  ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
  const auto searches = Searches(nested);
  long n = 0;
  const auto t0 = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - t0).count() < kSeconds) {
    for (const auto& s : searches) {
      // libldap takes the attribute list as non-const char pointers ending in null, so the name is
      // copied into a string that can be written to.
      std::string attr = s.second;
      char* attrs[] = {&attr[0], nullptr};
      LDAPMessage* res = nullptr;
      ldap_search_ext_s(ld, kSuffix.c_str(), LDAP_SCOPE_SUBTREE, s.first.c_str(), attrs, 0, nullptr, nullptr, nullptr,
                        0, &res);
      ldap_msgfree(res);
    }
    // Counts whole tests, not searches: with nested set, three searches add one.
    ++n;
  }
  const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rate;
}

// ldapsearch -f with the searches of 2000 tests on one connection.
double LdapsearchPerSecond(const std::string& folder, int port, bool nested) {
  // Gives 2000 filter lines for the direct case and 6000 for the nested one; the rate is still
  // computed from 2000.
  const int tests = 2000;
  std::string lines;
  for (int i = 0; i < tests; ++i)
    for (const auto& s : Searches(nested)) lines += s.first + "\n";
  const std::string file = folder + (nested ? "/nested.filters" : "/direct.filters");
  testkit::WriteFile(file, lines);
  testkit::Process::Options o;
  // With -f, ldapsearch runs one search per line of the file and puts the line in place of %s, so
  // the bare "%s" pattern makes each line the complete filter.
  o.args = {"-x", "-LLL", "-H", "ldap://127.0.0.1:" + std::to_string(port), "-b", kSuffix, "-f", file, "%s",
            "objectCategory"};
  o.output = "/dev/null";
  // The clock starts before the process does, so program start and connecting are included, spread
  // over the 2000 tests.
  const auto t0 = Clock::now();
  testkit::Process p("/usr/bin/ldapsearch", o);
  if (p.Wait(std::chrono::seconds(300)) != 0) return 0;
  return tests / std::chrono::duration<double>(Clock::now() - t0).count();
}

// A ratio above 1 means the accessor is faster. A baseline that failed arrives as 0 and prints a
// ratio of 0 instead of dividing by it.
void Row(const char* what, double ours, double ldapsearch, double raw) {
  std::printf("%-40s %9.0f/s   ldapsearch -f %8.0f/s (ratio %5.2f)   raw libldap %8.0f/s (ratio %5.2f)\n", what, ours,
              ldapsearch, ldapsearch > 0 ? ours / ldapsearch : 0.0, raw, raw > 0 ? ours / raw : 0.0);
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
  // The settings are in the store before either process creates an accessor.
  const std::string settings = "/VexlorADAccessor_1.0/Application Settings/";
  console.SetString(settings + "ADAccUserName", "");
  console.CreateGroups(settings + "ADAccPassword");
  console.sync()->SetPasswordValue((settings + "ADAccPassword").c_str(), "", 0);
  console.SetUInt32(settings + "ADCacheResetTimeout", 3600);
  console.SetString(settings + "ADCacheLibPath", "");
  console.SetString(settings + "ADCacheDBPath", "");
  testkit::Slapd slapd;
  testkit::SlapdOptions so;
  so.logLevel = "0";
  std::string error;
  if (!slapd.Start(root / "slapd", VXL_DIRECTORY_LDIF, &error, so)) {
    std::fprintf(stderr, "slapd: %s\n", error.c_str());
    return 1;
  }
  ::setenv("VXL_GC_SERVER", "127.0.0.1", 1);
  ::setenv("VXL_GC_PORT", std::to_string(slapd.gcPort()).c_str(), 1);
  ::setenv("VXL_LDAP_PORT", std::to_string(slapd.ldapPort()).c_str(), 1);
  ::setenv("LDAPTLS_CACERT", slapd.caFile().c_str(), 1);
  // Both registrations must succeed before the activations below: the library serves the
  // in-process class, comphost the local server.
  if (!Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libdirlookup.so")}) ||
      !Run(testkit::BuildFile("comphost"), {"-RegServer"})) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  double rows[2][2][2] = {};  // [host][nested][threads 1/8]
  {
    ComPtr<IVXLComponent> c;
    ComPtr<IVXLADAccessor> local;
    // The object is first taken as IVXLComponent because it must be initialized before its
    // IVXLADAccessor interface is used.
    if (CoCreateInstance(CLSID_VXLADAccessor, nullptr, CLSCTX_INPROC_SERVER, vxl::com::IidOf<IVXLComponent>(),
                         c.PutVoid()) != S_OK ||
        c->Initialize() != S_OK ||
        c->QueryInterface(vxl::com::IidOf<IVXLADAccessor>(), local.PutVoid()) != S_OK) {
      std::fprintf(stderr, "the accessor did not start in process\n");
      return 1;
    }
    ComPtr<IVXLComponentsHost> host;
    // CLSCTX_LOCAL_SERVER puts the host in a process of its own, so the second half of the rows
    // includes the cost of calls between processes.
    if (CoCreateInstance(CLSID_VXLComponentsHost, nullptr, CLSCTX_LOCAL_SERVER, vxl::com::IidOf<IVXLComponentsHost>(),
                         host.PutVoid()) != S_OK) {
      std::fprintf(stderr, "the components host did not start\n");
      return 1;
    }
    CComBSTR clsid(vxl::com::GuidToWString(CLSID_VXLADAccessor));
    // h is 0 for in process and 1 for the host. It has to stay the outermost loop: the local
    // accessor is shut down once, after its last row and before the first remote activation.
    for (int h = 0; h < 2; ++h) {
      // One process at a time joins the store as the accessor.
      if (h == 1) c->ShutDown();
      for (int t = 0; t < 2; ++t)
        for (int nested = 0; nested < 2; ++nested) {
          auto make = [&, h, nested] {
            ComPtr<IVXLADAccessor> a = local;
            if (h == 1) {
              ComPtr<IVXLComponent> remote;
              const HRESULT hr = host->ActivateComponent(clsid, remote.Put());
              if (hr != S_OK || !remote ||
                  remote->QueryInterface(vxl::com::IidOf<IVXLADAccessor>(), a.PutVoid()) != S_OK) {
                std::fprintf(stderr, "activation through the components host: 0x%08x\n", static_cast<unsigned>(hr));
                // With an empty pointer the callable below returns false at once, so this thread
                // stops without having counted a call.
                a.Reset();
              }
            }
            CComBSTR key(nested ? kCarol : kBob), group(nested ? kMid : kSales);
            // Captured by value, as make's locals are gone when the worker starts calling; each
            // thread keeps its own reference and strings.
            return [a, key, group] {
              VARIANT_BOOL yes = 0;
              // Only a successful call that answers yes counts. Both pairs are true memberships,
              // so a quick wrong "no" ends the thread and cannot raise the rate.
              return a && a->IsObjectInGroup(key, group, &yes) == S_OK && yes == VARIANT_TRUE;
            };
          };
          // t selects the thread count: 0 runs one thread, 1 runs eight.
          rows[h][nested][t] = PerSecond(t ? 8 : 1, make);
        }
    }
    local.Reset();
    host.Reset();
  }
  // Indexed by nested, like raw below: entry 0 is the direct test, entry 1 the one two levels
  // down.
  const double ls[2] = {LdapsearchPerSecond(root.path(), slapd.gcPort(), false),
                        LdapsearchPerSecond(root.path(), slapd.gcPort(), true)};
  const double raw[2] = {RawPerSecond(slapd.gcPort(), false), RawPerSecond(slapd.gcPort(), true)};
  std::printf("IsObjectInGroup, whole tests per second (two levels down: three searches)\n");
  const char* names[2][2][2] = {
      {{"in process, direct, 1 thread", "in process, direct, 8 threads"},
       {"in process, two levels, 1 thread", "in process, two levels, 8 threads"}},
      {{"components host, direct, 1 thread", "components host, direct, 8 threads"},
       {"components host, two levels, 1 thread", "components host, two levels, 8 threads"}}};
  // The baselines depend only on nested, so rows for 1 and 8 threads are divided by the same
  // single-connection rate. An 8-thread ratio therefore also shows how the accessor gains from
  // parallel callers.
  for (int h = 0; h < 2; ++h)
    for (int nested = 0; nested < 2; ++nested)
      for (int t = 0; t < 2; ++t) Row(names[h][nested][t], rows[h][nested][t], ls[nested], raw[nested]);
  vxl::svc::StopService(u"Vexlor for QRS Components Host", 20000);
  CoUninitialize();
  return 0;
}
