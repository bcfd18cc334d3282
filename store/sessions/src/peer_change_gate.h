// What a management session asks its host before a sharing peer's change.
#pragma once

namespace QVN {
namespace KVD {

// The management sessions' host asks sharing whether a peer's change must be
// refused at once (see ManagementServer::SetSharingPeerGate).
class PeerChangeGate {
 public:
  virtual ~PeerChangeGate() = default;
  virtual bool RefusesPeerChange() = 0;
};

}  // namespace KVD
}  // namespace QVN
