// vxltaskrun NAME: runs a scheduled task's program and records the run.
#include <cstdio>

#include "tasks/taskrun.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vxltaskrun TASK-NAME\n");
    return 2;
  }
  return vxl::tasks::RunRecorded(argv[1]);
}
