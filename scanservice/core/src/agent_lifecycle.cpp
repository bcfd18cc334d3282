// The scan agent's start, readiness and stop, the central-management mode,
// the engine wait of the IPC6 link, the process's agent and the service's
// start and stop object.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "agent_internal.h"
#include "win/env_number.h"
#include "engine/engine_manager.h"
#include "engine/temp_files.h"
#include "msgbus/msgbus.h"
#include "scanservice/scan_agent.h"
#include "support/mb_connector.h"
#include "urlfilter/url_filter.h"

namespace VXLCORE {

using namespace agent;

namespace {

// Brings the scan agent up, says when it may take work and takes it down again, around one state
// value: 0 before a start, 1 once the settings store is joined, 2 after a stop. Init holds the
// state lock exclusively for the whole start, while the readiness calls merely try the lock and
// answer "not ready" if it is taken. The first IsReadyToProceedInternal call that finds the
// version information ready completes the start with the profiles listener and the regular
// keep-alive period. Shutdown takes the parts down one by one and leaves the store last. The
// service object at the end wraps both in a sweep of leftover scan files.
CMBConnectorImpl& Connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }

// A whole number from the environment within [lo, hi], else the default.
long EnvNumber(const char* name, long fallback, long lo, long hi) {
  return static_cast<long>(vxl::EnvNumber(name, fallback, lo, hi));
}

// The account the process runs under, at most 256 characters; false when
// it cannot be read.
bool CurrentUserName(std::u16string& name) {
  // The strings in pw point into this buffer, so the name has to be copied out before the function
  // returns.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 even when the account has no entry; a null `found` is what tells that
  // case.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
    return false;
  name = Wide(found->pw_name);
  if (name.size() > 256) name.resize(256);
  return true;
}

std::u16string Decimal(std::uint32_t n) { return Wide(std::to_string(n)); }

// Answers the bus's keep-alive question while no services object gives a
// handler of its own.
class CQuietKeepAlive : public QVN::MB::KeepAliveHandler {
 public:
  bool IsAlive() override { return true; }
};

// Borrowed, not owned: nothing here deletes it. Null makes AgentServices() answer with the quiet
// object.
IAgentServices* g_services = nullptr;

}  // namespace

// ---- services -------------------------------------------------------------------------

std::u16string ExpandTemplateText(const std::u16string& text, const TemplateVariables& variables) {
  // Replaces %name% by the variable's value; an unknown name leaves nothing in its place. With A =
  // "x", "%A%-%B%!" gives "x-!". A percent sign with no partner ends the search and the rest is
  // copied as it stands, so "50% done" is unchanged. Inserted values are not searched again, so a
  // percent sign inside a value is kept.
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find(u'%', i);
    if (open == std::u16string::npos) break;
    const std::size_t close = text.find(u'%', open + 1);
    if (close == std::u16string::npos) break;
    out.append(text, i, open - i);
    auto it = variables.find(text.substr(open + 1, close - open - 1));
    if (it != variables.end()) out += it->second;
    i = close + 1;
  }
  out.append(text, i, std::u16string::npos);
  return out;
}

QVN::MB::KeepAliveHandler* CQuietAgentServices::PrepareKeepAlive(CVXLScanAgentImpl*, const std::string&) {
  // Static because Init keeps the returned pointer in KeepAlive_ and gives it to the connector
  // long after this call.
  static CQuietKeepAlive handler;
  return &handler;
}
std::u16string CQuietAgentServices::ExpandTemplate(const std::u16string& text, const TemplateVariables& variables) {
  return ExpandTemplateText(text, variables);
}
// InitCentralMode catches this, logs it and goes on with the central mode off, so an absent
// library does not stop the start.
void CQuietAgentServices::Cnx9Load() { throw std::runtime_error("The central-management library is not installed."); }
// Caught in InitCentralMode's IPC6 branch, which then leaves the central mode off.
void CQuietAgentServices::Ipc6Create(std::int32_t, std::uint32_t, std::uint32_t, const std::u16string&,
                                     const std::u16string&, const std::u16string&) {
  throw std::runtime_error("The IPC6 link is not installed.");
}

