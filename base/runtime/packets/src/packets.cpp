/*
 * Defines the fields of the concrete packets and the factory that turns received bytes into one of
 * them. CreatePacket peeks at the type byte, lets NewPacket build the matching object and has
 * Parse fill it through its Read. Each Read and Write pair must keep the same field order, because
 * the bytes carry no field names. A Write that fails after it has begun empties the buffer through
 * Failed or its parent, so that no partial packet is left to send. Records such as InstanceInfo
 * and TraceContainer write into the packet's stream and leave that clean-up to the packet.
 */
#include "kvd/packets.h"

#include <algorithm>

namespace QVN {
namespace KVD {

namespace {

// Marks a write as failed: nothing is to be sent.
bool Failed(PacketStream& s) {
  s.ClearBuffer();
  return false;
}

// Takes its argument by value, so the caller's path keeps its backslashes.
std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// ---- registration ----

RegistrationPaths MakeRegistrationPaths(const std::string& executablePath, const std::string& currentDirectory) {
  // For example C:\App\bin\srv.exe gives the path C:/App/bin/srv.exe, the module srv.exe and the
  // home directory C:/App/bin/, with its closing slash.
  RegistrationPaths r;
  r.path = Slashes(executablePath);
  const size_t slash = r.path.rfind('/');
  if (slash == std::string::npos) {
    // A bare file name is its own module, and the home directory stays empty.
    r.module = r.path;
  } else {
    r.module = r.path.substr(slash + 1);
    r.homeDirectory = r.path.substr(0, slash + 1);
  }
  r.workingDirectory = Slashes(currentDirectory);
  // The working directory ends in a slash like the home directory; an empty one becomes a single
  // slash.
  if (r.workingDirectory.empty() || r.workingDirectory.back() != '/') r.workingDirectory.push_back('/');
  return r;
}

// The name Srv with version 2 and 5 gives Srv_2.5. Two instances of the same application and
// version therefore get the same name here.
std::string MakeInstanceName(const std::string& applicationName, int major, int minor) {
  return applicationName + "_" + std::to_string(major) + "." + std::to_string(minor);
}

InitRequestPacket::InitRequestPacket(uint32_t processId, int major, int minor, int revision, uint32_t build,
                                     const std::string& path, const std::string& module,
                                     const std::string& homeDirectory, const std::string& workingDirectory)
    : Packet(INIT_REQUEST),
      m_processId(processId),
      m_major(major),
      m_minor(minor),
      m_revision(revision),
      m_build(build),
      m_path(path),
      m_module(module),
      m_home(homeDirectory),
      m_workdir(workingDirectory) {}

// Hands the four paths on to the constructor above, so the members are set in one place.
InitRequestPacket::InitRequestPacket(uint32_t processId, int major, int minor, int revision, uint32_t build,
                                     const RegistrationPaths& paths)
    : InitRequestPacket(processId, major, minor, revision, build, paths.path, paths.module, paths.homeDirectory,
                        paths.workingDirectory) {}

bool InitRequestPacket::Read() {
  if (!Packet::Read()) return false;
  PacketStream& s = Stream();
  // The chain follows the order in Write and stops at the first field that fails. Fields read
  // before that keep their new values, so a packet whose Read failed must not be used.
  return ReadUInt32(s, m_processId) && ReadByteInt(s, m_major) && ReadByteInt(s, m_minor) &&
         ReadByteInt(s, m_revision) && ReadUInt32(s, m_build) && ReadString(s, m_path) &&
         ReadString(s, m_module) && ReadString(s, m_home) && ReadString(s, m_workdir);
}

bool InitRequestPacket::Write() {
  if (!Packet::Write()) return false;
  PacketStream& s = Stream();
  WriteUInt32(m_processId, s);
  // The three version parts take one byte each and come back unchanged only from 0 to 255; the
  // build number has four bytes.
  WriteUInt8(static_cast<uint8_t>(m_major), s);
  WriteUInt8(static_cast<uint8_t>(m_minor), s);
  WriteUInt8(static_cast<uint8_t>(m_revision), s);
  WriteUInt32(m_build, s);
  if (!WriteString(m_path, s, true) || !WriteString(m_module, s, true) || !WriteString(m_home, s, true) ||
      !WriteString(m_workdir, s, true))
    return Failed(s);
  return true;
}

bool InitResponsePacket::Read() {
  if (!Packet::Read()) return false;
  // The name is expected even when the request was not accepted, since Write sends it in both
  // cases.
  return ReadBoolean(Stream(), m_accepted) && ReadString(Stream(), m_instanceName);
}

bool InitResponsePacket::Write() {
  if (!Packet::Write()) return false;
  WriteBoolean(m_accepted, Stream());
  if (!WriteString(m_instanceName, Stream(), true)) return Failed(Stream());
  return true;
}

// ---- keep-alive ----

bool KeepAliveResponsePacket::Read() { return Packet::Read() && ReadBoolean(Stream(), m_alive); }

bool KeepAliveResponsePacket::Write() {
  if (!Packet::Write()) return false;
  WriteBoolean(m_alive, Stream());
  return true;
}

bool KeepAliveSubscribeRequestPacket::Read() { return Packet::Read() && ReadUInt16(Stream(), m_period); }

bool KeepAliveSubscribeRequestPacket::Write() {
  if (!Packet::Write()) return false;
  // Two bytes on the wire, so the period ends at 65535.
  WriteUInt16(m_period, Stream());
  return true;
}

// ---- values ----

bool GetValueResponsePacket::Read() { return ResultPacket::Read() && ValuePacket::Read(Stream()); }

// The value section follows whatever the result is, unlike the names in NamesPacket. A failed
// answer without a value still sends attributes and VT_NONE, which Read expects.
bool GetValueResponsePacket::Write() {
  if (!ResultPacket::Write()) return false;
  if (!ValuePacket::Write(Stream())) return Failed(Stream());
  return true;
}

namespace {

// The first byte of the optional section behind the value tells which section it is: an order or a
// list of further values. The two marks must therefore differ.
constexpr uint8_t kOrderMark = 0x4F;
// A bit in the flags byte of the order section; it says that a second order, the base, follows the
// first.
constexpr uint8_t kOrderUndo = 1;
constexpr uint8_t kMoreMark = 0x4D;

// Three numbers of eight bytes, 24 in all. The kOrderSize constants below count on this size.
bool ReadChangeOrder(PacketStream& s, ChangeOrder& o) {
  return ReadUInt64(s, o.time) && ReadUInt64(s, o.host) && ReadUInt64(s, o.count);
}

void WriteChangeOrder(const ChangeOrder& o, PacketStream& s) {
  WriteUInt64(o.time, s);
  WriteUInt64(o.host, s);
  WriteUInt64(o.count, s);
}

}  // namespace

// Refuses a value beyond kMaxMore, the limit that Read and Write check as well. The same path may
// be added more than once.
bool SetValueRequestPacket::AddMore(const std::string& path, const ValuePacket& value) {
  if (m_more.size() >= kMaxMore) return false;
  m_more.push_back(MoreValue{path, value});
  // The stored copy takes over this packet's context, because a Password among the further values
  // cannot be written without one.
  m_more.back().value.SetSecurityContext(GetSecurityContext());
  return true;
}

bool SetValueRequestPacket::Read() {
  // Everything optional is reset first, so an object that is read again does not keep an order or
  // values from the earlier bytes.
  m_hasOrder = false;
  m_order = SharedSetOrder();
  m_more.clear();
  if (!PathPacket::Read() || !ValuePacket::Read(Stream())) return false;
  // Bytes after the value that are not a whole order section (or a whole
  // section of further values) are passed over, as they always were.
  PacketStream& s = Stream();
  // Three bytes are the mark and the 16-bit count, the least that such a section can begin with.
  if (s.Remaining() >= 3) {
    const size_t at = s.Position();
    uint8_t mark = 0;
    uint16_t count = 0;
    if (ReadUInt8(s, mark) && mark == kMoreMark && ReadUInt16(s, count)) {
      // Once the mark has matched, the section is binding: a count of 0 or one above kMaxMore
      // fails the packet instead of being passed over.
      if (count == 0 || count > kMaxMore) return false;
      m_more.reserve(count);
      for (uint16_t i = 0; i < count; ++i) {
        // The context has to be set before the value is read, as decrypting a Password needs it.
        MoreValue m{std::string(), ValuePacket(GetSecurityContext())};
        if (!ReadString(s, m.path) || !m.value.Read(s)) {
          // A broken entry drops the good ones before it too, so a caller sees the whole list or
          // none of it.
          m_more.clear();
          return false;
        }
        m_more.push_back(std::move(m));
      }
      // No order is looked for behind further values; Write refuses to combine the two.
      return true;
    }
    // The mark byte has been consumed by the test above and may be the order mark, so the position
    // goes back before the next test.
    s.Seek(at);
  }
  constexpr size_t kOrderSize = 3 * sizeof(uint64_t);
  // The smallest order section has 26 bytes: mark, flags and one order of 24. With fewer left the
  // packet is still valid and simply has no order.
  if (s.Remaining() < 2 + kOrderSize) return true;
  uint8_t mark = 0, flags = 0;
  if (!ReadUInt8(s, mark) || mark != kOrderMark || !ReadUInt8(s, flags)) return true;
  const bool undo = (flags & kOrderUndo) != 0;
  // An undo needs two orders, 48 bytes. If the flag is set but only 24 bytes are left, the section
  // is passed over and m_hasOrder stays false.
  if (s.Remaining() < (undo ? 2 : 1) * kOrderSize) return true;
  if (!ReadChangeOrder(s, m_order.order) || (undo && !ReadChangeOrder(s, m_order.base))) return false;
  m_order.undo = undo;
  // Raised last, when all the numbers have been read, so the flag vouches for a complete m_order.
  m_hasOrder = true;
  return true;
}

bool SetValueRequestPacket::Write() {
  if (!PathPacket::Write()) return false;
  if (!ValuePacket::Write(Stream())) return Failed(Stream());
  if (!m_more.empty()) {
    // Further values and an order exclude each other, because Read returns right after the values
    // and would lose the order.
    if (m_hasOrder || m_more.size() > kMaxMore) return Failed(Stream());
    PacketStream& s = Stream();
    WriteUInt8(kMoreMark, s);
    WriteUInt16(static_cast<uint16_t>(m_more.size()), s);
    for (MoreValue& m : m_more)
      if (!WriteString(m.path, s, true) || !m.value.Write(s)) return Failed(s);
    return true;
  }
  if (m_hasOrder) {
    PacketStream& s = Stream();
    WriteUInt8(kOrderMark, s);
    // The flag and the second order below must agree, since Read decides by this bit how many
    // bytes it needs.
    WriteUInt8(m_order.undo ? kOrderUndo : 0, s);
    WriteChangeOrder(m_order.order, s);
    if (m_order.undo) WriteChangeOrder(m_order.base, s);
  }
  return true;
}

bool RemoveVariableRequestPacket::Read() {
  m_hasOrder = false;
  m_order = ChangeOrder();
  if (!PathPacket::Read()) return false;
  // Bytes after the path that are not a whole order section are passed over.
  PacketStream& s = Stream();
  constexpr size_t kOrderSize = 3 * sizeof(uint64_t);
  // The same 26 bytes as for the smallest order of a set request.
  if (s.Remaining() < 2 + kOrderSize) return true;
  uint8_t mark = 0, flags = 0;
  if (!ReadUInt8(s, mark) || mark != kOrderMark || !ReadUInt8(s, flags)) return true;
  // The flags byte is read to step over it but not looked at: a removal carries one order and has
  // no base.
  if (!ReadChangeOrder(s, m_order)) return false;
  m_hasOrder = true;
  return true;
}

bool RemoveVariableRequestPacket::Write() {
  if (!PathPacket::Write()) return false;
  if (m_hasOrder) {
    PacketStream& s = Stream();
    WriteUInt8(kOrderMark, s);
    // Sent as 0 to keep the layout of the order section in a set request.
    WriteUInt8(0, s);
    WriteChangeOrder(m_order, s);
  }
  return true;
}

bool OnChangingNotificationResponsePacket::Read() { return Packet::Read() && ReadBoolean(Stream(), m_accept); }

bool OnChangingNotificationResponsePacket::Write() {
  if (!Packet::Write()) return false;
  WriteBoolean(m_accept, Stream());
  return true;
}

// ---- traces sent by an application ----

bool SendTraceRequestPacket::Read() {
  if (!Packet::Read()) return false;
  PacketStream& s = Stream();
  // The level is read as signed, so a negative level survives the single byte it travels in.
  return ReadUInt64(s, m_time) && ReadSignedByteInt(s, m_level) && ReadString(s, m_message);
}

bool SendTraceRequestPacket::Write() {
  if (!Packet::Write()) return false;
  PacketStream& s = Stream();
  WriteUInt64(m_time, s);
  // A level of -1 is sent as FF and read back as -1; the range that fits is -128 to 127.
  WriteUInt8(static_cast<uint8_t>(m_level), s);
  if (!WriteString(m_message, s, false)) return Failed(s);
  return true;
}

// ---- records ----

bool InstanceInfo::Read(PacketStream& s) {
  // Keep this order and these types in step with Write and with kMinWireSize, by which the list
  // reader judges its count.
  return ReadString(s, m_instanceName) && ReadString(s, m_applicationName) && ReadByteInt(s, m_major) &&
         ReadByteInt(s, m_minor) && ReadByteInt(s, m_revision) && ReadUInt32(s, m_build);
}

// On false part of the record may already be in the stream; the list packet then empties it.
bool InstanceInfo::Write(PacketStream& s) const {
  if (!WriteString(m_instanceName, s, true) || !WriteString(m_applicationName, s, true)) return false;
  WriteUInt8(static_cast<uint8_t>(m_major), s);
  WriteUInt8(static_cast<uint8_t>(m_minor), s);
  WriteUInt8(static_cast<uint8_t>(m_revision), s);
  WriteUInt32(m_build, s);
  return true;
}

bool TraceContainer::Read(PacketStream& s) {
  return ReadUInt64(s, m_time) && ReadSignedByteInt(s, m_level) && ReadString(s, m_instanceName) &&
         ReadString(s, m_message);
}

bool TraceContainer::Write(PacketStream& s) const {
  WriteUInt64(m_time, s);
  WriteUInt8(static_cast<uint8_t>(m_level), s);
  // Both strings go without a terminator, so a zero byte inside a message does not cut it short.
  return WriteString(m_instanceName, s, false) && WriteString(m_message, s, false);
}

// ---- instance list ----

void GetInstanceInfoListResponsePacket::AddInstanceInfo(const std::string& instanceName,
                                                        const std::string& applicationName, int major, int minor,
                                                        int revision, uint32_t build) {
  m_infos.push_back(std::make_unique<InstanceInfo>(instanceName, applicationName, major, minor, revision, build));
}

// Appends copies of the records, so they stay valid after the packet is released. The vector is
// not emptied first.
void GetInstanceInfoListResponsePacket::GetInstanceInfos(std::vector<InstanceInfo>& infos) const {
  for (const auto& i : m_infos) infos.push_back(*i);
}

bool GetInstanceInfoListResponsePacket::Read() {
  m_infos.clear();
  if (!ResultPacket::Read()) return false;
  // The count and the records follow whatever the result.
  uint32_t count;
  // Checked against the bytes left, so a forged or damaged count cannot start a long run of
  // allocations.
  if (!ReadCount(Stream(), InstanceInfo::kMinWireSize, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto info = std::make_unique<InstanceInfo>();
    if (!info->Read(Stream())) return false;
    // Added after the whole record has been read, so the list holds no half-filled entry, though a
    // later failure leaves the earlier ones in it.
    m_infos.push_back(std::move(info));
  }
  return true;
}

bool GetInstanceInfoListResponsePacket::Write() {
  if (!ResultPacket::Write()) return false;
  PacketStream& s = Stream();
  // The count field has 32 bits; a longer list is refused rather than sent with a count cut short.
  if (m_infos.size() > UINT32_MAX) return Failed(s);
  WriteUInt32(static_cast<uint32_t>(m_infos.size()), s);
  for (const auto& i : m_infos)
    if (!i->Write(s)) return Failed(s);
  return true;
}

// ---- attributes ----

bool SetAttributesRequestPacket::Read() { return PathPacket::Read() && ReadUInt32(Stream(), m_attributes); }

bool SetAttributesRequestPacket::Write() {
  if (!PathPacket::Write()) return false;
  WriteUInt32(m_attributes, Stream());
  return true;
}

// ---- trace lists ----

void TraceListPacket::AddTrace(uint64_t time, int level, const std::string& instanceName,
                               const std::string& message) {
  m_traces.push_back(std::make_unique<TraceContainer>(time, level, instanceName, message));
}

// Appends copies and leaves the packet's own list as it is.
void TraceListPacket::GetTraces(std::vector<TraceContainer>& traces) const {
  for (const auto& t : m_traces) traces.push_back(*t);
}

bool TraceListPacket::Read() {
  // Emptied even if the read then fails, so traces from an earlier read are not taken for new
  // ones.
  m_traces.clear();
  if (!Packet::Read()) return false;
  uint32_t count;
  // A count of 0 is valid and gives an empty list.
  if (!ReadCount(Stream(), TraceContainer::kMinWireSize, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto t = std::make_unique<TraceContainer>();
    if (!t->Read(Stream())) return false;
    m_traces.push_back(std::move(t));
  }
  return true;
}

bool TraceListPacket::Write() {
  if (!Packet::Write()) return false;
  PacketStream& s = Stream();
  if (m_traces.size() > UINT32_MAX) return Failed(s);
  WriteUInt32(static_cast<uint32_t>(m_traces.size()), s);
  // Traces go out in the order in which they were added.
  for (const auto& t : m_traces)
    if (!t->Write(s)) return Failed(s);
  return true;
}

// The flag stands behind the list, so it can be found only after every trace has been read.
bool GetTraceResponsePacket::Read() { return TraceListPacket::Read() && ReadBoolean(Stream(), m_last); }

bool GetTraceResponsePacket::Write() {
  if (!TraceListPacket::Write()) return false;
  WriteBoolean(m_last, Stream());
  return true;
}

// ---- trace query ----

bool GetTraceRequestPacket::AddLevel(int level) {
  // Levels travel as one signed byte. Without this check 200 would be sent as C8 and come back as
  // -56.
  if (level < -128 || level > 127) return false;
  // Asked before the limit, so a level that is already present is accepted even when the set is
  // full.
  if (m_levels.count(level)) return true;
  // A signed byte has 256 different levels, but the count byte in Write ends at 255.
  if (m_levels.size() >= kMaxLevels) return false;
  m_levels.insert(level);
  return true;
}

// Appends the texts to the output, which the caller empties if it wants just this list.
void GetTraceRequestPacket::Copy(const List& list, std::vector<std::string>& out) {
  for (const auto& s : list) out.push_back(s->GetString());
}

bool GetTraceRequestPacket::Read() {
  // ReadStringList appends, so the three lists have to be empty before it is called.
  m_levels.clear();
  m_instanceNames.clear();
  m_included.clear();
  m_excluded.clear();
  if (!Packet::Read()) return false;
  PacketStream& s = Stream();
  uint8_t n;
  if (!ReadUInt64(s, m_timeFrom) || !ReadUInt64(s, m_timeTo) || !ReadUInt8(s, n)) return false;
  for (unsigned i = 0; i < n; ++i) {
    int level;
    if (!ReadSignedByteInt(s, level)) return false;
    // Repeated levels merge in the set, so m_levels may end up smaller than n.
    m_levels.insert(level);
  }
  // The three lists look alike in the bytes; their order alone tells names, included and excluded
  // texts apart.
  return ReadStringList(s, m_instanceNames) && ReadStringList(s, m_included) && ReadStringList(s, m_excluded);
}

bool GetTraceRequestPacket::Write() {
  if (!Packet::Write()) return false;
  PacketStream& s = Stream();
  WriteUInt64(m_timeFrom, s);
  WriteUInt64(m_timeTo, s);
  // AddLevel keeps the set within what the count byte can say.
  WriteUInt8(static_cast<uint8_t>(m_levels.size()), s);
  // Exactly as many bytes as the count says, in ascending order if the set is a sorted one; Read
  // does not depend on the order.
  for (int level : m_levels) WriteUInt8(static_cast<uint8_t>(level), s);
  if (!WriteStringList(m_instanceNames, s) || !WriteStringList(m_included, s) || !WriteStringList(m_excluded, s))
    return Failed(s);
  return true;
}

// ---- server time ----

bool GetServerTimeResponsePacket::Read() {
  return Packet::Read() && ReadUInt64(Stream(), m_time) && ReadInt32(Stream(), m_offset);
}

bool GetServerTimeResponsePacket::Write() {
  if (!Packet::Write()) return false;
  WriteUInt64(m_time, Stream());
  // The offset may be negative and goes out as its two's complement bits: -60 is sent as FF FF FF
  // C4 and ReadInt32 restores it.
  WriteUInt32(static_cast<uint32_t>(m_offset), Stream());
  return true;
}

// ---- factory ----

namespace {

// Every type that is to be received needs a case here. The context goes to the four classes that
// carry a value, since a Password in them cannot be read without it; the others take none. A type
// without a class gives nullptr.
Packet* NewPacket(int type, PacketSecurityContext* ctx) {
  switch (type) {
    case INIT_REQUEST: return new InitRequestPacket();
    case INIT_RESPONSE: return new InitResponsePacket();
    case KEEP_ALIVE_REQUEST: return new KeepAliveRequestPacket();
    case KEEP_ALIVE_RESPONSE: return new KeepAliveResponsePacket();
    case KEEP_ALIVE_SUBSCRIBE_REQUEST: return new KeepAliveSubscribeRequestPacket();
    case KEEP_ALIVE_SUBSCRIBE_RESPONSE: return new KeepAliveSubscribeResponsePacket();
    case DONE_REQUEST: return new DoneRequestPacket();
    case DONE_RESPONSE: return new DoneResponsePacket();
    case KEEP_ALIVE_UNSUBSCRIBE_REQUEST: return new KeepAliveUnsubscribeRequestPacket();
    case KEEP_ALIVE_UNSUBSCRIBE_RESPONSE: return new KeepAliveUnsubscribeResponsePacket();
    case GET_VALUE_REQUEST: return new GetValueRequestPacket();
    case GET_VALUE_RESPONSE: return new GetValueResponsePacket(ctx);
    case GET_GROUPS_LIST_REQUEST: return new GetGroupsListRequestPacket();
    case GET_GROUPS_LIST_RESPONSE: return new GetGroupsListResponsePacket();
    case SET_VALUE_REQUEST: return new SetValueRequestPacket(ctx);
    case SET_VALUE_RESPONSE: return new SetValueResponsePacket();
    case NOTIFICATIONS_SUBSCRIBE_REQUEST: return new NotificationsSubscribeRequestPacket();
    case NOTIFICATIONS_SUBSCRIBE_RESPONSE: return new NotificationsSubscribeResponsePacket();
    case NOTIFICATIONS_UNSUBSCRIBE_REQUEST: return new NotificationsUnsubscribeRequestPacket();
    case NOTIFICATIONS_UNSUBSCRIBE_RESPONSE: return new NotificationsUnsubscribeResponsePacket();
    case ON_CHANGING_NOTIFICATION_REQUEST: return new OnChangingNotificationRequestPacket(ctx);
    case ON_CHANGING_NOTIFICATION_RESPONSE: return new OnChangingNotificationResponsePacket();
    case ON_CHANGE_NOTIFICATION_REQUEST: return new OnChangeNotificationRequestPacket(ctx);
    case ON_CHANGE_NOTIFICATION_RESPONSE: return new OnChangeNotificationResponsePacket();
    case SEND_TRACE_REQUEST: return new SendTraceRequestPacket();
    case SEND_TRACE_RESPONSE: return new SendTraceResponsePacket();
    case GET_INSTANCE_INFO_LIST_REQUEST: return new GetInstanceInfoListRequestPacket();
    case GET_INSTANCE_INFO_LIST_RESPONSE: return new GetInstanceInfoListResponsePacket();
    case CREATE_GROUP_REQUEST: return new CreateGroupRequestPacket();
    case CREATE_GROUP_RESPONSE: return new CreateGroupResponsePacket();
    case REMOVE_GROUP_REQUEST: return new RemoveGroupRequestPacket();
    case REMOVE_GROUP_RESPONSE: return new RemoveGroupResponsePacket();
    case GET_VARIABLES_LIST_REQUEST: return new GetVariablesListRequestPacket();
    case GET_VARIABLES_LIST_RESPONSE: return new GetVariablesListResponsePacket();
    case SET_ATTRIBUTES_REQUEST: return new SetAttributesRequestPacket();
    case SET_ATTRIBUTES_RESPONSE: return new SetAttributesResponsePacket();
    case RESET_STATISTICS_VARIABLE_REQUEST: return new ResetStatisticsVariableRequestPacket();
    case RESET_STATISTICS_VARIABLE_RESPONSE: return new ResetStatisticsVariableResponsePacket();
    case REMOVE_VARIABLE_REQUEST: return new RemoveVariableRequestPacket();
    case REMOVE_VARIABLE_RESPONSE: return new RemoveVariableResponsePacket();
    case SET_TRACE_NOTIFY_REQUEST: return new SetTraceNotifyRequestPacket();
    case SET_TRACE_NOTIFY_RESPONSE: return new SetTraceNotifyResponsePacket();
    case REMOVE_TRACE_NOTIFY_REQUEST: return new RemoveTraceNotifyRequestPacket();
    case REMOVE_TRACE_NOTIFY_RESPONSE: return new RemoveTraceNotifyResponsePacket();
    case ON_TRACE_NOTIFICATION_REQUEST: return new OnTraceNotificationRequestPacket();
    case ON_TRACE_NOTIFICATION_RESPONSE: return new OnTraceNotificationResponsePacket();
    case GET_TRACE_REQUEST: return new GetTraceRequestPacket();
    case GET_TRACE_RESPONSE: return new GetTraceResponsePacket();
    case GET_SERVER_TIME_REQUEST: return new GetServerTimeRequestPacket();
    case GET_SERVER_TIME_RESPONSE: return new GetServerTimeResponsePacket();
    case SHARED_REMOVE_GROUP_REQUEST: return new SharedRemoveGroupRequestPacket();
    case SHARED_REMOVE_GROUP_RESPONSE: return new SharedRemoveGroupResponsePacket();
    default: return nullptr;
  }
}

}  // namespace

// Gives nullptr for empty input, an unknown type, a failed allocation and malformed bytes alike,
// so the caller cannot tell these apart. A packet that is returned belongs to the caller, who
// gives it up with Release.
Packet* CreatePacket(const void* data, size_t size, PacketSecurityContext* context) {
  if (!data || size == 0) return nullptr;
  // The byte is looked at but not consumed: Packet::Read reads it again and compares it with the
  // type of the object. The unsigned type keeps values from 0x80 up from turning negative and
  // slipping under the bound below.
  const int type = *static_cast<const unsigned char*>(data);
  if (type >= PACKET_TYPE_COUNT) return nullptr;
  Packet* packet = nullptr;
  // Covers the construction; Parse catches the exceptions of its own reading.
  try {
    packet = NewPacket(type, context);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!packet) return nullptr;
  if (!packet->Parse(data, size)) {
    // The half-read packet is given up here, so a failure leaves nothing for the caller to
    // release.
    packet->Release();
    return nullptr;
  }
  return packet;
}

// The size is passed along, so zero bytes inside the string do not end the packet. An empty string
// gives nullptr.
Packet* CreatePacket(const std::string& bytes, PacketSecurityContext* context) {
  return CreatePacket(bytes.data(), bytes.size(), context);
}

}  // namespace KVD
}  // namespace QVN
