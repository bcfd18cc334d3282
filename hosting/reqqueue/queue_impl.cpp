#include "queue_impl.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "qvn/queue_thread.h"

namespace {
const char16_t kSource[] = u".\\queue_impl.cpp";
const char kAppCode[] = "VexlorRequestsQueue_1.0";

void TraceError(int line, const std::u16string& text) { vxlhost::TraceError(kSource, line, text); }
}  // namespace

CMBAppSettingsStorage::CMBAppSettingsStorage() = default;

CMBAppSettingsStorage::~CMBAppSettingsStorage() { ReleaseContainer(); }

bool CMBAppSettingsStorage::FillContainer(QVN::IBase* base) {
  auto* group = static_cast<QVN::MB::Group*>(base);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings = vxlhost::OpenChildGroup(group, "Application Settings");
  CKVDPtr<QVN::MB::Group> statistics = vxlhost::OpenChildGroup(group, "Application Statistics");
  if (!settings || !statistics) return false;
  // A missing "Variables", "Rules" or "CountRulesSet" leaves the statistics
  // unpublished; the queue runs without them.
  std::vector<CKVDPtr<QVN::statman::StatisticsVariable>> vars(2);
  CKVDPtr<QVN::MB::Group> rules = vxlhost::OpenChildGroup(statistics.Get(), "Rules");
  if (vxlhost::HasChildGroup(statistics.Get(), "Variables") &&
      vxlhost::HasChildGroup(rules.Get(), "CountRulesSet")) {
    const char* names[2] = {"QueueSize", "BusyThreads"};
    for (std::size_t i = 0; i < 2; ++i) {
      CMBStatisticsBinding b;
      b.Bind(names[i], "CountRulesSet", statistics.Get());
      vars[i] = std::move(b.m_variable);
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    pool_size_.Open("ThreadPoolSize", settings.Get());
  }
  statistics_.Bind(std::move(vars));
  SetQueueStatistics(this);
  return true;
}

void CMBAppSettingsStorage::ReleaseContainer() {
  SetQueueStatistics(nullptr);
  statistics_.Unbind();
  std::lock_guard<std::mutex> lk(mu_);
  pool_size_.m_variable.Reset();
}

std::uint32_t CMBAppSettingsStorage::GetThreadPoolSize() {
  CMBSingleSetting s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s.m_variable = pool_size_.m_variable;
  }
  return s.GetUInt32();
}

void CMBAppSettingsStorage::PublishQueueSize(std::int32_t v) {
  statistics_.Set(kQueueSize, static_cast<std::uint32_t>(v < 0 ? 0 : v));
}

void CMBAppSettingsStorage::PublishBusyThreads(std::int32_t v) {
  statistics_.Set(kBusyThreads, static_cast<std::uint32_t>(v < 0 ? 0 : v));
}

