#include "settings_storage.h"

#include <boost/thread/locks.hpp>

#include "shell/component_shell.h"

CMBAppSettingsStorage::~CMBAppSettingsStorage() { Release(); }

bool CMBAppSettingsStorage::Load(QVN::IBase* root) {
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(group, "Application Settings");
  if (!settings) return false;
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  user_name_.Open("ADAccUserName", settings.Get());
  password_.Open("ADAccPassword", settings.Get());
  reset_timeout_.Open("ADCacheResetTimeout", settings.Get());
  lib_path_.Open("ADCacheLibPath", settings.Get());
  db_path_.Open("ADCacheDBPath", settings.Get());
  return true;
}

void CMBAppSettingsStorage::Release() {
  boost::unique_lock<boost::shared_mutex> lk(lock_);
  db_path_.m_variable.Reset();
  lib_path_.m_variable.Reset();
  reset_timeout_.m_variable.Reset();
  password_.m_variable.Reset();
  user_name_.m_variable.Reset();
}

std::u16string CMBAppSettingsStorage::AccountName() {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  return user_name_.GetWString();
}

std::u16string CMBAppSettingsStorage::AccountPassword() {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  return vxlshell::WideFromUtf8(password_.GetPassword());
}

std::uint32_t CMBAppSettingsStorage::CacheResetTimeout() {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  return reset_timeout_.GetUInt32();
}

std::string CMBAppSettingsStorage::CacheLibPath() {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  return lib_path_.GetString();
}

std::string CMBAppSettingsStorage::CacheDBPath() {
  boost::shared_lock<boost::shared_mutex> lk(lock_);
  return db_path_.GetString();
}