void SetAgentServices(IAgentServices* services) { g_services = services; }
IAgentServices& AgentServices() {
  static CQuietAgentServices quiet;
  return g_services ? *g_services : quiet;
}

// ---- periods and the engine wait --------------------------------------------------------

std::uint32_t FirstKeepAlivePeriod(std::uint32_t probes, std::uint32_t waitTimeout) {
  // Seconds until the first keep-alive test. 3 probes of 30 give 90; 1 probe of 6 gives 6, raised
  // to 60; the largest result is 9 * 299 = 2691. A probe count outside 1 to 9 gives 0, which Init
  // takes as "arm nothing yet".
  if (probes < 1 || probes > 9) return 0;
  const std::uint32_t t = (waitTimeout >= 6 && waitTimeout <= 299) ? waitTimeout : 60;
  return std::max<std::uint32_t>(60, probes * t);
}

std::uint32_t KeepAlivePeriod(std::uint32_t minutes) {
  // Minutes to seconds: 10 gives 600, while 0 or 60 and above fall back to an hour.
  return (minutes >= 1 && minutes <= 59) ? minutes * 60 : 3600;
}

bool WaitForScanEngine(std::uint32_t& virusRecords, std::u16string& antiSpamVersion, std::uint32_t* engineVersion) {
  CMBApplicationSettings& s = Settings();
  // The client count is held between 4 and 32: a setting of 2 gives 4, one of 100 gives 32.
  const std::uint32_t pool = std::min<std::uint32_t>(32, std::max<std::uint32_t>(4, s.RpcSEClients.GetUInt32()));
  QVN::CScanEngineManager manager(pool);
  const std::uint32_t tries = std::max<std::uint32_t>(60, s.WaitSETimeout.GetUInt32());
  // A missing client throws, while an engine that is absent or too old posts an event and returns
  // false. InitCentralMode treats the two differently: the exception turns the mode off, false
  // fails the start.
  if (!manager.HasClient()) throw std::runtime_error("CScanEngineManager::WaitForSE has no RPC Client!");
  if (!manager.WaitForSE(tries)) {
    AgentServices().PostEvent(kEventBadSE, s.Word.SENotFound.GetValue());
    return false;
  }
  const std::uint32_t minimum = s.MinimalSEVersion.GetUInt32();
  std::uint32_t current = 0;
  // `current` is filled by the same call, so that the notice can name both the needed and the
  // found version.
  if (!manager.client()->CheckEngineVersion(minimum, &current)) {
    AgentServices().PostEvent(kEventBadSE, s.Word.BadSEVersion.GetValue() + s.Word.NeedSEVersion.GetValue() + u": " +
                                               Decimal(minimum) + u"; " + s.Word.CurrentVersion.GetValue() + u": " +
                                               Decimal(current) + u".");
    return false;
  }
  // The caller may pass null when it does not need the version. None of the outputs is written on
  // the paths that return false.
  if (engineVersion) *engineVersion = current;
  manager.client()->GetTotalRecords(&virusRecords);
  manager.client()->GetAntiSpamInfo(&antiSpamVersion);
  return true;
}

// ---- life cycle ---------------------------------------------------------------------------

std::int32_t CVXLScanAgentImpl::State() {
  // Answers -1 when the lock can't be had at once, as during a start or a stop, so a caller must
  // not take -1 for one of the real states.
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  return lock.owns_lock() ? State_ : -1;
}

bool CVXLScanAgentImpl::ArmKeepAlive(std::uint32_t period) {
  // Noted before the call, so it holds the period last asked for even when the connector refuses
  // it.
  KeepAliveArmed_ = period;
  return Connector().SetKeepAliveHandler(KeepAlive_, period);
}

