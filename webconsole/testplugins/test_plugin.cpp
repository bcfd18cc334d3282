// A console plug-in for the tests: an application at /test; FreeOnStop records whether
// the console's port still answered when it was called.
#include <Wt/WApplication.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" Wt::WApplication* CreateApplication(const Wt::WEnvironment& env) {
  auto* app = new Wt::WApplication(env);
  app->setTitle("Test plug-in");
  new Wt::WText("Test plug-in page", Wt::PlainText, app->root());
  return app;
}

extern "C" const char* GetEntryPointName() { return "/test"; }
extern "C" const char* GetIconPath() { return "icons/host.png"; }

extern "C" void FreeOnStop() {
  const char* port = std::getenv("WC_TEST_PORT");
  bool answered = false;
  if (port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    answered = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
  }
  if (FILE* f = std::fopen("freeonstop.txt", "a")) {
    std::fputs(answered ? "answered\n" : "refused\n", f);
    std::fclose(f);
  }
}
