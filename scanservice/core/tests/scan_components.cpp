// Product components for the clients' tests, registered under the class ids
// of the filter rules, the profile resolver, the quarantine and the incidents
// registrator. Each call is written to <root>/var/scancomponents.log, one line
// per call:
//   "filter <app> | <profile> | <request record bytes> | <detail record bytes>"
//   "resolve <app> | <end point>"
//   "quarantine <app> | <show> | <source> | <destination> | <protocol> | <viruses> | <as-file> | <data>"
//   "incident <app> | <profile> | <show> | <source> | <destination> | <protocol> | <threat> | <action> | <time>"
// (narrow arguments as their bytes, wide ones as UTF-8, a buffer in hex). While
// <root>/var/scancomponents.refuse exists every call answers E_FAIL. The
// answers of the filter and the resolver come from the lines of
// <root>/var/scancomponents.answers:
//   "filter <profile> <n>"      IsFiltered answers S_OK with *pbResult = n (no line: 0)
//   "filter <profile> fail"     IsFiltered answers E_FAIL
//   "resolve <end point> <name>" ResolveProfile answers the name ("fail": E_FAIL; no line: E_FAIL)
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <map>
#include <sstream>
#include <string>

#include "incidents/interfaces.h"
#include "profiles/profile_resolver.h"
#include "quarantine/interfaces.h"
#include "rules/filter.h"
#include "win/runtime_root.h"

