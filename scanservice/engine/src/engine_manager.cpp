/*
 * Lends pooled clients of the scanning engine to short-lived handles, and restarts the engine's
 * service when it stops answering. A handle fills the pool on first use, borrows one client, sends
 * its scans and queries through it and gives it back with the results cleared. The client's
 * callbacks gather names, objects and result bits, which the getters then read. The pool guards
 * its state, its queue and its count of borrowed clients with separate locks. The restart code
 * shares atomics and one mutex across the process, so threads that meet the same silent engine
 * share one restart.
 */
#include "engine/engine_manager.h"

#include <cstdlib>

#include <boost/thread/locks.hpp>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/text.h"
#include "engine/version_strings.h"
#include "registry/registry.h"
#include "service/service.h"

namespace QVN {

// ---------------------------------------------------------------------------
// The pooled client.

CScanEngineManagerImpl::CScanEngineManagerImpl()
    : vexlor::se_client_t(0, false, nullptr, nullptr, nullptr, false),
      vexlor::sp_client_t(0, false, nullptr, nullptr, nullptr, false) {}

CScanEngineManagerImpl::~CScanEngineManagerImpl() = default;

int32_t CScanEngineManagerImpl::on_object(uint32_t, const char16_t* path, uint64_t, uint64_t, uint32_t) {
  if (path && *path) {
    objects_ += path;
    objects_ += u";";
  }
  return 0;
}

// Collects the bits of successive results in one mask: 1 followed by 4 leaves 5.
int32_t CScanEngineManagerImpl::on_result(uint32_t, uint32_t bits, uint32_t) {
  result_bits_ |= bits;
  return 0;
}

int32_t CScanEngineManagerImpl::on_virus(uint32_t, uint32_t type, const char16_t* name, uint32_t) {
  AddVirus(static_cast<int32_t>(type), name);
  return 0;
}

// Joins the names in the order they arrive but keeps just the newest type: ("A", 1) and then ("B",
// 2) give "A, B" with type 2.
void CScanEngineManagerImpl::AddVirus(int32_t type, const char16_t* name) {
  if (!virus_names_.empty()) virus_names_ += u", ";
  if (name) virus_names_ += name;
  virus_type_ = type;
}

std::string CScanEngineManagerImpl::get_virus_info_narrow() { return vexlor::ToSystemNarrow(virus_names_); }
std::u16string CScanEngineManagerImpl::get_virus_info() { return virus_names_; }

// Has to empty whatever the callbacks fill: the object lives on in the pool, and a field left out
// would show up in the next user's results.
void CScanEngineManagerImpl::ClearScanState() {
  virus_names_.clear();
  objects_.clear();
  virus_type_ = 0;
  result_bits_ = 0;
}

// Asks until the engine lists its bases and also reports ready. The first question comes before
// count is looked at, so count is the number of repeats: 2 means at most three questions with two
// pauses, 0 one question without a pause.
bool CScanEngineManagerImpl::WaitForSE(uint32_t count) {
  // The pause between the questions (1000 ms; VXL_ENGINE_WAIT_PAUSE_MS shortens it for tests).
  long pause = 1000;
  if (const char* v = std::getenv("VXL_ENGINE_WAIT_PAUSE_MS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // The whole text must be a number from 0 to 1000; an empty value, "50ms" or "2000" leaves the
    // pause as it is.
    if (*v && *end == 0 && n >= 0 && n <= 1000) pause = n;
  }
  for (;;) {
    uint32_t entry_count = 0, text_count = 0;
    char16_t* text = nullptr;
    vexlor::BasesInfoEntry* entries = nullptr;
    scan().get_bases_info(nullptr, nullptr, nullptr, nullptr, &text_count, &text, &entry_count, &entries);
    bool have = entries != nullptr;
    vexlor::FreeBasesInfo(text, entry_count, entries);
    if (have && scan().is_ready()) return true;
    if (count == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    --count;
  }
}

uint32_t CScanEngineManagerImpl::GetTotalRecords(uint32_t* total) {
  uint32_t sum = 0;
  if (total) *total = 0;
  uint32_t entry_count = 0, text_count = 0;
  char16_t* text = nullptr;
  vexlor::BasesInfoEntry* entries = nullptr;
  scan().get_bases_info(nullptr, nullptr, nullptr, nullptr, &text_count, &text, &entry_count, &entries);
  if (entries)
    for (uint32_t i = 0; i < entry_count; ++i) sum += entries[i].records;
  vexlor::FreeBasesInfo(text, entry_count, entries);
  if (total) *total = sum;
  return sum;
}

uint32_t CScanEngineManagerImpl::GetLastUpdate() {
  uint32_t entry_count = 0, text_count = 0;
  char16_t* text = nullptr;
  vexlor::BasesInfoEntry* entries = nullptr;
  uint32_t s = scan().get_bases_info(nullptr, nullptr, nullptr, nullptr, &text_count, &text, &entry_count, &entries);
  // The call's own return value is the starting point and stands if no entry is newer. With 100
  // returned and stamps of 90 and 120, the result is 120.
  uint32_t best = s;
  if (entries)
    for (uint32_t i = 0; i < entry_count; ++i) best = std::max(best, entries[i].time_stamp);
  vexlor::FreeBasesInfo(text, entry_count, entries);
  return best;
}

namespace {

std::u16string Version(const EngineVersion& v) {
  std::ostringstream o;
  o << v.parts[0] << "." << v.parts[1] << "." << v.parts[2] << "." << v.parts[3];
  return vexlor::FromSystemNarrow(o.str());
}

// Seconds since 1970 in local time, as ctime writes them (ending in a line feed).
std::u16string CTime(uint32_t t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64];
  // A time that cannot be written still yields the line feed, because GetDescription relies on it
  // to end each base's line.
  if (!::ctime_r(&tt, buf)) return u"\n";
  return vexlor::FromSystemNarrow(buf);
}

std::u16string Num(uint64_t n) { return vexlor::FromSystemNarrow(std::to_string(n)); }

}  // namespace

// Without entries, text_out keeps its old value and the caller has just the status to go by. The
// text and the entries have to be released here, so both ways out free them.
RPC_STATUS CScanEngineManagerImpl::GetDescription(std::u16string* text_out) {
  EngineVersion client, engine;
  uint32_t v1 = 0, v2 = 0, text_count = 0, entry_count = 0;
  char16_t* text = nullptr;
  vexlor::BasesInfoEntry* entries = nullptr;
  uint32_t s = scan().get_bases_info(&client, &engine, &v1, &v2, &text_count, &text, &entry_count, &entries);
  if (!entries) {
    vexlor::FreeBasesInfo(text, entry_count, entries);
    return scan().status();
  }
  std::u16string out = u"ScanClient: " + Version(client) + u"; \n";
  out += u"ScanEngine: " + Version(engine) + u"; \n";
  std::u16string info;
  GetAntiSpamInfo(&info);
  out += u"Anti-Spam: " + info + u"; Loaded: " + (IsAntiSpamLoaded() ? u"Yes" : u"No") + u"; \n";
  std::u16string bases;
  uint64_t total = 0;
  uint32_t last = s;
  for (uint32_t i = 0; i < entry_count; ++i) {
    // CTime's line feed closes the entry, so no separator is added and each base takes two lines.
    // A missing name becomes an empty one.
    bases += (entries[i].name ? std::u16string(entries[i].name) : std::u16string()) + u" - " +
             Num(entries[i].records) + u" virus records\ndate: " + CTime(entries[i].time_stamp);
    total += entries[i].records;
    last = std::max(last, entries[i].time_stamp);
  }
  out += u"\n[Bases]\nRecords: " + Num(total) + u"; \nLastUpdate: " + CTime(last) + u"; \n" + bases;
  if (text_out) *text_out = out;
  vexlor::FreeBasesInfo(text, entry_count, entries);
  return scan().status();
}

namespace {

// The anti-spam information call (spam procedure 1 with request 0x80701).
bool AntiSpamInfoCall(vexlor::sp_client_t& c, std::u16string* text) {
  const char16_t ten[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
  uint32_t score = 0;
  uint64_t value = 0;
  std::u16string details(259, u'\0'), info(260, u'\0');
  // Starts as a failure, so a call that succeeds without setting the result does not count as a
  // loaded module.
  int32_t result = -1;
  bool ok = c.check_buffer_w(vexlor::kAntiSpamInfoRequest, nullptr, nullptr, -1201, 1200, 0, 10, ten, nullptr,
                             &score, 259, &details[0], nullptr, 260, &info[0], &value, &result);
  if (!ok || result < 0) return false;
  if (text) *text = std::u16string(info.c_str());
  return true;
}

}  // namespace

void CScanEngineManagerImpl::GetAntiSpamInfo(std::u16string* text) {
  std::u16string t;
  if (AntiSpamInfoCall(spam(), &t))
    *text = t;
  else
    *text = u"VR_Not_Loaded";
}

bool CScanEngineManagerImpl::IsAntiSpamLoaded() {
  vexlor::sp_client_t temp(0, false, nullptr, nullptr, nullptr, false);
  return AntiSpamInfoCall(temp, nullptr);
}

bool CScanEngineManagerImpl::CheckEngineVersion(uint32_t minimum, uint32_t* version) {
  uint32_t v = 0;
  std::u16string image;
  // A string or expandable string (not expanded) of at most 260 characters.
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\VexlorEngine", u"ImagePath",
                          &image, KEY_WOW64_32KEY) == ERROR_SUCCESS &&
      image.size() < 260) {
    // The program is the first token; an image path may carry options behind it.
    std::string line = vexlor::PathToNarrow(image);
    auto tokens = vxl::svc::SplitCommandLine(line);
    std::string program = tokens.empty() ? std::string() : tokens[0];
    std::string cleaned;
    for (char c : program)
      if (c != '"') cleaned += c;
    FileVersionStrings fv;
    fv.Load(cleaned);
    std::string pv = fv.GetValue(kProductVersion);
    std::string digits;
    for (char c : pv)
      if (c != '.') digits += c;
    uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Leaves the loop once the value passes 32 bits, long before the 64-bit n could overflow;
      // the version is then reported as 0xFFFFFFFF.
      if (n > 0xFFFFFFFFull) break;
    }
    v = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
  }
  if (version) *version = v;
  return v >= minimum;
}

