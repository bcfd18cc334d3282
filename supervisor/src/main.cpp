// svcmanager: the start/stop manager service ("Vexlor SSM").
#include <locale>

#include "qvn/service.h"
#include "service_app.h"

int main(int argc, char** argv) {
  auto* app = new QVN::SSM::ServiceApp();
  QVN::CService* service = QVN::ServiceContainer::Create(app, QVN::SSM::kServiceName, QVN::SSM::kServiceDescription,
                                                         QVN::SSM::kServiceDependency);
  service->impl()->SetPollInterval(app->GetTiming().poll_ms);
  const std::uint32_t rc = service->Run(argc, argv);
  delete app;
  return static_cast<int>(rc);
}
