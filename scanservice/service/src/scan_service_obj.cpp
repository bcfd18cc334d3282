// CVXLScanServiceObj: the door through which the filters hand URLs, buffers
// and files to the scan agent, and which makes and runs proceeded objects.
#include <sys/stat.h>

#include <cstring>
#include <locale>
#include <stdexcept>

#include "com/guid.h"
#include "com/remote.h"
#include "engine_probe.h"
#include "guard.h"
#include "scan_turns.h"
#include "service_objects.h"
#include "support/request_container.h"
#include "support/string_helpers.h"

using scansvc::Agent;
using scansvc::Guarded;
using scansvc::kObjSource;

namespace {

// Turns the filters' BSTR arguments into the agent's records, runs the agent on them and hands the
// results back. A URL, buffer or file can go through in one call, by way of Proceed, or a buffer
// or file can become a proceeded object whose stages run later, directly in ProceedObjectSync or
// through the requests queue from ProceedObjectAsync. The request methods pass Gate before they
// look at their arguments, so a service that is not ready answers E_ABORT even to a null pointer.
// In the one-call methods the output parameters are written after the agent has succeeded, so a
// failed call leaves them untouched.
constexpr std::uint64_t kAsPath = ~std::uint64_t(0);

// Each method asks the agent first; a call it turns away writes nothing and
// opens no trace scope. It never waits for a start or a stop.
HRESULT Gate() {
  VXLCORE::CVXLScanAgentImpl& agent = Agent();
  // Success lets the request in and E_ABORT turns it away at once. Any other failure is settled by
  // IsReadyToProceedInternal, so callers see no code but S_OK or E_ABORT.
  const HRESULT hr = agent.IsReadyToProceedExternal();
  if (SUCCEEDED(hr)) return S_OK;
  if (hr == E_ABORT) return E_ABORT;
  return agent.IsReadyToProceedInternal() ? S_OK : E_ABORT;
}

// The agent's run; a request that passed the gate while the agent left its
// running state answers E_ABORT, not success with nothing scanned. One that failed
// because the engine does not answer says so (VXL_E_ENGINE_UNAVAILABLE), so that the
// caller can tell its client to try again rather than that the object is bad; so does one
// that failed for want of room (VXL_E_NO_ROOM).
HRESULT Proceed(VXLCORE::DataObject& data, const VXLCORE::ScanDataInfo& info, const VXLCORE::DetailDataInfo& details,
                std::uint32_t& executed, VXLCORE::ProceedResultInfo& results, VXLCORE::UpdatedDataInfo& updated) {
  bool notReady = false;
  // Asked before the run with the answers dropped, so that the same questions after a failure
  // speak of this run and not of an earlier one.
  scansvc::CheckFoundNoRoom();
  scansvc::CheckMetSilentEngine();
  const bool ok = Agent().ProceedData(data, info, details, executed, results, updated, &notReady);
  if (notReady) return E_ABORT;
  if (!ok) {
    // Room is asked about before the engine, so a run that met both troubles is reported as
    // VXL_E_NO_ROOM.
    if (scansvc::CheckFoundNoRoom()) {
      scansvc::LogError(kObjSource, __LINE__,
                        u"CVXLScanServiceObj: the data can not be proceeded: there is no room for its temporary scan "
                        u"file; code 0x80070070.");
      return VXL_E_NO_ROOM;
    }
    if (scansvc::CheckMetSilentEngine() || !scansvc::EngineAnswers()) {
      scansvc::LogError(kObjSource, __LINE__,
                        u"CVXLScanServiceObj: the data can not be proceeded: the scanning engine does not answer; code "
                        u"0x80070426.");
      return VXL_E_ENGINE_UNAVAILABLE;
    }
    scansvc::LogError(kObjSource, __LINE__, u"CVXLScanServiceObj: the data can not be proceeded; code 0x80004005.");
    HRX hr = E_FAIL;
  }
  return S_OK;
}

// The path of a file request must name a regular file: anything else (a
// FIFO, a device, a folder) is refused without being opened.
void RequireRegularFile(const std::vector<std::uint8_t>& wide) {
  // The path is read up to its first NUL, so the vector must hold terminated UTF-16. A missing
  // file fails the same check as a folder does, and stat follows symbolic links, so the link's
  // target decides.
  std::u16string path(reinterpret_cast<const char16_t*>(wide.data()));
  struct stat st {};
  if (path.empty() || ::stat(vxl::ToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("The file to scan is not a regular file.");
}

// The user's default locale, as the conversion facet of the empty name; the classic one
// where the environment names none the system has. Made once: the environment it comes from
// is the process's own, and making it reads the locale's files again (a dozen of them).
const std::locale& UserLocale() {
  // The language makes this initialisation run once even when several threads arrive together: the
  // others wait for the first. The catch matters because std::locale throws runtime_error for an
  // unknown name, which would otherwise fail each narrow URL.
  static const std::locale loc = [] {
    try {
      return std::locale("");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return loc;
}

std::u16string WidenUrl(const char* narrow) { return QVN::StringHelpers::ConvertToWide(narrow, UserLocale()); }

}  // namespace

CVXLScanServiceObj::CVXLScanServiceObj() : RequestsQueueClient(CLSID_VXLRequestsQueue) {
  ClassId_ = vxl::com::BstrFromString(vxl::com::GuidToWString(CLSID_VXLScanService));
  // ClassId_ goes into each request that ProceedObjectAsync queues, so an object without it must
  // not come into being.
  if (!ClassId_) throw std::bad_alloc();
}

CVXLScanServiceObj::~CVXLScanServiceObj() {
  RequestsQueueClient.ReleaseAll();
  SysFreeString(ClassId_);
}

void* CVXLScanServiceObj::CastTo(REFIID riid) {
  // IUnknown has to resolve to one fixed pointer, because COM clients compare it to tell whether
  // two references name the same object. The IVXLComponent base is that pointer here, while
  // IDispatch goes through IVXLScanService.
  if (riid == IID_IUnknown || riid == vxl::com::IidOf<IVXLComponent>()) return static_cast<IVXLComponent*>(this);
  if (riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLScanService>())
    return static_cast<IVXLScanService*>(this);
  if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
  return nullptr;
}

STDMETHODIMP CVXLScanServiceObj::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == vxl::com::IidOf<IVXLScanService>() ? S_OK : S_FALSE;
}

// Runs one URL through the agent in the caller's thread. Unlike the data requests it takes no scan
// turn, so it does not wait behind queued scans.
STDMETHODIMP CVXLScanServiceObj::CheckURL(BSTR bstrURL, VARIANT_BOOL bIsUnicode, BSTR bstrRemoteIP, BSTR bstrClient,
                                          BSTR bstrServer, UINT* puiScanAction) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  if (!puiScanAction) return E_POINTER;
  return Guarded(kObjSource, __LINE__, u"CVXLScanServiceObj::CheckURL", [&]() -> HRESULT {
    using namespace VXLCORE;
    // Only VARIANT_TRUE, which is -1, means UTF-16; a flag of 1 is read as narrow text.
    const bool unicode = bIsUnicode == VARIANT_TRUE;
    // data.Data points into this copy, so it has to outlive the Proceed call.
    const std::vector<std::uint8_t> url = BoundedStringCopy(bstrURL, unicode);
    DataObject data;
    data.Data = url.data();
    data.Size = kAsPath;
    const UINT ipBytes = SysStringByteLen(bstrRemoteIP);
    // The remote address reaches the agent through ChangedData, which serves as an input here. It
    // is copied byte for byte from 16 bytes up: 15 bytes leave ChangedData empty, 16 or 40 are
    // taken whole.
    if (ipBytes >= 16) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bstrRemoteIP);
      data.ChangedData.assign(p, p + ipBytes);
    }
    ScanDataInfo info;
    info.SetValue<sdpDataType>(static_cast<DataTypeValue>(0));
    // Source and destination follow the direction of the download: the server is where the data
    // comes from and the client is where it goes.
    info.SetValue<sdpDataSource>(vxl::com::BstrToString(bstrServer));
    info.SetValue<sdpDataDestination>(vxl::com::BstrToString(bstrClient));
    info.SetValue<sdpTransProtocolName>(std::u16string(u"HTTP"));
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(1));
    DetailDataInfo details;
    details.SetValue<ddpUrlIsUnicode>(unicode);
    details.SetValue<ddpUrl>(unicode ? std::u16string(reinterpret_cast<const char16_t*>(url.data()))
                                     : WidenUrl(reinterpret_cast<const char*>(url.data())));
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    std::uint32_t executed = 0;
    const HRESULT hr = Proceed(data, info, details, executed, results, updated);
    if (FAILED(hr)) return hr;
    // 2 is the answer unless executed is exactly 1. The test is for equality, not for a bit, so 0
    // and 3 both give 2, and prpUrlAction is not read for them.
    UINT action = 2;
    if (executed == 1) action = static_cast<UINT>(results.GetValue<prpUrlAction>());
    *puiScanAction = action;
    return S_OK;
  });
}

