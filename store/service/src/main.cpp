// The configuration store program: a service of the server-components family,
// or a console program with -d.
#include <memory>

#include "kvdservice/service_app.h"
#include "qvn/service.h"

int main(int argc, char** argv) {
  auto app = std::make_unique<QVN::KVD::ServiceApp>();
  std::uint32_t rc;
  {
    QVN::CServiceImpl shell(app.get(), QVN::KVD::ServiceApp::kServiceName, QVN::KVD::ServiceApp::kDescription, "");
    rc = shell.Run(argc, argv);
  }
  app.reset();
  return static_cast<int>(rc & 0xFF);
}
