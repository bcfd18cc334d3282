#include "scanner.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <atomic>
#include <exception>
#include <mutex>

#include "com/remote.h"
#include "qvn/common_ex.h"
#include "records/data_info.h"
#include "scanservice/scan_service.h"
#include "support/hrx.h"
#include "support/scan_deadline.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace {
const char16_t kSource[] = u".\\HttpScanner.cpp";
std::atomic<IVXLScanService*> g_override{nullptr};

// Frees a BSTR at scope end.
struct BstrGuard {
  BSTR b = nullptr;
  ~BstrGuard() { SysFreeString(b); }
};

// One request of bytes to the scanning service under the scan deadline; the checks it ran,
// with its result record in *result when asked for.
unsigned ProceedBytes(IVXLScanService* service, const std::string& bytes, const VXLCORE::ScanDataInfo& scan,
                      const VXLCORE::DetailDataInfo& detail, VXLCORE::ProceedResultInfo* result = nullptr) {
  BstrGuard body, scanInfo, detailInfo, changed, answer, updated;
  // The bytes as a C string, as a URL check reads them: up to their first zero byte.
  body.b = SysAllocStringByteLen(bytes.c_str(), static_cast<UINT>(bytes.size()));
  if (!body.b) HRX hr = E_OUTOFMEMORY;
  scanInfo.b = VXLCORE::SaveDataInfoToBSTR(scan);
  detailInfo.b = VXLCORE::SaveDataInfoToBSTR(detail);
  UINT executed = 0;
  vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs());
  HRX hr = service->ProceedDataInBuff(body.b, &changed.b, scanInfo.b, detailInfo.b, &executed, &answer.b,
                                      &updated.b);
  if (result) VXLCORE::LoadDataInfoFromBSTR(answer.b, *result);
  return executed;
}

void LogError(int line, const std::string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(kSource, line, vxl::FromUtf8(text));
}

// The scanning service, activated once for every connection of the process: the proxy runs
// each connection on a thread of its own (in the multithreaded apartment), so a pointer per
// connection and thread was a new activation through the components host for every
// download. Before each use the pointer is asked whether it still answers; one that does
// not (its server ended) is replaced by a new activation, as the per-thread holders do.
class CSharedScanService {
 public:
  vxl::com::ComPtr<IVXLScanService> Get() {
    vxl::com::ComPtr<IVXLScanService> p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      p = service_;
    }
    if (p) {
      void* probe = nullptr;
      const HRESULT hr = p->QueryInterface(GUID_NULL, &probe);
      if (hr == E_NOINTERFACE) return p;
      if (SUCCEEDED(hr) && probe) static_cast<IUnknown*>(probe)->Release();
      std::lock_guard<std::mutex> lk(mu_);
      if (service_.Get() == p.Get()) service_.Reset();
    }
    IVXLScanService* made = nullptr;
    BstrGuard clsid;
    clsid.b = vxl::com::BstrFromString(vxl::com::GuidToWString(CLSID_VXLScanService));
    impl::CreateComponentFromHost<IVXLScanService>(&made, clsid.b);  // throws HRXEx on failure
    vxl::com::ComPtr<IVXLScanService> fresh;
    fresh.Attach(made);
    std::lock_guard<std::mutex> lk(mu_);
    service_ = fresh;
    return fresh;
  }

 private:
  std::mutex mu_;
  vxl::com::ComPtr<IVXLScanService> service_;
};

CSharedScanService& SharedScanService() {
  static CSharedScanService* shared = new CSharedScanService;  // never destroyed: connections may outlive statics
  return *shared;
}
}  // namespace

namespace webgate {
void SetScanServiceOverride(IVXLScanService* service) { g_override.store(service); }
}  // namespace webgate

CISAHttpScanner::CISAHttpScanner() = default;

vxl::com::ComPtr<IVXLScanService> CISAHttpScanner::Service() {
  if (IVXLScanService* s = g_override.load()) return vxl::com::ComPtr<IVXLScanService>(s);
  return SharedScanService().Get();
}

