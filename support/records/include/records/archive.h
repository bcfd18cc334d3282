// The byte form of the scan-data records: a bounded little-endian reader and
// writer of the values the records hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace VXLCORE {

// A record archive that is short, inconsistent or otherwise unreadable.
class archive_error : public std::runtime_error {
 public:
  explicit archive_error(const std::string& what) : std::runtime_error(what) {}
};

class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::string& out) : out_(out) {}
  void PutU8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void PutU32(std::uint32_t v);
  void PutU64(std::uint64_t v);
  void Put(std::uint32_t v) { PutU32(v); }
  void Put(std::uint64_t v) { PutU64(v); }
  void Put(bool v) { PutU8(v ? 1 : 0); }
  void Put(const std::u16string& s);
  template <typename Enum, typename = std::enable_if_t<std::is_enum<Enum>::value>>
  void Put(Enum v) {
    PutU32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
  }

 private:
  std::string& out_;
};

// Reads from a byte range; never past its end and never allocates more than
// the remaining bytes can fill. Errors throw archive_error.
class ArchiveReader {
 public:
  ArchiveReader(const unsigned char* data, std::size_t size) : p_(data), end_(data + size) {}
  std::uint8_t GetU8();
  std::uint32_t GetU32();
  std::uint64_t GetU64();
  void Get(std::uint32_t& v) { v = GetU32(); }
  void Get(std::uint64_t& v) { v = GetU64(); }
  void Get(bool& v);
  void Get(std::u16string& s);
  template <typename Enum, typename = std::enable_if_t<std::is_enum<Enum>::value>>
  void Get(Enum& v) {
    v = static_cast<Enum>(static_cast<std::int32_t>(GetU32()));
  }
  std::size_t Remaining() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  void Need(std::size_t n) const;
  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace VXLCORE