// ---------------------------------------------------------------------------
// The pool.

template <class Client>
CClientPool<Client>::~CClientPool() {
  for (Client* c : queue_) delete c;
}

// Moves the pool from state 0 (not filled) to 1 (ready); state 2 (shut down) is final. In state 1
// it returns at once, whatever the count. A client that cannot be created is skipped: with 8
// wanted and 3 failures the pool works with 5. If none can be created, the state stays 0 and the
// next call tries again.
template <class Client>
bool CClientPool<Client>::Init(uint32_t count) {
  try {
    // One thread at a time can hold the upgradable lock, so two first users cannot both fill the
    // pool; the second sees the state the first one left.
    boost::upgrade_lock<boost::upgrade_mutex> lk(state_lock_);
    if (state_ == 1) return true;
    if (state_ == 2) return false;
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> unique(lk);
    if (state_ == 0) {
      for (uint32_t i = 0; i < count; ++i) {
        Client* c = nullptr;
        try {
          c = CreateClient();
        } catch (...) {
          c = nullptr;
        }
        if (!c) continue;
        boost::unique_lock<boost::shared_mutex> q(queue_lock_);
        queue_.push_back(c);
        ++size_;
      }
      if (size_ > 0) state_ = 1;
    }
    return state_ == 1;
  } catch (...) {
    return false;
  }
}

