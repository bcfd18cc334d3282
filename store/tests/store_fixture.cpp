/*
 * Wires a timer, a database and a tree core to one Services object, through which they can reach
 * each other, and gives tests short ways to find and remove entities. The order is constructor,
 * Start, then Stop or the destructor. Query reads the database file through its own read-only
 * connection, apart from the store's.
 */
#include "store_fixture.h"

#include <sqlite3.h>

#include <chrono>

namespace kvdtest {

void Services::WriteTrace(std::int32_t level, const std::string& text) {
  std::lock_guard<std::mutex> g(m_);
  lines_.emplace_back(level, text);
}

// Returns a copy, so HasLine and the tests walk the lines without holding the mutex while other
// threads may still trace.
std::vector<std::pair<int, std::string>> Services::Lines() {
  std::lock_guard<std::mutex> g(m_);
  return lines_;
}

bool Services::HasLine(const std::string& part) {
  for (auto& l : Lines())
    if (l.second.find(part) != std::string::npos) return true;
  return false;
}

// Each part is published to services as soon as it exists, so services.db is set before CoreImpl
// is constructed.
Store::Store(const std::string& file, int tickMs, std::uint32_t savePeriod, QVN::KVD::PasswordKeyMaterial key,
             std::uint32_t vacuumPeriod, std::uint32_t purgePeriod) {
  services.key = key;
  timer = std::make_unique<QVN::CTimerThread>(std::chrono::milliseconds(tickMs));
  timer->Start();
  services.timer = timer.get();
  QVN::KVD::DataBase::Options o;
  o.file = file;
  o.savePeriod = savePeriod;
  o.vacuumPeriod = vacuumPeriod;
  o.purgePeriod = purgePeriod;
  db = std::make_unique<QVN::KVD::DataBase>(&services, o);
  services.db = db.get();
  core = std::make_unique<QVN::KVD::CoreImpl>(&services);
  services.core = core.get();
}

Store::~Store() {
  if (!stopped) Stop();
}

// Init runs only on an open database; a failed Open returns its code first.
std::uint32_t Store::Start() {
  std::uint32_t r = db->Open();
  if (r != 0) return r;
  return core->Init();
}

std::uint32_t Store::Stop() {
  stopped = true;
  // As in the store: the timer stops before the database closes.
  timer->Stop();
  return db->Close();
}

// Null for an unknown path and also for a group.
QVN::KVD::VariablePtr Store::Find(const std::string& path) {
  boost::shared_lock<QVN::KVD::TreeMutex> lock(core->GetLock());
  QVN::KVD::EntityPtr e;
  if (core->FindEntity(path, &e) != 0) return nullptr;
  return std::dynamic_pointer_cast<QVN::KVD::Variable>(e);
}

std::uint32_t Store::Remove(const std::string& path) {
  boost::shared_lock<QVN::KVD::TreeMutex> lock(core->GetLock());
  QVN::KVD::EntityPtr e;
  std::uint32_t r = core->FindEntity(path, &e);
  if (r != 0) return r;
  return e->Remove(this, 0, 0);
}

std::vector<std::string> Query(const std::string& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"<open failed>"};
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("<error> ") + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) row += "|";
      // The text is fetched before its byte count because the fetch may convert the value. A row
      // (1, NULL, 'a') becomes "1|NULL|a".
      const unsigned char* t = sqlite3_column_text(st, i);
      if (t) row.append(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, i));
      else row += "NULL";
    }
    rows.push_back(row);
  }
  // An error midway becomes the last row, after those already read.
  if (rc != SQLITE_DONE) rows.push_back(std::string("<error> ") + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace kvdtest