bool CVXLScanAgentImpl::Init(const std::string& appName, IFilter* filter, IQuarantine* quarantine,
                             IProfilesResolver* resolver, IIncidentsRegistrator* incidents,
                             const std::u16string& busFolder) {
  boost::unique_lock<boost::shared_mutex> lock(StateLock_);
  // A repeated start of a running agent succeeds and changes nothing; a stopped agent can't be
  // started again.
  if (State_ == 1) return true;
  if (State_ == 2) return false;
  AppName_ = appName;
  IAgentServices& services = AgentServices();
  KeepAlive_ = services.PrepareKeepAlive(this, AppName_);
  if (!KeepAlive_) return false;

  // The store may come up after the service: one attempt a second.
  const long attempts = EnvNumber("VXL_SCANSRV_CONNECT_ATTEMPTS", 22, 1, 1000);
  const long pauseMs = EnvNumber("VXL_SCANSRV_CONNECT_DELAY_MS", 1000, 0, 600000);
  bool joined = false;
  for (long i = 0; i < attempts && !joined; ++i) {
    // The pause comes before the first attempt too. With the defaults, a store that never answers
    // costs at least 22 * 1 s before Init gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    if (State_ != 0) return State_ == 1;
    joined = Connector().Connect(AppName_, &Settings(), busFolder);
  }
  // The state is still 0 here, so Init may be called again later.
  if (!joined) return false;
  // A failure after this point returns false but leaves the state at 1, which lets Shutdown still
  // take down what was begun.
  State_ = 1;

  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::Init");
  try {
    CMBApplicationSettings& s = Settings();
    services.InitializeNotifier();
    services.PostEvent(kEventApplicationStart, u"");
    AppCode_ = s.ProductAppCode.GetInt32();
    ComponentVersion_ = s.HQComponentVersion.GetUInt32();
    ClientTimeout_ = s.HQClientTimeout.GetUInt32();
    SetComponents(AppName_, filter, quarantine, resolver, incidents);
    // The resolver's answers are kept while the store reports the changes that reach them;
    // without them every resolution asks the resolver.
    if (IVariableContainer* kept = resolver ? resolver->KeptAnswers(AppName_) : nullptr) {
      // An exception and a false answer end alike: a warning, and the start goes on.
      bool bound = false;
      try {
        bound = Connector().RegisterContainer(AppName_, kept);
      } catch (...) {
      }
      if (!bound) LogWarning(__LINE__, u"The profiles resolver's answers are not kept: its settings are not available.");
    }
    if (!Quarantine_ || !IncidentsRegistrator_) {
      LogError(__LINE__, u"Quarantine and Incidents Registrator can't be initialized!");
      services.PostEvent(kEventApplicationInitFail, u"");
    }
    // False comes back only when the IPC6 link finds no suitable engine; other troubles with the
    // central mode just leave it off or are logged.
    if (!InitCentralMode()) return false;
    if (s.FullVersionInfo.m_variable) s.FullVersionInfo.m_variable->PublishString(CentralMode_ == 1 ? "" : "Waiting!");
    if (s.UrlFilteringEnable.GetBoolean() && IsInstalledComponentKey(kUrlFilteringKey)) {
      tvk::singleton<QVN::CUrlFilter>::instance().Init(s.cnxPath.GetWString(), s.UpdatePeriodInSec.GetUInt32());
      // Set after the filter's Init returns, so Shutdown does not terminate a filter whose start
      // threw.
      UrlFilterStarted_ = true;
    }
    const std::uint32_t wait = s.WaitSETimeout.GetUInt32();
    // The same rule as in FirstKeepAlivePeriod: 6 to 299 is taken as it is, anything else becomes
    // 60.
    const std::uint32_t t = (wait >= 6 && wait <= 299) ? wait : 60;
    services.InitVersionInfo(AppCode_, t);
    LogInfo(__LINE__, u"PREINITIALIZATION COMPLETE!");
    const std::uint32_t probes = s.NumberOfSEProbes.GetUInt32();
    const std::uint32_t first = FirstKeepAlivePeriod(probes, wait);
    // No first test is wanted; the keep-alive is then armed by IsReadyToProceedInternal.
    if (first == 0) return true;
    LogInfo(__LINE__, u"The number of the Scan Engine probes before the first keep-alive test = " + Decimal(probes));
    return ArmKeepAlive(first);
  } catch (...) {
    // CaughtText rethrows the current exception to learn its type, so it may be called only inside
    // a handler.
    LogError(__LINE__, CaughtText(u"Initialization unknown fatal error!"));
    return false;
  }
}

