// Proceeded objects: one scan request prepared for running its scan stage and
// its action stage in separate calls.
#include <cstring>

#include "com/remote.h"
#include "engine_probe.h"
#include "guard.h"
#include "scan_turns.h"
#include "service_objects.h"


// Keeps one scan request alive between calls, so that its scan and its action can run separately.
// Init copies the data, loads the two descriptions and builds the agent-side ScanObject, which
// points straight into this object's members. DoScan and DoAction drive it, and the result getters
// read what the stages left in those members. Lock_ serialises these calls, so a result getter
// called during a scan, or during its wait for a turn, waits as well.
constexpr std::uint64_t kAsPath = ~std::uint64_t(0);

using scansvc::Guarded;
using scansvc::kProceededSource;

CVXLProceededObjectObj::~CVXLProceededObjectObj() {
  // The agent side points into the members: it goes first, writing the
  // volume while the request and its description still exist.
  ScanObject.Reset();
}

void* CVXLProceededObjectObj::CastTo(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLProceededObject>())
    return static_cast<IVXLProceededObject*>(this);
  if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  return nullptr;
}

void CVXLProceededObjectObj::Init(BSTR data, std::uint64_t size, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo) {
  std::lock_guard<std::mutex> lk(Lock_);
  Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::Init", [&]() -> HRESULT {
    if (size == kAsPath) {
      DataCopy_ = VXLCORE::BoundedStringCopy(data, true);
    } else {
      const auto* p = reinterpret_cast<const std::uint8_t*>(data);
      // A null BSTR has length 0, so it passes with size 0 alone. A smaller size cuts the copy:
      // size 8 on a 10-byte buffer keeps 8 bytes, while size 12 throws.
      if (size > SysStringByteLen(data)) throw std::runtime_error("The data size exceeds the buffer.");
      DataCopy_.assign(p, p + size);
    }
    // Request borrows the storage of DataCopy_, so DataCopy_ must not change while ScanObject
    // lives.
    Request.Data = DataCopy_.data();
    Request.Size = size;
    VXLCORE::LoadDataInfoFromBSTR(bstrScanDataInfo, ScanDataInfo);
    VXLCORE::LoadDataInfoFromBSTR(bstrDetailDataInfo, DetailDataInfo);
    ExecutedScanning = 0;
    // Attached last: if an earlier step fails, ScanObject stays empty and both stages answer
    // E_FAIL.
    ScanObject.Attach(VXLCORE::CreateProceededObjectImpl(&scansvc::Agent(), &Request, &ScanDataInfo,
                                                         &DetailDataInfo, &ExecutedScanning, &ResultInfo,
                                                         &UpdatedDataInfo));
    return S_OK;
  });
}

STDMETHODIMP CVXLProceededObjectObj::DoScan() {
  std::lock_guard<std::mutex> lk(Lock_);
  return Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::DoScan", [&]() -> HRESULT {
    if (!ScanObject) return E_FAIL;
    // The turn lasts until the lambda returns, so it covers the whole of MakeScan.
    const scansvc::CScanTurn turn(scansvc::TurnAccount(ScanDataInfo),
                                  scansvc::TurnSize(Request.Data, Request.Size, Request.Size == kAsPath));
    // Nothing has run yet, so the caller can call DoScan again on the same object.
    if (!turn.held()) return vxl::com::RPC_E_SERVERCALL_RETRYLATER;
    // A scan that failed for want of room, or because the engine does not answer, says so,
    // as a data request does: its caller tells its client to try again.
    scansvc::CheckFoundNoRoom();
    scansvc::CheckMetSilentEngine();
    const HRESULT hr = ScanObject->MakeScan();
    // Only a plain E_FAIL is looked into; other codes, such as E_ABORT, pass unchanged. Lack of
    // room is asked about first and wins over a silent engine.
    if (hr != E_FAIL) return hr;
    if (scansvc::CheckFoundNoRoom()) return VXL_E_NO_ROOM;
    if (scansvc::CheckMetSilentEngine() || !scansvc::EngineAnswers()) return VXL_E_ENGINE_UNAVAILABLE;
    return hr;
  });
}

// Works on the results MakeScan left in the agent-side object, so DoScan has to come first. It
// takes no scan turn.
STDMETHODIMP CVXLProceededObjectObj::DoAction() {
  std::lock_guard<std::mutex> lk(Lock_);
  return Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::DoAction", [&]() -> HRESULT {
    if (!ScanObject) return E_FAIL;
    return ScanObject->MakeAction();
  });
}

STDMETHODIMP CVXLProceededObjectObj::GetExecutedScanning(UINT* puiExecutedScanning) {
  if (!puiExecutedScanning) return E_POINTER;
  std::lock_guard<std::mutex> lk(Lock_);
  return Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::GetExecutedScanning", [&]() -> HRESULT {
    *puiExecutedScanning = ExecutedScanning;
    return S_OK;
  });
}

STDMETHODIMP CVXLProceededObjectObj::GetResultInfo(BSTR* pbstrResultInfo) {
  if (!pbstrResultInfo) return E_POINTER;
  std::lock_guard<std::mutex> lk(Lock_);
  return Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::GetResultInfo", [&]() -> HRESULT {
    *pbstrResultInfo = VXLCORE::SaveDataInfoToBSTR(ResultInfo);
    return S_OK;
  });
}

STDMETHODIMP CVXLProceededObjectObj::GetChangedData(BSTR* pbstrChangedData) {
  if (!pbstrChangedData) return E_POINTER;
  std::lock_guard<std::mutex> lk(Lock_);
  return Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::GetChangedData", [&]() -> HRESULT {
    // Having no changes is a success that leaves the caller's BSTR as it was, so the caller must
    // pass in null or a valid BSTR.
    if (Request.ChangedData.empty()) return S_OK;
    BSTR b = SysAllocStringByteLen(reinterpret_cast<const char*>(Request.ChangedData.data()),
                                   static_cast<UINT>(Request.ChangedData.size()));
    if (!b) return E_OUTOFMEMORY;
    if (*pbstrChangedData) SysFreeString(*pbstrChangedData);
    *pbstrChangedData = b;
    return S_OK;
  });
}

STDMETHODIMP CVXLProceededObjectObj::GetUpdatedDataInfo(BSTR* pbstrUpdatedDataInfo) {
  if (!pbstrUpdatedDataInfo) return E_POINTER;
  std::lock_guard<std::mutex> lk(Lock_);
  return Guarded(kProceededSource, __LINE__, u"CVXLProceededObjectObj::GetUpdatedDataInfo", [&]() -> HRESULT {
    *pbstrUpdatedDataInfo = VXLCORE::SaveDataInfoToBSTR(UpdatedDataInfo);
    return S_OK;
  });
}

// The ID is the object's own address, unique just among the objects alive in this process. No
// member is read, so it needs no Lock_ and answers during a scan.
STDMETHODIMP CVXLProceededObjectObj::GetObjectID(ULONGLONG* puiID) {
  if (!puiID) return E_POINTER;
  return Guarded(
      kProceededSource, __LINE__, u"CVXLProceededObjectObj::GetObjectID",
      [&]() -> HRESULT {
        *puiID = static_cast<ULONGLONG>(reinterpret_cast<std::uintptr_t>(static_cast<IVXLProceededObject*>(this)));
        return S_OK;
      },
      false);
}

STDMETHODIMP CVXLProceededObjectObj::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == vxl::com::IidOf<IVXLProceededObject>() ? S_OK : S_FALSE;
}
