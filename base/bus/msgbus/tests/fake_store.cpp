/*
 * Answers the requests of a key-value store from memory, so that a test can play the store's side
 * against an application. When a peer is authorized the fake normally opens a second connection
 * back to it, over which it asks about changes and announces them. OnRequest records each request,
 * applies the scripted behaviour (silence, a raw answer) and otherwise serves it from the maps.
 * Two mutexes split the state: back_m_ guards the connection back and m_ guards everything else;
 * no method here takes one while holding the other. Both are non-recursive, so locked sections
 * must not call methods that lock the same one.
 */
#include "fake_store.h"

#include <thread>

namespace msgbustest {

using namespace QVN;

// Only the member that belongs to the packet's type is overwritten, the others keep what they held
// before. Strings, binary data and passwords share text, so type alone tells them apart. A packet
// without a value, or with a type not listed, ends up as -1.
void StoredValue::From(const KVD::ValuePacket& p) {
  type = p.HasValue() ? p.GetValueType() : -1;
  attributes = p.GetAttributes();
  switch (type) {
    case KVD::VT_INT32: i32 = p.GetInt32(); break;
    case KVD::VT_INT64: i64 = p.GetInt64(); break;
    case KVD::VT_UINT32: u32 = p.GetUInt32(); break;
    case KVD::VT_UINT64: u64 = p.GetUInt64(); break;
    case KVD::VT_FLOAT: f = p.GetFloat(); break;
    case KVD::VT_DOUBLE: d = p.GetDouble(); break;
    case KVD::VT_STRING: text = p.GetString(); break;
    case KVD::VT_BOOLEAN: b = p.GetBoolean(); break;
    case KVD::VT_TIME: t = p.GetTime(); break;
    case KVD::VT_BINARY: text = p.GetBinary(); break;
    case KVD::VT_PASSWORD: text = p.GetPassword(); break;
    default: type = -1; break;
  }
}

// Counterpart of From: a type of -1 reaches the default branch and leaves the packet with
// attributes but no value.
void StoredValue::To(KVD::ValuePacket& p) const {
  p.SetAttributes(attributes);
  switch (type) {
    case KVD::VT_INT32: p.SetInt32(i32); break;
    case KVD::VT_INT64: p.SetInt64(i64); break;
    case KVD::VT_UINT32: p.SetUInt32(u32); break;
    case KVD::VT_UINT64: p.SetUInt64(u64); break;
    case KVD::VT_FLOAT: p.SetFloat(f); break;
    case KVD::VT_DOUBLE: p.SetDouble(d); break;
    case KVD::VT_STRING: p.SetString(text); break;
    case KVD::VT_BOOLEAN: p.SetBoolean(b); break;
    case KVD::VT_TIME: p.SetTime(t); break;
    case KVD::VT_BINARY: p.SetBinary(text); break;
    case KVD::VT_PASSWORD: p.SetPassword(text); break;
    default: p.ClearValue(); break;
  }
}

// Session encryption of one connection for Password values.
class FakeStore::Context : public KVD::PacketSecurityContext {
 public:
  explicit Context(TRANSFERLIB::Connection* c) : c_(c) {}
  std::uint32_t Encrypt(std::string& data) override { return Run(data, true); }
  std::uint32_t Decrypt(std::string& data) override { return Run(data, false); }

