// In-memory groups, variables and values of the bus, for the table tests of the
// start/stop manager's decisions (the store and the bus are tested with the real
// programs elsewhere).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "msgbus/msgbus.h"

namespace ssmtest {

// Reference counting for the fakes. An object starts with one reference, owned by whoever created
// it, and deletes itself when the last is released, so it must live on the heap. The count is a
// plain integer, not meant for use from several threads at once.
template <class Base>
class Counted : public Base {
 public:
  std::uint32_t AddRef() override { return ++count_; }
  std::uint32_t Release() override {
    // Kept in a local because count_ is gone after the delete.
    const std::uint32_t n = --count_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::uint32_t count_ = 1;
};

// Holds one type tag and one field for each supported type. A getter answers only for the exact
// type and otherwise returns 5, leaving the output untouched: Int32(1) read through GetUInt32
// gives 5, with no conversion.
class FakeValue : public Counted<QVN::MB::Value> {
 public:
  static FakeValue* Unset() { return new FakeValue(); }
  static FakeValue* Bool(bool b) { auto* v = new FakeValue(); v->type_ = QVN::MB::MB_BOOLEAN; v->b_ = b; return v; }
  static FakeValue* Int32(std::int32_t n) { auto* v = new FakeValue(); v->type_ = QVN::MB::MB_INT32; v->i_ = n; return v; }
  static FakeValue* UInt32(std::uint32_t n) { auto* v = new FakeValue(); v->type_ = QVN::MB::MB_UINT32; v->u_ = n; return v; }
  static FakeValue* String(const std::string& s) { auto* v = new FakeValue(); v->type_ = QVN::MB::MB_STRING; v->s_ = s; return v; }

  bool IsSet() override { return type_ != QVN::MB::MB_UNSET; }
  int GetType() override { return type_; }
  std::uint32_t GetInt32(std::int32_t* o) override { return Get(QVN::MB::MB_INT32, o, i_); }
  std::uint32_t GetUInt32(std::uint32_t* o) override { return Get(QVN::MB::MB_UINT32, o, u_); }
  std::uint32_t GetInt64(std::int64_t*) override { return 5; }
  std::uint32_t GetUInt64(std::uint64_t*) override { return 5; }
  std::uint32_t GetFloat(float*) override { return 5; }
  std::uint32_t GetDouble(double*) override { return 5; }
  std::uint32_t GetBoolean(bool* o) override { return Get(QVN::MB::MB_BOOLEAN, o, b_); }
  std::uint32_t GetTime(std::uint64_t*) override { return 5; }
  // The pointer belongs to the value and is valid only while the caller holds a reference to it.
  std::uint32_t GetString(const char** o) override {
    if (type_ != QVN::MB::MB_STRING) return 5;
    *o = s_.c_str();
    return 0;
  }
  std::uint32_t GetBinary(const char**, std::uint32_t*) override { return 5; }
  std::uint32_t GetPassword(const char**) override { return 5; }

 private:
  template <class T>
  std::uint32_t Get(int type, T* out, T v) {
    if (type_ != type) return 5;
    *out = v;
    return 0;
  }
  int type_ = QVN::MB::MB_UNSET;
  bool b_ = false;
  std::int32_t i_ = 0;
  std::uint32_t u_ = 0;
  std::string s_;
};

class FakeVariable : public Counted<QVN::MB::Variable> {
 public:
  FakeVariable(const std::string& name, const std::string& path) : name_(name), path_(path) {}
  ~FakeVariable() override {
    if (value_) value_->Release();
  }
  // Takes over the caller's reference, so Set(FakeValue::Bool(true)) needs no Release afterwards.
  // After Set(nullptr) the next GetValue makes an unset value.
  void Set(FakeValue* v) {
    if (value_) value_->Release();
    value_ = v;
  }
  int GetType() override { return 2; }
  const char* GetName() override { return name_.c_str(); }
  const char* GetPath() override { return path_.c_str(); }
  // Variable listeners are accepted but not recorded, unlike those of a group.
  std::uint32_t AddListener(QVN::MB::VariableEventsListener*) override { return 0; }
  std::uint32_t RemoveListener(QVN::MB::VariableEventsListener*) override { return 0; }
  std::uint32_t GetValue(QVN::MB::Value** out) override {
    // A variable that was never set yields an unset value, not null. The caller gets its own
    // reference, so the value it read outlives a later Set.
    if (!value_) value_ = FakeValue::Unset();
    value_->AddRef();
    *out = value_;
    return 0;
  }

 private:
  std::string name_, path_;
  FakeValue* value_ = nullptr;
};

// A tree that grows on demand: asking for an unknown name creates it. The group owns one reference
// to each child and releases it at its end, so a child held elsewhere survives its parent.
class FakeGroup : public Counted<QVN::MB::Group> {
 public:
  FakeGroup(const std::string& name, const std::string& path) : name_(name), path_(path) {}
  ~FakeGroup() override {
    for (auto& e : groups_) e.second->Release();
    for (auto& e : variables_) e.second->Release();
  }
  // Names that GetGroup or GetVariable refuse with result 1.
  std::set<std::string> refused;
  // Borrowed pointers, recorded for inspection; nothing in this class calls them. As a set it
  // keeps a listener added twice once, and one removal drops it.
  std::set<QVN::MB::GroupEventsListener*> listeners;

  // Returns a borrowed pointer and ignores refused, so a test can prepare a child that GetGroup
  // will refuse. Paths of groups end in a slash: below "/App/", Child("SSM") has the path
  // "/App/SSM/" and its Var("Run") "/App/SSM/Run".
  FakeGroup* Child(const std::string& name) {
    // The map inserts a null pointer for a new name; g refers to that slot, so the assignment
    // below stores the new group.
    auto& g = groups_[name];
    if (!g) g = new FakeGroup(name, path_ + name + "/");
    return g;
  }
  FakeVariable* Var(const std::string& name) {
    auto& v = variables_[name];
    if (!v) v = new FakeVariable(name, path_ + name);
    return v;
  }
  int GetType() override { return 1; }
  const char* GetName() override { return name_.c_str(); }
  const char* GetPath() override { return path_.c_str(); }
  std::uint32_t AddListener(QVN::MB::GroupEventsListener* l) override {
    listeners.insert(l);
    return 0;
  }
  std::uint32_t RemoveListener(QVN::MB::GroupEventsListener* l) override {
    listeners.erase(l);
    return 0;
  }
  std::uint32_t GetGroup(const char* name, QVN::MB::Group** out) override {
    // Checked before Child, so a refused name is not created and the output stays as it was. The
    // same set serves variables: a name in it is refused as both.
    if (refused.count(name)) return 1;
    FakeGroup* g = Child(name);
    // The caller's own reference, on top of the one the group keeps.
    g->AddRef();
    *out = g;
    return 0;
  }
  std::uint32_t GetGroupsList(QVN::MB::StringList**) override { return 6; }
  std::uint32_t GetVariable(const char* name, QVN::MB::Variable** out) override {
    if (refused.count(name)) return 1;
    FakeVariable* v = Var(name);
    v->AddRef();
    *out = v;
    return 0;
  }
  std::uint32_t GetStatisticsVariable(const char*, int, QVN::statman::StatisticsVariable**) override { return 1; }

 private:
  std::string name_, path_;
  std::map<std::string, FakeGroup*> groups_;
  std::map<std::string, FakeVariable*> variables_;
};

}  // namespace ssmtest
