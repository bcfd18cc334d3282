/*
 * Carries call parameters and results to and from a flat byte stream, with the same methods
 * serving both ways. The pass given at construction settles whether a method appends to a vector
 * or consumes a buffer, and the Dir given with each value settles whether it takes part in that
 * pass, so writer and reader must name the same values in the same order. The first failure is
 * kept and makes the coding methods do nothing from then on; Finish reports it at the end. Context
 * handles also go through a sink, which ties wire ids to objects.
 */
#include "rpc/coder.h"

#include <cstring>

namespace vxl {
namespace rpc {

Coder::Coder(Pass pass, std::vector<uint8_t>* out, ContextSink* contexts)
    : pass_(pass), out_(out), contexts_(contexts) {}

// Null data counts as an empty buffer whatever the size says. BytesIn hands out pointers into this
// buffer, so it must outlive those views.
Coder::Coder(Pass pass, const uint8_t* data, size_t size, ContextSink* contexts)
    : pass_(pass), data_(data), size_(data ? size : 0), contexts_(contexts) {}

void Coder::Fail(RPC_STATUS status) {
  if (status_ == RPC_S_OK) status_ = status;
}

// A value outside the pass leaves no bytes at all: an Out parameter is skipped by both request
// passes, so the two sides stay in step.
bool Coder::Codes(Dir d) const {
  bool request = pass_ == Pass::kRequestWrite || pass_ == Pass::kRequestRead;
  return request ? (d & In) != 0 : (d & Out) != 0;
}

RPC_STATUS Coder::Finish() {
  // Bytes left over after a read mean that the sides disagree on the layout: 8 bytes read out of
  // 12 is a failure, not a success.
  if (ok() && !writing() && pos_ != size_) Fail(RPC_X_BAD_STUB_DATA);
  return status_;
}

void Coder::Raw(void* p, size_t n) {
  if (!ok()) return;
  if (writing()) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
    return;
  }
  if (n > remaining()) return Fail(RPC_X_BAD_STUB_DATA);
  // The buffer pointer may be null when empty, and memcpy must not get a null pointer even for
  // zero bytes.
  if (n) std::memcpy(p, data_ + pos_, n);
  pos_ += n;
}

namespace {
// Numbers are little-endian on the wire; this build's hosts are too, but the
// conversion keeps the format independent of that.
template <class T>
T ToLittle(T v) {
  T out = 0;
  uint8_t* b = reinterpret_cast<uint8_t*>(&out);
  // Shifts work on the value, not on its layout: 0x1234 gives bytes 34 12. A negative number is
  // sign-extended first, so -2 as int32_t gives FE FF FF FF.
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  return out;
}
template <class T>
T FromLittle(T v) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
  uint64_t out = 0;
  for (size_t i = 0; i < sizeof(T); ++i) out |= static_cast<uint64_t>(b[i]) << (8 * i);
  return static_cast<T>(out);
}
}  // namespace

void Coder::RawU32(uint32_t& v) {
  if (writing()) {
    uint32_t x = ToLittle(v);
    Raw(&x, 4);
  } else {
    uint32_t x = 0;
    Raw(&x, 4);
    // A failed read leaves the caller's value as it was.
    if (ok()) v = FromLittle(x);
  }
}

#define VXL_RPC_NUMBER(Name, Type)              \
  void Coder::Name(Dir d, Type& v) {            \
    if (!Codes(d) || !ok()) return;             \
    if (writing()) {                            \
      Type x = ToLittle(v);                     \
      Raw(&x, sizeof x);                        \
    } else {                                    \
      Type x = 0;                               \
      Raw(&x, sizeof x);                        \
      if (ok()) v = FromLittle(x);              \
    }                                           \
  }
VXL_RPC_NUMBER(U8, uint8_t)
VXL_RPC_NUMBER(U16, uint16_t)
VXL_RPC_NUMBER(U32, uint32_t)
VXL_RPC_NUMBER(I32, int32_t)
VXL_RPC_NUMBER(U64, uint64_t)
VXL_RPC_NUMBER(I64, int64_t)
#undef VXL_RPC_NUMBER

void Coder::Fixed(Dir d, void* record, size_t size) {
  if (!Codes(d) || !ok()) return;
  // The record goes as it lies in memory, with no byte-order conversion, so both sides need the
  // same layout and padding.
  Raw(record, size);
}

