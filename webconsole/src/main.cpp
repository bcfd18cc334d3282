// The web console program: a service of the server-components family, or a console
// program with -d.
#include <memory>

#include "console.h"

int main(int argc, char** argv) {
  auto app = std::make_unique<QVN::WC::ServiceApp>();
  std::uint32_t rc;
  {
    QVN::CServiceImpl shell(app.get(), QVN::WC::ServiceApp::kServiceName, QVN::WC::ServiceApp::kDescription,
                            QVN::WC::ServiceApp::kDependency);
    rc = shell.Run(argc, argv);
  }
  // The server and the settings stay until the process ends, as the plug-ins may still
  // hold on to them.
  app.release();
  return static_cast<int>(rc & 0xFF);
}
