// The system the start/stop manager's tests run: the store of the one store
// fixture as the service "Vexlor KVD" in the test's runtime root, svcmanager, the
// requests queue, the components host and the small test program as services, all
// with short ticks; settings written with settingstool, values read through the bus
// and trace records from the store's trace database.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvn/service.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

namespace ssmtest {

// svcmanager's tick and poll and the store's tick: a Timeout of 21 lasts about a
// second, the store's keep-alive period of 60 three seconds.
inline constexpr int kTickMs = 50;

inline const std::u16string kStoreService = u"Vexlor KVD";
inline const std::u16string kManagerService = u"Vexlor SSM";
inline const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";
inline const std::u16string kHostService = u"Vexlor for QRS Components Host";
inline const std::u16string kTestService = u"SSM Test App";
inline const std::u16string kScanService = u"Vexlor for QRS Scanning Service";
inline const std::string kManagerApp = "Vexlor SSM_1.0";
inline const std::string kQueueApp = "VexlorRequestsQueue_1.0";
inline const std::string kHostApp = "VexlorComponentsHost_1.0";
inline const std::string kTestApp = "SSMTestApp_1.0";
inline const std::string kScanApp = "VexlorScanSrv_1.0";

// One application's "SSM" group as settings XML.
struct SSMGroup {
  std::string app;
  bool enabled = true;
  bool run = true;
  int keep_alive = 1;
  int start_type = 0;
  std::string service_name;
  unsigned timeout = 21;
  std::string start_script;
  std::string stop_script;
};

inline std::string XmlVariable(const std::string& name, const std::string& type, const std::string& value) {
  return "<vxl:kvd_variable kvd_name=\"" + name + "\" kvd_attribute=\"default\"><vxl:kvd_value kvd_type=\"" + type +
         "\">" + value + "</vxl:kvd_value></vxl:kvd_variable>\n";
}

inline std::string SettingsXml(const std::vector<SSMGroup>& groups, const std::string& extra = "") {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:vxl "
      "VXLSettingsSetSchema.xsd\">\n";
  for (const SSMGroup& g : groups) {
    x += "<vxl:vxl_app_settings kvd_name=\"" + g.app + "\"><vxl:kvd_group kvd_name=\"SSM\">\n";
    x += XmlVariable("Run", "boolean", g.run ? "true" : "false");
    x += XmlVariable("KeepAlive", "int32", std::to_string(g.keep_alive));
    x += XmlVariable("StartType", "int32", std::to_string(g.start_type));
    if (!g.service_name.empty()) x += XmlVariable("ServiceName", "string", g.service_name);
    x += XmlVariable("Timeout", "uint32", std::to_string(g.timeout));
    if (!g.start_script.empty()) x += XmlVariable("StartScript", "string", g.start_script);
    if (!g.stop_script.empty()) x += XmlVariable("StopScript", "string", g.stop_script);
    // Last: a manager that runs takes the application once the rest is there.
    x += XmlVariable("Enabled", "boolean", g.enabled ? "true" : "false");
    x += "</vxl:kvd_group></vxl:vxl_app_settings>\n";
  }
  x += extra;
  x += "</vxl:vxl_settings_root>\n";
  return x;
}

// The store of the test (the one store fixture's install folder, ports and trace
// reader), run as the service "Vexlor KVD"; the other programs in ROOT/opt/vxlgate.
inline testkit::StoreOptions ServiceStoreOptions() {
  testkit::StoreOptions o;
  o.tickMs = kTickMs;
  return o;
}

class System {
 public:
  System() : store_(root_, ServiceStoreOptions()), inst_(root_ / "opt/vxlgate") {
    testkit::InstallPrograms(inst_, {"svcmanager", "reqqueue", "comphost", "scansvc", "ssm_testapp", "settingstool"});
    for (const char* f : {"VXLSettingsSetSchema.xsd", "default_settings.xml"})
      testkit::CopyFile(testkit::BuildFile(f), inst_ + "/" + f, 0644);
    store_.Join();
    // The services get the environment of whoever starts them: this process, or
    // svcmanager, which got it from here.
    env_ = {{"KVD_REMOTE_ADDRESS", store_.Remote()},
            {"KVD_TIMER_TICK_MS", std::to_string(kTickMs)},
            {"KVD_DEFAULT_PASSWORD", store_.password()},
            {"KVD_VETO_TIMEOUT_MS", "3000"},
            {"VXL_SSM_TICK_MS", std::to_string(kTickMs)},
            {"VXL_SSM_POLL_MS", std::to_string(kTickMs)},
            {"VXL_REQQUEUE_CONNECT_DELAY_MS", "50"},
            {"SSM_TESTAPP_POLL_MS", std::to_string(kTickMs)},
            {"SETTINGSTOOL_LOG_DIR", root_ / "var/log"},
            {"SETTINGSTOOL_PASSWORD", store_.password()}};
    testkit::WriteFile(root_ / "var/log/.keep", "");
    for (auto& e : env_) ::setenv(e.first.c_str(), e.second.c_str(), 1);
  }
  ~System() {
    // Nothing is needed after the test: every service goes at once, the manager first.
    for (const auto& s : {kManagerService, kQueueService, kHostService, kScanService, kTestService, kStoreService})
      Kill(s);
    for (auto& e : env_) ::unsetenv(e.first.c_str());
  }

