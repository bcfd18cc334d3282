// Starts a test store in the folder given as first argument, prints "ready"
// once the store's status is on disk, then either stops cleanly ("stop") or
// waits to be killed ("wait").
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "instance_fixture.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  kvdtest::App app(argv[1]);
  if (app.Start() != 0) return 3;
  if (!app.WaitSaved()) return 4;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!app.WaitSaved()) return 4;
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::string(argv[2]) == "stop") {
    app.Stop();
    return 0;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
