#include "updsvc_core.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "registry/registry.h"
#include "win/named_mutex.h"
#include "win/runtime_root.h"
#include "win/version_note.h"

extern char** environ;

namespace updsvc {

namespace {

const char16_t kConfigKey[] = u"SOFTWARE\\Vexlor\\Settings\\Updater";
const char16_t kMutexName[] = u"Global\\VexlorUpdater_WatchDogEvent";
constexpr size_t kMaxFile = 16u << 20;  // manifests and configuration

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// --- XML -----------------------------------------------------------------------

struct XmlDoc {
  xmlDocPtr doc = nullptr;
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
};

bool ParseXml(const std::string& text, XmlDoc* d) {
  if (text.size() > kMaxFile || text.size() > INT32_MAX) return false;
  d->doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "updsvc.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  return d->doc && xmlDocGetRootElement(d->doc);
}

std::string Attr(xmlNodePtr n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::string();
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool Named(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// --- files ---------------------------------------------------------------------

bool ReadFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    if (out->size() + n > kMaxFile) {
      ::close(fd);
      return false;
    }
    out->append(buf, n);
  }
  ::close(fd);
  return n == 0;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string tmp = to + ".updsvc-new";
  ::unlink(tmp.c_str());
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  ssize_t n;
  bool ok = true;
  while (ok && (n = ::read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    for (ssize_t off = 0; ok && off < n;) {
      ssize_t w = ::write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      off += w > 0 ? w : 0;
    }
  }
  ::close(in);
  ok = ::fchmod(out, mode) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  // never through a link laid at the target
  struct stat st;
  if (ok && ::lstat(to.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// A relative name from a manifest: no absolute path, no "." or ".." step.
bool SafeRelative(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  size_t at = 0;
  while (at <= p.size()) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    std::string step = p.substr(at, end - at);
    if (step.empty() || step == "." || step == "..") return false;
    at = end + 1;
  }
  return p.find('\0') == std::string::npos;
}

// --- output --------------------------------------------------------------------

// Lines go out in two writes each (the reader sees lines split across its reads).
void Say(int fd, const std::string& line) {
  std::string l = line + "\n";
  size_t half = l.size() / 2;
  ssize_t r = ::write(fd, l.data(), half);
  (void)r;
  r = ::write(fd, l.data() + half, l.size() - half);
  (void)r;
}

// UPDSVC_FLOOD: that many bytes of counter lines on standard output, then one line on
// standard error with the bytes written and the longest time a single write was blocked.
void Flood(size_t bytes) {
  std::string block;
  while (block.size() < 65536) block += "components_total=1;component_current=1;total_steps=1;current_step=1\n";
  size_t written = 0;
  long long longest_us = 0;
  while (written < bytes) {
    size_t n = std::min(bytes - written, block.size());
    auto t0 = std::chrono::steady_clock::now();
    ssize_t w = ::write(1, block.data(), n);
    long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    longest_us = std::max(longest_us, us);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  Say(2, "flood_bytes=" + std::to_string(written) + ";longest_write_us=" + std::to_string(longest_us));
}

// --- registry ------------------------------------------------------------------

std::u16string W(const std::string& s) { return vxl::FromUtf8(s); }

bool LoadConfig(Config* c) {
  std::vector<BYTE> data;
  DWORD type = 0;
  LSTATUS r = vxl::reg::GetBinary(HKEY_LOCAL_MACHINE, kConfigKey, u"config", &data, &type);
  if (r == ERROR_FILE_NOT_FOUND) return ParseConfig(std::string(), c);
  if (r != ERROR_SUCCESS) return false;
  return ParseConfig(std::string(data.begin(), data.end()), c);
}

bool StoreConfig(const Config& c) {
  std::string t = WriteConfig(c);
  return vxl::reg::SetBinary(HKEY_LOCAL_MACHINE, kConfigKey, u"config", std::vector<BYTE>(t.begin(), t.end())) ==
         ERROR_SUCCESS;
}

// --- children ------------------------------------------------------------------

int Run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string dir = argv[0].substr(0, argv[0].rfind('/'));
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// --- placing -------------------------------------------------------------------

std::string Expand(const std::string& text, const std::map<std::string, std::string>& vars, bool* missing) {
  std::string o;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end;
    if (text.compare(i, 2, "${") == 0 && (end = text.find('}', i + 2)) != std::string::npos) {
      auto it = vars.find(text.substr(i + 2, end - i - 2));
      if (it == vars.end())
        *missing = true;
      else
        o += it->second;
      i = end;
    } else {
      o += text[i];
    }
  }
  return o;
}

std::string LocationFolder(const std::string& kind) {
  if (kind == "commonfiles") return vxl::RootPath("usr/lib");
  if (kind == "commondata") return vxl::RootPath("var/lib");
  return std::string();
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Folders a removal could not remove yet (another component's files were still in
// them); tried again, deepest first, when the command ends.
std::set<std::string>& LeftFolders() {
  static std::set<std::string> s;
  return s;
}

void RemoveLeftFolders() {
  std::vector<std::string> v(LeftFolders().begin(), LeftFolders().end());
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& d : v) ::rmdir(d.c_str());
  LeftFolders().clear();
}

void Unplace(Component* c) {
  for (auto it = c->placed.rbegin(); it != c->placed.rend(); ++it) {
    const Placed& p = *it;
    if (p.kind == "service") {
      Run({p.b, "--stop"});
      Run({p.b, "--uninstall"});
    } else if (p.kind == "file") {
      ::unlink(p.a.c_str());
    } else if (p.kind == "dir") {
      if (::rmdir(p.a.c_str()) != 0 && errno == ENOTEMPTY) LeftFolders().insert(p.a);  // only when empty
    } else if (p.kind == "value") {
      HKEY k;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(p.a).c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
        RegDeleteValueW(k, W(p.b).c_str());
        RegCloseKey(k);
      }
    }
  }
  c->placed.clear();
}

bool MakeDirsRecorded(const std::string& path, Component* c) {
  if (path.empty() || path == "/") return true;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!MakeDirsRecorded(path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/')), c)) return false;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  c->placed.push_back({"dir", path, ""});
  return true;
}

// Places one component from its revision file; the placements are recorded in c.
bool PlaceComponent(const std::string& zone, const std::string& revision_file, const Options& o,
                    const Config& cfg, Component* c, std::string* why) {
  if (!SafeRelative(revision_file)) return *why = "bad revision path " + revision_file, false;
  std::string file = zone + "/" + revision_file, text;
  if (!ReadFile(file, &text)) return *why = "cannot read " + file, false;
  XmlDoc d;
  if (!ParseXml(text, &d)) return *why = "bad revision file " + file, false;
  xmlNodePtr root = xmlDocGetRootElement(d.doc);
  if (!Named(root, "revision")) return *why = "bad revision file " + file, false;
  std::string base = file.substr(0, file.rfind('/'));
  c->rev = Attr(root, "revision");
  std::map<std::string, std::string> vars = o.params;
  vars["root"] = vxl::RuntimeRoot() == "/" ? std::string() : vxl::RuntimeRoot();
  if (o.params.count("install_source")) {
    vxl::VersionNote note;
    if (vxl::ReadVersionNote(o.params.at("install_source"), &note)) {
      auto* v = note.file_version;
      vars["source_version"] = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                               std::to_string(v[3]);
    }
  }
  std::string folder;
  std::vector<xmlNodePtr> services;
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (Named(n, "place")) {
      std::string at = LocationFolder(Attr(n, "kind")), sub = Attr(n, "folder");
      if (at.empty() || !SafeRelative(sub)) return *why = "bad place in " + file, false;
      folder = at + "/" + sub;
      if (c->path.empty()) c->path = folder;
      if (!MakeDirsRecorded(folder, c)) return *why = "cannot make " + folder, false;
      for (xmlNodePtr m = n->children; m; m = m->next) {
        std::string name = Attr(m, "name");
        if (!Named(m, "self") && !Named(m, "zones")) continue;
        if (!SafeRelative(name) || name.find('/') != std::string::npos) return *why = "bad name in " + file, false;
        std::string to = folder + "/" + name;
        bool ok;
        if (Named(m, "self")) {
          ok = CopyFile(SelfPath(), to, 0755);
        } else {
          std::string z = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zones><zone version=\"" +
                          Escape(cfg.version) + "\" revision=\"" + Escape(cfg.revision) + "\" repo=\"" +
                          Escape(o.repo) + "\"/></zones>\n";
          std::string tmp = to + ".updsvc-new";
          int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
          ok = fd >= 0 && ::write(fd, z.data(), z.size()) == static_cast<ssize_t>(z.size());
          if (fd >= 0) ok = ::close(fd) == 0 && ok;
          ok = ok && ::rename(tmp.c_str(), to.c_str()) == 0;
        }
        if (!ok) return *why = "cannot write " + to, false;
        c->placed.push_back({"file", to, ""});
      }
    } else if (Named(n, "file") && Attr(n, "packed").empty()) {
      std::string name = Attr(n, "name");
      size_t slash = name.find('/');
      if (folder.empty() || !SafeRelative(name) || slash == std::string::npos)
        return *why = "bad file in " + file, false;
      std::string rel = name.substr(slash + 1), to = folder + "/" + rel;
      if (!MakeDirsRecorded(to.substr(0, to.rfind('/')), c)) return *why = "cannot make folder of " + to, false;
      struct stat st;
      std::string from = base + "/" + name;
      if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return *why = "missing " + from, false;
      if (!CopyFile(from, to, st.st_mode & 0755)) return *why = "cannot write " + to, false;
      c->placed.push_back({"file", to, ""});
    } else if (Named(n, "value")) {
      bool missing = false;
      std::string key = Attr(n, "key"), name = Attr(n, "name"), type = Attr(n, "type");
      std::string data = Expand(Attr(n, "data"), vars, &missing);
      if (missing) continue;  // a value made of parameters this run has not got
      LSTATUS r;
      if (type == "dword") {
        char* end = nullptr;
        unsigned long v = std::strtoul(data.c_str(), &end, 0);
        if (data.empty() || *end) return *why = "bad dword in " + file, false;
        r = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, W(key), W(name), static_cast<DWORD>(v));
      } else {
        r = vxl::reg::SetString(HKEY_LOCAL_MACHINE, W(key), W(name), W(data));
      }
      if (r != ERROR_SUCCESS) return *why = "cannot set " + key + "\\" + name, false;
      c->placed.push_back({"value", key, name});
    } else if (Named(n, "service")) {
      services.push_back(n);
    }
  }
  // services once every file is in place
  for (xmlNodePtr n : services) {
    std::string program = Attr(n, "program");
    if (folder.empty() || !SafeRelative(program)) return *why = "bad service in " + file, false;
    std::string p = folder + "/" + program;
    if (Run({p, "--install"}) != 0) return *why = "cannot register the service of " + p, false;
    c->placed.push_back({"service", Attr(n, "name"), p});
  }
  return true;
}

int Finish(int code) {
  RemoveLeftFolders();
  std::fflush(stdout);
  return code;
}

// --- signature bases -------------------------------------------------------------

const char16_t kRebootKey[] = u"SOFTWARE\\Vexlor\\Updater\\RebootRequired";
constexpr int kMirrorUnreachable = 9;

std::string Utf8(const std::u16string& w) {
  std::string out;
  for (char16_t c : w) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The updater's own log, appended line by line with the local time.
void UpdaterLog(const std::string& text) {
  std::string path = vxl::RootPath("var/log/vxupdater.log");
  vxl::MakeDirs(path.substr(0, path.rfind('/')));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::time_t now = std::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " " + text + "\n";
  ssize_t r = ::write(fd, line.data(), line.size());
  (void)r;
  ::close(fd);
}

// The signature files of the mirror named in the configuration ("BasesMirror") that are
// newer than those of the engine's folder ("BasesFolder"), or missing there, are copied
// in (under a temporary name, then renamed, with the mirror's time). 0 when nothing is
// configured or all went well, 9 when the mirror cannot be read, 1 for other failures.
int UpdateBases(bool* configured) {
  std::u16string mirrorW, folderW;
  *configured = vxl::reg::GetString(HKEY_LOCAL_MACHINE, kConfigKey, u"BasesMirror", &mirrorW) == ERROR_SUCCESS &&
                !mirrorW.empty();
  if (!*configured) return 0;
  const std::string mirror = Utf8(mirrorW);
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, kConfigKey, u"BasesFolder", &folderW) != ERROR_SUCCESS ||
      folderW.empty()) {
    UpdaterLog("no folder for the signature bases is configured");
    return 1;
  }
  const std::string folder = Utf8(folderW);
  if (!PathBelowRoot(mirror) || !PathBelowRoot(folder)) {
    UpdaterLog("the mirror or the bases folder is no path below the runtime root");
    return 1;
  }
  UpdaterLog("update of the signature bases from " + mirror);
  DIR* dir = ::opendir(mirror.c_str());
  if (!dir) {
    UpdaterLog("the mirror " + mirror + " is unreachable: " + std::strerror(errno));
    return kMirrorUnreachable;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.' || n.size() > 200) continue;
    names.push_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  struct stat fs;
  if (::stat(folder.c_str(), &fs) != 0 || !S_ISDIR(fs.st_mode)) {
    UpdaterLog("the bases folder " + folder + " is missing");
    return 1;
  }
  int copied = 0;
  for (const std::string& n : names) {
    struct stat ms, ds;
    const std::string from = mirror + "/" + n, to = folder + "/" + n;
    if (::lstat(from.c_str(), &ms) != 0 || !S_ISREG(ms.st_mode)) continue;  // files only, no link
    bool present = ::lstat(to.c_str(), &ds) == 0;
    if (present && (!S_ISREG(ds.st_mode) || (ds.st_mtime >= ms.st_mtime && ds.st_size == ms.st_size))) continue;
    if (!CopyFile(from, to, 0644)) {
      UpdaterLog("copying " + n + " failed: " + std::strerror(errno));
      return 1;
    }
    struct timeval times[2] = {{ms.st_atime, 0}, {ms.st_mtime, 0}};
    ::utimes(to.c_str(), times);
    UpdaterLog((present ? "updated " : "added ") + n);
    ++copied;
  }
  UpdaterLog("signature bases up to date, " + std::to_string(copied) + " file(s) copied");
  return 0;
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  auto value = [&](size_t& i, std::string* into) {
    if (i + 1 >= args.size()) {
      o.error = "option " + args[i] + " needs a value";
      return;
    }
    *into = args[++i];
  };
  for (size_t i = 0; i < args.size() && o.error.empty(); ++i) {
    const std::string& a = args[i];
    if (a == "-c") {
      if (!o.command.empty()) o.error = "a second command";
      value(i, &o.command);
    } else if (a == "-p") {
      std::string p;
      value(i, &p);
      if (o.error.empty() && p.empty()) o.error = "an empty product name";
      o.products.push_back(p);
    } else if (a == "-r") {
      value(i, &o.repo);
    } else if (a == "--list") {
      value(i, &o.list);
    } else if (a == "-a") {
      value(i, &o.store);
    } else if (a == "-v") {
      value(i, &o.verbosity);
    } else if (StartsWith(a, "--version=")) {
      o.version = a.substr(10);
    } else if (StartsWith(a, "--rev=")) {
      o.revision = a.substr(6);
    } else if (StartsWith(a, "--param=")) {
      std::string p = a.substr(8);
      size_t eq = p.find('=');
      std::string name = p.substr(0, eq);
      if (name.empty()) o.error = "an empty parameter name";
      o.params[name] = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    } else if (a == "--merge") {
      o.merge = true;
    } else if (a == "--interactive") {
      o.interactive = true;
    } else if (a == "-l") {
      o.log = true;
    } else if (a == "--disable-update") {
      o.disableUpdate = true;
    } else if (a == "--disable-postupdate") {
      o.disablePostUpdate = true;
    } else {
      o.error = "unknown option " + a;
    }
  }
  if (!o.error.empty()) return o;
  static const std::set<std::string> kCommands = {"add-product", "install", "postupdate", "clean-components",
                                                  "uninstall"};
  if (!kCommands.count(o.command)) return o.error = "unknown command '" + o.command + "'", o;
  if (o.command == "add-product" &&
      (o.list.empty() || o.store.empty() || o.version.empty() || o.revision.empty() || o.products.empty()))
    o.error = "add-product needs -p, --list, --version=, --rev= and -a";
  if ((o.command == "install" || o.command == "postupdate" || o.command == "uninstall") && o.repo.empty())
    o.error = o.command + " needs -r";
  return o;
}

bool PathBelowRoot(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  if (path != "/" && !SafeRelative(path.substr(1))) return false;
  std::string root = vxl::RuntimeRoot();
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

bool ParseConfig(const std::string& text, Config* out) {
  *out = Config();
  if (text.empty()) return true;
  XmlDoc d;
  if (!ParseXml(text, &d)) return false;
  xmlNodePtr root = xmlDocGetRootElement(d.doc);
  if (!Named(root, "config")) return false;
  out->version = Attr(root, "version");
  out->revision = Attr(root, "revision");
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (Named(n, "component")) {
      Component c{Attr(n, "name"), Attr(n, "rev"), Attr(n, "path"), Attr(n, "state"),
                  Attr(n, "priority"), Attr(n, "timestamp"), Attr(n, "group"), {}};
      if (c.name.empty()) return false;
      for (xmlNodePtr m = n->children; m; m = m->next)
        if (Named(m, "placed")) c.placed.push_back({Attr(m, "kind"), Attr(m, "a"), Attr(m, "b")});
      out->components[c.name] = c;
    } else if (Named(n, "product")) {
      Product p{Attr(n, "name"), Attr(n, "path"), {}};
      if (p.name.empty()) return false;
      for (xmlNodePtr m = n->children; m; m = m->next)
        if (Named(m, "component")) p.components.push_back(Attr(m, "name"));
      out->products[p.name] = p;
    }
  }
  return true;
}

std::string WriteConfig(const Config& c) {
  std::string o = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config version=\"" + Escape(c.version) +
                  "\" revision=\"" + Escape(c.revision) + "\">\n";
  for (const auto& e : c.components) {
    const Component& m = e.second;
    o += "  <component name=\"" + Escape(m.name) + "\" rev=\"" + Escape(m.rev) + "\" path=\"" + Escape(m.path) +
         "\" state=\"" + Escape(m.state) + "\" priority=\"" + Escape(m.priority) + "\" timestamp=\"" +
         Escape(m.timestamp) + "\" group=\"" + Escape(m.group) + "\">\n";
    for (const auto& p : m.placed)
      o += "    <placed kind=\"" + Escape(p.kind) + "\" a=\"" + Escape(p.a) + "\" b=\"" + Escape(p.b) + "\"/>\n";
    o += "  </component>\n";
  }
  for (const auto& e : c.products) {
    o += "  <product name=\"" + Escape(e.second.name) + "\" path=\"" + Escape(e.second.path) + "\">\n";
    for (const auto& n : e.second.components) o += "    <component name=\"" + Escape(n) + "\"/>\n";
    o += "  </product>\n";
  }
  return o + "</config>\n";
}

bool ParseProductList(const std::string& text, ProductList* out) {
  *out = ProductList();
  XmlDoc d;
  if (!ParseXml(text, &d)) return false;
  xmlNodePtr root = xmlDocGetRootElement(d.doc);
  if (!Named(root, "products")) return false;
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (Named(n, "component")) {
      std::string name = Attr(n, "name"), rev = Attr(n, "revision");
      if (name.empty() || !SafeRelative(rev)) return false;
      out->components[name] = rev;
    } else if (Named(n, "product")) {
      std::string name = Attr(n, "name");
      if (name.empty()) return false;
      auto& list = out->products[name];
      for (xmlNodePtr m = n->children; m; m = m->next)
        if (Named(m, "component")) list.push_back(Attr(m, "name"));
    }
  }
  return true;
}

bool ParseFailures(const std::string& text, std::map<std::string, std::string>* out) {
  out->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string what = item.substr(colon + 1);
    if (what != "kill" && what != "hang" && what != "reboot") {
      if (what.empty() || what.size() > 3 || what.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(what) > 255)
        return false;
    }
    (*out)[item.substr(0, colon)] = what;
    at = end + 1;
  }
  return true;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o = ParseOptions(args);
  if (!o.error.empty()) {
    std::fprintf(stderr, "updsvc: %s\n", o.error.c_str());
    return 1;
  }
  for (const std::string* p : {&o.repo, &o.list, &o.store}) {
    if (!p->empty() && !PathBelowRoot(*p)) {
      std::fprintf(stderr, "updsvc: %s is not a path below the runtime root\n", p->c_str());
      return 1;
    }
  }
  std::map<std::string, std::string> failures;
  if (const char* f = std::getenv("UPDSVC_FAIL")) {
    if (!ParseFailures(f, &failures)) {
      std::fprintf(stderr, "updsvc: bad UPDSVC_FAIL\n");
      return 1;
    }
  }
  size_t flood = 0;
  if (const char* f = std::getenv("UPDSVC_FLOOD")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(f, &end, 10);
    if (!*f || *end) {
      std::fprintf(stderr, "updsvc: bad UPDSVC_FLOOD\n");
      return 1;
    }
    flood = static_cast<size_t>(v);
  }
  bool debug = o.verbosity == "debug";
  auto log = [&](const std::string& text) {
    if (debug) Say(2, "updsvc: " + text);
  };

  // busy while it works: the watchdog mutex, waited for up to 30 s
  HANDLE mutex = nullptr;
  for (int i = 0; i < 300; ++i) {
    mutex = CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex && GetLastError() == 0) break;
    if (mutex) vxl::CloseMutexHandle(mutex);
    mutex = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!mutex) {
    std::fprintf(stderr, "updsvc: another updater is at work\n");
    return 1;
  }
  std::unique_ptr<void, BOOL (*)(HANDLE)> hold(mutex, vxl::CloseMutexHandle);

