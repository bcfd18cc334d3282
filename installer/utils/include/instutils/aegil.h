// The self-protection switch: read, switch off and switch on the protection through the
// driver's control device, and a keeper that holds it off for its lifetime and puts the
// earlier state back. The control-device client belongs to the installer engine; it
// registers its three calls here (none registered: the device is missing).
#pragma once

#include <cstdint>
#include <functional>

namespace setup {

struct AegilClient {
  std::function<intptr_t()> open;                       // a device handle, or -1
  std::function<bool(intptr_t, uint32_t*)> get_state;  // the one-byte state
  std::function<bool(intptr_t, uint8_t)> set_state;
  std::function<void(intptr_t)> close;
};
void SetAegilClient(AegilClient client);

bool GetSelfProtectionStateViaAegil();
bool DisableSelfProtectionViaAegil();
bool EnableSelfProtectionViaAegil();

class AegilStateKeeper {
 public:
  explicit AegilStateKeeper(bool wanted = false);
  ~AegilStateKeeper();
  AegilStateKeeper(const AegilStateKeeper&) = delete;
  AegilStateKeeper& operator=(const AegilStateKeeper&) = delete;

 private:
  bool wanted_;
  bool saved_;
};

}  // namespace setup
