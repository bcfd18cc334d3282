// The message bus: the library through which an application process joins
// the configuration store on this host (127.0.0.1:2055, or the address in the
// environment variable KVD_LOCAL_ADDRESS).
//
// CreateMBContainer (libmsgbus.so) returns a reference-counted container; the
// five bus services are fetched from it by id: the instance (registration with
// the store), the keep-alive manager, the database manager (groups, variables
// and values), the trace manager and the store watcher.
//
// Object rules: every object is handed out with one reference for the
// receiver, who gives it back with Release. Objects passed to listeners are
// borrowed for the call; a listener that keeps one calls AddRef. Listeners and
// handlers are held by plain pointer: their owner keeps them alive while they
// are added.
//
// Result codes: 0 success; 1 null argument or invalid name; 4 unknown id;
// 5 type mismatch; 6 no answer, not connected or failed request; 7 connection
// or registration failure. Codes from the store are passed on unchanged.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "qvn/refcounter.h"

namespace QVN {
namespace MB {

// ---- ids of Container::GetInterface ----

// {D3F7457F-3AFA-4783-96E7-20DEC7837E65}
inline constexpr GUID IID_Instance = {0xD3F7457F, 0x3AFA, 0x4783, {0x96, 0xE7, 0x20, 0xDE, 0xC7, 0x83, 0x7E, 0x65}};
// {8E2537DE-2940-4250-8FE7-DD0CBC5C744C}
inline constexpr GUID IID_KeepAliveManager = {
    0x8E2537DE, 0x2940, 0x4250, {0x8F, 0xE7, 0xDD, 0x0C, 0xBC, 0x5C, 0x74, 0x4C}};
// {4E0A5FA1-0CE2-4076-82C5-4274F1F16B4A}
inline constexpr GUID IID_DataBaseManager = {
    0x4E0A5FA1, 0x0CE2, 0x4076, {0x82, 0xC5, 0x42, 0x74, 0xF1, 0xF1, 0x6B, 0x4A}};
// {B3F03F55-E0CC-476A-B568-51CDD3230E23}
inline constexpr GUID IID_TraceManager = {0xB3F03F55, 0xE0CC, 0x476A, {0xB5, 0x68, 0x51, 0xCD, 0xD3, 0x23, 0x0E, 0x23}};
// {EC667E13-5EDC-4CFE-8E19-878CC59E1B57}
inline constexpr GUID IID_KVDWatcher = {0xEC667E13, 0x5EDC, 0x4CFE, {0x8E, 0x19, 0x87, 0x8C, 0xC5, 0x9E, 0x1B, 0x57}};

// Value type codes (Value::GetType; -1 while a value is unset).
enum ValueType : int {
  MB_INT32 = 0,
  MB_INT64 = 1,
  MB_UINT32 = 2,
  MB_UINT64 = 3,
  MB_FLOAT = 4,
  MB_DOUBLE = 5,
  MB_STRING = 6,
  MB_BOOLEAN = 7,
  MB_TIME = 8,
  MB_BINARY = 9,
  MB_PASSWORD = 10,
  MB_UNSET = -1,
};

// ---- values and lists ----

// A typed value. Getters give 0, or 5 when the value holds another type (the
// out-value is then left untouched). Texts stay owned by the value. A value
// never changes once handed out.
class Value : public IBase {
 public:
  virtual bool IsSet() = 0;
  virtual int GetType() = 0;
  virtual std::uint32_t GetInt32(std::int32_t* out) = 0;
  virtual std::uint32_t GetUInt32(std::uint32_t* out) = 0;
  virtual std::uint32_t GetInt64(std::int64_t* out) = 0;
  virtual std::uint32_t GetUInt64(std::uint64_t* out) = 0;
  virtual std::uint32_t GetFloat(float* out) = 0;
  virtual std::uint32_t GetDouble(double* out) = 0;
  virtual std::uint32_t GetBoolean(bool* out) = 0;
  virtual std::uint32_t GetTime(std::uint64_t* out) = 0;
  virtual std::uint32_t GetString(const char** out) = 0;
  virtual std::uint32_t GetBinary(const char** data, std::uint32_t* size) = 0;
  virtual std::uint32_t GetPassword(const char** out) = 0;
};

class StringList : public IBase {
 public:
  // The text at index, or null when index is not below the count.
  virtual const char* Get(std::uint32_t index) = 0;
  virtual std::uint32_t GetCount() = 0;
};

// ---- entities ----

class Group;
class Variable;

class BaseEntity : public IBase {
 public:
  virtual int GetType() = 0;  // 1 group, 2 variable
  virtual const char* GetName() = 0;
  virtual const char* GetPath() = 0;
};

// Implemented by the application. The changing questions come on a transfer
// thread and answer true to accept; the change reports come on the
// instance's queue thread in the order the store sent them.
class VariableEventsListener {
 public:
  virtual ~VariableEventsListener() {}
  virtual bool OnChangingValue(Variable* variable, Value* newValue) = 0;
  virtual void OnChangeValue(Variable* variable, Value* oldValue, Value* newValue) = 0;
};

// The first argument is the group whose listener is called; a change anywhere
// below a group reaches the listeners of every group up to the root.
class GroupEventsListener {
 public:
  virtual ~GroupEventsListener() {}
  virtual bool OnChangingValue(Group* group, Variable* variable, Value* newValue) = 0;
  virtual void OnChangeValue(Group* group, Variable* variable, Value* oldValue, Value* newValue) = 0;
  virtual bool OnCreatingGroup(Group* group, Group* newGroup, const char* newName) = 0;
  virtual void OnCreateGroup(Group* group, Group* newGroup) = 0;
  virtual bool OnRemovingGroup(Group* group, Group* groupToRemove) = 0;
  virtual void OnRemoveGroup(Group* group, Group* parentGroup, const char* removedName) = 0;
};

}  // namespace MB
}  // namespace QVN