// Shared body of the two one-call data methods, which have already passed Gate. The order is: load
// the records, check the file, wait for a turn, run the agent, encode every result, and then write
// the outputs.
HRESULT CVXLScanServiceObj::InternalProceedData(BSTR source, bool isFile, BSTR* pbstrChangedData,
                                                BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                                UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                                                BSTR* pbstrUpdatedDataInfo) {
  if (!pbstrChangedData || !puiExecutedScanning || !pbstrResultInfo || !pbstrUpdatedDataInfo) return E_POINTER;
  return Guarded(kObjSource, __LINE__, u"InternalProceedData", [&]() -> HRESULT {
    using namespace VXLCORE;
    std::vector<std::uint8_t> path;
    DataObject data;
    if (isFile) {
      path = BoundedStringCopy(source, true);
      data.Data = path.data();
      data.Size = kAsPath;
    } else {
      // The buffer is used in place, without a copy, since the BSTR stays valid for the length of
      // this call. A null BSTR counts as 0 bytes, and Data is still given a non-null pointer.
      data.Data = source ? static_cast<const void*>(source) : static_cast<const void*>("");
      data.Size = SysStringByteLen(source);
    }
    ScanDataInfo info;
    DetailDataInfo details;
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    LoadDataInfoFromBSTR(bstrScanDataInfo, info);
    LoadDataInfoFromBSTR(bstrDetailDataInfo, details);
    // Checked before the turn is asked for, so a bad path does not wait in the queue or occupy a
    // worker.
    if (isFile) RequireRegularFile(path);
    // The size decides the queue class. With the default bounds of 1024 KB and 32768 KB, a file of
    // 2 MB is medium. The turn is given back when the lambda ends, by return or by exception.
    const scansvc::CScanTurn turn(scansvc::TurnAccount(info),
                                  scansvc::TurnSize(data.Data, data.Size, isFile));
    if (!turn.held()) return vxl::com::RPC_E_SERVERCALL_RETRYLATER;
    std::uint32_t executed = 0;
    const HRESULT hr = Proceed(data, info, details, executed, results, updated);
    if (FAILED(hr)) return hr;
    BSTR result = SaveDataInfoToBSTR(results);
    BSTR update = nullptr;
    BSTR changed = nullptr;
    // These BSTRs have no owner yet, so an exception must free them by hand. SysFreeString accepts
    // null, which covers a failure before update is set; changed is the last allocation and needs
    // no release here.
    try {
      update = SaveDataInfoToBSTR(updated);
      if (!data.ChangedData.empty()) {
        changed = SysAllocStringByteLen(reinterpret_cast<const char*>(data.ChangedData.data()),
                                        static_cast<UINT>(data.ChangedData.size()));
        if (!changed) throw std::bad_alloc();
      }
    } catch (...) {
      SysFreeString(result);
      SysFreeString(update);
      throw;
    }
    *puiExecutedScanning = executed;
    *pbstrResultInfo = result;
    *pbstrUpdatedDataInfo = update;
    // The old BSTR is freed only once its replacement exists. Without changes the caller's value
    // stays, so it must be null or a valid BSTR on entry.
    if (changed) {
      if (*pbstrChangedData) SysFreeString(*pbstrChangedData);
      *pbstrChangedData = changed;
    }
    return S_OK;
  });
}

