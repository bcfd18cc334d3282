// Sharing with other store hosts: the store keeps its Shared variables equal
// with every enabled host of its "Shared" settings group.
//
// How the store program uses it:
//   QVN::KVD::SharingServices s;          // fill in the fields below
//   QVN::KVD::SharingManager sharing(s);
//   sharing.Start();                      // last step of the store's start
//   ...
//   sharing.Stop();                       // first step of the store's stop
//
// SharingManager becomes the owner listener of the tree's root group and runs
// one synchronous pass per change of a Shared variable on the changing thread.
// A pass never waits for the connections manager's queue thread: it sends to
// a snapshot of the connected hosts itself and waits only for their answers,
// which arrive on the store client's threads. Changes made by a sharing peer
// are applied locally and not passed on, so two stores that share with each
// other never bounce a change back and forth.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "confclient/confclient.h"
#include "kvdstore/core_impl.h"
#include "kvdstore/entity.h"
#include "kvdstore/password.h"
#include "kvdstore/types.h"
#include "kvdsharing/orders.h"

namespace QVN {
namespace KVD {

// What sharing needs of the store program.
struct SharingServices {
  CoreImpl* core = nullptr;
  // Path of the store instance's group, ending in "/" (for instance "/KVD_1.0/").
  std::string instanceGroupPath = "/KVD_1.0/";
  // The store's own instance: the source of the variables sharing creates.
  void* storeInstance = nullptr;
  // True when the source of a change is a management session of the user "host".
  std::function<bool(void* source)> isSharingPeer;
  // Log level and trace writer of the store's own instance.
  std::function<std::int32_t()> logLevel;
  std::function<void(std::int32_t level, const std::string& text)> writeTrace;
  // The default user password (initial Password of a new host entry).
  std::string defaultPassword;
  PasswordKeyMaterial keyMaterial = PasswordKeyMaterial::BuiltIn();
  // How long a client thread that reported a failed connect is held.
  std::chrono::milliseconds connectPause{5000};
  // Longest wait of one pass for the hosts' answers; a host that has not
  // answered by then counts as refusing with 6.
  std::chrono::milliseconds passTimeout{30000};
  // The keep-alive of each connected host: a question every period; a host that
  // leaves one unanswered for two periods counts as disconnected (its waiting
  // answers are dropped, no pass waits for it) and is connected again.
  std::chrono::milliseconds keepAlivePeriod{2000};
  // The file of the Shared variables' change orders and of how far each host
  // is up to date ("kvdshare" in the store's working directory); empty keeps
  // them in memory only.
  std::string orderFile;
};

// One typed value as it travels to a host.
struct SharedValue {
  std::int32_t type = VT_UNSET;
  std::int64_t i = 0;    // Int32, Int64, Boolean
  std::uint64_t u = 0;   // UInt32, UInt64, Time
  double d = 0;          // Float, Double
  std::string s;         // String, Binary, Password (plain text)
};

// Reads the current value of a variable (caller holds its lock or owns it).
std::uint32_t ReadCurrentValue(Variable& v, SharedValue& out);
// Reads the value before the last change; Password records are decrypted.
std::uint32_t ReadPreviousValue(Variable& v, const PasswordKeyMaterial& key, SharedValue& out);

class MSConnection;

class MSConnectionHandler {
 public:
  virtual ~MSConnectionHandler() = default;
  // dropped: the connection went before the host answered.
  virtual void OnResponse(MSConnection* connection, std::uint32_t result, bool dropped) = 0;
  // The UInt64 value of an answered read, before its OnResponse.
  virtual void OnUInt64(std::uint64_t) {}
};

class MSOnConnectHandler {
 public:
  virtual ~MSOnConnectHandler() = default;
  virtual void OnConnect(MSConnection* connection, std::uint32_t result) = 0;
  virtual void OnDisconnect(MSConnection* connection, std::uint32_t reason) = 0;
};

// One connection to another store host, logged in as "host".
class MSConnection : public MS::ClientEventsListener, public std::enable_shared_from_this<MSConnection> {
 public:
  explicit MSConnection(std::chrono::milliseconds pause = std::chrono::milliseconds(5000));
  ~MSConnection() override;

