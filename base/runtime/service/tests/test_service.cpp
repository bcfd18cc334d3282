// A service built on the shell, for the shell's tests. It records what happens in
// files below the runtime root:
//   <root>/testsvc.started, <root>/testsvc.finished  one line per start / finish
// Environment (test only): TESTSVC_START_FAIL=code, TESTSVC_FINISH_MS=ms.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvn/service.h"
#include "win/runtime_root.h"

namespace {

void Append(const std::string& file, const std::string& line) {
  FILE* f = std::fopen(vxl::RootPath(file).c_str(), "a");
  if (!f) return;
  std::fputs((line + "\n").c_str(), f);
  std::fclose(f);
}

class TestWorker : public QVN::ServiceWorker {
 public:
  bool SetParameter(const std::string& key, const std::string& value) override {
    std::printf("worker option [%s]=[%s]\n", key.c_str(), value.c_str());
    std::fflush(stdout);
    return key != "refuse";
  }
  std::int32_t Start() override {
    char cwd[4096] = {0};
    if (!getcwd(cwd, sizeof cwd - 1)) cwd[0] = 0;
    Append("testsvc.started", std::to_string(getpid()) + " " + cwd);
    const char* fail = std::getenv("TESTSVC_START_FAIL");
    return fail ? std::atoi(fail) : 0;
  }
  void Stop() override {
    const char* ms = std::getenv("TESTSVC_FINISH_MS");
    if (ms) usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
    Append("testsvc.finished", std::to_string(getpid()));
  }
  void PrintHelp() override { std::printf("\t\t-x: worker option\n"); }
};

}  // namespace

int main(int argc, char** argv) {
  static TestWorker worker;
  QVN::CService* s = QVN::ServiceContainer::Create(&worker, "Test Service", "Shell test service", "");
  return static_cast<int>(s->Run(argc, argv));
}
