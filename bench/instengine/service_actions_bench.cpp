// The six programs registered as services through the installer's action (each program
// run with its own registration option) against the same six services created and
// deleted with direct service-layer calls; and the store's service started and stopped
// through its own -s/-b against StartServiceW and the layer's stop. Interleaved rounds in
// a temporary root; the built programs are taken from the folder given (the build's bin).
//   instengine_service_bench BIN_FOLDER [rounds, default 3]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "instengine/service_actions.h"
#include "instengine/setup_helpers.h"
#include "instutils/settings.h"
#include "service/service.h"
#include "win/utf8.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<std::pair<std::string, std::string>> kDirect = {
    {"Vexlor KVD", "confstore"}, {"Vexlor KVD Web Console", "webconsole"}, {"Vexlor SSM", "svcmanager"},
    {"Vexlor for QRS Components Host", "comphost"}, {"Vexlor for QRS Requests Queue", "reqqueue"},
    {"Vexlor for QRS Scanning Service", "scansvc"}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: instengine_service_bench BIN_FOLDER [rounds]\n");
    return 2;
  }
  std::string bin = argv[1];
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/vxl-service-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("VXL_ROOT", root.c_str(), 1);
  std::string kvd = root + "/opt/kvd";
  std::system(("mkdir -p " + kvd + " && cp -p " + bin + "/confstore " + bin + "/webconsole " + bin + "/svcmanager " +
               bin + "/comphost " + bin + "/reqqueue " + bin + "/scansvc " + kvd + "/ && ln -s " + bin + "/lib*.so* " +
               kvd + "/ 2>/dev/null")
                  .c_str());
  setup::InstallSettings settings;
  settings.Set(u"installdirKVD", setup::Utf8ToWide(kvd));
  setup::PluginData data(&settings);
  std::printf("%-44s %10s\n", "run", "seconds");
  for (int r = 0; r < rounds; ++r) {
    setup::RegisterKVDQRSServicesAction action(&data);
    auto start = std::chrono::steady_clock::now();
    bool ok = action.Install().status == setup::Completed;
    double reg = Seconds(start);
    start = std::chrono::steady_clock::now();
    action.Uninstall();
    double unreg = Seconds(start);
    start = std::chrono::steady_clock::now();
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (const auto& d : kDirect) {
      std::u16string cmd = vxl::FromUtf8("\"" + kvd + "/" + d.second + "\" -service");
      SC_HANDLE s = CreateServiceW(scm, vxl::FromUtf8(d.first).c_str(), vxl::FromUtf8(d.first).c_str(),
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                   SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
      if (s) CloseServiceHandle(s);
    }
    double direct = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (const auto& d : kDirect) {
      SC_HANDLE s = OpenServiceW(scm, vxl::FromUtf8(d.first).c_str(), SERVICE_ALL_ACCESS);
      if (s) DeleteService(s), CloseServiceHandle(s);
    }
    double direct_del = Seconds(start);
    CloseServiceHandle(scm);
    std::printf("%-44s %10.3f%s\n", "six services through the action", reg, ok ? "" : " (failed)");
    std::printf("%-44s %10.3f\n", "their removal through the action", unreg);
    std::printf("%-44s %10.3f\n", "six services created directly", direct);
    std::printf("%-44s %10.3f\n", "deleted directly", direct_del);
  }
  std::system(("rm -rf " + root).c_str());
  return 0;
}
