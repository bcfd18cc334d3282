// The one process-wide components host: activates each component once by its
// class-id string, hands out the same instance and shuts them all down at stop.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <string>
#include <unordered_map>

#include "hosting/host_support.h"
#include "hosting/interfaces.h"

namespace impl {

class CVXLComponentsHostImpl {
 public:
  enum State : int { kNotConnected = 0, kConnected = 1, kStopped = 2 };

  CVXLComponentsHostImpl();
  ~CVXLComponentsHostImpl();

  // True when the host is connected to the bus (one attempt per call).
  bool Initialize();
  HRESULT ActivateComponent(const std::u16string& clsid, IVXLComponent** ppComponent);
  void ShutDownAllComponents();
  void Disconnect();

  int state();
  size_t table_size();

 private:
  bool Alive(IVXLComponent* p);
  // The keep-alive answer: true while activations are served.
  bool Serving() const { return serving_.load(); }

  std::unordered_map<std::u16string, IVXLComponent*> table_;
  boost::upgrade_mutex table_lock_;
  int state_ = kNotConnected;
  boost::upgrade_mutex state_lock_;
  std::atomic<bool> serving_{false};
  vxlhost::CKeepAliveAnswer keep_alive_{[this] { return Serving(); }};
};

}  // namespace impl
