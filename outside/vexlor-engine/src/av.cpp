#include "av.h"
#include "archive_scan.h"
#include "mapped_file.h"
#include "vexlor-engine/clam_options.h"
#include "win/tempfiles.h"

#include <clamav.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace vexlor_engine {

const char kCurableName[] = "Vexlor.Test.Curable";
const char kCurableMarker[] = "VXL-CURABLE-TEST-MARKER-7c1d";

namespace {

bool StartsWith(const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; }

// libclamav marks the names of unsigned databases; the name is what matters here.
std::string CleanName(const char* name) {
  std::string s = name ? name : "";
  const std::string mark = ".UNOFFICIAL";
  if (s.size() > mark.size() && s.compare(s.size() - mark.size(), mark.size(), mark) == 0)
    s.erase(s.size() - mark.size());
  return s;
}

int RemoveEntry(const char* path, const struct stat*, int, FTW*) {
  ::remove(path);
  return 0;
}

// Folders of stand-ins that ended without their stop (killed, crashed) hold what their
// cut-short scans left behind: removed at the next start. A running stand-in holds the
// lock on its own folder for its life, and a start makes its folder and takes that lock
// under the lock of the temporary folder itself, so a folder whose lock is free is left
// over. Only this user's own folders, never through a link.
void RemoveLeftFolders(const std::string& temp) {
  DIR* d = ::opendir(temp.c_str());
  if (!d) return;
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("vexlor-engine.", 0) != 0 || name.size() != std::strlen("vexlor-engine.XXXXXX")) continue;
    const std::string path = temp + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    left.push_back(path);
  }
  ::closedir(d);
  for (const std::string& path : left) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    ::close(fd);
  }
}

void InitOnce() {
  static const bool done = [] {
    cl_init(CL_INIT_DEFAULT);
    return true;
  }();
  (void)done;
}

// The state of one scan, handed to libclamav's callbacks.
struct ScanState {
  ScanSink* sink = nullptr;
  uint32_t objects = 0;
  std::vector<std::string> names;
};

cl_error_t OnFile(int, const char*, const char**, size_t, const char* file_name, size_t, const char*,
                  uint32_t recursion_level, uint32_t, void* context) {
  auto* st = static_cast<ScanState*>(context);
  if (!st) return CL_CLEAN;
  st->objects++;
  if (recursion_level > 0 && file_name && *file_name) st->sink->Object(file_name);
  return CL_CLEAN;
}

void AddName(ScanState* st, const std::string& n) {
  if (std::find(st->names.begin(), st->names.end(), n) == st->names.end()) st->names.push_back(n);
}

void OnVirus(int, const char* name, void* context) {
  auto* st = static_cast<ScanState*>(context);
  if (!st || !name) return;
  AddName(st, CleanName(name));
}

// The most libclamav scans of one file; an object or an inner file beyond it is not
// looked into.
constexpr uint64_t kMaxFileSize = (uint64_t(2) << 30) - 1;
const char kFileSizeLimit[] = "Heuristics.Limits.Exceeded.MaxFileSize";

// An archive's inner file over the file size limit is skipped by libclamav without
// a word (only some formats report it): the archive was not checked whole.
cl_error_t OnMeta(const char*, unsigned long, const char*, unsigned long real_size, int, unsigned int,
                  void* context) {
  auto* st = static_cast<ScanState*>(context);
  if (st && static_cast<uint64_t>(real_size) > kMaxFileSize) AddName(st, kFileSizeLimit);
  return CL_CLEAN;
}

bool IsLimitOrEncrypted(const std::string& n) {
  return StartsWith(n, "Heuristics.Limits.Exceeded") || StartsWith(n, "Heuristics.Encrypted.");
}

// Replaces every occurrence of the curable marker in place; false on a write error.
bool CureBytes(uint8_t* data, size_t size, size_t* found) {
  const size_t m = std::strlen(kCurableMarker);
  *found = 0;
  if (size < m) return true;
  for (size_t i = 0; i + m <= size;) {
    if (std::memcmp(data + i, kCurableMarker, m) == 0) {
      std::memset(data + i, ' ', m);
      ++*found;
      i += m;
    } else {
      ++i;
    }
  }
  return true;
}

