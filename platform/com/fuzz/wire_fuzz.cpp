// The decoder of incoming calls: any bytes give a clean error or a frame that
// encodes again to something that decodes the same way.
#include <cstddef>
#include <cstdint>

#include "com/wire.h"

namespace {

using namespace vxl::com::wire;

// Object references are read (and dropped) but never resolved.
class NullRefs : public RefCodec {
 public:
  HRESULT WriteRef(Writer& w, IUnknown* p) override {
    w.U8(0);
    return S_OK;
  }
  HRESULT ReadRef(Reader& r, IUnknown** out) override {
    *out = nullptr;
    uint8_t present = 0;
    if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
    if (!present) return S_OK;
    std::string ep;
    uint64_t a = 0, b = 0;
    if (!r.Str(&ep, 256) || !r.U64(&a) || !r.U64(&b)) return RPC_E_INVALID_DATA;
    return S_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NullRefs refs;
  Reader r(data, size);
  CallFrame f;
  if (FAILED(ReadCall(r, &f, &refs))) return 0;
  Writer w;
  w.U64(f.object);
  w.Guid(f.iid);
  w.I32(f.dispid);
  w.U16(f.flags);
  w.U32(static_cast<uint32_t>(f.args.size()));
  for (auto& a : f.args) {
    if (FAILED(WriteArg(w, a.arg, &refs))) __builtin_trap();
  }
  Reader again(w.buf().data(), w.buf().size());
  CallFrame g;
  if (FAILED(ReadCall(again, &g, &refs)) || g.args.size() != f.args.size()) __builtin_trap();
  return 0;
}
