/*
 * Looks up directory names and GUIDs through a COM component and holds the editable state of one
 * group. A caller first sets the group name, then loads profiles and items from the settings
 * store, edits the set of shown texts, and finally writes it back. For directory groups the store
 * holds GUIDs while the set holds readable names, so storedOf_ remembers which GUIDs stand behind
 * a shown name. Public model methods that touch this state take lock_, shared for reading and
 * exclusive for changes. The first setting that could not be read is kept in failedRead_.
 */
#include "adminconsole/groups/groupmodel.h"

#include <mutex>

#include "com/bstr.h"
#include "com/object.h"
#include "profiles/ad_accessor.h"
#include "support/component_holder.h"
#include "support/hrx.h"
#include "win/utf8.h"

namespace ADMIN_WC {

namespace {

// Result of NameOfGuid when the call succeeded but the attribute is not a string; callers test for
// any nonzero value.
constexpr long kNotFound = static_cast<long>(0x8007070c);

// CoUninitialize must balance successful CoInitializeEx calls, and S_FALSE (already initialised)
// counts as one. A failure, such as a thread already in another apartment model, must not be
// balanced, hence the kept hr.
struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

// Owns one BSTR. The default form starts as null so that it can receive an out parameter;
// SysFreeString accepts null.
struct Bstr {
  BSTR b = nullptr;
  explicit Bstr(const std::string& utf8) : b(vxl::com::BstrFromString(vxl::FromUtf8(utf8))) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(b); }
};

}  // namespace

// ------------------------------------------------------------------ directory

long ComponentDirectory::NameOfGuid(const std::string& guid, std::string* name) {
  // Declared before the holder, so that it is destroyed after it and the component is released
  // while COM is still initialised.
  ComScope com;
  impl::CComponentPtrHolder<IVXLADAccessor> holder(CLSID_VXLADAccessor);
  VARIANT v;
  VariantInit(&v);
  long result = 0;
  try {
    IVXLADAccessor* a = holder.GetComponent();
    Bstr id(guid), attr("name");
    HRESULT hr = a->GetAttrByGUID(id.b, attr.b, &v);
    // S_FALSE is handed on as it is: it is no failure, yet it is nonzero, so DisplayOf treats it
    // as "no name". *name is written on full success alone.
    if (FAILED(hr))
      result = hr;
    else if (hr == S_FALSE || v.vt != VT_BSTR)
      result = hr == S_FALSE ? S_FALSE : kNotFound;
    else
      *name = vxl::ToUtf8(vxl::com::BstrToString(v.bstrVal));
  } catch (const HRXEx& e) {
    result = static_cast<HRESULT>(e);
  } catch (...) {
    result = E_FAIL;
  }
  // Reached on the exception paths too, as the catches above set result and do not return; it
  // frees the string held in v.
  VariantClear(&v);
  holder.ReleaseAll();
  return result;
}

long ComponentDirectory::GuidOfName(const std::string& name, std::string* guid) {
  ComScope com;
  impl::CComponentPtrHolder<IVXLADAccessor> holder(CLSID_VXLADAccessor);
  long result = 0;
  try {
    IVXLADAccessor* a = holder.GetComponent();
    Bstr key(name), out;
    HRESULT hr = a->GetObjectGUID(key.b, &out.b);
    result = hr;
    // Success codes other than S_OK are returned with *guid untouched, so a caller must compare
    // the result with 0 and not merely test for failure.
    if (hr == S_OK) *guid = vxl::ToUtf8(vxl::com::BstrToString(out.b));
  } catch (const HRXEx& e) {
    result = static_cast<HRESULT>(e);
  } catch (...) {
    result = E_FAIL;
  }
  holder.ReleaseAll();
  return result;
}

bool ComponentDirectory::IsGCAccessible() {
  ComScope com;
  impl::CComponentPtrHolder<IVXLADAccessor> holder(CLSID_VXLADAccessor);
  bool yes = false;
  try {
    VARIANT_BOOL b = VARIANT_FALSE;
    yes = SUCCEEDED(holder.GetComponent()->IsGCAccessible(&b)) && b == VARIANT_TRUE;
  } catch (...) {
    yes = false;
  }
  holder.ReleaseAll();
  return yes;
}

