// The change order a sharing peer sent with the set being applied on this
// thread. The management session puts it here while it applies the peer's
// set; sharing reads it when the change reaches its listener.
#pragma once

#include "kvd/packets.h"

namespace QVN {
namespace KVD {

// The order of the peer's set being applied on this thread, or null.
const SharedSetOrder* CurrentPeerOrder();

// Holds the order for the lifetime of the object (on this thread only).
class ScopedPeerOrder {
 public:
  explicit ScopedPeerOrder(const SharedSetOrder* order);
  ~ScopedPeerOrder();
  ScopedPeerOrder(const ScopedPeerOrder&) = delete;
  ScopedPeerOrder& operator=(const ScopedPeerOrder&) = delete;

 private:
  const SharedSetOrder* previous_;
};

}  // namespace KVD
}  // namespace QVN
