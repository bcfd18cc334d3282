// quarstore: the quarantine component's COM object and module.
#include "quarantine/interfaces.h"
#include "quarantine_impl.h"
#include "shell/requests_queue.h"

namespace {

const char16_t kSource[] = u".\\VXLQuarantine.cpp";

// Failures pass unchanged and other values become S_OK. FAILED looks at the sign, so a positive
// value such as 1 is no failure.
HRESULT SyncResult(HRESULT hr) { return FAILED(hr) ? hr : S_OK; }

// The synchronous method does the move within the call; the asynchronous one only prepares it and
// queues the same eight arguments.
class CVXLQuarantineObj : public vxlshell::CComponentObject<IVXLQuarantine, CVXLQuarantineImpl> {
 public:
  CVXLQuarantineObj() : storage_(CLSID_VXLFileStorage) {}

  STDMETHODIMP MoveToQuarantineSync(BSTR bstrApplicationName, BSTR bstrShowName, BSTR bstrDataSource,
                                    BSTR bstrDataDestination, BSTR bstrProtocolName, BSTR bstrViruses,
                                    BSTR bstrData, VARIANT_BOOL bAsFile) override {
    using namespace vxlshell;
    try {
      // The application name is narrow text in a byte BSTR, hence its own conversion. The data
      // goes on unconverted, because its byte length matters for a buffer. Only VARIANT_TRUE (-1)
      // means a file; 1 is taken as a buffer.
      return SyncResult(impl().MoveToQuarantine(
          NarrowFromBstr(bstrApplicationName), WideFromBstr(bstrShowName), Utf8FromWide(WideFromBstr(bstrDataSource)),
          Utf8FromWide(WideFromBstr(bstrDataDestination)), Utf8FromWide(WideFromBstr(bstrProtocolName)),
          WideFromBstr(bstrViruses), bstrData, bAsFile == VARIANT_TRUE));
    } catch (...) {
      // The conversions run before the try block inside MoveToQuarantine, so what they throw must
      // be caught here, as no exception may leave a COM method.
      return E_FAIL;
    }
  }

  // Queued on the pool: a storage file gets one more reference first, which
  // the queued move gives back.
  STDMETHODIMP MoveToQuarantineAsync(BSTR bstrApplicationName, BSTR bstrShowName, BSTR bstrDataSource,
                                     BSTR bstrDataDestination, BSTR bstrProtocolName, BSTR bstrViruses,
                                     BSTR bstrData, VARIANT_BOOL bAsFile) override {
    using namespace vxlshell;
    try {
      const bool as_file = bAsFile == VARIANT_TRUE;
      if (as_file) {
        IVXLFileStorage* fs = nullptr;
        try {
          fs = storage_.GetComponent();
        } catch (...) {
          fs = nullptr;  // the storage cannot be asked: no reference is taken
        }
        VARIANT_BOOL known = VARIANT_FALSE;
        if (fs && fs->IsFileExisted(bstrData, &known) == S_OK && known == VARIANT_TRUE) {
          // Without this reference the creator could remove the file before the queued move reads
          // it. If it cannot be taken, nothing is queued.
          HRESULT hr = fs->AddRefToFile(bstrData);
          if (FAILED(hr)) return hr;
          // Noted before queueing: a pool thread could otherwise finish the move first, find no
          // count and leave the storage reference in place.
          impl().NoteReference(WideFromBstr(bstrData));
        }
      }
      QueueSyncCall(queue_, CLSID_VXLQuarantine, itRandom, rpNormal,
                    {BstrArg(bstrApplicationName), BstrArg(bstrShowName), BstrArg(bstrDataSource),
                     BstrArg(bstrDataDestination), BstrArg(bstrProtocolName), BstrArg(bstrViruses),
                     BstrArg(bstrData), BoolArg(as_file ? VARIANT_TRUE : VARIANT_FALSE)});
      // S_OK means the move was queued; how it ends is not reported to this caller.
      return S_OK;
    } catch (...) {
      return LogCurrentException(kSource, __LINE__);
    }
  }

 private:
  impl::CComponentPtrHolder<IVXLFileStorage> storage_;
  vxlshell::CRequestsQueueHolder queue_;
};

const vxlshell::ComponentClass& QuarantineClass() {
  static const vxlshell::ComponentClass c{CLSID_VXLQuarantine,
                                          APPID_VXLQuarantine,
                                          u"quarstore",
                                          u"VXLQuarantine Class",
                                          u"VXLQuarantine.VXLQuarantine.1",
                                          u"VXLQuarantine.VXLQuarantine",
                                          LIBID_VXLQuarantineLib};
  return c;
}

}  // namespace

VXL_COMPONENT_MODULE(CVXLQuarantineObj, QuarantineClass)
