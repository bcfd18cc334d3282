// The parameter coder: one description of a procedure's parameters serves the
// client stub and the server dispatch.
//
// A procedure's parameters are a struct with a Code(Coder&) member that names
// each parameter once, in the procedure's order, with its direction:
//
//   struct ScanArgs {
//     vxl::rpc::ContextHandle context;
//     std::u16string path;
//     uint32_t result = 0;
//     void Code(vxl::rpc::Coder& c) {
//       c.Context(vxl::rpc::In, context);
//       c.WString(vxl::rpc::In, path);
//       c.U32(vxl::rpc::Out, result);
//     }
//   };
//
// The client writes the request (In and InOut parameters) and reads the reply
// (Out and InOut); the server reads the request and writes the reply. Numbers are
// little-endian; byte arrays and strings carry a 32-bit count first (16-bit units
// for wide strings, no terminating NUL); unique and full pointers carry a 32-bit
// presence mark (0 null, 1 present) before their referent. A reader never trusts a
// count beyond the bytes that remain, so a bad frame fails (1783) instead of
// allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc/rpc.h"

namespace vxl {
namespace rpc {

enum Dir { In = 1, Out = 2, InOut = 3 };

enum class Pass { kRequestWrite, kRequestRead, kReplyWrite, kReplyRead };

// A context handle. On the wire an id that the server handed out on this
// connection (0 for none); on the server side it also carries the server's object.
struct ContextHandle {
  uint64_t id = 0;
  void* object = nullptr;  // server side only
  bool null() const { return id == 0 && object == nullptr; }
};

// The server's table of the context handles of one connection.
class ContextSink {
 public:
  virtual ~ContextSink() = default;
  // The object behind an id; false for an unknown id (the call then fails with 6).
  virtual bool Lookup(uint64_t id, void** object) = 0;
  // The id to send back for the object that an in-out or out handle holds after
  // the call. old_id is the id that came in (0 for out handles). A null object
  // drops old_id (without rundown) and sends 0.
  virtual uint64_t Bind(uint64_t old_id, void* object) = 0;
};

// An in byte array that is coded without a copy of its own: the writer codes
// the bytes `data` points at, the reader leaves `data` pointing into the
// received request (valid while the call is served). The same wire form as
// Coder::Bytes.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

class Coder {
 public:
  // A writer appends to *out; a reader reads [data, data + size).
  Coder(Pass pass, std::vector<uint8_t>* out, ContextSink* contexts = nullptr);
  Coder(Pass pass, const uint8_t* data, size_t size, ContextSink* contexts = nullptr);

  Pass pass() const { return pass_; }
  bool writing() const { return out_ != nullptr; }
  bool ok() const { return status_ == RPC_S_OK; }
  RPC_STATUS status() const { return status_; }
  void Fail(RPC_STATUS status);
  // Whether this pass codes a parameter of the direction.
  bool Codes(Dir d) const;
  // A reader's check that nothing is left over: 1783 otherwise.
  RPC_STATUS Finish();
  size_t remaining() const { return size_ - pos_; }

  void U8(Dir d, uint8_t& v);
  void U16(Dir d, uint16_t& v);
  void U32(Dir d, uint32_t& v);
  void I32(Dir d, int32_t& v);
  void U64(Dir d, uint64_t& v);
  void I64(Dir d, int64_t& v);
  // A record of fixed size, copied as it stands (its fields little-endian).
  void Fixed(Dir d, void* record, size_t size);
  void Bytes(Dir d, std::vector<uint8_t>& v);
  // In parameters only (an out view would point into a reply that is gone). A
  // request writer given a list of pieces leaves a large array where it lies and
  // lists it instead of copying it.
  void BytesIn(ByteView& v);
  void KeepLargeArraysOutside(std::vector<OutsidePiece>* pieces) { pieces_ = pieces; }
  void String(Dir d, std::string& v);
  void WString(Dir d, std::u16string& v);
  void WChars(Dir d, std::vector<char16_t>& v);
  void Context(Dir d, ContextHandle& h);

