// A small store for tests: tree, settings database and a fast timer in a
// private runtime root.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvdstore/core_impl.h"
#include "kvdstore/database.h"
#include "kvdstore/services.h"
#include "qvn/timer_thread.h"
#include "testkit/testkit.h"

namespace kvdtest {

class Services : public QVN::KVD::StoreServices {
 public:
  QVN::KVD::DataBase* GetDataBase() override { return db; }
  QVN::KVD::CoreImpl* GetCore() override { return core; }
  QVN::CTimerThread* GetTimerThread() override { return timer; }
  std::int32_t GetLogLevel() override { return logLevel; }
  void WriteTrace(std::int32_t level, const std::string& text) override;
  QVN::KVD::PasswordKeyMaterial GetPasswordKeyMaterial() override { return key; }

  std::vector<std::pair<int, std::string>> Lines();
  bool HasLine(const std::string& part);

  QVN::KVD::DataBase* db = nullptr;
  QVN::KVD::CoreImpl* core = nullptr;
  QVN::CTimerThread* timer = nullptr;
  std::atomic<std::int32_t> logLevel{3};
  QVN::KVD::PasswordKeyMaterial key = QVN::KVD::PasswordKeyMaterial::BuiltIn();

 private:
  std::mutex m_;
  std::vector<std::pair<int, std::string>> lines_;
};

// One running store on a kvddb file.
class Store {
 public:
  // savePeriod in ticks of tickMs milliseconds.
  Store(const std::string& file, int tickMs = 20, std::uint32_t savePeriod = 1000000,
        QVN::KVD::PasswordKeyMaterial key = QVN::KVD::PasswordKeyMaterial::BuiltIn(),
        std::uint32_t vacuumPeriod = 3600, std::uint32_t purgePeriod = 600);
  ~Store();
  std::uint32_t Start();  // Open + Init
  std::uint32_t Stop();   // Close

  // Creates (or finds) the variable and runs the setter on it under the locks a session takes.
  template <class F>
  std::uint32_t Set(const std::string& path, std::int32_t type, F setter, std::uint32_t attrs = 0) {
    QVN::KVD::TreeLock lock(core->GetLock());
    QVN::KVD::VariablePtr v;
    std::uint32_t r = core->CreateVariable(path, type, attrs, &v, lock, this);
    if (r != 0 && r != 3) return r;
    std::unique_lock<QVN::KVD::EntityMutex> vl(v->GetLock());
    return setter(*v);
  }
  QVN::KVD::VariablePtr Find(const std::string& path);
  std::uint32_t Remove(const std::string& path);

  Services services;
  std::unique_ptr<QVN::CTimerThread> timer;
  std::unique_ptr<QVN::KVD::DataBase> db;
  std::unique_ptr<QVN::KVD::CoreImpl> core;
  bool stopped = false;
};

// Runs one query on a database file and returns the rows, columns joined by "|".
std::vector<std::string> Query(const std::string& file, const std::string& sql);

}  // namespace kvdtest
