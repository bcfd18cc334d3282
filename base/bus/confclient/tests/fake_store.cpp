/*
 * Answers the store client's requests from a small in-memory tree and opens sessions back to the
 * client. A login passes through OnAuthorize, which starts the connect-back session that Notify
 * and BackContext later use. A request enters at OnRequest, is recorded, and is then dropped,
 * answered with scripted bytes, answered in trace parts, or decoded and run against the tree by
 * Handle. Tree, scripts and request log share tree_lock_, while the connect-back sessions share
 * back_lock_. A script has to be set before the request it is meant for arrives.
 */
#include "fake_store.h"

#include <thread>

namespace fakestore {

namespace K = QVN::KVD;
namespace TL = QVN::TRANSFERLIB;

namespace {

// Copies by the type the source carries, since each type has its own setter. A source without a
// known type leaves the target as it was.
void CopyValue(const K::ValuePacket& from, K::ValuePacket& to) {
  switch (from.GetValueType()) {
    case K::VT_INT32: to.SetInt32(from.GetInt32()); break;
    case K::VT_INT64: to.SetInt64(from.GetInt64()); break;
    case K::VT_UINT32: to.SetUInt32(from.GetUInt32()); break;
    case K::VT_UINT64: to.SetUInt64(from.GetUInt64()); break;
    case K::VT_FLOAT: to.SetFloat(from.GetFloat()); break;
    case K::VT_DOUBLE: to.SetDouble(from.GetDouble()); break;
    case K::VT_STRING: to.SetString(from.GetString()); break;
    case K::VT_BOOLEAN: to.SetBoolean(from.GetBoolean()); break;
    case K::VT_TIME: to.SetTime(from.GetTime()); break;
    case K::VT_BINARY: to.SetBinary(from.GetBinary()); break;
    case K::VT_PASSWORD: to.SetPassword(from.GetPassword()); break;
    default: break;
  }
}

std::string Bytes(K::Packet& p) {
  p.Write();
  return p.GetBuffer();
}

// Direct children of a group path ("/A/" holds "/A/B/" and "/A/x").
bool ChildOf(const std::string& parent, const std::string& path, bool group, std::string* name) {
  // The length test refuses the parent itself and guarantees that rest holds at least one
  // character, which rest.back() needs. With parent "/A/", the group "/A/B/" leaves "B/" and gives
  // the name B, while "/A/B/C/" leaves "B/C" after the pop and is refused for its inner slash.
  if (path.size() <= parent.size() || path.compare(0, parent.size(), parent) != 0) return false;
  std::string rest = path.substr(parent.size());
  if (group) {
    if (rest.back() != '/') return false;
    rest.pop_back();
  }
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  *name = rest;
  return true;
}

}  // namespace

FakeStore::FakeStore(Config config)
    : xferpeer::ScriptedServer({"KVD", config.user, config.password}), config_(config) {}

FakeStore::~FakeStore() {
  // Stopping the server comes first, because OnAuthorize adds to backs_ when a login arrives.
  Stop();
  std::lock_guard<std::mutex> g(back_lock_);
  for (auto& b : backs_) b->Disconnect();
  backs_.clear();
}

// An empty string counts as no script: OnRequest then goes on to the normal answer.
void FakeStore::SetRawAnswer(int code, const std::string& bytes) {
  std::lock_guard<std::mutex> g(tree_lock_);
  raw_[code] = bytes;
}
// Silence wins over a raw answer for the same code, yet the request is still recorded, so
// WaitRequestsOf sees it.
void FakeStore::SetSilent(int code) {
  std::lock_guard<std::mutex> g(tree_lock_);
  silent_.insert(code);
}
void FakeStore::SetTraceParts(std::vector<std::pair<std::vector<TraceRecord>, bool>> parts) {
  std::lock_guard<std::mutex> g(tree_lock_);
  trace_parts_ = std::move(parts);
}

bool FakeStore::OnAuthorize(TL::ServerWorker* w, const char* user, const char* password, const char* peer,
                            std::uint32_t userIsEmpty) {
  // The base class decides about the login. Only an accepted one leads to a connect-back, which is
  // started before this call returns its verdict.
  const bool ok = ScriptedServer::OnAuthorize(w, user, password, peer, userIsEmpty);
  if (ok && config_.connectBack) {
    const std::string address = w->GetRemoteAddress();
    std::lock_guard<std::mutex> g(back_lock_);
    last_client_ = address;
    xferpeer::ScriptedClient::Options o;
    o.name = config_.backName;
    backs_.push_back(std::make_unique<xferpeer::ScriptedClient>(o));
    backs_.back()->Connect(address, "KVD", "");
  }
  return ok;
}

std::string FakeStore::LastClientAddress() {
  std::lock_guard<std::mutex> g(back_lock_);
  return last_client_;
}

xferpeer::ScriptedClient* FakeStore::ExtraBack(const std::string& name) {
  std::lock_guard<std::mutex> g(back_lock_);
  xferpeer::ScriptedClient::Options o;
  o.name = name;
  // Goes in at the front, so that backs_.back() stays the store's own session for Notify and
  // BackContext. The returned pointer survives later insertions, as the vector holds each session
  // by unique_ptr.
  backs_.insert(backs_.begin(), std::make_unique<xferpeer::ScriptedClient>(o));
  backs_.front()->Connect(last_client_, "KVD", "");
  return backs_.front().get();
}

std::vector<std::string> FakeStore::Requests() {
  std::lock_guard<std::mutex> g(tree_lock_);
  return requests_;
}

bool FakeStore::WaitRequestsOf(int code, std::size_t n) {
  std::unique_lock<std::mutex> g(tree_lock_);
  return request_seen_.wait_for(g, std::chrono::seconds(20), [&] {
    std::size_t seen = 0;
    for (auto& r : requests_)
      if (!r.empty() && static_cast<unsigned char>(r[0]) == code) ++seen;
    return seen >= n;
  });
}

std::size_t FakeStore::BackSessions() {
  std::lock_guard<std::mutex> g(back_lock_);
  return backs_.size();
}

bool FakeStore::WaitBackAuthorized() {
  xferpeer::ScriptedClient* b = nullptr;
  {
    std::lock_guard<std::mutex> g(back_lock_);
    if (backs_.empty()) return false;
    b = backs_.back().get();
  }
  // Waits without back_lock_, so OnAuthorize can still take it. The pointer stays good because
  // backs_ is emptied only in the destructor.
  return b->WaitState(TL::Authorized);
}

void FakeStore::DropBack() {
  std::lock_guard<std::mutex> g(back_lock_);
  for (auto& b : backs_) b->Disconnect();
}

K::PacketSecurityContext* FakeStore::BackContext() {
  std::lock_guard<std::mutex> g(back_lock_);
  if (backs_.empty()) return nullptr;
  // Replaces the previous context, so a pointer from an earlier call is dead after this one.
  back_context_ = std::make_unique<K::SecurityContextImpl>(backs_.back()->client());
  return back_context_.get();
}

xferpeer::Message FakeStore::Notify(const std::string& bytes) {
  xferpeer::ScriptedClient* b = nullptr;
  {
    std::lock_guard<std::mutex> g(back_lock_);
    if (backs_.empty()) return {};
    b = backs_.back().get();
  }
  return b->Call(bytes);
}

void FakeStore::OnRequest(TL::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                          const char* recipient, const char* sender) {
  const std::string request(data, len);
  // The cast keeps codes above 127 positive; an empty request gets -1, which matches no byte
  // value.
  const int code = request.empty() ? -1 : static_cast<unsigned char>(request[0]);
  std::string answer;
  {
    std::lock_guard<std::mutex> g(tree_lock_);
    requests_.push_back(request);
    request_seen_.notify_all();
    if (silent_.count(code)) return;
    auto raw = raw_.find(code);
    if (raw != raw_.end()) answer = raw->second;
  }
  if (code == K::GET_TRACE_REQUEST && answer.empty()) {
    std::vector<std::pair<std::vector<TraceRecord>, bool>> parts;
    {
      std::lock_guard<std::mutex> g(tree_lock_);
      // Copied so that the parts are sent without tree_lock_. With no parts scripted nothing is
      // sent, and the query stays unanswered.
      parts = trace_parts_;
    }
    for (auto& part : parts) {
      K::GetTraceResponsePacket p(part.second);
      for (auto& r : part.first) p.AddTrace(r.time, r.level, r.instance, r.text);
      const std::string b = Bytes(p);
      c->SendResponse(id, b.data(), static_cast<std::uint32_t>(b.size()), sender, 0);
    }
    return;
  }
  if (answer.empty()) answer = Handle(c, request);
  (void)recipient;
  // Back to the requester by the name it sent.
  c->SendResponse(id, answer.data(), static_cast<std::uint32_t>(answer.size()), sender, 0);
}

std::string FakeStore::Handle(TL::Connection* c, const std::string& request) {
  K::SecurityContextImpl ctx(c);
  K::Packet* p = K::CreatePacket(request, &ctx);
  if (!p) return "\xff";
  // Gives the packet back on every return below. Being declared before the lock guard, it is
  // destroyed after the lock is released.
  struct R {
    K::Packet* p;
    ~R() { p->Release(); }
  } r{p};
  std::lock_guard<std::mutex> g(tree_lock_);
  // Only for the cases whose packet is a PathPacket: the cast is not checked.
  auto path = [&] { return static_cast<K::PathPacket*>(p)->GetPath(); };
  switch (p->GetType()) {
    case K::GET_INSTANCE_INFO_LIST_REQUEST: {
      K::GetInstanceInfoListResponsePacket a(0);
      a.AddInstanceInfo("ScanService_1.0", "ScanService_1.0", 7, 1, 2, 345);
      a.AddInstanceInfo("Store_1.0", "Store_1.0", 1, 0, 0, 1);
      return Bytes(a);
    }
    case K::CREATE_GROUP_REQUEST: {
      int res = groups_.insert(path()).second ? 0 : 3;
      K::CreateGroupResponsePacket a(res);
      return Bytes(a);
    }
    case K::REMOVE_GROUP_REQUEST: {
      // Erases just this one entry; groups and variables beneath it stay.
      int res = groups_.erase(path()) ? 0 : 2;
      K::RemoveGroupResponsePacket a(res);
      return Bytes(a);
    }
    case K::SHARED_REMOVE_GROUP_REQUEST: {
      int res = groups_.erase(path()) ? 0 : 2;
      K::SharedRemoveGroupResponsePacket a(res);
      return Bytes(a);
    }
    case K::GET_GROUPS_LIST_REQUEST: {
      if (!groups_.count(path())) {
        K::GetGroupsListResponsePacket a(2);
        return Bytes(a);
      }
      K::GetGroupsListResponsePacket a(0);
      std::string name;
      for (auto& gname : groups_)
        if (ChildOf(path(), gname, true, &name)) a.AddName(name);
      return Bytes(a);
    }
    case K::GET_VARIABLES_LIST_REQUEST: {
      if (!groups_.count(path())) {
        K::GetVariablesListResponsePacket a(2);
        return Bytes(a);
      }
      K::GetVariablesListResponsePacket a(0);
      std::string name;
      for (auto& v : vars_)
        if (ChildOf(path(), v.first, false, &name)) a.AddName(name);
      return Bytes(a);
    }
    case K::SET_VALUE_REQUEST: {
      auto* s = static_cast<K::SetValueRequestPacket*>(p);
      auto& v = vars_[s->GetPath()];
      // A null value means the path is being set for the first time. Later sets keep the first
      // attributes, which then change only through a set-attributes request.
      if (!v.value) v.attributes = s->GetAttributes();
      v.value = std::make_unique<K::SetValueRequestPacket>();
      CopyValue(*s, *v.value);
      K::SetValueResponsePacket a(0);
      return Bytes(a);
    }
    case K::GET_VALUE_REQUEST: {
      auto it = vars_.find(path());
      if (it == vars_.end()) {
        K::GetValueResponsePacket a(&ctx, 2);
        return Bytes(a);
      }
      K::GetValueResponsePacket a(&ctx, 0, it->second.attributes);
      // An entry is made only by a set, which also stores its value, so the pointer is filled
      // here.
      CopyValue(*it->second.value, a);
      return Bytes(a);
    }
    case K::SET_ATTRIBUTES_REQUEST: {
      auto* s = static_cast<K::SetAttributesRequestPacket*>(p);
      auto it = vars_.find(s->GetPath());
      if (it != vars_.end()) it->second.attributes = s->GetAttributes();
      K::SetAttributesResponsePacket a(it == vars_.end() ? 2 : 0);
      return Bytes(a);
    }
    case K::RESET_STATISTICS_VARIABLE_REQUEST: {
      auto it = vars_.find(path());
      // A missing variable gives 2, one without the statistics attribute 6, and a statistics
      // variable 0.
      int res = it == vars_.end() ? 2 : (it->second.attributes & K::ATTR_STATISTICS) ? 0 : 6;
      if (res == 0) it->second.value->SetUInt64(0);
      K::ResetStatisticsVariableResponsePacket a(res);
      return Bytes(a);
    }
    case K::REMOVE_VARIABLE_REQUEST: {
      K::RemoveVariableResponsePacket a(vars_.erase(path()) ? 0 : 2);
      return Bytes(a);
    }
    case K::NOTIFICATIONS_SUBSCRIBE_REQUEST: {
      K::NotificationsSubscribeResponsePacket a(0);
      return Bytes(a);
    }
    case K::NOTIFICATIONS_UNSUBSCRIBE_REQUEST: {
      K::NotificationsUnsubscribeResponsePacket a(0);
      return Bytes(a);
    }
    case K::SET_TRACE_NOTIFY_REQUEST: {
      K::SetTraceNotifyResponsePacket a(0);
      return Bytes(a);
    }
    case K::REMOVE_TRACE_NOTIFY_REQUEST: {
      K::RemoveTraceNotifyResponsePacket a(0);
      return Bytes(a);
    }
    case K::GET_SERVER_TIME_REQUEST: {
      K::GetServerTimeResponsePacket a(1700000000ull, 2);
      return Bytes(a);
    }
    default:
      return "\xff";
  }
}

}  // namespace fakestore
