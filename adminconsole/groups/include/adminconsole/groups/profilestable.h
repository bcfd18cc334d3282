// The profiles page's table as data: one row per profile, four columns (name,
// anti-spam "+"/"-", filtering "+"/"-", priority), every cell under the edit
// role; row 0 holds the highest priority. The row updates keep an open page in
// step with the tree's operations; the arrows swap two priorities in the store.
#pragma once

#include <cstdint>
#include <string>

#include "adminconsole/groups/profilestore.h"

namespace Wt {
class WStandardItemModel;
}

namespace ADMIN_WC {

enum ProfileColumn { kProfileNameColumn = 0, kAntispamColumn = 1, kFilteringColumn = 2, kPriorityColumn = 3 };

// Appends the four columns after the model's present ones and sets the header
// texts of columns 0 to 3.
void InitProfileColumns(Wt::WStandardItemModel* model);

// Appends one row per listed profile (store order) until the first failed
// read; the rows added so far stay. False when something failed.
bool FillProfilesModel(Wt::WStandardItemModel* model, SettingsAccess& store);

// The first row, from the top, whose name is exactly this one (case-sensitive); -1 if none.
int FindProfileRow(const Wt::WStandardItemModel* model, const std::string& name);
std::string ProfileNameAt(const Wt::WStandardItemModel* model, int row);
std::int32_t ProfilePriorityAt(const Wt::WStandardItemModel* model, int row);

// A new profile's row, on top: its flags as the store holds them (a new profile is a copy of
// "Default"), or as the "Default" row shows them when the store cannot say.
void OnProfileCreated(Wt::WStandardItemModel* model, SettingsAccess& store, const std::string& name,
                      std::int32_t priority);
void OnProfileRenamed(Wt::WStandardItemModel* model, const std::string& newName, const std::string& oldName);
void OnProfileRemoved(Wt::WStandardItemModel* model, const std::string& name);

// Up (towards higher priorities) or down: the selected row's priority p is
// swapped with the first row holding p + 1 (p - 1) in the store and the table,
// then the table is sorted again. Nothing at all for up on priority 0 or down
// on priority 1. A failed second write puts the first one back. False when a
// write failed (table unchanged, not sorted).
bool MoveProfile(Wt::WStandardItemModel* model, SettingsAccess& store, int row, bool up);

}  // namespace ADMIN_WC
