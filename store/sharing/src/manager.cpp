// The connections manager and the sharing manager.
#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "kvdsharing/sharing.h"
#include "kvdstore/peer_order.h"

namespace QVN {
namespace KVD {

namespace {

// One pass: counts the hosts' answers and keeps the first refusal.
class MSResponseHandler : public MSConnectionHandler {
 public:
  explicit MSResponseHandler(std::function<void(MSConnection*, std::uint32_t)> warn) : warn_(std::move(warn)) {}
  void Expect() {
    std::lock_guard<std::mutex> g(m_);
    ++outstanding_;
  }
  void OnResponse(MSConnection* c, std::uint32_t result, bool dropped) override {
    // A host whose connection went before it answered catches up when it connects again.
    if (!dropped && result != RC_OK && warn_) warn_(c, result);
    std::lock_guard<std::mutex> g(m_);
    if (!dropped && result != RC_OK && result_ == RC_OK) result_ = result;
    if (!dropped && result == RC_OK && c) ok_.push_back(c->GetHostName());
    if (--outstanding_ == 0) cv_.notify_all();
  }
  std::vector<std::string> OkHosts() {
    std::lock_guard<std::mutex> g(m_);
    return ok_;
  }
  std::uint32_t Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, limit, [this] { return outstanding_ == 0; }) && result_ == RC_OK)
      result_ = RC_INVALID_OPERATION;
    return result_;
  }

 private:
  std::function<void(MSConnection*, std::uint32_t)> warn_;
  std::mutex m_;
  std::condition_variable cv_;
  int outstanding_ = 0;
  std::uint32_t result_ = RC_OK;
  std::vector<std::string> ok_;
};

// One variable sent to a newly connected host: a refusal with 6 (the host
// is busy with a change of its own) asks for it to be sent again; every other
// answer (or the connection's end) is the variable's outcome.
class SyncHandler : public MSConnectionHandler {
 public:
  SyncHandler(std::function<void()> again, std::function<void(std::uint32_t, bool)> done)
      : again_(std::move(again)), done_(std::move(done)) {}
  void OnResponse(MSConnection*, std::uint32_t result, bool dropped) override {
    if (!dropped && result == RC_INVALID_OPERATION && again_) {
      again_();
      return;
    }
    if (done_) done_(result, dropped);
  }

 private:
  std::function<void()> again_;
  std::function<void(std::uint32_t, bool)> done_;
};

constexpr std::chrono::milliseconds kSyncPause{20};

// The store's host id, below its instance group (the same path on every store).
constexpr char kHostIdName[] = "Application Status/__HostId__";

// The answer to the read of a host's id.
class HostIdHandler : public MSConnectionHandler {
 public:
  explicit HostIdHandler(std::function<void(std::uint64_t)> done) : done_(std::move(done)) {}
  void OnUInt64(std::uint64_t v) override { id_ = v; }
  void OnResponse(MSConnection*, std::uint32_t result, bool dropped) override {
    // A host of the older kind has none (its answer is 2): its id counts as 0.
    if (!dropped && done_) done_(result == RC_OK ? id_ : 0);
  }

 private:
  std::function<void(std::uint64_t)> done_;
  std::uint64_t id_ = 0;
};

bool ValidAddress(const std::string& a) {
  if (a.empty() || a.size() > 255) return false;
  std::string host = a, port;
  auto colon = a.rfind(':');
  if (colon != std::string::npos && a.find(']') == std::string::npos && a.find(':') == colon) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char ch : port)
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    long n = std::stol(port);
    if (n < 1 || n > 65535) return false;
  }
  if (host.empty()) return false;
  for (char ch : host) {
    unsigned char u = static_cast<unsigned char>(ch);
    if (!(std::isalnum(u) || ch == '.' || ch == '-' || ch == '_' || ch == ':' || ch == '[' || ch == ']'))
      return false;
  }
  return true;
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Calls fn for every variable in and below the group until fn answers false; false then.
bool EachVariableBelow(const GroupPtr& top, const std::function<bool(const VariablePtr&)>& fn) {
  std::vector<GroupPtr> stack{top};
  while (!stack.empty()) {
    GroupPtr g = stack.back();
    stack.pop_back();
    EntityList children;
    g->GetChildren(children);
    for (auto& e : children) {
      if (auto sub = std::dynamic_pointer_cast<Group>(e)) {
        stack.push_back(sub);
      } else if (auto v = std::dynamic_pointer_cast<Variable>(e)) {
        if (!fn(v)) return false;
      }
    }
  }
  return true;
}

// True when every variable in and below the group carries Shared.
bool OnlySharedBelow(const GroupPtr& top) {
  return EachVariableBelow(top, [](const VariablePtr& v) { return (v->GetAttributes() & ATTR_SHARED) != 0; });
}

// The paths of the shared variables in and below the group.
std::vector<std::string> SharedBelow(const GroupPtr& top) {
  std::vector<std::string> paths;
  EachVariableBelow(top, [&](const VariablePtr& v) {
    if ((v->GetAttributes() & ATTR_SHARED) && IsValueType(v->GetValueType())) paths.push_back(v->GetPath());
    return true;
  });
  return paths;
}

}  // namespace

MSConnectionsManager::MSConnectionsManager(const SharingServices& services) : services_(services) {}

MSConnectionsManager::~MSConnectionsManager() { Stop(); }

bool MSConnectionsManager::LogAllows(std::int32_t level) {
  return services_.writeTrace && (!services_.logLevel || services_.logLevel() >= level);
}

void MSConnectionsManager::Trace(std::int32_t level, const std::string& text) {
  if (LogAllows(level)) services_.writeTrace(level, text);
}

