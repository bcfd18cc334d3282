// The pre-install checks ("module functions"), their list and its runner. A check is
// paired with an execution condition whose install-mode test decides whether it runs;
// the runner stops at the first check that fails or cancels the installation.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "instengine/action.h"

namespace setup {

extern const wstr kScopeModuleFunction;  // "MODULE_FUNCTION"

class ModuleFunction {
 public:
  explicit ModuleFunction(PluginData* context) : context(context) {}
  virtual ~ModuleFunction() = default;
  // An ActionStatus value.
  virtual int Action() = 0;
  virtual wstr GetName();
  virtual wstr ClassName() const = 0;

  wstr name;
  PluginData* context;
  wstr scope = kScopeModuleFunction;
};

struct ModuleFunctionList {
  explicit ModuleFunctionList(PluginData* context) : context(context) {}
  ~ModuleFunctionList();
  PluginData* context;
  std::vector<std::pair<std::unique_ptr<ModuleFunction>, std::unique_ptr<ExecutionCondition>>> pairs;
  bool built = false;
};

// Fills the list in its fixed order; false (and an empty list) when a class has no
// constructor in the class table.
bool BuildModuleFunctions(ModuleFunctionList* list);
// 0 all passed, 1 a check failed, 2 a check canceled the run by itself, 3 on the user's
// choice.
int RunModuleFunctions(ModuleFunctionList* list);
void ClearModuleFunctions(ModuleFunctionList* list);

}  // namespace setup