// Cures a regular file in place, never through a link. 1 cured, 0 nothing to
// cure at the top level, -1 the file could not be written.
int CureFile(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real) || path != real) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const size_t m = std::strlen(kCurableMarker);
  const size_t chunk = 1 << 20;
  std::vector<uint8_t> buf(chunk + m);
  size_t found_total = 0;
  bool ok = true;
  off_t pos = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    size_t found = 0;
    CureBytes(buf.data(), static_cast<size_t>(n), &found);
    if (found) {
      if (::pwrite(fd, buf.data(), static_cast<size_t>(n), pos) != n) {
        ok = false;
        break;
      }
      found_total += found;
    }
    if (static_cast<size_t>(n) < buf.size()) break;
    pos += static_cast<off_t>(chunk);  // the overlap is read again with the next chunk
  }
  if (::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) return -1;
  return found_total ? 1 : 0;
}

// The result bits of an error of a member's scan.
uint32_t ErrorBits(cl_error_t rc) {
  switch (rc) {
    case CL_CLEAN:
    case CL_VIRUS:
    case CL_BREAK:
      return 0;
    case CL_ETIMEOUT:
      return kTimedOut;
    case CL_EMAXREC:
      return kArchiveTooDeep;
    case CL_EMAXSIZE:
    case CL_EMAXFILES:
      return kArchiveTooLong;
    case CL_EOPEN:
    case CL_EREAD:
    case CL_EACCES:
    case CL_ESTAT:
    case CL_ESEEK:
    case CL_EMAP:
      return kFileReadError;
    default:
      return kArchiveUnreadable;
  }
}

// Files up to this size are mapped whole before their scan.
constexpr uint64_t kMapWhole = uint64_t(32) << 20;

}  // namespace

// A kind of malware (engine types 5 to 9) whose action byte (offsets 54 to 58 of the scan
// parameters) is 8 is not looked for: the console's Malware box of that kind is off.
bool KindOff(const EngineScanParams& params, uint32_t type) {
  return type >= 5 && type <= 9 && params.actions[type + 1] == 8;
}

Verdict ClassifyName(const std::string& n) {
  if (StartsWith(n, "Heuristics.Limits.Exceeded.MaxRecursion")) return {kArchiveTooDeep, 0};
  if (StartsWith(n, "Heuristics.Limits.Exceeded.MaxScanTime")) return {kTimedOut, 0};
  if (StartsWith(n, "Heuristics.Limits.Exceeded")) return {kArchiveTooLong, 0};
  if (StartsWith(n, "Heuristics.Encrypted.")) return {kFilePassword, 0};
  if (StartsWith(n, "Heuristics.")) return {kUnknownVirus, 4};
  static const std::pair<const char*, uint32_t> kinds[] = {
      {"Adware.", 5}, {"Dialer.", 6}, {"Joke.", 7}, {"Riskware.", 8}, {"HackTool.", 9}};
  for (auto& k : kinds)
    if (StartsWith(n, k.first)) return {kKnownVirus, k.second};
  return {kKnownVirus, 1};
}

struct AvEngine::Compiled {
  cl_engine* engine = nullptr;
  ~Compiled() {
    if (engine) cl_engine_free(engine);
  }
};

bool AvEngine::Limits::operator<(const Limits& o) const {
  return std::tie(recursion, scan_size, scan_time) < std::tie(o.recursion, o.scan_size, o.scan_time);
}

AvEngine::AvEngine() = default;

AvEngine::~AvEngine() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (loader_.joinable()) loader_.join();
  if (watcher_.joinable()) watcher_.join();
  // what a scan cut short left behind, then the folder itself (never following a link)
  if (!scratch_.empty()) ::nftw(scratch_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (scratch_lock_ >= 0) ::close(scratch_lock_);
}

std::string AvEngine::LibraryVersion() { return cl_retver(); }