bool CVXLScanAgentImpl::InitCentralMode() {
  CMBApplicationSettings& s = Settings();
  IAgentServices& services = AgentServices();
  bool on = false;
  if (s.CentralManagementMode.GetInt32() != 0) {
    // The component version picks the link: from 900 on the CNX9 library, below that the IPC6
    // link.
    if (ComponentVersion_ >= 900) {
      try {
        services.Cnx9Load();
        s.set_central_push(services.Cnx9Push());
        CheckHQSenderResult(services.Cnx9Connect(ClientTimeout_));
        bool managed = false;
        CheckHQSenderResult(services.Cnx9IsHQMode(managed));
        if (managed) {
          // Set before the URL and the synchronisation are tried, so an error in those is logged
          // and the mode stays on.
          on = true;
          // Tells Shutdown to stop the settings updates.
          CnxHQMode_ = true;
          LogInfo(__LINE__, u"HQ: CNX9-client is initialized.");
          const std::string url = s.HQWebConsoleURL.GetString();
          if (!url.empty()) {
            LogInfo(__LINE__, u"HQ: CNX9-client try to send console URL = " + Wide(url));
            CheckHQSenderResult(services.Cnx9SendUrlUtf8(url));
          }
          if (s.HQDefaultControlEnable.GetBoolean()) {
            // The listeners are added only after the groups were obtained; if either step fails,
            // stop_update withdraws what was set up.
            if (s.get_groups_for_update() && s.add_listeners_for_update()) {
              // The password goes straight to the synchronisation; it is not kept.
              if (services.StartSettingsSync(s.RootPassword.GetPassword())) {
                SyncStarted_ = true;
                LogInfo(__LINE__, u"HQ: CNX9-client synchronization is started.");
              } else {
                LogError(__LINE__, u"HQ: CNX9-client synchronization can't be started!");
              }
            } else {
              s.stop_update();
              LogError(__LINE__, u"HQ: CNX9-client listeners are not connected!");
            }
          } else {
            LogInfo(__LINE__, u"HQ: CNX9-client synchronization is disabled.");
          }
        }
      } catch (const QVN::CCommonEx& e) {
        LogError(__LINE__, u"HQ: CNX9-client library initialization error = " + Wide(e.GetMessage()));
      } catch (const std::runtime_error& e) {
        LogError(__LINE__, u"HQ: CNX9-client initialization error = " + Wide(e.what()));
      } catch (...) {
        LogError(__LINE__, u"HQ: CNX9-client initialization unexpected error!");
      }
    } else {
      try {
        // An unreadable name is only logged, and the link is still created with UserName_ as it
        // stands.
        if (!CurrentUserName(UserName_)) LogError(__LINE__, u"HQ: can't get current user name!");
        // The link reports the engine's version number (not its virus records).
        std::uint32_t records = 0, engineVersion = 0;
        // EngineInfo_ receives the anti-spam version text; the record count is required by the
        // call but not used here.
        if (!WaitForScanEngine(records, EngineInfo_, &engineVersion)) {
          LogError(__LINE__, u"Problem with SE! SE wasn't found or it's version less than needed.");
          services.PostEvent(kEventApplicationInitFail, u"");
          // The one path that makes the whole start fail.
          return false;
        }
        services.Ipc6Create(AppCode_, s.HQComponentVersion.GetUInt32(), engineVersion, UserName_,
                            s.HQComponentName.GetWString(), Wide(s.HQWebConsoleURL.GetString()));
        IpcLinkUp_ = true;
        on = true;
      } catch (...) {
        LogError(__LINE__, u"HQ: IPC6-client initialization unexpected error!");
        on = false;
      }
    }
  }
  LogInfo(__LINE__, on ? u"HQ: mode is ON." : u"HQ: mode is OFF.");
  services.PostEvent(kEventHQMode, on ? u"on." : u"off.");
  CentralMode_ = on ? 1 : 0;
  return true;
}

