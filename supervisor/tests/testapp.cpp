// ssm_testapp: a small service on the service shell that joins the store as the
// application "SSMTestApp" 1.0 and stays until it is stopped, for the tests of the
// start types of the start/stop manager. Its service name is given at install
// (-i -n NAME); -s and -b start and stop it through the service manager.
// Environment (test only): SSM_TESTAPP_POLL_MS, the shell's poll (1000).
#include <cstdlib>
#include <string>

#include "msgbus/msgbus.h"
#include "qvn/service.h"

namespace {

class TestApp : public QVN::ServiceWorker {
 public:
  std::int32_t Start() override {
    container_ = CreateMBContainer();
    QVN::IBase* obj = nullptr;
    if (!container_ || container_->GetInterface(QVN::MB::IID_Instance, &obj) != 0) return 1;
    instance_ = static_cast<QVN::MB::Instance*>(obj);
    return instance_->Register("SSMTestApp", 1, 0, 0, 0) == 0 ? 0 : 2;
  }
  void Stop() override {
    if (instance_) {
      instance_->Unregister();
      instance_->Release();
    }
    if (container_) container_->Release();
    instance_ = nullptr;
    container_ = nullptr;
  }

 private:
  QVN::MB::Container* container_ = nullptr;
  QVN::MB::Instance* instance_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  static TestApp app;
  QVN::CService* s = QVN::ServiceContainer::Create(&app, "SSM Test App", "Start/stop manager test program", "");
  if (const char* ms = std::getenv("SSM_TESTAPP_POLL_MS")) s->impl()->SetPollInterval(std::atoi(ms));
  return static_cast<int>(s->Run(argc, argv) & 0xFF);
}
