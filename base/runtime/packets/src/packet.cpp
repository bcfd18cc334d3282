/*
 * Turns packets into bytes and back for the layers that other packets build on: type byte, result,
 * path, value section and lists. Each packet's Read and Write first call those of the parent, so
 * the fields lie in the order of inheritance. Packet::Write empties the buffer, which is why it
 * must run before a derived class adds its own fields. Parse drives the reading over bytes that
 * are attached for that one call. ValuePacket and the list functions work on a stream handed to
 * them and leave the clean-up after a failed write to their caller.
 */
#include "kvd/packet.h"

namespace QVN {
namespace KVD {

// The type is the index, so the names must stay in the order of the VT_ constants; index 1 gives
// Int64. A type out of range gives nullptr, not a text.
const char* ValueTypeName(int valueType) {
  static const char* const kNames[] = {"Int32", "Int64",   "UInt32", "UInt64", "Float",   "Double",
                                       "String", "Boolean", "Time",   "Binary", "Password"};
  if (valueType < 0 || valueType > VT_PASSWORD) return nullptr;
  return kNames[valueType];
}

const char* AttributeName(uint32_t attribute) {
  switch (attribute) {
    case ATTR_DEFAULT: return "Default";
    case ATTR_READONLY: return "Readonly";
    case ATTR_STATISTICS: return "Statistics";
    case ATTR_HIDDEN: return "Hidden";
    case ATTR_SYSTEM: return "System";
    case ATTR_SHARED: return "Shared";
    default: return nullptr;
  }
}

// Unlike the two lookups above, an unknown code still gets a text, the same one as
// RESULT_INVALID_OPERATION.
const char* ResultText(int result) {
  switch (result) {
    case RESULT_OK: return "Ok!";
    case RESULT_INVALID_PARAMETER: return "Invalid parameter!";
    case RESULT_NOT_FOUND: return "Not found!";
    case RESULT_ALREADY_EXISTS: return "Already exists!";
    case RESULT_UNKNOWN_INTERFACE: return "Unknown interface!";
    case RESULT_TYPE_MISMATCH: return "Type mismath!";
    case RESULT_INITIALIZATION_ERROR: return "Initialization error!";
    case RESULT_ACCESS_DENIED: return "Access denied!";
    case RESULT_INVALID_OPERATION:
    default: return "Invalid operation!";
  }
}

// ---- Packet ----

Packet::Packet(int type) : m_type(type) {}

Packet::~Packet() = default;

bool Packet::Read() {
  int type;
  if (!ReadByteInt(m_stream, type)) return false;
  // The factory picks the class by this byte; a packet parsed directly must
  // be given bytes of its own type.
  if (type != m_type) return m_stream.Fail();
  return true;
}

void Packet::ClearForWrite() { m_stream.ClearBuffer(); }

bool Packet::Write() {
  m_stream.ClearBuffer();
  WriteUInt8(static_cast<uint8_t>(m_type), m_stream);
  return true;
}

bool Packet::Parse(const void* data, size_t size) {
  m_stream.Attach(data, size);
  bool ok = false;
  try {
    // Bytes left over after Read are not an error. SetValueRequestPacket, for one, relies on this
    // to pass over what it does not know.
    ok = Read() && m_stream.Ok();
  } catch (const std::exception&) {  // allocation failure while reading
    ok = false;
  }
  m_stream.Detach();
  return ok;
}

// ---- ResultPacket ----

bool ResultPacket::Read() {
  if (!Packet::Read()) return false;
  // Not compared with the known codes: any byte from 0 to 255 is accepted.
  return ReadByteInt(Stream(), m_result);
}

bool ResultPacket::Write() {
  if (!Packet::Write()) return false;
  WriteUInt8(static_cast<uint8_t>(m_result), Stream());
  return true;
}

// ---- PathPacket ----

bool PathPacket::Read() {
  if (!Packet::Read()) return false;
  return ReadString(Stream(), m_path);
}

bool PathPacket::Write() {
  if (!Packet::Write()) return false;
  // Written without a terminator: the path abc goes out as 00 00 00 03, the flag 00 and 61 62 63,
  // eight bytes.
  if (!WriteString(m_path, Stream(), false)) {
    ClearForWrite();
    return false;
  }
  return true;
}

// ---- ValuePacket ----

ValuePacket::~ValuePacket() = default;

// Write looks at the flag first, so a cleared object still sends its attributes, followed by
// VT_NONE.
void ValuePacket::ClearValue() {
  m_valueType = VT_NONE;
  m_hasValue = false;
}

bool ValuePacket::Write(PacketStream& stream) {
  WriteUInt32(m_attributes, stream);
  // A missing value and an unknown type are sent alike, and neither counts as a failure.
  if (!m_hasValue || m_valueType < 0 || m_valueType > VT_PASSWORD) {
    WriteUInt8(VT_NONE, stream);
    return true;
  }
  // A Password is encrypted before anything of the value is written, so a
  // failure leaves no trace of it in the buffer.
  std::string cipher;
  if (m_valueType == VT_PASSWORD) {
    if (!m_context) return false;
    // Encrypt works in place and therefore gets a copy; m_password keeps its text, so the packet
    // can be written again.
    cipher = m_password;
    if (m_context->Encrypt(cipher) != 0) return false;
  }
  WriteUInt8(static_cast<uint8_t>(m_valueType), stream);
  switch (m_valueType) {
    case VT_INT32: WriteUInt32(static_cast<uint32_t>(m_int32), stream); break;
    case VT_INT64: WriteUInt64(static_cast<uint64_t>(m_int64), stream); break;
    case VT_UINT32: WriteUInt32(m_uint32, stream); break;
    case VT_UINT64: WriteUInt64(m_uint64, stream); break;
    case VT_FLOAT: WriteFloat(m_float, stream); break;
    case VT_DOUBLE: WriteDouble(m_double, stream); break;
    case VT_STRING: return WriteString(m_string, stream, true);
    case VT_BOOLEAN: WriteBoolean(m_boolean, stream); break;
    case VT_TIME: WriteUInt64(m_time, stream); break;
    // Binary data may hold zero bytes, and with the text flag set the reader would stop at the
    // first of them.
    case VT_BINARY: return WriteString(m_binary, stream, false);
    case VT_PASSWORD: return WriteString(cipher, stream, false);
  }
  return true;
}

bool ValuePacket::Read(PacketStream& stream) {
  int type;
  if (!ReadUInt32(stream, m_attributes) || !ReadByteInt(stream, type)) return false;
  m_valueType = type;
  // Lowered before the value is read, so a failure below leaves the object marked as empty even if
  // it held a value earlier.
  m_hasValue = false;
  bool ok = true;
  switch (type) {
    case VT_INT32: ok = ReadInt32(stream, m_int32); break;
    case VT_INT64: ok = ReadInt64(stream, m_int64); break;
    case VT_UINT32: ok = ReadUInt32(stream, m_uint32); break;
    case VT_UINT64: ok = ReadUInt64(stream, m_uint64); break;
    case VT_FLOAT: ok = ReadFloat(stream, m_float); break;
    case VT_DOUBLE: ok = ReadDouble(stream, m_double); break;
    case VT_STRING: ok = ReadString(stream, m_string); break;
    case VT_BOOLEAN: ok = ReadBoolean(stream, m_boolean); break;
    case VT_TIME: ok = ReadUInt64(stream, m_time); break;
    case VT_BINARY: ok = ReadString(stream, m_binary); break;
    case VT_PASSWORD: {
      std::string data;
      if (!ReadString(stream, data)) return false;
      // Without a working decryption there is no value: the received bytes
      // are ciphertext and are never handed on as the password.
      if (!m_context || m_context->Decrypt(data) != 0) return stream.Fail();
      m_password.swap(data);
      break;
    }
    default:
      // 11-255: a section without a value.
      return true;
  }
  if (!ok) return false;
  m_hasValue = true;
  return true;
}

// ---- EventPacket ----

bool EventPacket::Read() {
  if (!PathPacket::Read()) return false;
  PacketStream& s = Stream();
  if (!ReadByteInt(s, m_eventCode) || !ReadByteInt(s, m_entityType) || !ReadString(s, m_subscribedPath))
    return false;
  // Read for every event, because Write adds attributes and a type byte even where no value is
  // carried.
  return ValuePacket::Read(s);
}

bool EventPacket::Write() {
  if (!PathPacket::Write()) return false;
  PacketStream& s = Stream();
  WriteUInt8(static_cast<uint8_t>(m_eventCode), s);
  WriteUInt8(static_cast<uint8_t>(m_entityType), s);
  bool ok = WriteString(m_subscribedPath, s, true);
  if (ok) {
    if (CarriesValue()) {
      ok = ValuePacket::Write(s);
    } else {
      // Removed entities and groups carry no value.
      WriteUInt32(GetAttributes(), s);
      WriteUInt8(VT_NONE, s);
    }
  }
  // The one place that handles both failures, the subscribed path and the value.
  if (!ok) ClearForWrite();
  return ok;
}

// ---- lists ----

bool ReadCount(PacketStream& stream, size_t minElementSize, uint32_t& count) {
  if (!ReadUInt32(stream, count)) return false;
  // Guards the division below against a zero size.
  if (minElementSize == 0) minElementSize = 1;
  // A count is believed only if the bytes left could hold that many of the smallest elements. With
  // 20 bytes left and a minimum of 5, a count of 4 passes and 5 fails before the caller creates
  // anything.
  if (count > stream.Remaining() / minElementSize) return stream.Fail();
  return true;
}

// On false the count and some items may already be in the stream, so the caller has to empty it.
bool WriteStringList(const std::vector<std::unique_ptr<StringContainer>>& list, PacketStream& stream) {
  if (list.size() > UINT32_MAX) return false;
  WriteUInt32(static_cast<uint32_t>(list.size()), stream);
  for (const auto& item : list)
    if (!item->Write(stream)) return false;
  return true;
}

// Appends to the list, so the caller clears it first. After a failure the items read so far stay
// in it.
bool ReadStringList(PacketStream& stream, std::vector<std::unique_ptr<StringContainer>>& list) {
  uint32_t count;
  if (!ReadCount(stream, kMinStringSize, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto item = std::make_unique<StringContainer>();
    if (!item->Read(stream)) return false;
    list.push_back(std::move(item));
  }
  return true;
}

// ---- NamesPacket ----

bool NamesPacket::Read() {
  m_names.clear();
  if (!ResultPacket::Read()) return false;
  // A failed answer carries no names, and no count is looked for.
  if (GetResult() != RESULT_OK) return true;
  return ReadStringList(Stream(), m_names);
}

bool NamesPacket::Write() {
  if (!ResultPacket::Write()) return false;
  // Mirrors Read: names held by a packet with a failed result are not sent, and no count is
  // either.
  if (GetResult() != RESULT_OK) return true;
  if (!WriteStringList(m_names, Stream())) {
    ClearForWrite();
    return false;
  }
  return true;
}

// Adds to what the caller's vector already holds.
void NamesPacket::GetNames(std::vector<std::string>& names) const {
  for (const auto& n : m_names) names.push_back(n->GetString());
}

}  // namespace KVD
}  // namespace QVN
