// Random notification orders, response pieces and server variables at the handlers (not
// connected to a store: every setting read fails, as a mistyped setting does).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "com/object.h"
#include "fake_context.h"
#include "records/data_info.h"
#include "scanner.h"
#include "webgate.h"

namespace {

// Each answer depends only on the length of what is passed in and no state is kept, so a given
// input meets the same scan results whenever it is replayed.
class CleanScan : public vxl::com::DualImpl<IVXLScanService> {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLScanService>())
      return static_cast<IVXLScanService*>(this);
    return nullptr;
  }
  // The action is set even when the call fails: 22 bytes give action 6 with E_ABORT, while 14
  // bytes give action 5 with S_OK.
  STDMETHODIMP CheckURL(BSTR url, VARIANT_BOOL, BSTR, BSTR, BSTR, UINT* action) override {
    const UINT n = SysStringByteLen(url);
    *action = n % 7 == 0 ? 5 : n % 7 == 1 ? 6 : 2;
    return n % 11 == 0 ? E_ABORT : S_OK;
  }
  STDMETHODIMP ProceedDataInBuff(BSTR data, BSTR*, BSTR, BSTR, UINT* executed, BSTR* result, BSTR*) override {
    const UINT n = SysStringByteLen(data);
    // An empty buffer fails too, since 0 % 13 is 0, and the outputs are then left untouched. Of
    // the rest, lengths divisible by 5 are infected, such as 10.
    if (n % 13 == 0) return E_FAIL;
    VXLCORE::ProceedResultInfo r;
    r.SetValue<VXLCORE::prpFilterResult>(QVN::Clean);
    r.SetValue<VXLCORE::prpVirusResult>(n % 5 == 0 ? QVN::Infected : QVN::Clean);
    *executed = 10;
    *result = VXLCORE::SaveDataInfoToBSTR(r);
    return S_OK;
  }
  STDMETHODIMP ProceedDataInFile(BSTR, BSTR*, BSTR, BSTR, UINT*, BSTR*, BSTR*) override { return E_FAIL; }
  STDMETHODIMP CreateProceededObjectFromBuff(BSTR, BSTR, BSTR, IVXLProceededObject**) override { return E_NOTIMPL; }
  STDMETHODIMP CreateProceededObjectFromFile(BSTR, BSTR, BSTR, IVXLProceededObject**) override { return E_NOTIMPL; }
  STDMETHODIMP ProceedObjectSync(IVXLProceededObject*, IVXLProceedAsyncClient*, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ProceedObjectAsync(IVXLProceededObject*, IVXLProceedAsyncClient*, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
};

// The modulus in the fuzz loop is a literal 9, so it must change along with this list.
const char* const kNames[] = {"URL", "HTTP_PROXY_URI", "HTTP_HOST", "REQUEST_METHOD", "SERVER_PROTOCOL",
                              "ALL_RAW", "REMOTE_ADDR", "LOGON_USER", "IS_INTRA_ARRAY_TRAFFIC"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static IVXLScanService* service = [] {
    auto* s = vxl::com::ComObject<CleanScan>::Create();
    // This reference is not given back, so the service lives as long as the process and its
    // override stays valid for later inputs.
    s->AddRef();
    webgate::SetScanServiceOverride(s);
    return s;
  }();
  (void)service;
  // The handlers are shared by all inputs, while each input gets a new connection.
  static CVxlWebgateImpl handlers;
  FakeConnection c;
  c.vars["REQUEST_METHOD"] = "GET";
  c.vars["URL"] = "http://origin.test/a";
  c.vars["SERVER_PROTOCOL"] = "HTTP/1.1";
  c.vars["ALL_RAW"] = "Host: origin.test\r\n";
  c.vars["REMOTE_ADDR"] = "127.0.0.1";
  std::size_t i = 0;
  // Cuts n to what is left, so i cannot pass size and a piece may come out short or empty.
  auto take = [&](std::size_t n) {
    n = std::min(n, size - i);
    std::string s(reinterpret_cast<const char*>(data) + i, n);
    i += n;
    return s;
  };
  while (i < size) {
    const std::uint8_t op = data[i++];
    // Each step uses two bytes, even when its operation takes no data. The length is a multiple of
    // 4 up to 1,020, or 0 when the input ends after the operation byte.
    const std::size_t len = i < size ? data[i++] * 4u : 0;
    switch (op % 7) {
      // For example op 14 selects this case and name 14 / 7 = 2, HTTP_HOST.
      case 0: c.vars[kNames[(op / 7) % 9]] = take(len); break;
      case 1: handlers.OnRequest(&c.pfc); break;
      case 2: handlers.OnWebRequest(&c.pfc); break;
      case 3: {
        std::string piece = take(len);
        // The extra byte gives even an empty piece an address to point to. It counts in the buffer
        // size but not in the data size.
        piece.push_back(0);
        HTTP_FILTER_RAW_DATA raw{&piece[0], static_cast<DWORD>(piece.size() - 1), static_cast<DWORD>(piece.size()),
                                 0};
        handlers.OnResponse(&c.pfc, &raw);
        break;
      }
      case 4: handlers.OnEofResponse(&c.pfc); break;
      case 5: handlers.OnEofSession(&c.pfc); break;
      case 6: c.written.clear(); break;
    }
  }
  // Ends the session even if the input never did, so nothing stays attached to a connection about
  // to be destroyed. It may be the second such call for it.
  handlers.OnEofSession(&c.pfc);
  return 0;
}