void Coder::Bytes(Dir d, std::vector<uint8_t>& v) {
  if (!Codes(d) || !ok()) return;
  uint32_t n = static_cast<uint32_t>(v.size());
  // Tests the full size, because n is already cut to 32 bits: a size of 0x100000005 would have
  // become 5.
  if (writing() && v.size() > 0xFFFFFFFFu) return Fail(RPC_X_BAD_STUB_DATA);
  RawU32(n);
  if (!ok()) return;
  if (!writing()) {
    // Checked before the assign, so a false count cannot cause a huge allocation or a read past
    // the end.
    if (n > remaining()) return Fail(RPC_X_BAD_STUB_DATA);
    v.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return;
  }
  if (n) Raw(v.data(), n);
}

namespace {
// In arrays from this size on are left outside the coded request when the writer may.
constexpr size_t kOutsideMin = 64 * 1024;
}  // namespace

void Coder::BytesIn(ByteView& v) {
  if (!Codes(In) || !ok()) return;
  if (writing() && v.size > 0xFFFFFFFFu) return Fail(RPC_X_BAD_STUB_DATA);
  uint32_t n = static_cast<uint32_t>(v.size);
  RawU32(n);
  if (!ok()) return;
  if (!writing()) {
    if (n > remaining()) return Fail(RPC_X_BAD_STUB_DATA);
    // No copy is made: the view points into the buffer being read.
    v.data = data_ + pos_;
    v.size = n;
    pos_ += n;
    return;
  }
  if (n >= kOutsideMin && pieces_ && pass_ == Pass::kRequestWrite) {
    // The count is already in the stream; the piece records the offset where its bytes belong. The
    // sender must put them in there, and the array must stay alive until then.
    pieces_->push_back(OutsidePiece{out_->size(), v.data, n});
    return;
  }
  if (n) out_->insert(out_->end(), v.data, v.data + n);
}

void Coder::String(Dir d, std::string& v) {
  if (!Codes(d) || !ok()) return;
  uint32_t n = static_cast<uint32_t>(v.size());
  RawU32(n);
  if (!ok()) return;
  if (!writing()) {
    if (n > remaining()) return Fail(RPC_X_BAD_STUB_DATA);
    v.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return;
  }
  if (n) Raw(&v[0], n);
}

namespace {
template <class C>
void CodeUnits(Coder& c, C& v, uint32_t n, bool writing, void (Coder::*u16)(Dir, uint16_t&)) {
  for (uint32_t i = 0; i < n && c.ok(); ++i) {
    // InOut passes the Dir test in every pass; the caller has already tested the real direction.
    uint16_t u = writing ? static_cast<uint16_t>(v[i]) : 0;
    (c.*u16)(InOut, u);
    if (!writing) v[i] = static_cast<char16_t>(u);
  }
}
}  // namespace

void Coder::WString(Dir d, std::u16string& v) {
  if (!Codes(d) || !ok()) return;
  uint32_t n = static_cast<uint32_t>(v.size());
  RawU32(n);
  if (!ok()) return;
  if (!writing()) {
    // Each unit takes two bytes. Halving the remainder avoids doubling n, which could wrap in 32
    // bits; with 7 bytes left, 3 units fit and 4 are refused.
    if (n > remaining() / 2) return Fail(RPC_X_BAD_STUB_DATA);
    v.assign(n, u'\0');
  }
  CodeUnits(*this, v, n, writing(), &Coder::U16);
}

// Has the same wire form as WString: a count of units, then the units.
void Coder::WChars(Dir d, std::vector<char16_t>& v) {
  if (!Codes(d) || !ok()) return;
  uint32_t n = static_cast<uint32_t>(v.size());
  RawU32(n);
  if (!ok()) return;
  if (!writing()) {
    if (n > remaining() / 2) return Fail(RPC_X_BAD_STUB_DATA);
    v.assign(n, u'\0');
  }
  CodeUnits(*this, v, n, writing(), &Coder::U16);
}

void Coder::Context(Dir d, ContextHandle& h) {
  if (!Codes(d) || !ok()) return;
  switch (pass_) {
    case Pass::kRequestWrite:
      U64(d, h.id);
      return;
    case Pass::kReplyRead:
      U64(d, h.id);
      h.object = nullptr;
      return;
    case Pass::kRequestRead: {
      U64(d, h.id);
      if (!ok()) return;
      void* obj = nullptr;
      // An incoming handle must name an object the sink knows; id 0 is refused without a lookup.
      if (h.id == 0 || !contexts_ || !contexts_->Lookup(h.id, &obj)) return Fail(RPC_S_INVALID_HANDLE);
      h.object = obj;
      return;
    }
    case Pass::kReplyWrite: {
      // An Out-only handle brought no id with the request, so the sink is given 0 rather than
      // whatever h holds.
      uint64_t in_id = (d & In) ? h.id : 0;
      uint64_t id = contexts_ ? contexts_->Bind(in_id, h.object) : 0;
      h.id = id;
      U64(d, id);
      return;
    }
  }
}

}  // namespace rpc
}  // namespace vxl
