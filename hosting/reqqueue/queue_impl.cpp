#include "queue_impl.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "qvn/queue_thread.h"

namespace {
const char kSource[] = "queue_impl.cpp";
const char kAppCode[] = "VexlorRequestsQueue_1.0";

void TraceError(int line, const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(kSource, line, text);
}
}  // namespace

bool CMBAppSettingsStorage::FillContainer(const std::shared_ptr<vxlbus::IGroup>& group) {
  if (!group) return false;
  auto settings = group->GetGroup("Application Settings");
  auto statistics = group->GetGroup("Application Statistics");
  if (!settings || !statistics) return false;
  std::shared_ptr<vxlbus::IStatisticsVariable> qs, bt;
  auto vars = statistics->GetGroup("Variables");
  auto rules = statistics->GetGroup("Rules");
  auto set = rules ? rules->GetGroup("CountRulesSet") : nullptr;
  if (vars && set) {
    qs = vars->CreateStatistics("QueueSize", set);
    bt = vars->CreateStatistics("BusyThreads", set);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    settings_ = settings;
    queue_size_ = qs;
    busy_threads_ = bt;
  }
  SetQueueStatistics(this);
  return true;
}

void CMBAppSettingsStorage::ReleaseContainer() {
  SetQueueStatistics(nullptr);
  std::lock_guard<std::mutex> lk(mu_);
  settings_.reset();
  queue_size_.reset();
  busy_threads_.reset();
}

std::uint32_t CMBAppSettingsStorage::GetThreadPoolSize() {
  std::shared_ptr<vxlbus::IGroup> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = settings_;
  }
  return vxlbus::GetUInt32Setting(s.get(), "ThreadPoolSize",
                                  std::string(kAppCode) + "/Application Settings/ThreadPoolSize");
}

void CMBAppSettingsStorage::PublishQueueSize(std::int32_t v) {
  std::shared_ptr<vxlbus::IStatisticsVariable> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = queue_size_;
  }
  if (s) s->Set(static_cast<std::uint64_t>(v < 0 ? 0 : v));
}

void CMBAppSettingsStorage::PublishBusyThreads(std::int32_t v) {
  std::shared_ptr<vxlbus::IStatisticsVariable> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    s = busy_threads_;
  }
  if (s) s->Set(static_cast<std::uint64_t>(v < 0 ? 0 : v));
}

namespace impl {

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
  auto& connector = tvk::singleton<vxlbus::CMBConnectorImpl>::instance();
  auto& storage = tvk::singleton<CMBAppSettingsStorage>::instance();
  bool connected = false;
  for (int attempt = 0; attempt < attempts_ && !connected; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (state_ != kNotInitialised) return state_ == kRunning;
    try {
      connected = connector.Connect(kAppCode, &storage);
    } catch (...) {
      connected = false;
    }
    if (connected) state_ = kRunning;
  }
  if (!connected) return false;
  CTraceScope scope(kSource, __LINE__, u"impl::VXLRequestsQueueImpl::Initialize");
  try {
    Start();
    pool_.Start(storage.GetThreadPoolSize());
    return true;
  } catch (const std::exception& e) {
    TraceError(__LINE__, vxlbus::Widen(e.what()));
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
    TraceError(__LINE__, vxlbus::Widen(e.what()));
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
    try {
      OnHandleMessage(m);
    } catch (...) {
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
    TraceError(__LINE__, vxlbus::Widen(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
}

void VXLRequestsQueueImpl::Disconnect() {
  {
    boost::unique_lock<boost::upgrade_mutex> lk(state_lock_);
    if (state_ != kRunning) return;
    state_ = kStopped;
  }
  std::size_t dropped = 0;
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
    TraceError(__LINE__, vxlbus::Widen(e.what()));
  } catch (...) {
    TraceError(__LINE__, u"Unknown fatal error!");
  }
  dropped += dropped_.exchange(0);
  if (dropped && IsLogLevelEnabled0())
    WriteLog0(kSource, __LINE__,
              vxlbus::Widen(std::to_string(dropped) + " queued requests dropped at stop"));
  if (IsLogLevelEnabled2()) WriteLog2(kSource, __LINE__, u"Disconnecting..");
  tvk::singleton<vxlbus::CMBConnectorImpl>::instance().Disconnect();
}

}  // namespace impl
