// Every packet of the store protocol (codes 0-51) and the factory that turns
// received bytes back into one.
//
// Each class has a constructor with its fields in wire order (its type code is
// fixed); constructed with defaults, it is an empty packet ready for Parse.
// The value-carrying packets (11, 14, 20, 22) take the connection's security
// context.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvd/packet.h"

namespace QVN {
namespace KVD {

// Returns a new packet (reference count 1; the caller releases it) read from
// the bytes, or null for empty bytes, a type code of 52 or more, or bytes that
// do not read as a whole packet of that type. The security context goes to the
// packets with a value section.
Packet* CreatePacket(const void* data, size_t size, PacketSecurityContext* context);
Packet* CreatePacket(const std::string& bytes, PacketSecurityContext* context);

// ---- packets with no fields after the type byte ----

#define KVD_EMPTY_PACKET(Name, Code)           \
  class Name : public Packet {                 \
   public:                                     \
    Name() : Packet(Code) {}                   \
  };

KVD_EMPTY_PACKET(KeepAliveRequestPacket, KEEP_ALIVE_REQUEST)
KVD_EMPTY_PACKET(DoneRequestPacket, DONE_REQUEST)
KVD_EMPTY_PACKET(DoneResponsePacket, DONE_RESPONSE)
KVD_EMPTY_PACKET(KeepAliveUnsubscribeRequestPacket, KEEP_ALIVE_UNSUBSCRIBE_REQUEST)
KVD_EMPTY_PACKET(OnChangeNotificationResponsePacket, ON_CHANGE_NOTIFICATION_RESPONSE)
KVD_EMPTY_PACKET(GetInstanceInfoListRequestPacket, GET_INSTANCE_INFO_LIST_REQUEST)
KVD_EMPTY_PACKET(SetTraceNotifyRequestPacket, SET_TRACE_NOTIFY_REQUEST)
KVD_EMPTY_PACKET(RemoveTraceNotifyRequestPacket, REMOVE_TRACE_NOTIFY_REQUEST)
KVD_EMPTY_PACKET(OnTraceNotificationResponsePacket, ON_TRACE_NOTIFICATION_RESPONSE)
KVD_EMPTY_PACKET(GetServerTimeRequestPacket, GET_SERVER_TIME_REQUEST)
#undef KVD_EMPTY_PACKET

// ---- packets with one result byte ----

#define KVD_RESULT_PACKET(Name, Code)                                 \
  class Name : public ResultPacket {                                  \
   public:                                                            \
    explicit Name(int result = RESULT_OK) : ResultPacket(Code, result) {} \
  };

KVD_RESULT_PACKET(KeepAliveSubscribeResponsePacket, KEEP_ALIVE_SUBSCRIBE_RESPONSE)
KVD_RESULT_PACKET(KeepAliveUnsubscribeResponsePacket, KEEP_ALIVE_UNSUBSCRIBE_RESPONSE)
KVD_RESULT_PACKET(SetValueResponsePacket, SET_VALUE_RESPONSE)
KVD_RESULT_PACKET(NotificationsSubscribeResponsePacket, NOTIFICATIONS_SUBSCRIBE_RESPONSE)
KVD_RESULT_PACKET(NotificationsUnsubscribeResponsePacket, NOTIFICATIONS_UNSUBSCRIBE_RESPONSE)
KVD_RESULT_PACKET(SendTraceResponsePacket, SEND_TRACE_RESPONSE)
KVD_RESULT_PACKET(CreateGroupResponsePacket, CREATE_GROUP_RESPONSE)
KVD_RESULT_PACKET(RemoveGroupResponsePacket, REMOVE_GROUP_RESPONSE)
KVD_RESULT_PACKET(SetAttributesResponsePacket, SET_ATTRIBUTES_RESPONSE)
KVD_RESULT_PACKET(ResetStatisticsVariableResponsePacket, RESET_STATISTICS_VARIABLE_RESPONSE)
KVD_RESULT_PACKET(RemoveVariableResponsePacket, REMOVE_VARIABLE_RESPONSE)
KVD_RESULT_PACKET(SetTraceNotifyResponsePacket, SET_TRACE_NOTIFY_RESPONSE)
KVD_RESULT_PACKET(RemoveTraceNotifyResponsePacket, REMOVE_TRACE_NOTIFY_RESPONSE)
KVD_RESULT_PACKET(SharedRemoveGroupResponsePacket, SHARED_REMOVE_GROUP_RESPONSE)
#undef KVD_RESULT_PACKET

// ---- packets with one path ----

#define KVD_PATH_PACKET(Name, Code)                                                  \
  class Name : public PathPacket {                                                   \
   public:                                                                           \
    explicit Name(const std::string& path = std::string()) : PathPacket(Code, path) {} \
  };

KVD_PATH_PACKET(GetValueRequestPacket, GET_VALUE_REQUEST)
KVD_PATH_PACKET(GetGroupsListRequestPacket, GET_GROUPS_LIST_REQUEST)
KVD_PATH_PACKET(NotificationsSubscribeRequestPacket, NOTIFICATIONS_SUBSCRIBE_REQUEST)
KVD_PATH_PACKET(NotificationsUnsubscribeRequestPacket, NOTIFICATIONS_UNSUBSCRIBE_REQUEST)
KVD_PATH_PACKET(CreateGroupRequestPacket, CREATE_GROUP_REQUEST)
KVD_PATH_PACKET(RemoveGroupRequestPacket, REMOVE_GROUP_REQUEST)
KVD_PATH_PACKET(GetVariablesListRequestPacket, GET_VARIABLES_LIST_REQUEST)
KVD_PATH_PACKET(ResetStatisticsVariableRequestPacket, RESET_STATISTICS_VARIABLE_REQUEST)
KVD_PATH_PACKET(SharedRemoveGroupRequestPacket, SHARED_REMOVE_GROUP_REQUEST)
#undef KVD_PATH_PACKET

// ---- name lists ----

class GetGroupsListResponsePacket : public NamesPacket {
 public:
  explicit GetGroupsListResponsePacket(int result = RESULT_OK) : NamesPacket(GET_GROUPS_LIST_RESPONSE, result) {}
};

class GetVariablesListResponsePacket : public NamesPacket {
 public:
  explicit GetVariablesListResponsePacket(int result = RESULT_OK)
      : NamesPacket(GET_VARIABLES_LIST_RESPONSE, result) {}
};

// ---- registration ----

// The path fields of a registration as a process fills them from its
// executable's full file name and its current directory: backslashes become
// "/", the module is what follows the last "/", the home directory everything
// up to and including it, and the working directory ends with "/".
struct RegistrationPaths {
  std::string path;
  std::string module;
  std::string homeDirectory;
  std::string workingDirectory;
};
RegistrationPaths MakeRegistrationPaths(const std::string& executablePath, const std::string& currentDirectory);

// The instance name the store gives a registered process: the application
// name, "_", then major "." minor (as in "App_1.0").
std::string MakeInstanceName(const std::string& applicationName, int major, int minor);

class InitRequestPacket : public Packet {
 public:
  InitRequestPacket() : Packet(INIT_REQUEST) {}
  InitRequestPacket(uint32_t processId, int major, int minor, int revision, uint32_t build,
                    const std::string& path, const std::string& module, const std::string& homeDirectory,
                    const std::string& workingDirectory);
  InitRequestPacket(uint32_t processId, int major, int minor, int revision, uint32_t build,
                    const RegistrationPaths& paths);
  bool Read() override;
  bool Write() override;

