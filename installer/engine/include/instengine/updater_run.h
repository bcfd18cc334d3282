// Running updater command lines: the five runners, the product installation sequence,
// the parser of the updater's progress output and the mapping of its exit codes to
// action results.
#pragma once

#include <functional>
#include <memory>

#include "instengine/action_result.h"
#include "instengine/updater_cmd.h"
#include "instutils/updater.h"

namespace setup {

// Runs "<path>" <arguments> and answers the exit code (ExecuteUpdater with the parser
// below unless replaced).
using UpdaterExecutor = std::function<int(const wstr& path, const wstr& arguments, SetupUtils::IUpdaterCallback*)>;
void SetUpdaterExecutor(UpdaterExecutor executor);  // empty: the real runner

// One block of the updater's output; always true.
bool ParseOutput(const wstr& block, UpdaterProgress* record);
// One counter line, with the keys of the record's operation.
void ParseCounters(const wstr& line, UpdaterProgress* record);

// 0, 8 and 20 count as success.
bool IsUpdaterSuccess(int code);

// Each answers the updater's exit code; a value that may not stand in a command line
// (see IsSafeCommandLineValue) starts nothing and answers 888.
int RunAddProductCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                         const ProductSet& products, const wstr& store_folder);
int RunCleanComponentsCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                              const UpdaterParams& params, std::shared_ptr<SetupUtils::IUpdaterCallback> callback);
int RunInstallCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                      const ProductSet& products, const UpdaterParams& params,
                      std::shared_ptr<SetupUtils::IUpdaterCallback> callback);
int RunPostUpdateCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                         const ProductSet& products, const UpdaterParams& params,
                         std::shared_ptr<SetupUtils::IUpdaterCallback> callback);
int RunUninstallCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                        const ProductSet& products, const UpdaterParams& params,
                        std::shared_ptr<SetupUtils::IUpdaterCallback> callback);

int InstallProducts(const wstr& updater, const UpdaterParams& params, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                    const ProductSet& products, std::shared_ptr<SetupUtils::IUpdaterCallback> callback,
                    const wstr& store_folder);

int UpdaterErrorToErrorCode(int exit_code);
ActionResult ActionResultByUpdaterError(int exit_code);

// True when every value a command line would carry is safe; otherwise logs the refusal.
bool CheckCommandLineValues(const wstr& scope, const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                            const ProductSet& products, const UpdaterParams& params, const wstr& folder = wstr());

}  // namespace setup