long ComponentDirectory::GroupList(std::vector<std::string>* names) {
  ComScope com;
  impl::CComponentPtrHolder<IVXLADAccessor> holder(CLSID_VXLADAccessor);
  long result = 0;
  try {
    Bstr out;
    HRESULT hr = holder.GetComponent()->GetGroupList(&out.b);
    // Unlike the two lookups above, any success code becomes 0 here, and the list is filled for
    // each of them.
    result = FAILED(hr) ? hr : 0;
    if (SUCCEEDED(hr)) *names = SplitItemList(vxl::ToUtf8(vxl::com::BstrToString(out.b)));
  } catch (const HRXEx& e) {
    result = static_cast<HRESULT>(e);
  } catch (...) {
    result = E_FAIL;
  }
  holder.ReleaseAll();
  return result;
}

// ------------------------------------------------------------------ model

GroupWidgetModel::GroupWidgetModel(const SettingsAccess& store, DirectoryNames* directory)
    : store_(store), directory_(directory) {}

// Must run before the two Init methods, since they build their store paths from groupName_. Items
// of the previous group are dropped together with their GUIDs.
void GroupWidgetModel::ChangeCurrentGroupName(const std::string& name) {
  std::unique_lock<std::shared_mutex> g(lock_);
  items_.clear();
  storedOf_.clear();
  groupName_ = name;
}

void GroupWidgetModel::InitProfileBoxData() {
  std::unique_lock<std::shared_mutex> g(lock_);
  std::vector<std::string> names;
  // Code 2 means that there is no profiles folder: it is neither a list nor a read failure. Other
  // nonzero codes are recorded, unless an earlier failure already is.
  const std::uint32_t listed = store_.GetGroupsList(kProfilesPath, &names);
  if (listed == 0) profileNames_ = std::move(names);
  else if (listed != 2 && failedRead_.empty()) failedRead_ = kProfilesPath;
  std::string profile;
  if (store_.GetSetting(GroupPath(groupName_) + "Profile", &profile)) currentProfile_ = profile;
  else if (failedRead_.empty()) failedRead_ = GroupPath(groupName_) + "Profile";
}

std::string GroupWidgetModel::FailedRead() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return failedRead_;
}

std::int32_t GroupWidgetModel::GetProfilesBoxSize() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return static_cast<std::int32_t>(profileNames_.size());
}

// Out-of-range indexes are clamped: with three names, -1 gives the first and 7 the last. An empty
// list gives an empty string.
std::string GroupWidgetModel::GetProfileBoxName(std::int32_t index) {
  std::shared_lock<std::shared_mutex> g(lock_);
  if (profileNames_.empty()) return {};
  if (index < 0) index = 0;
  if (static_cast<std::size_t>(index) >= profileNames_.size()) return profileNames_.back();
  return profileNames_[index];
}

std::string GroupWidgetModel::GetCurrentProfile() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return currentProfile_;
}

// A text that is not a listed profile, such as the blank entry the page adds, yields the profile
// read from the store, so saving does not replace it with a blank.
std::string GroupWidgetModel::ProfileForSave(const std::string& chosen) {
  std::shared_lock<std::shared_mutex> g(lock_);
  for (const auto& n : profileNames_)
    if (n == chosen) return chosen;
  return currentProfile_;
}

// Takes no lock itself: InitGroupBoxData calls it with lock_ held exclusively, and
// std::shared_mutex cannot be locked again by the same thread.
std::string GroupWidgetModel::DisplayOf(std::int32_t index, const std::string& stored) {
  if (index != kADListGroup || !directory_) return stored;
  std::string name;
  // A GUID that no longer resolves is shown as it is stored.
  if (directory_->NameOfGuid(stored, &name) != 0 || name.empty()) return stored;
  return name;
}

