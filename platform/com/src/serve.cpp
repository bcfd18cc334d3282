/*
 * Decodes one request from a peer, carries it out on an exported object or a registered class, and
 * sends back a reply that starts with an HRESULT. Serve picks the handler by message kind. Calls,
 * queries, name lookups and added references find their target with FindExport and release that
 * lookup reference before they reply, while a claim edits the export table directly under its
 * mutex. ServeCall carries values both ways: it decodes the arguments, invokes the method and
 * writes the by-reference values back. A release gets no reply.
 */
#include "serve.h"

#include <mutex>
#include <vector>

#include "exports.h"
#include "internal.h"
#include "orb.h"
#include "refs.h"

namespace vxl {
namespace com {
namespace remoting {

void Reply(const ConnPtr& c, uint64_t call, HRESULT hr, const std::string& rest) {
  // `rest` follows the result code with no length of its own, so the receiver must know its layout
  // from the kind of request it sent.
  Writer w;
  w.I32(hr);
  w.Raw(rest.data(), rest.size());
  c->Send(wire::kReply, call, w.buf());
}

namespace {

// A reply over the message limit fails its call alone (the receiver would drop
// the whole connection over it).
bool FitsMessage(const Writer& w) { return !wire::OverMessageLimit(9 + static_cast<uint64_t>(w.size())); }

// Whether releasing a call's values after its reply runs none of an object's own
// code: no interface pointers, nor arrays or variants that may hold one.
bool PlainValues(const wire::CallFrame& f) {
  for (const wire::ArgSlot& a : f.args) {
    // The value of a by-reference argument sits in the holder. Its arg.vt still carries VT_BYREF,
    // which would match no case here and make every such argument count as not plain.
    switch (a.byref() ? a.holder.vt : a.arg.vt) {
      case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_BSTR: case VT_ERROR: case VT_BOOL:
      case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        continue;
      default:
        return false;
    }
  }
  return true;
}

void ServeCall(const ConnPtr& c, uint64_t call, Reader& r) {
  ConnRefs refs(c);
  wire::CallFrame f;
  HRESULT hr = wire::ReadCall(r, &f, &refs);
  if (FAILED(hr)) {
    // The four zero bytes are a count of no by-reference values, the same layout as the U32(0) in
    // the failure reply at the end.
    Reply(c, call, hr, std::string(4, '\0'));
    return;
  }
  IUnknown* obj = FindExport(f.object);
  if (!obj) {
    Reply(c, call, CO_E_OBJNOTCONNECTED, std::string(4, '\0'));
    return;
  }
  IDispatch* disp = nullptr;
  // IUnknown is refused up front, because the pointer obtained here is used as an IDispatch.
  hr = (f.iid == IID_IUnknown) ? E_NOINTERFACE
                               : obj->QueryInterface(f.iid, reinterpret_cast<void**>(&disp));
  obj->Release();
  if (FAILED(hr) || !disp) {
    Reply(c, call, FAILED(hr) ? hr : E_NOINTERFACE, std::string(4, '\0'));
    return;
  }
  std::vector<VARIANT> args(f.args.size());
  // A bitwise copy: the slots in f go on owning the strings and pointers, so args must not be
  // cleared, or each value would be released twice. By-reference entries still point into f, which
  // is where the method's results land.
  for (size_t i = 0; i < f.args.size(); ++i) args[i] = f.args[i].arg;
  DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  hr = disp->Invoke(f.dispid, IID_NULL, 0, f.flags ? f.flags : DISPATCH_METHOD, &p, nullptr,
                    nullptr, nullptr);
  disp->Release();
  // The reply is built in one buffer: the result code first, patched at the end.
  Writer out;
  out.I32(hr);
  uint32_t nout = 0;
  HRESULT enc = S_OK;
  if (SUCCEEDED(hr)) {
    // The count goes ahead of the values: with three arguments, two of them by reference, the
    // reply is hr, 2, value, value.
    for (auto& a : f.args)
      if (a.byref()) ++nout;
    out.U32(nout);
    for (auto& a : f.args) {
      if (!a.byref()) continue;
      enc = wire::WriteByrefValue(out, a.arg, &refs);
      if (FAILED(enc)) break;
    }
  }
  if (SUCCEEDED(enc) && SUCCEEDED(hr) && !FitsMessage(out)) enc = E_OUTOFMEMORY;
  if (FAILED(enc) || FAILED(hr) || !PlainValues(f)) Connection::TakeBackAfterReply();
  if (FAILED(enc) || FAILED(hr)) {
    // The references the reply's values took for the peer are given back.
    refs.Undo();
    // A fresh writer, since out may already hold the success code, the count and some of the
    // values.
    Writer none;
    none.I32(FAILED(hr) ? hr : enc);
    none.U32(0);
    c->Send(wire::kReply, call, none.buf());
  } else {
    c->Send(wire::kReply, call, out);
  }
}

void ServeQuery(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0;
  IID iid{};
  if (!r.U64(&object) || !r.Guid(&iid)) return Reply(c, call, RPC_E_INVALID_DATA);
  IUnknown* obj = FindExport(object);
  if (!obj) return Reply(c, call, CO_E_OBJNOTCONNECTED);
  HRESULT hr = E_NOINTERFACE;
  // IID_NULL skips the query: E_NOINTERFACE then says that the object is still exported, where
  // CO_E_OBJNOTCONNECTED would say that it is not.
  if (iid != IID_NULL) {
    void* q = nullptr;
    hr = obj->QueryInterface(iid, &q);
    if (SUCCEEDED(hr) && q) static_cast<IUnknown*>(q)->Release();
  }
  obj->Release();
  Reply(c, call, hr);
}

void ServeNames(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0;
  IID iid{};
  uint32_t count = 0;
  if (!r.U64(&object) || !r.Guid(&iid) || !r.U32(&count) || count == 0 || count > 64)
    return Reply(c, call, RPC_E_INVALID_DATA);
  // Both vectors get their full size before the loop. ptrs points into the strings of names, and a
  // reallocation would leave those pointers dangling.
  std::vector<std::u16string> names(count);
  std::vector<LPOLESTR> ptrs(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string b;
    // Names travel as UTF-16, so an odd byte count cannot be whole units. 1024 bytes allow 512 of
    // them.
    if (!r.Str(&b, 1024) || (b.size() & 1)) return Reply(c, call, RPC_E_INVALID_DATA);
    names[i].assign(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
    ptrs[i] = &names[i][0];
  }
  IUnknown* obj = FindExport(object);
  if (!obj) return Reply(c, call, CO_E_OBJNOTCONNECTED);
  IDispatch* disp = nullptr;
  HRESULT hr = obj->QueryInterface(iid == IID_IUnknown ? IID_IDispatch : iid,
                                   reinterpret_cast<void**>(&disp));
  obj->Release();
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  if (SUCCEEDED(hr)) {
    hr = disp->GetIDsOfNames(IID_NULL, ptrs.data(), count, 0, ids.data());
    disp->Release();
  }
  Writer w;
  for (DISPID d : ids) w.I32(d);
  Reply(c, call, hr, w.buf());
}

void ServeActivate(const ConnPtr& c, uint64_t call, Reader& r) {
  CLSID clsid{};
  IID iid{};
  if (!r.Guid(&clsid) || !r.Guid(&iid)) return Reply(c, call, RPC_E_INVALID_DATA);
  IUnknown* obj = nullptr;
  HRESULT hr = internal::CreateFromRegisteredClass(clsid, iid, &obj);
  if (FAILED(hr)) return Reply(c, call, hr);
  ConnRefs refs(c);
  Writer w;
  hr = refs.WriteRef(w, obj);
  obj->Release();
  Reply(c, call, hr, SUCCEEDED(hr) ? w.buf() : std::string());
}

void ServeAddRef(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0;
  uint32_t n = 0;
  if (!r.U64(&object) || !r.U32(&n) || n == 0) return Reply(c, call, RPC_E_INVALID_DATA);
  IUnknown* obj = FindExport(object);
  if (!obj) return Reply(c, call, CO_E_OBJNOTCONNECTED);
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    uint64_t id = 0;
    hr = AddExportRef(c, obj, &id);
  }
  obj->Release();
  Reply(c, call, hr);
}

void ServeClaim(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0, from = 0;
  if (!r.U64(&object) || !r.U64(&from)) return Reply(c, call, RPC_E_INVALID_DATA);
  Orb& g = G();
  HRESULT hr = CO_E_OBJNOTCONNECTED;
  {
    // One lock covers both steps, so the total never drops while a count moves from connection
    // `from` to this one. If `from` holds 2 and this one none, they end with 1 and 1; an entry
    // that reaches 0 is erased.
    std::lock_guard<std::mutex> lk(g.ex_mu);
    auto it = g.exports.find(object);
    if (it != g.exports.end() && !c->dead()) {
      auto rf = it->second.refs.find(from);
      if (rf != it->second.refs.end() && rf->second > 0) {
        if (--rf->second == 0) it->second.refs.erase(rf);
        it->second.refs[c->id()]++;
        hr = S_OK;
      }
    }
  }
  Reply(c, call, hr);
}

}  // namespace

void Serve(const ConnPtr& c, uint8_t kind, uint64_t call, Frame& body, size_t off) {
  Reader r(body.data() + off, body.size() - off);
  // Through the donor, ReadBstr can have a large string made from the frame itself. Both must
  // outlive the handler that uses r.
  FrameDonor donor(body);
  r.SetDonor(&donor);
  switch (kind) {
    case wire::kCall: return ServeCall(c, call, r);
    case wire::kQuery: return ServeQuery(c, call, r);
    case wire::kNames: return ServeNames(c, call, r);
    case wire::kActivate: return ServeActivate(c, call, r);
    case wire::kAddRef: return ServeAddRef(c, call, r);
    case wire::kClaim: return ServeClaim(c, call, r);
    case wire::kRelease: {
      uint64_t object = 0;
      uint32_t n = 0;
      if (r.U64(&object) && r.U32(&n)) DropExportRefs(object, c->id(), n);
      return;
    }
    default:
      return;
  }
}

}  // namespace remoting
}  // namespace com
}  // namespace vxl