// Every failure is caught here: E_ABORT of a URL check is no verdict (completed); of a body
// scan, a failed scan.
#define VXL_SCANNER_CATCH(url_check)                                                           \
  catch (const HRXEx& e) {                                                                     \
    busy_ = vxl::com::IsBusyAnswer(e.Code());                                                  \
    if (e.Code() == E_ABORT) {                                                                 \
      if (IsLogLevelEnabled3()) WriteLog3(kSource, __LINE__, u"Possibly expected error = E_ABORT"); \
      return !(url_check);                                                                     \
    }                                                                                          \
    HRXEx copy(e);                                                                             \
    const OLECHAR* d = copy.Description();                                                     \
    LogError(__LINE__, std::to_string(static_cast<long>(e.Code())) +                           \
                           (d ? " " + vxl::ToUtf8(std::u16string(d)) : std::string()));        \
    return true;                                                                               \
  }                                                                                            \
  catch (const QVN::CCommonEx& e) {                                                            \
    LogError(__LINE__, e.GetErrorText());                                                      \
    return true;                                                                               \
  }                                                                                            \
  catch (const boost::exception& e) {                                                          \
    LogError(__LINE__, boost::diagnostic_information(e));                                      \
    return true;                                                                               \
  }                                                                                            \
  catch (const std::exception& e) {                                                            \
    LogError(__LINE__, e.what());                                                              \
    return true;                                                                               \
  }                                                                                            \
  catch (...) {                                                                                \
    LogError(__LINE__, "Unknown fatal error!");                                                \
    return true;                                                                               \
  }

bool CISAHttpScanner::CheckURL(const std::string& url, bool& trusted, bool& blocked) {
  CTraceScope scope(kSource, __LINE__, u"CISAHttpScanner::CheckURL");
  busy_ = false;
  try {
    if (url_trust_only_) return CheckUrlTrust(url, trusted, blocked);
    BstrGuard u, client, server, remote;
    u.b = SysAllocStringByteLen(url.data(), static_cast<UINT>(url.size()));
    client.b = vxl::com::BstrFromString(client_);
    server.b = vxl::com::BstrFromString(server_);
    remote.b = vxl::com::BstrFromString(std::u16string());
    if (!u.b || !client.b || !server.b || !remote.b) HRX hr = E_OUTOFMEMORY;
    UINT action = QVN::Skip;
    // A service that does not answer by the deadline is taken for a busy one.
    vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs());
    HRX hr = Service()->CheckURL(u.b, VARIANT_FALSE, remote.b, client.b, server.b, &action);
    trusted = action == QVN::Trust;
    blocked = action == QVN::Block;
    return false;
  }
  VXL_SCANNER_CATCH(true)
}

// A URL whose block does not apply: the service answers a URL it would block as one it
// lets on, and neither records nor counts the block; a trusted URL is trusted.
bool CISAHttpScanner::CheckUrlTrust(const std::string& url, bool& trusted, bool& blocked) {
  VXLCORE::ScanDataInfo scan;
  scan.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvUrl);
  scan.SetValue<VXLCORE::sdpDataSource>(server_);
  scan.SetValue<VXLCORE::sdpDataDestination>(client_);
  scan.SetValue<VXLCORE::sdpTransProtocolName>(u"HTTP");
  scan.SetValue<VXLCORE::sdpDataScanningType>(
      static_cast<VXLCORE::DataScanningTypeValue>(VXLCORE::dstUrlCheck | VXLCORE::dstUrlTrustOnly));
  VXLCORE::DetailDataInfo detail;
  detail.SetValue<VXLCORE::ddpUrlIsUnicode>(false);
  detail.SetValue<VXLCORE::ddpUrl>(webgate::ToWide(url));
  VXLCORE::ProceedResultInfo r;
  UINT action = QVN::Skip;
  if ((ProceedBytes(Service().Get(), url, scan, detail, &r) & VXLCORE::dstUrlCheck) &&
      r.IsPresent<VXLCORE::prpUrlAction>())
    action = static_cast<UINT>(r.GetValue<VXLCORE::prpUrlAction>());
  trusted = action == QVN::Trust;
  blocked = action == QVN::Block;
  return false;
}

bool CISAHttpScanner::ScanAsBuff(const char* data, std::size_t length, const std::string& name, bool& filtered,
                                 bool& infected) {
  CTraceScope scope(kSource, __LINE__, u"CISAHttpScanner::ScanAsBuff");
  busy_ = false;
  try {
    return Scan(data, length, nullptr, length, name, filtered, infected);
  }
  VXL_SCANNER_CATCH(false)
}

