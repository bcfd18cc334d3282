// Arbitrary request bytes for an application session: the input is cut into
// packets (one length byte, then that many bytes), each built by the packet
// factory and handed to the session's request handler as the transfer layer
// would. The first byte chooses whether the session starts initialised (every
// request type served) or must see an init request first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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

  static QVN::CTimerThread* Timer() {
    // Never started: keep-alive subscriptions register and are removed again.
    static QVN::CTimerThread timer(std::chrono::seconds(1));
    return &timer;
  }

 private:
  CoreImpl* core_;
  std::string name_ = "KVD";
  std::size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CoreImpl core(nullptr);
  if (core.Init() != 0) return 0;
  FuzzHost host(&core);
  {
    auto session = std::make_shared<AppInstance>(&host, "Fuzz", 1);
    if (data[0] & 1) session->MarkInitialised();
    std::size_t at = 1;
    std::uint64_t seq = 1;
    while (at < size) {
      const std::size_t n = data[at++];
      const std::size_t take = n < size - at ? n : size - at;
      Packet* p = CreatePacket(data + at, take, session->ControlContext());
      session->OnRequest(seq++, p);
      if (p) p->Release();
      at += take;
    }
    session->Stop();
  }
  return 0;
}