HRESULT CVXLScanAgentImpl::IsReadyToProceedExternal() {
  // Never waits behind a start or a stop: that answers as not initialised.
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  // E_ABORT means the agent is not running or is just starting or stopping; E_FAIL means it runs
  // but the second part of the start is still to come.
  if (!lock.owns_lock() || State_ != 1) return E_ABORT;
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::IsReadyToProceedExternal");
  boost::shared_lock<boost::shared_mutex> post(PostInitLock_);
  return PostInitialized_ ? S_OK : E_FAIL;
}

bool CVXLScanAgentImpl::IsReadyToProceedInternal() {
  boost::shared_lock<boost::shared_mutex> lock(StateLock_, boost::try_to_lock);
  if (!lock.owns_lock() || State_ != 1) return false;
  CTraceScope scope(kSource, __LINE__, u"VXLCORE::CVXLScanAgentImpl::IsReadyToProceedInternal");
  // Exclusive, so that one caller does the second part of the start while others wait here and
  // then find it done.
  boost::unique_lock<boost::shared_mutex> post(PostInitLock_);
  if (PostInitialized_) return true;
  IAgentServices& services = AgentServices();
  // PostInitialized_ stays false on this path, so the next call asks again.
  if (!services.VersionInfoReady()) {
    LogDebug(__LINE__, u"The application is NOT POSTINITIALIZED yet! Nothing will be checked.");
    return false;
  }
  bool ok = false;
  try {
    CMBApplicationSettings& s = Settings();
    // The regular period replaces the one Init armed. If the listener can't be added, the
    // keep-alive is left as it was.
    if (s.add_profiles_group_listener() == 0) ok = ArmKeepAlive(KeepAlivePeriod(s.KeepAliveTimeout.GetUInt32()));
  } catch (...) {
    LogError(__LINE__, CaughtText(u"CVXLScanAgentImpl::IsReadyToProceedInternal: Unknown fatal error!"));
    ok = false;
  }
  if (!ok) {
    LogError(__LINE__, u"The Listeners and Keep Alive can't be initialized!");
    services.PostEvent(kEventApplicationInitFail, u"");
  } else {
    LogInfo(__LINE__, u"POSTINITIALIZATION COMPLETE!");
  }
  // Set after a failure too: the attempt is not repeated, the error and the event have reported
  // it, and later calls go straight through.
  PostInitialized_ = true;
  return true;
}

void CVXLScanAgentImpl::Shutdown() {
  // Waits for the requests in progress, since ProceedData holds this lock shared until it returns.
  boost::unique_lock<boost::shared_mutex> lock(StateLock_);
  if (State_ != 1) return;
  // Set before the steps below, so a second Shutdown returns at once and Init refuses.
  State_ = 2;
  IAgentServices& services = AgentServices();
  CMBApplicationSettings& s = Settings();
  // Separate try blocks keep an error in one step from skipping those after it.
  try {
    if (CnxHQMode_) {
      if (SyncStarted_) services.StopSettingsSync();
      s.stop_update();
    }
    // No push may reach the library once it is freed.
    s.set_central_push(nullptr);
    if (services.Cnx9Bound()) services.Cnx9Free();
  } catch (...) {
    LogError(__LINE__, u"QVN::HQInfoSenderCNX9::instance().Free() error!");
  }
  try {
    // What Init started is stopped, whatever the setting says by now.
    if (UrlFilterStarted_) tvk::singleton<QVN::CUrlFilter>::instance().Terminate();
    UrlFilterStarted_ = false;
  } catch (...) {
    LogError(__LINE__, u"QVN::UrlFilter::instance().Terminate() error!");
  }
  try {
    services.FreeVersionInfo();
  } catch (...) {
    LogError(__LINE__, u"vers_info::instance().free() error!");
  }
  try {
    // Posted while the notifier still runs; once it is stopped the event could not go out through
    // it.
    services.PostEvent(kEventApplicationStop, u"");
    services.StopNotifier();
  } catch (...) {
    LogError(__LINE__, u"notifications::notifier::instance().stop() error!");
  }
  try {
    LogInfo(__LINE__, u"Wait for the SE's RPC-chanels shutdown..");
    tvk::singleton<QVN::CRpcClientFactory>::instance().Shutdown();
  } catch (...) {
    LogError(__LINE__, u"help_utils::WaitScanEngineRpcShutdown() error!");
  }
  LogInfo(__LINE__, u"Disconnecting..");
  // Last, because the steps above still work on the settings object that was joined to the store.
  Connector().Disconnect();
}

