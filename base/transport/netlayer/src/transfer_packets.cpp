// Serialization of the transfer packets.
#include "netlayer/transfer_packets.h"

#include <stdexcept>

namespace QVN {
namespace TRANSFERLIB {

namespace {

// The leading words are shared by every load failure here, and why is appended directly, so it
// brings its own ": " or is empty.
[[noreturn]] void LoadError(const char* why) {
  throw std::runtime_error(std::string("Load packet error") + why);
}

std::uint32_t StringSize(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }

}  // namespace

// Bytes of a packet whose strings are empty and whose last-fragment total is absent. The common
// header takes 13 (size 4, type 1, sequence 8), an empty text field 6 (length 4, flag 1, NUL 1)
// and an empty binary field 5. A handshake request is thus 13 + 1 flag byte + 6 + 5 = 25. Types
// past the table give 0. A change to a SaveBody needs the matching change here.
std::uint32_t FixedPacketSize(std::uint8_t type) {
  static const std::uint32_t sizes[] = {25, 24, 18, 14, 39, 34, 33, 13, 13};
  return type < sizeof(sizes) / sizeof(sizes[0]) ? sizes[type] : 0;
}

// ---- Packet ---------------------------------------------------------------

Packet::Packet(std::uint8_t type, std::uint64_t sequence) : type_(type), sequence_(sequence) {}

// Copies the bytes, so the caller's buffer may go away afterwards. Nothing is parsed yet: the
// fields get their values from the frame only in Load, and a null data pointer gives an empty
// stream, which Load refuses.
Packet::Packet(std::uint8_t type, const Frame& frame)
    : type_(type),
      stream_(frame.data ? std::string(reinterpret_cast<const char*>(frame.data), frame.size)
                         : std::string()) {}

// Points into stream_, so the pointer holds only until the next Save or the end of the packet. A
// packet built from fields has no bytes here before Save.
const unsigned char* Packet::GetData() {
  return reinterpret_cast<const unsigned char*>(stream_.data());
}

std::uint32_t Packet::GetSize() { return static_cast<std::uint32_t>(stream_.size()); }

std::uint32_t Packet::GetPacketSize() const { return FixedPacketSize(type_); }

// Rebuilds the stream from the fields, dropping whatever a frame or an earlier Save left there.
// The size goes out first and is computed, not measured, so GetPacketSize must agree exactly with
// what SaveBody writes; otherwise Load on the other side rejects the frame.
void Packet::Save() {
  stream_.clear();
  readPos_ = 0;
  stream_.reserve(GetPacketSize());
  PutU32(GetPacketSize());
  PutByte(type_);
  PutU64(sequence_);
  SaveBody();
}

// Can be repeated, since reading restarts at the front. If it throws, fields read before the
// failure keep their new values, so a packet that failed to load should be dropped.
void Packet::Load() {
  readPos_ = 0;
  const std::uint32_t size = GetU32();
  // The declared size counts its own four bytes, so it must equal the full length of the frame: a
  // keep-alive declares 13 and is 13 bytes long.
  if (size != stream_.size()) LoadError("");
  type_ = GetByte();
  sequence_ = GetU64();
  // The layout is picked by the object's class, not by the type byte just read. CreatePacket keeps
  // the two in step by choosing the class from that same byte.
  LoadBody();
}

void Packet::PutByte(std::uint8_t v) { stream_.push_back(static_cast<char>(v)); }

// Highest byte first, whatever the byte order of the machine: 0x01020304 goes out as 01 02 03 04.
void Packet::PutU32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) stream_.push_back(static_cast<char>(v >> shift));
}

void Packet::PutU64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) stream_.push_back(static_cast<char>(v >> shift));
}

// The length includes the closing NUL, and flag 1 marks the field as text: "ab" becomes 00 00 00
// 03, 01, 'a', 'b', 00.
void Packet::PutText(const std::string& text) {
  PutU32(StringSize(text) + 1);
  PutByte(1);
  stream_.append(text);
  stream_.push_back('\0');
}

// Flag 0 and no terminator, so NUL bytes inside the value survive the trip: "abc" becomes 00 00 00
// 03, 00, 'a', 'b', 'c'.
void Packet::PutBinary(const std::string& bytes) {
  PutU32(StringSize(bytes));
  PutByte(0);
  stream_.append(bytes);
}

std::uint8_t Packet::GetByte() {
  // readPos_ stays at or below the stream size, so this subtraction cannot wrap. The other readers
  // rely on the same rule and check before they advance.
  if (stream_.size() - readPos_ < 1) LoadError(": frame ends early");
  return static_cast<std::uint8_t>(stream_[readPos_++]);
}

std::uint32_t Packet::GetU32() {
  if (stream_.size() - readPos_ < 4) LoadError(": frame ends early");
  std::uint32_t v = 0;
  // The cast to an unsigned byte matters: a plain char of 0x80 or above could be sign-extended and
  // overwrite the higher bytes gathered so far.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(stream_[readPos_++]);
  return v;
}