// Blocks until a client is free. The shared state lock is held during the whole wait, so Shutdown,
// which needs it exclusively, cannot begin before the callers in here have left. Null means that
// the pool is not ready or that a lock threw.
template <class Client>
Client* CClientPool<Client>::GetClient() {
  try {
    boost::shared_lock<boost::upgrade_mutex> lk(state_lock_);
    if (state_ != 1) return nullptr;
    for (;;) {
      {
        boost::unique_lock<boost::shared_mutex> q(queue_lock_);
        if (!queue_.empty()) {
          Client* c = queue_.front();
          queue_.pop_front();
          std::lock_guard<std::mutex> n(count_lock_);
          ++in_use_;
          return c;
        }
      }
      // Waits with the queue lock released, or PutClient could not add the client being waited
      // for. The queue is then looked at again, since another thread may have been quicker.
      returned_.Wait();
    }
  } catch (...) {
    return nullptr;
  }
}

// Must not take the state lock: Shutdown holds it exclusively while it waits for borrowed clients
// to come back through here. The signal comes last, so that a woken thread can find the client in
// the queue.
template <class Client>
void CClientPool<Client>::PutClient(Client* client) {
  if (!client) return;
  {
    boost::unique_lock<boost::shared_mutex> q(queue_lock_);
    queue_.push_back(client);
  }
  {
    std::lock_guard<std::mutex> n(count_lock_);
    if (in_use_) --in_use_;
  }
  returned_.Set();
}