std::optional<std::string> GroupWidgetModel::InitGroupBoxData() {
  std::unique_lock<std::shared_mutex> g(lock_);
  std::optional<std::string> message;
  std::int32_t type = 0;
  if (!store_.GetSetting(GroupPath(groupName_) + "Type", &type)) {
    if (failedRead_.empty()) failedRead_ = GroupPath(groupName_) + "Type";
    return message;
  }
  std::int32_t index = WidgetIndexOf(type);
  // An unknown stored type is loaded as a plain list, and the returned message key lets the page
  // say so.
  if (index < 0) {
    message = "Unexpected group type GroupWidgetModel::InitGroupBoxData";
    index = kListGroup;
  }
  groupWidgetIndex_ = index;
  std::string list;
  if (!store_.GetSetting(GroupPath(groupName_) + "ItemList", &list)) {
    if (failedRead_.empty()) failedRead_ = GroupPath(groupName_) + "ItemList";
    return message;
  }
  // Repeats are dropped by stored text, not by shown name. Two GUIDs that both resolve to "Sales"
  // give one item, with both GUIDs kept under it.
  std::set<std::string> seen;
  for (auto& piece : SplitItemList(list)) {
    if (!seen.insert(piece).second) continue;
    std::string shown = DisplayOf(index, piece);
    items_.insert(shown);
    if (index == kADListGroup) storedOf_[shown].push_back(piece);
  }
  return message;
}

std::int32_t GroupWidgetModel::GetGroupWidgetIndex() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return groupWidgetIndex_;
}

void GroupWidgetModel::ChangeMIType(std::int32_t index) {
  std::unique_lock<std::shared_mutex> g(lock_);
  groupWidgetIndex_ = index;
}

std::vector<std::string> GroupWidgetModel::Items() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return {items_.begin(), items_.end()};
}

bool GroupWidgetModel::HasItems() {
  std::shared_lock<std::shared_mutex> g(lock_);
  return !items_.empty();
}

std::optional<std::vector<std::string>> GroupWidgetModel::ApplyFilter(const std::string& filter) {
  auto f = ItemFilter::Make(filter);
  if (!f) return std::nullopt;
  std::shared_lock<std::shared_mutex> g(lock_);
  return f->Apply(items_);
}

// A directory name added here gets no storedOf_ entry; OnSave therefore asks the directory for its
// GUID.
bool GroupWidgetModel::AddGroup(const std::string& item) {
  std::unique_lock<std::shared_mutex> g(lock_);
  return items_.insert(item).second;
}

void GroupWidgetModel::RemoveGroup(const std::string& item) {
  std::unique_lock<std::shared_mutex> g(lock_);
  items_.erase(item);
  storedOf_.erase(item);
}

void GroupWidgetModel::ClearGroupList() {
  std::unique_lock<std::shared_mutex> g(lock_);
  items_.clear();
  storedOf_.clear();
}

bool GroupWidgetModel::IsGCAccessible() { return directory_ && directory_->IsGCAccessible(); }

// Gathers everything to be stored before the first write, so a name that cannot be resolved leaves
// the store as it was.
bool GroupWidgetModel::OnSave(std::int32_t index, const std::string& profile, std::optional<std::string>* message) {
  std::unique_lock<std::shared_mutex> g(lock_);
  if (!store_.CanWrite()) return false;
  std::vector<std::string> stored;
  std::set<std::string> written;
  for (const auto& item : items_) {
    if (index != kADListGroup) {
      stored.push_back(item);
      continue;
    }
    auto kept = storedOf_.find(item);
    // Loaded items go back with their original GUIDs and need no lookup. This also keeps GUIDs
    // that no longer resolve and names shared by several GUIDs.
    if (kept != storedOf_.end()) {
      for (const auto& guid : kept->second)
        if (written.insert(guid).second) stored.push_back(guid);
      continue;
    }
    std::string guid;
    if (!directory_ || directory_->GuidOfName(item, &guid) != 0 || guid.empty()) return false;
    if (written.insert(guid).second) stored.push_back(guid);
  }
  std::int32_t type = StoredTypeOf(index);
  if (type < 0) {
    if (message) *message = "Unexpected group type GroupWidget::OnSave";
    type = 0;
  }
  const std::string path = GroupPath(groupName_);
  // The writes run in this order and stop at the first failure, so a false result can come after
  // the item list was already stored.
  if (store_.SetSetting(path + "ItemList", JoinItemList(stored)) != 0) return false;
  if (store_.SetSetting(path + "Profile", profile) != 0) return false;
  if (store_.SetSetting(path + "Type", type) != 0) return false;
  return true;
}

}  // namespace ADMIN_WC
