// Value records, result containers, name lists and the name rules of the
// statistics library.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "counters/statman.h"

namespace QVN {
namespace statman {

// Type name texts used in the library's messages.
const char* TypeName(int type);

// Manager and variable names: one or more of white space, ASCII letters and
// digits and @ _ < > & ! . [ ] ( ) - /. Setting names: the same without the
// underscore (the store joins variable and setting names with it).
bool IsValidName(const char* name);
bool IsValidSettingName(const char* name);

// One value record; copied by value.
class StatisticsValueImpl : public StatisticsValue {
 public:
  StatisticsValueImpl() = default;
  explicit StatisticsValueImpl(std::string name) : m_name(std::move(name)) {}
  StatisticsValueImpl(const StatisticsValueImpl&) = default;
  StatisticsValueImpl& operator=(const StatisticsValueImpl&) = default;

  const char* GetName() const override { return m_name.c_str(); }
  int GetType() const override { return m_kind; }
  std::int32_t GetInt32() const override { return m_int32; }
  std::int64_t GetInt64() const override { return m_int64; }
  std::uint32_t GetUInt32() const override { return m_uint32; }
  std::uint64_t GetUInt64() const override { return m_uint64; }
  float GetFloat() const override { return m_float; }
  double GetDouble() const override { return m_double; }
  bool GetBool() const override { return m_bool; }
  const char* GetString() const override { return m_string.c_str(); }

  void Set(std::int32_t v) { m_int32 = v; m_kind = QVN_DATA_TYPE_INT32; }
  void Set(std::int64_t v) { m_int64 = v; m_kind = QVN_DATA_TYPE_INT64; }
  void Set(std::uint32_t v) { m_uint32 = v; m_kind = QVN_DATA_TYPE_UINT32; }
  void Set(std::uint64_t v) { m_uint64 = v; m_kind = QVN_DATA_TYPE_UINT64; }
  void Set(float v) { m_float = v; m_kind = QVN_DATA_TYPE_FLOAT; }
  void Set(double v) { m_double = v; m_kind = QVN_DATA_TYPE_DOUBLE; }
  void Set(bool v) { m_bool = v; m_kind = QVN_DATA_TYPE_BOOL; }
  void SetString(const char* v) { m_string = v ? v : ""; m_kind = QVN_DATA_TYPE_STRING; }

 private:
  std::string m_name;
  std::int32_t m_int32 = 0;
  std::int64_t m_int64 = 0;
  std::uint32_t m_uint32 = 0;
  std::uint64_t m_uint64 = 0;
  float m_float = 0;
  double m_double = 0;
  bool m_bool = false;
  std::string m_string;
  int m_kind = QVN_DATA_TYPE_NONE;
};

// A copy of one setting's record and a reference to its variable, from the
// per-second step to the result thread.
class ResultContainer {
 public:
  ResultContainer(const StatisticsValueImpl& value, StatisticsVariable* variable)
      : m_value(value), m_variable(variable) {
    if (m_variable) m_variable->AddRef();
  }
  ~ResultContainer() {
    if (m_variable) m_variable->Release();
  }
  ResultContainer(const ResultContainer&) = delete;
  ResultContainer& operator=(const ResultContainer&) = delete;

  const StatisticsValueImpl& GetValue() const { return m_value; }
  StatisticsVariable* GetVariable() const { return m_variable; }

 private:
  StatisticsValueImpl m_value;
  StatisticsVariable* m_variable;
};

class StringListImpl : public StringList, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  const char* GetAt(std::uint32_t index) override {
    return index < m_items.size() ? m_items[index].c_str() : nullptr;
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(m_items.size()); }
  void Add(const std::string& item) { m_items.push_back(item); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::deque<std::string> m_items;
};

}  // namespace statman
}  // namespace QVN
