#include "adminconsole/policy/filterstore.h"

#include <stdexcept>

#include "confclient/confclient.h"
#include "win/utf8.h"

using namespace filtering;

namespace ADMIN_WC {

namespace {

constexpr std::uint32_t kNoValue = 2;

}  // namespace

std::uint32_t CAppSettings::RemoveGroup(const std::string& path) {
  return Call([&](QVN::MS::SyncClient* s) { return s->RemoveGroup(path.c_str()); });
}

std::uint32_t CAppSettings::GetGroupsList(const std::string& path, std::vector<std::string>* names) {
  return Call([&](QVN::MS::SyncClient* s) {
    QVN::MS::StringList* list = nullptr;
    std::uint32_t rc = s->GetGroupsList(path.c_str(), &list);
    if (rc == 0 && list)
      for (std::uint32_t i = 0; i < list->GetCount(); ++i) names->push_back(list->GetItem(i));
    if (list) list->Release();
    return rc;
  });
}

std::uint32_t CAppSettings::CreateGroupsAbove(const std::string& path) {
  return Call([&](QVN::MS::SyncClient* s) {
    std::uint32_t rc = 0;
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      rc = s->CreateGroup(path.substr(0, slash + 1).c_str());
      if (rc == 3) rc = 0;  // there already
      if (rc != 0) break;
    }
    return rc;
  });
}

template <class Read>
void ms_sync_single_setting::Get(const char* type, Read read) {
  QVN::MS::Value* v = nullptr;
  std::uint32_t rc = settings_.Call([&](QVN::MS::SyncClient* s) { return s->GetValue(path_.c_str(), &v); });
  if (rc != 0 || !v) {
    if (v) v->Release();
    throw std::runtime_error("Single setting value is not presented. Path: " + path_ + "; RC = " +
                             std::to_string(rc));
  }
  rc = read(v);
  v->Release();
  if (rc != 0)
    throw std::runtime_error(std::string("Single setting value can not be read. Type: ") + type + "; Path: " + path_ +
                             "; RC = " + std::to_string(rc));
}

template <class Write>
void ms_sync_single_setting::Set(const char* type, Write write) {
  std::uint32_t rc = settings_.Call(write);
  if (rc == kNoValue) {
    // The groups above are missing: make them and write once more.
    rc = settings_.CreateGroupsAbove(path_);
    if (rc == 0) rc = settings_.Call(write);
  }
  if (rc != 0)
    throw std::runtime_error(std::string("Single setting value can not be written. Type: ") + type + "; Path: " +
                             path_ + "; RC = " + std::to_string(rc));
}

std::uint32_t ms_sync_single_setting::GetUInt32() {
  std::uint32_t out = 0;
  Get("UInt32", [&](QVN::MS::Value* v) { return v->GetUInt32(&out); });
  return out;
}

std::uint64_t ms_sync_single_setting::GetUInt64() {
  std::uint64_t out = 0;
  Get("UInt64", [&](QVN::MS::Value* v) { return v->GetUInt64(&out); });
  return out;
}

std::int32_t ms_sync_single_setting::GetInt32() {
  std::int32_t out = 0;
  Get("Int32", [&](QVN::MS::Value* v) { return v->GetInt32(&out); });
  return out;
}

bool ms_sync_single_setting::GetBoolean() {
  std::uint8_t out = 0;
  Get("Boolean", [&](QVN::MS::Value* v) { return v->GetBoolean(&out); });
  return out != 0;
}

std::u16string ms_sync_single_setting::GetString() {
  std::string out;
  Get("String", [&](QVN::MS::Value* v) {
    const char* s = nullptr;
    std::uint32_t rc = v->GetString(&s);
    if (rc == 0 && s) out = s;
    return rc;
  });
  return vxl::FromUtf8(out);
}

void ms_sync_single_setting::SetUInt32(std::uint32_t value) {
  Set("UInt32", [&](QVN::MS::SyncClient* s) {
    return s->SetUInt32Value(path_.c_str(), value, CAppSettings::kWriteAttributes);
  });
}

void ms_sync_single_setting::SetUInt64(std::uint64_t value) {
  Set("UInt64", [&](QVN::MS::SyncClient* s) {
    return s->SetUInt64Value(path_.c_str(), value, CAppSettings::kWriteAttributes);
  });
}

void ms_sync_single_setting::SetInt32(std::int32_t value) {
  Set("Int32", [&](QVN::MS::SyncClient* s) {
    return s->SetInt32Value(path_.c_str(), value, CAppSettings::kWriteAttributes);
  });
}

void ms_sync_single_setting::SetBoolean(bool value) {
  Set("Boolean", [&](QVN::MS::SyncClient* s) {
    return s->SetBooleanValue(path_.c_str(), value ? 1 : 0, CAppSettings::kWriteAttributes);
  });
}

void ms_sync_single_setting::SetString(const std::u16string& value) {
  const std::string utf8 = vxl::ToUtf8(value);
  Set("String", [&](QVN::MS::SyncClient* s) {
    return s->SetStringValue(path_.c_str(), utf8.c_str(), CAppSettings::kWriteAttributes);
  });
}

