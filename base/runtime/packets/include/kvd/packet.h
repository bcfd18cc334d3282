// Base classes of the store protocol's packets and the code tables they use.
//
// A packet is one message between the configuration store and a client: its
// type byte followed by the fields of its class. The packet carries no length
// or request id; the transfer session frames the bytes and pairs answers with
// requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kvd/packet_stream.h"
#include "qvn/refcounter.h"

namespace QVN {
namespace KVD {

// ---- code tables ----

// Packet type codes; requests are even, their responses the next odd code.
enum PacketType : int {
  INIT_REQUEST = 0,
  INIT_RESPONSE = 1,
  KEEP_ALIVE_REQUEST = 2,
  KEEP_ALIVE_RESPONSE = 3,
  KEEP_ALIVE_SUBSCRIBE_REQUEST = 4,
  KEEP_ALIVE_SUBSCRIBE_RESPONSE = 5,
  DONE_REQUEST = 6,
  DONE_RESPONSE = 7,
  KEEP_ALIVE_UNSUBSCRIBE_REQUEST = 8,
  KEEP_ALIVE_UNSUBSCRIBE_RESPONSE = 9,
  GET_VALUE_REQUEST = 10,
  GET_VALUE_RESPONSE = 11,
  GET_GROUPS_LIST_REQUEST = 12,
  GET_GROUPS_LIST_RESPONSE = 13,
  SET_VALUE_REQUEST = 14,
  SET_VALUE_RESPONSE = 15,
  NOTIFICATIONS_SUBSCRIBE_REQUEST = 16,
  NOTIFICATIONS_SUBSCRIBE_RESPONSE = 17,
  NOTIFICATIONS_UNSUBSCRIBE_REQUEST = 18,
  NOTIFICATIONS_UNSUBSCRIBE_RESPONSE = 19,
  ON_CHANGING_NOTIFICATION_REQUEST = 20,
  ON_CHANGING_NOTIFICATION_RESPONSE = 21,
  ON_CHANGE_NOTIFICATION_REQUEST = 22,
  ON_CHANGE_NOTIFICATION_RESPONSE = 23,
  SEND_TRACE_REQUEST = 24,
  SEND_TRACE_RESPONSE = 25,
  GET_INSTANCE_INFO_LIST_REQUEST = 26,
  GET_INSTANCE_INFO_LIST_RESPONSE = 27,
  CREATE_GROUP_REQUEST = 28,
  CREATE_GROUP_RESPONSE = 29,
  REMOVE_GROUP_REQUEST = 30,
  REMOVE_GROUP_RESPONSE = 31,
  GET_VARIABLES_LIST_REQUEST = 32,
  GET_VARIABLES_LIST_RESPONSE = 33,
  SET_ATTRIBUTES_REQUEST = 34,
  SET_ATTRIBUTES_RESPONSE = 35,
  RESET_STATISTICS_VARIABLE_REQUEST = 36,
  RESET_STATISTICS_VARIABLE_RESPONSE = 37,
  REMOVE_VARIABLE_REQUEST = 38,
  REMOVE_VARIABLE_RESPONSE = 39,
  SET_TRACE_NOTIFY_REQUEST = 40,
  SET_TRACE_NOTIFY_RESPONSE = 41,
  REMOVE_TRACE_NOTIFY_REQUEST = 42,
  REMOVE_TRACE_NOTIFY_RESPONSE = 43,
  ON_TRACE_NOTIFICATION_REQUEST = 44,
  ON_TRACE_NOTIFICATION_RESPONSE = 45,
  GET_TRACE_REQUEST = 46,
  GET_TRACE_RESPONSE = 47,
  GET_SERVER_TIME_REQUEST = 48,
  GET_SERVER_TIME_RESPONSE = 49,
  SHARED_REMOVE_GROUP_REQUEST = 50,
  SHARED_REMOVE_GROUP_RESPONSE = 51,
  PACKET_TYPE_COUNT = 52  // codes from here to 255 are not used
};

// Value types of store variables.
enum ValueType : int {
  VT_INT32 = 0,
  VT_INT64 = 1,
  VT_UINT32 = 2,
  VT_UINT64 = 3,
  VT_FLOAT = 4,
  VT_DOUBLE = 5,
  VT_STRING = 6,
  VT_BOOLEAN = 7,
  VT_TIME = 8,
  VT_BINARY = 9,
  VT_PASSWORD = 10,
  // Written by a value section that carries no value; any code from 11 to 255
  // reads back as "no value".
  VT_NONE = 255
};

// Attribute bits (combinable); the packets carry the word unchanged.
enum Attribute : uint32_t {
  ATTR_DEFAULT = 0,
  ATTR_READONLY = 1,
  ATTR_STATISTICS = 2,
  ATTR_HIDDEN = 4,
  ATTR_SYSTEM = 8,
  ATTR_SHARED = 16
};

// Result codes of the responses.
enum ResultCode : int {
  RESULT_OK = 0,
  RESULT_INVALID_PARAMETER = 1,
  RESULT_NOT_FOUND = 2,
  RESULT_ALREADY_EXISTS = 3,
  RESULT_UNKNOWN_INTERFACE = 4,
  RESULT_TYPE_MISMATCH = 5,
  RESULT_INVALID_OPERATION = 6,
  RESULT_INITIALIZATION_ERROR = 7,
  RESULT_ACCESS_DENIED = 8
};

enum EntityType : int { ENTITY_GROUP = 1, ENTITY_VARIABLE = 2 };
enum EventCode : int { EVENT_CREATED = 0, EVENT_CHANGED = 1, EVENT_REMOVED = 2 };

// "Int32" ... "Password"; null for a code that names no value type.
const char* ValueTypeName(int valueType);
// "Default", "Readonly", ... for a single bit (or 0); null for anything else.
const char* AttributeName(uint32_t attribute);
// The text the consoles show for a result; "Invalid operation!" for an
// unknown code.
const char* ResultText(int result);

// ---- security context ----

// Protects Password values with the session encryption of the connection the
// packet travels on. Both operations replace the string with their output and
// return 0 on success; on failure they return non-zero.
class PacketSecurityContext {
 public:
  virtual ~PacketSecurityContext() = default;
  virtual uint32_t Encrypt(std::string& data) = 0;
  virtual uint32_t Decrypt(std::string& data) = 0;
};

// ---- packet base ----

class Packet : public QVN::CRefCounter {
 public:
  // A packet of this type, to be filled and written, or to be parsed.
  explicit Packet(int type);
  ~Packet() override;
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  // Reads the fields from the bytes being parsed. The base reads the type
  // byte, which must be this packet's type.
  virtual bool Read();
  // Writes the packet into the buffer, replacing what was there. On failure
  // the buffer is left empty (nothing is to be sent).
  virtual bool Write();

