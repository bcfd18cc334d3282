// The scanning service as its filters meet it: in a temporary root the real
// store with the default settings, the engine stand-in (libclamav with the
// project's test signatures, a loopback spamd), comphost, reqqueue and
// scansvc as services of the service layer; this process is the client.
// The components of the filter rules, the profile resolver, the quarantine
// and the incidents registrator are the scan tests' module in comphost.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cnx_files.h"
#include "component_fixture.h"
#include "engine_fixture.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "scanservice/scan_service.h"
#include "service/service.h"
#include "store_setup.h"
#include "win/runtime_root.h"

namespace scansvctest {

using scantest::kApp;
using scantest::kProfiles;
using scantest::kSettings;

inline const std::u16string kScanService = u"Vexlor for QRS Scanning Service";
inline const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

inline std::string EventLog() { return testkit::ReadFile(vxl::RootPath("var/log/eventlog/Application.log")); }
inline std::size_t CountEvents(const std::string& text) {
  const std::string all = EventLog();
  std::size_t n = 0;
  for (std::size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
  return n;
}

// Named object counters of the scanning service ("ScannedObjects_Count", ...)
// as the store holds them (none yet: 0), for the tests that count what a road's
// objects moved.
class ObjectCounts {
public:
  using Counts = std::map<std::string, std::int64_t>;
  ObjectCounts(scantest::ScanStore &store, std::vector<std::string> names)
      : store_(store), names_(std::move(names)) {}

  Counts Sample() {
    Counts m;
    for (const auto &c : names_)
      m[c] = std::max<std::int64_t>(
          0, store_.Number(kApp + "Application Statistics/Variables/" + c));
    return m;
  }
  // The counts once they stand still: what came before (a start's probes) has
  // reached the store.
  Counts Settled() {
    Counts before;
    testkit::WaitFor(
        [&] {
          auto now = Sample();
          const bool still = now == before;
          before = now;
          return still;
        },
        std::chrono::seconds(30), std::chrono::seconds(2));
    return before;
  }
  // Each counter moved from `before` to `want`, and a while later still stands
  // there: counted once, not more.
  void ExpectMovedTo(const Counts &before, const Counts &want) {
    Counts got;
    testkit::WaitFor([&] { return (got = Sample()) == want; },
                     std::chrono::seconds(30), std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    got = Sample();
    for (const auto &c : names_)
      EXPECT_EQ(got[c] - before.at(c), want.at(c) - before.at(c)) << c;
  }

private:
  scantest::ScanStore &store_;
  std::vector<std::string> names_;
};

inline DWORD ServiceState(const std::u16string& name, SERVICE_STATUS* out = nullptr) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return 0;
  SC_HANDLE s = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  SERVICE_STATUS st{};
  if (s) QueryServiceStatus(s, &st);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  if (out) *out = st;
  return st.dwCurrentState;
}

inline bool StartService(const std::u16string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  SC_HANDLE s = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
  const bool ok = s && StartServiceW(s, 0, nullptr);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok;
}

// Runs scansvc with the given arguments; its exit code.
inline int RunScansvc(const std::vector<std::string>& args, std::string* output = nullptr) {
  testkit::Process::Options o;
  o.args = args;
  testkit::Process p(testkit::BuildFile("scansvc"), o);
  const int rc = p.Wait(std::chrono::seconds(60));
  if (output) *output = p.Output();
  return rc;
}

// The temporary files of the file storage below `root` (where they go when neither TMP
// nor TMPDIR names a folder).
inline int TemporaryFiles(const std::string& root) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 15 && name.compare(0, 3, "vxl") == 0 && name.compare(11, 4, ".tmp") == 0) ++n;
  }
  return n;
}

class ServiceWorld {
 public:
  ServiceWorld() : stand_(root_) {}
  ~ServiceWorld() {
    vxl::svc::StopService(kScanService, 20000);
    vxl::svc::StopService(kQueueService, 20000);
    componenttest::StopHost();
    stand_.StopService();
    stand_.StopSpamd();
  }

