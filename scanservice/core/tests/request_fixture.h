// The scan agent initialised for requests: the store program with the
// default settings, the engine stand-in (libclamav with the project's test
// signatures) and, when asked, a loopback spamd; the components answer as
// each test sets and record their calls; the events services are scripted.
#pragma once

#include <stdlib.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cnx_files.h"
#include "engine_fixture.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "scripted_services.h"
#include "urlfilter/url_filter.h"
#include "support/hrx.h"
#include "win/runtime_root.h"

namespace scantest {

// The filter matches the profiles in `matches`; the resolver maps end points
// by `resolved`; quarantine and incidents record their calls (the filter fails for the
// profile `throwFor`, the incidents while `throwIncident` is set).
struct RecordingComponents : VXLCORE::IFilter,
                             VXLCORE::IProfilesResolver,
                             VXLCORE::IQuarantine,
                             VXLCORE::IIncidentsRegistrator {
  // The verdict depends on the profile name alone; the scan and detail data are ignored.
  bool IsFiltered(const std::string&, const std::string& profile, const VXLCORE::ScanDataInfo&,
                  const VXLCORE::DetailDataInfo&) override {
    std::lock_guard<std::mutex> lk(mu);
    Add("IsFiltered " + profile);
    // The call is recorded before the failure is raised, so a failing check still shows up in
    // Calls().
    if (profile == throwFor) HRX hr = E_UNEXPECTED;
    return matches.count(profile) > 0;
  }
  // The filter of `filterNames` for the profile (none: empty); no call is recorded.
  std::u16string MatchedFilter(const std::string&, const std::string& profile, const VXLCORE::ScanDataInfo&,
                               const VXLCORE::DetailDataInfo&) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = filterNames.find(profile);
    // Widens byte by byte, which is right only for ASCII names.
    return it == filterNames.end() ? std::u16string() : std::u16string(it->second.begin(), it->second.end());
  }
  // An end point missing from `resolved` returns false and leaves `profile` untouched.
  bool ResolveProfile(const std::string&, const std::u16string& endPoint, std::string& profile) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = resolved.find(Narrow(endPoint));
    if (it == resolved.end()) return false;
    profile = it->second;
    return true;
  }
  // Only the size of the buffer is recorded, not its bytes: the 68-byte EICAR text ends the record
  // with "Eicar-Test-Signature 68". Tests compare records by prefix, so the order of the fields
  // matters.
  void MoveBufferToQuarantine(const std::string& app, const std::u16string& show, const std::u16string&,
                              const std::u16string&, const std::u16string&, const std::u16string& viruses,
                              const void*, std::size_t size) override {
    std::lock_guard<std::mutex> lk(mu);
    Add("MoveBufferToQuarantine " + app + " " + Narrow(show) + " " + Narrow(viruses) + " " + std::to_string(size));
  }
  void MoveFileToQuarantine(const std::string& app, const std::u16string& show, const std::u16string&,
                            const std::u16string&, const std::u16string&, const std::u16string& viruses,
                            const std::u16string& path) override {
    std::lock_guard<std::mutex> lk(mu);
    Add("MoveFileToQuarantine " + app + " " + Narrow(show) + " " + Narrow(viruses) + " " + Narrow(path));
  }
  void RegisterIncident(const std::string& app, const std::string& profile, const std::u16string& show,
                        const std::u16string& source, const std::u16string& destination,
                        const std::u16string& protocol, const std::u16string& threat, std::int32_t action) override {
    std::lock_guard<std::mutex> lk(mu);
    // Fails before Add, unlike IsFiltered, so a failed incident leaves no record.
    if (throwIncident) HRX hr = E_UNEXPECTED;
    // The action comes last, so a test can check it by the end of the record, such as " 0".
    Add("RegisterIncident " + app + " " + profile + " " + Narrow(show) + " " + Narrow(source) + " " +
        Narrow(destination) + " " + Narrow(protocol) + " " + Narrow(threat) + " " + std::to_string(action));
  }
  // Returns a copy made under the lock, so the caller can walk it while requests go on recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  // Forgets the calls only; the answers set by a test stay in force.
  void Clear() {
    std::lock_guard<std::mutex> lk(mu);
    calls.clear();
  }
  // Takes no lock: the callers already hold `mu`, which is not recursive.
  void Add(const std::string& c) {
    if (recording) calls.push_back(c);
  }

  // Held by the component methods, but tests write the fields below directly, so those must be set
  // while no request is running.
  std::mutex mu;
  bool recording = true;
  std::vector<std::string> calls;
  std::set<std::string> matches;
  // A name may lead to a profile the store lacks: the concurrent test maps "dave" to "Flux", which
  // comes and goes.
  std::map<std::string, std::string> resolved{{"alice", "Mail"}, {"bob", "Web"}, {"carol", "Default"}};
  std::map<std::string, std::string> filterNames;  // ASCII names
  std::string throwFor;
  bool throwIncident = false;  // RegisterIncident fails
};