// Deletes the clients, waiting for those still in use. size_ counts all that exist and not just
// the queued ones: with 8 clients and 3 borrowed, five go at once and the loop then waits for
// three.
template <class Client>
void CClientPool<Client>::Shutdown() {
  boost::unique_lock<boost::upgrade_mutex> lk(state_lock_);
  if (state_ != 1) return;
  state_ = 2;
  while (size_ > 0) {
    Client* c = nullptr;
    {
      boost::unique_lock<boost::shared_mutex> q(queue_lock_);
      if (!queue_.empty()) {
        c = queue_.front();
        queue_.pop_front();
      }
    }
    if (!c) {
      returned_.Wait();  // a client still in use comes back
      continue;
    }
    delete c;
    --size_;
  }
}

template <class Client>
uint32_t CClientPool<Client>::in_use() const {
  std::lock_guard<std::mutex> n(count_lock_);
  return in_use_;
}

// The template's bodies are in this source file, so the pool has to be instantiated here for other
// sources to link to it.
template class CClientPool<CScanEngineManagerImpl>;

CScanEngineManagerImpl* CRpcClientFactory::CreateClient() {
  auto* c = new CScanEngineManagerImpl;
  // A new client tries the engine at once; its status tells the next user.
  c->scan().is_ready();
  return c;
}

// ---------------------------------------------------------------------------
// The handle.

CScanEngineManager::CScanEngineManager() : CScanEngineManager(8) {}

// The count matters just for the call that fills the pool. client_ stays null if the pool has no
// clients or is shut down; otherwise this can block until another handle gives one back.
CScanEngineManager::CScanEngineManager(uint32_t count) {
  auto& pool = tvk::singleton<CRpcClientFactory>::instance();
  if (pool.Init(count)) client_ = pool.GetClient();
}

// The results are cleared before the client goes back, because another thread may borrow it as
// soon as it is in the queue.
CScanEngineManager::~CScanEngineManager() {
  if (pooled_ && client_) {
    client_->ClearScanState();
    tvk::singleton<CRpcClientFactory>::instance().PutClient(client_);
  }
}

void CScanEngineManager::Require(const char* text) const {
  if (!client_) throw std::runtime_error(text);
}

std::string CScanEngineManager::get_virus_info_narrow() {
  Require("CScanEngineManager::get_virus_info has no RPC Client!");
  return client_->get_virus_info_narrow();
}

std::u16string CScanEngineManager::get_virus_info() {
  Require("CScanEngineManager::get_virus_info has no RPC Client!");
  return client_->get_virus_info();
}

std::u16string CScanEngineManager::GetObjects() {
  Require(" CScanEngineManager::GetObjects has no RPC Client!");
  return client_->objects();
}

int32_t CScanEngineManager::GetVirusType() {
  Require("CScanEngineManager::GetVirusType has no RPC Client!");
  return client_->virus_type();
}

uint32_t CScanEngineManager::GetScanResult() {
  Require("CScanEngineManager::GetScanResult has no RPC Client!");
  return client_->result_bits();
}

uint32_t CScanEngineManager::GetLastUpdate() {
  Require("CScanEngineManager::GetLastUpdate has no RPC Client!");
  return client_->GetLastUpdate();
}

