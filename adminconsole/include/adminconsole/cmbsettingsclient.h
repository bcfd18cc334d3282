// The bus settings client: the console's process-wide member of the local bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

namespace ADMIN_WC {

class ISAConsole;

// Joins the local bus once per process to read the console's own settings and keeps the
// live consoles so that the service's stop can shut them down.
class CMBSettingsClient {
 public:
  CMBSettingsClient();
  virtual ~CMBSettingsClient();
  static CMBSettingsClient& Instance();

  bool Open();
  void Close();
  void AddConsole(ISAConsole* console);
  void RemoveConsole(ISAConsole* console);

  const std::string& GetStoreAddress() const { return storeAddress; }
  const std::string& GetCurrentLocale() const { return currentLocale; }
  std::int32_t GetRowMaxNumber() const { return rowMaxNumber; }
  const std::u16string& GetUpdateTaskName() const { return updateTaskName; }
  std::int32_t GetState();
  std::size_t ConsoleCount();

 private:
  std::string storeAddress;
  std::string currentLocale;
  std::int32_t rowMaxNumber = 1000;
  std::u16string updateTaskName;
  std::set<ISAConsole*> consoles;
  std::shared_mutex lock;
  std::mutex upgrade;  // one upgradable holder at a time
  std::int32_t state = 0;  // 0 closed, 1 open, 2 stopped
};

}  // namespace ADMIN_WC
