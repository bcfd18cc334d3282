// A service for the tests that answers the stop control with "stop pending" and then
// never stops (the service layer's own fixture ignores the control instead).
#include <unistd.h>

#include <atomic>

#include "service/service.h"

namespace {

SERVICE_STATUS_HANDLE g_h = nullptr;

void Report(DWORD state, DWORD controls) {
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, 0, 0};
  SetServiceStatus(g_h, &st);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) Report(SERVICE_STOP_PENDING, 0);
}

void Main(DWORD, LPWSTR* argv) {
  g_h = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!g_h) return;
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  while (true) pause();
}

}  // namespace

int main() {
  static char16_t name[] = u"pending";
  SERVICE_TABLE_ENTRYW table[] = {{name, Main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 2;
}
