// Rule trees in the configuration store: one group per node, in the layout the
// filtering-rules component reads. Every variable is reached through a
// single-setting accessor that throws std::runtime_error on any failure.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adminconsole/policy/rulemodel.h"

namespace QVN {
namespace MS {
class SyncClient;
}
}  // namespace QVN

namespace ADMIN_WC {

class CAppSettings;

// One variable of the store. Reads throw "Single setting value is not presented"
// (no such variable) or "... can not be read" (another type); writes create the
// variable and the groups above it, and throw "... can not be written".
class ms_sync_single_setting {
 public:
  ms_sync_single_setting(CAppSettings& settings, std::string path) : settings_(settings), path_(std::move(path)) {}

  std::uint32_t GetUInt32();
  std::uint64_t GetUInt64();
  std::int32_t GetInt32();
  bool GetBoolean();
  std::u16string GetString();

  void SetUInt32(std::uint32_t value);
  void SetUInt64(std::uint64_t value);
  void SetInt32(std::int32_t value);
  void SetBoolean(bool value);
  void SetString(const std::u16string& value);

  const std::string& path() const { return path_; }

 private:
  template <class Read>
  void Get(const char* type, Read read);
  template <class Write>
  void Set(const char* type, Write write);

  CAppSettings& settings_;
  std::string path_;
};

// The application-settings accessor over a host's store connection (borrowed).
// With a lock and a connection flag given, every call holds the lock shared and
// fails as with a lost connection (code 7) when the flag is clear.
class CAppSettings {
 public:
  static constexpr std::uint32_t kWriteAttributes = 16;

  explicit CAppSettings(QVN::MS::SyncClient* sync, std::shared_mutex* lock = nullptr, const bool* connected = nullptr)
      : sync_(sync), lock_(lock), connected_(connected) {}

  ms_sync_single_setting GetSingleSetting(const std::string& path) { return ms_sync_single_setting(*this, path); }
  // 0, or the store's code (7 without a connection).
  std::uint32_t RemoveGroup(const std::string& path);
  // 0 and the names of the child groups in the store's order, or the store's code.
  std::uint32_t GetGroupsList(const std::string& path, std::vector<std::string>* names);

  // Runs f(sync) under the lock; 7 when there is no connection.
  template <class F>
  std::uint32_t Call(F f) {
    std::shared_lock<std::shared_mutex> r;
    if (lock_) r = std::shared_lock<std::shared_mutex>(*lock_);
    if (!sync_ || (connected_ && !*connected_)) return 7;
    return f(sync_);
  }
  // The groups above path (which ends in a variable's name), made top down.
  std::uint32_t CreateGroupsAbove(const std::string& path);

 private:
  QVN::MS::SyncClient* sync_;
  std::shared_mutex* lock_;
  const bool* connected_;
};

// Deeper stored trees are refused as damaged ("Operand tree is too deep!"); the
// editors build trees far shallower than this.
constexpr int kMaxOperandDepth = 512;

// By type: 0 a condition, 1 a rule; any other type writes nothing.
void WriteOperand(const filtering::meta_operand& operand, CAppSettings& settings, const std::string& path);
void WriteCondition(const filtering::meta_condition& condition, CAppSettings& settings, const std::string& path);
void WriteRule(const filtering::meta_rule& rule, CAppSettings& settings, const std::string& path);

filtering::operand_ptr ReadOperand(CAppSettings& settings, const std::string& path, int depth = 0);
filtering::operand_ptr ReadCondition(CAppSettings& settings, const std::string& path, int depth = 0);
filtering::operand_ptr ReadRule(CAppSettings& settings, const std::string& path);

}  // namespace ADMIN_WC
