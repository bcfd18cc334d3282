// Install actions and their execution conditions. An action has a forward step
// (Install) and a backward step (Uninstall) and remembers which of them Execute ran,
// so that Rollback can undo it. A condition says whether the action takes part in a
// forward run (CheckInstall) and in a removal (CheckRemove); each test is evaluated
// once and cached.
//
// Every class carries its own run-time class name ("class fwtoolAction"); GetName
// drops everything up to the first blank, so an inverted action is named
// "InvertAction<class fwtoolAction>".
#pragma once

#include <utility>

#include "instengine/action_result.h"
#include "instengine/plugin_data.h"

namespace setup {

extern const wstr kScopeInstallAction;  // "INSTALL_ACTION"

// The part of a run-time class name after its first blank (the whole name without one).
wstr NameFromClassName(const wstr& class_name);

class ExecutionCondition;

class InstallAction {
 public:
  explicit InstallAction(PluginData* context) : context(context) {}
  virtual ~InstallAction() = default;

  virtual ActionResult Install() = 0;
  virtual ActionResult Uninstall() = 0;
  virtual ActionResult Execute(ExecutionCondition* condition);
  virtual ActionResult Rollback();
  virtual wstr GetName();
  // "class " followed by the class's name.
  virtual wstr ClassName() const = 0;

  wstr name;
  wstr scope = kScopeInstallAction;
  int state = 0;  // 0 nothing, 1 Install completed, 2 Uninstall completed
  PluginData* context;
};

// Swaps the two steps of an action class.
template <typename T>
class InvertAction : public T {
 public:
  template <typename... A>
  explicit InvertAction(A&&... args) : T(std::forward<A>(args)...) {}
  ActionResult Install() override { return T::Uninstall(); }
  ActionResult Uninstall() override { return T::Install(); }
  wstr ClassName() const override { return u"class InvertAction<" + T::ClassName() + u">"; }
};

class ExecutionCondition {
 public:
  explicit ExecutionCondition(PluginData* context) : context(context) {}
  virtual ~ExecutionCondition() = default;
  virtual bool CheckInstall() = 0;
  virtual bool CheckRemove() = 0;
  virtual wstr ClassName() const = 0;

  // The cached tests (evaluated when the cache is unset or evaluateEachTime is set).
  bool InstallTest();
  bool RemoveTest();

  wstr name = u"EXECUTION_CONDITION";
  PluginData* context;
  bool evaluateEachTime = false;
  int installResult = -1;
  int removeResult = -1;
};

template <typename C>
class InvertCondition : public C {
 public:
  explicit InvertCondition(PluginData* context) : C(context) {}
  bool CheckInstall() override { return C::CheckRemove(); }
  bool CheckRemove() override { return C::CheckInstall(); }
  wstr ClassName() const override { return u"class InvertCondition<" + C::ClassName() + u">"; }
};

template <typename C>
class NotCondition : public C {
 public:
  explicit NotCondition(PluginData* context) : C(context) {}
  bool CheckInstall() override { return !C::CheckInstall(); }
  bool CheckRemove() override { return true; }
  wstr ClassName() const override { return u"class NotCondition<" + C::ClassName() + u">"; }
};

#define VXL_CONDITION(Name)                                             \
  class Name : public ExecutionCondition {                              \
   public:                                                              \
    explicit Name(PluginData* context) : ExecutionCondition(context) {} \
    bool CheckInstall() override;                                       \
    bool CheckRemove() override;                                        \
    wstr ClassName() const override { return u"class " #Name; }    \
  }

VXL_CONDITION(AlwaysCondition);
VXL_CONDITION(InstallOnlyCondition);
VXL_CONDITION(InstallOrRemoveCondition);
VXL_CONDITION(RunUpdaterCondition);
VXL_CONDITION(RemoveOldKvdDbCondition);
VXL_CONDITION(CheckOldSettingsCondition);

#undef VXL_CONDITION

}  // namespace setup
