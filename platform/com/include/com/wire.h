// The byte form of calls between processes: frames, scalars, GUIDs, BSTRs (exact
// byte lengths), VARIANTs and SAFEARRAYs by value, object references through a hook.
// Every reader checks bounds: bad input gives RPC_E_INVALID_DATA, never a crash,
// and memory is bounded by the size of the message being read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "com/dispatch.h"
#include "com/variant.h"

namespace vxl {
namespace com {
namespace wire {

// Largest frame accepted from a peer (body bytes).
constexpr uint32_t kMaxFrame = 64u * 1024u * 1024u;
// Most array elements one frame may carry, over all its arrays; a message of
// several frames may carry as many for every frame's worth of bytes.
constexpr size_t kMaxElements = 1u << 20;
// Largest message (kind, call id and payload) of several frames, sent or taken:
// VXL_COM_MAX_MESSAGE_MB, 4096 MiB by default (16-65536). A message that fits
// one frame is sent as one, as ever.
uint64_t MaxMessage();
// Whether a message of n bytes (kind and call id included) exceeds that limit; a
// message within the least limit the setting allows fits without asking it.
inline bool OverMessageLimit(uint64_t n) { return n > (uint64_t(16) << 20) && n > MaxMessage(); }
// Deepest nesting of VARIANTs inside arrays.
constexpr int kMaxDepth = 8;

class Writer {
 public:
  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Raw(&v, 2); }
  void U32(uint32_t v) { Raw(&v, 4); }
  void I32(int32_t v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Guid(const GUID& g);
  void Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
  }
  void Raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  // Large bytes go out from where they are, not copied into the message: they
  // must stay as they are until it is sent (or buf() is taken).
  void Ref(const void* p, size_t n) {
    if (n < kRefMin) return Raw(p, n);
    parts_.push_back(Part{buf_.size(), static_cast<const char*>(p), n});
    referred_ += n;
  }
  // The whole message in one string (bytes given by reference copied in).
  std::string& buf() {
    if (!parts_.empty()) Flatten();
    return buf_;
  }
  size_t size() const { return buf_.size() + referred_; }

  // Bytes given by reference: each goes in before buf_[at].
  struct Part {
    size_t at;
    const char* p;
    size_t n;
  };
  const std::string& own() const { return buf_; }
  const std::vector<Part>& parts() const { return parts_; }

 private:
  static constexpr size_t kRefMin = 64 * 1024;
  void Flatten() {
    std::string all;
    all.reserve(size());
    size_t from = 0;
    for (const Part& q : parts_) {
      all.append(buf_, from, q.at - from);
      all.append(q.p, q.n);
      from = q.at;
    }
    all.append(buf_, from, std::string::npos);
    buf_.swap(all);
    parts_.clear();
    referred_ = 0;
  }

  std::string buf_;
  std::vector<Part> parts_;
  size_t referred_ = 0;
};

class Reader;

// The owner of the bytes a Reader reads, when it can give them up: a large
// string value then stays where it arrived instead of being copied out.
class Donor {
 public:
  virtual ~Donor() = default;
  // Makes the n bytes at p (within the reader's bytes, just read; their length
  // in the four before them) a string of its own, and sets the reader on the
  // bytes after them. Null when it cannot: the caller copies them then.
  virtual BSTR Give(Reader& r, const uint8_t* p, size_t n) = 0;
};

// Strings of at least this size are given their bytes where a Donor allows.
constexpr size_t kInPlaceMin = 1u << 20;

class Reader {
 public:
  Reader(const void* p, size_t n)
      : p_(static_cast<const uint8_t*>(p)), n_(n), elements_(std::max<size_t>(kMaxElements, n / (kMaxFrame / kMaxElements))) {}
  bool U8(uint8_t* v) { return Raw(v, 1); }
  bool U16(uint16_t* v) { return Raw(v, 2); }
  bool U32(uint32_t* v) { return Raw(v, 4); }
  bool I32(int32_t* v) { return Raw(v, 4); }
  bool U64(uint64_t* v) { return Raw(v, 8); }
  bool Guid(GUID* g);
  // A length-prefixed byte string of at most max bytes.
  bool Str(std::string* s, size_t max = 4096);
  bool Raw(void* out, size_t n);
  const uint8_t* Take(size_t n);  // null when fewer bytes are left
  size_t left() const { return n_ - pos_; }
  bool done() const { return pos_ == n_; }
  // Takes n elements from the frame's element budget; false when it is spent.
  bool Budget(size_t n) {
    if (n > elements_) return false;
    elements_ -= n;
    return true;
  }
  void SetDonor(Donor* d) { donor_ = d; }
  Donor* donor() const { return donor_; }
  // Reads on from the n bytes at p (what was left, moved there).
  void Rebase(const void* p, size_t n) {
    p_ = static_cast<const uint8_t*>(p);
    n_ = n;
    pos_ = 0;
  }

