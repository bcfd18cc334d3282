// What the store's core needs of the store service application that owns it.
#pragma once

#include <cstdint>
#include <string>

#include "kvdstore/password.h"

namespace QVN {
class CTimerThread;
namespace KVD {

class CoreImpl;
class DataBase;

class StoreServices {
 public:
  virtual ~StoreServices() = default;
  // The settings database; none while the store runs without one.
  virtual DataBase* GetDataBase() = 0;
  // The tree.
  virtual CoreImpl* GetCore() = 0;
  // The store's one-second timer.
  virtual QVN::CTimerThread* GetTimerThread() = 0;
  // The store's log level and its trace writer (lines of the store's own instance).
  virtual std::int32_t GetLogLevel() = 0;
  virtual void WriteTrace(std::int32_t level, const std::string& text) = 0;
  // Seed and salt of the password key (a store setting; the built-in values by default).
  virtual PasswordKeyMaterial GetPasswordKeyMaterial() { return PasswordKeyMaterial::BuiltIn(); }
};

}  // namespace KVD
}  // namespace QVN
