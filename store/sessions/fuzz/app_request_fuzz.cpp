// Arbitrary request bytes for the store's sessions: the input is cut into
// packets (one length byte, then that many bytes), each handed to the
// session's control-connection events as the transfer layer would hand them.
// The first byte chooses the session: bit 1 clear an application session
// (bit 0 set: already initialised, so every request type is served; clear: an
// init request has to come first), bit 1 set a management session that has
// logged in. Answers go to a control connection that only records them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kvdsessions/management_instance.h"
#include "kvdsessions/sessions.h"

using namespace QVN;
using namespace QVN::KVD;

namespace {

class FuzzHost : public SessionHost {
 public:
  explicit FuzzHost(CoreImpl* core) : core_(core) {}
  CoreImpl* GetCore() override { return core_; }
  QVN::CTimerThread* GetTimerThread() override { return Timer(); }
  TRANSFERLIB::Factory* GetTransferFactory() override { return nullptr; }
  TraceLogger* GetTraceLogger() override { return nullptr; }
  const std::string& GetServerName() override { return name_; }
  std::int32_t GetLogLevel() override { return 4; }  // every diagnostic line is built
  void WriteTrace(std::int32_t, const std::string& text) override { written_ += text.size(); }
  std::uint32_t GetVetoTimeoutMs() override { return 1; }
  bool AcceptsRemoteApplications() override { return false; }
  std::uint8_t Authenticate(const std::string&, const std::string&) override { return 1; }

  static QVN::CTimerThread* Timer() {
    // Never started: keep-alive subscriptions register and are removed again.
    static QVN::CTimerThread timer(std::chrono::seconds(1));
    return &timer;
  }

 private:
  CoreImpl* core_;
  std::string name_ = "KVD";
  std::atomic<std::size_t> written_{0};
};

// A control connection from 127.0.0.1 whose answers are only counted.
class FakeWorker : public TRANSFERLIB::ServerWorker {
 public:
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override { return --refs_; }
  const char* GetName() override { return "KVD"; }
  const char* GetLocalAddress() override { return "127.0.0.1:2055"; }
  const char* GetPeerName() override { return "Fuzz"; }
  const char* GetRemoteAddress() override { return "127.0.0.1:40000"; }
  std::uint32_t SendRequestWithId(std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {
    return 1;
  }
  std::uint32_t SendRequest(const char*, std::uint32_t, const char*, const char*, std::uint64_t*) override {
    return 1;
  }
  std::uint32_t SendResponse(std::uint64_t, const char*, std::uint32_t len, const char*, std::int32_t) override {
    answered_ += len;
    return 0;
  }
  std::uint32_t SendSimpleData(const char*, std::uint32_t, const char*) override { return 1; }
  // No session keys here: Password values cannot be carried.
  std::uint32_t Encrypt(const char*, std::uint32_t, TRANSFERLIB::Data**) override { return 6; }
  std::uint32_t Decrypt(const char*, std::uint32_t, TRANSFERLIB::Data**) override { return 6; }
  void SetEvents(TRANSFERLIB::ServerWorkerEvents* events, TRANSFERLIB::StatisticsEvents*) override {
    events_ = events;
  }
  TRANSFERLIB::ServerWorkerEvents* Events() const { return events_.load(); }

 private:
  std::atomic<std::uint32_t> refs_{1};
  std::atomic<std::size_t> answered_{0};
  std::atomic<TRANSFERLIB::ServerWorkerEvents*> events_{nullptr};
};

void Feed(FakeWorker& worker, const std::uint8_t* data, std::size_t size) {
  std::size_t at = 1;
  std::uint64_t seq = 1;
  while (at < size) {
    const std::size_t n = data[at++];
    const std::size_t take = n < size - at ? n : size - at;
    TRANSFERLIB::ServerWorkerEvents* events = worker.Events();
    if (!events) return;
    events->OnRequest(&worker, seq++, reinterpret_cast<const char*>(data + at), static_cast<std::uint32_t>(take),
                      "", "");
    at += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CoreImpl core(nullptr);
  if (core.Init() != 0) return 0;
  FuzzHost host(&core);
  FakeWorker worker;
  if (data[0] & 2) {
    ManagementInstance session(&host, 1);
    session.InitControlConnection(&worker);
    TRANSFERLIB::ServerWorkerEvents* events = worker.Events();
    if (events && events->OnAuthorize(&worker, "root", "secret", "Fuzz", 0)) Feed(worker, data, size);
    session.Stop();
  } else {
    auto session = std::make_shared<AppInstance>(&host, "Fuzz", 1);
    session->InitControlConnection(&worker);
    if (data[0] & 1) session->MarkInitialised();
    Feed(worker, data, size);
    session->Stop();
  }
  return 0;
}