 private:
  // Replaces data in place only on success; on failure the caller's string is untouched and a
  // nonzero code comes back. A call that reports 0 but yields no output is turned into 6, so a
  // zero result means data was really replaced.
  std::uint32_t Run(std::string& data, bool encrypt) {
    if (!c_) return 1;
    TRANSFERLIB::Data* out = nullptr;
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint32_t r = encrypt ? c_->Encrypt(data.data(), n, &out) : c_->Decrypt(data.data(), n, &out);
    if (r != 0 || !out) return r ? r : 6;
    data.assign(out->GetData(), out->GetSize());
    // The bytes have been copied into data by now, so the buffer can be given back.
    out->Release();
    return 0;
  }
  TRANSFERLIB::Connection* c_;
};

namespace {
xferpeer::ScriptedServer::Options StoreOptions() {
  xferpeer::ScriptedServer::Options o;
  o.name = "KVD";
  return o;
}
}  // namespace

FakeStore::FakeStore() : ScriptedServer(StoreOptions()) {}

FakeStore::~FakeStore() { Stop(); }

std::uint32_t FakeStore::Start(int port) { return ScriptedServer::Start("127.0.0.1:" + std::to_string(port)); }

void FakeStore::Stop() {
  // The connection is moved out under the lock and destroyed after it, so its teardown does not
  // run with back_m_ held. It goes before the server stops. Subscriptions are dropped as well,
  // while values, groups and recorded requests survive a Stop.
  std::unique_ptr<xferpeer::ScriptedClient> back;
  {
    std::lock_guard<std::mutex> g(back_m_);
    back.swap(back_);
  }
  back.reset();
  ScriptedServer::Stop();
  std::lock_guard<std::mutex> g(m_);
  bound_.clear();
}

void FakeStore::SetValue(const std::string& path, const StoredValue& value) {
  std::lock_guard<std::mutex> g(m_);
  values_[path] = value;
}

bool FakeStore::GetValue(const std::string& path, StoredValue* out) {
  std::lock_guard<std::mutex> g(m_);
  auto it = values_.find(path);
  if (it == values_.end()) return false;
  *out = it->second;
  return true;
}

void FakeStore::AddGroup(const std::string& path) {
  std::lock_guard<std::mutex> g(m_);
  groups_.insert(path);
}

void FakeStore::RefuseInit(bool refuse) {
  std::lock_guard<std::mutex> g(m_);
  refuse_init_ = refuse;
}

// A silenced request is still recorded and counted, it just gets no answer.
void FakeStore::Silence(int requestType, bool silent) {
  std::lock_guard<std::mutex> g(m_);
  if (silent) silent_.insert(requestType);
  else silent_.erase(requestType);
}

// The bytes serve one request of that type and are then forgotten; a second call before that
// request replaces them. An empty string has no effect, the request is handled normally.
void FakeStore::AnswerRaw(int requestType, const std::string& bytes) {
  std::lock_guard<std::mutex> g(m_);
  raw_[requestType] = bytes;
}

void FakeStore::ConnectBackBeforeAnswer(bool first) {
  std::lock_guard<std::mutex> g(m_);
  back_first_ = first;
}

std::vector<std::uint32_t> FakeStore::BackStates() {
  std::lock_guard<std::mutex> g(back_m_);
  return back_ ? back_->States() : std::vector<std::uint32_t>();
}

void FakeStore::NoConnectBackFor(const std::string& prefix) {
  std::lock_guard<std::mutex> g(m_);
  plain_prefix_ = prefix;
}

void FakeStore::NotifyOnSet(bool notify) {
  std::lock_guard<std::mutex> g(m_);
  notify_on_set_ = notify;
}

std::vector<int> FakeStore::RequestTypes() {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

std::size_t FakeStore::Count(int requestType) {
  std::lock_guard<std::mutex> g(m_);
  std::size_t n = 0;
  for (int t : requests_) n += t == requestType;
  return n;
}

// The predicate runs with m_ held, so it must not call Count, GetValue or other methods that lock
// m_. It is re-evaluated when a request arrives or a trace is stored; other changes do not wake
// the wait.
bool FakeStore::Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_);
  return cv_.wait_for(g, timeout, pred);
}

// Counts by itself because Count would lock m_ again inside the predicate. Requests are recorded
// before they are handled, so a true result proves arrival, not that the effect of the request is
// already visible.
bool FakeStore::WaitCount(int requestType, std::size_t n, std::chrono::milliseconds timeout) {
  return Wait(
      [&] {
        std::size_t c = 0;
        for (int t : requests_) c += t == requestType;
        return c >= n;
      },
      timeout);
}

std::set<std::string> FakeStore::Bound() {
  std::lock_guard<std::mutex> g(m_);
  return bound_;
}

std::vector<std::pair<int, std::string>> FakeStore::Traces() {
  std::lock_guard<std::mutex> g(m_);
  return traces_;
}

std::uint32_t FakeStore::KeepAlivePeriod() {
  std::lock_guard<std::mutex> g(m_);
  return keepalive_period_;
}

std::string FakeStore::LastModule() {
  std::lock_guard<std::mutex> g(m_);
  return module_;
}

std::string FakeStore::AppAddress() {
  std::lock_guard<std::mutex> g(m_);
  return app_address_;
}