// ------------------------------------------------------------------ writers

void WriteOperand(const meta_operand& operand, CAppSettings& settings, const std::string& path) {
  if (operand.type == OPERAND_CONDITION) {
    if (auto* c = dynamic_cast<const meta_condition*>(&operand)) WriteCondition(*c, settings, path);
  } else if (operand.type == OPERAND_RULE) {
    if (auto* r = dynamic_cast<const meta_rule*>(&operand)) WriteRule(*r, settings, path);
  }
}

void WriteCondition(const meta_condition& condition, CAppSettings& settings, const std::string& path) {
  settings.GetSingleSetting(path + "/Operator").SetUInt32(static_cast<std::uint32_t>(condition.op));
  settings.GetSingleSetting(path + "/Type").SetUInt32(static_cast<std::uint32_t>(condition.type));
  auto* simple = dynamic_cast<const meta_simple_condition*>(&condition);
  if (!simple) return;
  if (auto left = simple->GetLeftOperand()) WriteOperand(*left, settings, path + "/LeftOperand");
  if (condition.op == OT_AND || condition.op == OT_OR) {
    if (auto* complex = dynamic_cast<const meta_complex_condition*>(&condition))
      if (auto right = complex->GetRightOperand()) WriteOperand(*right, settings, path + "/RightOperand");
  }
}

namespace {

struct ValueWriter : boost::static_visitor<void> {
  ms_sync_single_setting& s;
  explicit ValueWriter(ms_sync_single_setting& setting) : s(setting) {}
  void operator()(bool v) const { s.SetBoolean(v); }
  void operator()(std::uint32_t v) const { s.SetUInt32(v); }
  void operator()(std::uint64_t v) const { s.SetUInt64(v); }
  void operator()(const std::u16string& v) const { s.SetString(v); }
};

}  // namespace

void WriteRule(const meta_rule& rule, CAppSettings& settings, const std::string& path) {
  settings.GetSingleSetting(path + "/Name").SetString(rule.name);
  settings.GetSingleSetting(path + "/Type").SetUInt32(static_cast<std::uint32_t>(rule.type));
  settings.GetSingleSetting(path + "/Rule").SetUInt32(static_cast<std::uint32_t>(rule.rule));
  settings.GetSingleSetting(path + "/Macros").SetString(rule.macros);
  // The store type follows the value held, which is the one value_type names.
  auto value = settings.GetSingleSetting(path + "/Value");
  boost::apply_visitor(ValueWriter(value), rule.value);
}

// ------------------------------------------------------------------ readers

operand_ptr ReadOperand(CAppSettings& settings, const std::string& path, int depth) {
  if (depth > kMaxOperandDepth) throw std::runtime_error("Operand tree is too deep!");
  std::uint32_t t = settings.GetSingleSetting(path + "/Type").GetUInt32();
  if (t == OPERAND_CONDITION) return ReadCondition(settings, path, depth);
  if (t == OPERAND_RULE) return ReadRule(settings, path);
  throw std::runtime_error("Unknown operand type!");
}

operand_ptr ReadCondition(CAppSettings& settings, const std::string& path, int depth) {
  if (depth > kMaxOperandDepth) throw std::runtime_error("Operand tree is too deep!");
  auto op = static_cast<OPERATOR_TYPE>(settings.GetSingleSetting(path + "/Operator").GetUInt32());
  if (op == OT_AND || op == OT_OR) {
    operand_ptr right = ReadOperand(settings, path + "/RightOperand", depth + 1);
    operand_ptr left = ReadOperand(settings, path + "/LeftOperand", depth + 1);
    return MakeComplexCondition(left, op, right);
  }
  operand_ptr left = ReadOperand(settings, path + "/LeftOperand", depth + 1);
  return MakeSimpleCondition(op, left);
}

operand_ptr ReadRule(CAppSettings& settings, const std::string& path) {
  std::u16string name = settings.GetSingleSetting(path + "/Name").GetString();
  auto rule = static_cast<RULE_TYPE>(settings.GetSingleSetting(path + "/Rule").GetUInt32());
  std::u16string macros = settings.GetSingleSetting(path + "/Macros").GetString();
  std::int32_t kind = GetMacrosValueType(macros);
  auto value = settings.GetSingleSetting(path + "/Value");
  switch (kind) {
    case VT_BOOL: return MakeRule<bool>(rule, macros, kind, value.GetBoolean(), name);
    case VT_UINT32: return MakeRule<std::uint32_t>(rule, macros, kind, value.GetUInt32(), name);
    case VT_UINT64: return MakeRule<std::uint64_t>(rule, macros, kind, value.GetUInt64(), name);
    case VT_STRING: return MakeRule<std::u16string>(rule, macros, kind, value.GetString(), name);
    default: throw std::runtime_error("Unknown value type!");
  }
}

}  // namespace ADMIN_WC
