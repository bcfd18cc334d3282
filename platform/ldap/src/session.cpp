#include "session.h"

#include <algorithm>

#include "ldap/adsi.h"

namespace vxl {
namespace ldap {

Session::~Session() {
  std::fill(password_.begin(), password_.end(), '\0');
  for (LDAP* ld : idle_) Unbind(ld);
}

void Session::Adopt(LDAP* ld) {
  std::lock_guard<std::mutex> lk(lock_);
  ++open_;
  idle_.push_back(ld);
}

HRESULT Session::Acquire(LDAP** out) {
  std::unique_lock<std::mutex> lk(lock_);
  cv_.wait(lk, [&] { return !idle_.empty() || open_ < kMaxConnections; });
  if (!idle_.empty()) {
    *out = idle_.back();
    idle_.pop_back();
    return S_OK;
  }
  ++open_;
  lk.unlock();
  LDAP* ld = nullptr;
  const HRESULT hr = Connect(server_, user_, password_, &ld);
  if (FAILED(hr)) {
    lk.lock();
    --open_;
    cv_.notify_one();
    if (hr == kDirServerDown) broken_ = true;
    return hr;
  }
  *out = ld;
  return S_OK;
}

void Session::Release(LDAP* ld, int rc) {
  std::lock_guard<std::mutex> lk(lock_);
  if (ServerGone(rc)) {
    broken_ = true;
    Unbind(ld);
    --open_;
  } else {
    idle_.push_back(ld);
  }
  cv_.notify_one();
}

bool Session::Alive() {
  std::lock_guard<std::mutex> lk(lock_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (SocketClosed(*it)) {
      Unbind(*it);
      it = idle_.erase(it);
      --open_;
      broken_ = true;
    } else {
      ++it;
    }
  }
  return !broken_;
}

}  // namespace ldap
}  // namespace vxl
