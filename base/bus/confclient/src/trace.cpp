// Trace records and their lists.
#include "trace.h"

#include <vector>

namespace QVN {
namespace MS {

TraceListImpl* MakeTraceList(const KVD::TraceListPacket& packet) {
  auto* list = new TraceListImpl();
  std::vector<KVD::TraceContainer> records;
  packet.GetTraces(records);
  for (const auto& r : records) {
    list->Add(new TraceImpl(r.GetTime(), r.GetLevel(), r.GetInstanceName(), r.GetMessage()));
  }
  return list;
}

}  // namespace MS
}  // namespace QVN
