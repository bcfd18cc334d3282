#include "com/activation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "com/remote.h"
#include "internal.h"
#include "registry/registry.h"
#include "service/service.h"
#include "win/runtime_root.h"

namespace vxl {
namespace com {

namespace {

std::atomic<int> g_mta_threads{0};
thread_local int t_init_count = 0;
std::atomic<LONG> g_process_locks{0};

struct ClassObjectEntry {
  CLSID clsid;
  IUnknown* object;
  DWORD context;
  DWORD flags;
  bool suspended;
  bool listening;
};

std::mutex g_class_mu;
std::map<DWORD, ClassObjectEntry> g_class_objects;
DWORD g_next_cookie = 1;

std::mutex g_module_mu;
std::unordered_map<std::string, void*> g_modules;

std::atomic<unsigned> g_start_timeout_ms{15000};
std::atomic<ServerStarter> g_starter{nullptr};

std::u16string ClsidKey(const CLSID& clsid) { return u"CLSID\\" + GuidToWString(clsid); }

HRESULT FromStatus(LSTATUS s) {
  return s == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(s));
}

// Finds a class object registered in this process (answering IClassFactory).
IClassFactory* FindRegistered(const CLSID& clsid, bool for_outside) {
  std::lock_guard<std::mutex> lk(g_class_mu);
  for (auto& kv : g_class_objects) {
    const ClassObjectEntry& e = kv.second;
    if (e.clsid != clsid) continue;
    if (for_outside && (e.suspended || !(e.context & CLSCTX_LOCAL_SERVER))) continue;
    IClassFactory* f = nullptr;
    if (SUCCEEDED(e.object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&f))))
      return f;
  }
  return nullptr;
}

HRESULT LoadInproc(const std::string& path, const CLSID& clsid, REFIID riid, void** ppv) {
  if (path.empty() || path[0] != '/') return CO_E_DLLNOTFOUND;  // by absolute path only
  void* h = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_module_mu);
    auto it = g_modules.find(path);
    if (it != g_modules.end()) {
      h = it->second;
    } else {
      h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!h) return CO_E_DLLNOTFOUND;
      g_modules[path] = h;  // modules stay loaded for the life of the process
    }
  }
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(::dlsym(h, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  return get(clsid, riid, ppv);
}

std::string StartLockPath(const CLSID& clsid) {
  return RunDir() + "/" + GuidToString(clsid) + ".start";
}

}  // namespace

