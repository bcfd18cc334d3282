// An application session's notification connection: the change reports and the
// questions before a change (OnChanging), sent one at a time and answered by the client.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app_instance_parts.h"

namespace QVN {
namespace KVD {

using appsession::CopyValue;
using appsession::Quoted;

namespace {

// Change reports waiting for one client at most.
constexpr std::size_t kMaxQueuedChangeReports = 1024;

std::uint64_t SourceId(void* source) { return SourceIdOf(source); }

}  // namespace

// A request on the notification connection waiting for its answer.
struct AppInstance::Handler {
  bool changing = true;
  bool done = false;
  std::uint32_t result = RC_INVALID_OPERATION;
  std::mutex m;
  std::condition_variable cv;
  void OnAnswer(Packet* p) {
    std::lock_guard<std::mutex> g(m);
    if (changing) {
      if (!p) result = RC_OK;
      else if (p->GetType() == ON_CHANGING_NOTIFICATION_RESPONSE)
        result = static_cast<OnChangingNotificationResponsePacket*>(p)->GetAccept() ? RC_OK : RC_ACCESS_DENIED;
      else result = RC_OK;
    }
    done = true;
    cv.notify_all();
  }
  // False when the wait ran out.
  bool Wait(std::uint32_t ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

void AppInstance::OnNotificationResponse(std::uint64_t seq, Packet* packet, std::uint32_t result) {
  if (result != 0) {
    Log(0, Prefix() + "notification response failed! TRANSFERLIB::RC = " + std::to_string(result));
    bool keepAlive;
    {
      std::lock_guard<std::mutex> g(keepAliveLock_);
      keepAlive = pendingCheck_ != 0 && pendingCheck_ == seq;
    }
    if (keepAlive) {
      Post([this] { OnLogicCrash(); });
      return;
    }
  } else if (!packet) {
    Log(0, Prefix() + "packet is NULL!");
  }
  const int type = packet ? packet->GetType() : -1;
  bool isCheck;
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    isCheck = pendingCheck_ != 0 && pendingCheck_ == seq;
  }
  if (result == 0 && (type == KEEP_ALIVE_RESPONSE || (!packet && isCheck))) {
    const bool alive = packet && static_cast<KeepAliveResponsePacket*>(packet)->GetAlive();
    Post([this, alive] { OnCheckLogicCrashResult(alive); });
    return;
  }
  Handler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    if (probe_ != 0 && probe_ == seq) {
      // The question kept out while the client did not answer: answered, it is waited
      // for again; failed, the next question is kept out in its place.
      probe_ = 0;
      if (result == 0 && packet && unanswered_) {
        unanswered_ = false;
        Log(0, Prefix() + "answers on changing requests again; they are waited for again.");
      }
      return;
    }
    auto it = pending_.find(seq);
    if (it != pending_.end()) {
      h = it->second;
      pending_.erase(it);
      if (result == 0 && packet && h->changing) unanswered_ = false;
    }
  }
  if (!h) {
    if (result != 0) Log(0, Prefix() + "unexpected sequence number = " + std::to_string(seq));
    return;
  }
  if (result != 0) Log(0, Prefix() + (h->changing ? "on changing response failed!" : "on change response failed!"));
  h->OnAnswer(result == 0 ? packet : nullptr);
}

void AppInstance::OnChangeNotificationConnectionState(std::uint32_t newState, std::uint32_t oldState) {
  if (newState == TRANSFERLIB::Authorized) {
    notifyConnected_ = true;
    Post([this] { Log(3, "notifications for " + Quoted(clientName_) + " client connected."); });
  } else if (newState == TRANSFERLIB::Disconnected || newState == TRANSFERLIB::Reconnecting) {
    const bool was = notifyConnected_.exchange(false);
    if (was && oldState == TRANSFERLIB::Authorized && !normalDone_ && !ended_ && !notifyOverflow_)
      Post([this] { OnCrash(); });
  }
}

bool AppInstance::Protected(Entity* changed) {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  if (group.empty()) return false;
  const std::string& path = changed->GetPath();
  if (path.compare(0, group.size(), group) != 0) return false;
  if (changed->GetType() == ENTITY_VARIABLE) {
    auto* v = dynamic_cast<Variable*>(changed);
    return v && (v->GetAttributes() & (ATTR_SYSTEM | ATTR_READONLY)) != 0;
  }
  std::function<bool(Group*)> search = [&](Group* g) {
    EntityList children;
    g->GetChildren(children);
    for (auto& c : children) {
      if (c->GetType() == ENTITY_VARIABLE) {
        auto v = std::dynamic_pointer_cast<Variable>(c);
        if (v && (v->GetAttributes() & (ATTR_SYSTEM | ATTR_READONLY | ATTR_STATISTICS))) return true;
      } else if (auto sub = std::dynamic_pointer_cast<Group>(c)) {
        if (search(sub.get())) return true;
      }
    }
    return false;
  };
  auto* g = dynamic_cast<Group*>(changed);
  return g && search(g);
}

namespace {
template <class P>
bool WriteEvent(PacketSecurityContext* context, std::uint32_t change, Entity* registeredOn, Entity* changed,
                bool secret, std::string* out) {
  const int entityType = changed->GetType() == ENTITY_GROUP ? ENTITY_GROUP : ENTITY_VARIABLE;
  P p(context, changed->GetPath(), static_cast<int>(change), entityType, registeredOn->GetPath());
  if (p.CarriesValue())
    if (auto* v = dynamic_cast<Variable*>(changed)) CopyValue(*v, p, false, secret);
  if (!p.Write()) return false;
  *out = p.GetBuffer();
  return true;
}
}  // namespace

bool AppInstance::BuildEventBytes(int type, std::uint32_t change, Entity* registeredOn, Entity* changed,
                                  std::string* out) {
  const bool secret = NotifiesPasswords();
  if (type == ON_CHANGING_NOTIFICATION_REQUEST)
    return WriteEvent<OnChangingNotificationRequestPacket>(NotificationContext(), change, registeredOn, changed,
                                                           secret, out);
  return WriteEvent<OnChangeNotificationRequestPacket>(NotificationContext(), change, registeredOn, changed, secret,
                                                       out);
}

std::uint64_t AppInstance::SendNotification(const std::string& bytes) {
  std::uint64_t seq = 0;
  std::uint32_t r = 1;
  {
    std::lock_guard<std::mutex> g(clientLock_);
    if (notify_ && notifyConnected_)
      // Named as the store's, so that the answer comes back to this
      // connection and ends the watch the transfer layer keeps on it.
      r = notify_->SendRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()), notify_->GetPeerName(),
                               notify_->GetName(), &seq);
  }
  if (r == 0) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    Count([size](AppStatistics& s) { s.CountNotification(size); });
  }
  if (r != 0) {
    Log(0, Prefix() + "can't send request! TRANSFERLIB::RC = " + std::to_string(r) +
               " notification connection: Destination = " + clientName_ + " Source = " + host_->GetServerName());
    return 0;
  }
  return seq;
}

