#include "kvdservice/service_app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

// The statistics container is made here with the tick the store's settings give.
#include "manager.h"
#include "kvdstore/private_file.h"

namespace QVN {
namespace KVD {

namespace {

// The secret of the installation's password key, beside the databases.
const char kSecretFile[] = "kvdsecret";

std::chrono::microseconds TickFromEnvironment() {
  return std::chrono::milliseconds(SettingFromEnvironment("KVD_TIMER_TICK_MS", 1000));
}

const char* LevelName(std::int32_t level) {
  switch (level) {
    case 0: return "Error";
    case 1: return "Warning";
    case 2: return "Information";
    default: return "Debug";
  }
}

// The transfer layer's lines go to the store's log as they are, but for its line
// about each refused log-in: the store writes its own for every refusal, at most
// one a second for each source, so that a peer refused again and again does not
// fill the disk.
void TransferLogLine(const char* line) {
  if (!line || std::strstr(line, "': login refused for user '")) return;
  std::fprintf(stderr, "%s\n", line);
}

}  // namespace

ServiceApp::ServiceApp() : timer_(TickFromEnvironment()) {
  database_ = std::make_unique<DataBase>(this);
  traceLogger_ = std::make_unique<TraceLogger>(this);
  core_ = std::make_unique<CoreImpl>(this);
  {
    TRANSFERLIB::Settings transfer = TRANSFERLIB::Settings::FromEnvironment();
    transfer.logSink = &TransferLogLine;
    factory_ = TRANSFERLIB::CreateFactory(transfer);
  }
  instanceManager_ = std::make_unique<InstanceManager>(this);
  security_ = std::make_unique<SecurityManager>(this, core_.get());
  instances_ = std::make_unique<AppInstanceManager>(this);
  control_ = std::make_unique<ControlServer>(this, instances_.get());
  management_ = std::make_unique<ManagementServer>(this);
  // A log-in holds as long as its user stays as it was: removing the user, or changing its
  // password or level, ends its other sessions.
  security_->SetUserChanged([this](const std::string& user, void* source) {
    if (management_) management_->EndSessionsOf(user, source);
  });
  if (const char* v = std::getenv("KVD_LOCAL_ADDRESS")) {
    localAddress_ = v;
    localAddressGiven_ = true;
  }
  if (const char* v = std::getenv("KVD_REMOTE_ADDRESS")) remoteAddress_ = v;
  if (const char* v = std::getenv("KVD_DEFAULT_PASSWORD")) defaultPassword_ = v;
  vetoTimeoutMs_ = SettingFromEnvironment("KVD_VETO_TIMEOUT_MS", vetoTimeoutMs_);
  statisticsTickMs_ = SettingFromEnvironment("KVD_STATISTICS_TICK_MS", statisticsTickMs_);
}

ServiceApp::~ServiceApp() {
  sharing_.reset();
  management_.reset();
  control_.reset();
  instances_.reset();
  if (factory_) factory_->Release();
  factory_ = nullptr;
  security_.reset();
  instanceManager_.reset();
  core_.reset();
  traceLogger_.reset();
  database_.reset();
}

bool ServiceApp::SetParameter(const std::string& key, const std::string& value) {
  if (key == "sn" || key == "server_name") {
    serverName_ = value;
  } else if (key == "la" || key == "local_address") {
    localAddress_ = value;
    localAddressGiven_ = true;
  } else if (key == "ra" || key == "remote_address") {
    remoteAddress_ = value;
  }
  return true;
}

std::int32_t ServiceApp::GetLogLevel() {
  KVDInstance* store = storeInstanceRunning_ ? GetStoreInstance() : nullptr;
  return store ? store->GetLogLevel() : 2;
}

void ServiceApp::WriteTrace(std::int32_t level, const std::string& text) {
  KVDInstance* store = storeInstanceRunning_ ? GetStoreInstance() : nullptr;
  if (level > (store ? store->GetLogLevel() : 2)) return;
  {
    std::lock_guard<std::mutex> g(logLock_);
    std::fprintf(stderr, "confstore [%s] %s\n", LevelName(level), text.c_str());
    std::fflush(stderr);
  }
  if (store)
    store->WriteTrace(level, text);
  else if (traceStarted_ && traceLogger_)
    traceLogger_->AddTrace(static_cast<std::uint64_t>(std::time(nullptr)), level, GetStoreInstanceName(), text);
}

bool ServiceApp::ChecksApplicationUids() {
  // An address given as another host's (or every interface) keeps only its
  // warning at start: peers from elsewhere have no uid this host can learn.
  return IsLoopbackAddress(localAddress_);
}

std::shared_ptr<KVDStatistics> ServiceApp::GetStoreStatistics() {
  KVDInstance* store = storeInstanceRunning_ ? GetStoreInstance() : nullptr;
  return store ? store->GetStatistics() : nullptr;
}

std::int32_t ServiceApp::Start() {
  timer_.Start();
  timerStarted_ = true;
  // The databases, their journals and archives are the store's account's
  // alone; files of an earlier run are narrowed to that.
  NarrowFiles(".", "kvddb", "kvdtracedb");
  // Password records are encrypted under a key of this installation's own.
  PasswordKeyMaterial key;
  std::string why;
  if (!PasswordKeyMaterial::FromSecretFile(kSecretFile, &key, &why)) {
    WriteTrace(0, "the password key cannot be read: " + why + ".");
    return -1;
  }
  core_->SetKeyMaterial(key);
  if (traceLogger_->Start() != 0) return -1;
  traceStarted_ = true;
  if (database_->Open() != 0) return -1;
  databaseOpen_ = true;
  if (core_->Init() != 0) return -1;
  // Statistics: the container, its instance manager and the manager "KVD".
  statisticsContainer_ = new (std::nothrow) statman::ContainerImpl(std::chrono::milliseconds(statisticsTickMs_));
  if (!statisticsContainer_) return -1;
  if (statisticsContainer_->GetInterface(statman::IID_InstanceManager, &statisticsInstances_) != 0 ||
      !statisticsInstances_)
    return -1;
  if (statisticsInstances_->GetStatisticsManager("KVD", &statistics_) != 0 || !statistics_) return -1;
  // The store's own instance, then its users.
  if (instanceManager_->CreateStoreInstance() != 0) return -1;
  storeInstanceRunning_ = true;
  if (!security_->Init()) return -1;
  securityStarted_ = true;
  if (!IsLoopbackAddress(localAddress_))
    WriteTrace(1, "the application address " + localAddress_ +
                      " is not a loopback address: applications from other hosts can reach the store.");
  if (control_->Start(localAddress_) != 0) return -1;
  WriteTrace(2, "listening for applications on " + localAddress_ + " as \"" + serverName_ + "\".");
  if (management_->Start(remoteAddress_) != 0) return -1;
  WriteTrace(2, "listening for management clients on " + remoteAddress_ + ".");
  // Sharing last: it watches the tree and reaches the other hosts.
  SharingServices s;
  s.core = core_.get();
  s.instanceGroupPath = "/" + GetStoreInstanceName() + "/";
  s.storeInstance = GetStoreInstance()->Source();
  s.isSharingPeer = [this](void* source) { return management_->IsSharingPeerSource(source); };
  s.logLevel = [this] { return GetLogLevel(); };
  s.writeTrace = [this](std::int32_t level, const std::string& text) { WriteTrace(level, text); };
  s.defaultPassword = defaultPassword_;
  s.keyMaterial = core_->GetKeyMaterial();
  s.connectPause = std::chrono::milliseconds(SettingFromEnvironment("KVD_SHARING_CONNECT_PAUSE_MS", 5000));
  s.passTimeout = std::chrono::milliseconds(SettingFromEnvironment("KVD_SHARING_PASS_TIMEOUT_MS", 30000));
  s.keepAlivePeriod = std::chrono::milliseconds(SettingFromEnvironment("KVD_SHARING_KEEPALIVE_MS", 2000));
  s.orderFile = "kvdshare";
  sharing_ = std::make_unique<SharingManager>(s);
  if (sharing_->Start() != 0) {
    WriteTrace(0, "sharing with other store hosts can't start.");
    return -1;
  }
  sharingStarted_ = true;
  SharingManager* sharing = sharing_.get();
  management_->SetSharingPeerGate([sharing] { return sharing->PeerChangeRefused(); });
  return 0;
}

void ServiceApp::Stop() {
  // Sharing first, then the sessions before the servers, the databases last.
  if (sharingStarted_) {
    sharingStarted_ = false;
    management_->SetSharingPeerGate(nullptr);
    sharing_->Stop();
  }
  management_->Stop();
  instances_->StopAll();
  // The store instance's end is recorded while the tree is still there; its
  // diagnostics go straight to the trace database from here on.
  storeInstanceRunning_ = false;
  instanceManager_->StopAll();
  control_->Stop();
  instances_->StopAll();  // a session that came in while the servers stopped
  if (statistics_) statistics_->Release();
  statistics_ = nullptr;
  if (statisticsInstances_) statisticsInstances_->Release();
  statisticsInstances_ = nullptr;
  if (statisticsContainer_) statisticsContainer_->Release();
  statisticsContainer_ = nullptr;
  if (securityStarted_) {
    securityStarted_ = false;
    if (GroupPtr users = security_->GetUsersGroup()) users->RemoveListener(security_.get());
  }
  if (timerStarted_) timer_.Stop();
  timerStarted_ = false;
  if (traceStarted_) {
    traceStarted_ = false;
    traceLogger_->Stop();
  }
  if (databaseOpen_) {
    databaseOpen_ = false;
    database_->Close();
  }
}

}  // namespace KVD
}  // namespace QVN