// ---- the process's agent and the service's start and stop ------------------------------

CVXLScanAgent::CVXLScanAgent() : impl_(new CVXLScanAgentImpl) {}
CVXLScanAgent::~CVXLScanAgent() { delete impl_; }

}  // namespace VXLCORE

namespace impl {

void VXLScanServiceImpl::SweepLeftovers() {
  try {
    // Both sweeps pass the same start time. Nothing may escape from here, as an exception leaving
    // the sweeper thread would end the process.
    vexlor::RemoveScanLeftovers(vexlor::PathToNarrow(vexlor::GetTempScanFolder().wide()), started_);
  } catch (...) {
    // a folder that cannot be made or read keeps its files; the service goes on all the same
  }
}

bool VXLScanServiceImpl::Start() {
  // The scan files a service killed mid-scan left behind: no one will remove them else.
  started_ = std::time(nullptr);
  SweepLeftovers();
  {
    std::lock_guard<std::mutex> g(sweepLock_);
    // Cleared before the thread is made, or a start after a stop would make the new sweeper quit
    // at once.
    stopping_ = false;
  }
  // A thread stays joinable until Stop joins it, even when its work is over, so a repeated Start
  // adds no second one.
  if (!sweeper_.joinable()) {
    sweeper_ = std::thread([this] {
      std::unique_lock<std::mutex> g(sweepLock_);
      // The second sweep comes a minute after the start unless Stop wakes the thread first. The
      // predicate covers a stop signalled before the wait began, and false wake-ups.
      if (sweepWake_.wait_for(g, std::chrono::seconds(60), [this] { return stopping_; })) return;
      // Released so that Stop can set its flag while the sweep is running.
      g.unlock();
      SweepLeftovers();
    });
  }
  try {
    // When this fails the sweeper keeps running, so Stop is still needed to join it.
    return tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl().Init(
        "VexlorScanSrv_1.0", &tvk::singleton<CVXLFilter>::instance(), &tvk::singleton<CVXLQuarantine>::instance(),
        &tvk::singleton<CVXLProfilesResolver>::instance(), &tvk::singleton<CVXLIncidentsRegistrator>::instance(),
        u"");
  } catch (...) {
    return false;
  }
}

void VXLScanServiceImpl::Stop() {
  {
    // Changing the flag under the lock keeps the sweeper from missing the wake-up between its test
    // and its sleep.
    std::lock_guard<std::mutex> g(sweepLock_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  // A sweep in progress is waited for.
  if (sweeper_.joinable()) sweeper_.join();
  try {
    // Goes before the releases: it waits for running requests, which may still be using these
    // components.
    tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl().Shutdown();
    tvk::singleton<CVXLFilter>::instance().ReleaseAll();
    tvk::singleton<CVXLQuarantine>::instance().ReleaseAll();
    tvk::singleton<CVXLProfilesResolver>::instance().ReleaseAll();
    tvk::singleton<CVXLIncidentsRegistrator>::instance().ReleaseAll();
  } catch (...) {
  }
}

}  // namespace impl