  // A unique or full pointer: the presence mark, then the referent by `inner`
  // (called as inner(coder, T&) with the same direction).
  template <class T, class F>
  void Pointer(Dir d, std::optional<T>& v, F&& inner) {
    if (!Codes(d) || !ok()) return;
    uint32_t mark = v.has_value() ? 1u : 0u;
    RawU32(mark);
    if (!ok()) return;
    if (!writing()) {
      if (mark > 1) return Fail(RPC_X_BAD_STUB_DATA);
      if (mark == 0) {
        v.reset();
        return;
      }
      if (!v) v.emplace();
    }
    if (v) inner(*this, *v);
  }
  // An array with a 32-bit count; each element takes at least min_element_bytes
  // on the wire, which bounds the count a reader accepts.
  template <class T, class F>
  void Array(Dir d, std::vector<T>& v, size_t min_element_bytes, F&& inner) {
    if (!Codes(d) || !ok()) return;
    uint32_t n = static_cast<uint32_t>(v.size());
    RawU32(n);
    if (!ok()) return;
    if (!writing()) {
      if (min_element_bytes == 0) min_element_bytes = 1;
      if (n > remaining() / min_element_bytes) return Fail(RPC_X_BAD_STUB_DATA);
      v.assign(n, T{});
    }
    for (auto& e : v) {
      if (!ok()) return;
      inner(*this, e);
    }
  }

 private:
  void RawU32(uint32_t& v);
  void Raw(void* p, size_t n);

  Pass pass_;
  std::vector<uint8_t>* out_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  ContextSink* contexts_ = nullptr;
  std::vector<OutsidePiece>* pieces_ = nullptr;
  RPC_STATUS status_ = RPC_S_OK;
};

// Reads a parameter struct in one pass; 0, or the status of what did not decode.
template <class Args>
RPC_STATUS Decode(Pass pass, const uint8_t* data, size_t size, Args& args, ContextSink* contexts = nullptr) {
  Coder r(pass, data, size, contexts);
  args.Code(r);
  return r.Finish();
}

// A call from a client stub: writes the request from args, makes the call and
// reads the reply back into args.
template <class Args>
RPC_STATUS Call(RPC_BINDING_HANDLE binding, const Interface& iface, uint16_t procnum, Args& args) {
  std::vector<uint8_t> request;
  std::vector<OutsidePiece> pieces;
  {
    Coder w(Pass::kRequestWrite, &request);
    w.KeepLargeArraysOutside(&pieces);
    args.Code(w);
    if (!w.ok()) return w.status();
  }
  std::vector<uint8_t> reply;
  RPC_STATUS st = CallRaw(binding, iface, procnum, request, &reply, pieces);
  if (st != RPC_S_OK) return st;
  return Decode(Pass::kReplyRead, reply.data(), reply.size(), args);
}

// The request of a call whose reply the binding's next call drops (PostRaw).
template <class Args>
RPC_STATUS Post(RPC_BINDING_HANDLE binding, const Interface& iface, uint16_t procnum, Args& args) {
  std::vector<uint8_t> request;
  {
    Coder w(Pass::kRequestWrite, &request);
    args.Code(w);
    if (!w.ok()) return w.status();
  }
  return PostRaw(binding, iface, procnum, request);
}

// Two calls in one turn (CallRawPair): the first's status is returned, the
// second's goes to *second_status; each reply is read back into its args.
template <class First, class Second>
RPC_STATUS CallPair(RPC_BINDING_HANDLE binding, const Interface& iface, uint16_t first_procnum, First& first,
                    uint16_t second_procnum, Second& second, RPC_STATUS* second_status) {
  *second_status = RPC_S_CALL_FAILED_DNE;
  std::vector<uint8_t> first_request, second_request;
  std::vector<OutsidePiece> pieces;
  {
    Coder w(Pass::kRequestWrite, &first_request);
    w.KeepLargeArraysOutside(&pieces);
    first.Code(w);
    if (!w.ok()) return w.status();
  }
  {
    Coder w(Pass::kRequestWrite, &second_request);
    second.Code(w);
    if (!w.ok()) return w.status();
  }
  std::vector<uint8_t> first_reply, second_reply;
  RPC_STATUS st = CallRawPair(binding, iface, first_procnum, first_request, &first_reply, pieces, second_procnum,
                              second_request, &second_reply, second_status);
  if (*second_status == RPC_S_OK)
    *second_status = Decode(Pass::kReplyRead, second_reply.data(), second_reply.size(), second);
  if (st != RPC_S_OK) return st;
  return Decode(Pass::kReplyRead, first_reply.data(), first_reply.size(), first);
}

}  // namespace rpc
}  // namespace vxl
