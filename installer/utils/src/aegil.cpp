// The self-protection switch.
#include "instutils/aegil.h"

#include <mutex>

#include "instutils/log.h"

namespace setup {

namespace {

std::mutex g_lock;
AegilClient g_client;

AegilClient Client() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_client;
}

intptr_t Open(const AegilClient& c) {
  intptr_t h = c.open ? c.open() : -1;
  if (h == -1) Log(kScopeUtils, LOG_ERROR, u"Cannot open aegil manager.");
  return h;
}

void Close(const AegilClient& c, intptr_t h) {
  if (c.close) c.close(h);
}

bool Switch(const char16_t* name, bool on) {
  ScopeTracer t(kScopeUtils, name);
  AegilClient c = Client();
  intptr_t h = Open(c);
  if (h == -1) return t.SetResult(false);
  uint32_t state = on ? 1 : 0;
  if (c.get_state && c.get_state(h, &state) && (on ? state == 0 : state != 0) && c.set_state)
    c.set_state(h, on ? 1 : 0);
  Close(c, h);
  return t.SetResult(true);
}

}  // namespace

void SetAegilClient(AegilClient client) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_client = std::move(client);
}

bool GetSelfProtectionStateViaAegil() {
  ScopeTracer t(kScopeUtils, u"GetSelfProtectionStateViaAegil()");
  AegilClient c = Client();
  intptr_t h = Open(c);
  if (h == -1) return t.SetResult(false);
  uint32_t state = 0;
  if (!c.get_state || !c.get_state(h, &state)) {
    Log(kScopeUtils, LOG_ERROR, u"AegilGetVexlorControlState failed.");
    state = 0;
  }
  Close(c, h);
  return t.SetResult(state == 1);
}

bool DisableSelfProtectionViaAegil() { return Switch(u"DisableSelfProtectionViaAegil()", false); }
bool EnableSelfProtectionViaAegil() { return Switch(u"EnableSelfProtectionViaAegil()", true); }

AegilStateKeeper::AegilStateKeeper(bool wanted) : wanted_(wanted) {
  ScopeTracer t(kScopeUtils, u"AegilStateKeeper(" + BoolToString(wanted) + u")");
  saved_ = GetSelfProtectionStateViaAegil();
  if (saved_ != wanted_) {
    if (wanted_) EnableSelfProtectionViaAegil(); else DisableSelfProtectionViaAegil();
  }
}

AegilStateKeeper::~AegilStateKeeper() {
  ScopeTracer t(kScopeUtils, u"~AegilStateKeeper()");
  if (saved_ != wanted_) {
    if (saved_) EnableSelfProtectionViaAegil(); else DisableSelfProtectionViaAegil();
  }
}

}  // namespace setup