  uint32_t GetProcessId() const { return m_processId; }
  int GetVersionMajor() const { return m_major; }
  int GetVersionMinor() const { return m_minor; }
  int GetVersionRevision() const { return m_revision; }
  uint32_t GetVersionBuild() const { return m_build; }
  const std::string& GetPath() const { return m_path; }
  const std::string& GetModule() const { return m_module; }
  const std::string& GetHomeDirectory() const { return m_home; }
  const std::string& GetWorkingDirectory() const { return m_workdir; }

 private:
  uint32_t m_processId = 0;
  int m_major = 0, m_minor = 0, m_revision = 0;
  uint32_t m_build = 0;
  std::string m_path, m_module, m_home, m_workdir;
};

class InitResponsePacket : public Packet {
 public:
  explicit InitResponsePacket(bool accepted = false, const std::string& instanceName = std::string())
      : Packet(INIT_RESPONSE), m_accepted(accepted), m_instanceName(instanceName) {}
  bool Read() override;
  bool Write() override;
  bool GetAccepted() const { return m_accepted; }
  // The result byte: 1 registered, 0 initialization error.
  int GetResult() const { return m_accepted ? 1 : 0; }
  const std::string& GetInstanceName() const { return m_instanceName; }

 private:
  bool m_accepted;
  std::string m_instanceName;
};

// ---- keep-alive ----

class KeepAliveResponsePacket : public Packet {
 public:
  explicit KeepAliveResponsePacket(bool alive = true) : Packet(KEEP_ALIVE_RESPONSE), m_alive(alive) {}
  bool Read() override;
  bool Write() override;
  bool GetAlive() const { return m_alive; }

