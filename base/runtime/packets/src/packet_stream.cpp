/*
 * Codes numbers, booleans and strings as big-endian bytes on a PacketStream. All reading passes
 * through Take, which holds the one bounds check and refuses further reads once the stream is
 * marked as failed. The readers return false on failure and then leave their output argument as it
 * was. Of the writers just WriteString can refuse its input, and it does so before it adds a byte.
 */
#include "kvd/packet_stream.h"

#include <cstring>
#include <limits>

namespace QVN {
namespace KVD {

bool PacketStream::Get(void* out, size_t size) {
  const char* p = nullptr;
  if (!Take(size, p)) return false;
  // An empty read may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (size) std::memcpy(out, p, size);
  return true;
}

// Hands out a pointer into the stream's own bytes instead of a copy, so it must not be used after
// those bytes are gone.
bool PacketStream::Take(size_t size, const char*& out) {
  if (m_failed) return false;
  // Compared by subtraction, since m_pos + size could overflow for a huge size. With 10 bytes and
  // position 8, a size of 2 fits and 3 fails.
  if (size > m_size - m_pos) return Fail();
  out = m_data + m_pos;
  m_pos += size;
  return true;
}

namespace {

template <typename T>
void PutBigEndian(T value, PacketStream& stream) {
  unsigned char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Filled from the end, lowest byte first: 0x1234 puts 34 in bytes[1], then 12 in bytes[0].
    bytes[sizeof(T) - 1 - i] = static_cast<unsigned char>(value & 0xFF);
    value = static_cast<T>(value >> 8);
  }
  stream.Put(bytes, sizeof(T));
}

template <typename T>
bool GetBigEndian(PacketStream& stream, T& value) {
  const char* p = nullptr;
  if (!stream.Take(sizeof(T), p)) return false;
  T v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits
  // already gathered. The bytes 12 34 give 0x12, then 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<unsigned char>(p[i]));
  value = v;
  return true;
}

}  // namespace

void WriteUInt8(uint8_t value, PacketStream& stream) { stream.PutByte(value); }
void WriteUInt16(uint16_t value, PacketStream& stream) { PutBigEndian<uint16_t>(value, stream); }
void WriteUInt32(uint32_t value, PacketStream& stream) { PutBigEndian<uint32_t>(value, stream); }
void WriteUInt64(uint64_t value, PacketStream& stream) { PutBigEndian<uint64_t>(value, stream); }

void WriteFloat(float value, PacketStream& stream) {
  static_assert(sizeof(float) == 4, "IEEE-754 single precision expected");
  uint32_t bits;
  // Copies the bit pattern without converting the number: 1.0f becomes 0x3F800000 and is sent as
  // 3F 80 00 00.
  std::memcpy(&bits, &value, sizeof bits);
  WriteUInt32(bits, stream);
}

void WriteDouble(double value, PacketStream& stream) {
  static_assert(sizeof(double) == 8, "IEEE-754 double precision expected");
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteUInt64(bits, stream);
}

void WriteBoolean(bool value, PacketStream& stream) { stream.PutByte(value ? 1 : 0); }

// Layout: length, flag byte, bytes, and for text a zero that the length includes. As text, ab
// gives 00 00 00 03, 01, 61 62 00; otherwise 00 00 00 02, 00, 61 62.
bool WriteString(const std::string& value, PacketStream& stream, bool text) {
  const size_t n = value.size() + (text ? 1 : 0);
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  WriteUInt32(static_cast<uint32_t>(n), stream);
  stream.PutByte(text ? 1 : 0);
  stream.Put(value.data(), value.size());
  if (text) stream.PutByte(0);
  return true;
}

bool ReadUInt8(PacketStream& stream, uint8_t& value) { return stream.Get(&value, 1); }
bool ReadUInt16(PacketStream& stream, uint16_t& value) { return GetBigEndian(stream, value); }
bool ReadUInt32(PacketStream& stream, uint32_t& value) { return GetBigEndian(stream, value); }
bool ReadUInt64(PacketStream& stream, uint64_t& value) { return GetBigEndian(stream, value); }

bool ReadInt32(PacketStream& stream, int32_t& value) {
  uint32_t v;
  if (!ReadUInt32(stream, v)) return false;
  value = static_cast<int32_t>(v);
  return true;
}

bool ReadInt64(PacketStream& stream, int64_t& value) {
  uint64_t v;
  if (!ReadUInt64(stream, v)) return false;
  value = static_cast<int64_t>(v);
  return true;
}

bool ReadFloat(PacketStream& stream, float& value) {
  uint32_t bits;
  if (!ReadUInt32(stream, bits)) return false;
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

bool ReadDouble(PacketStream& stream, double& value) {
  uint64_t bits;
  if (!ReadUInt64(stream, bits)) return false;
  std::memcpy(&value, &bits, sizeof value);
  return true;
}

bool ReadBoolean(PacketStream& stream, bool& value) {
  uint8_t b;
  if (!ReadUInt8(stream, b)) return false;
  // A byte of 2 or more is malformed and fails the whole stream, not just this field.
  if (b > 1) return stream.Fail();
  value = b != 0;
  return true;
}

bool ReadByteInt(PacketStream& stream, int& value) {
  uint8_t b;
  if (!ReadUInt8(stream, b)) return false;
  value = b;
  return true;
}

bool ReadSignedByteInt(PacketStream& stream, int& value) {
  uint8_t b;
  if (!ReadUInt8(stream, b)) return false;
  // Bytes from 0x80 up become negative: 0xFF gives -1, where ReadByteInt would give 255.
  value = static_cast<int8_t>(b);
  return true;
}

bool ReadString(PacketStream& stream, std::string& value) {
  uint32_t n;
  uint8_t flag;
  if (!ReadUInt32(stream, n) || !ReadUInt8(stream, flag)) return false;
  // The length is checked against the bytes that are there before anything
  // is allocated.
  const char* p = nullptr;
  if (!stream.Take(n, p)) return false;
  if (flag != 0) {
    // Text needs its zero within the n bytes, so a length of 0 fails; even an empty text is
    // written with length 1. Bytes behind the first zero are dropped, but Take has already stepped
    // over them, so the next field is still found.
    const void* nul = n ? std::memchr(p, 0, n) : nullptr;
    if (!nul) return stream.Fail();
    value.assign(p, static_cast<size_t>(static_cast<const char*>(nul) - p));
  } else {
    value.assign(p, n);
  }
  return true;
}

}  // namespace KVD
}  // namespace QVN