  log("command " + o.command);
  auto fail = failures.find(o.command);
  // "reboot": the command does its work and leaves a reboot pending
  bool reboot = fail != failures.end() && fail->second == "reboot";
  if (reboot) failures.erase(fail);
  fail = failures.find(o.command);
  if (fail != failures.end()) {
    if (fail->second == "kill") ::kill(::getpid(), SIGKILL);
    if (fail->second == "hang")
      for (;;) ::pause();
    log("failing on request with " + fail->second);
    return Finish(std::stoi(fail->second));
  }
  if (flood) Flood(flood);

  Config cfg;
  if (!LoadConfig(&cfg)) {
    std::fprintf(stderr, "updsvc: the configuration cannot be read\n");
    return 1;
  }
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));

  if (o.command == "add-product") {
    std::string text;
    ProductList list;
    if (!ReadFile(o.list, &text) || !ParseProductList(text, &list)) {
      std::fprintf(stderr, "updsvc: bad product list %s\n", o.list.c_str());
      return 1;
    }
    Say(2, "operation=prepare_download");
    cfg.version = o.version;
    cfg.revision = o.revision;
    for (const auto& name : o.products) {
      auto it = list.products.find(name);
      if (it == list.products.end()) {
        std::fprintf(stderr, "updsvc: product %s is not in the list\n", name.c_str());
        return 1;
      }
      Product& p = cfg.products[name];
      p.name = name;
      p.components.clear();
      for (const auto& c : it->second) {
        if (!list.components.count(c)) continue;  // not in this zone
        p.components.push_back(c);
        Component& m = cfg.components[c];
        m.name = c;
        if (m.state.empty()) m.state = "added";
      }
      log("product " + name + " added");
    }
    bool stale = false;
    for (const auto& e : cfg.components) stale = stale || !list.components.count(e.first);
    if (!StoreConfig(cfg)) return 1;
    return Finish(stale ? 20 : 0);
  }

  if (o.command == "clean-components") {
    Say(2, "operation=update");
    ProductList list;
    std::string text;
    // the components listed in the zone the products were added from
    bool have_list = false;
    if (!cfg.version.empty()) {
      std::string repo = o.repo;
      if (repo.empty()) {
        // the repository the zones file names
        std::string z;
        if (ReadFile(vxl::RootPath("var/lib/Vexlor/Updater/etc/vxlzones.xml"), &z)) {
          XmlDoc d;
          if (ParseXml(z, &d))
            for (xmlNodePtr n = xmlDocGetRootElement(d.doc)->children; n; n = n->next)
              if (Named(n, "zone")) repo = Attr(n, "repo");
        }
      }
      if (repo.empty()) repo = vxl::RootPath("var/lib/Vexlor/Updater/repo");
      have_list = PathBelowRoot(repo) && ReadFile(repo + "/" + cfg.version + "/products.xml", &text) &&
                  ParseProductList(text, &list);
    }
    if (!have_list) {
      std::fprintf(stderr, "updsvc: no product list to clean against\n");
      return 1;
    }
    for (auto it = cfg.components.begin(); it != cfg.components.end();) {
      if (list.components.count(it->first)) {
        ++it;
        continue;
      }
      log("component " + it->first + " removed");
      Unplace(&it->second);
      for (auto& p : cfg.products) {
        auto& v = p.second.components;
        for (auto c = v.begin(); c != v.end();) c = *c == it->first ? v.erase(c) : c + 1;
      }
      it = cfg.components.erase(it);
    }
    if (!StoreConfig(cfg)) return 1;
    return Finish(0);
  }

  std::string zone = o.repo + "/" + (cfg.version.empty() ? std::string("90") : cfg.version);
  if (o.command == "postupdate") {
    bool bases = false;
    int rc = UpdateBases(&bases);
    if (rc != 0) {
      std::fprintf(stderr, "updsvc: the signature bases were not updated (%d, see vxupdater.log)\n", rc);
      return Finish(rc);
    }
    if (reboot) {
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRebootKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
          ERROR_SUCCESS)
        RegCloseKey(k);
      UpdaterLog("a reboot is required for the component update");
    }
    // An updater that only keeps the bases has no product to post-update.
    if (bases && cfg.products.empty()) return Finish(0);
  }
  if (o.command == "install" || o.command == "postupdate") {
    ProductList list;
    std::string text;
    if (!ReadFile(zone + "/products.xml", &text) || !ParseProductList(text, &list)) {
      std::fprintf(stderr, "updsvc: bad product list in %s\n", zone.c_str());
      return 1;
    }
    std::vector<std::string> todo;
    std::set<std::string> seen;
    std::vector<std::string> products = o.products;
    if (products.empty())
      for (const auto& p : cfg.products) products.push_back(p.first);
    for (const auto& name : products) {
      auto p = cfg.products.find(name);
      if (p == cfg.products.end()) {
        std::fprintf(stderr, "updsvc: product %s was never added\n", name.c_str());
        return 1;
      }
      for (const auto& c : p->second.components)
        if (seen.insert(c).second) todo.push_back(c);
    }
    bool install = o.command == "install";
    Say(2, install ? "operation=update" : "operation=post_update");
    int code = 0;
    std::vector<std::string> placed_now;
    for (size_t i = 0; i < todo.size(); ++i) {
      std::string counters = "components_total=" + std::to_string(todo.size()) +
                             ";component_current=" + std::to_string(i + 1) + ";total_steps=2;current_step=1";
      Say(1, counters);
      Component& c = cfg.components[todo[i]];
      c.name = todo[i];
      if (install || c.state != "ok") {
        auto rev = list.components.find(c.name);
        std::string why;
        if (rev == list.components.end()) {
          why = "component " + c.name + " is not in the list";
        } else {
          Unplace(&c);
          c.path.clear();
          if (PlaceComponent(zone, rev->second, o, cfg, &c, &why)) {
            c.state = "ok";
            c.timestamp = stamp;
            placed_now.push_back(c.name);
            log("component " + c.name + " installed in " + c.path);
          }
        }
        if (!why.empty()) {
          std::fprintf(stderr, "updsvc: %s\n", why.c_str());
          Unplace(&c);
          c.state = "failed";
          code = 1;
          break;
        }
      }
      Say(1, counters.substr(0, counters.size() - 1) + "2");
    }
    // the services of what was placed start once every component is in place (the engine
    // finds its signatures); one that does not start leaves the installation as it is
    for (size_t i = 0; code == 0 && i < placed_now.size(); ++i)
      for (const Placed& p : cfg.components[placed_now[i]].placed)
        if (p.kind == "service" && Run({p.b, "--start"}) != 0)
          std::fprintf(stderr, "updsvc: the service %s did not start\n", p.a.c_str());
    if (!StoreConfig(cfg)) return 1;
    return Finish(code);
  }

  // uninstall
  Say(2, "operation=update");
  bool all = o.params.count("remove_all") && o.params.at("remove_all") == "1";
  std::set<std::string> keep;
  for (const auto& p : cfg.products)
    if (!all && std::find(o.products.begin(), o.products.end(), p.first) == o.products.end())
      keep.insert(p.second.components.begin(), p.second.components.end());
  std::vector<std::string> gone;
  for (const auto& e : cfg.components)
    if (!keep.count(e.first)) gone.push_back(e.first);
  for (size_t i = 0; i < gone.size(); ++i) {
    Say(1, "components_total=" + std::to_string(gone.size()) + ";component_current=" + std::to_string(i + 1) +
               ";total_steps=1;current_step=1");
    Unplace(&cfg.components[gone[i]]);
    cfg.components.erase(gone[i]);
    log("component " + gone[i] + " removed");
  }
  for (const auto& name : o.products) cfg.products.erase(name);
  if (all) {
    cfg.products.clear();
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
      RegDeleteValueW(k, u"config");
      RegCloseKey(k);
    }
    vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kConfigKey);
    return Finish(0);
  }
  if (!StoreConfig(cfg)) return 1;
  return Finish(0);
}

}  // namespace updsvc
