// The scan agent: the one object every scan request of the scanning service
// passes through: its start and stop, the scan stage (profile resolution and
// the URL, content-filter, anti-spam and anti-virus checks), the action stage
// and the counting of a scanned object.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/data_info.h"
#include "scanservice/agent_services.h"
#include "scanservice/app_settings.h"
#include "scanservice/component_clients.h"
#include "win/types.h"

namespace QVN {
class CUrlFilterResult;
class CSpamScanResult;
class CVirusScanResult;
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
enum ExecutedScan : std::uint32_t {
  kScanUrl = 1,
  kScanFilter = 2,
  kScanSpam = 4,
  kScanVirus = 8,
  kScanMessageVirus = 32,  // the whole message's anti-virus verdict (dstMessageAntivirus)
  kScanUncheckedNotice = 64,  // the notice for a file its filter could not check (dstUncheckedNotice)
  kScanRemembered = 512,      // a finding its filter remembered, acted on again (dstRememberedFinding)
};

// A scan's finding as the filter keeps it (udpFinding) and hands it back
// (sdpRememberedFinding): "check;result;virus type;unchecked;details" with the check's
// bit (8 anti-virus, 2 content filter) and its result (a virus verdict 1..5, or the
// content filter's 1 source or 2 destination profile).
struct RememberedFinding {
  std::uint32_t check = 0;
  std::int32_t result = 0;
  std::int32_t virusType = 0;
  bool unchecked = false;
  std::u16string details;
};
std::u16string FindingText(const RememberedFinding& f);
// False for a text that is not a finding this service wrote.
bool ParseFinding(const std::u16string& text, RememberedFinding& f);

// The engine wait of the IPC6 link: waits for the engine, refuses one older
// than MinimalSEVersion (event 10008 either way); the virus record count and
// the anti-spam version text on success, and, when asked for, the engine's
// version number.
bool WaitForScanEngine(std::uint32_t& virusRecords, std::u16string& antiSpamVersion,
                       std::uint32_t* engineVersion = nullptr);

// The keep-alive periods in seconds: the first test after the engine probes
// (0: none armed) and the regular one.
std::uint32_t FirstKeepAlivePeriod(std::uint32_t probes, std::uint32_t waitTimeout);
std::uint32_t KeepAlivePeriod(std::uint32_t keepAliveMinutes);

class CVXLScanAgentImpl {
 public:
  CVXLScanAgentImpl();
  virtual ~CVXLScanAgentImpl();
  CVXLScanAgentImpl(const CVXLScanAgentImpl&) = delete;
  CVXLScanAgentImpl& operator=(const CVXLScanAgentImpl&) = delete;

  // Joins the bus under the application name and brings the agent up; true
  // when it is ready to take requests. Runs once: a second call answers at
  // once (true while initialised, false after Shutdown).
  bool Init(const std::string& appName, IFilter* filter, IQuarantine* quarantine, IProfilesResolver* resolver,
            IIncidentsRegistrator* incidents, const std::u16string& busFolder);
  // S_OK initialised and post-initialised; E_FAIL initialised only; E_ABORT
  // not initialised, shut down, or being started or stopped right now.
  HRESULT IsReadyToProceedExternal();
  // Runs the post-initialisation once; false while not initialised (or
  // being started or stopped) or while the version information is not ready.
  bool IsReadyToProceedInternal();
  // Waits for running requests, then brings the agent down; runs once.
  void Shutdown();

  // Both stages of one request. True when both succeeded, and also when the
  // agent is not ready (nothing runs then; `notReady`, when given, tells it).
  bool ProceedData(DataObject& data, const ScanDataInfo& info, const DetailDataInfo& details,
                   std::uint32_t& executed, ProceedResultInfo& results, UpdatedDataInfo& updated,
                   bool* notReady = nullptr);
  // The scan stage.
  bool MakeScan(DataObject& data, const ScanDataInfo& info, const DetailDataInfo& details, std::uint32_t& executed,
                ProceedResultInfo& results, ProfilePair& profiles, QVN::CUrlFilterResult& urlResult,
                std::uint32_t& filterResult, QVN::CSpamScanResult& spamResult, QVN::CVirusScanResult& virusResult);
  // The scan stage under the state lock: S_OK, E_FAIL, E_ABORT when not ready.
  HRESULT MakeScanExternal(DataObject& data, const ScanDataInfo& info, const DetailDataInfo& details,
                           std::uint32_t& executed, ProceedResultInfo& results, ProfilePair& profiles,
                           QVN::CUrlFilterResult& urlResult, std::uint32_t& filterResult,
                           QVN::CSpamScanResult& spamResult, QVN::CVirusScanResult& virusResult);
  // Writes the volume of one processed request (bytes; 0 writes nothing) to the
  // loading statistics in whole kilobytes. Only while the agent runs: during its
  // start and stop the sample is dropped, as the statistics may be unbinding.
  void WriteLoading(std::uint64_t volume);
  // The action stage: true when no executed action failed.
  bool MakeAction(DataObject& data, std::uint32_t executed, const ProfilePair& profiles,
                  const QVN::CUrlFilterResult& urlResult, const std::uint32_t& filterResult,
                  const QVN::CSpamScanResult& spamResult, const QVN::CVirusScanResult& virusResult,
                  const ScanDataInfo& info, const DetailDataInfo& details, ProceedResultInfo& results,
                  UpdatedDataInfo& updated);
  // The action stage under the state lock: S_OK, E_FAIL, E_ABORT when not ready.
  HRESULT MakeActionExternal(DataObject& data, std::uint32_t executed, const ProfilePair& profiles,
                             const QVN::CUrlFilterResult& urlResult, const std::uint32_t& filterResult,
                             const QVN::CSpamScanResult& spamResult, const QVN::CVirusScanResult& virusResult,
                             const ScanDataInfo& info, const DetailDataInfo& details, ProceedResultInfo& results,
                             UpdatedDataInfo& updated);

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
  // The anti-spam and anti-virus checks of the destination profile.
  std::int32_t CheckForSpm(DataObject& data, bool unicode, const ProfilePair& profiles, QVN::CSpamScanResult& result);
  // With the envelope's sender (null: the road carries no envelope): the black and white
  // list decides on it; a white-listed From field alone does not make the message pass.
  std::int32_t CheckForSpm(DataObject& data, bool unicode, const ProfilePair& profiles, QVN::CSpamScanResult& result,
                           const std::u16string* envelopeSender);
  std::int32_t CheckForVrs(DataObject& data, const ProfilePair& profiles, QVN::CVirusScanResult& result);
  // Counts one object in the statistics counters.
  void UpdateScanStatistics(std::uint32_t mask, const ProceedResultInfo& results, std::int32_t urlCategory,
                            std::int32_t virusType, bool ipcLinkUp);
  // The name an object is shown under: the URL, the file name or the subject.
  static std::u16string GetShowName(std::int32_t dataType, const DetailDataInfo& details);

