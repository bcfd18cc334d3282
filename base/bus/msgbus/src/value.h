// A typed value of the store, as the bus hands it out and as the packets carry it.
#pragma once

#include <cstdint>
#include <string>

#include "kvd/packets.h"
#include "msgbus/msgbus.h"
#include "ref.h"

namespace QVN {
namespace MB {

class ValueImpl : public Value, public CRefCounter {
 public:
  MB_REFCOUNTED
  bool IsSet() override { return set_; }
  int GetType() override { return type_; }
  std::uint32_t GetInt32(std::int32_t* out) override;
  std::uint32_t GetUInt32(std::uint32_t* out) override;
  std::uint32_t GetInt64(std::int64_t* out) override;
  std::uint32_t GetUInt64(std::uint64_t* out) override;
  std::uint32_t GetFloat(float* out) override;
  std::uint32_t GetDouble(double* out) override;
  std::uint32_t GetBoolean(bool* out) override;
  std::uint32_t GetTime(std::uint64_t* out) override;
  std::uint32_t GetString(const char** out) override;
  std::uint32_t GetBinary(const char** data, std::uint32_t* size) override;
  std::uint32_t GetPassword(const char** out) override;

  void SetInt32(std::int32_t v) { i32_ = v; Mark(MB_INT32); }
  void SetUInt32(std::uint32_t v) { u32_ = v; Mark(MB_UINT32); }
  void SetInt64(std::int64_t v) { i64_ = v; Mark(MB_INT64); }
  void SetUInt64(std::uint64_t v) { u64_ = v; Mark(MB_UINT64); }
  void SetFloat(float v) { f_ = v; Mark(MB_FLOAT); }
  void SetDouble(double v) { d_ = v; Mark(MB_DOUBLE); }
  void SetBoolean(bool v) { b_ = v; Mark(MB_BOOLEAN); }
  void SetTime(std::uint64_t v) { t_ = v; Mark(MB_TIME); }
  void SetString(const std::string& v) { s_ = v; Mark(MB_STRING); }
  void SetBinary(const std::string& v) { bin_ = v; Mark(MB_BINARY); }
  void SetPassword(const std::string& v) { pw_ = v; Mark(MB_PASSWORD); }

  // The same type and the same value (two unset values are the same).
  bool SameAs(const ValueImpl& other) const;
  // Copies a packet's value section (false when it holds no value of 0-10).
  bool FromPacket(const KVD::ValuePacket& p);
  // Writes this value into a packet's value section (false when unset).
  bool ToPacket(KVD::ValuePacket& p) const;

 protected:
  void OnFinalRelease() override {}

 private:
  void Mark(int t) {
    type_ = t;
    set_ = true;
  }
  int type_ = MB_UNSET;
  bool set_ = false;
  std::int32_t i32_ = 0;
  std::uint32_t u32_ = 0;
  std::int64_t i64_ = 0;
  std::uint64_t u64_ = 0;
  float f_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::uint64_t t_ = 0;
  std::string s_, bin_, pw_;
};

}  // namespace MB
}  // namespace QVN