std::uint32_t MSConnectionsManager::Start() {
  if (shared_ || !services_.core) return RC_INITIALIZATION_ERROR;
  {
    TreeLock lock(services_.core->GetLock());
    // The host id lives in the settings database, so that the orders file
    // describes the values of this database only, and a host whose database
    // was made anew gets a full catch-up from its peers.
    VariablePtr idv;
    std::uint64_t known = 0;
    const std::string idPath = services_.instanceGroupPath + kHostIdName;
    std::uint32_t made =
        services_.core->CreateVariable(idPath, VT_UINT64, ATTR_HIDDEN | ATTR_SYSTEM, &idv, lock, services_.storeInstance);
    if (made == RC_ALREADY_EXISTS && idv && idv->GetValueType() == VT_UINT64) {
      std::shared_lock<EntityMutex> vl(idv->GetLock());
      idv->GetUInt64(known);
    }
    if (!orders_.Open(services_.orderFile, known)) {
      // Without the file the orders live in memory: every host then gets a full catch-up.
      Trace(0, "MSConnectionsManager: Cannot open the change orders file " + Q(services_.orderFile) +
                   "; change orders are kept in memory only.");
      orders_.Open(std::string(), known);
    }
    if (idv && idv->GetValueType() == VT_UINT64 && known != orders_.HostId()) {
      std::unique_lock<EntityMutex> vl(idv->GetLock());
      idv->SetUInt64(orders_.HostId(), services_.storeInstance, 0);
    }
  }
  {
    TreeLock lock(services_.core->GetLock());
    GroupPtr g;
    std::uint32_t r = services_.core->CreateGroup(SharedPath(), &g, lock, services_.storeInstance, 0);
    if (r == RC_ALREADY_EXISTS && !g) {
      EntityPtr e;
      if (services_.core->FindEntity(SharedPath(), &e) == RC_OK) g = std::dynamic_pointer_cast<Group>(e);
    }
    if ((r != RC_OK && r != RC_ALREADY_EXISTS) || !g) return RC_INITIALIZATION_ERROR;
    shared_ = g;
  }
  {
    std::lock_guard<std::mutex> g(queueLock_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  if (services_.keepAlivePeriod.count() > 0 && !keepAliveThread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(keepAliveLock_);
      keepAliveStopping_ = false;
    }
    keepAliveThread_ = std::thread([this] { KeepAlive(); });
  }
  // First job: the sharing switch.
  Post([this] {
    TreeLock lock(services_.core->GetLock());
    VariablePtr en;
    bool value = true;
    if (shared_->GetVariable("Enabled", en) != RC_OK || !en || !en->IsCreated()) {
      if (shared_->CreateVariable("Enabled", en, VT_BOOLEAN, 0, lock, services_.storeInstance, 0) != RC_OK &&
          !en) {
        Trace(-1, "MSConnectionsManager::OnInit(): Bullshit! Cannot create cluster Enabled variable!");
        return;
      }
      std::unique_lock<EntityMutex> vl(en->GetLock());
      en->SetBoolean(1, services_.storeInstance, 0);
    } else {
      std::shared_lock<EntityMutex> vl(en->GetLock());
      std::uint8_t b = 0;
      if (en->GetBoolean(b) != RC_OK) {
        Trace(-1, "MSConnectionsManager::OnInit(): Bullshit! Cannot get cluster Enabled variable value!");
        return;
      }
      value = b != 0;
    }
    enabled_ = value;
    lock.unlock();
    shared_->AddListener(this);
    if (value) OnInitConnections();
  });
  return RC_OK;
}

void MSConnectionsManager::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    stopping_ = true;
  }
  queueCond_.notify_all();
  thread_.join();
  if (keepAliveThread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(keepAliveLock_);
      keepAliveStopping_ = true;
    }
    keepAliveCond_.notify_all();
    keepAliveThread_.join();
  }
  // After the queue thread: its first job may still have been registering.
  if (shared_) shared_->RemoveListener(this);
  std::vector<std::shared_ptr<MSConnection>> all;
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    all.swap(all_);
    caughtUp_.clear();
    connected_.clear();
    pending_.clear();
  }
  for (auto& c : all) c->Close();
  shared_.reset();
  orders_.Close();
}

void MSConnectionsManager::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    if (stopping_ || queue_.size() >= 1024) return;
    queue_.push_back(std::move(job));
  }
  queueCond_.notify_one();
}

void MSConnectionsManager::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> g(queueLock_);
      queueCond_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        queue_.clear();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void MSConnectionsManager::KeepAlive() {
  const auto period = services_.keepAlivePeriod;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(keepAliveLock_);
      if (keepAliveCond_.wait_for(g, period, [this] { return keepAliveStopping_; })) return;
    }
    std::vector<std::shared_ptr<MSConnection>> hosts;
    {
      std::lock_guard<std::mutex> g(tablesLock_);
      for (auto& e : connected_) hosts.push_back(e.second);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& c : hosts)
      if (c->KeepAliveLate(now, 2 * period)) {
        // Dropped here, not on the queue thread, so that a pass waiting for this host (with
        // the tree locked) ends now; the queue thread then connects it again.
        {
          std::lock_guard<std::mutex> g(tablesLock_);
          auto it = connected_.find(c->GetAddress());
          if (it != connected_.end() && it->second == c) connected_.erase(it);
        }
        Post([this, c] { OnHostSilent(c); });
        c->Lost();
      }
  }
}

void MSConnectionsManager::OnHostSilent(std::shared_ptr<MSConnection> c) {
  Trace(0, "MSConnectionsManager: Host " + Q(c->GetHostName()) + " with address " + Q(c->GetAddress()) +
               " does not answer; it counts as disconnected and is connected again.");
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    all_.erase(std::remove(all_.begin(), all_.end(), c), all_.end());
    caughtUp_.erase(std::remove(caughtUp_.begin(), caughtUp_.end(), c.get()), caughtUp_.end());
  }
  PublishState(c->GetHostName(), 0);
  ConnectAgain(c->GetHostName());
}

void MSConnectionsManager::ConnectAgain(const std::string& host) {
  if (!enabled_ || !shared_) return;
  GroupPtr entry;
  if (shared_->GetGroup(host, entry) != RC_OK || !entry) return;
  VariablePtr a;
  if (entry->GetVariable("Address", a) != RC_OK || !a) return;
  std::string address;
  {
    std::shared_lock<EntityMutex> l(a->GetLock());
    if (a->GetString(address) != RC_OK) return;
  }
  DoConnect(entry->GetName(), address, PasswordFor(*entry));
}

void MSConnectionsManager::Flush() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> g(m);
  cv.wait_for(g, std::chrono::seconds(30), [&] { return done; });
}

// ---- passes ----

