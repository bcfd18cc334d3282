// Byte encoding of the store protocol: a growable write buffer, a bounded
// reader over received bytes, and the integer, float and string helpers that
// every store packet uses.
//
// All integers are big-endian. A string is a 32-bit length n, a flag byte and
// n bytes: flag 1 for text (the characters and a terminating NUL, which n
// counts), flag 0 for raw bytes.
//
// Reading never goes past the end of the bytes: a read that lacks bytes, a
// string length that the remaining bytes cannot satisfy, a text without its
// terminating NUL or a Boolean byte other than 0 and 1 marks the stream as
// failed, and every later read on a failed stream fails too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QVN {
namespace KVD {

class PacketStream {
 public:
  // An empty stream to write into.
  PacketStream() = default;
  PacketStream(const PacketStream&) = delete;
  PacketStream& operator=(const PacketStream&) = delete;

  // ---- writing ----
  void Put(const void* data, size_t size) { m_buffer.append(static_cast<const char*>(data), size); }
  void PutByte(uint8_t b) { m_buffer.push_back(static_cast<char>(b)); }
  // The bytes written so far.
  const std::string& Buffer() const { return m_buffer; }
  void ClearBuffer() { m_buffer.clear(); }

  // ---- reading ----
  // Reads from the caller's bytes, which must stay valid until Detach.
  void Attach(const void* data, size_t size) {
    m_data = static_cast<const char*>(data);
    m_size = size;
    m_pos = 0;
    m_failed = false;
  }
  // Forgets the bytes being read.
  void Detach() {
    m_data = nullptr;
    m_size = 0;
    m_pos = 0;
  }
  size_t Remaining() const { return m_size - m_pos; }
  size_t Position() const { return m_pos; }
  // Steps back (or on) to a position read before; one past the bytes is ignored.
  void Seek(size_t pos) {
    if (pos <= m_size) m_pos = pos;
  }
  bool Ok() const { return !m_failed; }
  bool Failed() const { return m_failed; }
  // Marks the read as failed; always returns false.
  bool Fail() {
    m_failed = true;
    return false;
  }
  // Copies the next size bytes out, or fails when fewer remain.
  bool Get(void* out, size_t size);
  // Points at the next size bytes and steps over them, or fails.
  bool Take(size_t size, const char*& out);

 private:
  std::string m_buffer;
  const char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_pos = 0;
  bool m_failed = false;
};

// ---- writers ----
void WriteUInt8(uint8_t value, PacketStream& stream);
void WriteUInt16(uint16_t value, PacketStream& stream);
void WriteUInt32(uint32_t value, PacketStream& stream);
void WriteUInt64(uint64_t value, PacketStream& stream);
void WriteFloat(float value, PacketStream& stream);
void WriteDouble(double value, PacketStream& stream);
void WriteBoolean(bool value, PacketStream& stream);
// text: flag 1, the characters and a NUL (n = size + 1); otherwise flag 0 and
// the bytes as they are. Fails (returns false, writes nothing) when the length
// does not fit the 32-bit field.
bool WriteString(const std::string& value, PacketStream& stream, bool text);

// ---- readers: each returns false (and marks the stream failed) on bad input ----
bool ReadUInt8(PacketStream& stream, uint8_t& value);
bool ReadUInt16(PacketStream& stream, uint16_t& value);
bool ReadUInt32(PacketStream& stream, uint32_t& value);
bool ReadUInt64(PacketStream& stream, uint64_t& value);
bool ReadInt32(PacketStream& stream, int32_t& value);
bool ReadInt64(PacketStream& stream, int64_t& value);
bool ReadFloat(PacketStream& stream, float& value);
bool ReadDouble(PacketStream& stream, double& value);
// A Boolean byte must be 0 or 1.
bool ReadBoolean(PacketStream& stream, bool& value);
// One byte into an int (small enumerations: type codes, results,
// version parts).
bool ReadByteInt(PacketStream& stream, int& value);
// One byte as a signed value (-128..127): trace levels, which go down to the
// audit level -3.
bool ReadSignedByteInt(PacketStream& stream, int& value);
// Either string form. Flag non-zero: the bytes before the NUL, which must be
// among the n bytes; flag 0: all n bytes, NULs included.
bool ReadString(PacketStream& stream, std::string& value);
// The smallest number of bytes one string takes on the wire.
constexpr size_t kMinStringSize = 5;

}  // namespace KVD
}  // namespace QVN