namespace {

std::mutex g_log_mu;

void Log(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_log_mu);
  vxl::MakeDirs(vxl::RootPath("var"));
  FILE* f = std::fopen(vxl::RootPath("var/scancomponents.log").c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

bool Refusing() { return ::access(vxl::RootPath("var/scancomponents.refuse").c_str(), F_OK) == 0; }

std::string Bytes(BSTR b) {
  return b ? std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : std::string("(null)");
}

std::string Utf8(BSTR b) {
  if (!b) return "(null)";
  std::string out;
  for (UINT i = 0; i < SysStringLen(b); ++i) {
    const unsigned c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Hex(BSTR b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : Bytes(b)) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The answer set for a key ("filter <profile>", "resolve <end point>"), or "".
std::string Answer(const std::string& key) {
  std::FILE* f = std::fopen(vxl::RootPath("var/scancomponents.answers").c_str(), "r");
  if (!f) return std::string();
  std::string all;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
  return std::string();
}

class ScanComponent : public vxl::com::DualImpl<IVXLComponent>,
                      public vxl::com::DualImpl<IVXLFilter>,
                      public vxl::com::DualImpl<IVXLProfileResolver>,
                      public vxl::com::DualImpl<IVXLQuarantine>,
                      public vxl::com::DualImpl<IVXLIncidentsRegistrator> {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IVXLComponent>()) return static_cast<IVXLComponent*>(this);
    if (riid == vxl::com::IidOf<IVXLFilter>()) return static_cast<IVXLFilter*>(this);
    if (riid == vxl::com::IidOf<IVXLProfileResolver>()) return static_cast<IVXLProfileResolver*>(this);
    if (riid == vxl::com::IidOf<IVXLQuarantine>()) return static_cast<IVXLQuarantine*>(this);
    if (riid == vxl::com::IidOf<IVXLIncidentsRegistrator>()) return static_cast<IVXLIncidentsRegistrator*>(this);
    if (riid == IID_IDispatch) return static_cast<IVXLQuarantine*>(this);
    return nullptr;
  }
  STDMETHODIMP Initialize() override { return S_OK; }
  STDMETHODIMP ShutDown() override { return S_OK; }

  STDMETHODIMP IsFiltered(BSTR a, BSTR profile, BSTR data, BSTR details, VARIANT_BOOL* result) override {
    Log("filter " + Bytes(a) + " | " + Bytes(profile) + " | " + std::to_string(SysStringByteLen(data)) + " | " +
        std::to_string(SysStringByteLen(details)));
    if (Refusing() || !result) return E_FAIL;
    const std::string answer = Answer("filter " + Bytes(profile));
    if (answer == "fail") return E_FAIL;
    *result = static_cast<VARIANT_BOOL>(answer.empty() ? 0 : std::atoi(answer.c_str()));
    return S_OK;
  }
  // The filter's name from "matched PROFILE NAME" of the script (none: empty); no log line.
  STDMETHODIMP GetMatchedFilter(BSTR, BSTR profile, BSTR, BSTR, BSTR* name) override {
    if (Refusing() || !name) return E_FAIL;
    const std::string answer = Answer("matched " + Bytes(profile));  // ASCII names
    *name = vxl::com::BstrFromString(std::u16string(answer.begin(), answer.end()));
    return S_OK;
  }
  STDMETHODIMP ResolveProfile(BSTR a, BSTR endPoint, BSTR* profile) override {
    Log("resolve " + Bytes(a) + " | " + Utf8(endPoint));
    if (Refusing() || !profile) return E_FAIL;
    const std::string answer = Answer("resolve " + Utf8(endPoint));
    if (answer.empty() || answer == "fail") return E_FAIL;
    *profile = SysAllocStringByteLen(answer.data(), static_cast<UINT>(answer.size()));
    return S_OK;
  }
  STDMETHODIMP MoveToQuarantineSync(BSTR a, BSTR n, BSTR s, BSTR d, BSTR p, BSTR v, BSTR data,
                                    VARIANT_BOOL f) override {
    return MoveToQuarantineAsync(a, n, s, d, p, v, data, f);
  }
  STDMETHODIMP MoveToQuarantineAsync(BSTR a, BSTR n, BSTR s, BSTR d, BSTR p, BSTR v, BSTR data,
                                     VARIANT_BOOL f) override {
    Log("quarantine " + Bytes(a) + " | " + Utf8(n) + " | " + Utf8(s) + " | " + Utf8(d) + " | " + Utf8(p) + " | " +
        Utf8(v) + " | " + std::to_string(f) + " | " + (f == VARIANT_TRUE ? Utf8(data) : Hex(data)));
    return Refusing() ? E_FAIL : S_OK;
  }
  STDMETHODIMP RegisterIncidentSync(BSTR a, BSTR pr, BSTR n, BSTR s, BSTR d, BSTR p, BSTR t, ULONG act,
                                    BSTR dt) override {
    return RegisterIncidentAsync(a, pr, n, s, d, p, t, act, dt);
  }
  STDMETHODIMP RegisterIncidentAsync(BSTR a, BSTR pr, BSTR n, BSTR s, BSTR d, BSTR p, BSTR t, ULONG act,
                                     BSTR dt) override {
    Log("incident " + Bytes(a) + " | " + Bytes(pr) + " | " + Utf8(n) + " | " + Utf8(s) + " | " + Utf8(d) + " | " +
        Utf8(p) + " | " + Utf8(t) + " | " + std::to_string(act) + " | " + Utf8(dt));
    return Refusing() ? E_FAIL : S_OK;
  }
};

std::string ModulePath() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return std::string();
  return info.dli_fname;
}

vxl::com::ClassRegistration Registration(const CLSID& clsid) {
  vxl::com::ClassRegistration r;
  r.clsid = clsid;
  r.description = u"Scan test component";
  std::string p = ModulePath();
  r.inproc_path = std::u16string(p.begin(), p.end());
  r.component = true;
  return r;
}

const CLSID* const kClasses[] = {&CLSID_VXLFilter, &CLSID_VXLProfileResolver, &CLSID_VXLQuarantine,
                                 &CLSID_VXLIncidentsRegistrator};

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  bool known = false;
  for (const CLSID* c : kClasses) known = known || clsid == *c;
  if (!known) return CLASS_E_CLASSNOTAVAILABLE;
  IClassFactory* f = vxl::com::ClassFactory<ScanComponent>::Create();
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

extern "C" HRESULT DllCanUnloadNow() { return vxl::com::ModuleCanUnload(); }

extern "C" HRESULT DllRegisterServer() {
  for (const CLSID* c : kClasses) {
    HRESULT hr = vxl::com::RegisterClassEntry(Registration(*c));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

extern "C" HRESULT DllUnregisterServer() {
  for (const CLSID* c : kClasses) vxl::com::UnregisterClassEntry(Registration(*c));
  return S_OK;
}
