// libisatestfilter.so: the framework with a protocol class of the tests. Every
// buffer passes to the other side, except client lines beginning with
//   WHO     answered with "ip=<internal> ext=<external> user=<user> tags=<read tags seen>"
//   CLOSE   both sockets closed gracefully
#include <string>

#include "framework/filter_module.h"
#include "framework/isa_filter.h"

// {6B0E7F41-2C39-4D55-9A0B-3E1F7C2D8A64}
extern "C" const CLSID CLSID_IsaTestFilter = {0x6B0E7F41, 0x2C39, 0x4D55, {0x9A, 0x0B, 0x3E, 0x1F, 0x7C, 0x2D, 0x8A, 0x64}};

namespace {

// Works from completion to completion: a finished read is written to the other side, and then the
// next read of the same side is asked for. A path that forgets that last step silences its side.
class CTestDataFilterImpl : public isa::CISADataFilterImpl {
 public:
  HRESULT Init() override { return S_OK; }
  HRESULT CompleteAsyncIO(BOOL ok, IFWXIOBuffer* buffer, ULONG_PTR tag) override {
    // Completions of both sides arrive on their own, so the lock makes them take turns; tags_
    // depends on it.
    std::lock_guard<std::recursive_mutex> lk(ProcessingLock());
    try {
      // A failed completion, of a read or a write, ends the connection abortively (TRUE); the ends
      // further down are graceful (FALSE).
      if (!ok || !buffer) {
        CloseSockets(TRUE);
        return S_OK;
      }
      const isa::TagKind kind = isa::KindOfTag(tag);
      // Nothing to do after a write: the next read was asked for when the write was issued.
      if (kind == isa::TagKind::kWriteIn || kind == isa::TagKind::kWriteEx) return S_OK;
      BYTE* p = nullptr;
      DWORD n = 0;
      // Assigning a failure to an HRX throws, so each "hr =" line here is a check that leads to
      // the catch at the end.
      HRX hr = ReadFromIOBuffer(buffer, &p, &n);
      // A read of 0 bytes is the end of that side's stream.
      if (n == 0) {
        CloseSockets(FALSE);
        return S_OK;
      }
      const bool internal = kind == isa::TagKind::kReadIn;
      // Noted before the command is looked at, so the answer to WHO includes the read that brought
      // it: a greeting and then WHO give "4000000000,0".
      tags_ += (tags_.empty() ? "" : ",") + std::to_string(tag);
      const std::string data(reinterpret_cast<char*>(p), n);
      // The word must stand at the very start of a read; a buffer shorter than the word does not
      // match and is passed on.
      if (internal && data.compare(0, 3, "WHO") == 0) {
        const std::string who = "ip=" + getInternalIP() + " ext=" + getExternalIP() + " user=" + getInternalUserName() +
                                " tags=" + tags_ + "\r\n";
        IFWXIOBuffer* b = nullptr;
        hr = WriteToIOBuffer(who.c_str(), &b);
        hr = WriteToIn(b);
        b->Release();
      } else if (internal && data.compare(0, 5, "CLOSE") == 0) {
        CloseSockets(FALSE);
        return S_OK;
      } else {
        hr = internal ? WriteToEx(buffer) : WriteToIn(buffer);
      }
      // Reached after WHO as well as after passed data, so one connection can ask several times.
      hr = internal ? ReadFromIn() : ReadFromEx();
      return S_OK;
    } catch (...) {
      // No exception may leave a COM method, so it is logged and turned into a result code.
      return isa::LogCurrentException(u"TestDataFilter", __LINE__);
    }
  }

 private:
  std::string tags_;
};

using CTestFilter = isa::CISAFilter<isa::CISASessionFilter<isa::CISADataFilter<CTestDataFilterImpl>>, 0xC0000023u>;

// Built on the first call. The registration entry points pass the function's own address along
// too, as an address that lies inside this library.
const isa::FilterModuleInfo& Module() {
  static const isa::FilterModuleInfo m{CLSID_IsaTestFilter,
                                       {0x6B0E7F42, 0x2C39, 0x4D55, {0x9A, 0x0B, 0x3E, 0x1F, 0x7C, 0x2D, 0x8A, 0x64}},
                                       {0x6B0E7F43, 0x2C39, 0x4D55, {0x9A, 0x0B, 0x3E, 0x1F, 0x7C, 0x2D, 0x8A, 0x64}},
                                       u"isatestfilter",
                                       u"IsaTestFilter Class",
                                       u"isatestfilter.IsaTestFilter.1",
                                       u"isatestfilter.IsaTestFilter",
                                       u"isatestfilter 1.0 Type Library",
                                       u"Framework test filter",
                                       u"Passes everything",
                                       u"Tests",
                                       u"1.0",
                                       {FWX_PROTOCOL_POP3_OUTBOUND}};
  return m;
}

}  // namespace

#define VXL_EXPORT extern "C" __attribute__((visibility("default")))

VXL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_IsaTestFilter) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* f = vxl::com::ClassFactory<CTestFilter>::Create();
  if (!f) return E_OUTOFMEMORY;
  // On success the caller holds its own reference from here and the Release drops only the
  // creating one; for an unknown interface that Release ends the factory.
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}
VXL_EXPORT HRESULT DllCanUnloadNow() { return vxl::com::ModuleCanUnload(); }
VXL_EXPORT HRESULT DllRegisterServer() { return isa::RegisterFilterModule(Module(), reinterpret_cast<const void*>(&Module)); }
VXL_EXPORT HRESULT DllUnregisterServer() {
  return isa::UnregisterFilterModule(Module(), reinterpret_cast<const void*>(&Module));
}