// The size is the BSTR's length in bytes, so data with NUL bytes inside is passed whole.
STDMETHODIMP CVXLScanServiceObj::ProceedDataInBuff(BSTR bstrData, BSTR* pbstrChangedData, BSTR bstrScanDataInfo,
                                                   BSTR bstrDetailDataInfo, UINT* puiExecutedScanning,
                                                   BSTR* pbstrResultInfo, BSTR* pbstrUpdatedDataInfo) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  return InternalProceedData(bstrData, false, pbstrChangedData, bstrScanDataInfo, bstrDetailDataInfo,
                             puiExecutedScanning, pbstrResultInfo, pbstrUpdatedDataInfo);
}

// bstrFile carries the path, not the content; a changed body comes back as bytes in
// pbstrChangedFileBody.
STDMETHODIMP CVXLScanServiceObj::ProceedDataInFile(BSTR bstrFile, BSTR* pbstrChangedFileBody, BSTR bstrScanDataInfo,
                                                   BSTR bstrDetailDataInfo, UINT* puiExecutedScanning,
                                                   BSTR* pbstrResultInfo, BSTR* pbstrUpdatedDataInfo) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  return InternalProceedData(bstrFile, true, pbstrChangedFileBody, bstrScanDataInfo, bstrDetailDataInfo,
                             puiExecutedScanning, pbstrResultInfo, pbstrUpdatedDataInfo);
}

// Prepares an object without scanning it, so no turn is taken here; DoScan takes one when the
// stage runs.
HRESULT CVXLScanServiceObj::InternalCreateProceededObject(BSTR source, bool isFile, BSTR bstrScanDataInfo,
                                                          BSTR bstrDetailDataInfo, IVXLProceededObject** ppObject) {
  if (!ppObject) return E_POINTER;
  return Guarded(kObjSource, __LINE__, u"InternalCreateProceededObject", [&]() -> HRESULT {
    if (isFile) RequireRegularFile(VXLCORE::BoundedStringCopy(source, true));
    auto* obj = vxl::com::ComObject<CVXLProceededObjectObj>::Create();
    if (!obj) return E_OUTOFMEMORY;
    // A BSTR's length has 32 bits, so a buffer's size cannot be mistaken for the 64-bit kAsPath
    // mark by which Init tells a path from data.
    obj->Init(source, isFile ? kAsPath : SysStringByteLen(source), bstrScanDataInfo, bstrDetailDataInfo);
    *ppObject = obj;  // the creation's reference is the caller's
    return S_OK;
  });
}