  int GetType() const { return m_type; }
  // The bytes written by Write.
  const std::string& GetBuffer() const { return m_stream.Buffer(); }

  // Reads this packet from received bytes (the type byte included). The bytes
  // are only used during the call. Bytes after the last field are ignored.
  bool Parse(const void* data, size_t size);
  bool Parse(const std::string& bytes) { return Parse(bytes.data(), bytes.size()); }

 protected:
  // Nothing to do when the last reference goes.
  void OnFinalRelease() override {}
  PacketStream& Stream() { return m_stream; }
  // Empties the buffer after a failed write: nothing is to be sent.
  void ClearForWrite();

 private:
  int m_type;
  PacketStream m_stream;
};

// Type and one result byte.
class ResultPacket : public Packet {
 public:
  ResultPacket(int type, int result) : Packet(type), m_result(result) {}
  bool Read() override;
  bool Write() override;
  int GetResult() const { return m_result; }
  void SetResult(int result) { m_result = result; }

 private:
  int m_result;
};

// Type and one path, written as a byte string.
class PathPacket : public Packet {
 public:
  PathPacket(int type, const std::string& path) : Packet(type), m_path(path) {}
  bool Read() override;
  bool Write() override;
  const std::string& GetPath() const { return m_path; }
  void SetPath(const std::string& path) { m_path = path; }

 private:
  std::string m_path;
};

// The value section of the packets that carry a value: attribute word, value
// type and the value. A Password value goes through the security context:
// encrypted on writing, decrypted on reading; either failure fails the packet.
class ValuePacket {
 public:
  explicit ValuePacket(PacketSecurityContext* context = nullptr, uint32_t attributes = 0)
      : m_attributes(attributes), m_context(context) {}
  virtual ~ValuePacket();

  virtual bool Read(PacketStream& stream);
  virtual bool Write(PacketStream& stream);

  uint32_t GetAttributes() const { return m_attributes; }
  void SetAttributes(uint32_t attributes) { m_attributes = attributes; }
  PacketSecurityContext* GetSecurityContext() const { return m_context; }
  void SetSecurityContext(PacketSecurityContext* context) { m_context = context; }

  // The value type code as set or as received (11-255 when there is no value).
  int GetValueType() const { return m_valueType; }
  bool HasValue() const { return m_hasValue; }
  // Drops the value: the section is written without one.
  void ClearValue();

  void SetInt32(int32_t v) { m_int32 = v; Mark(VT_INT32); }
  void SetInt64(int64_t v) { m_int64 = v; Mark(VT_INT64); }
  void SetUInt32(uint32_t v) { m_uint32 = v; Mark(VT_UINT32); }
  void SetUInt64(uint64_t v) { m_uint64 = v; Mark(VT_UINT64); }
  void SetFloat(float v) { m_float = v; Mark(VT_FLOAT); }
  void SetDouble(double v) { m_double = v; Mark(VT_DOUBLE); }
  void SetString(const std::string& v) { m_string = v; Mark(VT_STRING); }
  void SetBoolean(bool v) { m_boolean = v; Mark(VT_BOOLEAN); }
  void SetTime(uint64_t v) { m_time = v; Mark(VT_TIME); }
  void SetBinary(const std::string& v) { m_binary = v; Mark(VT_BINARY); }
  void SetBinary(const void* data, size_t size) {
    m_binary.assign(static_cast<const char*>(data), size);
    Mark(VT_BINARY);
  }
  // The plain password; it is encrypted when the packet is written.
  void SetPassword(const std::string& v) { m_password = v; Mark(VT_PASSWORD); }

