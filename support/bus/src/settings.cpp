/*
 * Reads settings, localized words and statistics rules from the bus's tree of groups and
 * variables. The helpers that open a group or variable answer with an empty pointer on failure, so
 * lookups can be chained and tested once. Reading a value is stricter: PresentValue and the typed
 * readers throw a std::runtime_error naming the path and return code. A localized word also
 * listens to the current locale and swaps its variable under a lock when that changes, while a
 * statistics binding attaches the rules it finds to its variable.
 */
#include "support/mb_settings.h"

#include <cstring>

#include "support/string_helpers.h"

namespace {

using QVN::MB::Group;
using QVN::MB::Value;
using QVN::MB::StringList;
using QVN::MB::Variable;

// A null parent or name gives an empty result. The pointer is reset on an error code, so a caller
// needs to test only the pointer.
CKVDPtr<Group> OpenGroup(Group* parent, const char* name) {
  CKVDPtr<Group> g;
  if (parent && name && parent->GetGroup(name, g.Receive()) != 0) g.Reset();
  return g;
}

CKVDPtr<Variable> OpenVariable(Group* group, const char* name) {
  CKVDPtr<Variable> v;
  if (group && name && group->GetVariable(name, v.Receive()) != 0) v.Reset();
  return v;
}

// Accepts null, so the error texts can be built for a variable that was never opened.
std::string PathOf(Variable* v) {
  const char* p = v ? v->GetPath() : nullptr;
  return p ? std::string(p) : std::string();
}

[[noreturn]] void ThrowNotPresented(const char* what, const std::string& path, std::uint32_t rc) {
  throw std::runtime_error(std::string(what) + " value is not presented. Path: " + path +
                           "; RC = " + std::to_string(rc));
}

[[noreturn]] void ThrowNotRead(const char* what, const char* type, const std::string& path, std::uint32_t rc) {
  throw std::runtime_error(std::string(what) + " value can not be read. Type: " + type + "; Path: " + path +
                           "; RC = " + std::to_string(rc));
}

// Gets the value to read, or throws the "is not presented" text.
CKVDPtr<Value> PresentValue(Variable* v, const char* what) {
  std::uint32_t rc = 0;
  CKVDPtr<Value> value;
  if (v) {
    rc = v->GetValue(value.Receive());
    // A call that succeeds but yields no value, or one that is not set, also ends in the
    // exception, with RC = 0. A null variable gives RC = 0 and an empty path.
    if (rc == 0 && value && value->IsSet()) return value;
    if (rc == 0) value.Reset();
  }
  ThrowNotPresented(what, PathOf(v), v ? rc : 0);
}

// The getter writes into out, which starts as initial. A failing getter throws, so callers never
// receive initial as a substitute for an unreadable value.
template <class T, class Getter>
T ReadTyped(Variable* v, const char* what, const char* type, T initial, Getter get) {
  CKVDPtr<Value> value = PresentValue(v, what);
  T out = initial;
  const std::uint32_t rc = get(value.Get(), &out);
  if (rc != 0) ThrowNotRead(what, type, PathOf(v), rc);
  return out;
}

std::string ReadText(Variable* v, const char* what) {
  CKVDPtr<Value> value = PresentValue(v, what);
  const char* s = nullptr;
  const std::uint32_t rc = value->GetString(&s);
  if (rc != 0) ThrowNotRead(what, "String", PathOf(v), rc);
  // Copied while value is still held, as the text behind s belongs to the bus; a null text reads
  // as empty.
  return s ? std::string(s) : std::string();
}

std::u16string Wide(const std::string& utf8) {
  return QVN::StringHelpers::ConvertToWide(utf8, QVN::StringHelpers::GetUtf8Locale());
}

// A UInt32 read that answers false instead of throwing.
bool TryUInt32(Group* group, const char* name, std::uint32_t* out) {
  CKVDPtr<Variable> v = OpenVariable(group, name);
  if (!v) return false;
  CKVDPtr<Value> value;
  if (v->GetValue(value.Receive()) != 0 || !value || !value->IsSet()) return false;
  return value->GetUInt32(out) == 0;
}

const char kSingle[] = "Single setting";
const char kWord[] = "Localized word";

}  // namespace

// Looks the name up in the parent's list, comparing exactly and with case. A null argument or an
// unreadable list counts as not found.
bool HasChildGroup(Group* group, const char* name) {
  if (!group || !name) return false;
  CKVDPtr<StringList> names;
  if (group->GetGroupsList(names.Receive()) != 0 || !names) return false;
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* n = names->Get(i);
    if (n && std::strcmp(n, name) == 0) return true;
  }
  return false;
}

