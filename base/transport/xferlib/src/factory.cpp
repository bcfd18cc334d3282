#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "client.h"
#include "win/env_number.h"
#include "server.h"

namespace QVN {
namespace TRANSFERLIB {

void CloseTransport(QVN::TLI::Connection* connection) {
  if (connection) connection->Close();
}

namespace {

template <typename T>
void FromEnv(const char* name, T& field) {
  const long long hi = std::numeric_limits<T>::max() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                           ? std::numeric_limits<long long>::max()
                           : static_cast<long long>(std::numeric_limits<T>::max());
  field = static_cast<T>(vxl::EnvNumber(name, static_cast<long long>(field), 0, hi));
}

class FactoryImpl : public Factory, public QVN::CRefCounter {
 public:
  FactoryImpl(QVN::TLI::Factory* transport, const Settings& settings)
      : transport_(transport),
        settings_(settings),
        clock_(std::chrono::milliseconds(settings.tickMs ? settings.tickMs : 1000)) {}
  ~FactoryImpl() override {}

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  std::uint32_t CreateClient(const char* name, ClientEvents* events, Client** out,
                             StatisticsEvents* statistics) override {
    clock_.Start();
    if (!name || !*name || !events || !out) return kFailure;
    try {
      *out = new ClientImpl(transport_, name, events, statistics, &clock_, &settings_);
    } catch (const std::exception& e) {
      Log(settings_, std::string("client could not be created: ") + e.what());
      return kFailure;
    }
    return kOk;
  }

  std::uint32_t CreateServer(const char* name, ServerEvents* events, Server** out,
                             StatisticsEvents* statistics) override {
    clock_.Start();
    if (!name || !*name || !events || !out) return kFailure;
    try {
      *out = new ServerImpl(transport_, name, events, statistics, &clock_, &settings_);
    } catch (const std::exception& e) {
      Log(settings_, std::string("server could not be created: ") + e.what());
      return kFailure;
    }
    return kOk;
  }

  bool ClockStarted() { return clock_.Started(); }

 protected:
  void OnFinalRelease() override {
    clock_.Stop();
    if (transport_) transport_->Release();
    transport_ = nullptr;
  }

 private:
  QVN::TLI::Factory* transport_;
  const Settings settings_;
  SessionClock clock_;
};

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  FromEnv("VXL_XFER_TICK_MS", s.tickMs);
  FromEnv("VXL_XFER_TIMEOUT_TICKS", s.requestTimeoutTicks);
  FromEnv("VXL_XFER_KEEPALIVE_TICKS", s.keepAliveTicks);
  FromEnv("VXL_XFER_RECONNECT_MS", s.reconnectDelayMs);
  FromEnv("VXL_XFER_MAX_MESSAGE", s.maxMessageSize);
  FromEnv("VXL_XFER_MAX_PARTIAL", s.maxPartialMessages);
  FromEnv("VXL_XFER_MAX_BUFFERED", s.maxBufferedBytes);
  FromEnv("VXL_XFER_MAX_LOGINS", s.maxLoginAttempts);
  FromEnv("VXL_XFER_FAILED_LOGIN_DELAY_MS", s.failedLoginDelayMs);
  FromEnv("VXL_XFER_MAX_WORKERS", s.maxWorkers);
  FromEnv("VXL_XFER_SEND_TIMEOUT_MS", s.sendTimeoutMs);
  return s;
}

Factory* CreateFactory(const Settings& settings) {
  QVN::TLI::Factory* transport = GetQVNTLIFactory();
  if (!transport) return nullptr;
  auto* f = new (std::nothrow) FactoryImpl(transport, settings);
  if (!f) transport->Release();
  return f;
}

}  // namespace TRANSFERLIB
}  // namespace QVN

extern "C" QVN::TRANSFERLIB::Factory* GetQVNTLFactory() {
  return QVN::TRANSFERLIB::CreateFactory(QVN::TRANSFERLIB::Settings::FromEnvironment());
}
