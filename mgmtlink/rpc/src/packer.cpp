#include "mgmtlink/rpc/packer.h"

#include <stdexcept>

#include "mgmtlink/rpc/errors.h"

namespace cnx_data_pack_ns {

void pack7_policy::encode(length_type v, std::vector<std::uint8_t>* out) {
  if (v <= 127) {
    out->push_back(static_cast<std::uint8_t>(v));
    return;
  }
  while (v != 0) {
    std::uint8_t g = v & 0x7F;
    v >>= 7;
    out->push_back(v != 0 ? static_cast<std::uint8_t>(g | 0x80) : g);
  }
}

std::size_t pack7_policy::prefix_size(const std::deque<std::uint8_t>& bytes) {
  std::size_t n = bytes.size() < 8 ? bytes.size() : 8;
  for (std::size_t i = 0; i < n; ++i)
    if ((bytes[i] & 0x80) == 0) return i + 1;
  if (bytes.size() > 8) throw std::length_error("Block is too long for value of size");
  return 0;
}

pack7_policy::length_type pack7_policy::decode(const std::deque<std::uint8_t>& bytes, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size && i < 5; ++i) v |= static_cast<std::uint64_t>(bytes[i] & 0x7F) << (7 * i);
  return static_cast<length_type>(v);
}

void data_packer::pack_frame(const std::uint8_t* begin, const std::uint8_t* end) {
  const auto n = static_cast<std::uint32_t>(end - begin);
  pack7_policy::encode(n, &buffer);
  buffer.insert(buffer.end(), begin, end);
}

void data_unpacker::feed(const std::uint8_t* data, std::size_t length) {
  if (length) input_bytes.insert(input_bytes.end(), data, data + length);
}

void data_unpacker::clear() {
  expected_length = kNoLength;
  input_bytes.clear();
  ready_payloads.clear();
}

bool data_unpacker::next_length() {
  if (expected_length != kNoLength) return true;
  std::size_t size = pack7_policy::prefix_size(input_bytes);
  if (size == 0) return false;
  // A prefix of more than five bytes is never written: its value does not fit
  // 32 bits, so the stream cannot be trusted any further.
  if (size > 5 || (size == 5 && input_bytes[4] > 0x0F))
    throw std::length_error("Block is too long for value of size");
  std::uint32_t v = pack7_policy::decode(input_bytes, size);
  input_bytes.erase(input_bytes.begin(), input_bytes.begin() + static_cast<std::ptrdiff_t>(size));
  check_length(v);
  expected_length = v;
  return true;
}

void data_unpacker::process() {
  while (next_length()) {
    if (expected_length == 0) {
      ready_payloads.emplace_back();
      expected_length = kNoLength;
      continue;
    }
    if (expected_length > input_bytes.size()) return;
    auto end = input_bytes.begin() + static_cast<std::ptrdiff_t>(expected_length);
    ready_payloads.emplace_back(input_bytes.begin(), end);
    input_bytes.erase(input_bytes.begin(), end);
    expected_length = kNoLength;
  }
}

void data_unpacker::take_front(std::vector<std::uint8_t>* out) {
  *out = std::move(ready_payloads.front());
  ready_payloads.pop_front();
}

}  // namespace cnx_data_pack_ns

namespace cnx9_proto_ns {
namespace protocol {
namespace lowlevel {

void data_lowlevel_unpacker::check_length(std::uint32_t length) {
  if (length > max_length) throw errors::protocol_error_exception(90, "");
}

void simple_transport_packer::pack(const void* data, std::size_t length, bytes* out) {
  cnx_data_pack_ns::data_packer p;
  p.buffer.reserve(length + 5);
  const auto* b = static_cast<const std::uint8_t*>(data);
  p.pack_frame(b, b + length);
  out->swap(p.buffer);
}

void simple_transport_packer::unpack_one(const bytes& in, bytes* out) {
  std::lock_guard<std::mutex> g(lock);
  try {
    unpacker.feed(in.data(), in.size());
    unpacker.process();
  } catch (...) {
    unpacker.clear();
    throw;
  }
  if (!unpacker.ready_payloads.empty()) unpacker.take_front(out);
}

void simple_transport_packer::unpack(const void* data, std::size_t length, queue* out) {
  std::lock_guard<std::mutex> g(lock);
  try {
    unpacker.feed(static_cast<const std::uint8_t*>(data), length);
    unpacker.process();
  } catch (...) {
    // Nothing of a rejected stream stays behind.
    unpacker.clear();
    throw;
  }
  out->swap(unpacker.ready_payloads);
}

std::size_t simple_transport_packer::ready_count() {
  std::lock_guard<std::mutex> g(lock);
  return unpacker.ready_payloads.size();
}

std::size_t simple_transport_packer::buffered() {
  std::lock_guard<std::mutex> g(lock);
  return unpacker.input_bytes.size();
}

}  // namespace lowlevel
}  // namespace protocol
}  // namespace cnx9_proto_ns