  // 6 when connected already, 1 without handler, 7 when the client cannot be
  // had, else the client's answer to its connect.
  std::uint32_t Connect(MSOnConnectHandler* handler, const std::string& hostName, const std::string& address,
                        const std::string& user, const std::string& password);
  // Ends the session; every answer still awaited is reported as dropped.
  void Close();
  // The host does not answer: every answer still awaited is reported as dropped at once
  // (before the session's end, which may wait for the network), then the session ends.
  void Lost() {
    DropAnswers();
    Close();
  }

  // 6 without client, else the client's answer. The handler, when given, hears the host's answer.
  // With an order, the set carries the change order of the variable.
  std::uint32_t SetValue(std::shared_ptr<MSConnectionHandler> handler, const std::string& path, const SharedValue& value,
                         const SharedSetOrder* order = nullptr);
  // With an order, the removal carries the change order of the removal.
  std::uint32_t RemoveVariable(std::shared_ptr<MSConnectionHandler> handler, const std::string& path,
                               const ChangeOrder* order = nullptr);
  std::uint32_t SharedRemoveGroup(std::shared_ptr<MSConnectionHandler> handler, const std::string& path);
  // Reads a variable of the host; a UInt64 value reaches the handler's OnUInt64.
  std::uint32_t GetValue(std::shared_ptr<MSConnectionHandler> handler, const std::string& path);

  // The keep-alive: true when a question sent earlier is still unanswered after limit (the
  // host does not answer); otherwise sends a new question when none is waiting.
  bool KeepAliveLate(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit);

  const std::string& GetHostName() const { return hostName_; }
  const std::string& GetAddress() const { return address_; }
  // True when this connection was opened with the same host name and password.
  bool SameLogin(const std::string& hostName, const std::string& password) const {
    return hostName == hostName_ && password == password_;
  }
  // The last state the client reported (0 before the first and after Close).
  std::uint32_t GetState() const { return state_.load(); }
  bool IsConnected() const { return connected_.load(); }
  // Called after every state change (on the client's thread; must only post).
  void SetStateObserver(std::function<void(MSConnection*, std::uint32_t)> observer) {
    stateObserver_ = std::move(observer);
  }

  // Client events.
  void OnStateChanged(MS::Client*, std::uint32_t newState, std::uint32_t oldState) override;
  void OnInstancesList(MS::Client*, std::uint64_t, std::uint32_t, MS::InstanceInfoList*) override {}
  void OnGroupsList(MS::Client*, std::uint64_t, std::uint32_t, MS::StringList*) override {}
  void OnCreateGroup(MS::Client*, std::uint64_t, std::uint32_t) override {}
  void OnRemoveGroup(MS::Client*, std::uint64_t, std::uint32_t) override {}
  void OnSharedRemoveGroup(MS::Client*, std::uint64_t id, std::uint32_t result) override { Answer(id, result); }
  void OnVariablesList(MS::Client*, std::uint64_t, std::uint32_t, MS::StringList*) override {}
  void OnGetValue(MS::Client*, std::uint64_t id, std::uint32_t result, MS::Value* value) override;
  void OnSetValue(MS::Client*, std::uint64_t id, std::uint32_t result) override { Answer(id, result); }
  void OnSetAttributes(MS::Client*, std::uint64_t, std::uint32_t) override {}
  void OnResetStatisticsVariable(MS::Client*, std::uint64_t, std::uint32_t) override {}
  void OnRemoveVariable(MS::Client*, std::uint64_t id, std::uint32_t result) override { Answer(id, result); }
  void OnSetNotify(MS::Client*, std::uint64_t, std::uint32_t) override {}
  void OnRemoveNotify(MS::Client*, std::uint64_t, std::uint32_t) override {}
  void OnGetServerTime(MS::Client*, std::uint64_t id, std::uint32_t result, std::uint64_t, std::int32_t) override {
    Answer(id, result);
  }

 private:
  template <class Send>
  std::uint32_t Request(std::shared_ptr<MSConnectionHandler> handler, Send send);
  void Answer(std::uint64_t id, std::uint32_t result, const std::uint64_t* u64 = nullptr);
  void DropAnswers();

  std::mutex lifeLock_;  // Connect / Close / requests
  MS::Container* container_ = nullptr;
  MS::Client* client_ = nullptr;
  MS::ConnectionPointContainer* points_ = nullptr;
  MSOnConnectHandler* handler_ = nullptr;
  std::string hostName_;
  std::string address_;
  std::string password_;
  std::chrono::milliseconds pause_;
  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> connected_{false};
  std::function<void(MSConnection*, std::uint32_t)> stateObserver_;