std::uint32_t MSConnectionsManager::RunPass(Pass kind, const std::string& path, const SharedValue* value,
                                            const SharedSetOrder* order, std::vector<std::string>* okHosts) {
  std::vector<std::shared_ptr<MSConnection>> hosts;
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    for (auto& e : connected_) hosts.push_back(e.second);
  }
  const char* open = kind == Pass::Set      ? "MSConnectionsManager: Setting shared variable "
                     : kind == Pass::Remove ? "MSConnectionsManager: Removing shared variable "
                                            : "MSConnectionsManager: Shared removing group ";
  Trace(3, open + (kind == Pass::Set ? Q(path) : path) + ".");
  auto handler = std::make_shared<MSResponseHandler>([this, path](MSConnection* c, std::uint32_t r) {
    Trace(r == RC_SKIPPED ? 1 : 0, "MSConnectionsManager: Cannot change shared variable " + Q(path) + " on host " +
                                       Q(c->GetHostName()) + " with " + c->GetAddress() + "\" address. Result: " +
                                       StoreResultText(r) + ".");
  });
  // Counted before the first request leaves: a peer whose own pass sends to
  // this store after receiving ours finds it busy (PassInProgress).
  struct Active {
    std::atomic<int>* n;
    ~Active() {
      if (n) n->fetch_sub(1);
    }
  } active{hosts.empty() ? nullptr : &activePasses_};
  if (active.n) active.n->fetch_add(1);
  for (auto& h : hosts) {
    handler->Expect();
    std::uint32_t r = kind == Pass::Set      ? h->SetValue(handler, path, *value, order)
                      : kind == Pass::Remove ? h->RemoveVariable(handler, path, order ? &order->order : nullptr)
                                             : h->SharedRemoveGroup(handler, path);
    // Refused at once: the host is going, it counts as answered.
    if (r != RC_OK) handler->OnResponse(h.get(), r, true);
  }
  std::uint32_t result = handler->Wait(services_.passTimeout);
  if (okHosts) *okHosts = handler->OkHosts();
  std::string what = kind == Pass::Set ? "changed" : kind == Pass::Remove ? "removed" : "shared removed";
  if (result == RC_OK)
    Trace(3, (kind == Pass::RemoveGroup ? "MSConnectionsManager: Group " : "MSConnectionsManager: Shared variable ") +
                 Q(path) + " successfully " + what + ".");
  else
    Trace(3, std::string(kind == Pass::Set      ? "MSConnectionsManager: Cannot change shared variable "
                         : kind == Pass::Remove ? "MSConnectionsManager: Cannot remove shared variable "
                                                : "MSConnectionsManager: Cannot shared remove group ") +
                 Q(path) + ". Result: " + StoreResultText(result) + ".");
  return result;
}

std::uint32_t MSConnectionsManager::SetValue(const std::string& path, const SharedValue& value,
                                             const SharedSetOrder* order, std::vector<std::string>* okHosts) {
  return RunPass(Pass::Set, path, &value, order, okHosts);
}

std::vector<std::string> MSConnectionsManager::EnabledHostNames(bool* unread) {
  std::vector<std::string> names;
  if (unread) *unread = false;
  if (!shared_) return names;
  EntityList children;
  shared_->GetChildren(children);
  for (auto& c : children) {
    GroupPtr entry = std::dynamic_pointer_cast<Group>(c);
    if (!entry || !entry->IsCreated()) continue;
    VariablePtr en;
    std::uint8_t b = 0;
    if (entry->GetVariable("Enabled", en) != RC_OK || !en || !en->IsCreated()) continue;
    {
      // A caller inside a change's propagation holds an entity's listener lock, which a
      // writer of a switch takes while it holds the switch: it only tries, and a switch
      // it cannot read now counts as unread.
      std::shared_lock<EntityMutex> l(en->GetLock(), std::defer_lock);
      if (unread) {
        if (!l.try_lock()) {
          *unread = true;
          continue;
        }
      } else {
        l.lock();
      }
      if (en->GetBoolean(b) != RC_OK || !b) continue;
    }
    names.push_back(entry->GetName());
  }
  return names;
}

bool MSConnectionsManager::ReachedEveryHost(const std::vector<std::string>& hosts) {
  if (!enabled_) return true;
  bool unread = false;
  for (const auto& name : EnabledHostNames(&unread))
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) return false;
  // A host whose switch could not be read may not have the change: its catch-up sends it.
  return !unread;
}

void MSConnectionsManager::PassReached(const std::vector<std::string>& hosts, std::uint64_t seq) {
  std::vector<std::string> upToDate;
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    for (auto& e : connected_)
      if (std::find(caughtUp_.begin(), caughtUp_.end(), e.second.get()) != caughtUp_.end() &&
          std::find(hosts.begin(), hosts.end(), e.second->GetHostName()) != hosts.end())
        upToDate.push_back(e.second->GetHostName());
  }
  // Only a mark that stood just before this change moves: a change between
  // them may not have reached the host.
  for (auto& h : upToDate) orders_.AdvanceAgreed(h, seq - 1, seq);
}
void MSConnectionsManager::DropHeldRemovals() {
  bool unread = false;
  std::uint64_t low = UINT64_MAX;
  for (const auto& name : EnabledHostNames(&unread)) low = std::min(low, orders_.MarkOf(name));
  if (!unread && low != UINT64_MAX && low > 0) orders_.DropRemovals(low);
}

std::uint32_t MSConnectionsManager::RemoveVariable(const std::string& path, const SharedSetOrder* order,
                                                   std::vector<std::string>* okHosts) {
  return RunPass(Pass::Remove, path, nullptr, order, okHosts);
}
std::uint32_t MSConnectionsManager::SharedRemoveGroup(const std::string& path, std::vector<std::string>* okHosts) {
  return RunPass(Pass::RemoveGroup, path, nullptr, nullptr, okHosts);
}

// ---- the settings watcher ----

bool MSConnectionsManager::IsHostEntryVariable(Entity* e) const {
  if (!e || e->GetType() != ENTITY_VARIABLE) return false;
  GroupPtr parent = e->GetParent();
  if (!parent) return false;
  GroupPtr grand = parent->GetParent();
  if (!grand || grand->GetPath() != SharedPath()) return false;
  const std::string& n = e->GetName();
  return n == "Enabled" || n == "Address" || n == "Password";
}

std::uint32_t MSConnectionsManager::OnChanging(std::uint32_t, Entity*, Entity* changed, void*, std::uint8_t) {
  if (IsHostEntryVariable(changed)) {
    auto* v = dynamic_cast<Variable*>(changed);
    if (v && (v->GetAttributes() & ATTR_SHARED)) return RC_ACCESS_DENIED;
  }
  return RC_OK;
}

std::string MSConnectionsManager::PasswordFor(Group& entry) {
  VariablePtr p;
  std::string text;
  if (entry.GetVariable("Password", p) == RC_OK && p && p->IsCreated()) {
    std::shared_lock<EntityMutex> l(p->GetLock());
    if (p->GetPassword(text) == RC_OK) return text;
  }
  if (shared_ && shared_->GetVariable("Password", p) == RC_OK && p && p->IsCreated()) {
    std::shared_lock<EntityMutex> l(p->GetLock());
    if (p->GetPassword(text) == RC_OK) return text;
  }
  return std::string();
}

void MSConnectionsManager::OnChange(std::uint32_t change, Entity*, Entity* changed, void*, std::uint8_t) {
  if (!changed || !shared_) return;
  GroupPtr parent = changed->GetParent();
  if (!parent) return;
  // The sharing switch. The changed variable's lock is held by this thread.
  if (changed->GetType() == ENTITY_VARIABLE && parent.get() == shared_.get() && changed->GetName() == "Enabled") {
    if (change == CHANGE_REMOVED) return;
    auto* v = dynamic_cast<Variable*>(changed);
    std::uint8_t b = 0;
    std::uint32_t r = v ? v->GetBoolean(b) : RC_TYPE_MISMATCH;
    if (r == RC_NOT_FOUND) return;
    if (r != RC_OK) {
      Trace(0, "MSConnectionsManager::OnChange(): Cannot read " + Q(changed->GetPath()) +
                   " variable.MB::ResultCode = " + StoreResultText(r) + ".");
      return;
    }
    if (!b) {
      Trace(2, "MSConnectionsManager::OnChange(): Distributing system was disabled.");
      enabled_ = false;
      Post([this] { OnCloseConnections(); });
    } else {
      enabled_ = true;
      Post([this] { OnInitConnections(); });
    }
    return;
  }
  if (!enabled_) return;
  HandleEntryChange(change, changed);
}

