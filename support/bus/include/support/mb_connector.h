// The process's one connection to the configuration store over the message
// bus: loads the bus library (libmsgbus.so) by absolute path from the install
// folder, registers the application, keeps the trace, database and keep-alive
// managers, hands the store's root group and the application's group to the
// settings object, and carries the queue thread that sends log records.
//
// Use it through tvk::singleton<CMBConnectorImpl>::instance(). Connect,
// Disconnect and SetKeepAliveHandler are called from start-up and shut-down
// code, one at a time; log records may come from any thread at any time.
#pragma once

#include "support/dynamic_library.h"
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "msgbus/msgbus.h"
#include "qvn/queue_thread.h"
#include "support/kvd_ptr.h"
#include "support/trace.h"

// The process's settings object. The bus connector passes QVN::MB::Group
// objects; the store synchronisation connector passes its QVN::MS::SyncClient
// to BindApplicationGroup.
class IVariableContainer {
 public:
  virtual ~IVariableContainer() = default;
  // The check before the application's group is handed over (given the
  // store's root group).
  virtual bool BindRootGroup(QVN::IBase* /*group*/) { return true; }
  virtual bool BindApplicationGroup(QVN::IBase* group) = 0;
  virtual void Unbind() = 0;
};

class CMBConnectorImpl : public ILogWriter {
 public:
  // Records queued but not yet sent, at most; further records are dropped
  // and counted (the caller never waits for the store).
  static constexpr std::uint32_t kMaxQueuedRecords = 1000;

  CMBConnectorImpl();
  ~CMBConnectorImpl() override;
  CMBConnectorImpl(const CMBConnectorImpl&) = delete;
  CMBConnectorImpl& operator=(const CMBConnectorImpl&) = delete;

  // Application code "Name_M.m". folder: the folder of the bus library
  // (empty: the folder of the running program). A connect while connected
  // first ends the old registration.
  bool Connect(const std::string& applicationCode, IVariableContainer* listener, const std::u16string& folder);
  void Disconnect();
  // Binds a settings object to the group of an application that need not be
  // this process's own (a child of the store's root named by the code): opens
  // that group, subscribes the connector's own listener to it (which lets
  // every change pass and keeps the group's values current), asks the
  // object's check and then BindApplicationGroup with the group. Answers true
  // when the object took the group; the connector then keeps object and group
  // until Disconnect, which unbinds the object. On false, or when
  // BindApplicationGroup throws (the exception passes on to the caller), the
  // object is not kept. The subscription of a code stays until Disconnect
  // either way, so that a later attempt finds the bus's values current.
  // Binding runs on the calling thread. Only while connected.
  bool RegisterContainer(const std::string& applicationCode, IVariableContainer* container);
  bool SetKeepAliveHandler(QVN::MB::KeepAliveHandler* handler, std::uint32_t period);

  // ILogWriter: sends one record when the trace manager's level test passes.
  void Write(int level, const std::u16string& text) override;

  // An incident: the text as UTF-8 at level -2, sent by the calling thread
  // (not through the queue). The bus's answer: 0 when the store took it, and
  // 0 when there is no trace writer or the level is off (nothing is sent).
  std::uint32_t WriteIncident(const std::u16string& text);

  // The level test of the held trace manager; false when none is held.
  bool IsLevelEnabled(int level);
  // Formats a record and queues it; dropped (and counted) while not
  // connected or when the queue is full.
  void Post(int level, const char16_t* file, int line, const char16_t* text);

  bool IsConnected() const { return connected_; }
  std::uint64_t DroppedRecords() const { return dropped_.load(); }
  // Records queued and not yet answered by the store.
  std::uint32_t QueuedRecords() const { return queued_.load(); }
  // The library file the connector loads from a folder.
  static std::string LibraryPath(const std::u16string& folder);

 private:
  class CLogQueue;
  void ReleaseBus(bool freeLibrary);
  void OnRecordHandled() { queued_.fetch_sub(1); }

  QVN::CDynamicLibraryLoader module_;  // the bus library, loaded quietly
  QVN::MB::Container* (*create_)() = nullptr;
  CKVDPtr<QVN::MB::Container> container_;
  CKVDPtr<QVN::MB::Instance> instance_;
  CKVDPtr<QVN::MB::TraceManager> trace_;
  CKVDPtr<QVN::MB::DataBaseManager> database_;
  CKVDPtr<QVN::MB::KeepAliveManager> keepAlive_;
  std::vector<IVariableContainer*> listeners_;
  // Settings objects bound to other applications' groups.
  class CPassAllListener;
  struct Registered {
    std::string code;
    IVariableContainer* container;
    CKVDPtr<QVN::MB::Group> group;
  };
  std::mutex registeredLock_;
  std::vector<Registered> registered_;
  std::map<std::string, CKVDPtr<QVN::MB::Group>> subscribed_;
  std::unique_ptr<CPassAllListener> passAll_;
  QVN::MB::KeepAliveHandler* keepAliveHandler_ = nullptr;

  std::mutex traceLock_;          // guards trace_ against its release
  std::shared_mutex queueLock_;   // posts (shared) against starting and stopping the queue
  std::unique_ptr<CLogQueue> queue_;
  std::atomic<bool> accepting_{false};
  std::atomic<std::uint32_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  bool connected_ = false;
};