  // Everything but scansvc's start.
  bool Prepare() {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "6000", 1);
    ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "100", 1);
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    // The version information, which ends the post-initialisation, comes
    // six ticks after the start: 0.6 s here.
    ::setenv("VXL_SCANSRV_TICK_MS", "100", 1);
    if (!stand_.SpamdUp()) return Fail("spamd: " + stand_.SpamdLog());
    std::vector<std::string> engine = stand_.DefaultOptions();
    if (checkBasesSeconds_ > 0) engine.insert(engine.end(), {"--check-bases", std::to_string(checkBasesSeconds_)});
    if (!stand_.Install(engine) || !stand_.StartService()) return Fail(stand_.ServiceLog());
    if (!store_.Start()) return Fail(store_.Output());
    store_.SetUInt32(kApp + "Settings/LogLevel", 2);
    store_.SetUInt32(kSettings + "NumberOfSEProbes", 0);
    store_.SetUInt32(kSettings + "WaitSETimeout", 6);
    for (const char* p : {"Default"}) store_.SetUInt32(kProfiles + p + "/UrlFilter/UrlFilteringMode", 1);
    const std::string rule = kApp + "Application Statistics/Rules/LoadingRulesSet/MaxForLastMin/";
    store_.SetUInt32(rule + "Interval", 1);
    store_.SetUInt32(rule + "Window", 1);
    const std::string folder = root_ / "cnx";
    vxl::MakeDirs(folder);
    if (!cnxtest::MakeDatabase(folder + "/malware.cnx", "malware", {"bad.example"})) return Fail("cnx");
    store_.SetString(kSettings + "cnxPath", folder);
    // The setup key as the installer writes it.
    vxl::reg::SetString(HKEY_LOCAL_MACHINE, VXLCORE::kUrlFilteringKey, u"Installdir", u"/opt/cnx");
    if (!hostingtest::SeedStore()) return Fail("store seed");
    for (const char* program : {"comphost", "reqqueue", "scansvc"})
      if (RunScansvcLike(program, {"-RegServer"}) != 0) return Fail(std::string(program) + " -RegServer");
    testkit::Process::Options o;
    o.args = {testkit::BuildFile("libvxlscantestcomponents.so")};
    testkit::Process reg(testkit::BuildFile("vxlregmodule"), o);
    if (reg.Wait(std::chrono::seconds(30)) != 0) return Fail("vxlregmodule: " + reg.Output());
    return true;
  }
  // Starts scansvc as a service and waits for it to run.
  bool StartScanService() {
    const std::size_t before = CountEvents("Service started");
    if (!StartService(kScanService)) return Fail("StartService");
    if (!testkit::WaitFor([&] { return ServiceState(kScanService) == SERVICE_RUNNING; }, std::chrono::seconds(90)))
      return Fail("scansvc did not run: " + testkit::ReadFile(vxl::svc::LogFilePath(kScanService)));
    if (!testkit::WaitFor([&] { return CountEvents("Service started") > before; }, std::chrono::seconds(20)))
      return Fail("no start event");
    // Calls are turned away (E_ABORT) until the post-initialisation.
    componenttest::ComThread com;
    vxl::com::ComPtr<IVXLComponentsHost> host = componenttest::CreateHost();
    vxl::com::ComPtr<IVXLScanService> svc;
    if (!host || componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc) != S_OK)
      return Fail("no activation through the host");
    CComBSTR url = componenttest::Bytes("http://good.example/");
    HRESULT hr = E_ABORT;
    testkit::WaitFor(
        [&] {
          UINT action = 0;
          hr = svc->CheckURL(url, 0, nullptr, nullptr, nullptr, &action);
          if (hr == E_ABORT) abortedBeforeReady_ = true;
          return hr != E_ABORT;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    return hr == S_OK || Fail("CheckURL after the start: " + std::to_string(hr));
  }
  bool Start() { return Prepare() && StartScanService(); }

  static int RunScansvcLike(const std::string& program, const std::vector<std::string>& args) {
    testkit::Process::Options o;
    o.args = args;
    testkit::Process p(testkit::BuildFile(program), o);
    return p.Wait(std::chrono::seconds(60));
  }
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  const std::string& error() const { return error_; }

  // How often the engine looks at its signature folder for changes, in seconds; 0 keeps
  // the engine's own period (a minute). Set before Prepare().
  int checkBasesSeconds_ = 0;
  testkit::TempRoot root_;
  enginetest::Stand stand_;
  scantest::ScanStore store_{root_};
  std::string error_;
  bool abortedBeforeReady_ = false;
};

}  // namespace scansvctest
