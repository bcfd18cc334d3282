/*
 * Turns UTF-8 text to UTF-16 and back, provides the file-based local backend, and connects the
 * process to whichever backend the factory yields. Connect parses the code, joins through the
 * backend and keeps the returned root group; storages are then checked and filled from that group
 * and released again on Disconnect. The free trace functions and CTraceScope all go through the
 * one singleton connector, so trace written before Connect or after Disconnect is dropped. The
 * connector's mutex guards its own pointers and container list, and is not held while storages run
 * or records are written.
 */
#include "hosting/bus.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "win/runtime_root.h"

namespace vxlbus {

// Decodes by the lead byte. A byte that starts no sequence, or a sequence cut short by the end of
// the text, yields '?' and advances one byte, so the loop always ends.
std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); n = 3; }
    else if ((c >> 3) == 30 && i + 3 < s.size()) { cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F); n = 4; }
    else { cp = u'?'; n = 1; }
    i += n;
    // Code points above the 16-bit range need a surrogate pair. For U+1F600 the remainder is
    // 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Joins each surrogate pair into one code point before encoding it in one to four bytes; a
// surrogate without its partner becomes a single '?'.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      out += '?';
      continue;
    }
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) { out += static_cast<char>(0xE0 | (cp >> 12)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else { out += static_cast<char>(0xF0 | (cp >> 18)); out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
  }
  return out;
}

namespace {

// The settings of one application from its local file: a tree of groups.
struct LocalTree {
  std::map<std::string, std::string> values;  // "A/B/Name" -> text
  std::mutex mu;
  std::map<std::string, std::uint64_t> stats;  // "Variables/Name" -> last value
};

// Shares ownership of the tree, so it stays usable after the group that created it is gone.
class LocalStat final : public IStatisticsVariable {
 public:
  LocalStat(std::shared_ptr<LocalTree> t, std::string key) : t_(std::move(t)), key_(std::move(key)) {}
  void Set(std::uint64_t v) override {
    std::lock_guard<std::mutex> lk(t_->mu);
    t_->stats[key_] = v;
  }

 private:
  std::shared_ptr<LocalTree> t_;
  std::string key_;
};

// A view on the shared tree: just a path prefix, with the root's path empty. Groups are not stored
// anywhere; one exists when some key lies below its path.
class LocalGroup final : public IGroup, public std::enable_shared_from_this<LocalGroup> {
 public:
  LocalGroup(std::shared_ptr<LocalTree> t, std::string path, std::string name)
      : t_(std::move(t)), path_(std::move(path)), name_(std::move(name)) {}
  const std::string& GetName() const override { return name_; }
  std::shared_ptr<IGroup> GetGroup(const std::string& name) override {
    std::string p = path_.empty() ? name : path_ + "/" + name;
    for (auto& kv : t_->values)
      if (kv.first.compare(0, p.size() + 1, p + "/") == 0)
        return std::make_shared<LocalGroup>(t_, p, name);
    return nullptr;
  }
  bool GetUInt32(const std::string& name, std::uint32_t* value) override {
    auto it = t_->values.find(path_.empty() ? name : path_ + "/" + name);
    if (it == t_->values.end() || it->second.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
    // The whole text must be a decimal number up to 4294967295. The minus sign needs its own test
    // because strtoull accepts it and wraps: "-18446744073709551615" would read as 1.
    if (!end || *end || v > 0xFFFFFFFFull || it->second[0] == '-') return false;
    *value = static_cast<std::uint32_t>(v);
    return true;
  }
  std::vector<std::string> GetGroupNames() override {
    std::vector<std::string> out;
    std::string prefix = path_.empty() ? "" : path_ + "/";
    for (auto& kv : t_->values) {
      if (kv.first.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = kv.first.substr(prefix.size());
      size_t slash = rest.find('/');
      if (slash == std::string::npos) continue;
      std::string g = rest.substr(0, slash);
      // The map is sorted, so keys of one subgroup are adjacent and comparing with the last name
      // is enough to drop duplicates. Keys "A/B/x", "A/y", "C/z" and "LogLevel" give A and C at
      // the root.
      if (out.empty() || out.back() != g) out.push_back(g);
    }
    return out;
  }
  // The rules group is ignored here. Variables created under the same path and name write to the
  // same entry, which appears with the first Set.
  std::shared_ptr<IStatisticsVariable> CreateStatistics(const std::string& name,
                                                        const std::shared_ptr<IGroup>&) override {
    return std::make_shared<LocalStat>(t_, (path_.empty() ? name : path_ + "/" + name));
  }

 private:
  std::shared_ptr<LocalTree> t_;
  std::string path_;
  std::string name_;
};

class LocalBackend final : public IBusBackend {
 public:
  std::shared_ptr<IGroup> Join(const std::string& name, int major, int minor) override {
    code_ = name + "_" + std::to_string(major) + "." + std::to_string(minor);
    auto tree = std::make_shared<LocalTree>();
    std::ifstream in(vxl::RootPath("etc/localbus/" + code_ + ".conf"));
    std::string line;
    // A missing file leaves the tree empty and the join still succeeds. Lines split at the first
    // '=', so a value may contain more of them; spaces are kept, and a repeated key takes its last
    // value.
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      tree->values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // "LogLevel" stands at the top of the file, outside any group. Without it the level stays 2;
    // text that is not a number gives 0, which leaves errors only.
    auto lv = tree->values.find("LogLevel");
    if (lv != tree->values.end()) level_ = std::atoi(lv->second.c_str());
    vxl::MakeDirs(vxl::RootPath("var/log/localbus"), 0755);
    std::lock_guard<std::mutex> lk(mu_);
    log_ = vxl::RootPath("var/log/localbus/" + code_ + ".log");
    return std::make_shared<LocalGroup>(tree, "", code_);
  }
  void Leave() override {}
  // Lower numbers are more severe: at level 2, levels 0 to 2 pass and 3 does not.
  bool IsLevelEnabled(int level) override { return level <= level_; }
  void Write(int level, const std::string& source, int line, const std::u16string& text) override {
    std::lock_guard<std::mutex> lk(mu_);
    // The path is empty until Join sets it, so earlier records are dropped, as are those whose
    // file cannot be opened.
    if (log_.empty()) return;
    FILE* f = std::fopen(log_.c_str(), "a");
    if (!f) return;
    // One record, one line: control characters from the text are replaced.
    std::string t = Narrow(text);
    for (char& ch : t)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
    std::fprintf(f, "%d %d %s:%d %s\n", static_cast<int>(::getpid()), level, source.c_str(), line,
                 t.c_str());
    std::fclose(f);
  }

 private:
  std::string code_;
  int level_ = 2;
  std::mutex mu_;
  std::string log_;
};

std::shared_ptr<IBusBackend> (*g_factory)() = &MakeDefaultBackend;

}  // namespace

std::shared_ptr<IBusBackend> MakeLocalBackend() { return std::make_shared<LocalBackend>(); }

std::shared_ptr<IBusBackend> MakeDefaultBackend() {
  const char* which = std::getenv("VXL_HOSTBUS_BACKEND");
  if (which && std::string(which) == "local") return MakeLocalBackend();
  return MakeMessageBusBackend();
}

void SetBackendFactory(std::shared_ptr<IBusBackend> (*factory)()) {
  g_factory = factory ? factory : &MakeDefaultBackend;
}

CMBConnectorImpl::CMBConnectorImpl() = default;

// Versions have one digit on each side: "Host_1.0" gives "Host", 1 and 0, while "Host_1.10" is
// refused because the fourth character from the end is not '_'. The minimum of five characters
// leaves at least one for the name.
bool CMBConnectorImpl::Connect(const std::string& code, IVariableContainer* storage) {
  // name = all but the last 4 characters, version = the last 3, "major.minor".
  if (code.size() < 5 || code[code.size() - 4] != '_' || code[code.size() - 2] != '.') return false;
  char ma = code[code.size() - 3], mi = code[code.size() - 1];
  if (ma < '0' || ma > '9' || mi < '0' || mi > '9') return false;
  std::string name = code.substr(0, code.size() - 4);
  std::shared_ptr<IBusBackend> backend = g_factory();
  if (!backend) return false;
  std::shared_ptr<IGroup> app = backend->Join(name, ma - '0', mi - '0');
  if (!app) return false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    backend_ = backend;
    root_ = app;
    connected_ = true;
  }
  // RegisterContainer reads the root group, so this must follow the block that stores it. If the
  // storage refuses its settings the bus is left again, so false means no connection remains.
  if (storage && !RegisterContainer(code, storage)) {
    Disconnect();
    return false;
  }
  return true;
}

// The code is not used; the storage is filled from the group of the current connection. The
// pointer is not owned, so the storage must live until Disconnect has released it.
bool CMBConnectorImpl::RegisterContainer(const std::string&, IVariableContainer* storage) {
  std::shared_ptr<IGroup> app;
  {
    std::lock_guard<std::mutex> lk(mu_);
    app = root_;
  }
  if (!app || !storage) return false;
  // Both calls run without the mutex: it is not recursive, and a storage that traces through this
  // connector would otherwise block on itself.
  if (!storage->CheckContainer(app.get())) return false;
  if (!storage->FillContainer(app)) return false;
  std::lock_guard<std::mutex> lk(mu_);
  // Only filled storages are recorded, so Disconnect never releases one that refused.
  containers_.emplace_back(storage, app);
  return true;
}

// Takes the containers out under the lock, then releases them before leaving the bus. The backend
// pointer is cleared last, so trace written during the release still reaches it. A repeated call
// finds nothing to release or leave.
void CMBConnectorImpl::Disconnect() {
  std::vector<std::pair<IVariableContainer*, std::shared_ptr<IGroup>>> held;
  std::shared_ptr<IBusBackend> backend;
  {
    std::lock_guard<std::mutex> lk(mu_);
    held.swap(containers_);
    backend = backend_;
    connected_ = false;
    root_.reset();
  }
  for (auto& c : held) c.first->ReleaseContainer();
  if (backend) backend->Leave();
  std::lock_guard<std::mutex> lk(mu_);
  backend_.reset();
}

bool CMBConnectorImpl::IsLogLevelEnabled(int level) {
  std::lock_guard<std::mutex> lk(mu_);
  return backend_ && backend_->IsLevelEnabled(level);
}

// Copies the pointer so that a slow write does not hold the mutex and the backend outlives a
// concurrent Disconnect. The level is not tested here; callers ask IsLogLevelEnabled first.
void CMBConnectorImpl::WriteLog(int level, const char* source, int line, const std::u16string& text) {
  std::shared_ptr<IBusBackend> b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    b = backend_;
  }
  if (b) b->Write(level, source ? source : "", line, text);
}

// A null group fails the same way as a missing value. The path only serves the message; the lookup
// uses the name.
std::uint32_t GetUInt32Setting(IGroup* group, const std::string& name, const std::string& path) {
  std::uint32_t v = 0;
  if (!group || !group->GetUInt32(name, &v))
    throw std::runtime_error("Single setting value is not presented. Path: " + path + "; RC = 5");
  return v;
}

}  // namespace vxlbus

