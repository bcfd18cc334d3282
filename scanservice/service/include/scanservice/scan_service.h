// COM interfaces of the scanning service, declared once for vtable callers,
// IDispatch callers and proxies in other processes: the service's own
// IVXLScanService, the prepared scan objects it hands out (IVXLProceededObject)
// and the callback interface of their callers (IVXLProceedAsyncClient).
//
// Scan-data records cross these interfaces as byte BSTRs holding exactly the
// record's archive (VXLCORE::SaveDataInfoToBSTR / LoadDataInfoFromBSTR).
#pragma once

#include "com/activation.h"
#include "com/object.h"
#include "com/remote.h"
#include "hosting/interfaces.h"

// Declares the scanning service's COM contract three times over: as abstract interfaces for vtable
// calls, as dispatch tables for calls by name or number, and as proxies that send each call on by
// number. A caller either has data or a file processed in one call, or has the service create a
// prepared object and hands it to ProceedObjectSync or ProceedObjectAsync with a client that takes
// the callbacks. A method's number must be the same in its dispatch table and its proxy, and
// argument order must match the interface.
struct IVXLProceededObject;
struct IVXLProceedAsyncClient;

// The declaration order fixes the vtable: IUnknown takes 3 slots and IDispatch 4, so DoScan sits
// at index 7 counted from 0. Moving or inserting a method breaks callers built against the old
// order.
struct IVXLProceededObject : public IDispatch {
  STDMETHOD(DoScan)() = 0;
  STDMETHOD(DoAction)() = 0;
  STDMETHOD(GetExecutedScanning)(UINT* puiExecutedScanning) = 0;
  // By COM's rules a BSTR returned through an out parameter belongs to the caller, who frees it
  // with SysFreeString. The same holds for the two getters below.
  STDMETHOD(GetResultInfo)(BSTR* pbstrResultInfo) = 0;
  STDMETHOD(GetChangedData)(BSTR* pbstrChangedData) = 0;
  STDMETHOD(GetUpdatedDataInfo)(BSTR* pbstrUpdatedDataInfo) = 0;
  STDMETHOD(GetObjectID)(ULONGLONG* puiID) = 0;
};

// Implemented on the caller's side and called from the service's side, the reverse of the other
// two interfaces.
struct IVXLProceedAsyncClient : public IDispatch {
  // An in parameter is borrowed for the length of the call; a client that keeps the object
  // afterwards must AddRef it.
  STDMETHOD(OnProceedComplete)(IVXLProceededObject* pObject) = 0;
  // hrError is the news being delivered; the method's own HRESULT speaks for the callback call
  // itself.
  STDMETHOD(OnProceedError)(HRESULT hrError) = 0;
};

struct IVXLScanService : public IDispatch {
  // A VARIANT_BOOL is true as VARIANT_TRUE, which is -1 and not 1. The in strings stay the
  // caller's, and the answer comes back through puiScanAction, apart from the HRESULT.
  STDMETHOD(CheckURL)(BSTR bstrURL, VARIANT_BOOL bIsUnicode, BSTR bstrRemoteIP, BSTR bstrClient, BSTR bstrServer,
                      UINT* puiScanAction) = 0;
  // In and out parameters are mixed: the changed data is second, before the two in records. The
  // three BSTR results are the caller's to free.
  STDMETHOD(ProceedDataInBuff)(BSTR bstrData, BSTR* pbstrChangedData, BSTR bstrScanDataInfo,
                               BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                               BSTR* pbstrUpdatedDataInfo) = 0;
  // Has the same parameter types in the same order as ProceedDataInBuff, so mixing up the two
  // methods still compiles; the first string names a file here instead of holding the data.
  STDMETHOD(ProceedDataInFile)(BSTR bstrFile, BSTR* pbstrChangedFileBody, BSTR bstrScanDataInfo,
                               BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                               BSTR* pbstrUpdatedDataInfo) = 0;
  // The object comes back with a reference that the caller must Release.
  STDMETHOD(CreateProceededObjectFromBuff)(BSTR bstrData, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                           IVXLProceededObject** ppObject) = 0;
  STDMETHOD(CreateProceededObjectFromFile)(BSTR bstrFile, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                           IVXLProceededObject** ppObject) = 0;
  // Shares its signature with ProceedObjectAsync, so only the name or the number tells the two
  // apart.
  STDMETHOD(ProceedObjectSync)(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                               VARIANT_BOOL bScanOnly) = 0;
  // An implementation that uses the object or the client after returning needs its own references,
  // since in parameters are guaranteed only during the call.
  STDMETHOD(ProceedObjectAsync)(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                VARIANT_BOOL bScanOnly) = 0;
};

