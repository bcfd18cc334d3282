#include "adminconsole/groups/profilestable.h"

#include <vector>

#include <Wt/WStandardItemModel.h>

namespace ADMIN_WC {

void InitProfileColumns(Wt::WStandardItemModel* model) {
  int first = model->columnCount();
  model->insertColumns(first, 4);
  static const char* const kKeys[] = {"Profile", "Antispam", "Filtering", "Priority"};
  for (int c = 0; c < 4; ++c) model->setHeaderData(c, Wt::Horizontal, boost::any(Wt::WString::tr(kKeys[c])));
}

static void SetRow(Wt::WStandardItemModel* model, int row, const std::string& name, bool antispam, bool filtering,
                   std::int32_t priority) {
  model->setData(row, kProfileNameColumn, boost::any(Wt::WString::fromUTF8(name)), Wt::EditRole);
  model->setData(row, kAntispamColumn, boost::any(Wt::WString(antispam ? "+" : "-")), Wt::EditRole);
  model->setData(row, kFilteringColumn, boost::any(Wt::WString(filtering ? "+" : "-")), Wt::EditRole);
  model->setData(row, kPriorityColumn, boost::any(priority), Wt::EditRole);
}

bool FillProfilesModel(Wt::WStandardItemModel* model, SettingsAccess& store) {
  std::vector<std::string> names;
  // No profiles folder is an empty list (code 2); any other answer a failed read.
  const std::uint32_t listed = store.GetGroupsList(kProfilesPath, &names);
  if (listed == 2) return true;
  if (listed != 0) return false;
  for (const auto& name : names) {
    std::int32_t priority = 0;
    bool antispam = false, filtering = false;
    if (!store.GetSetting(PriorityPath(name), &priority)) return false;
    if (!store.GetSetting(ProfilePath(name) + "Antispam/AntispamEnable", &antispam)) return false;
    if (!store.GetSetting(ProfilePath(name) + "Filtering/FilteringEnable", &filtering)) return false;
    int row = model->rowCount();
    model->insertRow(row);
    SetRow(model, row, name, antispam, filtering, priority);
  }
  return true;
}

int FindProfileRow(const Wt::WStandardItemModel* model, const std::string& name) {
  if (model->rowCount() == 0) return -1;
  auto hits = model->match(model->index(0, kProfileNameColumn), Wt::EditRole,
                           boost::any(Wt::WString::fromUTF8(name)), 1,
                           Wt::MatchStringExactly | Wt::MatchCaseSensitive);
  return hits.empty() ? -1 : hits.front().row();
}

std::string ProfileNameAt(const Wt::WStandardItemModel* model, int row) {
  return Wt::asString(model->data(row, kProfileNameColumn, Wt::EditRole)).toUTF8();
}

std::int32_t ProfilePriorityAt(const Wt::WStandardItemModel* model, int row) {
  return static_cast<std::int32_t>(Wt::asNumber(model->data(row, kPriorityColumn, Wt::EditRole)));
}

void OnProfileCreated(Wt::WStandardItemModel* model, SettingsAccess& store, const std::string& name,
                      std::int32_t priority) {
  auto shown = [&](int column) {
    const int row = FindProfileRow(model, kDefaultProfile);
    return row >= 0 && Wt::asString(model->data(row, column, Wt::EditRole)).toUTF8() == "+";
  };
  bool antispam = false, filtering = false;
  if (!store.GetSetting(ProfilePath(name) + "Antispam/AntispamEnable", &antispam)) antispam = shown(kAntispamColumn);
  if (!store.GetSetting(ProfilePath(name) + "Filtering/FilteringEnable", &filtering))
    filtering = shown(kFilteringColumn);
  model->insertRow(0);
  SetRow(model, 0, name, antispam, filtering, priority);
}

void OnProfileRenamed(Wt::WStandardItemModel* model, const std::string& newName, const std::string& oldName) {
  int row = FindProfileRow(model, oldName);
  if (row < 0) return;
  model->setData(row, kProfileNameColumn, boost::any(Wt::WString::fromUTF8(newName)), Wt::EditRole);
}

void OnProfileRemoved(Wt::WStandardItemModel* model, const std::string& name) {
  int row = FindProfileRow(model, name);
  if (row < 0) return;
  for (int r = 0; r < row; ++r)
    model->setData(r, kPriorityColumn, boost::any(ProfilePriorityAt(model, r) - 1), Wt::EditRole);
  model->removeRow(row);
}

bool MoveProfile(Wt::WStandardItemModel* model, SettingsAccess& store, int row, bool up) {
  if (row < 0 || row >= model->rowCount()) return true;
  std::int32_t p = ProfilePriorityAt(model, row);
  if (p == (up ? 0 : 1)) return true;
  std::int32_t partner = up ? p + 1 : p - 1;
  bool ok = true;
  for (int i = 0; i < model->rowCount(); ++i) {
    if (ProfilePriorityAt(model, i) != partner) continue;
    std::string moved = ProfileNameAt(model, row), other = ProfileNameAt(model, i);
    if (store.SetSetting(PriorityPath(moved), partner) != 0) return false;
    if (store.SetSetting(PriorityPath(other), p) != 0) {
      // Two profiles never share a priority: the first write goes back.
      store.SetSetting(PriorityPath(moved), p);
      return false;
    }
    model->setData(i, kPriorityColumn, boost::any(p), Wt::EditRole);
    model->setData(row, kPriorityColumn, boost::any(partner), Wt::EditRole);
    break;
  }
  model->sort(kPriorityColumn, Wt::DescendingOrder);
  return ok;
}

}  // namespace ADMIN_WC
