// The filter of a trace request.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "confclient/confclient.h"
#include "kvd/packets.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

class TraceFilterImpl : public TraceFilter, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  void SetTimeFrom(std::uint64_t t) override;
  void SetTimeTo(std::uint64_t t) override;
  void AddLogLevel(std::int32_t level) override;
  void AddInstanceName(const char* name) override;
  void AddIncludedText(const char* text) override;
  void AddExcludedText(const char* text) override;
  // The request bytes as they stand now; empty when the packet cannot be written.
  std::string Serialize();

 protected:
  void OnFinalRelease() override {}

 private:
  std::mutex lock_;
  KVD::GetTraceRequestPacket packet_;
};

}  // namespace MS
}  // namespace QVN