bool CScanEngineManager::WaitForSE(uint32_t count) {
  Require("CScanEngineManager::WaitForSE has no RPC Client!");
  return client_->WaitForSE(count);
}

namespace {

// Starts the engine's service ("VexlorEngine"): 0, or the system's error code (one already
// running counts as started).
int StartEngineService() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return static_cast<int>(GetLastError());
  SC_HANDLE s = OpenServiceW(scm, u"VexlorEngine", SERVICE_START);
  int rc = 0;
  if (!s) {
    // Read before the handles are closed, since a later system call may replace the last error.
    rc = static_cast<int>(GetLastError());
  } else {
    if (!StartServiceW(s, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      rc = static_cast<int>(GetLastError());
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return rc;
}

}  // namespace

int CScanEngineManager::StartService() {
  Require("CScanEngineManager::StartService has no RPC Client!");
  return StartEngineService();
}

bool CScanEngineManager::scan(uint32_t options, const char16_t* list, const char16_t* path, uint32_t* score,
                              uint32_t details_count, char16_t* details, int32_t* result) {
  Require("CScanEngineManager::scan has no RPC Client!");
  return client_->spam().check_file(options, list, nullptr, -1200, 1300, 0, path, nullptr, score, details_count,
                                    details, nullptr, 0, nullptr, nullptr, result);
}

// The engine call is told that details has room for 260 characters, so the caller's buffer must be
// at least that long.
bool CScanEngineManager::scan(uint32_t options, const char16_t* list, uint32_t length, const char16_t* data,
                              uint32_t* score, char16_t* details, int32_t* result) {
  Require("CScanEngineManager::scan has no RPC Client!");
  return client_->spam().check_buffer_w(options, list, nullptr, -1200, 1300, 0, length, data, nullptr, score, 260,
                                        details, nullptr, 0, nullptr, nullptr, result);
}

bool CScanEngineManager::scan(uint32_t options, const char* list, uint32_t length, const char* data,
                              uint32_t* score, char* details, int32_t* result) {
  Require("CScanEngineManager::scan has no RPC Client!");
  return client_->spam().check_buffer_a(options, list, nullptr, -1200, 1300, 0, length, data, nullptr, score, 260,
                                        details, nullptr, 0, nullptr, nullptr, result);
}

// Gives 0 at once if the status is good. Otherwise an existing handle is disconnected before a new
// connection is tried; if either step fails, the status from before the attempt is returned.
RPC_STATUS CScanEngineManager::Reconnect() {
  vexlor::se_client_t& s = client_->scan();
  RPC_STATUS old = s.status();
  if (old == RPC_S_OK) return 0;
  if (s.handle() && !s.disconnect()) return old;
  if (!s.connect()) return old;
  return s.status();
}

// This handle's own client goes back first, because Shutdown waits for borrowed clients and would
// otherwise never return. client_ is then null, so the destructor does not give it back a second
// time.
void CScanEngineManager::ShutdownPool() {
  if (!pooled_ || !client_) return;
  client_->ClearScanState();
  auto& pool = tvk::singleton<CRpcClientFactory>::instance();
  pool.PutClient(client_);
  client_ = nullptr;
  pool.Shutdown();
}

}  // namespace QVN

// ---------------------------------------------------------------------------
// An engine that does not answer.

namespace QVN {

namespace {

constexpr uint32_t kConfirmMs = 3000;    // the second question before a restart
constexpr uint32_t kStopGraceMs = 1000;  // SIGTERM, then SIGKILL
constexpr auto kRestartPause = std::chrono::seconds(30);  // the least time between two restarts

std::mutex g_restart_lock;
// When the last restart ended (steady clock ticks; 0: none yet).
std::atomic<std::chrono::steady_clock::rep> g_restarted{0};
std::atomic<bool> g_restarting{false};
thread_local bool t_met_silent = false;  // a call of this thread met an engine that did not answer
std::atomic<void (*)(const std::u16string&)> g_log{nullptr};

void Log(const std::u16string& text) {
  if (auto* log = g_log.load()) log(text);
}

std::u16string Digits(int n) {
  const std::string d = std::to_string(n);
  return std::u16string(d.begin(), d.end());
}

}  // namespace

void SetEngineLog(void (*log)(const std::u16string& text)) { g_log = log; }

// With a grace of 30 s, a restart that ended 12 s ago still counts and one from 31 s ago does not.
// A grace of zero or less asks about a running restart only.
bool EngineRestarting(std::chrono::milliseconds grace) {
  if (g_restarting.load()) return true;
  if (grace.count() <= 0) return false;
  const auto ended = g_restarted.load();
  return ended != 0 && std::chrono::steady_clock::now().time_since_epoch().count() - ended <
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace).count();
}

bool TakeMetSilentEngine() {
  const bool met = t_met_silent;
  t_met_silent = false;
  return met;
}

// Hung means that the service counts as running or starting and yet does not answer. A stopped
// service, or one whose state cannot be read, gives false.
bool EngineHung(uint32_t timeout_ms) {
  if (EngineAnswersWithin(timeout_ms)) return false;
  SERVICE_STATUS status{};
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE s = OpenServiceW(scm, u"VexlorEngine", SERVICE_QUERY_STATUS);
  const bool read = s && QueryServiceStatus(s, &status);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return read && (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING);
}

bool EngineAnswersWithin(uint32_t timeout_ms) {
  try {
    vxl::rpc::CallTimeoutScope limit(timeout_ms);
    vexlor::sp_client_t probe(timeout_ms, false, nullptr, nullptr, nullptr, false);
    if (probe.status() != RPC_S_OK) return false;
    // The answer itself is ignored: an engine that says it is not ready has still answered, and
    // the status shows that.
    probe.is_ready();
    return probe.status() == RPC_S_OK;
  } catch (...) {
    return false;
  }
}

// Restarts the engine once for a group of stuck threads. Say two calls began at 10 s and the first
// thread's restart ended at 14 s: the second thread then gets the lock, sees 14 > 10 and returns
// true without another restart. False means that the engine answered after all. Whether the start
// succeeded is told only in the log.
bool RestartSilentEngine(std::chrono::steady_clock::time_point since) {
  std::lock_guard<std::mutex> lk(g_restart_lock);
  if (g_restarted.load() > since.time_since_epoch().count()) return true;  // restarted since that call began
  // An engine started again a moment ago may still be loading its bases: it is not
  // restarted once more (a loop of restarts would never let it answer).
  if (EngineRestarting(std::chrono::duration_cast<std::chrono::milliseconds>(kRestartPause))) return true;
  if (EngineAnswersWithin(kConfirmMs)) return false;
  g_restarting = true;
  Log(u"The scanning engine does not answer: it is stopped and started again.");
  const bool stopped = vxl::svc::StopService(u"VexlorEngine", kStopGraceMs);
  const int rc = StartEngineService();
  Log(std::u16string(u"The scanning engine was ") + (stopped ? u"stopped" : u"not stopped") +
      (rc == 0 ? u" and started again." : u"; its start failed (error " + Digits(rc) + u")."));
  // Stored before the flag is cleared, so that EngineRestarting with a grace finds no gap between
  // the two in which to say no.
  g_restarted = std::chrono::steady_clock::now().time_since_epoch().count();
  g_restarting = false;
  return true;
}

// Of the client's two connections, the one silent for longest counts: with silences since 5 s and
// 8 s, 5 s is passed on, and a restart that ended after that is enough. The thread's mark is set
// even if no restart follows.
bool CScanEngineManager::RestartIfHung() {
  if (!client_) return false;
  const vexlor::rpc_client_t* silent = nullptr;
  for (const vexlor::rpc_client_t* c :
       {static_cast<const vexlor::rpc_client_t*>(&client_->scan()), static_cast<const vexlor::rpc_client_t*>(&client_->spam())})
    if (c->no_answer() && (!silent || c->no_answer_since() < silent->no_answer_since())) silent = c;
  if (!silent) return false;
  t_met_silent = true;
  return RestartSilentEngine(silent->no_answer_since());
}

}  // namespace QVN