// Polls, since cv_ is tied to m_ and is not signalled when the connection back changes state. The
// lock is dropped before each sleep so that OnAuthorize can install the connection meanwhile.
bool FakeStore::WaitNotificationsReady(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> g(back_m_);
      if (back_ && back_->State() == TRANSFERLIB::Authorized) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool FakeStore::OnAuthorize(TRANSFERLIB::ServerWorker* w, const char* user, const char* password, const char* peer,
                            std::uint32_t userIsEmpty) {
  const bool ok = ScriptedServer::OnAuthorize(w, user, password, peer, userIsEmpty);
  if (!ok) return false;
  bool first;
  {
    std::lock_guard<std::mutex> g(m_);
    // Peers whose name starts with the prefix are accepted without a connection back; an existing
    // one stays in place.
    if (!plain_prefix_.empty() && peer && std::string(peer).rfind(plain_prefix_, 0) == 0) return true;
    first = back_first_;
  }
  // Connect back to the application's notification server.
  const std::string remote = w->GetRemoteAddress() ? w->GetRemoteAddress() : "";
  xferpeer::ScriptedClient::Options o;
  o.name = "KVD";
  o.settings.reconnectDelayMs = 50;
  auto back = std::make_unique<xferpeer::ScriptedClient>(o);
  back->Connect(remote, "KVD", "");
  // Waiting here holds back the authorization result, so the application sees its notification
  // server contacted first. The outcome of the wait is not checked: after five seconds
  // authorization goes on anyway.
  if (first) back->WaitState(TRANSFERLIB::Authorized, std::chrono::seconds(5));
  std::unique_ptr<xferpeer::ScriptedClient> old;
  {
    std::lock_guard<std::mutex> g(back_m_);
    old.swap(back_);
    back_ = std::move(back);
  }
  {
    std::lock_guard<std::mutex> g(m_);
    app_address_ = remote;
  }
  // The old connection back goes away on another thread: its own callbacks
  // must not release it.
  if (old) std::thread([o = std::move(old)]() mutable { o.reset(); }).detach();
  return true;
}

// A packet that cannot be serialized is dropped without an answer.
void FakeStore::Reply(TRANSFERLIB::Connection* c, std::uint64_t id, KVD::Packet& p, const char* requester) {
  if (!p.Write()) return;
  const auto& b = p.GetBuffer();
  c->SendResponse(id, b.data(), static_cast<std::uint32_t>(b.size()), requester ? requester : "", 0);
}

void FakeStore::OnRequest(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                          const char*, const char* sender) {
  Context ctx(c);
  const std::string bytes(data, len);
  // The first byte is the request type. The cast keeps it in 0 to 255 where char is signed, and an
  // empty message is recorded as -1.
  const int type = len > 0 ? static_cast<unsigned char>(data[0]) : -1;
  std::string raw;
  {
    std::lock_guard<std::mutex> g(m_);
    requests_.push_back(type);
    cv_.notify_all();
    // Silence is tested before the raw answers, so a prepared raw answer is not used up while its
    // type is silenced.
    if (silent_.count(type)) return;
    auto it = raw_.find(type);
    if (it != raw_.end()) {
      raw = it->second;
      raw_.erase(it);
    }
  }
  if (!raw.empty()) {
    c->SendResponse(id, raw.data(), static_cast<std::uint32_t>(raw.size()), sender ? sender : "", 0);
    return;
  }
  // The packet works with ctx, which is declared earlier and so outlives it. The cases below leave
  // with break, not return, so that the Release at the end is reached.
  KVD::Packet* p = KVD::CreatePacket(bytes, &ctx);
  if (!p) return;
  switch (type) {
    case KVD::INIT_REQUEST: {
      auto* r = static_cast<KVD::InitRequestPacket*>(p);
      bool refuse;
      {
        std::lock_guard<std::mutex> g(m_);
        refuse = refuse_init_;
        module_ = r->GetModule();
      }
      const std::string code = KVD::MakeInstanceName(c->GetPeerName() ? c->GetPeerName() : "", r->GetVersionMajor(),
                                                     r->GetVersionMinor());
      KVD::InitResponsePacket answer(!refuse, code);
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::DONE_REQUEST: {
      KVD::DoneResponsePacket answer;
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::KEEP_ALIVE_SUBSCRIBE_REQUEST: {
      {
        std::lock_guard<std::mutex> g(m_);
        keepalive_period_ = static_cast<KVD::KeepAliveSubscribeRequestPacket*>(p)->GetPeriod();
      }
      KVD::KeepAliveSubscribeResponsePacket answer(0);
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::KEEP_ALIVE_UNSUBSCRIBE_REQUEST: {
      {
        std::lock_guard<std::mutex> g(m_);
        keepalive_period_ = 0;
      }
      KVD::KeepAliveUnsubscribeResponsePacket answer(0);
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::GET_VALUE_REQUEST: {
      const std::string path = static_cast<KVD::PathPacket*>(p)->GetPath();
      // Starts out as result 2, not found, and becomes 0 only if the path is in the map. The
      // context lets password values be encrypted for this connection.
      KVD::GetValueResponsePacket answer(&ctx, 2);
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = values_.find(path);
        if (it != values_.end()) {
          answer.SetResult(0);
          it->second.To(answer);
        }
      }
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::GET_GROUPS_LIST_REQUEST: {
      const std::string path = static_cast<KVD::PathPacket*>(p)->GetPath();
      std::set<std::string> names;
      bool exists = false;
      {
        std::lock_guard<std::mutex> g(m_);
        // The path is a plain prefix, so its trailing slash matters. For "a/", the entry "a/b/c"
        // leaves "b/c" and yields the name "b"; "a/x" leaves "x", which has no slash and only
        // proves that the group exists. The set removes duplicates when several entries lie under
        // one subgroup.
        auto collect = [&](const std::string& full) {
          if (full.size() <= path.size() || full.compare(0, path.size(), path) != 0) return;
          const std::string rest = full.substr(path.size());
          const auto slash = rest.find('/');
          if (slash != std::string::npos) names.insert(rest.substr(0, slash));
          exists = true;
        };
        for (auto& e : values_) collect(e.first);
        for (auto& e : groups_) collect(e);
        // A group added without any content matches no longer entry, so it is looked up by its
        // exact path.
        if (groups_.count(path)) exists = true;
      }
      KVD::GetGroupsListResponsePacket answer(exists ? 0 : 2);
      for (auto& n : names) answer.AddName(n);
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::SET_VALUE_REQUEST: {
      auto* r = static_cast<KVD::SetValueRequestPacket*>(p);
      // The first variable and the further ones of the same request, like the store.
      std::vector<std::pair<std::string, const KVD::ValuePacket*>> sets{{r->GetPath(), r}};
      for (const auto& more : r->GetMore()) sets.emplace_back(more.path, &more.value);
      int result = 0;
      for (const auto& set : sets) {
        StoredValue v;
        v.From(*set.second);
        int one = 0;
        bool notify;
        {
          std::lock_guard<std::mutex> g(m_);
          auto it = values_.find(set.first);
          // An existing variable keeps its type: a value of another type is refused with 5.
          if (it != values_.end() && it->second.type != v.type) one = 5;
          notify = notify_on_set_;
        }
        bool vetoed = false;
        // Called without m_, which NotifyBound locks itself, and before the value is stored,
        // because it tells created from changed by whether the path already exists.
        if (one == 0 && notify) NotifyBound(set.first, v, &vetoed);
        if (vetoed) one = 6;
        if (one == 0) {
          std::lock_guard<std::mutex> g(m_);
          values_[set.first] = v;
        }
        // The first failure becomes the answer, but the remaining variables are still processed.
        // With three variables and a type mismatch in the second, the first and third are stored
        // and the answer is 5.
        if (result == 0) result = one;
      }
      KVD::SetValueResponsePacket answer(result);
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::NOTIFICATIONS_SUBSCRIBE_REQUEST:
    case KVD::NOTIFICATIONS_UNSUBSCRIBE_REQUEST: {
      const std::string path = static_cast<KVD::PathPacket*>(p)->GetPath();
      {
        std::lock_guard<std::mutex> g(m_);
        if (type == KVD::NOTIFICATIONS_SUBSCRIBE_REQUEST) bound_.insert(path);
        else bound_.erase(path);
      }
      // Relies on each of these two response codes being its request code plus one.
      KVD::ResultPacket answer(type + 1, 0);
      Reply(c, id, answer, sender);
      break;
    }
    case KVD::SEND_TRACE_REQUEST: {
      auto* r = static_cast<KVD::SendTraceRequestPacket*>(p);
      {
        std::lock_guard<std::mutex> g(m_);
        traces_.emplace_back(r->GetLevel(), r->GetMessage());
        cv_.notify_all();
      }
      KVD::SendTraceResponsePacket answer(0);
      Reply(c, id, answer, sender);
      break;
    }
    default:
      break;
  }
  p->Release();
}

void FakeStore::NotifyBound(const std::string& path, const StoredValue& v, bool* vetoed) {
  std::vector<std::string> targets;
  bool exists;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& b : bound_) {
      // A subscription ending in a slash covers everything below it, any other only its exact
      // path: "a/" covers "a/b/c", while "a" covers just "a".
      const bool covers = b == path || (!b.empty() && b.back() == '/' && path.compare(0, b.size(), b) == 0);
      if (covers) targets.push_back(b);
    }
    exists = values_.count(path) != 0;
  }
  // All covering subscriptions are asked before any is told, so a veto ends the operation with no
  // change announced. A question that gets no valid answer counts as consent.
  for (auto& t : targets) {
    Event e{path, t, exists ? KVD::EVENT_CHANGED : KVD::EVENT_CREATED, KVD::ENTITY_VARIABLE, v};
    bool accepted = true;
    if (AskChanging(e, &accepted) && !accepted) {
      *vetoed = true;
      return;
    }
  }
  for (auto& t : targets) {
    Event e{path, t, exists ? KVD::EVENT_CHANGED : KVD::EVENT_CREATED, KVD::ENTITY_VARIABLE, v};
    TellChange(e);
  }
}

// Holds back_m_ during the whole call, up to 20 seconds, so the connection cannot be replaced or
// destroyed under it. Callers must have released that lock.
bool FakeStore::SendRaw(const std::string& bytes, std::string* answer) {
  std::lock_guard<std::mutex> g(back_m_);
  if (!back_) return false;
  const xferpeer::Message m = back_->Call(bytes, std::chrono::seconds(20));
  if (m.result != 0 || m.kind != xferpeer::Message::kResponse) return false;
  if (answer) *answer = m.data;
  return true;
}

namespace {
template <class P>
std::string EventBytes(const Event& e, KVD::PacketSecurityContext* ctx) {
  P p(ctx, e.changedPath, e.eventCode, e.entityType, e.subscribedPath);
  // Whether an event includes the value is decided by the packet, so deletions or other value-free
  // events need no separate path here.
  if (p.CarriesValue()) e.value.To(p);
  p.Write();
  return p.GetBuffer();
}
}  // namespace

// Returns whether a valid answer arrived; the decision itself goes to accepted, which is left
// alone on false. The bytes are built in a separate locked block because encryption needs the live
// connection and SendRaw locks back_m_ again.
bool FakeStore::AskChanging(const Event& e, bool* accepted) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> g(back_m_);
    if (!back_) return false;
    Context ctx(back_->client());
    bytes = EventBytes<KVD::OnChangingNotificationRequestPacket>(e, &ctx);
  }
  std::string answer;
  if (!SendRaw(bytes, &answer)) return false;
  KVD::OnChangingNotificationResponsePacket r;
  if (!r.Parse(answer)) return false;
  *accepted = r.GetAccept();
  return true;
}

bool FakeStore::TellChange(const Event& e) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> g(back_m_);
    if (!back_) return false;
    Context ctx(back_->client());
    bytes = EventBytes<KVD::OnChangeNotificationRequestPacket>(e, &ctx);
  }
  std::string answer;
  if (!SendRaw(bytes, &answer)) return false;
  // Only the response type is checked, the result inside the answer is not read.
  return !answer.empty() && answer[0] == KVD::ON_CHANGE_NOTIFICATION_RESPONSE;
}

// As with AskChanging, alive is written only when true is returned.
bool FakeStore::AskKeepAlive(bool* alive) {
  KVD::KeepAliveRequestPacket p;
  p.Write();
  std::string answer;
  if (!SendRaw(p.GetBuffer(), &answer)) return false;
  KVD::KeepAliveResponsePacket r;
  if (!r.Parse(answer)) return false;
  *alive = r.GetAlive();
  return true;
}

}  // namespace msgbustest