namespace impl {

void CIdleTrim::Start() {
  std::lock_guard<std::mutex> lk(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void CIdleTrim::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CIdleTrim::Loop() {
  std::uint64_t seen = came_.load(), trimmed = seen;
  std::unique_lock<std::mutex> lk(mu_);
  while (!cv_.wait_for(lk, idle_, [this] { return stop_; })) {
    const std::uint64_t now = came_.load();
    if (now != seen) {
      seen = now;  // requests came in this window: not idle yet
      continue;
    }
    // Idle for a whole window, with requests since the last trim and none still held.
    if (now == trimmed || QueueCounters::QueueSize().load() != 0) continue;
    lk.unlock();
    ::malloc_trim(0);
    lk.lock();
    trimmed = now;
    trims_.fetch_add(1);
  }
}

VXLRequestsQueueImpl::VXLRequestsQueueImpl() : queue_(QVN::CQueueThread::kQueueCapacity, false) {}

VXLRequestsQueueImpl::~VXLRequestsQueueImpl() { Disconnect(); }

void VXLRequestsQueueImpl::SetConnectRetry(int attempts, unsigned delay_ms) {
  attempts_ = attempts < 1 ? 1 : attempts;
  delay_ms_ = delay_ms;
}

int VXLRequestsQueueImpl::state() {
  boost::shared_lock<boost::upgrade_mutex> lk(state_lock_);
  return state_;
}

bool VXLRequestsQueueImpl::Initialize() {
  boost::upgrade_lock<boost::upgrade_mutex> lk(state_lock_);
  if (state_ == kRunning) return true;
  if (state_ == kStopped) return false;
  CQueueTask::SetStopping(false);
  auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
  auto& storage = tvk::singleton<CMBAppSettingsStorage>::instance();
  bool connected = false;
  for (int attempt = 0; attempt < attempts_ && !connected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (state_ != kNotInitialised) return state_ == kRunning;
    try {
      connected = connector.Connect(kAppCode, &storage, std::u16string());
    } catch (...) {
      connected = false;
    }
    if (connected) state_ = kRunning;
  }
  if (!connected) return false;
  serving_ = true;
  // The store's crash check asks this process whether it still serves.
  connector.SetKeepAliveHandler(&keep_alive_, vxlhost::kKeepAlivePeriod);
  CTraceScope scope(kSource, __LINE__, u"impl::VXLRequestsQueueImpl::Initialize");
  try {
    Start();
    pool_.Start(storage.GetThreadPoolSize());
    trim_.Start();
    return true;
  } catch (const std::exception& e) {
    TraceError(__LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
  return false;
}

HRESULT VXLRequestsQueueImpl::PutRequest(InvokeType type, RequestPriority priority,
                                         SAFEARRAY* request) {
  boost::shared_lock<boost::upgrade_mutex> lk(state_lock_);
  if (state_ != kRunning) return E_INVALIDARG;
  CTraceScope scope(kSource, __LINE__, u"impl::VXLRequestsQueueImpl::PutRequest");
  trim_.Came();
  try {
    auto* task = new CQueueTask(priority, request);
    if (type == itInQueue) {
      if (queue_.Push(task) != 0) {
        // The ordered queue is full: the request runs here and now.
        task->RunTask();
        task->Release();
      }
    } else {
      pool_.PutTask(task, CQueueTask::PriorityOf(priority));
    }
    return S_OK;
  } catch (const std::exception& e) {
    TraceError(__LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
  return E_FAIL;
}

std::uint32_t VXLRequestsQueueImpl::Run() {
  queue_.RegisterConsumer(std::this_thread::get_id());
  for (;;) {
    QVN::CMessage* m = queue_.Pop();
    if (!m) continue;
    if (m->GetId() == QVN::CQueueThread::kStopMessageId) {
      m->Release();
      break;
    }
    // A request that throws past its own handler is recorded, and the thread goes on.
    try {
      OnHandleMessage(m);
    } catch (const std::exception& e) {
      TraceError(__LINE__, vxlhost::Wide(e.what()));
    } catch (...) {
      TraceError(__LINE__, u"Unknown fatal error!");
    }
    m->Release();
  }
  return 0;
}

void VXLRequestsQueueImpl::OnHandleMessage(QVN::CMessage* message) {
  boost::shared_lock<boost::upgrade_mutex> lk(state_lock_);
  if (message->GetId() != CQueueTask::kRequestMessageId) return;
  if (state_ != kRunning) {
    ++dropped_;
    return;
  }
  CTraceScope scope(kSource, __LINE__, u"impl::VXLRequestsQueueImpl::OnHandleMessage");
  try {
    static_cast<CQueueTask*>(message)->RunTask();
  } catch (const std::exception& e) {
    TraceError(__LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
}

void VXLRequestsQueueImpl::Disconnect() {
  {
    boost::unique_lock<boost::upgrade_mutex> lk(state_lock_);
    if (state_ != kRunning) return;
    state_ = kStopped;
    serving_ = false;
  }
  // A request waiting for its components host gives up now.
  CQueueTask::SetStopping(true);
  std::size_t dropped = 0;
  trim_.Stop();
  try {
    dropped += pool_.Stop();
    if (IsStarted()) {
      for (;;) {
        QVN::CMessage* stop = new QVN::CQueueThread::CStopMessage(2);
        if (queue_.Push(stop) == 0) break;
        stop->Release();
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      Join();
    }
    // Requests the ordered thread never reached.
    while (queue_.Count() > 0) {
      QVN::CMessage* m = queue_.Pop();
      if (!m) continue;
      if (m->GetId() == CQueueTask::kRequestMessageId) ++dropped;
      m->Release();
    }
  } catch (const std::exception& e) {
    TraceError(__LINE__, vxlhost::Wide(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
  dropped += dropped_.exchange(0);
  if (dropped && IsLogLevelEnabled0())
    WriteLog0(kSource, __LINE__,
              vxlhost::Wide(std::to_string(dropped) + " queued requests dropped at stop"));
  if (IsLogLevelEnabled2()) WriteLog2(kSource, __LINE__, u"Disconnecting..");
  tvk::singleton<CMBConnectorImpl>::instance().Disconnect();
}

}  // namespace impl
