// Frames on the agent pipe: a length prefix of 7-bit groups (least significant
// first, bit 7 set on every byte but the last), then that many payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace cnx_data_pack_ns {

// Lengths as unsigned 32-bit numbers, 7 bits per prefix byte.
struct pack7_policy {
  using length_type = std::uint32_t;
  static void encode(length_type v, std::vector<std::uint8_t>* out);
  // The size of the complete prefix at the front of the bytes, 0 when it is
  // still incomplete. Throws std::length_error when the first 8 bytes all carry
  // bit 7 and more are waiting.
  static std::size_t prefix_size(const std::deque<std::uint8_t>& bytes);
  static length_type decode(const std::deque<std::uint8_t>& bytes, std::size_t size);
};

class data_packer {
 public:
  virtual ~data_packer() = default;
  void pack_frame(const std::uint8_t* begin, const std::uint8_t* end);
  std::vector<std::uint8_t> buffer;
};

class data_unpacker {
 public:
  static constexpr std::uint32_t kNoLength = 0xFFFFFFFFu;
  virtual ~data_unpacker() = default;
  void feed(const std::uint8_t* data, std::size_t length);
  void process();
  void take_front(std::vector<std::uint8_t>* out);
  // Drops every partial frame (the connection is given up).
  void clear();
  std::uint32_t expected_length = kNoLength;
  std::deque<std::uint8_t> input_bytes;
  std::deque<std::vector<std::uint8_t>> ready_payloads;

 protected:
  virtual void check_length(std::uint32_t length) {}

 private:
  bool next_length();
};

}  // namespace cnx_data_pack_ns

namespace cnx9_proto_ns {
namespace protocol {
namespace lowlevel {

// Frame limit of the client's unpacker.
constexpr std::uint32_t kMaxFrame = 1048576;

class data_lowlevel_unpacker : public cnx_data_pack_ns::data_unpacker {
 public:
  explicit data_lowlevel_unpacker(std::uint32_t max) : max_length(max) {}
  std::uint32_t max_length;

 protected:
  // protocol_error_exception 90 for a length above the limit.
  void check_length(std::uint32_t length) override;
};

class transport_packer_interface {
 public:
  using bytes = std::vector<std::uint8_t>;
  using queue = std::deque<bytes>;
  virtual void pack(const void* data, std::size_t length, bytes* out) = 0;
  virtual void unpack_one(const bytes& in, bytes* out) = 0;
  void unpack(const bytes& in, queue* out) { unpack(in.empty() ? nullptr : in.data(), in.size(), out); }
  virtual void unpack(const void* data, std::size_t length, queue* out) = 0;
  virtual bool is_stream() const = 0;
  virtual std::size_t ready_count() = 0;
  virtual ~transport_packer_interface() = default;
};

// Errors of unpack: protocol_error_exception 90 (a length above the limit) and
// std::length_error "Block is too long for value of size" (a prefix that never
// ends). Either way the unpacker drops what it held of the stream: the caller
// ends the connection.
class simple_transport_packer : public transport_packer_interface {
 public:
  explicit simple_transport_packer(std::uint32_t max = kMaxFrame) : unpacker(max) {}
  void pack(const void* data, std::size_t length, bytes* out) override;
  void unpack_one(const bytes& in, bytes* out) override;
  using transport_packer_interface::unpack;
  void unpack(const void* data, std::size_t length, queue* out) override;
  bool is_stream() const override { return false; }
  std::size_t ready_count() override;
  // Bytes held for partial frames (tests, benchmarks).
  std::size_t buffered();

 private:
  data_lowlevel_unpacker unpacker;
  std::mutex lock;
};

}  // namespace lowlevel
}  // namespace protocol
}  // namespace cnx9_proto_ns