// GetGroup is asked only for a name that is in the parent's list; for another name the result is
// empty without that call.
CKVDPtr<Group> OpenChildGroup(Group* group, const char* name) {
  CKVDPtr<Group> child;
  if (!HasChildGroup(group, name)) return child;
  if (group->GetGroup(name, child.Receive()) != 0) child.Reset();
  return child;
}

// Walks subgroup one part at a time from group and opens the variable in the last group reached.
// The holder is emptied first, so a missing step leaves it empty rather than pointing at the
// former variable.
void GetSettingVariable(CKVDPtr<Variable>& holder, const char* name, Group* group, const char* subgroup) {
  holder.Reset();
  if (!group || !name) return;
  CKVDPtr<Group> current;
  current.Assign(group);
  if (subgroup && *subgroup) {
    std::string rest(subgroup);
    std::size_t start = 0;
    // Empty parts are skipped, so "A//B/" opens A and then B. After a trailing slash start equals
    // the size, which substr still accepts, and the empty part ends the loop.
    while (start <= rest.size()) {
      const std::size_t slash = rest.find('/', start);
      const std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (!part.empty()) {
        current = OpenGroup(current.Get(), part.c_str());
        if (!current) return;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  holder = OpenVariable(current.Get(), name);
}

std::string GetVariablePath(const CKVDPtr<Variable>& holder) { return PathOf(holder.Get()); }

// The bus keeps a value it was asked for, unless it is a password.
static void PrefetchValue(Variable* v) {
  if (!v) return;
  CKVDPtr<Value> value;
  // The result is ignored on purpose: a failure shows up when the value is really read.
  v->GetValue(value.Receive());
}

void CMBSingleSetting::Prefetch() const { PrefetchValue(m_variable.Get()); }

std::int32_t CMBSingleSetting::GetInt32() const {
  return ReadTyped<std::int32_t>(m_variable.Get(), kSingle, "Int32", -1,
                                 [](Value* v, std::int32_t* o) { return v->GetInt32(o); });
}

std::uint32_t CMBSingleSetting::GetUInt32() const {
  return ReadTyped<std::uint32_t>(m_variable.Get(), kSingle, "UInt32", 0xFFFFFFFFu,
                                  [](Value* v, std::uint32_t* o) { return v->GetUInt32(o); });
}

bool CMBSingleSetting::GetBoolean() const {
  return ReadTyped<bool>(m_variable.Get(), kSingle, "Boolean", false,
                         [](Value* v, bool* o) { return v->GetBoolean(o); });
}

std::string CMBSingleSetting::ReadString() const { return ReadText(m_variable.Get(), kSingle); }

std::u16string CMBSingleSetting::ReadWString() const { return Wide(ReadString()); }

// Uses the value's own password getter; a failure reports the path and code but not the text.
std::string CMBSingleSetting::GetPassword() const {
  CKVDPtr<Value> value = PresentValue(m_variable.Get(), kSingle);
  const char* s = nullptr;
  const std::uint32_t rc = value->GetPassword(&s);
  if (rc != 0) ThrowNotRead(kSingle, "Password", PathOf(m_variable.Get()), rc);
  return s ? std::string(s) : std::string();
}

// ---- localized words ----

mb_localized_word::~mb_localized_word() { Unbind(); }

// Reads the current locale, opens the word in that locale's group and then listens for locale
// changes. Any failure returns quietly; if no word was opened, GetValue throws later.
void mb_localized_word::Bind(const char* name, Group* localization) {
  Unbind();
  if (!localization) return;
  m_group.Assign(localization);
  m_locale = OpenVariable(m_group.Get(), "CurrentLocale");
  if (!m_locale || !name) return;
  std::string locale;
  try {
    locale = ReadText(m_locale.Get(), kSingle);
  } catch (const std::exception&) {
    return;
  }
  CKVDPtr<Group> localeGroup = OpenGroup(m_group.Get(), locale.c_str());
  if (!localeGroup) return;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_word = OpenVariable(localeGroup.Get(), name);
  }
  if (!m_word) return;
  if (m_locale->AddListener(this) != 0) return;
  // Set only after AddListener succeeded, so Unbind removes just what was added.
  m_listening = true;
  // Keeps the pointer, not a copy, so the name must stay valid as long as the binding.
  m_name = name;
}

void mb_localized_word::Unbind() {
  // Removed before m_lock is taken, since OnChangeValue needs that lock and must not be held up by
  // the removal.
  if (m_listening && m_locale) m_locale->RemoveListener(this);
  m_listening = false;
  std::lock_guard<std::mutex> g(m_lock);
  m_word.Reset();
  m_locale.Reset();
  m_group.Reset();
}

// The new value is the locale's name: on a change from "en" to "de" the same word is opened in the
// group "de". If that group cannot be opened, the old word stays.
void mb_localized_word::OnChangeValue(Variable*, Value*, Value* newValue) {
  if (!newValue || !newValue->IsSet() || !m_name) return;
  const char* s = nullptr;
  if (newValue->GetString(&s) != 0 || !s) return;
  CKVDPtr<Group> group;
  {
    std::lock_guard<std::mutex> g(m_lock);
    group = m_group;
  }
  CKVDPtr<Group> localeGroup = OpenGroup(group.Get(), s);
  if (!localeGroup) return;
  CKVDPtr<Variable> word = OpenVariable(localeGroup.Get(), m_name);
  std::lock_guard<std::mutex> g(m_lock);
  // If the new locale's group lacks the word, this stores an empty pointer and GetValue throws
  // from then on.
  m_word = std::move(word);
}

void mb_localized_word::Prefetch() {
  CKVDPtr<Variable> word;
  {
    std::lock_guard<std::mutex> g(m_lock);
    word = m_word;
  }
  PrefetchValue(word.Get());
}

// Reads through its own reference outside the lock, so a locale change meanwhile can swap m_word
// without disturbing this read.
std::u16string mb_localized_word::GetValue() {
  CKVDPtr<Variable> word;
  {
    std::lock_guard<std::mutex> g(m_lock);
    word = m_word;
  }
  return Wide(ReadText(word.Get(), kWord));
}

// ---- statistics ----

std::vector<CMBStatisticsRule> CMBStatisticsBinding::ReadRules(Group* rulesSet) {
  std::vector<CMBStatisticsRule> rules;
  if (!rulesSet) return rules;
  CKVDPtr<QVN::MB::StringList> names;
  if (rulesSet->GetGroupsList(names.Receive()) != 0 || !names) return rules;
  for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
    const char* name = names->Get(i);
    if (!name) continue;
    CKVDPtr<Group> sub = OpenGroup(rulesSet, name);
    if (!sub) continue;
    CMBStatisticsRule r;
    r.name = name;
    // A rule counts only when all four numbers can be read; an incomplete one is left out and the
    // rest are still returned.
    if (TryUInt32(sub.Get(), "Type", &r.type) && TryUInt32(sub.Get(), "Interval", &r.interval) &&
        TryUInt32(sub.Get(), "Rate", &r.rate) && TryUInt32(sub.Get(), "Window", &r.window)) {
      rules.push_back(std::move(r));
    }
  }
  return rules;
}

// A null rulesSet means a variable without rules, but a named set that cannot be opened leaves the
// binding empty. The old variable is dropped first, so no failure keeps it.
void CMBStatisticsBinding::BindTyped(const char* name, int type, const char* rulesSet, Group* statistics) {
  m_variable.Reset();
  CKVDPtr<Group> variables = OpenGroup(statistics, "Variables");
  if (!variables) return;
  CKVDPtr<Group> set;
  if (rulesSet) {
    CKVDPtr<Group> rules = OpenGroup(statistics, "Rules");
    // rules may be empty here; OpenGroup accepts that and the test below catches it.
    set = OpenGroup(rules.Get(), rulesSet);
    if (!set) return;
  }
  CKVDPtr<QVN::statman::StatisticsVariable> var;
  if (!name || variables->GetStatisticsVariable(name, type, var.Receive()) != 0 || !var) return;
  m_variable = std::move(var);
  if (set) {
    for (const auto& r : ReadRules(set.Get())) {
      m_variable->AddSetting(r.name.c_str(), static_cast<int>(r.type), static_cast<int>(r.interval),
                             static_cast<int>(r.rate), static_cast<int>(r.window));
    }
  }
  m_counter = 0;
}

void CMBStatisticsBinding::Bind(const char* name, const char* rulesSet, Group* statistics) {
  // Tested here because BindTyped would take null as "no rules" and bind anyway.
  if (!rulesSet) {
    m_variable.Reset();
    return;
  }
  BindTyped(name, 2, rulesSet, statistics);
}

void CMBStatisticsBinding::BindLoading(Group* statistics) {
  BindTyped("ExecutionLoading", 3, "LoadingRulesSet", statistics);
}

// Passes no rules set, so the variable is bound without any AddSetting call.
void CMBStatisticsBinding::BindVersionInfo(Group* statistics) { BindTyped("FullVersionInfo", 6, nullptr, statistics); }
