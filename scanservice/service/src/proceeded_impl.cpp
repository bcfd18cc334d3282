// The agent side of a proceeded object, kept apart from the COM headers (the
// engine's result types bring the RPC layer's declarations with them).
#include "engine/antispam.h"
#include "engine/antivirus.h"
#include "proceeded_impl.h"
#include "support/singleton.h"
#include "urlfilter/url_filter.h"

namespace VXLCORE {

namespace {

constexpr std::uint64_t kAsPath = ~std::uint64_t(0);

class CVXLProceededObjectImpl : public QVN::CRefCounter, public CVXLProceededObject {
 public:
  CVXLProceededObjectImpl(CVXLScanAgentImpl* agent, DataObject* request, ScanDataInfo* info, DetailDataInfo* details,
                          std::uint32_t* executed, ProceedResultInfo* results, UpdatedDataInfo* updated)
      : Agent(agent),
        Request(request),
        ScanDataInfo_(info),
        DetailDataInfo_(details),
        ExecutedScanning(executed),
        ResultInfo(results),
        UpdatedDataInfo_(updated) {}

  ~CVXLProceededObjectImpl() override {
    try {
      std::uint64_t volume = Request->Size;
      if (volume == kAsPath)
        volume = DetailDataInfo_->IsPresent<ddpFileSize>() ? DetailDataInfo_->GetValue<ddpFileSize>() : 0;
      // Written by the agent under its state lock: the last release may come on
      // any thread, also while the agent stops and unbinds the statistics.
      Agent->WriteLoading(volume);
    } catch (...) {
    }
  }

  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }

  HRESULT MakeScan() override {
    return Agent->MakeScanExternal(*Request, *ScanDataInfo_, *DetailDataInfo_, *ExecutedScanning, *ResultInfo,
                                   Profiles, UrlResult, FilterResult, SpamResult, VirusResult);
  }
  HRESULT MakeAction() override {
    return Agent->MakeActionExternal(*Request, *ExecutedScanning, Profiles, UrlResult, FilterResult, SpamResult,
                                     VirusResult, *ScanDataInfo_, *DetailDataInfo_, *ResultInfo, *UpdatedDataInfo_);
  }

 protected:
  void OnFinalRelease() override {}

 private:
  CVXLScanAgentImpl* Agent;
  DataObject* Request;
  ScanDataInfo* ScanDataInfo_;
  DetailDataInfo* DetailDataInfo_;
  std::uint32_t* ExecutedScanning;
  ProceedResultInfo* ResultInfo;
  UpdatedDataInfo* UpdatedDataInfo_;
  QVN::CUrlFilterResult UrlResult;
  std::uint32_t FilterResult = 0;
  QVN::CSpamScanResult SpamResult;
  QVN::CVirusScanResult VirusResult;
  ProfilePair Profiles;
};

}  // namespace

CVXLProceededObject* CreateProceededObjectImpl(CVXLScanAgentImpl* agent, DataObject* request, ScanDataInfo* info,
                                               DetailDataInfo* details, std::uint32_t* executed,
                                               ProceedResultInfo* results, UpdatedDataInfo* updated) {
  return new CVXLProceededObjectImpl(agent, request, info, details, executed, results, updated);
}

}  // namespace VXLCORE