STDMETHODIMP CVXLScanServiceObj::CreateProceededObjectFromBuff(BSTR bstrData, BSTR bstrScanDataInfo,
                                                               BSTR bstrDetailDataInfo,
                                                               IVXLProceededObject** ppObject) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  return InternalCreateProceededObject(bstrData, false, bstrScanDataInfo, bstrDetailDataInfo, ppObject);
}

STDMETHODIMP CVXLScanServiceObj::CreateProceededObjectFromFile(BSTR bstrFile, BSTR bstrScanDataInfo,
                                                               BSTR bstrDetailDataInfo,
                                                               IVXLProceededObject** ppObject) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  return InternalCreateProceededObject(bstrFile, true, bstrScanDataInfo, bstrDetailDataInfo, ppObject);
}

STDMETHODIMP CVXLScanServiceObj::ProceedObjectSync(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                                   VARIANT_BOOL bScanOnly) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  if (!pObject || !pClient) return E_POINTER;
  return Guarded(kObjSource, __LINE__, u"CVXLScanServiceObj::ProceedObjectSync", [&]() -> HRESULT {
    // DoScan takes its own turn. Taking another here would count the request twice, and with a
    // single worker DoScan would wait for a turn that this call holds.
    HRESULT hr = pObject->DoScan();
    if (FAILED(hr)) HRX report = pClient->OnProceedError(hr);
    // A failed scan is reported to the client but is not itself a reason to skip the action stage.
    if (bScanOnly == VARIANT_FALSE) {
      hr = pObject->DoAction();
      if (FAILED(hr)) HRX report = pClient->OnProceedError(hr);
    }
    // Completion means that the stages are over, not that they succeeded; stage failures reach the
    // client through OnProceedError and not through the return value.
    HRX done = pClient->OnProceedComplete(pObject);
    return S_OK;
  });
}

// Packs the arguments as a call of ProceedObjectSync on this class and leaves it to the requests
// queue. Success says that the request was queued and tells nothing of the scan.
STDMETHODIMP CVXLScanServiceObj::ProceedObjectAsync(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                                    VARIANT_BOOL bScanOnly) {
  const HRESULT gate = Gate();
  if (FAILED(gate)) return gate;
  if (!pObject || !pClient) return E_POINTER;
  return Guarded(kObjSource, __LINE__, u"CVXLScanServiceObj::ProceedObjectAsync", [&]() -> HRESULT {
    // Any non-zero flag is scan only, as ProceedObjectSync reads it.
    VARIANT flag;
    VariantInit(&flag);
    flag.vt = VT_BOOL;
    flag.boolVal = bScanOnly != VARIANT_FALSE ? VARIANT_TRUE : VARIANT_FALSE;
    VARIANT object;
    VariantInit(&object);
    object.vt = VT_UNKNOWN;
    // The pointer is borrowed without AddRef, as is the client's below, so these two variants must
    // not be cleared: VariantClear would release references that belong to the caller.
    object.punkVal = pObject;
    VARIANT client;
    VariantInit(&client);
    client.vt = VT_UNKNOWN;
    client.punkVal = pClient;
    VARIANT request;
    VariantInit(&request);
    // Frees the request's contents on every way out, exceptions included. It is declared before
    // the container, so it runs after the container's destructor.
    struct Clear {
      VARIANT* v;
      ~Clear() { VariantClear(v); }
    } clearRequest{&request};
    CRequestContainer container(&request, ClassId_, DISPID_ProceedObjectSync, 3);
    // The order is that of ProceedObjectSync's parameters and has to change together with them.
    for (const VARIANT* arg : {&object, &client, &flag})
      if (container.Used() < container.Capacity()) container.Add(*arg);
    // The pointer is not released here; RequestsQueueClient lets go of what it holds in the
    // destructor's ReleaseAll.
    IVXLRequestsQueue* queue = RequestsQueueClient.GetComponent();
    HRX hr = queue->PutRequest(itRandom, rpHight, request.parray);
    return S_OK;
  });
}

// Named as create_factory in the service's class entry. On failure *factory is left unwritten.
HRESULT CreateScanServiceFactory(IUnknown** factory) {
  if (!factory) return E_POINTER;
  auto* f = vxl::com::ClassFactory<CVXLScanServiceObj>::Create();
  if (!f) return E_OUTOFMEMORY;
  *factory = f;
  return S_OK;
}