std::uint32_t AppInstance::OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                                      std::uint8_t) {
  if (SourceId(source) == id_) return RC_OK;
  if (Protected(changed)) {
    if (host_->GetLogLevel() >= 0) host_->WriteTrace(0, "AppInstance::OnChanging send notification failed!");
    return RC_ACCESS_DENIED;
  }
  // A client whose notifications were closed on an overflow reads its
  // settings anew once registered again: it holds no change back meanwhile.
  if (notifyOverflow_) return RC_OK;
  if (ended_ || !notifyConnected_) return RC_INVALID_OPERATION;
  std::string bytes;
  if (!BuildEventBytes(ON_CHANGING_NOTIFICATION_REQUEST, change, registeredOn, changed, &bytes))
    return RC_INVALID_OPERATION;
  Handler h;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    if (released_) return RC_OK;
    if (unanswered_) {
      // A client that let a question run out is not waited for again: the change goes
      // ahead at once, as it would after the wait, instead of holding every writer of
      // the store for the whole bound again. One question at a time is kept out to
      // learn when it answers again.
      if (probe_ == 0) {
        probe_ = SendNotification(bytes);
        if (probe_ == 0) {
          Post([this] { OnCrash(); });
          return RC_INVALID_OPERATION;
        }
      }
      return RC_OK;
    }
    seq = SendNotification(bytes);
    if (seq) pending_[seq] = &h;
  }
  if (!seq) {
    Post([this] { OnCrash(); });
    return RC_INVALID_OPERATION;
  }
  if (!h.Wait(host_->GetVetoTimeoutMs())) {
    // No answer in time: the change goes ahead, and a late answer finds no waiter.
    std::lock_guard<std::mutex> g(pendingLock_);
    pending_.erase(seq);
    std::lock_guard<std::mutex> hg(h.m);
    if (h.done) return h.result;
    // The question stays out: its late answer shows that the client answers again.
    unanswered_ = true;
    probe_ = seq;
    Log(0, Prefix() + "on changing response timed out; the change goes ahead, and further changes are not "
               "held for this client until it answers.");
    return RC_OK;
  }
  return h.result;
}