void MSConnectionsManager::HandleEntryChange(std::uint32_t change, Entity* changed) {
  GroupPtr entry;
  Variable* var = nullptr;
  if (changed->GetType() == ENTITY_GROUP) {
    GroupPtr parent = changed->GetParent();
    if (!parent || parent.get() != shared_.get()) return;
    entry = std::dynamic_pointer_cast<Group>(changed->shared_from_this());
    if (!entry) return;
    VariablePtr en;
    bool hasEnabled = entry->GetVariable("Enabled", en) == RC_OK && en && en->IsCreated();
    if (change == CHANGE_CREATED && !hasEnabled) {
      std::string path = entry->GetPath();
      Post([this, path] { OnCreateEnabledVariable(path); });
      return;
    }
    if (change == CHANGE_REMOVED) {
      // A removed entry's connection ends, whatever its switch said.
      const std::string host = entry->GetName();
      Post([this, host] {
        std::vector<std::string> addresses;
        {
          std::lock_guard<std::mutex> g(tablesLock_);
          for (auto* table : {&connected_, &pending_})
            for (auto& e : *table)
              if (e.second->GetHostName() == host) addresses.push_back(e.first);
        }
        for (auto& a : addresses) DoDisconnect(a);
      });
    }
    return;
  }
  entry = changed->GetParent();
  if (!entry || entry->GetParent().get() != shared_.get()) return;
  var = dynamic_cast<Variable*>(changed);
  if (!var) return;
  // Only the changed variable is read here (this thread holds its lock); the
  // entry's other variables are read on the queue thread, which holds no
  // listener lock of the tree.
  const std::string host = entry->GetName();
  if (changed->GetName() == "Enabled") {
    std::uint8_t b = 0;
    std::uint32_t r = change == CHANGE_REMOVED ? RC_OK : var->GetBoolean(b);
    if (r != RC_OK) {
      Trace(0, "MSConnectionsManager::OnChange(): Cannot read " + Q(changed->GetPath()) +
                   " variable.MB::ResultCode = " + StoreResultText(r) + ".");
      return;
    }
    const bool on = b != 0;
    Post([this, entry, host, on] {
      VariablePtr a;
      if (entry->GetVariable("Address", a) != RC_OK || !a || !a->IsCreated()) return;
      std::string address;
      {
        std::shared_lock<EntityMutex> l(a->GetLock());
        std::uint32_t r = a->GetString(address);
        if (r != RC_OK) {
          Trace(0, "MSConnectionsManager::OnChange(): Cannot read " + Q(a->GetPath()) +
                       " variable.MB::ResultCode = " + StoreResultText(r) + ".");
          return;
        }
      }
      if (!on) {
        Trace(2, "MSConnectionsManager::OnChange(): Distributed connection " + Q(entry->GetPath()) +
                     " was disabled.");
        DoDisconnect(address);
      } else {
        DoConnect(host, address, PasswordFor(*entry));
      }
    });
    return;
  }
  if (changed->GetName() != "Address") return;
  const std::int32_t type = var->GetValueType();
  std::string address, previous;
  if (type == VT_STRING) {
    var->GetString(address);
    if (change == CHANGE_CHANGED) previous = var->GetPreviousString();
  }
  Post([this, entry, host, change, type, address, previous] {
    if (change == CHANGE_REMOVED) {
      // The entry goes: whatever its switch says, its connection ends.
      if (type == VT_STRING && !address.empty()) DoDisconnect(address);
      return;
    }
    VariablePtr en;
    if (entry->GetVariable("Enabled", en) != RC_OK || !en || !en->IsCreated()) return;
    std::uint8_t b = 0;
    {
      std::shared_lock<EntityMutex> l(en->GetLock());
      std::uint32_t r = en->GetBoolean(b);
      if (r != RC_OK) {
        Trace(0, "MSConnectionsManager::OnChange(): Cannot read " + Q(en->GetPath()) +
                     " variable.MB::ResultCode = " + StoreResultText(r) + ".");
        return;
      }
    }
    if (!b) return;
    if (type != VT_STRING) {
      Trace(0, "MSConnectionsManager: Invalid address variable type. Must be a String.");
      return;
    }
    if (address.empty()) {
      Trace(0, "MSConnectionsManager: Invalid address variable format. Must not be empty.");
      return;
    }
    if (!ValidAddress(address)) {
      Trace(0, "MSConnectionsManager: Invalid address variable format. " + Q(address) + " is not an address.");
      return;
    }
    if (change == CHANGE_CHANGED && !previous.empty()) DoDisconnect(previous);
    DoConnect(host, address, PasswordFor(*entry));
  });
}

// ---- queue thread ----

void MSConnectionsManager::OnCreateEnabledVariable(const std::string& path) {
  TreeLock lock(services_.core->GetLock());
  EntityPtr e;
  if (services_.core->FindEntity(path, &e) != RC_OK || !e) {
    Trace(3, "MSConnectionsManager::OnCreateEnabledVariable(): Entity " + Q(path) +
                 " was not found. Enable variable creating skipped.");
    return;
  }
  GroupPtr g = std::dynamic_pointer_cast<Group>(e);
  if (!g) return;
  void* src = services_.storeInstance;
  VariablePtr v;
  if (g->CreateVariable("Enabled", v, VT_BOOLEAN, 0, lock, src, 0) != RC_OK || !v) {
    Trace(-1, "MSConnectionsManager::OnCreateEnabledVariable(): Bullshit! Cannot create Enabled variable in " +
                  Q(path) + " group.");
  } else {
    std::unique_lock<EntityMutex> l(v->GetLock());
    if (v->SetBoolean(0, src, 0) != RC_OK)
      Trace(-1, "MSConnectionsManager::OnCreateEnabledVariable(): Bullshit! Cannot set \"false\" for Enabled "
                "variable in " + Q(path) + " group.");
  }
  v.reset();
  if (g->CreateVariable("Address", v, VT_STRING, 0, lock, src, 0) != RC_OK || !v) {
    Trace(-1, "NMSConnectionsManager::CreateConfigVariablesMessage(): Bullshit! Cannot create Address variable in " +
                  Q(path) + " group.");
  } else {
    std::unique_lock<EntityMutex> l(v->GetLock());
    if (v->SetString("", src, 0) != RC_OK)
      Trace(-1, "NMSConnectionsManager::CreateConfigVariablesMessage(): Bullshit! Cannot set empty string for "
                "Address variable in " + Q(path) + " group.");
  }
  v.reset();
  if (g->CreateVariable("Password", v, VT_PASSWORD, 0, lock, src, 0) != RC_OK || !v) {
    Trace(-1, "NMSConnectionsManager::CreateConfigVariablesMessage(): Bullshit! Cannot create Password variable in " +
                  Q(path) + " group.");
  } else {
    std::unique_lock<EntityMutex> l(v->GetLock());
    if (v->SetPassword(services_.defaultPassword, src, 0) != RC_OK)
      Trace(-1, "NMSConnectionsManager::CreateConfigVariablesMessage(): Bullshit! Cannot set default password for "
                "Password variable in " + Q(path) + " group.");
  }
}