 private:
  Donor* donor_ = nullptr;
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  size_t elements_;
};

// Writes and reads interface pointers as object references. The call machinery
// supplies it; without one, interface pointers are refused.
class RefCodec {
 public:
  virtual ~RefCodec() = default;
  // A null pointer is allowed.
  virtual HRESULT WriteRef(Writer& w, IUnknown* p) = 0;
  // Hands out one reference (or null).
  virtual HRESULT ReadRef(Reader& r, IUnknown** out) = 0;
};

// A VARIANT by value. VT_BYREF is refused here (see WriteArg).
HRESULT WriteVariant(Writer& w, const VARIANT& v, RefCodec* refs, int depth = 0);
// Fills *out (initialised by the caller) with owned content.
HRESULT ReadVariant(Reader& r, VARIANT* out, RefCodec* refs, int depth = 0);

// One call argument as the receiving side holds it: for VT_BYREF arguments the
// value lives in `holder` and `arg` points at it.
struct ArgSlot {
  VARIANT arg;
  VARIANT holder;
  ArgSlot() {
    VariantInit(&arg);
    VariantInit(&holder);
  }
  ArgSlot(const ArgSlot&) = delete;
  ArgSlot& operator=(const ArgSlot&) = delete;
  ~ArgSlot() { Clear(); }
  void Clear();
  bool byref() const { return (arg.vt & VT_BYREF) != 0; }
};

// An argument: a VARIANT, or VT_BYREF of one of the by-value kinds with its
// current content (in/out).
HRESULT WriteArg(Writer& w, const VARIANT& v, RefCodec* refs);
HRESULT ReadArg(Reader& r, ArgSlot* slot, RefCodec* refs);

// The value behind a VT_BYREF argument, as a plain VARIANT (for the reply).
HRESULT WriteByrefValue(Writer& w, const VARIANT& byrefArg, RefCodec* refs);
// Stores a returned value into the caller's VT_BYREF argument, freeing the
// content it replaces.
HRESULT StoreByrefValue(Reader& r, VARIANT& byrefArg, RefCodec* refs);

// Message kinds on a connection.
enum Kind : uint8_t {
  kHello = 1,     // u32 version, u32 pid, str endpoint, u64 id the sender gave the connection
  kCall = 2,      // u64 object, guid iid, i32 dispid, u16 flags, u32 argc, args (reverse order)
  kReply = 3,     // i32 hr, then per kind: byref values / object ref / ids
  kRelease = 4,   // u64 object, u32 count (no reply)
  kQuery = 5,     // u64 object, guid iid
  kActivate = 6,  // guid clsid, guid iid
  kAddRef = 7,    // u64 object, u32 count
  kClaim = 8,     // u64 object, u64 connection id the reference is moved from
  kNames = 9,     // u64 object, guid iid, u32 count, names (UTF-16 byte strings)
  // One frame of a message too big for one. The message's frames follow each
  // other with nothing between them, all with its call id: the first carries u8
  // the message's kind and u64 its payload's size, then the payload's first
  // bytes; the others carry the next bytes, until the size is reached.
  kPart = 10,
};

// A decoded call frame (the part after the kind and the call id).
struct CallFrame {
  uint64_t object = 0;
  IID iid{};
  int32_t dispid = 0;
  uint16_t flags = 0;
  std::vector<ArgSlot> args;  // in DISPPARAMS order (last argument first)
};
HRESULT ReadCall(Reader& r, CallFrame* call, RefCodec* refs);

}  // namespace wire
}  // namespace com
}  // namespace vxl