namespace internal {

bool ApartmentActive() { return g_mta_threads.load() > 0 || ServingThread(); }

std::atomic<int> g_activations{0};

void WaitActivationsDone() {
  while (g_activations.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HRESULT CreateFromRegisteredClass(const CLSID& clsid, const IID& iid, IUnknown** out) {
  *out = nullptr;
  ++g_activations;
  struct Done {
    ~Done() { --g_activations; }
  } done;
  IClassFactory* f = FindRegistered(clsid, true);
  if (!f) return CO_E_SERVER_EXEC_FAILURE;
  void* p = nullptr;
  HRESULT hr = f->CreateInstance(nullptr, iid, &p);
  f->Release();
  if (FAILED(hr)) return hr;
  if (!p) return E_NOINTERFACE;
  // Any interface pointer converts to IUnknown by its first three slots; hand out
  // the identity so the reference is exported once per object.
  IUnknown* unk = static_cast<IUnknown*>(p);
  hr = unk->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
  unk->Release();
  return hr;
}

}  // namespace internal

std::atomic<ULONG> g_lock_generation{0};
LONG ProcessLock() {
  ++g_lock_generation;
  return ++g_process_locks;
}
ULONG ProcessLockGeneration() { return g_lock_generation.load(); }
LONG ProcessUnlock() { return --g_process_locks; }
LONG ProcessLockCount() { return g_process_locks.load(); }

HKEY ClassesHive(bool per_user) { return per_user ? HKEY_CURRENT_USER : HKEY_CLASSES_ROOT; }
std::u16string ClassesPrefix(bool per_user) { return per_user ? u"Software\\Classes\\" : u""; }

HRESULT RegisterClassEntry(const ClassRegistration& reg) {
  using namespace reg;
  const HKEY hive = ClassesHive(reg.per_user);
  const std::u16string root = ClassesPrefix(reg.per_user);
  const std::u16string key = ClsidKey(reg.clsid);
  const std::u16string clsid_text = GuidToWString(reg.clsid);
  LSTATUS s = DeleteTree(hive, root + key);  // replaced whole
  if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return FromStatus(s);
  if ((s = SetString(hive, root + key, u"", reg.description)) != ERROR_SUCCESS)
    return FromStatus(s);
  auto set = [&](const std::u16string& sub, const std::u16string& name,
                 const std::u16string& value) -> bool {
    s = SetString(hive, root + (sub.empty() ? key : key + u"\\" + sub), name, value);
    return s == ERROR_SUCCESS;
  };
  if (!reg.prog_id.empty() && !set(u"ProgID", u"", reg.prog_id)) return FromStatus(s);
  if (!reg.version_independent_prog_id.empty() &&
      !set(u"VersionIndependentProgID", u"", reg.version_independent_prog_id))
    return FromStatus(s);
  if ((s = CreateKey(hive, root + key + u"\\Programmable")) != ERROR_SUCCESS)
    return FromStatus(s);
  if (!reg.inproc_path.empty()) {
    if (!set(u"InprocServer32", u"", reg.inproc_path)) return FromStatus(s);
    if (!set(u"InprocServer32", u"ThreadingModel", reg.threading_model)) return FromStatus(s);
  }
  if (!reg.local_server_path.empty() && !set(u"LocalServer32", u"", reg.local_server_path))
    return FromStatus(s);
  if (!reg.type_lib.empty() && !set(u"TypeLib", u"", reg.type_lib)) return FromStatus(s);
  if (reg.component &&
      (s = CreateKey(hive,
                     root + key + u"\\Implemented Categories\\" + GuidToWString(CATID_VXLComponents))) !=
          ERROR_SUCCESS)
    return FromStatus(s);
  if (reg.app_id != GUID_NULL) {
    const std::u16string app = GuidToWString(reg.app_id);
    if (!set(u"", u"AppID", app)) return FromStatus(s);
    if ((s = SetString(hive, root + u"AppID\\" + app, u"", reg.app_name)) != ERROR_SUCCESS)
      return FromStatus(s);
    std::u16string file = reg.local_server_path.empty() ? reg.inproc_path : reg.local_server_path;
    size_t slash = file.find_last_of(u'/');
    if (slash != std::u16string::npos) file = file.substr(slash + 1);
    if (!reg.app_exe_name.empty()) file = reg.app_exe_name;
    if (!file.empty() &&
        (s = SetString(hive, root + u"AppID\\" + file, u"AppID", app)) != ERROR_SUCCESS)
      return FromStatus(s);
  }
  if (!reg.prog_id.empty()) {
    if ((s = SetString(hive, root + reg.prog_id, u"", reg.description)) != ERROR_SUCCESS ||
        (s = SetString(hive, root + reg.prog_id + u"\\CLSID", u"", clsid_text)) !=
            ERROR_SUCCESS)
      return FromStatus(s);
  }
  if (!reg.version_independent_prog_id.empty()) {
    const std::u16string& vi = reg.version_independent_prog_id;
    if ((s = SetString(hive, root + vi, u"", reg.description)) != ERROR_SUCCESS ||
        (s = SetString(hive, root + vi + u"\\CLSID", u"", clsid_text)) != ERROR_SUCCESS)
      return FromStatus(s);
    if (!reg.prog_id.empty() &&
        (s = SetString(hive, root + vi + u"\\CurVer", u"", reg.prog_id)) != ERROR_SUCCESS)
      return FromStatus(s);
  }
  return S_OK;
}

HRESULT UnregisterClassEntry(const ClassRegistration& reg) {
  using namespace reg;
  const HKEY hive = ClassesHive(reg.per_user);
  const std::u16string root = ClassesPrefix(reg.per_user);
  auto drop = [&](const std::u16string& path) {
    LSTATUS s = DeleteTree(hive, root + path);
    return s == ERROR_SUCCESS || s == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  };
  bool ok = drop(ClsidKey(reg.clsid));
  if (!reg.prog_id.empty()) ok = drop(reg.prog_id) && ok;
  if (!reg.version_independent_prog_id.empty()) ok = drop(reg.version_independent_prog_id) && ok;
  if (reg.app_id != GUID_NULL) {
    ok = drop(u"AppID\\" + GuidToWString(reg.app_id)) && ok;
    std::u16string file = reg.local_server_path.empty() ? reg.inproc_path : reg.local_server_path;
    size_t slash = file.find_last_of(u'/');
    if (slash != std::u16string::npos) file = file.substr(slash + 1);
    if (!reg.app_exe_name.empty()) file = reg.app_exe_name;
    if (!file.empty()) ok = drop(u"AppID\\" + file) && ok;
  }
  return ok ? S_OK : E_FAIL;
}

HRESULT SetLocalService(const GUID& app_id, const std::u16string& service_name, bool set, bool per_user) {
  const HKEY hive = ClassesHive(per_user);
  const std::u16string root = ClassesPrefix(per_user);
  const std::u16string key = u"AppID\\" + GuidToWString(app_id);
  if (set) return FromStatus(reg::SetString(hive, root + key, u"LocalService", service_name));
  HKEY h = nullptr;
  LSTATUS s = RegOpenKeyExW(hive, (root + key).c_str(), 0, KEY_SET_VALUE, &h);
  if (s != ERROR_SUCCESS) return S_OK;
  RegDeleteValueW(h, u"LocalService");
  RegCloseKey(h);
  return S_OK;
}

HRESULT LookupClass(const CLSID& clsid, ClassInfo* info) {
  *info = ClassInfo{};
  const std::u16string key = ClsidKey(clsid);
  if (!reg::KeyExists(HKEY_CLASSES_ROOT, key)) return REGDB_E_CLASSNOTREG;
  std::u16string v;
  if (reg::GetString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"", &v) == ERROR_SUCCESS)
    info->inproc_path = reg::ToUtf8(v);
  if (reg::GetString(HKEY_CLASSES_ROOT, key + u"\\LocalServer32", u"", &v) == ERROR_SUCCESS)
    info->local_server_path = reg::ToUtf8(v);
  info->component = reg::KeyExists(
      HKEY_CLASSES_ROOT, key + u"\\Implemented Categories\\" + GuidToWString(CATID_VXLComponents));
  std::u16string app;
  if (reg::GetString(HKEY_CLASSES_ROOT, key, u"AppID", &app) == ERROR_SUCCESS &&
      reg::GetString(HKEY_CLASSES_ROOT, u"AppID\\" + app, u"LocalService", &v) == ERROR_SUCCESS)
    info->local_service = v;
  return S_OK;
}

void SetServerStartTimeout(unsigned milliseconds) { g_start_timeout_ms = milliseconds; }

void SetServerStarter(ServerStarter starter) { g_starter = starter; }

HRESULT StartServerProgram(const ClassInfo& info, const CLSID&) {
  if (!info.local_service.empty()) {
    // The class runs as a service: the service manager starts it.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return CO_E_SERVER_EXEC_FAILURE;
    SC_HANDLE s = OpenServiceW(scm, info.local_service.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
    HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
    if (s) {
      if (StartServiceW(s, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) hr = S_OK;
      CloseServiceHandle(s);
    }
    CloseServiceHandle(scm);
    return hr;
  }
  const std::string& prog = info.local_server_path;
  if (prog.empty() || prog[0] != '/') return CO_E_SERVER_EXEC_FAILURE;
  if (::access(prog.c_str(), X_OK) != 0) return CO_E_SERVER_EXEC_FAILURE;
  std::string log_dir = RootPath("var/log/com");
  MakeDirs(log_dir, 0755);
  std::string base = prog.substr(prog.find_last_of('/') + 1);
  std::string log = log_dir + "/" + base + ".log";
  std::string dir = prog.substr(0, prog.find_last_of('/'));
  pid_t pid = ::fork();
  if (pid < 0) return CO_E_SERVER_EXEC_FAILURE;
  if (pid == 0) {
    // Detached: a grandchild in its own session, working in its install folder.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (::chdir(dir.empty() ? "/" : dir.c_str()) != 0) ::_exit(127);
    ::execl(prog.c_str(), prog.c_str(), "-Embedding", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return S_OK;
}

}  // namespace com
}  // namespace vxl

using namespace vxl::com;

HRESULT CoInitializeEx(void*, DWORD) {
  // Every thread joins the one multithreaded apartment.
  if (t_init_count++ > 0) return S_FALSE;
  ++g_mta_threads;
  return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_MULTITHREADED); }

void CoUninitialize() {
  if (t_init_count == 0) return;
  if (--t_init_count == 0) --g_mta_threads;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD ctx, void*, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!internal::ApartmentActive()) return CO_E_NOTINITIALIZED;
  if (IClassFactory* f = FindRegistered(rclsid, false)) {
    HRESULT hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
  }
  ClassInfo info;
  HRESULT hr = LookupClass(rclsid, &info);
  if (FAILED(hr)) return hr;
  if ((ctx & CLSCTX_INPROC_SERVER) && !info.inproc_path.empty())
    return LoadInproc(info.inproc_path, rclsid, riid, ppv);
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* outer, DWORD ctx, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!internal::ApartmentActive()) return CO_E_NOTINITIALIZED;
  if (IClassFactory* f = FindRegistered(rclsid, false)) {
    HRESULT hr = f->CreateInstance(outer, riid, ppv);
    f->Release();
    return hr;
  }
  ClassInfo info;
  HRESULT hr = LookupClass(rclsid, &info);
  if (FAILED(hr)) return hr;
  if ((ctx & CLSCTX_INPROC_SERVER) && !info.inproc_path.empty()) {
    IClassFactory* f = nullptr;
    hr = LoadInproc(info.inproc_path, rclsid, IID_IClassFactory, reinterpret_cast<void**>(&f));
    if (FAILED(hr)) return hr;
    hr = f->CreateInstance(outer, riid, ppv);
    f->Release();
    return hr;
  }
  if (!(ctx & CLSCTX_LOCAL_SERVER) || info.local_server_path.empty()) return REGDB_E_CLASSNOTREG;
  if (outer) return CLASS_E_NOAGGREGATION;
  const std::string path = ClassEndpoint(rclsid);
  hr = internal::RemoteActivate(path, rclsid, riid, ppv);
  if (hr != CO_E_SERVER_EXEC_FAILURE) return hr;
  // Nothing answers: start the server (one starter at a time per class) and wait.
  vxl::MakeDirs(RunDir(), 0755);
  int lock = ::open(StartLockPath(rclsid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  hr = internal::RemoteActivate(path, rclsid, riid, ppv);
  if (hr == CO_E_SERVER_EXEC_FAILURE) {
    ServerStarter starter = g_starter.load();
    HRESULT sh = starter ? starter(info, rclsid) : StartServerProgram(info, rclsid);
    if (SUCCEEDED(sh)) {
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(g_start_timeout_ms.load());
      for (;;) {
        hr = internal::RemoteActivate(path, rclsid, riid, ppv);
        if (hr != CO_E_SERVER_EXEC_FAILURE || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      hr = sh;
    }
  }
  if (lock >= 0) ::close(lock);
  return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD ctx, DWORD flags,
                              DWORD* cookie) {
  if (!pUnk || !cookie) return E_INVALIDARG;
  *cookie = 0;
  bool suspended = (flags & REGCLS_SUSPENDED) != 0;
  DWORD id;
  {
    std::lock_guard<std::mutex> lk(g_class_mu);
    id = g_next_cookie++;
    pUnk->AddRef();
    g_class_objects[id] = ClassObjectEntry{rclsid, pUnk, ctx, flags, suspended, false};
  }
  if (!suspended && (ctx & CLSCTX_LOCAL_SERVER)) {
    HRESULT hr = internal::OpenClassEndpoint(rclsid);
    if (FAILED(hr)) {
      CoRevokeClassObject(id);
      return hr;
    }
    std::lock_guard<std::mutex> lk(g_class_mu);
    g_class_objects[id].listening = true;
  }
  *cookie = id;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  ClassObjectEntry e{};
  {
    std::lock_guard<std::mutex> lk(g_class_mu);
    auto it = g_class_objects.find(cookie);
    if (it == g_class_objects.end()) return E_INVALIDARG;
    e = it->second;
    g_class_objects.erase(it);
  }
  if (e.listening) internal::CloseClassEndpoint(e.clsid);
  e.object->Release();
  return S_OK;
}

HRESULT CoResumeClassObjects() {
  std::vector<std::pair<DWORD, CLSID>> open;
  {
    std::lock_guard<std::mutex> lk(g_class_mu);
    for (auto& kv : g_class_objects) {
      kv.second.suspended = false;
      if (!kv.second.listening && (kv.second.context & CLSCTX_LOCAL_SERVER))
        open.emplace_back(kv.first, kv.second.clsid);
    }
  }
  HRESULT result = S_OK;
  for (auto& o : open) {
    HRESULT hr = internal::OpenClassEndpoint(o.second);
    if (FAILED(hr)) {
      result = hr;
      continue;
    }
    std::lock_guard<std::mutex> lk(g_class_mu);
    auto it = g_class_objects.find(o.first);
    if (it != g_class_objects.end()) it->second.listening = true;
  }
  return result;
}

HRESULT CoSuspendClassObjects() {
  std::vector<CLSID> close;
  {
    std::lock_guard<std::mutex> lk(g_class_mu);
    for (auto& kv : g_class_objects) {
      kv.second.suspended = true;
      if (kv.second.listening) close.push_back(kv.second.clsid);
      kv.second.listening = false;
    }
  }
  for (auto& c : close) internal::CloseClassEndpoint(c);
  return S_OK;
}

ULONG CoAddRefServerProcess() { return static_cast<ULONG>(ProcessLock()); }
ULONG CoReleaseServerProcess() { return static_cast<ULONG>(ProcessUnlock()); }

HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* pclsid) {
  if (!progid || !pclsid) return E_INVALIDARG;
  std::u16string text;
  if (vxl::reg::GetString(HKEY_CLASSES_ROOT, std::u16string(progid) + u"\\CLSID", u"", &text) !=
      ERROR_SUCCESS)
    return CO_E_CLASSSTRING;
  return GuidFromString(text, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  return internal::ApartmentActive() ? S_OK : CO_E_NOTINITIALIZED;
}