void MSConnectionsManager::OnInitConnections() {
  TreeLock lock(services_.core->GetLock());
  EntityList children;
  shared_->GetChildren(children);
  for (auto& c : children) {
    GroupPtr entry = std::dynamic_pointer_cast<Group>(c);
    if (!entry || !entry->IsCreated()) continue;
    VariablePtr en;
    std::uint8_t b = 0;
    if (entry->GetVariable("Enabled", en) != RC_OK || !en || !en->IsCreated()) {
      en.reset();
      if (entry->CreateVariable("Enabled", en, VT_BOOLEAN, 0, lock, services_.storeInstance, 0) != RC_OK || !en) {
        Trace(-1, "MSConnectionsManager::OnInit(): Bullshit! Cannot create cluster Enabled variable!");
        continue;
      }
      std::unique_lock<EntityMutex> l(en->GetLock());
      en->SetBoolean(1, services_.storeInstance, 0);  // connects through OnChange
      continue;
    }
    {
      std::shared_lock<EntityMutex> l(en->GetLock());
      if (en->GetBoolean(b) != RC_OK) {
        Trace(-1, "MSConnectionsManager::OnInit(): Bullshit! Cannot get cluster Enabled variable value!");
        continue;
      }
    }
    if (!b) continue;
    VariablePtr a;
    if (entry->GetVariable("Address", a) != RC_OK || !a || !a->IsCreated()) continue;
    std::string address;
    {
      std::shared_lock<EntityMutex> l(a->GetLock());
      if (a->GetString(address) != RC_OK) {
        Trace(0, "MSConnectionsManager: Invalid address variable type. Must be a String.");
        continue;
      }
    }
    if (!ValidAddress(address)) continue;
    std::string host = entry->GetName(), pw = PasswordFor(*entry);
    Post([this, host, address, pw] { DoConnect(host, address, pw); });
  }
}

void MSConnectionsManager::OnCloseConnections() {
  std::vector<std::string> addresses;
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    for (auto& e : connected_) addresses.push_back(e.first);
  }
  for (auto& a : addresses) Post([this, a] { DoDisconnect(a); });
}

void MSConnectionsManager::PublishState(const std::string& host, std::uint32_t state) {
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    states_[host] = state;
  }
  TreeLock lock(services_.core->GetLock());
  VariablePtr v;
  std::string path = services_.instanceGroupPath + "Application Statistics/Shared/" + host + "/ConnectionState";
  std::uint32_t r = services_.core->CreateVariable(path, VT_UINT32, ATTR_STATISTICS, &v, lock, services_.storeInstance);
  if ((r != RC_OK && r != RC_ALREADY_EXISTS) || !v) return;
  std::unique_lock<EntityMutex> l(v->GetLock());
  v->SetUInt32(state, services_.storeInstance, 0);
}

std::uint32_t MSConnectionsManager::GetConnectionState(const std::string& hostName) {
  std::lock_guard<std::mutex> g(tablesLock_);
  auto it = states_.find(hostName);
  return it == states_.end() ? 0 : it->second;
}

std::size_t MSConnectionsManager::ConnectedCount() {
  std::lock_guard<std::mutex> g(tablesLock_);
  return connected_.size();
}

std::shared_ptr<MSConnection> MSConnectionsManager::Find(MSConnection* c) {
  std::lock_guard<std::mutex> g(tablesLock_);
  for (auto& p : all_)
    if (p.get() == c) return p;
  return nullptr;
}

void MSConnectionsManager::DoConnect(const std::string& host, const std::string& address,
                                     const std::string& password) {
  if (!ValidAddress(address)) return;
  {
    // Asked twice for the same login (the switch and the address changed together): one connection.
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = connected_.find(address);
    if (it != connected_.end() && it->second->SameLogin(host, password)) return;
    it = pending_.find(address);
    if (it != pending_.end() && it->second->SameLogin(host, password)) return;
  }
  auto c = std::make_shared<MSConnection>(services_.connectPause);
  // States of a connection that is gone by the time they are published are dropped.
  c->SetStateObserver([this, host](MSConnection* conn, std::uint32_t s) {
    Post([this, host, conn, s] {
      if (Find(conn)) PublishState(host, s);
    });
  });
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    all_.push_back(c);
  }
  if (c->Connect(this, host, address, "host", password) != RC_OK) {
    c->Close();
    std::lock_guard<std::mutex> g(tablesLock_);
    all_.pop_back();
    caughtUp_.erase(std::remove(caughtUp_.begin(), caughtUp_.end(), c.get()), caughtUp_.end());
    return;
  }
  std::shared_ptr<MSConnection> old;
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = pending_.find(address);
    if (it != pending_.end()) old = it->second;
    pending_[address] = c;
  }
  if (old) {
    old->Close();
    std::lock_guard<std::mutex> g(tablesLock_);
    all_.erase(std::remove(all_.begin(), all_.end(), old), all_.end());
    caughtUp_.erase(std::remove(caughtUp_.begin(), caughtUp_.end(), old.get()), caughtUp_.end());
  }
  Trace(3, "MSConnectionsManager::DoConnect(): Trying to connect to host " + Q(host) + " with address " + Q(address) +
               ".");
}

void MSConnectionsManager::DoDisconnect(const std::string& address) {
  std::shared_ptr<MSConnection> c;
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = connected_.find(address);
    if (it != connected_.end()) {
      c = it->second;
      connected_.erase(it);
    } else if ((it = pending_.find(address)) != pending_.end()) {
      c = it->second;
      pending_.erase(it);
    }
  }
  if (c) {
    c->Close();
    std::lock_guard<std::mutex> g(tablesLock_);
    all_.erase(std::remove(all_.begin(), all_.end(), c), all_.end());
    caughtUp_.erase(std::remove(caughtUp_.begin(), caughtUp_.end(), c.get()), caughtUp_.end());
    states_[c->GetHostName()] = 0;
  }
  if (c) PublishState(c->GetHostName(), 0);
  Trace(2, "MSConnectionsManager::DoDisconnect(): Connection with address " + Q(address) + " was closed.");
}