AvEngine::Limits AvEngine::LimitsOf(const EngineScanParams& p, uint64_t object_size) {
  Limits l;
  // Offsets 12 (nesting level of archives), 16 (greatest archive size) and 4
  // (greatest scan time, milliseconds); 0 keeps the engine's own limit.
  l.recursion = p.fields[3] > 0 ? static_cast<uint32_t>(p.fields[3]) : 16;
  l.scan_size = p.fields[4] > 0 ? static_cast<uint64_t>(p.fields[4]) : (uint64_t(4) << 30) - 1;
  l.scan_time = p.fields[1] > 0 ? static_cast<uint32_t>(p.fields[1]) : 120000;
  // The greatest scan time bounds the work on an object's content. libclamav
  // counts the reading of the object in it too (some 60 MB a second), so a large
  // clean file timed out (and was a bad object) only for its size: the limit
  // grows by a second for every 4 MiB of the object. The object's size is taken
  // in steps of a factor 16 (4 MiB, 64 MiB, 1 GiB, beyond) so that a few engines
  // serve every size: libclamav holds its limits per engine.
  uint64_t step = uint64_t(4) << 20;
  uint32_t extra_ms = 0;
  while (object_size > step && extra_ms < 4096000) {
    step *= 16;
    extra_ms = static_cast<uint32_t>(step / (uint64_t(4) << 20) * 1000);
  }
  l.scan_time = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(l.scan_time) + extra_ms, UINT32_MAX));
  return l;
}

std::shared_ptr<AvEngine::Compiled> AvEngine::Build(const Limits& limits, std::string* error) {
  InitOnce();
  auto c = std::make_shared<Compiled>();
  c->engine = cl_engine_new();
  if (!c->engine) {
    *error = "cl_engine_new failed";
    return nullptr;
  }
  cl_engine_set_num(c->engine, CL_ENGINE_MAX_RECURSION, limits.recursion);
  cl_engine_set_num(c->engine, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(limits.scan_size));
  cl_engine_set_num(c->engine, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(kMaxFileSize));
  cl_engine_set_num(c->engine, CL_ENGINE_MAX_SCANTIME, limits.scan_time);
  // libclamav makes and removes a folder for every scan: in a folder of this process's
  // own, not beside every other program's files in the shared temporary folder, whose
  // lock and size every scan would wait on
  if (!scratch_.empty()) cl_engine_set_str(c->engine, CL_ENGINE_TMPDIR, scratch_.c_str());
  cl_engine_set_clcb_file_inspection(c->engine, OnFile);
  // No cache of clean objects: libclamav answers an object it found clean before
  // without looking into it again, so the inner objects of a container scanned
  // before (alone, or inside another one) would go unreported, and a prohibited
  // type inside would pass.
  cl_engine_set_num(c->engine, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_set_clcb_virus_found(c->engine, OnVirus);
  cl_engine_set_clcb_meta(c->engine, OnMeta);
  unsigned int sigs = 0;
  cl_error_t rc = cl_load(folder_.c_str(), c->engine, &sigs, CL_DB_STDOPT);
  if (rc != CL_SUCCESS) {
    *error = std::string("loading the signatures failed: ") + cl_strerror(rc);
    return nullptr;
  }
  rc = cl_engine_compile(c->engine);
  if (rc != CL_SUCCESS) {
    *error = std::string("compiling the signatures failed: ") + cl_strerror(rc);
    return nullptr;
  }
  return c;
}

bool AvEngine::Load(std::shared_ptr<Compiled>* engine, std::vector<DatabaseFile>* files, std::string* error) {
  EngineScanParams defaults{};
  *engine = Build(LimitsOf(defaults), error);
  if (!*engine) return false;
  files->clear();
  if (DIR* d = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = folder_ + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      unsigned int n = 0;
      if (cl_countsigs(path.c_str(), CL_COUNTSIGS_ALL, &n) != CL_SUCCESS) continue;
      files->push_back(DatabaseFile{name, static_cast<uint32_t>(st.st_mtime), n});
    }
    ::closedir(d);
  }
  std::sort(files->begin(), files->end(), [](const DatabaseFile& a, const DatabaseFile& b) { return a.name < b.name; });
  return true;
}

