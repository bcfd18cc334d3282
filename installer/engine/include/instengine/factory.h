// The one table of the installer's classes: action, condition and check class names
// mapped to their constructors. The action list and the check list name classes as
// data; a name without a constructor makes the list fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "instengine/action.h"

namespace setup {

class ModuleFunction;

using ActionMaker = std::function<std::unique_ptr<InstallAction>(PluginData*)>;
using ConditionMaker = std::function<std::unique_ptr<ExecutionCondition>(PluginData*)>;
using FunctionMaker = std::function<std::unique_ptr<ModuleFunction>(PluginData*)>;

class ClassFactory {
 public:
  struct Table {
    std::map<wstr, ActionMaker> actions;
    std::map<wstr, ConditionMaker> conditions;
    std::map<wstr, FunctionMaker> functions;
  };

  // The process-wide table; the conditions of the engine are in it from the start.
  static ClassFactory& Instance();

  void RegisterAction(const wstr& name, ActionMaker make);
  // Registers T as name and InvertAction<T> as "InvertAction<name>".
  template <typename T>
  void RegisterAction(const wstr& name) {
    RegisterAction(name, [](PluginData* c) { return std::unique_ptr<InstallAction>(new T(c)); });
    RegisterAction(u"InvertAction<" + name + u">",
                   [](PluginData* c) { return std::unique_ptr<InstallAction>(new InvertAction<T>(c)); });
  }
  void RegisterCondition(const wstr& name, ConditionMaker make);
  template <typename C>
  void RegisterCondition(const wstr& name) {
    RegisterCondition(name, [](PluginData* c) { return std::unique_ptr<ExecutionCondition>(new C(c)); });
  }
  void RegisterFunction(const wstr& name, FunctionMaker make);

  // Null when the name has no constructor.
  std::unique_ptr<InstallAction> MakeAction(const wstr& name, PluginData* context) const;
  std::unique_ptr<ExecutionCondition> MakeCondition(const wstr& name, PluginData* context) const;
  std::unique_ptr<ModuleFunction> MakeFunction(const wstr& name, PluginData* context) const;

  // The whole table, to be put back later (tests register their doubles in between).
  Table Save() const;
  void Restore(Table table);

 private:
  ClassFactory();
  mutable std::mutex mutex_;
  Table table_;
};

}  // namespace setup
