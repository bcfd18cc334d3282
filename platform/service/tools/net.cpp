// net: starts or stops a service of the service layer by name, for the installer.
//   net start "NAME"    starts the service unless it runs or starts; a stop under way is
//                       waited for first (up to 30 s, as long as a stop may take)
//   net stop "NAME"     asks the service to stop and waits until it has stopped (SIGKILL
//                       after 30 s, as the service layer's own stop does)
// Exit codes: 0 done, 1 wrong command line, 2 the service is unknown or did not change.
#include <cstdio>
#include <cstring>
#include <string>

#include "service/service.h"
#include "win/utf8.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fprintf(stderr, "usage: net start|stop NAME\n");
    return 1;
  }
  std::u16string name = vxl::FromUtf8(argv[2]);
  if (!vxl::svc::ValidServiceName(name)) {
    std::fprintf(stderr, "net: '%s' is not a service name\n", argv[2]);
    return 1;
  }
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = scm ? OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS) : nullptr;
  if (!svc) {
    std::fprintf(stderr, "net: the service '%s' does not exist\n", argv[2]);
    if (scm) CloseServiceHandle(scm);
    return 2;
  }
  bool ok;
  if (std::strcmp(argv[1], "start") == 0) {
    SERVICE_STATUS st{};
    bool known = QueryServiceStatus(svc, &st) != FALSE;
    // a service that is stopping is not running: it is started once its stop has ended
    for (int i = 0; known && st.dwCurrentState == SERVICE_STOP_PENDING && i < 1500; ++i) {
      Sleep(20);
      known = QueryServiceStatus(svc, &st) != FALSE;
    }
    if (known && (st.dwCurrentState == SERVICE_RUNNING || st.dwCurrentState == SERVICE_START_PENDING)) {
      ok = true;
    } else if (known && st.dwCurrentState == SERVICE_STOPPED) {
      // another one's start between the query and this one counts as done
      ok = StartServiceW(svc, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    } else {
      ok = false;
    }
  } else {
    ok = vxl::svc::StopService(name, 30000);
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  std::printf("The %s service was %s%s.\n", argv[2], ok ? "" : "not ", argv[1][2] == 'a' ? "started" : "stopped");
  return ok ? 0 : 2;
}