bool CISAHttpScanner::ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name, bool& filtered,
                                 bool& infected) {
  CTraceScope scope(kSource, __LINE__, u"CISAHttpScanner::ScanAsFile");
  busy_ = false;
  try {
    return Scan(nullptr, 0, path ? path : u"", size, name, filtered, infected);
  }
  VXL_SCANNER_CATCH(false)
}

bool CISAHttpScanner::Scan(const char* data, std::size_t length, const char16_t* path, std::uint64_t size,
                           const std::string& name, bool& filtered, bool& infected) {
  last_executed_ = 0;
  unchecked_ = false;
  unchecked_reason_.clear();
  last_finding_.clear();
  VXLCORE::ScanDataInfo scan;
  scan.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
  scan.SetValue<VXLCORE::sdpDataSource>(from_server_ ? server_ : client_);
  scan.SetValue<VXLCORE::sdpDataDestination>(from_server_ ? client_ : server_);
  scan.SetValue<VXLCORE::sdpTransProtocolName>(u"HTTP");
  scan.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(26));
  VXLCORE::DetailDataInfo detail;
  detail.SetValue<VXLCORE::ddpFileName>(webgate::ToWide(object_name_.empty() ? name : object_name_));
  detail.SetValue<VXLCORE::ddpFileSize>(size);

  BstrGuard body, scanInfo, detailInfo, changed, result, updated;
  if (path) {
    body.b = vxl::com::BstrFromString(std::u16string(path));
  } else {
    body.b = SysAllocStringByteLen(data, static_cast<UINT>(length));
  }
  if (!body.b) HRX hr = E_OUTOFMEMORY;
  scanInfo.b = VXLCORE::SaveDataInfoToBSTR(scan);
  detailInfo.b = VXLCORE::SaveDataInfoToBSTR(detail);
  UINT executed = 0;
  vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs(size));
  const vxl::com::ComPtr<IVXLScanService> service = Service();
  vxl::com::ComPtr<IVXLProceededObject> object;
  // A prefix is judged first: one that could not be checked as it stands (an archive cut
  // short) is no incident and goes to no quarantine; a find is acted on as ever. (A
  // scanning service without prepared objects judges and acts in one call.)
  const HRESULT prepared =
      !prefix_ ? E_NOTIMPL
      : path   ? service->CreateProceededObjectFromFile(body.b, scanInfo.b, detailInfo.b, object.Put())
               : service->CreateProceededObjectFromBuff(body.b, scanInfo.b, detailInfo.b, object.Put());
  if (prepared != E_NOTIMPL) {
    HRX hr = prepared;
    if (!object) HRX hr2 = E_POINTER;
    hr = object->DoScan();
    hr = object->GetExecutedScanning(&executed);
    hr = object->GetResultInfo(&result.b);
    if (executed != 0) {
      VXLCORE::ProceedResultInfo r;
      VXLCORE::LoadDataInfoFromBSTR(result.b, r);
      const bool found = ((executed & 2) && r.GetValue<VXLCORE::prpFilterResult>() != 0) ||
                         ((executed & 8) && r.GetValue<VXLCORE::prpVirusResult>() != 0 &&
                          r.GetValue<VXLCORE::prpVirusResult>() != 5);
      if (found) {
        hr = object->DoAction();
        SysFreeString(result.b);
        result.b = nullptr;
        hr = object->GetResultInfo(&result.b);
        hr = object->GetUpdatedDataInfo(&updated.b);
      }
    }
  } else {
    HRX hr = path ? service->ProceedDataInFile(body.b, &changed.b, scanInfo.b, detailInfo.b, &executed, &result.b,
                                               &updated.b)
                  : service->ProceedDataInBuff(body.b, &changed.b, scanInfo.b, detailInfo.b, &executed, &result.b,
                                               &updated.b);
  }
  last_executed_ = executed;
  if (executed != 0) {
    VXLCORE::ProceedResultInfo r;
    VXLCORE::LoadDataInfoFromBSTR(result.b, r);
    if (executed & 2) filtered = r.GetValue<VXLCORE::prpFilterResult>() != 0;
    // A finding whose action is Skip (the profile's choice for suspicious objects, say)
    // passes as it is, as on the other roads. The web delivers no cured object: the
    // service gives a curable one the action of an infected one. A prefix that could not
    // be checked is never let go by a Skip: what the client would keep was not read.
    VXLCORE::UpdatedDataInfo u;
    if (updated.b) VXLCORE::LoadDataInfoFromBSTR(updated.b, u);
    if (u.IsPresent<VXLCORE::udpFinding>()) last_finding_ = u.GetValue<VXLCORE::udpFinding>();
    if (executed & 8) {
      const auto verdict = r.GetValue<VXLCORE::prpVirusResult>();
      unchecked_ = verdict == 5;
      if (unchecked_ && u.IsPresent<VXLCORE::udpViruses>()) unchecked_reason_ = vxl::ToUtf8(u.GetValue<VXLCORE::udpViruses>());
      const bool skipped = r.IsPresent<VXLCORE::prpVirusAction>() &&
                           r.GetValue<VXLCORE::prpVirusAction>() == QVN::Skip && !(unchecked_ && prefix_);
      infected = verdict != 0 && !skipped;
    }
  }
  return false;
}

