// The COM objects of the scanning service: CVXLScanServiceObj (class
// VXLScanService) and the prepared scan objects it hands out
// (CVXLProceededObjectObj over the agent-side VXLCORE::CVXLProceededObjectImpl).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qvn/refcounter.h"
#include "records/data_info.h"
#include "scanservice/scan_agent.h"
#include "scanservice/scan_service.h"
#include "support/component_holder.h"
#include "support/kvd_ptr.h"

#include "proceeded_impl.h"

#include "arguments.h"

// Carries one scan request from creation to its results, and declares the service object that
// creates and runs such requests. Init fills a prepared object, DoScan and DoAction advance it,
// and the getters read what the stages have left so far, so they can be called at any point
// between. The service offers the same work in two shapes: one-shot calls on a buffer or file that
// write their outputs directly, and prepared objects that a caller drives stage by stage or passes
// back with a callback client. Returned strings belong to the caller.
class CVXLProceededObjectObj : public vxl::com::DualImpl<IVXLProceededObject>, public ISupportErrorInfo {
 public:
  CVXLProceededObjectObj() = default;
  // Runs on the thread that drops the last reference, which can happen while the agent is shutting
  // down or after it has.
  ~CVXLProceededObjectObj();
  void* CastTo(REFIID riid);

  // Copies the data and reads the two request records; failures are logged
  // and leave the object broken (its stages fail, its getters answer).
  void Init(BSTR data, std::uint64_t size, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo);

  STDMETHODIMP DoScan() override;
  STDMETHODIMP DoAction() override;
  STDMETHODIMP GetExecutedScanning(UINT* puiExecutedScanning) override;
  STDMETHODIMP GetResultInfo(BSTR* pbstrResultInfo) override;
  // Leaves the caller's pointer as it was when nothing has changed, so the caller must set it to
  // null first to tell the two cases apart.
  STDMETHODIMP GetChangedData(BSTR* pbstrChangedData) override;
  STDMETHODIMP GetUpdatedDataInfo(BSTR* pbstrUpdatedDataInfo) override;
  STDMETHODIMP GetObjectID(ULONGLONG* puiID) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  // Serialises the methods: a caller using the object while a queued run
  // drives it must not see or make half-written records.
  std::mutex Lock_;
  CKVDPtr<VXLCORE::CVXLProceededObject> ScanObject;
  VXLCORE::DataObject Request;
  // An own copy, since the caller may free its string once the object is made, well before the
  // scan runs.
  std::vector<std::uint8_t> DataCopy_;
  VXLCORE::ScanDataInfo ScanDataInfo;
  VXLCORE::DetailDataInfo DetailDataInfo;
  std::uint32_t ExecutedScanning = 0;
  VXLCORE::ProceedResultInfo ResultInfo;
  VXLCORE::UpdatedDataInfo UpdatedDataInfo;
};

class CVXLScanServiceObj : public vxl::com::DualImpl<IVXLComponent>,
                           public vxl::com::DualImpl<IVXLScanService>,
                           public ISupportErrorInfo {
 public:
  CVXLScanServiceObj();
  ~CVXLScanServiceObj();
  // IUnknown is reachable through several bases, so one path must be chosen for good: COM identity
  // needs the same IUnknown pointer on each query.
  void* CastTo(REFIID riid);

  STDMETHODIMP Initialize() override { return S_OK; }
  STDMETHODIMP ShutDown() override { return S_OK; }

  // bIsUnicode means wide only when it equals VARIANT_TRUE (-1); a value of 1 is read as narrow
  // bytes.
  STDMETHODIMP CheckURL(BSTR bstrURL, VARIANT_BOOL bIsUnicode, BSTR bstrRemoteIP, BSTR bstrClient, BSTR bstrServer,
                        UINT* puiScanAction) override;
  STDMETHODIMP ProceedDataInBuff(BSTR bstrData, BSTR* pbstrChangedData, BSTR bstrScanDataInfo,
                                 BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                                 BSTR* pbstrUpdatedDataInfo) override;
  STDMETHODIMP ProceedDataInFile(BSTR bstrFile, BSTR* pbstrChangedFileBody, BSTR bstrScanDataInfo,
                                 BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                                 BSTR* pbstrUpdatedDataInfo) override;
  // A malformed record still yields S_OK and an object here; the failure shows later, as E_FAIL
  // from its stages.
  STDMETHODIMP CreateProceededObjectFromBuff(BSTR bstrData, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                             IVXLProceededObject** ppObject) override;
  STDMETHODIMP CreateProceededObjectFromFile(BSTR bstrFile, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                             IVXLProceededObject** ppObject) override;
  STDMETHODIMP ProceedObjectSync(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                 VARIANT_BOOL bScanOnly) override;
  STDMETHODIMP ProceedObjectAsync(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                  VARIANT_BOOL bScanOnly) override;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  HRESULT InternalProceedData(BSTR data, bool isFile, BSTR* pbstrChangedData, BSTR bstrScanDataInfo,
                              BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                              BSTR* pbstrUpdatedDataInfo);
  HRESULT InternalCreateProceededObject(BSTR data, bool isFile, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                        IVXLProceededObject** ppObject);

  impl::CComponentPtrHolder<IVXLRequestsQueue> RequestsQueueClient;
  BSTR ClassId_ = nullptr;  // "{4A26CCE9-C556-47CB-8CB6-393731BA622B}"
};

// The class factory of VXLScanService (a new object per CreateInstance).
HRESULT CreateScanServiceFactory(IUnknown** factory);
