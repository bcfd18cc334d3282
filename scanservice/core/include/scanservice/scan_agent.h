// The scan agent: the one object every scan request of the scanning service
// passes through. This part holds its state, the profile resolution of a
// request, the content-filter check and the counting of a scanned object.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "records/data_info.h"
#include "scanservice/app_settings.h"
#include "scanservice/component_clients.h"

namespace QVN {
class CUrlFilterResult;
}

namespace VXLCORE {

// The key of the URL-filtering component below HKEY_LOCAL_MACHINE.
extern const char16_t kUrlFilteringKey[];

// True when the key below HKEY_LOCAL_MACHINE holds "Installdir" as a REG_SZ or
// REG_EXPAND_SZ of more than two wide characters (its terminating zero
// counted) within 260, of even byte length and ending with a zero character.
bool IsInstalledComponentKey(const std::u16string& key);

// One scan request's data: Size all ones marks Data as a zero-terminated
// string (a file path or a URL); ChangedData carries the remote address in
// for a URL check and the changed data out after the action stage.
struct DataObject {
  const void* Data = nullptr;
  std::uint64_t Size = 0;
  std::vector<std::uint8_t> ChangedData;
};

// The data source's profile entry first, the data destination's second.
using ProfilePair = std::pair<CMBApplicationSettings::ProfileEntry, CMBApplicationSettings::ProfileEntry>;

// Check codes of the scan stage: bit 0 set means failure.
enum CheckCode : std::int32_t { kCheckRan = 0, kCheckFailed = 1, kCheckSwitchedOff = 2, kCheckMissing = 3 };

// Bits of the executed-scanning mask.
enum ExecutedScan : std::uint32_t { kScanUrl = 1, kScanFilter = 2, kScanSpam = 4, kScanVirus = 8 };

class CVXLScanAgentImpl {
 public:
  CVXLScanAgentImpl();
  virtual ~CVXLScanAgentImpl();
  CVXLScanAgentImpl(const CVXLScanAgentImpl&) = delete;
  CVXLScanAgentImpl& operator=(const CVXLScanAgentImpl&) = delete;

  // Hands the agent its name and component clients (any may be null).
  void SetComponents(const std::string& appName, IFilter* filter, IQuarantine* quarantine,
                     IProfilesResolver* resolver, IIncidentsRegistrator* incidents);

  // Both entries of the pair: resolved through the profile resolver when the
  // setting UseMultipleProfiles is on, else the default profile. False when a
  // side could not be resolved (that side keeps the default profile).
  bool ResolveApplicationProfiles(const ScanDataInfo& data, ProfilePair& profiles);
  // The content-filter check; filterResult: 0 no rule matched, 1 the source
  // profile's rules matched, 2 the destination profile's.
  std::int32_t CheckForFlt(const ScanDataInfo& data, const DetailDataInfo& details, const ProfilePair& profiles,
                           std::uint32_t& filterResult);
  // The URL check of the destination profile's URL-filtering settings; the
  // URL is wide text when `unicode`, else 8-bit, zero-terminated in Data.
  std::int32_t CheckURL(DataObject& data, bool unicode, const ProfilePair& profiles, QVN::CUrlFilterResult& result);
  // Counts one object in the statistics counters.
  void UpdateScanStatistics(std::uint32_t mask, const ProceedResultInfo& results, std::int32_t urlCategory,
                            std::int32_t virusType, bool ipcLinkUp);
  // The name an object is shown under: the URL, the file name or the subject.
  static std::u16string GetShowName(std::int32_t dataType, const DetailDataInfo& details);

  const std::string& AppName() const { return AppName_; }

 private:
  std::int32_t AppCode_ = 0;
  std::int32_t CentralMode_ = 0;
  std::uint32_t ComponentVersion_ = 0;
  std::uint32_t ClientTimeout_ = 0;
  std::string AppName_;
  std::u16string UserName_;
  std::u16string EngineInfo_;
  bool IpcLinkUp_ = false;
  bool CnxHQMode_ = false;
  bool SyncStarted_ = false;
  IFilter* Filter_ = nullptr;
  IQuarantine* Quarantine_ = nullptr;
  IProfilesResolver* ProfilesResolver_ = nullptr;
  IIncidentsRegistrator* IncidentsRegistrator_ = nullptr;
  boost::shared_mutex StateLock_;
  std::int32_t State_ = 0;
  boost::shared_mutex PostInitLock_;
  bool PostInitialized_ = false;
};

}  // namespace VXLCORE