  const std::string& inst() const { return inst_; }
  const testkit::TempRoot& root() const { return root_; }
  testkit::Store& store() { return store_; }

  // Runs a program of the install folder (the store's own folder for confstore)
  // there; its exit code (-1 on time-out).
  int Run(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr,
          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const std::string dir = program == "confstore" ? store_.dir() : inst_;
    testkit::Process::Options o;
    o.args = args;
    o.cwd = dir;
    testkit::Process p(dir + "/" + program, o);
    const int rc = p.Wait(limit);
    if (output) *output = p.Output();
    return rc;
  }

  // The services of the test, registered as the installer does it.
  bool Install() {
    return Run("confstore", {"-i"}) == 0 && Run("svcmanager", {"-i"}) == 0 && Run("reqqueue", {"-Service"}) == 0 &&
           Run("comphost", {"-Service"}) == 0 && Run("scansvc", {"-Service"}) == 0 &&
           Run("ssm_testapp", {"-i", "-n", "SSM Test App"}) == 0;
  }

  bool StartService(const std::u16string& name) {
    QVN::CServiceManager scm(kTickMs);
    return scm.OpenManager() && scm.OpenService(name) && scm.StartService();
  }
  bool StopService(const std::u16string& name) { return vxl::svc::StopService(name, 20000); }
  void Kill(const std::u16string& name) {
    if (pid_t pid = Pid(name)) ::kill(pid, SIGKILL);
  }
  // The service's process while the service layer shows it running, else 0.
  pid_t Pid(const std::u16string& name) {
    QVN::CServiceManager scm(1);
    SERVICE_STATUS st{};
    if (!scm.OpenManager() || !scm.OpenService(name) || !QueryServiceStatus(scm.service(), &st) ||
        st.dwCurrentState == SERVICE_STOPPED)
      return 0;
    const std::string s = testkit::ReadFile(vxl::svc::PidFilePath(name));
    return s.empty() ? 0 : static_cast<pid_t>(std::atoi(s.c_str()));
  }
  bool Running(const std::u16string& name) { return Pid(name) > 0; }

  bool StartStore() {
    return StartService(kStoreService) &&
           testkit::WaitFor([&] { return testkit::PortOpen(store_.port()) && testkit::PortOpen(store_.remotePort()); },
                            std::chrono::seconds(30));
  }
  bool StartManager() { return StartService(kManagerService); }

  // The installation's defaults of every component.
  bool ImportDefaults() { return Run("settingstool", {"-l", "xml", "default_settings.xml"}) == 0; }
  // Imports settings XML with settingstool; true when every setting was written.
  bool Import(const std::string& xml) {
    const std::string file = inst_ + "/test_settings_" + std::to_string(++imports_) + ".xml";
    testkit::WriteFile(file, xml);
    return Run("settingstool", {"-l", "xml", file}) == 0;
  }
  // One setting through settingstool (TYPE int, uint, bool, str); its exit code.
  int Set(const std::string& type, const std::string& path, const std::string& value) {
    return Run("settingstool", {"-s", "kvd", type, "default", path, value});
  }

  // A value read through the bus: a number, "true"/"false", a text, or "-".
  std::string Get(const std::string& path) { return testkit::StoreValue(path); }
  std::string Status(const std::string& app, const std::string& name) {
    return Get("/" + app + "/Application Status/" + name);
  }

  // Trace records of an application (the manager's by default).
  std::size_t Count(const std::string& needle, const std::string& app = kManagerApp) {
    return store_.CountTraces(app, needle);
  }
  bool WaitTrace(const std::string& needle, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30),
                 const std::string& app = kManagerApp) {
    return store_.WaitTrace(app, needle, n, limit);
  }
  std::string AllTraces(const std::string& app = kManagerApp) {
    std::string all;
    for (auto& t : store_.Traces(app)) all += t + "\n";
    return all;
  }

 private:
  testkit::TempRoot root_;
  testkit::Store store_;
  std::string inst_;
  int imports_ = 0;
  std::map<std::string, std::string> env_;
};

}  // namespace ssmtest
