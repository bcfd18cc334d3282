#include "instengine/updater_run.h"

#include <climits>
#include <mutex>
#include <string_view>

#include "instengine/action.h"
#include "instutils/aegil.h"
#include "instutils/log.h"

namespace setup {

namespace {

const wstr& S() { return kScopeInstallAction; }

std::mutex g_executor_lock;
UpdaterExecutor g_executor;

int Execute(const wstr& path, const wstr& arguments, SetupUtils::IUpdaterCallback* callback) {
  UpdaterExecutor executor;
  {
    std::lock_guard<std::mutex> lock(g_executor_lock);
    executor = g_executor;
  }
  if (executor) return executor(path, arguments, callback);
  SetUpdaterProgressParser(ParseOutput);
  return ExecuteUpdater(path, arguments, callback);
}

bool StartsWith(const wstr& text, size_t begin, size_t end, const char16_t* marker) {
  size_t n = std::char_traits<char16_t>::length(marker);
  return end - begin >= n && text.compare(begin, n, marker) == 0;
}

// Searches the line only, not the rest of the block.
bool Contains(const wstr& text, size_t begin, size_t end, std::u16string_view what) {
  return std::u16string_view(text.data() + begin, end - begin).find(what) != std::u16string_view::npos;
}

// The C library's reading of a wide decimal number with a 32-bit long: leading blanks and
// a sign, digits up to the first other character, clamped to the 32-bit range, 0 when
// there is no number.
uint32_t ReadNumber(const wstr& text, size_t at, size_t end) {
  while (at < end && (text[at] == u' ' || (text[at] >= u'\t' && text[at] <= u'\r'))) ++at;
  bool negative = false;
  if (at < end && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  long long value = 0;
  for (; at < end && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    value = value * 10 + (text[at] - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

void SetUpdaterExecutor(UpdaterExecutor executor) {
  std::lock_guard<std::mutex> lock(g_executor_lock);
  g_executor = std::move(executor);
}

bool IsUpdaterSuccess(int code) { return code == 0 || code == 8 || code == 20; }

void ParseCounters(const wstr& line, UpdaterProgress* r) {
  const char16_t *kTotal, *kCurrent, *kSubTotal = nullptr, *kSubCurrent = nullptr;
  if (r->stage == 1) {
    kTotal = u"total_size=";
    kCurrent = u"total_downloaded_size=";
    kSubTotal = u"file_size=";
    kSubCurrent = u"file_downloaded_size=";
  } else {
    kTotal = u"components_total=";
    kCurrent = u"component_current=";
    if (r->stage == 2) {
      kSubTotal = u"total_steps=";
      kSubCurrent = u"current_step=";
    }
  }
  uint32_t total = 0, current = 0, sub_total = 0, sub_current = 0;
  size_t begin = 0;
  while (true) {
    size_t end = line.find(u';', begin);
    if (end == wstr::npos) end = line.size();
    auto take = [&](const char16_t* key, uint32_t* out) {
      if (key && StartsWith(line, begin, end, key))
        *out = ReadNumber(line, begin + std::char_traits<char16_t>::length(key), end);
    };
    take(kTotal, &total);
    take(kCurrent, &current);
    take(kSubTotal, &sub_total);
    take(kSubCurrent, &sub_current);
    if (end == line.size()) break;
    begin = end + 1;
  }
  if (total == 0 || current == 0) return;
  r->numbers[0] = current;
  r->numbers[1] = total;
  if (sub_total != 0 && sub_current != 0) {
    r->numbers[2] = sub_current;
    r->numbers[3] = sub_total;
  } else {
    r->numbers[2] = r->numbers[3] = 1;
  }
}

bool ParseOutput(const wstr& block, UpdaterProgress* r) {
  // Lines as [begin, end) ranges, from the last towards the first.
  size_t op_line = wstr::npos, counter_line = wstr::npos;
  size_t counter_begin = 0, counter_end = 0;
  size_t index = 0;
  int op = -1;
  size_t begin = 0;
  while (true) {
    size_t end = block.find(u'\n', begin);
    size_t stop = end == wstr::npos ? block.size() : end;
    int line_op = StartsWith(block, begin, stop, u"operation=update")           ? 2
                  : StartsWith(block, begin, stop, u"operation=post_update")    ? 3
                  : StartsWith(block, begin, stop, u"operation=download")       ? 1
                  : StartsWith(block, begin, stop, u"operation=prepare_download") ? 0
                                                                                 : -1;
    // The last of each kind wins.
    if (line_op >= 0) {
      op = line_op;
      op_line = index;
    }
    if (Contains(block, begin, stop, u"components_total=") || Contains(block, begin, stop, u"total_size=")) {
      counter_line = index;
      counter_begin = begin;
      counter_end = stop;
    }
    if (end == wstr::npos) break;
    begin = end + 1;
    ++index;
  }
  if (op >= 0) r->stage = op;
  if (counter_line != wstr::npos) {
    if (op_line != wstr::npos && op_line > counter_line) {
      r->numbers[0] = r->numbers[1] = r->numbers[2] = r->numbers[3] = 1;
    } else {
      ParseCounters(block.substr(counter_begin, counter_end - counter_begin), r);
    }
  }
  return true;
}

bool CheckCommandLineValues(const wstr& scope, const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                            const ProductSet& products, const UpdaterParams& params, const wstr& folder) {
  std::vector<std::pair<wstr, wstr>> values = {{u"updater path", updater},
                                               {u"repository folder", wrapper.repoPath},
                                               {u"zone version", wrapper.version},
                                               {u"zone revision", wrapper.revision},
                                               {u"store folder", folder}};
  for (const wstr& p : products) values.emplace_back(u"product name", p);
  for (auto& p : params) {
    values.emplace_back(u"parameter name", p.first);
    values.emplace_back(u"parameter " + p.first, p.second);
  }
  for (auto& v : values) {
    if (IsSafeCommandLineValue(v.second)) continue;
    Log(scope, LOG_ERROR, u"Refused the " + v.first + u" for the updater's command line: it holds a quote or a control character.");
    return false;
  }
  return true;
}

int RunAddProductCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                         const ProductSet& products, const wstr& store_folder) {
  ScopeTracer t(S(), u"RunAddProductCommand");
  if (!CheckCommandLineValues(S(), updater, wrapper, products, {}, store_folder)) return t.SetResult(888);
  wstr cmd = wrapper.GetAddProductCmd(wrapper.GetProductsXmlPath(), products, store_folder);
  Log(S(), LOG_INFO, u"addProductCmd = '" + cmd + u"'");
  SetupUtils::DefaultUpdaterCallback none;
  return t.SetResult(Execute(updater, cmd, &none));
}

int RunCleanComponentsCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                              const UpdaterParams& params, std::shared_ptr<SetupUtils::IUpdaterCallback> callback) {
  ScopeTracer t(S(), u"RunCleanComponentsCommand");
  if (!CheckCommandLineValues(S(), updater, wrapper, {}, params)) return t.SetResult(888);
  return t.SetResult(Execute(updater, wrapper.GetCleanComponentsCmd(params), callback.get()));
}

int RunInstallCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                      const ProductSet& products, const UpdaterParams& params,
                      std::shared_ptr<SetupUtils::IUpdaterCallback> callback) {
  ScopeTracer t(S(), u"RunInstallCommand");
  if (!CheckCommandLineValues(S(), updater, wrapper, products, params)) return t.SetResult(888);
  wstr cmd = wrapper.GetInstallCmd(products, params);
  Log(S(), LOG_INFO, u"installCmd = '" + cmd + u"'");
  return t.SetResult(Execute(updater, cmd, callback.get()));
}

int RunPostUpdateCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                         const ProductSet& products, const UpdaterParams& params,
                         std::shared_ptr<SetupUtils::IUpdaterCallback> callback) {
  ScopeTracer t(S(), u"RunPostUpdateCommand");
  if (!CheckCommandLineValues(S(), updater, wrapper, products, params)) return t.SetResult(888);
  wstr cmd = wrapper.GetPostUpdateCmd(products, params);
  Log(S(), LOG_INFO, u"postUpdateCmd = '" + cmd + u"'");
  return t.SetResult(Execute(updater, cmd, callback.get()));
}

int RunUninstallCommand(const wstr& updater, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                        const ProductSet& products, const UpdaterParams& params,
                        std::shared_ptr<SetupUtils::IUpdaterCallback> callback) {
  ScopeTracer t(S(), u"RunUninstallCommand");
  if (!CheckCommandLineValues(S(), updater, wrapper, products, params)) return t.SetResult(888);
  wstr cmd = wrapper.GetUninstallCmd(products, params);
  Log(S(), LOG_INFO, u"uninstallCmd = '" + cmd + u"'");
  return t.SetResult(Execute(updater, cmd, callback.get()));
}

int InstallProducts(const wstr& updater, const UpdaterParams& params, const updaterwrapper::UpdaterCmdWrapper& wrapper,
                    const ProductSet& products, std::shared_ptr<SetupUtils::IUpdaterCallback> callback,
                    const wstr& store_folder) {
  ScopeTracer t(S(), u"InstallProducts()");
  int code = RunAddProductCommand(updater, wrapper, products, store_folder);
  if (code == 20) {
    int clean;
    {
      AegilStateKeeper off(false);
      clean = RunCleanComponentsCommand(updater, wrapper, params, callback->CreateSubCallback(0, 50));
    }
    if (!IsUpdaterSuccess(clean)) {
      Log(S(), LOG_ERROR, u"Clean components command failed.");
      return t.SetResult(clean);
    }
  } else if (code != 0 && code != 8) {
    Log(S(), LOG_ERROR, u"Add-product command failed.");
    return t.SetResult(code);
  }
  code = RunInstallCommand(updater, wrapper, products, params, callback->CreateSubCallback(50, 100));
  if (!IsUpdaterSuccess(code)) Log(S(), LOG_ERROR, u"Install command failed.");
  return t.SetResult(code);
}

int UpdaterErrorToErrorCode(int exit_code) {
  switch (static_cast<uint32_t>(exit_code)) {
    case 0: case 6: case 7: case 8: case 19: case 20: return 0;
    case 2: return 902;
    case 3: return 904;
    case 4: return 906;
    case 9: return 912;
    case 10: return 914;
    case 11: return 916;
    case 12: return 918;
    case 13: return 908;
    case 15: return 910;
    default: return 900;
  }
}

ActionResult ActionResultByUpdaterError(int exit_code) {
  ScopeTracer t(S(), u"ActionResultByUpdaterError(" + IntToString(exit_code) + u")");
  if (IsUpdaterSuccess(exit_code)) return kCompletedResult;
  int code = UpdaterErrorToErrorCode(exit_code);
  Log(S(), LOG_INFO, u"errorCode = " + IntToString(code));
  return MakeFailedResult(code, u"ExecuteUpdater failed. exitCode = " + IntToString(exit_code));
}

}  // namespace setup
