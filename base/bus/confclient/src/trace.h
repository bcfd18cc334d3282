// A trace record of the store, and the list a trace packet makes.
#pragma once

#include <cstdint>
#include <string>

#include "confclient/confclient.h"
#include "kvd/packets.h"
#include "qvn/kit.h"
#include "ref_list.h"

namespace QVN {
namespace MS {

class TraceImpl : public Trace, public CRefCounter {
 public:
  TraceImpl(std::uint64_t time, std::int32_t level, const std::string& instance, const std::string& text)
      : time_(time), level_(level), instance_(instance), text_(text) {}
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::uint64_t GetTime() override { return time_; }
  std::int32_t GetLogLevel() override { return level_; }
  const char* GetInstanceName() override { return instance_.c_str(); }
  const char* GetText() override { return text_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint64_t time_;
  std::int32_t level_;
  std::string instance_, text_;
};

// A new trace list (count 1) with the records of a trace packet, in order.
TraceListImpl* MakeTraceList(const KVD::TraceListPacket& packet);

}  // namespace MS
}  // namespace QVN