  // Request table. Answers whose id is not entered yet are kept while a
  // request is being sent, so that an early answer is never lost.
  std::mutex tableLock_;
  std::map<std::uint64_t, std::shared_ptr<MSConnectionHandler>> table_;
  struct Early {
    std::uint32_t result = 0;
    bool hasU64 = false;
    std::uint64_t u64 = 0;
  };
  std::map<std::uint64_t, Early> early_;
  int sending_ = 0;

  std::mutex pauseLock_;
  std::condition_variable pauseCond_;
  bool closing_ = false;

  // The keep-alive question waiting for its answer (sent at askedAt_).
  std::mutex keepAliveLock_;
  bool asking_ = false;
  std::chrono::steady_clock::time_point askedAt_;
};

// Owns the host connections on its own queue thread and watches the "Shared" group.
class MSConnectionsManager : public Events, public MSOnConnectHandler {
 public:
  explicit MSConnectionsManager(const SharingServices& services);
  ~MSConnectionsManager() override;

  std::uint32_t Start();
  void Stop();

  // One synchronous pass each, on the calling thread. okHosts, when given,
  // receives the names of the hosts that accepted.
  std::uint32_t SetValue(const std::string& path, const SharedValue& value, const SharedSetOrder* order = nullptr,
                         std::vector<std::string>* okHosts = nullptr);
  std::uint32_t RemoveVariable(const std::string& path, const SharedSetOrder* order = nullptr,
                              std::vector<std::string>* okHosts = nullptr);
  std::uint32_t SharedRemoveGroup(const std::string& path, std::vector<std::string>* okHosts = nullptr);

  // Watcher of the "Shared" group.
  std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) override;
  void OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                std::uint8_t shared) override;

  void OnConnect(MSConnection* connection, std::uint32_t result) override;
  void OnDisconnect(MSConnection* connection, std::uint32_t reason) override;

  // True for "Enabled", "Address" and "Password" of a host entry.
  bool IsHostEntryVariable(Entity* e) const;
  std::string SharedPath() const { return services_.instanceGroupPath + "Shared/"; }
  // For tests and the store's statistics: the state of a host's connection
  // (0 when there is none) and the number of connected hosts.
  std::uint32_t GetConnectionState(const std::string& hostName);
  std::size_t ConnectedCount();
  // Waits until the queue thread has carried out everything posted before.
  void Flush();
  // True while a pass of this store waits for hosts' answers. A sharing
  // peer's change that arrives meanwhile is refused at once (see
  // SharingManager::PeerChangeRefused): it would wait behind the pass, and
  // the pass may be waiting for that very peer.
  bool PassInProgress() const { return activePasses_.load() > 0; }

  ChangeOrders& Orders() { return orders_; }
  // True when every enabled host entry is among the hosts (caller holds the tree lock).
  bool ReachedEveryHost(const std::vector<std::string>& hosts);
  // The names of the host entries whose "Enabled" is on (caller holds the tree lock).
  // With unread, a switch another thread holds is not waited for: it is left out and
  // *unread is set.
  std::vector<std::string> EnabledHostNames(bool* unread = nullptr);
  // A change with sequence number seq reached these hosts in a pass: the
  // marks of those that are up to date move on to it.
  void PassReached(const std::vector<std::string>& hosts, std::uint64_t seq);
  // Drops the removals every enabled host's mark stands past (caller holds the tree lock).
  void DropHeldRemovals();

 private:
  enum class Pass { Set, Remove, RemoveGroup };
  std::uint32_t RunPass(Pass kind, const std::string& path, const SharedValue* value,
                        const SharedSetOrder* order = nullptr, std::vector<std::string>* okHosts = nullptr);
  void Post(std::function<void()> job);
  void Run();
  void Trace(std::int32_t level, const std::string& text);
  bool LogAllows(std::int32_t level);

