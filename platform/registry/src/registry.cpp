// Registry over SQLite. One connection per process (re-opened when the runtime root
// changes or after a fork); every change runs in its own immediate transaction so
// several processes can write at once without losing anything.
#include "registry/registry.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "win/runtime_root.h"

// Keeps registry keys and values as rows of a SQLite database and serves the Win32-style calls
// from it. A call takes g_mutex, lets Resolve turn handle and subkey into a hive number and a
// lower-case path, gets the connection from Db and runs its SQL through Stmt; calls that change
// rows do so inside a WriteTx. The one mutex guards the connection, the statement cache and the
// handle table, so the helpers that touch them expect it to be held. An open handle stores just
// hive, path and rights, so whether its key still exists is asked of the database when it is used.
struct HKEY__ {
  // Offset from kHiveBase: 0 for HKCR, 1 for HKCU, 2 for HKLM. The number is stored in the rows,
  // so it must not be renumbered.
  int hive;
  std::string lpath;     // lower-case UTF-8 components joined by '\'
  // Rights and view flags as asked for at open; later calls test them, and the 32-bit flag carries
  // over to subkeys resolved from this handle.
  REGSAM sam;
};

namespace {

constexpr std::uintptr_t kHiveBase = 0x80000000u;
constexpr int kHiveCount = 3;
constexpr int kBusyTimeoutMs = 30000;

std::mutex g_mutex;          // guards the connection and the handle table
std::set<HKEY> g_handles;    // open handles (to refuse stale or foreign ones)
sqlite3* g_db = nullptr;
std::string g_db_path;
// Process that opened g_db; Db compares it with getpid() to notice that it runs in a forked child.
pid_t g_db_pid = 0;

// Predefined keys are plain numbers from 0x80000000 to 0x80000002, not pointers, so this must be
// asked before a handle is dereferenced.
bool IsPredefined(HKEY k) {
  auto v = reinterpret_cast<std::uintptr_t>(k);
  return v >= kHiveBase && v < kHiveBase + kHiveCount;
}

// lower and names run in parallel and must be changed together: lower gives the look-up path,
// names the spelling stored for a new key.
struct Target {
  int hive = 0;
  std::vector<std::string> lower;      // lower-case components
  std::vector<std::u16string> names;   // components as given
  // A hive itself gives the empty string, which KeyExistsDb, Lo, Hi and ChildStart treat as a case
  // of its own.
  std::string lpath() const {
    std::string out;
    for (size_t i = 0; i < lower.size(); ++i) {
      if (i) out += '\\';
      out += lower[i];
    }
    return out;
  }
};

// Folds A to Z and nothing else. Stored paths and value names depend on this folding, so a change
// here would leave existing rows unreachable.
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string LowerStr(const std::u16string& s) {
  std::u16string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::u16string FromW(LPCWSTR s) {
  if (!s) return std::u16string();
  return std::u16string(s);
}

// Splits a subkey path; a single trailing backslash is tolerated, empty components are not.
bool SplitPath(const std::u16string& path, std::vector<std::u16string>* out) {
  // An empty path names the base key itself and adds no components. A lone backslash is different:
  // it shrinks to one empty component and is refused.
  if (path.empty()) return true;
  std::u16string p = path;
  if (p.back() == u'\\') p.pop_back();
  size_t start = 0;
  while (true) {
    size_t pos = p.find(u'\\', start);
    std::u16string comp = p.substr(start, pos == std::u16string::npos ? std::u16string::npos : pos - start);
    if (comp.empty() || comp.size() > 255) return false;
    out->push_back(comp);
    if (pos == std::u16string::npos) break;
    start = pos + 1;
  }
  return true;
}

// Inserts the redirect node for the 32-bit view: HKLM Software\Vendor becomes
// software\wow6432node\vendor, and HKCR CLSID becomes wow6432node\clsid. A path that already has
// the node in that place is left alone, so resolving again from a redirected handle does not add
// it twice.
void ApplyView(Target* t, REGSAM sam) {
  if (!(sam & KEY_WOW64_32KEY)) return;
  static const std::string kNode = "wow6432node";
  if (t->hive == 2) {  // HKLM
    if (!t->lower.empty() && t->lower[0] == "software" &&
        (t->lower.size() < 2 || t->lower[1] != kNode)) {
      t->lower.insert(t->lower.begin() + 1, kNode);
      t->names.insert(t->names.begin() + 1, u"Wow6432Node");
    }
  } else if (t->hive == 0) {  // HKCR
    if (t->lower.empty() || t->lower[0] != kNode) {
      t->lower.insert(t->lower.begin(), kNode);
      t->names.insert(t->names.begin(), u"Wow6432Node");
    }
  }
}

// Resolves a handle (predefined or open) plus a subkey. Caller holds g_mutex.
LSTATUS Resolve(HKEY base, LPCWSTR sub, REGSAM sam, Target* t, REGSAM* base_sam) {
  std::vector<std::u16string> comps;
  if (IsPredefined(base)) {
    t->hive = static_cast<int>(reinterpret_cast<std::uintptr_t>(base) - kHiveBase);
    *base_sam = KEY_ALL_ACCESS;
  } else {
    // Membership is tested before any field is read, so a pointer that is not in the table is
    // never dereferenced.
    if (!base || !g_handles.count(base)) return ERROR_INVALID_HANDLE;
    t->hive = base->hive;
    *base_sam = base->sam;
    std::vector<std::u16string> have;
    if (!SplitPath(vxl::reg::FromUtf8(base->lpath), &have)) return ERROR_INVALID_HANDLE;
    for (auto& c : have) {
      t->names.push_back(c);  // stored lower-case; the display names come from the store
      t->lower.push_back(vxl::reg::ToUtf8(c));
    }
  }
  if (!SplitPath(FromW(sub), &comps)) return ERROR_INVALID_PARAMETER;
  for (auto& c : comps) {
    t->names.push_back(c);
    t->lower.push_back(vxl::reg::ToUtf8(LowerStr(c)));
  }
  // The flag may come from the call or from the handle, so what is opened below a 32-bit handle
  // stays in that view. A predefined hive adds nothing, as KEY_ALL_ACCESS (0xF003F) does not
  // contain 0x0200.
  ApplyView(t, sam | (*base_sam & KEY_WOW64_32KEY));
  return ERROR_SUCCESS;
}

// --- database -----------------------------------------------------------------

// Prepared statements are kept per connection, keyed by their (static) text.
struct CachedStmt {
  sqlite3_stmt* st = nullptr;
  bool in_use = false;
};
// The map compares the address of the text, not its characters, so Stmt must be given string
// literals; a buffer reused for other SQL would fetch the wrong statement.
std::map<const char*, CachedStmt> g_stmts;  // guarded by g_mutex, for g_db

void DropStatements() {
  for (auto& e : g_stmts) sqlite3_finalize(e.second.st);
  g_stmts.clear();
}

// Borrows a prepared statement from the cache for one scope, or prepares a private one when the
// cached one is busy. Db may close the connection, so call it before building a Stmt and not while
// one lives. A failed prepare leaves st_ null, which shows as SQLITE_MISUSE from Step.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    // Map entries do not move when others are added, so the pointer kept in cached_ stays valid.
    CachedStmt& c = g_stmts[sql];
    if (db == g_db && !c.in_use) {
      if (!c.st) sqlite3_prepare_v2(db, sql, -1, &c.st, nullptr);
      if (c.st) {
        c.in_use = true;
        cached_ = &c;
        st_ = c.st;
      }
    }
    if (!st_) sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() {
    if (cached_) {
      // A SELECT left at its first row is still active; the reset ends its read, and clearing the
      // bindings lets go of the copied text and blobs.
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      cached_->in_use = false;
    } else {
      sqlite3_finalize(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  Stmt& Int(int i, long long v) { sqlite3_bind_int64(st_, i, v); return *this; }
  Stmt& Text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because callers bind
    // temporaries that are gone before Step.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int i, const void* p, size_t n) {
    // A null pointer would bind SQL NULL and break the NOT NULL rule of the data column, so an
    // empty value binds a zero-length blob.
    sqlite3_bind_blob(st_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_MISUSE; }
  long long ColInt(int i) { return sqlite3_column_int64(st_, i); }
  std::string ColText(int i) {
    const unsigned char* p = sqlite3_column_text(st_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, i)) : std::string();
  }
  std::vector<BYTE> ColBlob(int i) {
    const BYTE* p = static_cast<const BYTE*>(sqlite3_column_blob(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    // SQLite answers a null pointer for a zero-length blob, which becomes an empty vector here.
    return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  CachedStmt* cached_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Set in a child after fork (the connection then belongs to the parent).
std::atomic<bool> g_forked{false};

// Runs in the child and does no more than set a flag; Db drops the inherited connection at its
// next call.
void NoteFork() { g_forked.store(true); }

// Returns the connection, opening it on first use and again when the runtime root or the process
// has changed; null means that opening failed. The fork flag spares a getpid() on ordinary calls,
// and if the fork hook could not be registered the process id is compared each time.
sqlite3* Db() {
  static const bool watching = (pthread_atfork(nullptr, nullptr, &NoteFork) == 0);
  std::string path = vxl::reg::DatabasePath();
  if (g_db && (g_db_path != path || ((!watching || g_forked.exchange(false)) && g_db_pid != getpid()))) {
    // After a fork the parent's connection must not be used (nor closed) here.
    if (g_db_pid == getpid()) {
      // Statements go first, because sqlite3_close refuses with SQLITE_BUSY while one is still
      // prepared.
      DropStatements();
      sqlite3_close(g_db);
    } else {
      g_stmts.clear();  // the parent's statements belong to the parent's connection
    }
    g_db = nullptr;
  }
  if (g_db) return g_db;
  std::string dir = path.substr(0, path.rfind('/'));
  // SQLite creates the file but not the directories above it.
  vxl::MakeDirs(dir);
  sqlite3* db = nullptr;
  // SQLite's own connection mutex is left out because g_mutex already serialises the use of the
  // connection.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open can still hand back a connection object, which has to be closed.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // In WAL mode other processes can go on reading while one writes.
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=NORMAL");
  // A hive itself has no row in keys. The growing id in vals records creation order, and the
  // UNIQUE constraint is what the upsert in RegSetValueExW relies on.
  if (!Exec(db,
            "CREATE TABLE IF NOT EXISTS keys(hive INTEGER NOT NULL, lpath TEXT NOT NULL, "
            "name TEXT NOT NULL, PRIMARY KEY(hive, lpath)) WITHOUT ROWID;"
            "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "hive INTEGER NOT NULL, lpath TEXT NOT NULL, lname TEXT NOT NULL, name TEXT NOT NULL, "
            "type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(hive, lpath, lname));")) {
    sqlite3_close(db);
    return nullptr;
  }
  // The globals are set only once the tables are in place, so after a failure g_db stays null and
  // the next call tries again.
  g_db = db;
  g_db_path = path;
  g_db_pid = getpid();
  return g_db;
}

// An immediate write transaction, rolled back unless committed.
class WriteTx {
 public:
  // IMMEDIATE takes the write lock at the start, waiting up to kBusyTimeoutMs for it, so what is
  // checked inside the transaction still holds at the commit.
  explicit WriteTx(sqlite3* db) : db_(db) { ok_ = Exec(db_, "BEGIN IMMEDIATE"); }
  ~WriteTx() {
    if (ok_ && !done_) Exec(db_, "ROLLBACK");
  }
  bool ok() const { return ok_; }
  bool Commit() {
    // A failed COMMIT can leave the transaction open, so it is rolled back below; done_ keeps the
    // destructor from doing that a second time.
    done_ = true;
    if (Exec(db_, "COMMIT")) return true;
    Exec(db_, "ROLLBACK");
    return false;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

bool KeyExistsDb(sqlite3* db, int hive, const std::string& lpath) {
  if (lpath.empty()) return true;
  Stmt s(db, "SELECT 1 FROM keys WHERE hive=? AND lpath=?");
  s.Int(1, hive).Text(2, lpath);
  return s.Step() == SQLITE_ROW;
}

// Lo and Hi bound the paths below a key as a half-open range. The byte after '\' is ']', so for
// "software" the range takes in "software\vendor" but neither "software" nor "software2". For a
// hive it runs from the empty string to 0xFF, a byte that UTF-8 text does not contain.
std::string Lo(const std::string& lpath) { return lpath.empty() ? std::string() : lpath + "\\"; }
std::string Hi(const std::string& lpath) { return lpath.empty() ? std::string("\xff") : lpath + "]"; }
// Position of a child's name within lpath, counted from 1 as substr does: "software" has 8 bytes,
// the backslash is the 9th, the name starts at 10. The size is in bytes, which is why the queries
// cast lpath to a blob.
int ChildStart(const std::string& lpath) { return lpath.empty() ? 1 : static_cast<int>(lpath.size()) + 2; }

// The n-th direct subkey (name order) or false.
bool NthSubKey(sqlite3* db, int hive, const std::string& lpath, DWORD index, std::string* name) {
  // A direct child has no further backslash (X'5C') after that position: below "software",
  // "software\vendor" counts and "software\vendor\app" does not.
  Stmt s(db,
         "SELECT name FROM keys WHERE hive=? AND lpath>=? AND lpath<? AND lpath<>'' "
         "AND instr(substr(CAST(lpath AS BLOB), ?), X'5C')=0 ORDER BY lpath LIMIT 1 OFFSET ?");
  s.Int(1, hive).Text(2, Lo(lpath)).Text(3, Hi(lpath)).Int(4, ChildStart(lpath)).Int(5, index);
  if (s.Step() != SQLITE_ROW) return false;
  *name = s.ColText(0);
  return true;
}

// The handle stays allocated until RegCloseKey takes it out of the table and deletes it.
HKEY NewHandle(int hive, const std::string& lpath, REGSAM sam) {
  HKEY h = new HKEY__{hive, lpath, sam};
  g_handles.insert(h);
  return h;
}

// Applies the size rules for the query and enumeration calls. With a 10-byte value and room for 4,
// the type is still set, *lpcbData becomes 10 and lpData is left untouched.
LSTATUS CopyData(const std::vector<BYTE>& data, DWORD type, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (lpType) *lpType = type;
  DWORD size = static_cast<DWORD>(data.size());
  if (!lpData) {
    if (lpcbData) *lpcbData = size;
    return ERROR_SUCCESS;
  }
  if (!lpcbData) return ERROR_INVALID_PARAMETER;
  if (*lpcbData < size) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(lpData, data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

}  // namespace

// --- the calls ------------------------------------------------------------------

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, void*,
                        PHKEY phkResult, DWORD* lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target t;
  REGSAM base_sam = 0;
  LSTATUS rc = Resolve(hKey, lpSubKey, samDesired, &t, &base_sam);
  if (rc) return rc;
  sqlite3* db = Db();
  if (!db) return ERROR_GEN_FAILURE;
  std::string lpath = t.lpath();
  bool created = false;
  {
    WriteTx tx(db);
    if (!tx.ok()) return ERROR_GEN_FAILURE;
    // A handle whose key was deleted does not bring it back.
    if (!IsPredefined(hKey) && !KeyExistsDb(db, hKey->hive, hKey->lpath)) return ERROR_KEY_DELETED;
    std::string prefix;
    // Inserts each prefix in turn, for a\b\c the rows a, a\b and a\b\c, so that a key's parents
    // exist as well. created ends up telling about the last component, which is enough: where a
    // parent was missing, the leaf was too.
    for (size_t i = 0; i < t.lower.size(); ++i) {
      if (i) prefix += '\\';
      prefix += t.lower[i];
      // OR IGNORE keeps an existing row with its first spelling. That matters here, because
      // components that come from a handle are known in lower case only.
      Stmt s(db, "INSERT OR IGNORE INTO keys(hive, lpath, name) VALUES(?,?,?)");
      s.Int(1, t.hive).Text(2, prefix).Text(3, vxl::reg::ToUtf8(t.names[i]));
      if (s.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
      created = sqlite3_changes(db) > 0;
    }
    // The right is needed only if something was created, which is known just after the inserts.
    // Returning here leaves tx uncommitted, so its destructor takes the new rows back.
    if (created && !(base_sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (!tx.Commit()) return ERROR_GEN_FAILURE;
  }
  *phkResult = NewHandle(t.hive, lpath, samDesired);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD options, REGSAM samDesired, PHKEY phkResult) {
  if (!lpSubKey) return RegOpenKeyExW(hKey, nullptr, options, samDesired, phkResult);
  const std::u16string wide = vxl::FromUtf8(lpSubKey);
  return RegOpenKeyExW(hKey, wide.c_str(), options, samDesired, phkResult);
}

// The rights asked for are not judged here; they are stored in the handle and tested by the calls
// that use it.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target t;
  REGSAM base_sam = 0;
  LSTATUS rc = Resolve(hKey, lpSubKey, samDesired, &t, &base_sam);
  if (rc) return rc;
  sqlite3* db = Db();
  if (!db) return ERROR_GEN_FAILURE;
  std::string lpath = t.lpath();
  if (!KeyExistsDb(db, t.hive, lpath)) return ERROR_FILE_NOT_FOUND;
  *phkResult = NewHandle(t.hive, lpath, samDesired);
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (IsPredefined(hKey)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_handles.find(hKey);
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  g_handles.erase(it);
  delete hKey;
  return ERROR_SUCCESS;
}

namespace {

// Resolves a handle for a value operation: the key must exist and allow `need`.
LSTATUS ValueKey(HKEY hKey, REGSAM need, sqlite3** db, Target* t) {
  REGSAM base_sam = 0;
  LSTATUS rc = Resolve(hKey, nullptr, 0, t, &base_sam);
  if (rc) return rc;
  // Each bit of need must be present: a handle opened with KEY_WRITE (0x20006) lacks
  // KEY_QUERY_VALUE (0x0001) and so cannot read values.
  if ((base_sam & need) != need) return ERROR_ACCESS_DENIED;
  *db = Db();
  if (!*db) return ERROR_GEN_FAILURE;
  if (!KeyExistsDb(*db, t->hive, t->lpath())) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

}  // namespace

// Does the work of ValueKey itself, without its check for the key, so that a hit costs one
// statement instead of two.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD*, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target t;
  REGSAM base_sam = 0;
  LSTATUS rc = Resolve(hKey, nullptr, 0, &t, &base_sam);
  if (rc) return rc;
  if ((base_sam & KEY_QUERY_VALUE) != KEY_QUERY_VALUE) return ERROR_ACCESS_DENIED;
  sqlite3* db = Db();
  if (!db) return ERROR_GEN_FAILURE;
  const std::string lpath = t.lpath();
  Stmt s(db, "SELECT type, data FROM vals WHERE hive=? AND lpath=? AND lname=?");
  s.Int(1, t.hive).Text(2, lpath).Text(3, vxl::reg::ToUtf8(LowerStr(FromW(lpValueName))));
  // A value goes with its key, so a value found says the key is there; only
  // a miss needs to know which of the two is gone.
  if (s.Step() != SQLITE_ROW) return KeyExistsDb(db, t.hive, lpath) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  return CopyData(s.ColBlob(1), static_cast<DWORD>(s.ColInt(0)), lpType, lpData, lpcbData);
}

namespace vxl {
namespace reg {

// Refuses open handles, which GetRaw then serves by its longer way. The outputs are written only
// on success, and ERROR_MORE_DATA for a miss says nothing about a size.
LSTATUS ReadValueOnce(HKEY hive, const std::u16string& path, const std::u16string& name, REGSAM sam,
                      DWORD* type, std::vector<BYTE>* data) {
  if (!IsPredefined(hive)) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(g_mutex);
  Target t;
  REGSAM base_sam = 0;
  LSTATUS rc = Resolve(hive, path.c_str(), sam, &t, &base_sam);
  if (rc) return rc;
  sqlite3* db = Db();
  if (!db) return ERROR_GEN_FAILURE;
  Stmt s(db, "SELECT type, data FROM vals WHERE hive=? AND lpath=? AND lname=?");
  s.Int(1, t.hive).Text(2, t.lpath()).Text(3, vxl::reg::ToUtf8(LowerStr(FromW(name.c_str()))));
  // A value goes with its key: found, the key is there as well.
  if (s.Step() != SQLITE_ROW) return ERROR_MORE_DATA;
  *type = static_cast<DWORD>(s.ColInt(0));
  *data = s.ColBlob(1);
  return ERROR_SUCCESS;
}

}  // namespace reg
}  // namespace vxl

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  // Null data with a count of 0 is allowed and stores an empty value.
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::u16string name = FromW(lpValueName);
  if (name.size() > 16383) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3* db = nullptr;
  Target t;
  LSTATUS rc = ValueKey(hKey, KEY_SET_VALUE, &db, &t);
  if (rc) return rc;
  // tx is declared before s, so on an early return s is reset first and the rollback runs after
  // it.
  WriteTx tx(db);
  if (!tx.ok()) return ERROR_GEN_FAILURE;
  // On a conflict only type and data change. An overwritten value keeps its id, and with it its
  // place in the enumeration, and the spelling it was first written with.
  Stmt s(db,
         "INSERT INTO vals(hive, lpath, lname, name, type, data) VALUES(?,?,?,?,?,?) "
         "ON CONFLICT(hive, lpath, lname) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.Int(1, t.hive).Text(2, t.lpath()).Text(3, vxl::reg::ToUtf8(LowerStr(name))).Text(4, vxl::reg::ToUtf8(name));
  s.Int(5, dwType).Blob(6, lpData, cbData);
  if (s.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
  // The key may have gone between the check and the write (another process).
  if (!KeyExistsDb(db, t.hive, t.lpath())) return ERROR_KEY_DELETED;
  return tx.Commit() ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3* db = nullptr;
  Target t;
  LSTATUS rc = ValueKey(hKey, KEY_SET_VALUE, &db, &t);
  if (rc) return rc;
  WriteTx tx(db);
  if (!tx.ok()) return ERROR_GEN_FAILURE;
  Stmt s(db, "DELETE FROM vals WHERE hive=? AND lpath=? AND lname=?");
  s.Int(1, t.hive).Text(2, t.lpath()).Text(3, vxl::reg::ToUtf8(LowerStr(FromW(lpValueName))));
  if (s.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
  if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
  return tx.Commit() ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

namespace {

// Shared body of the delete calls. With an empty subkey, tree empties hKey but keeps it, while the
// plain delete removes hKey itself. The rows go in one transaction, so other processes see the key
// either as it was or with the delete complete.
LSTATUS DeleteKeyImpl(HKEY hKey, LPCWSTR lpSubKey, REGSAM sam, bool tree) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Target t;
  REGSAM base_sam = 0;
  LSTATUS rc = Resolve(hKey, lpSubKey, sam, &t, &base_sam);
  if (rc) return rc;
  sqlite3* db = Db();
  if (!db) return ERROR_GEN_FAILURE;
  std::string lpath = t.lpath();
  bool keep_self = tree && (!lpSubKey || !*lpSubKey);
  if (lpath.empty() && !keep_self) return ERROR_ACCESS_DENIED;  // a hive itself stays
  WriteTx tx(db);
  if (!tx.ok()) return ERROR_GEN_FAILURE;
  if (!KeyExistsDb(db, t.hive, lpath)) return keep_self ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
  if (!tree) {
    std::string child;
    // One child at index 0 is enough to refuse a plain delete.
    if (NthSubKey(db, t.hive, lpath, 0, &child)) return ERROR_ACCESS_DENIED;
  }
  {
    // Removes what lies below the key. The key's own rows are outside the range, for a hive thanks
    // to lpath<>'', and are dealt with next.
    Stmt s(db, "DELETE FROM keys WHERE hive=? AND lpath>=? AND lpath<? AND lpath<>''");
    s.Int(1, t.hive).Text(2, Lo(lpath)).Text(3, Hi(lpath));
    if (s.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
    Stmt v(db, "DELETE FROM vals WHERE hive=? AND lpath>=? AND lpath<? AND lpath<>''");
    v.Int(1, t.hive).Text(2, Lo(lpath)).Text(3, Hi(lpath));
    if (v.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
  }
  if (keep_self) {
    Stmt v(db, "DELETE FROM vals WHERE hive=? AND lpath=?");
    v.Int(1, t.hive).Text(2, lpath);
    if (v.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
  } else {
    Stmt s(db, "DELETE FROM keys WHERE hive=? AND lpath=?");
    s.Int(1, t.hive).Text(2, lpath);
    if (s.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
    // Values must go with their key: RegQueryValueExW takes a value it finds as proof that the key
    // exists.
    Stmt v(db, "DELETE FROM vals WHERE hive=? AND lpath=?");
    v.Int(1, t.hive).Text(2, lpath);
    if (v.Step() != SQLITE_DONE) return ERROR_GEN_FAILURE;
  }
  return tx.Commit() ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(hKey, lpSubKey, 0, false);
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(hKey, lpSubKey, samDesired, false);
}

// No view flag is passed, but a handle opened with KEY_WOW64_32KEY still redirects in Resolve.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKeyImpl(hKey, lpSubKey, 0, true); }

// Each call counts from the first subkey again, so deleting a key during an enumeration shifts the
// index of those after it.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD*, LPWSTR lpClass,
                      DWORD* lpcchClass, REG_FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3* db = nullptr;
  Target t;
  LSTATUS rc = ValueKey(hKey, KEY_ENUMERATE_SUB_KEYS, &db, &t);
  if (rc) return rc;
  std::string name8;
  if (!NthSubKey(db, t.hive, t.lpath(), dwIndex, &name8)) return ERROR_NO_MORE_ITEMS;
  std::u16string name = vxl::reg::FromUtf8(name8);
  // The count includes the NUL on the way in and leaves it out on the way back: "abc" needs 4 and
  // answers 3. If the name does not fit, the count is left unchanged.
  if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
  std::memcpy(lpName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *lpcchName = static_cast<DWORD>(name.size());
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = REG_FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD*,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3* db = nullptr;
  Target t;
  LSTATUS rc = ValueKey(hKey, KEY_QUERY_VALUE, &db, &t);
  if (rc) return rc;
  Stmt s(db, "SELECT name, type, data FROM vals WHERE hive=? AND lpath=? ORDER BY id LIMIT 1 OFFSET ?");
  s.Int(1, t.hive).Text(2, t.lpath()).Int(3, dwIndex);
  if (s.Step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  std::u16string name = vxl::reg::FromUtf8(s.ColText(0));
  if (name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
  std::memcpy(lpValueName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *lpcchValueName = static_cast<DWORD>(name.size());
  // The name is already copied when the data does not fit, and its count then holds the name's
  // length, so a caller must set both counts again before retrying.
  return CopyData(s.ColBlob(2), static_cast<DWORD>(s.ColInt(1)), lpType, lpData, lpcbData);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD*, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, REG_FILETIME* lpftLastWriteTime) {
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3* db = nullptr;
  Target t;
  LSTATUS rc = ValueKey(hKey, KEY_QUERY_VALUE, &db, &t);
  if (rc) return rc;
  std::string lpath = t.lpath();
  DWORD subkeys = 0, max_sub = 0, values = 0, max_name = 0, max_data = 0;
  {
    Stmt s(db,
           "SELECT name FROM keys WHERE hive=? AND lpath>=? AND lpath<? AND lpath<>'' "
           "AND instr(substr(CAST(lpath AS BLOB), ?), X'5C')=0");
    s.Int(1, t.hive).Text(2, Lo(lpath)).Text(3, Hi(lpath)).Int(4, ChildStart(lpath));
    while (s.Step() == SQLITE_ROW) {
      ++subkeys;
      // Counted in UTF-16 units without the NUL, although the parameter's name says cb; a buffer
      // for RegEnumKeyExW needs one more.
      max_sub = std::max<DWORD>(max_sub, static_cast<DWORD>(vxl::reg::FromUtf8(s.ColText(0)).size()));
    }
  }
  {
    // length() of a blob is its size in bytes, so the data itself need not be copied out.
    Stmt s(db, "SELECT name, length(data) FROM vals WHERE hive=? AND lpath=?");
    s.Int(1, t.hive).Text(2, lpath);
    while (s.Step() == SQLITE_ROW) {
      ++values;
      max_name = std::max<DWORD>(max_name, static_cast<DWORD>(vxl::reg::FromUtf8(s.ColText(0)).size()));
      max_data = std::max<DWORD>(max_data, static_cast<DWORD>(s.ColInt(1)));
    }
  }
  if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
  if (lpcchClass) *lpcchClass = 0;
  if (lpcSubKeys) *lpcSubKeys = subkeys;
  if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = max_sub;
  if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
  if (lpcValues) *lpcValues = values;
  if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = max_name;
  if (lpcbMaxValueLen) *lpcbMaxValueLen = max_data;
  if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
  if (lpftLastWriteTime) *lpftLastWriteTime = REG_FILETIME{0, 0};
  return ERROR_SUCCESS;
}