// The IID stands for the exact method list and signatures. By COM's rules a changed interface
// needs a new IID, or old callers would reach the wrong slots.
VXL_COM_INTERFACE(IVXLScanService, 0x33BED619, 0xC02E, 0x42EC, 0xAA, 0x8D, 0xD4, 0x56, 0x8D, 0xF8, 0xEC, 0xA1)
VXL_COM_INTERFACE(IVXLProceededObject, 0xA5AF1DB5, 0xF6F6, 0x4E5F, 0x95, 0xCA, 0x17, 0xEB, 0x86, 0x70, 0x98, 0x01)
VXL_COM_INTERFACE(IVXLProceedAsyncClient, 0x239C0AC8, 0xDB6B, 0x4A58, 0x93, 0xD8, 0x9A, 0xB1, 0xF6, 0x90, 0x61, 0x07)

// DISPIDs of IVXLScanService.
enum : DISPID {
  // Numbering starts at 1 because 0 is DISPID_VALUE, the default member, and negative ids are
  // reserved. The dispatch table below repeats these values as plain literals, so both have to be
  // changed together.
  DISPID_CheckURL = 1,
  DISPID_ProceedDataInBuff = 2,
  DISPID_ProceedDataInFile = 3,
  DISPID_CreateProceededObjectFromBuff = 4,
  DISPID_CreateProceededObjectFromFile = 5,
  DISPID_ProceedObjectSync = 6,
  DISPID_ProceedObjectAsync = 7,
};

// Joins the number, the name and the member for late-bound callers: asking for "CheckURL" yields
// 1, and invoking 1 reaches IVXLScanService::CheckURL. The names are string literals, so renaming
// a method in C++ does not change them.
VXL_COM_DISPATCH(IVXLScanService,
                 vxl::com::Member<&IVXLScanService::CheckURL>(1, u"CheckURL"),
                 vxl::com::Member<&IVXLScanService::ProceedDataInBuff>(2, u"ProceedDataInBuff"),
                 vxl::com::Member<&IVXLScanService::ProceedDataInFile>(3, u"ProceedDataInFile"),
                 vxl::com::Member<&IVXLScanService::CreateProceededObjectFromBuff>(4, u"CreateProceededObjectFromBuff"),
                 vxl::com::Member<&IVXLScanService::CreateProceededObjectFromFile>(5, u"CreateProceededObjectFromFile"),
                 vxl::com::Member<&IVXLScanService::ProceedObjectSync>(6, u"ProceedObjectSync"),
                 vxl::com::Member<&IVXLScanService::ProceedObjectAsync>(7, u"ProceedObjectAsync"))
VXL_COM_DISPATCH(IVXLProceededObject,
                 vxl::com::Member<&IVXLProceededObject::DoScan>(1, u"DoScan"),
                 vxl::com::Member<&IVXLProceededObject::DoAction>(2, u"DoAction"),
                 vxl::com::Member<&IVXLProceededObject::GetExecutedScanning>(3, u"GetExecutedScanning"),
                 vxl::com::Member<&IVXLProceededObject::GetResultInfo>(4, u"GetResultInfo"),
                 vxl::com::Member<&IVXLProceededObject::GetChangedData>(5, u"GetChangedData"),
                 vxl::com::Member<&IVXLProceededObject::GetUpdatedDataInfo>(6, u"GetUpdatedDataInfo"),
                 vxl::com::Member<&IVXLProceededObject::GetObjectID>(7, u"GetObjectID"))
VXL_COM_DISPATCH(IVXLProceedAsyncClient,
                 vxl::com::Member<&IVXLProceedAsyncClient::OnProceedComplete>(1, u"OnProceedComplete"),
                 vxl::com::Member<&IVXLProceedAsyncClient::OnProceedError>(2, u"OnProceedError"))

