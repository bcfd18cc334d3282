// What the policy pages share: the store paths of a profile's settings, the record of a
// page's reads and of its writes, and the check of typed text before it is written.
#pragma once
#include <Wt/WWidget.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "adminconsole/console.h"
#include "win/utf8.h"

namespace ADMIN_WC {

// The application whose settings the policy pages edit.
inline const char* const kScanServiceApp = "VexlorScanSrv_1.0";

// "/VexlorScanSrv_1.0/Application Settings/Profiles/<profile><group><name>".
std::string ProfileSettingPath(const std::string& profile, const std::string& group, const std::string& name);
// "/VexlorScanSrv_1.0/Application Settings/Notifications/<name>".
std::string NotificationSettingPath(const std::string& name);

// The values a page read at its load, by path: a save writes only the values that differ
// from them, so that an unchanged value keeps its stored form and its attributes. Before a
// value is written, the store's value is read again: one that changed since the page read
// it (another session saved meanwhile) is not written over but kept as a conflict, which
// the page shows after its save.
class LoadedValues {
 public:
  template <class T>
  void Keep(const std::string& path, const T& value) {
    values_[path] = Form(value);
    stored_.erase(path);
  }
  // The stored form of a value the page keeps in another form (an action of no choice, a
  // list shown in its own order): what the store must still hold for a save to write it.
  template <class T>
  void KeepStored(const std::string& path, const T& value) { stored_[path] = Form(value); }
  template <class T>
  bool Same(const std::string& path, const T& value) const {
    auto it = values_.find(path);
    return it != values_.end() && it->second == Form(value);
  }
  bool Has(const std::string& path) const { return values_.count(path) != 0; }
  // True when the store's value now is the one the page read (or the one it would write).
  template <class T, class U>
  bool Unchanged(const std::string& path, const T& now, const U& value) const {
    auto it = stored_.find(path);
    const std::string& read = it != stored_.end() ? it->second : values_.at(path);
    return read == Form(now) || Form(now) == Form(value);
  }
  void Conflict(const std::string& path) { conflicts_.push_back(path); }
  // The paths a save left unwritten because the store's value changed; cleared by the call.
  std::vector<std::string> TakeConflicts() {
    std::vector<std::string> out;
    out.swap(conflicts_);
    return out;
  }
  void Clear() {
    values_.clear();
    stored_.clear();
    conflicts_.clear();
  }

 private:
  static std::string Form(const std::string& v) { return "s" + v; }
  static std::string Form(const char* v) { return "s" + std::string(v); }
  static std::string Form(const std::u16string& v) { return "w" + std::string(v.begin(), v.end()); }
  static std::string Form(bool v) { return v ? "b1" : "b0"; }
  template <class N>
  static std::string Form(N v) { return "n" + std::to_string(v); }
  std::map<std::string, std::string> values_;
  std::map<std::string, std::string> stored_;
  std::vector<std::string> conflicts_;
};

// The reads of a page's load: the first that fails is kept, the later ones are not tried.
// With a record, every value read is kept in it.
class ReadRun {
 public:
  explicit ReadRun(MSSettingsClient& client, LoadedValues* loaded = nullptr) : client_(client), loaded_(loaded) {}
  template <class T>
  bool Get(const std::string& path, T* value) {
    if (!failed_.empty()) return false;
    if (client_.GetSetting(path, value)) {
      if (loaded_) loaded_->Keep(path, *value);
      return true;
    }
    failed_ = path;
    return false;
  }
  bool ok() const { return failed_.empty(); }
  const std::string& failedPath() const { return failed_; }

 private:
  MSSettingsClient& client_;
  LoadedValues* loaded_;
  std::string failed_;
};

// The writes of a save: the first that fails is kept with the store's code, the later
// ones are not tried. With a record, a value the page read unchanged is not written, and
// every value written becomes the record's.
class WriteRun {
 public:
  explicit WriteRun(MSSettingsClient& client, LoadedValues* loaded = nullptr) : client_(client), loaded_(loaded) {}
  template <class T>
  bool Set(const std::string& path, const T& value) {
    if (rc_ != 0) return false;
    if (loaded_ && loaded_->Same(path, value)) return true;
    if (loaded_ && loaded_->Has(path)) {
      // A value another session changed since the load is left as it is. A value that
      // cannot be read now is written: the write's own answer tells what went wrong.
      using Stored = std::conditional_t<std::is_same_v<std::decay_t<T>, const char*>, std::string, T>;
      Stored now{};
      if (client_.GetSetting(path, &now) && !loaded_->Unchanged(path, now, value)) {
        loaded_->Conflict(path);
        return true;
      }
    }
    rc_ = client_.SetSetting(path, value);
    if (rc_ != 0) failed_ = path;
    else if (loaded_) loaded_->Keep(path, value);
    return rc_ == 0;
  }
  bool ok() const { return rc_ == 0; }
  std::uint32_t code() const { return rc_; }
  const std::string& failedPath() const { return failed_; }

