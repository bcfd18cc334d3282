/*
 * Keeps one SharedSetOrder pointer per thread; ScopedPeerOrder sets it and restores the previous
 * one, so scopes must nest.
 */
#include "kvdstore/peer_order.h"

namespace QVN {
namespace KVD {

namespace {
thread_local const SharedSetOrder* current = nullptr;
}

const SharedSetOrder* CurrentPeerOrder() { return current; }

ScopedPeerOrder::ScopedPeerOrder(const SharedSetOrder* order) : previous_(current) { current = order; }

ScopedPeerOrder::~ScopedPeerOrder() { current = previous_; }

}  // namespace KVD
}  // namespace QVN
