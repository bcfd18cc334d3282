#include "adminconsole/policy/filterset.h"

#include <algorithm>
#include <set>

#include "confclient/confclient.h"

using namespace filtering;

namespace ADMIN_WC {

namespace {

constexpr std::uint32_t kNoSuchGroup = 2;

// Removes a group; one that is not there counts as removed.
void RemoveIfThere(CAppSettings& settings, const std::string& group, const char* key) {
  std::uint32_t rc = settings.RemoveGroup(group);
  if (rc != 0 && rc != kNoSuchGroup) throw FilterSaveError(key, group, rc);
}

}  // namespace

bool IsValidFilterName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

operand_ptr CombineEnabledFilters(const std::vector<ContentFilter>& filters) {
  operand_ptr combined;
  for (const auto& f : filters) {
    if (!f.enabled || !f.tree) continue;
    operand_ptr tree = f.tree->type == OPERAND_CONDITION ? f.tree : MakeSimpleCondition(OT_IS, f.tree);
    combined = combined ? MakeComplexCondition(combined, OT_OR, tree) : tree;
  }
  return combined;
}

void ReadFilters(CAppSettings& settings, const std::string& filteringPath, std::vector<ContentFilter>* out) {
  const std::string group = filteringPath + "/FilteringFilters/";
  std::vector<std::string> names;
  std::uint32_t rc = settings.GetGroupsList(group, &names);
  if (rc == kNoSuchGroup) return;
  if (rc != 0) throw std::runtime_error("Groups list can not be read. Path: " + group + "; RC = " + std::to_string(rc));
  // The store lists a folder's groups in no fixed order: the filters come by name, so that
  // the page shows them in the same order at every opening.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    ContentFilter f;
    f.name = name;
    f.tree = ReadOperand(settings, group + name);
    f.enabled = settings.GetSingleSetting(group + name + "/Enabled").GetBoolean();
    out->push_back(std::move(f));
  }
}

void WriteFilters(CAppSettings& settings, const std::string& filteringPath, const std::vector<ContentFilter>& filters) {
  const std::string group = filteringPath + "/FilteringFilters/";
  std::set<std::string> listed;
  for (const auto& f : filters) {
    if (!IsValidFilterName(f.name) || !f.tree || !listed.insert(f.name).second)
      throw std::runtime_error("Invalid filter name: " + f.name);
  }
  for (const auto& f : filters) {
    RemoveIfThere(settings, group + f.name + "/", "Cannot remove existing filters");
    WriteOperand(*f.tree, settings, group + f.name);
    settings.GetSingleSetting(group + f.name + "/Enabled").SetBoolean(f.enabled);
  }
  std::vector<std::string> stored;
  std::uint32_t rc = settings.GetGroupsList(group, &stored);
  if (rc != 0 && rc != kNoSuchGroup) throw FilterSaveError("Cannot remove existing filters", group, rc);
  for (const auto& name : stored)
    if (!listed.count(name)) RemoveIfThere(settings, group + name + "/", "Cannot remove existing filters");

  const std::string condition = filteringPath + "/FilteringCondition";
  RemoveIfThere(settings, condition + "/", "Cannot remove existing condition");
  if (operand_ptr combined = CombineEnabledFilters(filters))
    WriteOperand(*combined, settings, condition);
  else
    settings.GetSingleSetting(filteringPath + "/FilteringEnable").SetBoolean(false);
}

}  // namespace ADMIN_WC