bool CISAHttpScanner::ActOnFinding(const std::u16string& finding) {
  CTraceScope scope(kSource, __LINE__, u"CISAHttpScanner::ActOnFinding");
  busy_ = false;
  try {
    if (finding.empty()) return true;
    const unsigned check = finding[0] == u'8' ? 8u : 2u;
    VXLCORE::ScanDataInfo scan;
    scan.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
    scan.SetValue<VXLCORE::sdpDataSource>(from_server_ ? server_ : client_);
    scan.SetValue<VXLCORE::sdpDataDestination>(from_server_ ? client_ : server_);
    scan.SetValue<VXLCORE::sdpTransProtocolName>(u"HTTP");
    scan.SetValue<VXLCORE::sdpDataScanningType>(
        static_cast<VXLCORE::DataScanningTypeValue>(VXLCORE::dstRememberedFinding | check));
    scan.SetValue<VXLCORE::sdpRememberedFinding>(finding);
    VXLCORE::DetailDataInfo detail;
    detail.SetValue<VXLCORE::ddpFileName>(webgate::ToWide(object_name_));
    detail.SetValue<VXLCORE::ddpFileSize>(0);
    return (ProceedBytes(Service().Get(), std::string(), scan, detail) & check) == 0;
  }
  VXL_SCANNER_CATCH(false)
}

bool CHttpWebFltScanner::CheckURL(const std::string& url, bool& trusted, bool& blocked) {
  const bool failed = CISAHttpScanner::CheckURL(url, trusted, blocked);
  if (!url_blocks_) blocked = false;
  state_ = failed ? Unchecked : trusted ? Trusted : blocked ? Filtered : Unchecked;
  finding_.clear();
  decided_unchecked_reason_.clear();
  return failed;
}

bool CHttpWebFltScanner::ScanAsBuff(const char* data, std::size_t length, const std::string& name, bool& filtered,
                                    bool& infected) {
  const bool failed = CISAHttpScanner::ScanAsBuff(data, length, name, filtered, infected);
  AfterScan(failed, filtered, infected);
  return failed;
}

bool CHttpWebFltScanner::ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name,
                                    bool& filtered, bool& infected) {
  const bool failed = CISAHttpScanner::ScanAsFile(path, size, name, filtered, infected);
  AfterScan(failed, filtered, infected);
  return failed;
}

void CHttpWebFltScanner::AfterScan(bool failed, bool filtered, bool infected) {
  // A prefix that could not be checked as it stands is no finding: the whole decides.
  if (infected && PrefixScan() && LastUnchecked()) infected = false;
  state_ = failed ? Unchecked : filtered ? Filtered : infected ? Infected : Unchecked;
  finding_ = state_ == Unchecked ? std::u16string() : LastFinding();
  decided_unchecked_reason_ = state_ == Infected && LastUnchecked() ? LastUncheckedReason() : std::string();
  if (failed)
    ++failed_scans_;
  else if (LastExecuted() != 0)
    ++completed_scans_;
}