  void DoConnect(const std::string& host, const std::string& address, const std::string& password);
  void DoDisconnect(const std::string& address);
  void OnConnected(std::shared_ptr<MSConnection> c);
  void OnDisconnected(std::shared_ptr<MSConnection> c, std::uint32_t reason);
  void OnCreateEnabledVariable(const std::string& path);
  void OnInitConnections();
  void OnCloseConnections();
  // The catch-up of a host that connected: every Shared variable that changed
  // here after the host's agreed mark (all of them for a host never brought
  // up to date), each with its change order. Once every one is answered, the
  // host's mark moves to where this store stood when the catch-up began.
  struct CatchUp;
  // peerId: the host id the host published (0 for a host of the older kind).
  void Synchronise(const std::shared_ptr<MSConnection>& c, std::uint64_t peerId);
  // One variable of a catch-up: its value, or without one its removal. A host
  // busy with a change of its own refuses it with 6; it is sent again, with
  // the value (or removal) it has by then, after a short pause on the queue thread.
  std::uint32_t SendSync(const std::shared_ptr<MSConnection>& c, const std::shared_ptr<CatchUp>& run,
                         const std::string& path, const SharedValue* value, const SharedSetOrder& order, int attempt);
  void Resync(std::weak_ptr<MSConnection> c, std::shared_ptr<CatchUp> run, const std::string& path, int attempt);
  void CatchUpDone(const std::shared_ptr<CatchUp>& run);
  void PublishState(const std::string& host, std::uint32_t state);
  std::shared_ptr<MSConnection> Find(MSConnection* c);
  std::string PasswordFor(Group& entry);
  void HandleEntryChange(std::uint32_t change, Entity* changed);

  SharingServices services_;
  ChangeOrders orders_;
  GroupPtr shared_;
  std::atomic<bool> enabled_{false};
  std::atomic<int> activePasses_{0};

  std::mutex tablesLock_;  // the queue thread writes, passes read
  std::map<std::string, std::shared_ptr<MSConnection>> connected_;
  std::map<std::string, std::shared_ptr<MSConnection>> pending_;
  std::vector<std::shared_ptr<MSConnection>> all_;  // every live connection, for the client-thread callbacks
  std::vector<MSConnection*> caughtUp_;            // connections whose catch-up is complete

  std::mutex queueLock_;
  std::condition_variable queueCond_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
  std::map<std::string, std::uint32_t> states_;

  // Asks every connected host each keep-alive period; one that does not answer is lost.
  void KeepAlive();
  void OnHostSilent(std::shared_ptr<MSConnection> c);
  // A connection to the shared host, by the address its entry names now (nothing when
  // sharing is off or the entry has gone).
  void ConnectAgain(const std::string& host);
  std::thread keepAliveThread_;
  std::mutex keepAliveLock_;
  std::condition_variable keepAliveCond_;
  bool keepAliveStopping_ = false;
};

// Sees every change of the tree and decides what is shared.
class SharingManager : public Events {
 public:
  explicit SharingManager(const SharingServices& services);
  ~SharingManager() override;
  std::uint32_t Start();
  void Stop();
  MSConnectionsManager& Connections() { return connections_; }
  // Asked by the management sessions before they apply a sharing peer's
  // change (a set, a variable or group removal), before any lock is taken:
  // true refuses the change at once with 6 because a pass of this store is
  // waiting for hosts' answers. Two stores that share with each other and
  // change at the same moment thus refuse each other's change at once
  // instead of waiting for each other's tree lock until the pass time-out.
  bool PeerChangeRefused() const { return connections_.PassInProgress(); }

  std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) override;
  void OnChange(std::uint32_t, Entity*, Entity*, void*, std::uint8_t) override {}

 private:
  void Trace(std::int32_t level, const std::string& text);
  bool LogAllows(std::int32_t level);
  // A peer's set of a shared variable that carries a change order: 0 when it
  // is to be applied (its order is recorded), 9 when the variable holds a
  // later change here.
  std::uint32_t PeerSet(std::uint32_t change, Variable& v, const SharedSetOrder& in);
  // A peer's removal of a shared variable, with its order (none from a peer of the older kind).
  std::uint32_t PeerRemove(Variable& v, const SharedSetOrder* in);
  // Both hosts changed (or removed) the variable while apart: says which change is kept.
  void TraceConflict(const std::string& path, const ChangeOrder& kept, bool theirs);
  SharingServices services_;
  MSConnectionsManager connections_;
  GroupPtr root_;
};

}  // namespace KVD
}  // namespace QVN