void AvEngine::Start(const std::string& folder) {
  folder_ = folder;
  const std::string temp = vxl::TempFolder();
  if (!temp.empty()) {
    std::string name = temp + (temp == "/" ? "" : "/") + "vexlor-engine.XXXXXX";
    // the start lock: the temporary folder's own, which leaves no file behind
    const int start_lock = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start_lock >= 0 && ::flock(start_lock, LOCK_EX) == 0) RemoveLeftFolders(temp);
    if (::mkdtemp(&name[0])) {  // 0700
      scratch_ = name;
      scratch_lock_ = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (scratch_lock_ >= 0) ::flock(scratch_lock_, LOCK_EX);
    }
    if (start_lock >= 0) ::close(start_lock);
  }
  loading_ = true;
  loader_ = std::thread([this] {
    std::string error;
    std::shared_ptr<Compiled> c;
    std::vector<DatabaseFile> files;
    Load(&c, &files, &error);
    {
      std::lock_guard<std::mutex> lk(mu_);
      error_ = error;
      if (c) {
        engines_.insert(engines_.begin(), {LimitsOf(EngineScanParams{}), c});
        files_ = files;
        ready_ = true;
      }
      loading_ = false;
    }
    loaded_cv_.notify_all();
  });
  if (check_ms_ > 0) watcher_ = std::thread([this] { Watch(); });
}

void AvEngine::Watch() {
  InitOnce();
  struct cl_stat st;
  std::memset(&st, 0, sizeof st);
  // the state the first load saw (or a folder that did not load)
  bool watching = cl_statinidir(folder_.c_str(), &st) == CL_SUCCESS;
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    stop_cv_.wait_for(lk, std::chrono::milliseconds(check_ms_));
    if (stopping_ || loading_) continue;
    lk.unlock();
    bool changed = !watching || cl_statchkdir(&st) == 1;
    if (changed) {
      if (watching) cl_statfree(&st);
      std::memset(&st, 0, sizeof st);
      watching = cl_statinidir(folder_.c_str(), &st) == CL_SUCCESS;
      std::string error;
      std::shared_ptr<Compiled> c;
      std::vector<DatabaseFile> files;
      bool ok = watching && Load(&c, &files, &error);
      lk.lock();
      if (ok) {
        // engines built for other limits hold the old bases: built again on use
        engines_.clear();
        engines_.push_back({LimitsOf(EngineScanParams{}), c});
        files_ = files;
        error_.clear();
        ready_ = true;
        std::fprintf(stderr, "vexlor-engine: signatures compiled again from %s\n", folder_.c_str());
      } else {
        std::fprintf(stderr, "vexlor-engine: the changed signatures were not taken: %s\n", error.c_str());
      }
    } else {
      lk.lock();
    }
  }
  lk.unlock();
  if (watching) cl_statfree(&st);
}

bool AvEngine::WaitReady(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  loaded_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return !loading_; });
  return ready_;
}

void AvEngine::WaitLoaded() {
  if (loader_.joinable()) loader_.join();
}

std::string AvEngine::LoadError() const {
  std::lock_guard<std::mutex> lk(mu_);
  return error_;
}

std::vector<DatabaseFile> AvEngine::Databases() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ready_ ? files_ : std::vector<DatabaseFile>();
}

std::shared_ptr<AvEngine::Compiled> AvEngine::EngineFor(const Limits& limits) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = engines_.begin(); it != engines_.end(); ++it) {
      if (!(it->first < limits) && !(limits < it->first)) {
        auto c = it->second;
        if (it != engines_.begin()) std::rotate(engines_.begin(), it, it + 1);
        return c;
      }
    }
  }
  // Limits are the engine's own settings in libclamav: each set of them gets an
  // engine of its own, and a few of them are kept.
  std::string error;
  auto c = Build(limits, &error);
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  engines_.insert(engines_.begin(), {limits, c});
  if (engines_.size() > 8) engines_.resize(8);
  return c;
}

ScanOutcome AvEngine::ScanFile(const EngineScanParams& params, const std::string& path, ScanSink* sink) {
  return Scan(params, path, nullptr, 0, sink, nullptr);
}

ScanOutcome AvEngine::ScanMemory(const EngineScanParams& params, const uint8_t* data, size_t size,
                                 ScanSink* sink, std::vector<uint8_t>* cured) {
  return Scan(params, std::string(), data ? data : reinterpret_cast<const uint8_t*>(""), size, sink, cured);
}