using vxlbus::CMBConnectorImpl;

bool IsLogLevelEnabled0() { return tvk::singleton<CMBConnectorImpl>::instance().IsLogLevelEnabled(0); }
bool IsLogLevelEnabled2() { return tvk::singleton<CMBConnectorImpl>::instance().IsLogLevelEnabled(2); }
bool IsLogLevelEnabled3() { return tvk::singleton<CMBConnectorImpl>::instance().IsLogLevelEnabled(3); }
void WriteLog0(const char* s, int l, const std::u16string& t) {
  tvk::singleton<CMBConnectorImpl>::instance().WriteLog(0, s, l, t);
}
void WriteLog2(const char* s, int l, const std::u16string& t) {
  tvk::singleton<CMBConnectorImpl>::instance().WriteLog(2, s, l, t);
}
void WriteLog3(const char* s, int l, const std::u16string& t) {
  tvk::singleton<CMBConnectorImpl>::instance().WriteLog(3, s, l, t);
}

// The level is asked once and remembered, so an "Entering" record gets its "Exiting" attempt even
// if the level changes in between. Source and name are kept as pointers and must outlive the
// scope, as string literals do.
CTraceScope::CTraceScope(const char* source, int line, const char16_t* name)
    : source_(source), line_(line), name_(name), on_(IsLogLevelEnabled3()) {
  if (on_) WriteLog3(source_, line_, u"Entering " + std::u16string(name_));
}

CTraceScope::~CTraceScope() {
  if (on_) WriteLog3(source_, line_, u"Exiting " + std::u16string(name_));
}
