#include "scanservice/component_clients.h"

#include "com/bstr.h"
#include "incidents/interfaces.h"
#include "kept_profiles.h"
#include "profiles/profile_resolver.h"
#include "quarantine/interfaces.h"
#include "rules/filter.h"
#include "support/component_holder.h"
#include "support/hrx.h"
#include "support/trace.h"

namespace impl {

namespace {

const char16_t kSource[] = u".\\ComponentClients.cpp";

// Owns one BSTR for the length of a call.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b); }
  operator BSTR() const { return b; }
};

// A narrow text's bytes as they are (null when it cannot be made).
void ByteBstr(Bstr& out, const char* data, std::size_t size) {
  out.b = SysAllocStringByteLen(data, static_cast<UINT>(size));
}

// A wide text; out of memory throws HRXEx(E_OUTOFMEMORY).
void WideBstr(Bstr& out, const std::u16string& text) {
  out.b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!out.b) HRX hr = E_OUTOFMEMORY;
}

// The component accepted nothing of the call: logged, the caller goes on.
void LogRefused(int line, const char16_t* what, HRESULT hr) {
  if (FAILED(hr) && IsLogLevelEnabled0())
    WriteLog0(kSource, line, std::u16string(what) + u" was refused by the component, HRESULT = " +
                                 [&] {
                                   std::string n = std::to_string(static_cast<long>(hr));
                                   return std::u16string(n.begin(), n.end());
                                 }());
}

}  // namespace