void MSConnectionsManager::OnConnected(std::shared_ptr<MSConnection> c) {
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = pending_.find(c->GetAddress());
    if (it == pending_.end() || it->second != c) return;  // closed meanwhile
    pending_.erase(it);
    connected_[c->GetAddress()] = c;
  }
  Trace(2, "MSConnectionsManager: Connected to host " + Q(c->GetHostName()) + " with address " + Q(c->GetAddress()) +
               ".");
  // The catch-up starts from the host's mark when the host is the one the mark was made for.
  std::weak_ptr<MSConnection> weak = c;
  auto asked = std::make_shared<HostIdHandler>([this, weak](std::uint64_t id) {
    Post([this, weak, id] {
      if (auto live = weak.lock()) Synchronise(live, id);
    });
  });
  if (c->GetValue(asked, services_.instanceGroupPath + kHostIdName) != RC_OK) Synchronise(c, 0);
}

void MSConnectionsManager::OnDisconnected(std::shared_ptr<MSConnection> c, std::uint32_t reason) {
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = connected_.find(c->GetAddress());
    if (it != connected_.end() && it->second == c) connected_.erase(it);
    it = pending_.find(c->GetAddress());
    if (it != pending_.end() && it->second == c) pending_.erase(it);
  }
  c->Close();
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    all_.erase(std::remove(all_.begin(), all_.end(), c), all_.end());
    caughtUp_.erase(std::remove(caughtUp_.begin(), caughtUp_.end(), c.get()), caughtUp_.end());
  }
  PublishState(c->GetHostName(), 0);
  if (reason != RC_OK)
    Trace(0, "MSConnectionsManager: Host " + c->GetHostName() + " with address " + c->GetAddress() +
                 " disconnected. Reason: " + StoreResultText(reason));
  else
    Trace(2, "MSConnectionsManager: Host " + Q(c->GetHostName()) + " with address " + Q(c->GetAddress()) +
                 " disconnected.");
}

void MSConnectionsManager::OnConnect(MSConnection* connection, std::uint32_t result) {
  auto c = Find(connection);
  if (!c) return;
  if (result == RC_OK)
    Post([this, c] { OnConnected(c); });
  else
    Post([this, c, result] { OnDisconnected(c, result); });
}

void MSConnectionsManager::OnDisconnect(MSConnection* connection, std::uint32_t reason) {
  auto c = Find(connection);
  if (!c) return;
  Post([this, c, reason] {
    OnDisconnected(c, reason);
    // An established connection that dropped is asked to connect again.
    ConnectAgain(c->GetHostName());
  });
}

struct MSConnectionsManager::CatchUp {
  std::string host;
  std::uint64_t peerId = 0;
  std::weak_ptr<MSConnection> connection;
  std::uint64_t mark = 0;  // this store's sequence number when the catch-up began
  std::mutex m;
  int outstanding = 1;     // one for the sending itself
  bool failed = false;
  // Answers one variable (or the end of the sending): true for the last.
  bool Answered(bool ok) {
    std::lock_guard<std::mutex> g(m);
    if (!ok) failed = true;
    return --outstanding == 0;
  }
};

void MSConnectionsManager::Synchronise(const std::shared_ptr<MSConnection>& c, std::uint64_t peerId) {
  {
    // Only while the connection is up (the read of its id may have outlived it).
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = connected_.find(c->GetAddress());
    if (it == connected_.end() || it->second != c) return;
  }
  auto run = std::make_shared<CatchUp>();
  run->host = c->GetHostName();
  run->peerId = peerId;
  run->connection = c;
  const std::uint64_t agreed = orders_.Agreed(run->host, peerId);
  struct Item {
    std::string path;
    SharedValue value;
    SharedSetOrder order;
    bool removal = false;
  };
  std::vector<Item> items;
  // Collect under the shared tree lock, send without it.
  {
    boost::shared_lock<TreeMutex> lock(services_.core->GetLock());
    run->mark = orders_.Seq();
    std::vector<GroupPtr> stack{services_.core->GetRootGroup()};
    while (!stack.empty()) {
      GroupPtr g = stack.back();
      stack.pop_back();
      EntityList children;
      g->GetChildren(children);
      std::vector<GroupPtr> groups;
      for (auto& e : children) {
        if (auto sub = std::dynamic_pointer_cast<Group>(e)) {
          groups.push_back(sub);
          continue;
        }
        auto v = std::dynamic_pointer_cast<Variable>(e);
        if (!v || !(v->GetAttributes() & ATTR_SHARED) || !IsValueType(v->GetValueType())) continue;
        const std::string path = v->GetPath();
        // The order is recorded under the variable's lock with its value.
        std::shared_lock<EntityMutex> vl(v->GetLock());
        const ChangeOrders::Entry entry = orders_.Get(path);
        // A host brought up to date before gets only what changed after its mark.
        if (agreed != 0 && entry.seq <= agreed) continue;
        Item item;
        item.path = path;
        item.order.order = entry.order;
        if (ReadCurrentValue(*v, item.value) == RC_OK) items.push_back(std::move(item));
      }
      for (auto it = groups.rbegin(); it != groups.rend(); ++it) stack.push_back(*it);
    }
    // The removals made or received here after the host's mark travel like changes.
    for (auto& removal : orders_.RemovalsAfter(agreed)) {
      Item item;
      item.path = removal.first;
      item.order.order = removal.second.order;
      item.removal = true;
      items.push_back(std::move(item));
    }
  }
  for (auto& item : items) {
    {
      std::lock_guard<std::mutex> g(run->m);
      ++run->outstanding;
    }
    std::uint32_t r = SendSync(c, run, item.path, item.removal ? nullptr : &item.value, item.order, 0);
    if (r != RC_OK) {
      Trace(0, "MSConnectionsManager: Cannot synchronize shared variable " + Q(item.path) + ".MB::ResultCode: " +
                   StoreResultText(r) + ".");
      if (run->Answered(false)) CatchUpDone(run);
    }
  }
  if (run->Answered(true)) CatchUpDone(run);
}

void MSConnectionsManager::CatchUpDone(const std::shared_ptr<CatchUp>& run) {
  auto c = run->connection.lock();
  if (!c || run->failed) return;  // the next connection catches up from the same mark
  {
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = connected_.find(c->GetAddress());
    if (it == connected_.end() || it->second != c) return;
    if (std::find(caughtUp_.begin(), caughtUp_.end(), c.get()) == caughtUp_.end()) caughtUp_.push_back(c.get());
  }
  orders_.SetAgreed(run->host, run->mark, run->peerId);
  // Changes made here while a host was away have reached every host once each
  // enabled host's mark stands past them.
  std::uint64_t low = UINT64_MAX;
  {
    boost::shared_lock<TreeMutex> lock(services_.core->GetLock());
    for (const auto& name : EnabledHostNames()) low = std::min(low, orders_.MarkOf(name));
  }
  if (low != UINT64_MAX && low > 0) {
    orders_.ClearUnsent(low);
    // A removal every enabled host holds is no longer needed for a catch-up.
    orders_.DropRemovals(low);
  }
  Trace(3, "MSConnectionsManager: Host " + Q(run->host) + " is up to date.");
}