 private:
  bool m_alive;
};

class KeepAliveSubscribeRequestPacket : public Packet {
 public:
  explicit KeepAliveSubscribeRequestPacket(uint16_t period = 0)
      : Packet(KEEP_ALIVE_SUBSCRIBE_REQUEST), m_period(period) {}
  bool Read() override;
  bool Write() override;
  // Seconds between keep-alive questions.
  uint16_t GetPeriod() const { return m_period; }

 private:
  uint16_t m_period;
};

// ---- values ----

class GetValueResponsePacket : public ResultPacket, public ValuePacket {
 public:
  explicit GetValueResponsePacket(PacketSecurityContext* context = nullptr, int result = RESULT_OK,
                                  uint32_t attributes = 0)
      : ResultPacket(GET_VALUE_RESPONSE, result), ValuePacket(context, attributes) {}
  using ValuePacket::Read;
  using ValuePacket::Write;
  bool Read() override;
  bool Write() override;
};

// What orders the changes of one shared variable between store hosts: the
// change time in ms, the id of the host that made the change, and that host's
// change counter. Later is larger; the host id breaks ties of time.
struct ChangeOrder {
  uint64_t time = 0;
  uint64_t host = 0;
  uint64_t count = 0;
  bool Empty() const { return time == 0 && host == 0 && count == 0; }
  bool operator<(const ChangeOrder& o) const {
    if (time != o.time) return time < o.time;
    if (host != o.host) return host < o.host;
    return count < o.count;
  }
  bool operator==(const ChangeOrder& o) const { return time == o.time && host == o.host && count == o.count; }
  bool operator!=(const ChangeOrder& o) const { return !(*this == o); }
};

// The order a store host sends with a set of a shared variable. An undo takes
// back the change `order` (refused elsewhere) and brings back the value that
// had `base`.
struct SharedSetOrder {
  ChangeOrder order;
  bool undo = false;
  ChangeOrder base;
};

class SetValueRequestPacket : public PathPacket, public ValuePacket {
 public:
  // attributes: what the store gives the variable when it has to create it.
  explicit SetValueRequestPacket(PacketSecurityContext* context = nullptr, const std::string& path = std::string(),
                                 uint32_t attributes = 0)
      : PathPacket(SET_VALUE_REQUEST, path), ValuePacket(context, attributes) {}
  using ValuePacket::Read;
  using ValuePacket::Write;
  bool Read() override;
  bool Write() override;

  // A set between store hosts carries its change order after the value. A
  // receiver that does not know the section reads the packet without it.
  bool HasOrder() const { return m_hasOrder; }
  const SharedSetOrder& GetOrder() const { return m_order; }
  void SetOrder(const SharedSetOrder& order) {
    m_order = order;
    m_hasOrder = true;
  }

  // An application's set may carry further variables after the first one (its
  // statistics of one second, in one request): each a path and a value section.
  // A packet carries either these or a change order, and at most kMaxMore of them.
  struct MoreValue {
    std::string path;
    ValuePacket value;
  };
  static constexpr size_t kMaxMore = 4096;
  const std::vector<MoreValue>& GetMore() const { return m_more; }
  // False (nothing added) when the packet holds kMaxMore already.
  bool AddMore(const std::string& path, const ValuePacket& value);

 private:
  bool m_hasOrder = false;
  SharedSetOrder m_order;
  std::vector<MoreValue> m_more;
};

// The removal of a variable. Between store hosts it carries the change order
// of the removal of the shared variable after the path, in the same section a
// set carries; a receiver that does not know the section reads the path alone.
class RemoveVariableRequestPacket : public PathPacket {
 public:
  explicit RemoveVariableRequestPacket(const std::string& path = std::string())
      : PathPacket(REMOVE_VARIABLE_REQUEST, path) {}
  bool Read() override;
  bool Write() override;
  bool HasOrder() const { return m_hasOrder; }
  const ChangeOrder& GetOrder() const { return m_order; }
  void SetOrder(const ChangeOrder& order) {
    m_order = order;
    m_hasOrder = true;
  }

