// Shared by the packet tests: an independent builder of expected wire bytes,
// a test security context and the table of every packet class.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/packets.h"

namespace kvdtest {

using namespace QVN::KVD;

// Builds wire bytes by hand, independently of the library's writers.
class Wire {
 public:
  Wire& u8(unsigned v) {
    s_.push_back(static_cast<char>(v & 0xFF));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& u32(uint32_t v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
  Wire& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Wire& text(const std::string& t) {
    u32(static_cast<uint32_t>(t.size() + 1)).u8(1);
    s_ += t;
    return u8(0);
  }
  Wire& bytes(const std::string& b) {
    u32(static_cast<uint32_t>(b.size())).u8(0);
    s_ += b;
    return *this;
  }
  Wire& raw(const std::string& r) {
    s_ += r;
    return *this;
  }
  operator std::string() const { return s_; }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// Reversible test "encryption": a marker in front and the bytes reversed.
// Decrypt refuses anything without the marker.
class TestSecurityContext : public PacketSecurityContext {
 public:
  uint32_t Encrypt(std::string& data) override {
    ++encrypts;
    if (failEncrypt) return 6;
    data = "ENC:" + std::string(data.rbegin(), data.rend());
    return 0;
  }
  uint32_t Decrypt(std::string& data) override {
    ++decrypts;
    if (failDecrypt || data.compare(0, 4, "ENC:") != 0) return 6;
    data = std::string(data.rbegin(), data.rend() - 4);
    return 0;
  }
  static std::string Cipher(const std::string& plain) { return "ENC:" + std::string(plain.rbegin(), plain.rend()); }

  bool failEncrypt = false;
  bool failDecrypt = false;
  int encrypts = 0;
  int decrypts = 0;
};

struct PacketCase {
  std::string name;
  std::function<Packet*(PacketSecurityContext*)> make;
  std::string wire;
  std::function<void(Packet*)> check;  // checks the fields of a packet read back
};

std::vector<PacketCase> AllPacketCases();
inline void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

// Releases a packet at scope end.
struct PacketRef {
  explicit PacketRef(Packet* p = nullptr) : p(p) {}
  ~PacketRef() {
    if (p) p->Release();
  }
  PacketRef(const PacketRef&) = delete;
  PacketRef& operator=(const PacketRef&) = delete;
  Packet* get() const { return p; }
  Packet* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
  Packet* p;
};

std::string Hex(const std::string& bytes);

}  // namespace kvdtest
