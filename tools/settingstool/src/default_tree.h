// The built-in default settings tree: every variable with its full path,
// value type and value, in the order of writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace settingstool {

// How a default is written. Narrow and wide strings reach the store as the
// same UTF-8 bytes; the kinds are kept apart as the tree lists them.
enum class DefaultKind { Int32, UInt32, Boolean, NarrowString, WideString };

struct DefaultSetting {
  std::string path;  // "/" + application code + "/" + groups + "/" + variable
  DefaultKind kind;
  std::int64_t number;  // Int32, UInt32, Boolean (0 or 1)
  std::string text;     // strings
};

// The tree below the given application codes.
std::vector<DefaultSetting> BuildDefaultTree(const std::string& agentApp, const std::string& queueApp);
// The tree below "VXLScanAgentTest_1.0" and "VexlorRequestsQueue_1.0", built once.
const std::vector<DefaultSetting>& DefaultTree();

// Writes every row through settings.GetSingleSetting(path) and the setter of
// its kind. The first exception ends the tree and is passed on.
template <class Settings>
void WriteTree(Settings& settings, const std::vector<DefaultSetting>& rows) {
  for (const DefaultSetting& row : rows) {
    auto setting = settings.GetSingleSetting(row.path);
    switch (row.kind) {
      case DefaultKind::Int32: setting.SetInt32(static_cast<std::int32_t>(row.number)); break;
      case DefaultKind::UInt32: setting.SetUInt32(static_cast<std::uint32_t>(row.number)); break;
      case DefaultKind::Boolean: setting.SetBoolean(row.number != 0); break;
      case DefaultKind::NarrowString:
      case DefaultKind::WideString: setting.SetString(row.text); break;
    }
  }
}

}  // namespace settingstool