class IVXLScanServiceProxy : public vxl::com::ProxyBase<IVXLScanService> {
 public:
  using ProxyBase::ProxyBase;
  // In each proxy the first argument of Call is the method's number from the dispatch table and
  // the rest are the method's own arguments in declared order, out pointers included.
  STDMETHODIMP CheckURL(BSTR bstrURL, VARIANT_BOOL bIsUnicode, BSTR bstrRemoteIP, BSTR bstrClient, BSTR bstrServer,
                        UINT* puiScanAction) override {
    return Call(1, bstrURL, bIsUnicode, bstrRemoteIP, bstrClient, bstrServer, puiScanAction);
  }
  STDMETHODIMP ProceedDataInBuff(BSTR bstrData, BSTR* pbstrChangedData, BSTR bstrScanDataInfo,
                                 BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                                 BSTR* pbstrUpdatedDataInfo) override {
    // Keeps the interface's mixed order: pbstrChangedData goes second, ahead of the in records.
    // Several neighbours share the type BSTR, so swapping them would compile.
    return Call(2, bstrData, pbstrChangedData, bstrScanDataInfo, bstrDetailDataInfo, puiExecutedScanning,
                pbstrResultInfo, pbstrUpdatedDataInfo);
  }
  STDMETHODIMP ProceedDataInFile(BSTR bstrFile, BSTR* pbstrChangedFileBody, BSTR bstrScanDataInfo,
                                 BSTR bstrDetailDataInfo, UINT* puiExecutedScanning, BSTR* pbstrResultInfo,
                                 BSTR* pbstrUpdatedDataInfo) override {
    // Differs from the call for ProceedDataInBuff in its number and argument names alone; with 2
    // here a file path would be handed over as the data to scan.
    return Call(3, bstrFile, pbstrChangedFileBody, bstrScanDataInfo, bstrDetailDataInfo, puiExecutedScanning,
                pbstrResultInfo, pbstrUpdatedDataInfo);
  }
  STDMETHODIMP CreateProceededObjectFromBuff(BSTR bstrData, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                             IVXLProceededObject** ppObject) override {
    return Call(4, bstrData, bstrScanDataInfo, bstrDetailDataInfo, ppObject);
  }
  STDMETHODIMP CreateProceededObjectFromFile(BSTR bstrFile, BSTR bstrScanDataInfo, BSTR bstrDetailDataInfo,
                                             IVXLProceededObject** ppObject) override {
    // The types match those of method 4, so here too the number alone picks the file variant.
    return Call(5, bstrFile, bstrScanDataInfo, bstrDetailDataInfo, ppObject);
  }
  STDMETHODIMP ProceedObjectSync(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                 VARIANT_BOOL bScanOnly) override {
    // Interface pointers go through Call like plain values. Number 6 is the synchronous method and
    // 7 the asynchronous one, with identical arguments.
    return Call(6, pObject, pClient, bScanOnly);
  }
  STDMETHODIMP ProceedObjectAsync(IVXLProceededObject* pObject, IVXLProceedAsyncClient* pClient,
                                  VARIANT_BOOL bScanOnly) override {
    return Call(7, pObject, pClient, bScanOnly);
  }
};
// Numbers count per interface: 1 is DoScan here but CheckURL on the service. Each getter makes a
// call of its own, so reading all the results of one object takes several.
class IVXLProceededObjectProxy : public vxl::com::ProxyBase<IVXLProceededObject> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP DoScan() override { return Call(1); }
  STDMETHODIMP DoAction() override { return Call(2); }
  STDMETHODIMP GetExecutedScanning(UINT* puiExecutedScanning) override { return Call(3, puiExecutedScanning); }
  STDMETHODIMP GetResultInfo(BSTR* pbstrResultInfo) override { return Call(4, pbstrResultInfo); }
  STDMETHODIMP GetChangedData(BSTR* pbstrChangedData) override { return Call(5, pbstrChangedData); }
  STDMETHODIMP GetUpdatedDataInfo(BSTR* pbstrUpdatedDataInfo) override { return Call(6, pbstrUpdatedDataInfo); }
  // ULONGLONG is 64 bits wide, unlike the UINT that GetExecutedScanning fills, so the receiving
  // variable must be of that size.
  STDMETHODIMP GetObjectID(ULONGLONG* puiID) override { return Call(7, puiID); }
};
// Lets the service's side call back a client that lives in another process.
class IVXLProceedAsyncClientProxy : public vxl::com::ProxyBase<IVXLProceedAsyncClient> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP OnProceedComplete(IVXLProceededObject* pObject) override { return Call(1, pObject); }
  // The error code travels as an ordinary argument, so a failure value in hrError does not make
  // this call fail.
  STDMETHODIMP OnProceedError(HRESULT hrError) override { return Call(2, hrError); }
};
// Pairs each interface with its proxy class, which is why these lines follow the class
// definitions; a new interface here needs its own line as well as a dispatch table.
VXL_COM_PROXY(IVXLScanService, IVXLScanServiceProxy)
VXL_COM_PROXY(IVXLProceededObject, IVXLProceededObjectProxy)
VXL_COM_PROXY(IVXLProceedAsyncClient, IVXLProceedAsyncClientProxy)

// What a scan answers when it failed because the scanning engine does not answer (its
// service down and not started again): the object was not checked, and a later try may
// be ("The service has not been started", as a Windows error).
inline constexpr HRESULT VXL_E_ENGINE_UNAVAILABLE = static_cast<HRESULT>(0x80070426u);
// What a scan answers when it failed for want of room (its temporary scan file could not
// be made or written): the object was not checked, and a later try may be ("There is not
// enough space on the disk", as a Windows error).
inline constexpr HRESULT VXL_E_NO_ROOM = static_cast<HRESULT>(0x80070070u);

// Class VXLScanService (local server), its library and its application id.
inline constexpr CLSID CLSID_VXLScanService = {0x4A26CCE9, 0xC556, 0x47CB,
                                               {0x8C, 0xB6, 0x39, 0x37, 0x31, 0xBA, 0x62, 0x2B}};
// CLSID is another name for GUID, so this id, the class id and the application id can be swapped
// without a type error. Only the class id is meant for creating the object.
inline constexpr GUID LIBID_VXLScanServiceLib = {0x34ECD281, 0x0B3F, 0x4CC2,
                                                 {0xA1, 0x7F, 0xA0, 0x95, 0x55, 0x5A, 0x76, 0xC4}};
// COM keeps the launch and access settings of a local server under its application id, so this
// value must match the one the server is registered with.
inline constexpr GUID APPID_VXLScanService = {0xC5B513AE, 0x369F, 0x485C,
                                              {0x97, 0x34, 0xFF, 0x93, 0x3F, 0x63, 0xCB, 0x18}};