inline std::u16string BinFolder() {
  const std::string s = VXL_BUILD_BIN_DIR;
  return std::u16string(s.begin(), s.end());
}

// Call Start once and read error() if it returns false. The agent and the settings are
// process-wide singletons, so two worlds in one process would share them.
class RequestWorld {
 public:
  RequestWorld() : stand_(root_) {}
  ~RequestWorld() {
    // The agent holds raw pointers to `components_` and `services_`, so it is shut down and the
    // services detached before these members are destroyed.
    agent().Shutdown();
    VXLCORE::SetAgentServices(nullptr);
    stand_.StopService();
    stand_.StopSpamd();
  }
  // Engine, store (with the settings the tests share), URL filter database, agent.
  bool Start(bool spamd) {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "6000", 1);
    ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "100", 1);
    if (spamd && !stand_.SpamdUp()) return Fail("spamd: " + stand_.SpamdLog());
    if (!stand_.Install(stand_.DefaultOptions()) || !stand_.StartService()) return Fail(stand_.ServiceLog());
    if (!store_.Start()) return Fail(store_.Output());
    store_.SetUInt32(kApp + "Settings/LogLevel", 3);
    store_.SetUInt32(kSettings + "NumberOfSEProbes", 0);
    // Two more profiles like the default one.
    for (const char* p : {"Mail", "Web"})
      if (!store_.CopyGroup(kProfiles + "Default/", kProfiles + p + "/")) return Fail("copy of the profile");
    // Default is left out, so its content filter stays off: a file from "carol" to "carol" with
    // mask 10 executes only 8, and the filter is not called.
    for (const char* p : {"Mail", "Web"})
      for (const char* v : {"FilteringEnable", "FilteringEnableSource", "FilteringEnableDestination"})
        store_.SetBoolean(kProfiles + p + "/Filtering/" + v, true);
    // Web keeps the copied action, so the two profiles differ: a filtered file reports 9 under
    // Mail and 1 under Web.
    store_.SetInt32(kProfiles + "Mail/Filtering/FilteringFileAction", 9);
    for (const char* p : {"Default", "Web"}) store_.SetUInt32(kProfiles + p + "/UrlFilter/UrlFilteringMode", 1);
    store_.SetString(kProfiles + "Web/UrlFilter/UrlUserTrustList", "trusted.example");
    store_.SetBoolean(kProfiles + "Web/UrlFilter/UrlCatUserTrustListEnable", true);
    const std::string folder = root_ / "cnx";
    vxl::MakeDirs(folder);
    if (!cnxtest::MakeDatabase(folder + "/malware.cnx", "malware", {"bad.example"})) return Fail("cnx");
    store_.SetString(kSettings + "cnxPath", folder);
    vxl::reg::SetString(HKEY_LOCAL_MACHINE, VXLCORE::kUrlFilteringKey, u"Installdir", u"/opt/cnx");
    tvk::singleton<QVN::CUrlFilter>::instance().SetResolver(nullptr);
    // Runs after the shared settings and before Init, so a test can override any of them before
    // the agent starts.
    if (beforeInit) beforeInit(store_);
    VXLCORE::SetAgentServices(&services_);
    // One object plays all four components, so their calls land in a single list in the order they
    // were made.
    if (!agent().Init("VexlorScanSrv_1.0", &components_, &components_, &components_, &components_, BinFolder()))
      return Fail("Init");
    // A successful Init is not enough: an agent that is not ready also makes Start return false,
    // with the error set.
    return agent().IsReadyToProceedInternal() || Fail("post-initialisation");
  }
  bool Fail(const std::string& why) {
    error_ = why;
    return false;
  }
  const std::string& error() const { return error_; }

  static VXLCORE::CVXLScanAgentImpl& agent() { return tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl(); }
  static CMBApplicationSettings& settings() { return tvk::singleton<CMBApplicationSettings>::instance(); }

  // Declared first because `stand_` and `store_` are built from it; it is also destroyed last,
  // after both.
  testkit::TempRoot root_;
  enginetest::Stand stand_;
  ScanStore store_{root_};
  ScriptedServices services_;
  RecordingComponents components_;
  std::string error_;
  // Optional; it has an effect only if set before Start.
  std::function<void(ScanStore&)> beforeInit;
};

}  // namespace scantest
