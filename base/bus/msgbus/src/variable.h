// A variable of the store's tree with its cached value.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "entity_core.h"
#include "msgbus/msgbus.h"
#include "ref.h"
#include "value.h"

namespace QVN {
namespace MB {

class DataBaseManagerImpl;
class GroupImpl;

class VariableImpl : public Variable, public CRefCounter, public EntityCore {
 public:
  MB_REFCOUNTED
  VariableImpl(const std::string& name, const std::string& path, DataBaseManagerImpl* db, GroupImpl* parent)
      : EntityCore(2, name, path, db, parent) {}
  ~VariableImpl() override {
    if (value_) value_->Release();
  }
  int GetType() override { return 2; }
  const char* GetName() override { return name_.c_str(); }
  const char* GetPath() override { return path_.c_str(); }
  std::uint32_t AddListener(VariableEventsListener* listener) override;
  std::uint32_t RemoveListener(VariableEventsListener* listener) override;
  std::uint32_t GetValue(Value** out) override;

  IBase* Self() override { return static_cast<Variable*>(this); }
  void DropCachedValues() override;
  // Puts a new value in the cache and returns the old one (unset when none).
  ValueImpl* SwapValue(ValueImpl* value);
  // The cached value with a reference (null when none is cached).
  ValueImpl* CachedValue();
  // After the cache was dropped: the store's value, cached unless a newer one
  // came meanwhile, with a reference (null when the store gave no answer).
  ValueImpl* Reread();
  // Veto round of the variable and its groups up to the root.
  bool AskChanging(ValueImpl* value);
  // Delivery of a change (queue thread).
  void DeliverChange(ValueImpl* oldValue, ValueImpl* newValue);

 protected:
  void OnFinalRelease() override {}

 private:
  std::shared_mutex value_lock_;
  ValueImpl* value_ = nullptr;  // owned
};

}  // namespace MB
}  // namespace QVN