 private:
  MSSettingsClient& client_;
  LoadedValues* loaded_;
  std::uint32_t rc_ = 0;
  std::string failed_;
};

// One value of a save through the pages' settings writer (CAppSettings): written only when
// it differs from what the page loaded, and the load's record follows a write that
// succeeded, so that an untouched value keeps its stored form and its attributes.
// A value another session changed since the load is not written (see LoadedValues).
template <class Settings, class Read>
bool ChangedMeanwhile(LoadedValues& loaded, const std::string& path, Read read) {
  if (!loaded.Has(path)) return false;
  try {
    if (read()) {
      loaded.Conflict(path);
      return true;
    }
  } catch (const std::exception&) {
    // Not readable now: the write tells what went wrong.
  }
  return false;
}
template <class Settings>
void WriteIfChanged(Settings& settings, LoadedValues& loaded, const std::string& path, bool on) {
  if (loaded.Same(path, on)) return;
  if (ChangedMeanwhile<Settings>(loaded, path, [&] {
        return !loaded.Unchanged(path, settings.GetSingleSetting(path).GetBoolean(), on);
      }))
    return;
  settings.GetSingleSetting(path).SetBoolean(on);
  loaded.Keep(path, on);
}
template <class Settings>
void WriteIfChanged(Settings& settings, LoadedValues& loaded, const std::string& path, const std::string& text) {
  if (loaded.Same(path, text)) return;
  if (ChangedMeanwhile<Settings>(loaded, path, [&] {
        return !loaded.Unchanged(path, vxl::ToUtf8(settings.GetSingleSetting(path).GetString()), text);
      }))
    return;
  settings.GetSingleSetting(path).SetString(vxl::FromUtf8(text));
  loaded.Keep(path, text);
}
template <class Settings>
void WriteIfChanged(Settings& settings, LoadedValues& loaded, const std::string& path, std::int32_t code) {
  if (loaded.Same(path, code)) return;
  if (ChangedMeanwhile<Settings>(loaded, path, [&] {
        return !loaded.Unchanged(path, settings.GetSingleSetting(path).GetInt32(), code);
      }))
    return;
  settings.GetSingleSetting(path).SetInt32(code);
  loaded.Keep(path, code);
}

// The message key of why a typed text cannot be stored as it is: a NUL (the store's
// String ends there), or with lineBreaks false a CR or LF; nullptr when it can.
const char* RefusedTextReason(const std::string& text, bool lineBreaks);

// The status line of a page: what could not be read or written.
Wt::WText* NewStatusText(Wt::WContainerWidget* parent = nullptr);
void ShowReadFailure(Wt::WText* status, const std::string& path);
// A failure's text for the page: the store's code in words, and, when the store does not
// answer now, that it is not reachable (the page is then read again once it is back).
std::string PageErrorText(const std::string& what);
// A Save that wrote nothing, or stopped: the status line shows the error in place of what an
// earlier Save said ("Saved" would stand above the error otherwise), and an "Error" box.
void ShowSaveRefused(Wt::WText* status, const Wt::WString& text);
// A failed write: the status line and an "Error" box with the path and the store's code.
void ShowWriteFailure(Wt::WText* status, const std::string& path, std::uint32_t code);
// The end of a save that wrote what it could: "Saved", or, when values had changed in the
// store since the page read them, the status line and a "Warning" box naming them (they
// were not written). A note follows "Saved". False when values were left unwritten.
bool ShowSaveResult(Wt::WText* status, LoadedValues& loaded, const Wt::WString& note = Wt::WString());
// A refused field: the status line and an "Error" box naming the field (a message key) and
// the reason.
void ShowRefusedText(Wt::WText* status, const char* field, const char* reason);

}  // namespace ADMIN_WC