void AppInstance::OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t) {
  if (SourceId(source) == id_ || ended_) return;
  std::string bytes;
  if (!BuildEventBytes(ON_CHANGE_NOTIFICATION_REQUEST, change, registeredOn, changed, &bytes)) return;
  std::lock_guard<std::mutex> g(notifyQueueLock_);
  if (!notifyQueueRunning_ || notifyQueueStop_ || notifyOverflow_) return;
  if (notifyQueue_.Size() >= kMaxQueuedChangeReports) {
    // The client acknowledges more slowly than its settings change. A report
    // left out would leave its copy stale for good, so none is left out
    // silently: the queued reports go, the notification connection is
    // closed, and the client, registering again, reads its settings anew.
    notifyOverflow_ = true;
    notifyQueue_.Clear();
    Post([this] { EndNotificationsOnOverflow(); });
    return;
  }
  // One at a time, in the order of the changes: each waits for the
  // acknowledgement of the one before.
  notifyQueue_.Post([this, bytes = std::move(bytes)] { SendChangeReport(bytes); });
}

void AppInstance::EndNotificationsOnOverflow() {
  Log(0, Prefix() + "more than " + std::to_string(kMaxQueuedChangeReports) +
             " change reports wait for the client; its notification connection is closed so that it registers "
             "again and reads its settings anew.");
  {
    // No answer is waited for any longer: the report being sent goes, and a
    // change waiting for this client's consent goes ahead. Answered under the
    // lock, which a waiter whose time ran out takes before it leaves.
    std::lock_guard<std::mutex> g(pendingLock_);
    for (auto& kv : pending_) kv.second->OnAnswer(nullptr);
    pending_.clear();
  }
  TRANSFERLIB::Client* client;
  {
    std::lock_guard<std::mutex> g(clientLock_);
    client = notify_;
    if (client) client->AddRef();
  }
  if (client) {
    client->Disconnect();
    client->Release();
  }
}

void AppInstance::SendChangeReport(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> g(notifyQueueLock_);
    if (notifyQueueStop_ || notifyOverflow_) return;
  }
  Handler h;
  h.changing = false;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    if (released_) return;
    seq = SendNotification(bytes);
    if (seq) pending_[seq] = &h;
  }
  if (!seq) {
    Post([this] { OnCrash(); });
    return;
  }
  if (!h.Wait(host_->GetVetoTimeoutMs())) {
    std::lock_guard<std::mutex> g(pendingLock_);
    pending_.erase(seq);
  }
}

void AppInstance::ReleasePendingHandlers() {
  std::unordered_map<std::uint64_t, Handler*> waiting;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    released_ = true;
    waiting.swap(pending_);
  }
  for (auto& kv : waiting) kv.second->OnAnswer(nullptr);
}

void AppInstance::UnbindNotifications() {
  std::set<EntityPtr> subs;
  {
    std::lock_guard<std::mutex> g(subscriptionLock_);
    subs.swap(subscriptions_);
  }
  for (auto& e : subs) e->RemoveListener(this);
}

}  // namespace KVD
}  // namespace QVN