namespace QVN {
namespace statman {
class StatisticsVariable;
}
}  // namespace QVN

namespace QVN {
namespace MB {

class Group : public BaseEntity {
 public:
  virtual std::uint32_t AddListener(GroupEventsListener* listener) = 0;
  virtual std::uint32_t RemoveListener(GroupEventsListener* listener) = 0;
  // A child group, created and cached on first use (no store request);
  // 1 for a null out-pointer or an invalid name (one path component of
  // white space, word characters and @ _ < > & ! : . [ ] ( ) -).
  virtual std::uint32_t GetGroup(const char* name, Group** out) = 0;
  // The names of the child groups at the store, sorted, without duplicates.
  virtual std::uint32_t GetGroupsList(StringList** out) = 0;
  virtual std::uint32_t GetVariable(const char* name, Variable** out) = 0;
  // A statistics variable at this group's path + name, mirrored into the
  // store: 1 bad argument or failure, 5 exists with another type.
  virtual std::uint32_t GetStatisticsVariable(const char* name, int type,
                                              QVN::statman::StatisticsVariable** out) = 0;
};

class Variable : public BaseEntity {
 public:
  virtual std::uint32_t AddListener(VariableEventsListener* listener) = 0;
  virtual std::uint32_t RemoveListener(VariableEventsListener* listener) = 0;
  // The cached value, read from the store on first use. 0 with the value
  // (unset when the store has none); 6 with an unset value when the store
  // gave no answer (nothing is cached then, so the next call asks again).
  // A Password value is read from the store on every call.
  virtual std::uint32_t GetValue(Value** out) = 0;
};

// ---- services ----

class InstanceInfo : public IBase {
 public:
  virtual const char* GetApplicationName() = 0;
  virtual const char* GetApplicationCode() = 0;  // assigned by the store, e.g. "App_1.0"
  virtual std::uint32_t GetVersionMajor() = 0;
  virtual std::uint32_t GetVersionMinor() = 0;
  virtual std::uint32_t GetVersionRevision() = 0;
  virtual std::uint32_t GetVersionBuild() = 0;
  virtual const char* GetVersion() = 0;                    // N1.N2.N3.N4
  virtual const char* GetVersionMajorMinor() = 0;          // N1.N2
  virtual const char* GetVersionMajorMinorRevision() = 0;  // N1.N2.N3
};

class Instance : public IBase {
 public:
  // 0 registered; 7 already registered, after Unregister, or the store could
  // not be reached or refused; 1 when the assigned code is no valid group name.
  virtual std::uint32_t Register(const char* name, std::uint32_t major, std::uint32_t minor,
                                 std::uint32_t revision, std::uint32_t build) = 0;
  // Null while not registered.
  virtual InstanceInfo* GetInstanceInfo() = 0;
  // Tells the store (waiting for its answer) and closes both sessions. Every
  // waiting call ends with 6. The instance is not registered again.
  virtual std::uint32_t Unregister() = 0;
};

class KeepAliveHandler {
 public:
  virtual ~KeepAliveHandler() {}
  virtual bool IsAlive() = 0;
};

class KeepAliveManager : public IBase {
 public:
  virtual std::uint32_t AddHandler(KeepAliveHandler* handler) = 0;
  virtual std::uint32_t RemoveHandler(KeepAliveHandler* handler) = 0;
  // 15-3600 seconds, else 1.
  virtual std::uint32_t SetInterval(std::uint32_t seconds) = 0;
};

class DataBaseManager : public IBase {
 public:
  virtual std::uint32_t GetApplicationGroup(Group** out) = 0;
  virtual std::uint32_t GetRootGroup(Group** out) = 0;
};

class TraceManager : public IBase {
 public:
  // 0 without sending when the level is not enabled; else the store's result
  // or 6 without an answer.
  virtual std::uint32_t SendTrace(std::uint32_t level, const char* text) = 0;
  virtual bool IsEnabled(std::uint32_t level) = 0;
};

// Implemented by the application; called on the instance's queue thread.
class KVDWatcherHandler {
 public:
  virtual ~KVDWatcherHandler() {}
  virtual void OnKVDAlive() = 0;
  virtual void OnKVDDie() = 0;
};

class KVDWatcher : public IBase {
 public:
  virtual std::uint32_t AddHandler(KVDWatcherHandler* handler) = 0;
  virtual std::uint32_t RemoveHandler(KVDWatcherHandler* handler) = 0;
};

class Container : public IBase {
 public:
  // 1 null out-pointer; 4 unknown id; 0 with one reference in *out.
  virtual std::uint32_t GetInterface(const GUID& iid, IBase** out) = 0;
};

}  // namespace MB
}  // namespace QVN

extern "C" QVN::MB::Container* CreateMBContainer();
