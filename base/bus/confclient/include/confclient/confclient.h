// The store client: the library through which consoles, tools and other
// stores reach a configuration store over its remote address (port 2056).
//
// CreateContainer (libconfclient.so) returns a reference-counted container;
// every interface is fetched from it by id: the asynchronous client, the
// synchronous client, the trace manager, the synchronous trace manager and the
// connection-point container with which listeners are registered.
//
// Object rules: every object is handed out with one reference for the
// receiver, who gives it back with Release; an interface fetched from the
// container keeps the container (and what it holds) alive while it is held,
// so the container may be released first. Objects passed to listeners are
// borrowed; a listener that keeps one calls AddRef. Listeners are held by
// plain pointer; their owner keeps them alive while they are registered.
//
// Result codes: 0 success; 1 a required argument is null or the send was
// refused; 4 unknown id; 5 type mismatch; 6 not connected, no answer or failed
// request; 7 connection failure; 8 login refused. Codes from the store
// (1 invalid parameter, 2 not found, 3 already exists, 5 type mismatch,
// 6 invalid operation, 7 initialization error, 8 access denied) are passed on
// unchanged.
//
// Waits of the client's own (the store's connect-back after a login, the next
// part of a trace answer) end after the transfer sessions' request time-out
// (60 s; VXL_XFER_TICK_MS x VXL_XFER_TIMEOUT_TICKS), and at once when the
// control session breaks. When the store drops an established session the
// client reports the state change, refuses requests with 6 and logs in again
// after the transfer sessions' reconnect pause (VXL_XFER_RECONNECT_MS).
#pragma once

#include <cstdint>
#include <string>

#include "com/guid.h"
#include "qvn/refcounter.h"