std::uint64_t Packet::GetU64() {
  if (stream_.size() - readPos_ < 8) LoadError(": frame ends early");
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<std::uint8_t>(stream_[readPos_++]);
  return v;
}

// Reads both field kinds, told apart by the flag byte after the length. Any nonzero flag counts as
// text.
std::string Packet::GetString() {
  const std::uint32_t n = GetU32();
  const std::uint8_t flag = GetByte();
  // Checked before the copy, so a huge claimed length ends in the load error and not in a large
  // allocation or a silently shortened value.
  if (stream_.size() - readPos_ < n) LoadError(": field runs past the end of the frame");
  std::string value(stream_, readPos_, n);
  readPos_ += n;
  if (flag != 0) {
    // Drops the terminator that PutText counted in the length: a stored length of 3 for 'a', 'b',
    // NUL gives "ab". Text without a NUL is kept whole.
    const std::size_t nul = value.find('\0');
    if (nul != std::string::npos) value.resize(nul);
  }
  return value;
}

// ---- Handshake and authentication -----------------------------------------

HandshakeRequestPacket::HandshakeRequestPacket(std::uint64_t sequence, std::uint8_t flags,
                                               const std::string& name,
                                               const std::string& publicKey)
    : Packet(kHandshakeRequest, sequence), flags_(flags), name_(name), publicKey_(publicKey) {}

HandshakeRequestPacket::HandshakeRequestPacket(const Frame& frame)
    : Packet(kHandshakeRequest, frame) {}

// Only the contents are added; the lengths, flags and the NUL of the name are already in the fixed
// size. With name "KVD" and a two-byte key it is 25 + 3 + 2 = 30.
std::uint32_t HandshakeRequestPacket::GetPacketSize() const {
  return FixedPacketSize(kHandshakeRequest) + StringSize(name_) + StringSize(publicKey_);
}

void HandshakeRequestPacket::SaveBody() {
  PutByte(flags_);
  PutText(name_);
  PutBinary(publicKey_);
}

// Fields carry no tags, so they must be read in exactly the order SaveBody wrote them. The same
// holds for each Load and Save pair below.
void HandshakeRequestPacket::LoadBody() {
  flags_ = GetByte();
  name_ = GetString();
  publicKey_ = GetString();
}

HandshakeResponsePacket::HandshakeResponsePacket(std::uint64_t sequence, const std::string& name,
                                                 const std::string& publicKey)
    : Packet(kHandshakeResponse, sequence), name_(name), publicKey_(publicKey) {}

HandshakeResponsePacket::HandshakeResponsePacket(const Frame& frame)
    : Packet(kHandshakeResponse, frame) {}

std::uint32_t HandshakeResponsePacket::GetPacketSize() const {
  return FixedPacketSize(kHandshakeResponse) + StringSize(name_) + StringSize(publicKey_);
}

void HandshakeResponsePacket::SaveBody() {
  PutText(name_);
  PutBinary(publicKey_);
}

void HandshakeResponsePacket::LoadBody() {
  name_ = GetString();
  publicKey_ = GetString();
}

AuthRequestPacket::AuthRequestPacket(std::uint64_t sequence, const std::string& credentials)
    : Packet(kAuthRequest, sequence), credentials_(credentials) {}

AuthRequestPacket::AuthRequestPacket(const Frame& frame) : Packet(kAuthRequest, frame) {}

std::uint32_t AuthRequestPacket::GetPacketSize() const {
  return FixedPacketSize(kAuthRequest) + StringSize(credentials_);
}

void AuthRequestPacket::SaveBody() { PutBinary(credentials_); }

void AuthRequestPacket::LoadBody() { credentials_ = GetString(); }

AuthResponsePacket::AuthResponsePacket(std::uint64_t sequence, std::uint8_t result)
    : Packet(kAuthResponse, sequence), result_(result) {}

AuthResponsePacket::AuthResponsePacket(const Frame& frame) : Packet(kAuthResponse, frame) {}

std::uint32_t AuthResponsePacket::GetPacketSize() const { return FixedPacketSize(kAuthResponse); }

void AuthResponsePacket::SaveBody() { PutByte(result_); }

void AuthResponsePacket::LoadBody() { result_ = GetByte(); }

// ---- Data packets ---------------------------------------------------------

DataPacket::DataPacket(std::uint8_t type, std::uint64_t sequence, std::uint64_t context,
                       const std::string& name, const std::string& fragment, bool lastFragment,
                       std::uint32_t totalSize)
    : Packet(type, sequence),
      context_(context),
      name_(name),
      fragment_(fragment),
      lastFragment_(lastFragment),
      totalSize_(totalSize) {}

DataPacket::DataPacket(std::uint8_t type, const Frame& frame) : Packet(type, frame) {}

// type_ selects the fixed part, so one formula serves all three data packets: 39 for a request, 34
// for a response, 33 for simple data. The total size field is not in the table and adds its 4
// bytes only on the last fragment.
std::uint32_t DataPacket::GetPacketSize() const {
  return FixedPacketSize(type_) + StringSize(name_) + StringSize(fragment_) +
         (lastFragment_ ? 4 : 0);
}