 private:
  bool m_hasOrder = false;
  ChangeOrder m_order;
};

// ---- change notifications ----

class OnChangingNotificationRequestPacket : public EventPacket {
 public:
  explicit OnChangingNotificationRequestPacket(PacketSecurityContext* context = nullptr,
                                               const std::string& changedPath = std::string(),
                                               int eventCode = EVENT_CHANGED, int entityType = ENTITY_VARIABLE,
                                               const std::string& subscribedPath = std::string())
      : EventPacket(ON_CHANGING_NOTIFICATION_REQUEST, context, changedPath, eventCode, entityType,
                    subscribedPath) {}
};

class OnChangeNotificationRequestPacket : public EventPacket {
 public:
  explicit OnChangeNotificationRequestPacket(PacketSecurityContext* context = nullptr,
                                             const std::string& changedPath = std::string(),
                                             int eventCode = EVENT_CHANGED, int entityType = ENTITY_VARIABLE,
                                             const std::string& subscribedPath = std::string())
      : EventPacket(ON_CHANGE_NOTIFICATION_REQUEST, context, changedPath, eventCode, entityType,
                    subscribedPath) {}
};

class OnChangingNotificationResponsePacket : public Packet {
 public:
  explicit OnChangingNotificationResponsePacket(bool accept = true)
      : Packet(ON_CHANGING_NOTIFICATION_RESPONSE), m_accept(accept) {}
  bool Read() override;
  bool Write() override;
  bool GetAccept() const { return m_accept; }

 private:
  bool m_accept;
};

// ---- traces sent by an application ----

class SendTraceRequestPacket : public Packet {
 public:
  explicit SendTraceRequestPacket(uint64_t time = 0, int level = 0, const std::string& message = std::string())
      : Packet(SEND_TRACE_REQUEST), m_time(time), m_level(level), m_message(message) {}
  bool Read() override;
  bool Write() override;
  // Whole seconds since 1970-01-01 00:00 UTC.
  uint64_t GetTime() const { return m_time; }
  int GetLevel() const { return m_level; }
  const std::string& GetMessage() const { return m_message; }

 private:
  uint64_t m_time;
  int m_level;
  std::string m_message;
};

// ---- management records ----

// One application instance known to the store.
class InstanceInfo {
 public:
  InstanceInfo() = default;
  InstanceInfo(const std::string& instanceName, const std::string& applicationName, int major, int minor,
               int revision, uint32_t build)
      : m_instanceName(instanceName),
        m_applicationName(applicationName),
        m_major(major),
        m_minor(minor),
        m_revision(revision),
        m_build(build) {}
  virtual ~InstanceInfo() = default;

  bool Read(PacketStream& stream);
  bool Write(PacketStream& stream) const;

  const std::string& GetInstanceName() const { return m_instanceName; }
  const std::string& GetApplicationName() const { return m_applicationName; }
  int GetVersionMajor() const { return m_major; }
  int GetVersionMinor() const { return m_minor; }
  int GetVersionRevision() const { return m_revision; }
  uint32_t GetVersionBuild() const { return m_build; }

  // Smallest size on the wire: two strings, three version bytes and the build.
  static constexpr size_t kMinWireSize = 2 * kMinStringSize + 3 + 4;

 private:
  std::string m_instanceName;
  std::string m_applicationName;
  int m_major = 0, m_minor = 0, m_revision = 0;
  uint32_t m_build = 0;
};

// One trace record as the store keeps it.
class TraceContainer : public Obj {
 public:
  TraceContainer() = default;
  TraceContainer(uint64_t time, int level, const std::string& instanceName, const std::string& message)
      : m_time(time), m_level(level), m_instanceName(instanceName), m_message(message) {}

  // Whole seconds since 1970-01-01 00:00 UTC.
  virtual uint64_t GetTime() const { return m_time; }
  virtual int GetLevel() const { return m_level; }
  virtual const std::string& GetInstanceName() const { return m_instanceName; }
  virtual const std::string& GetMessage() const { return m_message; }
  virtual bool Read(PacketStream& stream);
  virtual bool Write(PacketStream& stream) const;

  static constexpr size_t kMinWireSize = 8 + 1 + 2 * kMinStringSize;

 private:
  uint64_t m_time = 0;
  int m_level = 0;
  std::string m_instanceName;
  std::string m_message;
};

class GetInstanceInfoListResponsePacket : public ResultPacket {
 public:
  explicit GetInstanceInfoListResponsePacket(int result = RESULT_OK)
      : ResultPacket(GET_INSTANCE_INFO_LIST_RESPONSE, result) {}
  bool Read() override;
  bool Write() override;

  void AddInstanceInfo(const std::string& instanceName, const std::string& applicationName, int major, int minor,
                       int revision, uint32_t build);
  // Appends copies of the records to the caller's list.
  void GetInstanceInfos(std::vector<InstanceInfo>& infos) const;
  size_t GetCount() const { return m_infos.size(); }

