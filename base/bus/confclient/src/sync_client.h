// The synchronous store client: each request waits for its answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "confclient/confclient.h"
#include "qvn/kit.h"
#include "request_handler.h"

namespace QVN {
namespace MS {

// Declares a client that offers blocking calls to its users and listens to ClientImpl for their
// answers. A request enters through a SyncClient method, waits in Call, and is ended by a
// ClientEventsListener method that passes its id and result to Answer. Two locks split the state:
// connect_lock_ for the login and pending_lock_ for the table of requests. Connect has to run
// before other requests, as it registers the object as a listener.
class ClientImpl;
class ContainerImpl;
class SyncTraceManagerImpl;

class SyncClientImpl : public SyncClient, public ClientEventsListener, public CRefCounter {
 public:
  SyncClientImpl(ContainerImpl* container);
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }

  // Blocks until the login is decided: 0 for success, 8 for a refused login, 7 when no login
  // answer came, or the code of client_->Connect if that call failed.
  std::uint32_t Connect(const char* address, const char* user, const char* password) override;
  // Requests still waiting on other threads are woken and return 6.
  std::uint32_t Disconnect() override;
  // A list or value handed out carries a reference that the caller must release; on failure the
  // pointer is not written.
  std::uint32_t GetInstancesList(InstanceInfoList** list) override;
  std::uint32_t GetGroupsList(const char* path, StringList** list) override;
  std::uint32_t CreateGroup(const char* path) override;
  std::uint32_t RemoveGroup(const char* path) override;
  std::uint32_t SharedRemoveGroup(const char* path) override;
  std::uint32_t GetVariablesList(const char* path, StringList** list) override;
  std::uint32_t GetValue(const char* path, Value** value) override;
  std::uint32_t SetInt32Value(const char* path, std::int32_t v, std::uint32_t a) override;
  std::uint32_t SetInt64Value(const char* path, std::int64_t v, std::uint32_t a) override;
  std::uint32_t SetUInt32Value(const char* path, std::uint32_t v, std::uint32_t a) override;
  std::uint32_t SetUInt64Value(const char* path, std::uint64_t v, std::uint32_t a) override;
  std::uint32_t SetFloatValue(const char* path, float v, std::uint32_t a) override;
  std::uint32_t SetDoubleValue(const char* path, double v, std::uint32_t a) override;
  std::uint32_t SetBooleanValue(const char* path, std::uint8_t v, std::uint32_t a) override;
  std::uint32_t SetTimeValue(const char* path, std::uint64_t v, std::uint32_t a) override;
  std::uint32_t SetStringValue(const char* path, const char* v, std::uint32_t a) override;
  std::uint32_t SetBinaryValue(const char* path, const void* data, std::uint32_t length, std::uint32_t a) override;
  std::uint32_t SetPasswordValue(const char* path, const char* v, std::uint32_t a) override;
  std::uint32_t SetAttributes(const char* path, std::uint32_t attributes) override;
  std::uint32_t ResetStatisticsVariable(const char* path) override;
  std::uint32_t RemoveVariable(const char* path) override;
  std::uint32_t SetNotify(const char* path) override;
  std::uint32_t RemoveNotify(const char* path) override;
  std::uint32_t GetServerTime(std::uint64_t* time, std::int32_t* offset) override;

  // ClientEventsListener
  void OnStateChanged(Client*, std::uint32_t newState, std::uint32_t oldState) override;
  // The answer methods only find the waiting caller by id and wake it; a null object means that
  // the answer is a code alone.
  void OnInstancesList(Client*, std::uint64_t id, std::uint32_t r, InstanceInfoList* l) override { Answer(id, r, l); }
  void OnGroupsList(Client*, std::uint64_t id, std::uint32_t r, StringList* l) override { Answer(id, r, l); }
  void OnCreateGroup(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnRemoveGroup(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnSharedRemoveGroup(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnVariablesList(Client*, std::uint64_t id, std::uint32_t r, StringList* l) override { Answer(id, r, l); }
  void OnGetValue(Client*, std::uint64_t id, std::uint32_t r, Value* v) override { Answer(id, r, v); }
  void OnSetValue(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnSetAttributes(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnResetStatisticsVariable(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnRemoveVariable(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnSetNotify(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnRemoveNotify(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnGetServerTime(Client*, std::uint64_t id, std::uint32_t r, std::uint64_t t, std::int32_t o) override {
    Answer(id, r, nullptr, t, o);
  }

 protected:
  // The pointers to the container and its parts are not counted here, so there is no reference to
  // give back.
  void OnFinalRelease() override {}

 private:
  // Sends, files the handler and sleeps; a send that fails returns its code without waiting.
  template <class Send>
  std::uint32_t Call(RequestHandler& handler, Send&& send);
  template <class T, class Send>
  std::uint32_t CallObject(T** out, Send&& send);
  void Answer(std::uint64_t id, std::uint32_t result, IBase* object, std::uint64_t time = 0,
              std::int32_t offset = 0);

  ContainerImpl* container_;
  ClientImpl* client_;
  // Null until the first Connect, so Disconnect and Leave check it.
  SyncTraceManagerImpl* sync_trace_ = nullptr;

 public:
  // Leaves the listener sets it joined (the container's final release).
  void Leave();

 private:

  std::mutex connect_lock_;
  std::condition_variable connect_changed_;
  bool connect_waiting_ = false;
  // Once set, later state changes no longer alter the outcome of this Connect.
  bool connect_done_ = false;
  // Tells a refused login (8) from an attempt that got no login answer (7).
  bool answered_ = false;
  bool authorized_ = false;
  // Counts StateConnectFailed within one Connect; the second one ends it.
  std::uint32_t failures_ = 0;

  std::mutex pending_lock_;
  // The handlers live on the stacks of waiting callers, so an entry must leave the table before
  // its caller is woken.
  std::unordered_map<std::uint64_t, RequestHandler*> pending_;
};

}  // namespace MS
}  // namespace QVN