std::uint32_t MSConnectionsManager::SendSync(const std::shared_ptr<MSConnection>& c,
                                             const std::shared_ptr<CatchUp>& run, const std::string& path,
                                             const SharedValue* value, const SharedSetOrder& order, int attempt) {
  // As many tries as fit into one pass time-out: a host is busy no longer than its own pass.
  const long limit = std::max<long>(1, static_cast<long>(services_.passTimeout / kSyncPause));
  std::weak_ptr<MSConnection> weak = c;
  std::function<void()> again;
  if (attempt < limit)
    again = [this, weak, run, path, attempt] {
      Post([this, weak, run, path, attempt] { Resync(weak, run, path, attempt + 1); });
    };
  auto handler = std::make_shared<SyncHandler>(std::move(again), [this, run](std::uint32_t r, bool dropped) {
    // Every answer but a busy host's is the host's decision (9: it holds a later change,
    // which it sends in its own catch-up; 8: it does not let its peers change that).
    // The end is carried out on the queue thread: this is a client thread, which must not
    // wait for the tree while a pass may wait for its answers.
    if (run->Answered(!dropped && r != RC_INVALID_OPERATION)) Post([this, run] { CatchUpDone(run); });
  });
  // A removal's answer 2 (the host does not hold the variable) is its outcome too.
  if (!value) return c->RemoveVariable(handler, path, &order.order);
  return c->SetValue(handler, path, *value, &order);
}

void MSConnectionsManager::Resync(std::weak_ptr<MSConnection> weak, std::shared_ptr<CatchUp> run,
                                  const std::string& path, int attempt) {
  std::this_thread::sleep_for(kSyncPause);
  auto c = weak.lock();
  bool live = false;
  if (c) {
    std::lock_guard<std::mutex> g(tablesLock_);
    auto it = connected_.find(c->GetAddress());
    live = it != connected_.end() && it->second == c;
  }
  SharedValue sv;
  SharedSetOrder order;
  bool have = false;
  bool removed = false;
  if (live) {
    boost::shared_lock<TreeMutex> lock(services_.core->GetLock());
    EntityPtr e;
    if (services_.core->FindEntity(path, &e) == RC_OK && e && e->IsCreated()) {
      auto v = std::dynamic_pointer_cast<Variable>(e);
      if (v && (v->GetAttributes() & ATTR_SHARED) && IsValueType(v->GetValueType())) {
        std::shared_lock<EntityMutex> vl(v->GetLock());
        have = ReadCurrentValue(*v, sv) == RC_OK;
        order.order = orders_.Get(path).order;
      }
    }
    ChangeOrders::Entry removal;
    if (!have && orders_.RemovalOf(path, &removal)) {
      removed = true;
      order.order = removal.order;
    }
  }
  if (!live) {
    if (run->Answered(false)) CatchUpDone(run);
    return;
  }
  if (!have && !removed) {
    // Gone meanwhile (or made again, not shared): nothing left to send for it.
    if (run->Answered(true)) CatchUpDone(run);
    return;
  }
  std::uint32_t r = SendSync(c, run, path, have ? &sv : nullptr, order, attempt);
  if (r != RC_OK) {
    Trace(0, "MSConnectionsManager: Cannot synchronize shared variable " + Q(path) + ".MB::ResultCode: " +
                 StoreResultText(r) + ".");
    if (run->Answered(false)) CatchUpDone(run);
  }
}

// ---- sharing manager ----

SharingManager::SharingManager(const SharingServices& services) : services_(services), connections_(services) {}

SharingManager::~SharingManager() { Stop(); }

bool SharingManager::LogAllows(std::int32_t level) {
  return services_.writeTrace && (!services_.logLevel || services_.logLevel() >= level);
}

void SharingManager::Trace(std::int32_t level, const std::string& text) {
  if (LogAllows(level)) services_.writeTrace(level, text);
}

std::uint32_t SharingManager::Start() {
  if (root_) return RC_INVALID_OPERATION;
  if (!services_.core) return RC_INITIALIZATION_ERROR;
  if (connections_.Start() != RC_OK) return RC_INITIALIZATION_ERROR;
  root_ = services_.core->GetRootGroup();
  root_->SetOwnerListener(this);
  Trace(3, "SharingManager successfully started.");
  return RC_OK;
}

void SharingManager::Stop() {
  connections_.Stop();
  if (root_) root_->SetOwnerListener(nullptr);
  root_.reset();
}

std::uint32_t SharingManager::PeerSet(std::uint32_t change, Variable& v, const SharedSetOrder& in) {
  ChangeOrders& orders = connections_.Orders();
  const std::string path = v.GetPath();
  ChangeOrders::Entry removal;
  const bool removed = change == CHANGE_CREATED && orders.RemovalOf(path, &removal);
  if (in.undo) {
    // Takes back a change (or removal) that its host could not make: only
    // where it is the change held here.
    if (change == CHANGE_CREATED ? !removed || removal.order != in.order : orders.Get(path).order != in.order)
      return RC_SKIPPED;
    orders.Record(path, in.base);
    return RC_OK;
  }
  if (change == CHANGE_CREATED) {
    // A variable removed here comes back only with a change later than its removal.
    if (removed && !(removal.order < in.order)) {
      if (removal.unsent) TraceConflict(path, removal.order, false);
      return RC_SKIPPED;
    }
    if (removed && removal.unsent) TraceConflict(path, in.order, true);
    orders.Record(path, in.order);
    return RC_OK;
  }
  const ChangeOrders::Entry local = orders.Get(path);
  if (in.order == local.order) return RC_OK;
  // Both hosts changed the variable while they were apart: the later change wins on both.
  const bool conflict = local.unsent;
  const bool later = local.order < in.order;
  if (conflict) TraceConflict(path, later ? in.order : local.order, later);
  if (!later) return RC_SKIPPED;
  orders.Record(path, in.order);
  return RC_OK;
}

void SharingManager::TraceConflict(const std::string& path, const ChangeOrder& kept, bool theirs) {
  if (!LogAllows(1)) return;
  Trace(1, "MSConnectionsManager: Shared variable " + Q(path) +
               " was changed on this host and on another host while they were apart; the later change, " +
               (theirs ? "of host " : "of this host ") + std::to_string(kept.host) + " at " +
               std::to_string(kept.time) + " ms, is kept.");
}