  int32_t GetInt32() const { return m_int32; }
  int64_t GetInt64() const { return m_int64; }
  uint32_t GetUInt32() const { return m_uint32; }
  uint64_t GetUInt64() const { return m_uint64; }
  float GetFloat() const { return m_float; }
  double GetDouble() const { return m_double; }
  const std::string& GetString() const { return m_string; }
  bool GetBoolean() const { return m_boolean; }
  uint64_t GetTime() const { return m_time; }
  const std::string& GetBinary() const { return m_binary; }
  // The plain password (decrypted when the packet was read).
  const std::string& GetPassword() const { return m_password; }

 private:
  void Mark(int valueType) {
    m_valueType = valueType;
    m_hasValue = true;
  }

  uint32_t m_attributes;
  PacketSecurityContext* m_context;  // not owned
  int m_valueType = VT_NONE;
  bool m_hasValue = false;
  int32_t m_int32 = 0;
  uint32_t m_uint32 = 0;
  int64_t m_int64 = 0;
  uint64_t m_uint64 = 0;
  float m_float = 0;
  double m_double = 0;
  std::string m_string;
  std::string m_binary;
  uint64_t m_time = 0;
  bool m_boolean = false;
  std::string m_password;
};

// A change of an entity: changed path, event code, entity type, the path the
// receiver subscribed to, and the value section, which holds a value only for
// a created or changed variable.
class EventPacket : public PathPacket, public ValuePacket {
 public:
  EventPacket(int type, PacketSecurityContext* context, const std::string& changedPath = std::string(),
              int eventCode = EVENT_CHANGED, int entityType = ENTITY_VARIABLE,
              const std::string& subscribedPath = std::string())
      : PathPacket(type, changedPath),
        ValuePacket(context),
        m_eventCode(eventCode),
        m_entityType(entityType),
        m_subscribedPath(subscribedPath) {}

  using ValuePacket::Read;
  using ValuePacket::Write;
  bool Read() override;
  bool Write() override;

  const std::string& GetChangedPath() const { return GetPath(); }
  int GetEventCode() const { return m_eventCode; }
  int GetEntityType() const { return m_entityType; }
  const std::string& GetSubscribedPath() const { return m_subscribedPath; }
  // True when the section carries a value on the wire: a created or changed
  // variable.
  bool CarriesValue() const {
    return m_entityType == ENTITY_VARIABLE && (m_eventCode == EVENT_CREATED || m_eventCode == EVENT_CHANGED);
  }

 private:
  int m_eventCode;
  int m_entityType;
  std::string m_subscribedPath;
};

// Root of the list elements.
class Obj {
 public:
  virtual ~Obj() = default;
};

// One name of a name list; written as a byte string, read in either form.
class StringContainer : public Obj {
 public:
  StringContainer() = default;
  explicit StringContainer(const std::string& value) : m_value(value) {}
  virtual bool Read(PacketStream& stream) { return ReadString(stream, m_value); }
  virtual bool Write(PacketStream& stream) const { return WriteString(m_value, stream, false); }
  const std::string& GetString() const { return m_value; }

 private:
  std::string m_value;
};

// Reads a 32-bit count and checks it against the bytes that remain (each
// element taking at least minElementSize bytes), so that a huge count fails at
// once instead of looping or reserving memory.
bool ReadCount(PacketStream& stream, size_t minElementSize, uint32_t& count);
// Writes a list of strings (count, then each as a byte string).
bool WriteStringList(const std::vector<std::unique_ptr<StringContainer>>& list, PacketStream& stream);
// Reads a list of strings into new containers appended to the list.
bool ReadStringList(PacketStream& stream, std::vector<std::unique_ptr<StringContainer>>& list);

// Type, result and, only when the result is 0, a list of names.
class NamesPacket : public ResultPacket {
 public:
  NamesPacket(int type, int result) : ResultPacket(type, result) {}
  bool Read() override;
  bool Write() override;

  void AddName(const std::string& name) { m_names.push_back(std::make_unique<StringContainer>(name)); }
  // Appends the names, in list order, to the caller's list.
  void GetNames(std::vector<std::string>& names) const;
  size_t GetCount() const { return m_names.size(); }

 private:
  std::vector<std::unique_ptr<StringContainer>> m_names;
};

}  // namespace KVD
}  // namespace QVN
