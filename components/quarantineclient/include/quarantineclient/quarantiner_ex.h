// The quarantine's error: a 32-bit code (the engine's result or an RPC status)
// and its text from the quarantine's table ("Unknown error" for other codes).
#pragma once

#include <cstdint>

#include "qvn/common_ex.h"
#include "quarantineclient/export.h"

namespace QVN {

class QUARCLIENT_API CQuarantinerEx : public virtual CCommonEx {};

class QUARCLIENT_API CQuarantinerExImpl : public CCommonExImpl<CQuarantinerExImpl>, public CQuarantinerEx {
 public:
  explicit CQuarantinerExImpl(int code = 0) : CCommonExImpl(code) { Init(); }
  explicit CQuarantinerExImpl(uint32_t code) : CCommonExImpl(static_cast<int>(code)) { Init(); }
  void LoadTable(Messages& m) const override;
};

}  // namespace QVN