  const std::string& AppName() const { return AppName_; }
  // For diagnostics and tests.
  std::int32_t CentralMode() const { return CentralMode_; }
  std::int32_t State();
  // The last period handed to the connector with the keep-alive handler (0: none).
  std::uint32_t KeepAliveArmed() const { return KeepAliveArmed_; }

 private:
  struct Names;  // the request's show name, source, destination and protocol
  bool UrlAction(const QVN::CUrlFilterResult& urlResult, const ProfilePair& profiles, const Names& names,
                 const ScanDataInfo& info, const DetailDataInfo& details, ProceedResultInfo& results);
  bool FltAction(DataObject& data, const std::uint32_t& filterResult, const ProfilePair& profiles,
                 std::int32_t dataType, const Names& names, const ScanDataInfo& info, const DetailDataInfo& details,
                 ProceedResultInfo& results, UpdatedDataInfo& updated);
  bool SpmAction(const QVN::CSpamScanResult& spamResult, const ProfilePair& profiles, std::int32_t dataType,
                 const Names& names, const ScanDataInfo& info, const DetailDataInfo& details,
                 ProceedResultInfo& results, UpdatedDataInfo& updated);
  bool VrsAction(DataObject& data, const QVN::CVirusScanResult& virusResult, const ProfilePair& profiles,
                 std::int32_t dataType, const Names& names, const ScanDataInfo& info, const DetailDataInfo& details,
                 ProceedResultInfo& results, UpdatedDataInfo& updated);
  // The notice that takes the place of a file its filter could not check.
  bool NoticeAction(DataObject& data, const QVN::CVirusScanResult& virusResult, const ProfilePair& profiles,
                    const Names& names, ProceedResultInfo& results, UpdatedDataInfo& updated);
  void MoveToQuarantine(const DataObject& data, const Names& names, const std::u16string& threat);
  // The object's body becomes the profile's anti-virus replacement text, its name (a file's)
  // or subject (a message's) gets the profile's suffix.
  void ReplaceByAntivirusText(DataObject& data, const CMBApplicationSettings::ProfilePtr& profile,
                              std::int32_t dataType, QVN::ScanAction action, const Names& names,
                              const std::u16string& viruses, bool unchecked, UpdatedDataInfo& updated);
  // The spam engine's version text as the engine tells it, asked again now and then (at
  // most every ten seconds while it is not known); empty while it is not known.
  std::u16string SpamVersion();
  // False only when the engine wait of the IPC6 link fails.
  bool InitCentralMode();
  bool ArmKeepAlive(std::uint32_t period);

  std::int32_t AppCode_ = 0;
  std::int32_t CentralMode_ = 0;
  std::uint32_t ComponentVersion_ = 0;
  std::uint32_t ClientTimeout_ = 0;
  std::string AppName_;
  std::u16string UserName_;
  std::u16string EngineInfo_;
  std::mutex EngineInfoLock_;
  std::chrono::steady_clock::time_point EngineInfoAsked_{};
  bool EngineInfoAsking_ = false;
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
  bool UrlFilterStarted_ = false;
  QVN::MB::KeepAliveHandler* KeepAlive_ = nullptr;
  std::uint32_t KeepAliveArmed_ = 0;
};

// The process's agent: tvk::singleton<CVXLScanAgent>::instance().Impl().
class CVXLScanAgent {
 public:
  CVXLScanAgent();
  ~CVXLScanAgent();
  CVXLScanAgent(const CVXLScanAgent&) = delete;
  CVXLScanAgent& operator=(const CVXLScanAgent&) = delete;
  CVXLScanAgentImpl& Impl() { return *impl_; }

 private:
  CVXLScanAgentImpl* impl_;
};

}  // namespace VXLCORE

namespace impl {

// The service's start and stop: builds the four component clients and hands
// them to the process's agent; releases them after the agent's shutdown.
class VXLScanServiceImpl {
 public:
  bool Start();
  void Stop();

 private:
  // The scan files an earlier service left: removed at the start, and once more a minute
  // later for those the engine still held then (it was scanning one when that service ended).
  void SweepLeftovers();
  std::thread sweeper_;
  std::mutex sweepLock_;
  std::condition_variable sweepWake_;
  bool stopping_ = false;
  std::time_t started_ = 0;
};

}  // namespace impl