namespace QVN {
namespace MS {

// ---- ids ----

// Interfaces of Container::GetInterface.
inline constexpr GUID IID_Client = {0x3354b90f, 0xedd1, 0x456b, {0x98, 0xfb, 0xd2, 0x21, 0x6e, 0x28, 0x26, 0x01}};
inline constexpr GUID IID_ConnectionPointContainer = {
    0xa8a2d37a, 0xe616, 0x4456, {0x89, 0x59, 0xec, 0xe4, 0x66, 0xc0, 0x9f, 0xf5}};
inline constexpr GUID IID_TraceManager = {0x58442518, 0x2980, 0x4bd7, {0xbb, 0xf7, 0xde, 0xce, 0x64, 0x96, 0x39, 0x1a}};
inline constexpr GUID IID_SyncClient = {0x2b03ff7f, 0x0f89, 0x4340, {0xa4, 0x50, 0x9c, 0x39, 0xb7, 0x39, 0x1c, 0xb8}};
inline constexpr GUID IID_SyncTraceManager = {
    0x518ba5cd, 0xbb23, 0x4865, {0x8d, 0x96, 0x10, 0x7d, 0x8f, 0x4c, 0x10, 0x57}};

// Listeners of ConnectionPointContainer::Advise / Unadvise.
inline constexpr GUID IID_ClientEventsListener = {
    0x1d1fc628, 0x6924, 0x4b07, {0xbc, 0xa1, 0x5d, 0xa3, 0x38, 0xb6, 0x42, 0x3c}};
inline constexpr GUID IID_NotificationsEventsListener = {
    0xee7758da, 0x7561, 0x4faa, {0x85, 0xc6, 0x84, 0x19, 0x2e, 0xc4, 0xbb, 0x20}};
inline constexpr GUID IID_TraceManagerEventsListener = {
    0x7be6d4c9, 0x18ff, 0x4c21, {0x95, 0xab, 0x57, 0x5a, 0x8f, 0x64, 0xb1, 0xd7}};
inline constexpr GUID IID_TraceEventsListener = {
    0x6de29abb, 0xece9, 0x45c4, {0xaf, 0xd0, 0x34, 0xec, 0x9f, 0xef, 0xa4, 0x8e}};

// Client states reported to OnStateChanged: the transfer client's states
// 0-6, and 7 when the store's notification connection could not be set up
// after the login (the notification server did not start, or the store did
// not connect back in time).
enum ClientState : std::uint32_t {
  StateDisconnected = 0,
  StateConnecting = 1,
  StateHandshaked = 2,
  StateAuthorized = 3,
  StateAuthorizationFailed = 4,
  StateConnectFailed = 5,
  StateReconnecting = 6,
  StateNotificationsFailed = 7,
};

// ---- result objects ----

class InstanceInfo : public IBase {
 public:
  virtual const char* GetInstanceName() = 0;
  virtual const char* GetApplicationName() = 0;
  virtual std::uint32_t GetVersionMajor() = 0;
  virtual std::uint32_t GetVersionMinor() = 0;
  virtual std::uint32_t GetVersionRevision() = 0;
  virtual std::uint32_t GetVersionBuild() = 0;
  virtual const char* GetVersion() = 0;                       // "major.minor.revision.build"
  virtual const char* GetVersionMajorMinor() = 0;             // "major.minor"
  virtual const char* GetVersionMajorMinorRevision() = 0;     // "major.minor.revision"
};

class InstanceInfoList : public IBase {
 public:
  // The element with one added reference, or null for an index not below the count.
  virtual InstanceInfo* GetItem(std::uint32_t index) = 0;
  virtual std::uint32_t GetCount() = 0;
};

class StringList : public IBase {
 public:
  // Owned by the list; null for an index not below the count.
  virtual const char* GetItem(std::uint32_t index) = 0;
  virtual std::uint32_t GetCount() = 0;
};

// A typed value: type codes 0 Int32, 1 Int64, 2 UInt32, 3 UInt64, 4 Float,
// 5 Double, 6 String, 7 Boolean, 8 Time, 9 Binary, 10 Password; -1 for none.
// Each getter returns 0, or 5 (out-values untouched) for another type.
class Value : public IBase {
 public:
  virtual std::int32_t GetType() = 0;
  virtual std::uint32_t GetAttributes() = 0;
  virtual std::uint32_t GetInt32(std::int32_t* value) = 0;
  virtual std::uint32_t GetUInt32(std::uint32_t* value) = 0;
  virtual std::uint32_t GetInt64(std::int64_t* value) = 0;
  virtual std::uint32_t GetUInt64(std::uint64_t* value) = 0;
  virtual std::uint32_t GetFloat(float* value) = 0;
  virtual std::uint32_t GetDouble(double* value) = 0;
  virtual std::uint32_t GetBoolean(std::uint8_t* value) = 0;
  virtual std::uint32_t GetTime(std::uint64_t* value) = 0;
  virtual std::uint32_t GetString(const char** value) = 0;
  virtual std::uint32_t GetBinary(const char** data, std::uint32_t* length) = 0;
  virtual std::uint32_t GetPassword(const char** value) = 0;
  virtual void SetAttributes(std::uint32_t attributes) = 0;
};

class Trace : public IBase {
 public:
  virtual std::uint64_t GetTime() = 0;
  virtual std::int32_t GetLogLevel() = 0;
  virtual const char* GetInstanceName() = 0;
  virtual const char* GetText() = 0;
};

class TraceList : public IBase {
 public:
  virtual Trace* GetItem(std::uint32_t index) = 0;
  virtual std::uint32_t GetCount() = 0;
};

// A trace query. Time bounds of 0 are open; each list applies only when it is
// not empty. Levels are kept once each; texts each time they are added.
class TraceFilter : public IBase {
 public:
  virtual void SetTimeFrom(std::uint64_t time) = 0;
  virtual void SetTimeTo(std::uint64_t time) = 0;
  virtual void AddLogLevel(std::int32_t level) = 0;
  virtual void AddInstanceName(const char* name) = 0;
  virtual void AddIncludedText(const char* text) = 0;
  virtual void AddExcludedText(const char* text) = 0;
};

// ---- asynchronous client ----

class Client;

// Answers of the asynchronous client, on a transfer-layer thread.
class ClientEventsListener {
 public:
  virtual ~ClientEventsListener() {}
  virtual void OnStateChanged(Client* client, std::uint32_t newState, std::uint32_t oldState) = 0;
  virtual void OnInstancesList(Client* client, std::uint64_t id, std::uint32_t result, InstanceInfoList* list) = 0;
  virtual void OnGroupsList(Client* client, std::uint64_t id, std::uint32_t result, StringList* list) = 0;
  virtual void OnCreateGroup(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnRemoveGroup(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnSharedRemoveGroup(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnVariablesList(Client* client, std::uint64_t id, std::uint32_t result, StringList* list) = 0;
  virtual void OnGetValue(Client* client, std::uint64_t id, std::uint32_t result, Value* value) = 0;
  virtual void OnSetValue(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnSetAttributes(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnResetStatisticsVariable(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnRemoveVariable(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnSetNotify(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnRemoveNotify(Client* client, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnGetServerTime(Client* client, std::uint64_t id, std::uint32_t result, std::uint64_t time,
                               std::int32_t offset) = 0;
};

// Change notifications of subscribed paths, on the notification thread.
class NotificationsEventsListener {
 public:
  virtual ~NotificationsEventsListener() {}
  // value has type -1 when the variable was removed.
  virtual void OnVariableChanged(Client* client, const char* path, Value* value) = 0;
  virtual void OnGroupCreated(Client* client, const char* parentPath, const char* name) = 0;
  virtual void OnGroupRemoved(Client* client, const char* parentPath, const char* name) = 0;
};

// Every request returns at once: 0 sent (the answer comes to the listeners
// under the id stored in *id), 1 a required argument is null or the send was
// refused, 6 not connected (the value setters also return 6 for a refused
// send). Paths are UTF-8 store paths; groups end with "/".
class Client : public IBase {
 public:
  // "host" (":2056" is added) or "host:port". 0 under way (the outcome comes
  // through OnStateChanged), 7 a connection already exists or could not be
  // started.
  virtual std::uint32_t Connect(const char* address, const char* user, const char* password) = 0;
  virtual std::uint32_t Disconnect() = 0;
  virtual std::uint32_t GetInstancesList(std::uint64_t* id) = 0;
  virtual std::uint32_t GetGroupsList(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t CreateGroup(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t RemoveGroup(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t SharedRemoveGroup(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t GetVariablesList(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t GetValue(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t SetInt32Value(const char* path, std::int32_t value, std::uint64_t* id,
                                      std::uint32_t attributes) = 0;
  virtual std::uint32_t SetInt64Value(const char* path, std::int64_t value, std::uint64_t* id,
                                      std::uint32_t attributes) = 0;
  virtual std::uint32_t SetUInt32Value(const char* path, std::uint32_t value, std::uint64_t* id,
                                       std::uint32_t attributes) = 0;
  virtual std::uint32_t SetUInt64Value(const char* path, std::uint64_t value, std::uint64_t* id,
                                       std::uint32_t attributes) = 0;
  virtual std::uint32_t SetFloatValue(const char* path, float value, std::uint64_t* id,
                                      std::uint32_t attributes) = 0;
  virtual std::uint32_t SetDoubleValue(const char* path, double value, std::uint64_t* id,
                                       std::uint32_t attributes) = 0;
  virtual std::uint32_t SetBooleanValue(const char* path, std::uint8_t value, std::uint64_t* id,
                                        std::uint32_t attributes) = 0;
  virtual std::uint32_t SetTimeValue(const char* path, std::uint64_t value, std::uint64_t* id,
                                     std::uint32_t attributes) = 0;
  virtual std::uint32_t SetStringValue(const char* path, const char* value, std::uint64_t* id,
                                       std::uint32_t attributes) = 0;
  virtual std::uint32_t SetBinaryValue(const char* path, const void* data, std::uint32_t length,
                                       std::uint64_t* id, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetPasswordValue(const char* path, const char* value, std::uint64_t* id,
                                         std::uint32_t attributes) = 0;
  virtual std::uint32_t SetAttributes(const char* path, std::uint32_t attributes, std::uint64_t* id) = 0;
  virtual std::uint32_t ResetStatisticsVariable(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t RemoveVariable(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t SetNotify(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t RemoveNotify(const char* path, std::uint64_t* id) = 0;
  virtual std::uint32_t GetServerTime(std::uint64_t* id) = 0;
  // A set from one store host to another: the value of the given type (i for
  // Int32, Int64 and Boolean; u for UInt32, UInt64 and Time; d for Float and
  // Double; data and length for String, Binary and Password) with the change
  // order of the shared variable: order holds its time in ms, host id and
  // counter; with undo set, the set takes back that change and brings back
  // the value whose order is base. The answer comes as that of a set.
  virtual std::uint32_t SetOrderedValue(const char* path, std::int32_t type, std::int64_t i, std::uint64_t u,
                                        double d, const void* data, std::uint32_t length,
                                        const std::uint64_t order[3], bool undo, const std::uint64_t base[3],
                                        std::uint64_t* id, std::uint32_t attributes) {
    (void)path, (void)type, (void)i, (void)u, (void)d, (void)data, (void)length, (void)order, (void)undo,
        (void)base, (void)id, (void)attributes;
    return 6;
  }
  // A removal from one store host to another, with the change order of the
  // removal (time in ms, host id, counter). The answer comes as that of a removal.
  virtual std::uint32_t RemoveOrderedVariable(const char* path, const std::uint64_t order[3], std::uint64_t* id) {
    (void)path, (void)order, (void)id;
    return 6;
  }
};

// ---- synchronous client ----

// The same operations as blocking calls. Each returns the client's own result
// when nothing was sent (1 or 6), else the store's result: 0, the store's
// error code, or 6 when the request failed, the session broke or the client
// was disconnected while waiting. Out-values are written only on 0; an object
// so returned carries one reference for the caller.
class SyncClient : public IBase {
 public:
  // 0 logged in and connected, 8 login refused, 7 no connection.
  virtual std::uint32_t Connect(const char* address, const char* user, const char* password) = 0;
  virtual std::uint32_t Disconnect() = 0;
  virtual std::uint32_t GetInstancesList(InstanceInfoList** list) = 0;
  virtual std::uint32_t GetGroupsList(const char* path, StringList** list) = 0;
  virtual std::uint32_t CreateGroup(const char* path) = 0;
  virtual std::uint32_t RemoveGroup(const char* path) = 0;
  virtual std::uint32_t SharedRemoveGroup(const char* path) = 0;
  virtual std::uint32_t GetVariablesList(const char* path, StringList** list) = 0;
  virtual std::uint32_t GetValue(const char* path, Value** value) = 0;
  virtual std::uint32_t SetInt32Value(const char* path, std::int32_t value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetInt64Value(const char* path, std::int64_t value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetUInt32Value(const char* path, std::uint32_t value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetUInt64Value(const char* path, std::uint64_t value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetFloatValue(const char* path, float value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetDoubleValue(const char* path, double value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetBooleanValue(const char* path, std::uint8_t value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetTimeValue(const char* path, std::uint64_t value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetStringValue(const char* path, const char* value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetBinaryValue(const char* path, const void* data, std::uint32_t length,
                                       std::uint32_t attributes) = 0;
  virtual std::uint32_t SetPasswordValue(const char* path, const char* value, std::uint32_t attributes) = 0;
  virtual std::uint32_t SetAttributes(const char* path, std::uint32_t attributes) = 0;
  virtual std::uint32_t ResetStatisticsVariable(const char* path) = 0;
  virtual std::uint32_t RemoveVariable(const char* path) = 0;
  virtual std::uint32_t SetNotify(const char* path) = 0;
  virtual std::uint32_t RemoveNotify(const char* path) = 0;
  virtual std::uint32_t GetServerTime(std::uint64_t* time, std::int32_t* offset) = 0;
};

// ---- traces ----

class TraceManager;

class TraceManagerEventsListener {
 public:
  virtual ~TraceManagerEventsListener() {}
  virtual void OnSetNotify(TraceManager* manager, std::uint64_t id, std::uint32_t result) = 0;
  virtual void OnRemoveNotify(TraceManager* manager, std::uint64_t id, std::uint32_t result) = 0;
  // One call per answer part; last is set on the final one. result: 0 the
  // part holds records, 2 it holds none, 6 the query failed (last set).
  virtual void OnGetTrace(TraceManager* manager, std::uint64_t id, std::uint32_t result, TraceList* list,
                          bool last) = 0;
};

class TraceEventsListener {
 public:
  virtual ~TraceEventsListener() {}
  virtual void OnTraces(TraceManager* manager, TraceList* list) = 0;
};

class TraceManager : public IBase {
 public:
  virtual std::uint32_t SetNotify(std::uint64_t* id) = 0;
  virtual std::uint32_t RemoveNotify(std::uint64_t* id) = 0;
  // 1 when the filter is null or was not made by CreateFilter.
  virtual std::uint32_t GetTrace(TraceFilter* filter, std::uint64_t* id) = 0;
  virtual TraceFilter* CreateFilter() = 0;
};

class SyncTraceManager : public IBase {
 public:
  virtual std::uint32_t SetNotify() = 0;
  virtual std::uint32_t RemoveNotify() = 0;
  // 0 with the records of every part; 2 when the last part held none.
  virtual std::uint32_t GetTrace(TraceFilter* filter, TraceList** list) = 0;
  virtual TraceFilter* CreateFilter() = 0;
};

// ---- container ----

class Container : public IBase {
 public:
  // 1 null out-pointer, 4 unknown id (nothing stored), else 0 and one
  // reference for the caller.
  virtual std::uint32_t GetInterface(const GUID& id, IBase** out) = 0;
};

// The listener pointer must be of the interface that the id names
// (for instance static_cast<ClientEventsListener*>(this)).
class ConnectionPointContainer : public IBase {
 public:
  // 1 null listener, 4 unknown id, else 0. A listener is registered once.
  virtual std::uint32_t Advise(const GUID& id, void* listener) = 0;
  virtual std::uint32_t Unadvise(const GUID& id, void* listener) = 0;
};

// The management address of the store on this host, for its tools and services:
// 127.0.0.1 with the port of KVD_REMOTE_ADDRESS when that names one (its host is not
// taken: the local store is meant), else "127.0.0.1" (the client adds the store's remote port).
std::string LocalManagementAddress();

}  // namespace MS
}  // namespace QVN

extern "C" {
// A new container (count 1), or null when memory runs out.
QVN::MS::Container* CreateContainer();
}
