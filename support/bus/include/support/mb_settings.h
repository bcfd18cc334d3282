// Typed reads of settings over the bus, localized words that follow the
// store's current locale, and statistics bindings with their counting rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "counters/statman.h"
#include "msgbus/msgbus.h"
#include "support/kvd_ptr.h"

// Opens `name` in `group`, or in the group reached from it through
// `subgroup` ("a/b/c"). The holder stays empty when anything is missing.
void GetSettingVariable(CKVDPtr<QVN::MB::Variable>& holder, const char* name, QVN::MB::Group* group,
                        const char* subgroup = nullptr);
// True when the store lists a child group of that name (the bus hands out an
// object for any name, listed or not).
bool HasChildGroup(QVN::MB::Group* group, const char* name);
// The listed child group, or an empty holder.
CKVDPtr<QVN::MB::Group> OpenChildGroup(QVN::MB::Group* group, const char* name);
// The variable's full path; empty for an empty holder.
std::string GetVariablePath(const CKVDPtr<QVN::MB::Variable>& holder);

// One setting variable (empty when it was not found). Reads throw
// std::runtime_error: "Single setting value can not be read. Type: <type>;
// Path: <path>; RC = <code>" for a typed read that failed, and "Single
// setting value is not presented. Path: <path>; RC = <code>" when there is no
// value to read.
class CMBSingleSetting {
 public:
  CMBSingleSetting() = default;
  CMBSingleSetting(const char* name, QVN::MB::Group* group, const char* subgroup = nullptr) {
    Open(name, group, subgroup);
  }
  void Open(const char* name, QVN::MB::Group* group, const char* subgroup = nullptr) {
    GetSettingVariable(m_variable, name, group, subgroup);
  }

  std::int32_t GetInt32() const;
  std::uint32_t GetUInt32() const;
  bool GetBoolean() const;
  std::string ReadString() const;
  std::string GetString() const { return ReadString(); }
  std::u16string ReadWString() const;
  std::u16string GetWString() const { return ReadWString(); }
  std::string GetPassword() const;
  // Asks for the value once and throws nothing: the bus then holds it, and later reads find
  // it there while the store is away (stopped, restarting) until the bus reads it again.
  void Prefetch() const;

  CKVDPtr<QVN::MB::Variable> m_variable;
};

// A word of the application's localization group in the current locale
// (the group named by the variable "CurrentLocale"); follows locale changes.
class mb_localized_word : public QVN::MB::VariableEventsListener {
 public:
  mb_localized_word() = default;
  ~mb_localized_word() override;
  mb_localized_word(const mb_localized_word&) = delete;
  mb_localized_word& operator=(const mb_localized_word&) = delete;

  // `name` is not copied (a literal). A failing step leaves the word as far as it got.
  void Bind(const char* name, QVN::MB::Group* localization);
  void Unbind();
  // Throws "Localized word value can not be read. Type: String; Path: ...;
  // RC = ..." or "Localized word value is not presented. Path: ...; RC = ...".
  std::u16string GetValue();
  // As CMBSingleSetting::Prefetch, for the word of the current locale.
  void Prefetch();

  bool OnChangingValue(QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Variable* variable, QVN::MB::Value* oldValue, QVN::MB::Value* newValue) override;

 private:
  const char* m_name = nullptr;
  CKVDPtr<QVN::MB::Variable> m_word;
  CKVDPtr<QVN::MB::Variable> m_locale;
  CKVDPtr<QVN::MB::Group> m_group;
  std::mutex m_lock;
  bool m_listening = false;
};

// One counting rule of a statistics variable.
struct CMBStatisticsRule {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t interval = 0;
  std::uint32_t rate = 0;
  std::uint32_t window = 0;
};

// A statistics variable of the application's statistics group. Bindings
// never throw; a missing group or variable leaves the holder empty.
class CMBStatisticsBinding {
 public:
  // "Variables/<name>" with type 2 and the rules of "Rules/<rulesSet>".
  void Bind(const char* name, const char* rulesSet, QVN::MB::Group* statistics);
  // "ExecutionLoading", type 3, rules set "LoadingRulesSet".
  void BindLoading(QVN::MB::Group* statistics);
  // "FullVersionInfo", type 6, no rules.
  void BindVersionInfo(QVN::MB::Group* statistics);
  // The rules of a rules-set group, in the bus's order of its subgroups; a
  // subgroup without a readable UInt32 "Type", "Interval", "Rate" or
  // "Window" is skipped.
  static std::vector<CMBStatisticsRule> ReadRules(QVN::MB::Group* rulesSet);

  CKVDPtr<QVN::statman::StatisticsVariable> m_variable;
  std::atomic<std::uint64_t> m_counter{0};

 private:
  void BindTyped(const char* name, int type, const char* rulesSet, QVN::MB::Group* statistics);
};