 private:
  std::vector<std::unique_ptr<InstanceInfo>> m_infos;
};

class SetAttributesRequestPacket : public PathPacket {
 public:
  explicit SetAttributesRequestPacket(const std::string& path = std::string(), uint32_t attributes = 0)
      : PathPacket(SET_ATTRIBUTES_REQUEST, path), m_attributes(attributes) {}
  bool Read() override;
  bool Write() override;
  uint32_t GetAttributes() const { return m_attributes; }

 private:
  uint32_t m_attributes;
};

// ---- trace lists ----

// Type and a list of trace records.
class TraceListPacket : public Packet {
 public:
  explicit TraceListPacket(int type) : Packet(type) {}
  bool Read() override;
  bool Write() override;

  void AddTrace(uint64_t time, int level, const std::string& instanceName, const std::string& message);
  // Appends copies of the records, in list order, to the caller's list.
  void GetTraces(std::vector<TraceContainer>& traces) const;
  size_t GetCount() const { return m_traces.size(); }

 private:
  std::vector<std::unique_ptr<TraceContainer>> m_traces;
};

class OnTraceNotificationRequestPacket : public TraceListPacket {
 public:
  OnTraceNotificationRequestPacket() : TraceListPacket(ON_TRACE_NOTIFICATION_REQUEST) {}
};

class GetTraceResponsePacket : public TraceListPacket {
 public:
  // last: set on the final response to a query.
  explicit GetTraceResponsePacket(bool last = true) : TraceListPacket(GET_TRACE_RESPONSE), m_last(last) {}
  bool Read() override;
  bool Write() override;
  bool GetLast() const { return m_last; }

 private:
  bool m_last;
};

// A trace query: time bounds (0 = open), a set of levels (at most 255, written
// in ascending order) and three text collections (duplicates kept).
class GetTraceRequestPacket : public Packet {
 public:
  GetTraceRequestPacket() : Packet(GET_TRACE_REQUEST) {}
  GetTraceRequestPacket(uint64_t timeFrom, uint64_t timeTo)
      : Packet(GET_TRACE_REQUEST), m_timeFrom(timeFrom), m_timeTo(timeTo) {}
  bool Read() override;
  bool Write() override;

  void SetTimeFrom(uint64_t time) { m_timeFrom = time; }
  void SetTimeTo(uint64_t time) { m_timeTo = time; }
  uint64_t GetTimeFrom() const { return m_timeFrom; }
  uint64_t GetTimeTo() const { return m_timeTo; }

  // Adds a level (0-255); false when the level is out of range or the set
  // already holds 255 levels. A level already present is kept once.
  bool AddLevel(int level);
  void AddInstanceName(const std::string& name) { Add(m_instanceNames, name); }
  void AddIncludedText(const std::string& text) { Add(m_included, text); }
  void AddExcludedText(const std::string& text) { Add(m_excluded, text); }

  void GetLevels(std::vector<int>& levels) const { levels.insert(levels.end(), m_levels.begin(), m_levels.end()); }
  const std::set<int>& GetLevelSet() const { return m_levels; }
  void GetInstanceNames(std::vector<std::string>& names) const { Copy(m_instanceNames, names); }
  void GetIncludedTexts(std::vector<std::string>& texts) const { Copy(m_included, texts); }
  void GetExcludedTexts(std::vector<std::string>& texts) const { Copy(m_excluded, texts); }

  static constexpr size_t kMaxLevels = 255;

 private:
  using List = std::vector<std::unique_ptr<StringContainer>>;
  static void Add(List& list, const std::string& s) { list.push_back(std::make_unique<StringContainer>(s)); }
  static void Copy(const List& list, std::vector<std::string>& out);

  uint64_t m_timeFrom = 0;
  uint64_t m_timeTo = 0;
  std::set<int> m_levels;
  List m_instanceNames;
  List m_included;
  List m_excluded;
};

// ---- server time ----

class GetServerTimeResponsePacket : public Packet {
 public:
  // time: whole seconds since 1970-01-01 00:00 UTC; offset: local time minus
  // UTC in whole hours.
  explicit GetServerTimeResponsePacket(uint64_t time = 0, int32_t offset = 0)
      : Packet(GET_SERVER_TIME_RESPONSE), m_time(time), m_offset(offset) {}
  bool Read() override;
  bool Write() override;
  uint64_t GetTime() const { return m_time; }
  int32_t GetOffset() const { return m_offset; }

 private:
  uint64_t m_time;
  int32_t m_offset;
};

}  // namespace KVD
}  // namespace QVN