void DataPacket::SaveBody() {
  PutU64(context_);
  PutText(name_);
  PutBinary(fragment_);
  PutByte(lastFragment_ ? 1 : 0);
  // The total goes out only with the last fragment, and the flag just written tells the reader
  // whether it follows. On earlier fragments totalSize_ is not transmitted.
  if (lastFragment_) PutU32(totalSize_);
}

void DataPacket::LoadBody() {
  context_ = GetU64();
  name_ = GetString();
  fragment_ = GetString();
  // Only the value 1 means last. Any other value is read as "not last", no total is consumed, and
  // totalSize_ becomes 0.
  lastFragment_ = GetByte() == 1;
  totalSize_ = lastFragment_ ? GetU32() : 0;
}

DataRequestPacket::DataRequestPacket(std::uint64_t sequence, std::uint64_t context,
                                     const std::string& name, const std::string& fragment,
                                     bool lastFragment, std::uint32_t totalSize,
                                     const std::string& requestName)
    : DataPacket(kDataRequest, sequence, context, name, fragment, lastFragment, totalSize),
      requestName_(requestName) {}

DataRequestPacket::DataRequestPacket(const Frame& frame) : DataPacket(kDataRequest, frame) {}

// Adds just the characters of the request name; its 6 bytes of framing are what makes the fixed
// size 39 and not 33.
std::uint32_t DataRequestPacket::GetPacketSize() const {
  return DataPacket::GetPacketSize() + StringSize(requestName_);
}

void DataRequestPacket::SaveBody() {
  // The base part comes first because its length varies with the last-fragment flag; the request
  // name follows right after the flag or, on a last fragment, after the total.
  DataPacket::SaveBody();
  PutText(requestName_);
}

void DataRequestPacket::LoadBody() {
  DataPacket::LoadBody();
  requestName_ = GetString();
}

DataResponsePacket::DataResponsePacket(std::uint64_t sequence, std::uint64_t context,
                                       const std::string& name, const std::string& fragment,
                                       bool lastFragment, std::uint32_t totalSize,
                                       std::uint8_t result)
    : DataPacket(kDataResponse, sequence, context, name, fragment, lastFragment, totalSize),
      result_(result) {}

DataResponsePacket::DataResponsePacket(const Frame& frame) : DataPacket(kDataResponse, frame) {}

std::uint32_t DataResponsePacket::GetPacketSize() const { return DataPacket::GetPacketSize(); }

// The result byte closes the packet. It directly follows the flag on an ordinary fragment and the
// four-byte total on a last one.
void DataResponsePacket::SaveBody() {
  DataPacket::SaveBody();
  PutByte(result_);
}

void DataResponsePacket::LoadBody() {
  DataPacket::LoadBody();
  result_ = GetByte();
}

SimpleDataPacket::SimpleDataPacket(std::uint64_t sequence, std::uint64_t context,
                                   const std::string& name, const std::string& fragment,
                                   bool lastFragment, std::uint32_t totalSize)
    : DataPacket(kSimpleData, sequence, context, name, fragment, lastFragment, totalSize) {}

SimpleDataPacket::SimpleDataPacket(const Frame& frame) : DataPacket(kSimpleData, frame) {}

// ---- Keep-alive -----------------------------------------------------------

KeepAliveRequestPacket::KeepAliveRequestPacket(std::uint64_t sequence)
    : Packet(kKeepAliveRequest, sequence) {}

KeepAliveRequestPacket::KeepAliveRequestPacket(const Frame& frame)
    : Packet(kKeepAliveRequest, frame) {}

KeepAliveResponsePacket::KeepAliveResponsePacket(std::uint64_t sequence)
    : Packet(kKeepAliveResponse, sequence) {}

KeepAliveResponsePacket::KeepAliveResponsePacket(const Frame& frame)
    : Packet(kKeepAliveResponse, frame) {}

// ---- Creation from a frame ------------------------------------------------

Packet* CreatePacket(const unsigned char* data, std::uint32_t size) {
  // The type sits at offset 4, behind the size, so at least five bytes are needed to look at it.
  // Longer but still incomplete frames pass here and are refused by Load.
  if (!data || size <= 4) return nullptr;
  const Frame frame{data, size};
  // The new object holds its own copy of the bytes, and the caller takes it over and must Release
  // it. Its fields are not usable until Load has succeeded. A type outside the known ones gives
  // null, not an exception.
  switch (data[4]) {
    case kHandshakeRequest: return new HandshakeRequestPacket(frame);
    case kHandshakeResponse: return new HandshakeResponsePacket(frame);
    case kAuthRequest: return new AuthRequestPacket(frame);
    case kAuthResponse: return new AuthResponsePacket(frame);
    case kDataRequest: return new DataRequestPacket(frame);
    case kDataResponse: return new DataResponsePacket(frame);
    case kSimpleData: return new SimpleDataPacket(frame);
    case kKeepAliveRequest: return new KeepAliveRequestPacket(frame);
    case kKeepAliveResponse: return new KeepAliveResponsePacket(frame);
    default: return nullptr;
  }
}

}  // namespace TRANSFERLIB
}  // namespace QVN