std::uint32_t SharingManager::PeerRemove(Variable& v, const SharedSetOrder* in) {
  ChangeOrders& orders = connections_.Orders();
  const std::string path = v.GetPath();
  if (!in) {
    // A peer of the older kind sends no order: its removal is applied as it comes.
    orders.Forget(path);
    return RC_OK;
  }
  // A removal goes through only when it is later than the change held here;
  // an earlier one is refused with 9 (this host's catch-up sends the later change).
  const ChangeOrders::Entry local = orders.Get(path);
  const bool later = local.order < in->order;
  if (local.unsent) TraceConflict(path, later ? in->order : local.order, later);
  if (!later) return RC_SKIPPED;
  orders.RecordRemoval(path, in->order);
  return RC_OK;
}

std::uint32_t SharingManager::OnChanging(std::uint32_t change, Entity*, Entity* changed, void* source,
                                         std::uint8_t shared) {
  if (!changed) return RC_OK;
  const bool peer = services_.isSharingPeer && services_.isSharingPeer(source);
  if (changed->GetType() == ENTITY_GROUP) {
    if (change == CHANGE_REMOVED && shared == 1) {
      // A peer's shared removal is applied here and not passed on. It may
      // take only shared variables along: none of the store's own group, no
      // variable of this store's own.
      if (peer) {
        const std::string& path = changed->GetPath();
        if (path == "/" || path.compare(0, services_.instanceGroupPath.size(), services_.instanceGroupPath) == 0)
          return RC_SKIPPED;
        auto g = std::dynamic_pointer_cast<Group>(changed->shared_from_this());
        return g && OnlySharedBelow(g) ? RC_OK : RC_SKIPPED;
      }
      // The shared variables it takes along are removals with orders of their
      // own, kept for the catch-up of the hosts the removal did not reach.
      std::vector<std::string> reached;
      const std::uint32_t r = connections_.SharedRemoveGroup(changed->GetPath(), &reached);
      auto g = std::dynamic_pointer_cast<Group>(changed->shared_from_this());
      if (r == RC_OK && g) {
        ChangeOrders& orders = connections_.Orders();
        const bool everyHost = connections_.ReachedEveryHost(reached);
        for (const auto& path : SharedBelow(g))
          connections_.PassReached(reached, orders.RecordRemoval(path, orders.Next(), !everyHost));
        connections_.DropHeldRemovals();
      }
      return r;
    }
    // A peer removes groups only by a shared removal, and creates none in the
    // store's own group (its users and sharing settings).
    if (peer && change == CHANGE_REMOVED) return RC_SKIPPED;
    if (peer && change == CHANGE_CREATED && changed->GetPath().compare(0, services_.instanceGroupPath.size(),
                                                                       services_.instanceGroupPath) == 0)
      return RC_SKIPPED;
    return RC_OK;
  }
  auto* v = dynamic_cast<Variable*>(changed);
  if (!v) return RC_OK;
  if (!(v->GetAttributes() & ATTR_SHARED)) return peer ? RC_SKIPPED : RC_OK;
  if (connections_.IsHostEntryVariable(changed)) return RC_ACCESS_DENIED;
  const bool newlyShared = !(v->GetPreviousAttributes() & ATTR_SHARED);
  // A peer may create a shared variable but not make an existing one shared.
  // The previous attributes tell of the last attribute change only, which a
  // removal is not: a peer may remove any shared variable.
  if (change != CHANGE_REMOVED && newlyShared && v->IsCreated() && peer) return RC_SKIPPED;
  // A peer's change is applied here and not passed on: a change never travels back.
  if (peer) {
    if (change == CHANGE_REMOVED) return PeerRemove(*v, CurrentPeerOrder());
    // A peer of the older kind sends no order: its set is applied as it comes
    // (a variable it makes again holds no removal any more).
    const SharedSetOrder* in = CurrentPeerOrder();
    if (!in && change == CHANGE_CREATED) connections_.Orders().Forget(changed->GetPath());
    return in ? PeerSet(change, *v, *in) : RC_OK;
  }
  const std::string path = changed->GetPath();
  ChangeOrders& orders = connections_.Orders();
  Trace(3, "Changing shared variable " + path + "...");
  auto fail = [&](std::uint32_t r) {
    if (!services_.logLevel || services_.logLevel() >= 0)
      Trace(0, "Cannot change shared variable " + path + ". ResultCode: " + StoreResultText(r) + ".");
  };
  if (change == CHANGE_REMOVED) {
    // A removal is a change with an order of its own, kept for the catch-up of
    // the hosts it did not reach.
    SharedSetOrder removal;
    removal.order = orders.Next();
    std::vector<std::string> reached;
    std::uint32_t r = connections_.RemoveVariable(path, &removal, &reached);
    if (r != RC_OK) {
      // The hosts that removed it get it back, with the order it has here: an
      // undo of the removal.
      SharedValue cur;
      SharedSetOrder back;
      back.order = removal.order;
      back.undo = true;
      back.base = orders.Get(path).order;
      if (ReadCurrentValue(*v, cur) == RC_OK) connections_.SetValue(path, cur, &back);
      fail(r);
    } else {
      const std::uint64_t seq =
          orders.RecordRemoval(path, removal.order, !connections_.ReachedEveryHost(reached));
      connections_.PassReached(reached, seq);
      connections_.DropHeldRemovals();
    }
    return r;
  }
  if (!IsValueType(v->GetValueType())) {
    fail(RC_TYPE_MISMATCH);
    return RC_TYPE_MISMATCH;
  }
  SharedValue cur;
  SharedSetOrder next;
  std::vector<std::string> reached;
  std::uint32_t r = ReadCurrentValue(*v, cur);
  if (r == RC_OK) {
    next.order = orders.Next();
    r = connections_.SetValue(path, cur, &next, &reached);
  }
  if (r == RC_OK) {
    // A host that did not get the change now gets it in its catch-up.
    const std::uint64_t seq = orders.Record(path, next.order, !connections_.ReachedEveryHost(reached));
    connections_.PassReached(reached, seq);
    Trace(3, "Shared variable " + path + ". Succesfully changed on all slave hosts.");
    return RC_OK;
  }
  // Undo on the hosts that accepted: a new variable goes again, a changed one
  // gets its previous value back (a host that holds a later change keeps it).
  if (change == CHANGE_CREATED || (newlyShared && !v->IsCreated())) {
    connections_.RemoveVariable(path);
  } else {
    SharedValue prev;
    SharedSetOrder undo;
    undo.order = next.order;
    undo.undo = true;
    undo.base = orders.Get(path).order;
    if (ReadPreviousValue(*v, services_.keyMaterial, prev) == RC_OK) connections_.SetValue(path, prev, &undo);
  }
  fail(r);
  return r;
}

}  // namespace KVD
}  // namespace QVN
