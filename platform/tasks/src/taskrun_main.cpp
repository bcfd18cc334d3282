// vxltaskrun NAME: runs a scheduled task's program and records the run (what follows the
// name on a task's line is read from the task file again, not from the command line).
// vxltaskrun --timer: runs the tasks of the runtime root on their schedule.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tasks/taskrun.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--timer") == 0) {
    struct sigaction sa {};
    sa.sa_handler = Stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return vxl::tasks::RunTimer(&g_stop);
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: vxltaskrun TASK-NAME | vxltaskrun --timer\n");
    return 2;
  }
  return vxl::tasks::RunRecorded(argv[1]);
}