ScanOutcome AvEngine::Scan(const EngineScanParams& params, const std::string& path, const uint8_t* data,
                           size_t size, ScanSink* sink, std::vector<uint8_t>* cured) {
  ScanOutcome out;
  const auto started = std::chrono::steady_clock::now();
  const bool is_file = data == nullptr;
  if (is_file) sink->Object(path);
  // A scan that comes while the signatures load waits for them a little.
  if (!ready_ && !WaitReady(10000)) {
    sink->Result(kNotReady);
    return out;
  }
  if (is_file) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      sink->Result(errno == ENOENT || errno == ENOTDIR ? kFileNotFound : kFileReadError);
      return out;
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      sink->Result(kFileReadError);
      return out;
    }
    out.bytes = static_cast<uint64_t>(st.st_size);
  } else {
    out.bytes = size;
  }
  // An object libclamav cannot scan whole is not checked: it is reported so, never clean.
  if (out.bytes > kMaxFileSize) {
    out.objects = 1;
    sink->Result(ClassifyName(kFileSizeLimit).bits);
    return out;
  }
  auto compiled = EngineFor(LimitsOf(params, out.bytes));
  if (!compiled) {
    out.status = CL_EMEM;
    return out;
  }
  const int32_t flags = params.fields[8];
  cl_scan_options o = ClamScanOptions((flags & vexlor::kScanHeuristic) != 0, (flags & vexlor::kScanArchives) != 0,
                                      (flags & vexlor::kScanContainers) != 0);

  ScanState state;
  state.sink = sink;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t rc;
  MappedFile whole;
  const bool mapped = is_file && out.bytes > 0 && out.bytes <= kMapWhole && whole.Map(path, out.bytes);
  if (mapped) {
    // A file of moderate size is mapped whole and scanned from memory: libclamav
    // reads a file piece by piece into a mapping it keeps remapping, which costs
    // more than the read itself when many scans run at once (each remap stops
    // every thread of the process). The mapping is the file's own pages, so
    // nothing is copied.
    cl_fmap_t* map = cl_fmap_open_memory(whole.data(), whole.size());
    if (!map) {
      out.status = CL_EMEM;
      return out;
    }
    rc = cl_scanmap_callback(map, path.c_str(), &virname, &scanned, compiled->engine, &o, &state);
    cl_fmap_close(map);
    // Cut shorter during the scan: what was scanned was not the file.
    if (whole.cut() && (rc == CL_CLEAN || rc == CL_VIRUS)) rc = CL_EREAD;
  } else if (is_file) {
    rc = cl_scanfile_callback(path.c_str(), &virname, &scanned, compiled->engine, &o, &state);
  } else {
    cl_fmap_t* map = cl_fmap_open_memory(data, size);
    if (!map) {
      out.status = CL_EMEM;
      return out;
    }
    rc = cl_scanmap_callback(map, nullptr, &virname, &scanned, compiled->engine, &o, &state);
    cl_fmap_close(map);
  }
  if (rc == CL_VIRUS && virname && state.names.empty()) state.names.push_back(CleanName(virname));
  out.objects = state.objects ? state.objects : 1;
  switch (rc) {
    case CL_CLEAN:
    case CL_VIRUS:
    case CL_BREAK:
      break;
    case CL_ETIMEOUT:
      sink->Result(kTimedOut);
      break;
    case CL_EMAXREC:
      sink->Result(kArchiveTooDeep);
      break;
    case CL_EMAXSIZE:
    case CL_EMAXFILES:
      sink->Result(kArchiveTooLong);
      break;
    case CL_EOPEN:
    case CL_EREAD:
    case CL_EACCES:
    case CL_ESTAT:
    case CL_ESEEK:
    case CL_EMAP:
      sink->Result(kFileReadError);
      break;
    default:
      out.status = rc;
      return out;
  }

  // What libclamav did not open, the archive reader does: each member it yields is
  // scanned; a known type it cannot read to its end was not checked.
  uint32_t archive_bits = 0;
  // Only a find decides without it: an encrypted member libclamav saw (a switch may let it
  // pass) or a heuristic name not asked for leaves the other members to be read.
  bool decided = false;
  for (auto& n : state.names) {
    const Verdict v = ClassifyName(n);
    if (v.bits == kFilePassword || (v.type == 4 && !(flags & vexlor::kScanHeuristic))) continue;
    decided = true;
  }
  if ((flags & vexlor::kScanArchives) && (rc == CL_CLEAN || rc == CL_VIRUS) && !decided) {
    const Limits limits = LimitsOf(params, out.bytes);
    ArchiveLimits al;
    al.depth = limits.recursion;
    al.max_total = limits.scan_size;
    if (params.fields[6] > 0) al.max_total = std::min<uint64_t>(al.max_total, uint64_t(params.fields[6]) << 10);
    al.max_member = kMaxFileSize;
    al.max_ratio = params.fields[5] > 0 ? static_cast<uint32_t>(params.fields[5]) : 0;
    al.ratio_threshold = params.fields[7] > 0 ? uint64_t(params.fields[7]) << 10 : 0;
    al.deadline = started + std::chrono::milliseconds(limits.scan_time);
    const bool heuristics = (flags & vexlor::kScanHeuristic) != 0;
    MemberScan scan_member = [&](const MemberBytes& b, const std::string& name, ArchiveFindings* f) {
      ScanState st;
      st.sink = sink;
      const char* vn = nullptr;
      unsigned long sc = 0;
      cl_error_t mrc;
      if (b.fd >= 0) {
        mrc = cl_scandesc_callback(b.fd, name.empty() ? nullptr : name.c_str(), &vn, &sc, compiled->engine, &o, &st);
      } else {
        cl_fmap_t* map = cl_fmap_open_memory(b.data, b.size);
        if (!map) {
          f->bits |= kArchiveUnreadable;
          return;
        }
        mrc = cl_scanmap_callback(map, name.empty() ? nullptr : name.c_str(), &vn, &sc, compiled->engine, &o, &st);
        cl_fmap_close(map);
      }
      if (mrc == CL_VIRUS && vn && st.names.empty()) st.names.push_back(CleanName(vn));
      out.objects += st.objects;
      f->bits |= ErrorBits(mrc);
      for (auto& n : st.names) {
        const Verdict v = ClassifyName(n);
        // heuristic names count only when heuristic analysis was asked for; an encrypted
        // member is a bit of its own, and the other members are read on
        if (v.type == 4 && !heuristics) continue;
        if (v.bits == kFilePassword) {
          f->bits |= kArchiveEncrypted;
          continue;
        }
        f->names.push_back(n);
      }
    };
    ArchiveFindings findings;
    int fd = -1;
    MemberBytes object;
    object.size = static_cast<size_t>(out.bytes);
    if (!is_file) {
      object.data = data;
    } else if (mapped) {
      object.data = whole.data();
    } else {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      object.fd = fd;
    }
    if (is_file && !mapped && fd < 0) {
      archive_bits = kFileReadError;
    } else {
      ScanArchiveMembers(object, al, scan_member, &findings);
      if (fd >= 0) ::close(fd);
      if (mapped && whole.cut()) findings.bits |= kFileReadError;
      for (auto& n : findings.objects) sink->Object(n);
      for (auto& n : findings.names) AddName(&state, n);
      // a find says more than the members that could not be read
      archive_bits = findings.names.empty() ? findings.bits : 0;
    }
  }
  if (archive_bits) sink->Result(archive_bits);

  // The curable test signature is cured when it is all that was found.
  bool only_curable = !state.names.empty();
  for (auto& n : state.names) {
    Verdict v = ClassifyName(n);
    if (v.type == 4 && !(flags & vexlor::kScanHeuristic) && !IsLimitOrEncrypted(n)) continue;
    if (KindOff(params, v.type)) continue;
    if (n != kCurableName) only_curable = false;
  }
  uint32_t cure_bits = 0;
  if (only_curable) {
    if (is_file) {
      int r = CureFile(path);
      cure_bits = r > 0 ? kFileIsCured : (r < 0 ? kFileWriteError : 0);
    } else if (cured) {
      std::vector<uint8_t> copy(data, data + size);
      size_t found = 0;
      CureBytes(copy.data(), copy.size(), &found);
      if (found) {
        cured->swap(copy);
        cure_bits = kFileIsCured;
      }
    }
  }
  for (auto& n : state.names) {
    Verdict v = ClassifyName(n);
    // Heuristic names are reported only when heuristic analysis was asked for.
    if (v.type == 4 && !(flags & vexlor::kScanHeuristic)) continue;
    if (KindOff(params, v.type)) continue;
    uint32_t bits = v.bits;
    if (n == kCurableName) bits |= cure_bits;
    sink->Result(bits);
    if (v.type) sink->Virus(v.type, n);
  }
  return out;
}

}  // namespace vexlor_engine
