// A small service for the layer's tests.
//   vxlsvc_fixture [--hang] [--fail-status] [--slow-stop]   run under the manager
//                                              (--slow-stop: a second in "stop pending")
//   vxlsvc_fixture --console FILE              console handler: writes each event to FILE
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "registry/registry.h"
#include "service/service.h"
#include "win/runtime_root.h"

namespace {

// Set by the control or console handler and polled by the waiting loops, which may run on
// different threads.
std::atomic<bool> g_stop{false};
bool g_hang = false;
bool g_slow_stop = false;
SERVICE_STATUS_HANDLE g_h = nullptr;
std::u16string g_name;
std::string g_console_file;

void Report(DWORD state, DWORD controls) {
  // The four zeros are both exit codes, the checkpoint and the wait hint, so every report states
  // success.
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, controls, 0, 0, 0, 0};
  SetServiceStatus(g_h, &st);
}

void Handler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP && !g_hang) {
    // Reported before g_stop is set; the other way round, Main could report stopped first and have
    // it overwritten by stop pending.
    Report(SERVICE_STOP_PENDING, 0);
    g_stop = true;
  }
}

void Main(DWORD argc, LPWSTR* argv) {
  g_name = argv[0];
  std::string args;
  // argv[0] is the service name, so the arguments start at 1; "one" and "two" give "one;two;".
  for (DWORD i = 1; i < argc; ++i) args += vxl::reg::ToUtf8(argv[i]) + ";";
  g_h = RegisterServiceCtrlHandlerW(argv[0], Handler);
  if (!g_h) return;
  Report(SERVICE_START_PENDING, 0);
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  std::string marker = vxl::RootPath("fixture.args");
  FILE* f = fopen(marker.c_str(), "w");
  if (f) {
    fputs(args.c_str(), f);
    fclose(f);
  }
  while (!g_stop) usleep(10000);
  if (g_slow_stop) sleep(1);
  // Written before the stopped report, so whoever sees that state can already find the marker.
  FILE* done = fopen(vxl::RootPath("fixture.finished").c_str(), "w");
  if (done) fclose(done);
  Report(SERVICE_STOPPED, 0);
}

BOOL ConsoleHandler(DWORD ev) {
  // Appending keeps one line per event, so repeated events remain visible.
  int fd = open(g_console_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string s = std::to_string(ev) + "\n";
  if (fd >= 0) {
    ssize_t w = write(fd, s.data(), s.size());
    (void)w;
    close(fd);
  }
  if (ev == CTRL_SHUTDOWN_EVENT) g_stop = true;
  // FALSE passes a break event on as not handled.
  return ev != CTRL_BREAK_EVENT ? TRUE : FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--hang")) g_hang = true;
    if (!strcmp(argv[i], "--slow-stop")) g_slow_stop = true;
    // The file name is consumed here, so it is not read as an option; without one, --console has
    // no effect.
    if (!strcmp(argv[i], "--console") && i + 1 < argc) g_console_file = argv[++i];
  }
  if (!g_console_file.empty()) {
    if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return 3;
    printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting parent would not see the line.
    fflush(stdout);
    while (!g_stop) usleep(10000);
    return 0;
  }
  static char16_t name[] = u"fixture";
  // The entry with null members ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{name, Main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    printf("no dispatcher %u\n", GetLastError());
    return 2;
  }
  return 0;
}