std::u16string IncidentDateTime(const std::tm& t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%s-%02d %02d:%02d:%02d", t.tm_year + 1900,
                kMonths[t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return std::u16string(buf, buf + std::strlen(buf));
}

// ---- filter rules --------------------------------------------------------------------

struct CVXLFilter::Holder {
  CComponentPtrHolder<IVXLFilter> ptrs{CLSID_VXLFilter};
};

CVXLFilter::CVXLFilter() : holder_(new Holder) {}
CVXLFilter::~CVXLFilter() { delete holder_; }
void CVXLFilter::ReleaseAll() { holder_->ptrs.ReleaseAll(); }

bool CVXLFilter::IsFiltered(const std::string& application, const std::string& profile,
                            const VXLCORE::ScanDataInfo& data, const VXLCORE::DetailDataInfo& details) {
  Bstr app, prof, dataBytes, detailBytes;
  ByteBstr(app, application.data(), application.size());
  ByteBstr(prof, profile.data(), profile.size());
  dataBytes.b = VXLCORE::SaveDataInfoToBSTR(data);
  detailBytes.b = VXLCORE::SaveDataInfoToBSTR(details);
  IVXLFilter* f = holder_->ptrs.GetComponent();
  VARIANT_BOOL result = VARIANT_FALSE;
  const HRESULT hr = f->IsFiltered(app, prof, dataBytes, detailBytes, &result);
  return SUCCEEDED(hr) && result == VARIANT_TRUE;
}

std::u16string CVXLFilter::MatchedFilter(const std::string& application, const std::string& profile,
                                         const VXLCORE::ScanDataInfo& data, const VXLCORE::DetailDataInfo& details) {
  Bstr app, prof, dataBytes, detailBytes, name;
  ByteBstr(app, application.data(), application.size());
  ByteBstr(prof, profile.data(), profile.size());
  dataBytes.b = VXLCORE::SaveDataInfoToBSTR(data);
  detailBytes.b = VXLCORE::SaveDataInfoToBSTR(details);
  IVXLFilter* f = holder_->ptrs.GetComponent();
  const HRESULT hr = f->GetMatchedFilter(app, prof, dataBytes, detailBytes, &name.b);
  if (FAILED(hr) || !name.b) return std::u16string();
  return vxl::com::BstrToString(name.b);
}

// ---- profile resolver ----------------------------------------------------------------

struct CVXLProfilesResolver::Holder {
  CComponentPtrHolder<IVXLProfileResolver> ptrs{CLSID_VXLProfileResolver};
  CKeptProfiles kept;
};

CVXLProfilesResolver::CVXLProfilesResolver() : holder_(new Holder) {}
CVXLProfilesResolver::~CVXLProfilesResolver() { delete holder_; }
void CVXLProfilesResolver::ReleaseAll() { holder_->ptrs.ReleaseAll(); }

IVariableContainer* CVXLProfilesResolver::KeptAnswers(const std::string& application) {
  holder_->kept.SetApplication(application);
  return &holder_->kept;
}

bool CVXLProfilesResolver::ResolveProfile(const std::string& application, const std::u16string& endPoint,
                                          std::string& profile) {
  if (holder_->kept.Find(application, endPoint, profile)) return true;
  const std::uint64_t generation = holder_->kept.Generation();
  Bstr app, point, answer;
  ByteBstr(app, application.data(), application.size());
  WideBstr(point, endPoint);
  IVXLProfileResolver* r = holder_->ptrs.GetComponent();
  const HRESULT hr = r->ResolveProfile(app, point, &answer.b);
  profile.clear();
  if (FAILED(hr)) return false;
  if (answer.b) {
    // The name's bytes up to the first zero byte.
    const std::string bytes(reinterpret_cast<const char*>(answer.b), SysStringByteLen(answer.b));
    profile = bytes.substr(0, bytes.find('\0'));
  }
  holder_->kept.Keep(application, endPoint, profile, generation);
  return true;
}

// ---- quarantine ----------------------------------------------------------------------

struct CVXLQuarantine::Holder {
  CComponentPtrHolder<IVXLQuarantine> ptrs{CLSID_VXLQuarantine};
};

CVXLQuarantine::CVXLQuarantine() : holder_(new Holder) {}
CVXLQuarantine::~CVXLQuarantine() { delete holder_; }
void CVXLQuarantine::ReleaseAll() { holder_->ptrs.ReleaseAll(); }

void CVXLQuarantine::MoveBufferToQuarantine(const std::string& application, const std::u16string& showName,
                                            const std::u16string& source, const std::u16string& destination,
                                            const std::u16string& protocol, const std::u16string& viruses,
                                            const void* data, std::size_t size) {
  Bstr app, name, src, dst, proto, vir, bytes;
  ByteBstr(app, application.data(), application.size());
  WideBstr(name, showName);
  WideBstr(src, source);
  WideBstr(dst, destination);
  WideBstr(proto, protocol);
  WideBstr(vir, viruses);
  ByteBstr(bytes, static_cast<const char*>(data), size);
  IVXLQuarantine* q = holder_->ptrs.GetComponent();
  LogRefused(__LINE__, u"impl::CVXLQuarantine::MoveBufferToQuarantine",
             q->MoveToQuarantineAsync(app, name, src, dst, proto, vir, bytes, VARIANT_FALSE));
}

void CVXLQuarantine::MoveFileToQuarantine(const std::string& application, const std::u16string& showName,
                                          const std::u16string& source, const std::u16string& destination,
                                          const std::u16string& protocol, const std::u16string& viruses,
                                          const std::u16string& path) {
  Bstr app, name, src, dst, proto, vir, file;
  ByteBstr(app, application.data(), application.size());
  WideBstr(name, showName);
  WideBstr(src, source);
  WideBstr(dst, destination);
  WideBstr(proto, protocol);
  WideBstr(vir, viruses);
  WideBstr(file, path);
  IVXLQuarantine* q = holder_->ptrs.GetComponent();
  LogRefused(__LINE__, u"impl::CVXLQuarantine::MoveFileToQuarantine",
             q->MoveToQuarantineAsync(app, name, src, dst, proto, vir, file, VARIANT_TRUE));
}

// ---- incidents -----------------------------------------------------------------------

struct CVXLIncidentsRegistrator::Holder {
  CComponentPtrHolder<IVXLIncidentsRegistrator> ptrs{CLSID_VXLIncidentsRegistrator};
};

CVXLIncidentsRegistrator::CVXLIncidentsRegistrator() : holder_(new Holder) {}
CVXLIncidentsRegistrator::~CVXLIncidentsRegistrator() { delete holder_; }
void CVXLIncidentsRegistrator::ReleaseAll() { holder_->ptrs.ReleaseAll(); }

void CVXLIncidentsRegistrator::RegisterIncident(const std::string& application, const std::string& profile,
                                                const std::u16string& showName, const std::u16string& source,
                                                const std::u16string& destination, const std::u16string& protocol,
                                                const std::u16string& threat, std::int32_t action) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  Bstr app, prof, name, src, dst, proto, thr, when;
  ByteBstr(app, application.data(), application.size());
  ByteBstr(prof, profile.data(), profile.size());
  WideBstr(name, showName);
  WideBstr(src, source);
  WideBstr(dst, destination);
  WideBstr(proto, protocol);
  WideBstr(thr, threat);
  WideBstr(when, IncidentDateTime(local));
  IVXLIncidentsRegistrator* r = holder_->ptrs.GetComponent();
  LogRefused(__LINE__, u"impl::CVXLIncidentsRegistrator::RegisterIncident",
             r->RegisterIncidentAsync(app, prof, name, src, dst, proto, thr, static_cast<ULONG>(action), when));
}

}  // namespace impl
