#include "scanservice/component_clients.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "com/bstr.h"
#include "incidents/interfaces.h"
#include "kept_profiles.h"
#include "profiles/profile_resolver.h"
#include "quarantine/interfaces.h"
#include "rules/filter.h"
#include "support/component_holder.h"
#include "support/hrx.h"
#include "support/string_helpers.h"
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

// ---- calls made later ------------------------------------------------------------------

// What a component's client keeps of the calls the component could not take when they were
// made (the components host gone or starting again, not yet joined to the store): the calls
// wait in their order and a thread of their own makes them again, once a second, until the
// component takes each. Bounded: at most kMaxCalls calls and kMaxBytes of their data wait; a
// call beyond that, or still refused after kRetryWindow, is given up with a level-0 record.
// While calls wait, a new one waits behind them, so that the order holds.
template <typename I>
class CLaterCalls {
 public:
  using Call = std::function<HRESULT(I*)>;
  static constexpr std::size_t kMaxCalls = 4096;
  static constexpr std::size_t kMaxBytes = 64u << 20;
  static constexpr std::chrono::minutes kRetryWindow{10};

  CLaterCalls(const CLSID& clsid, const char16_t* what) : clsid_(clsid), what_(what) {}
  CLaterCalls(const CLaterCalls&) = delete;
  CLaterCalls& operator=(const CLaterCalls&) = delete;
  ~CLaterCalls() { Stop(); }

  // Makes the call through the calling thread's pointer unless calls wait; one that
  // fails (the activation throws, the component refuses it) waits. `method` names the call
  // in the records; `bytes`: what the kept call holds of the object, read after `keep`.
  // `keep`, when given, makes the call to keep in its place (one that holds a copy of what
  // the first one only names).
  void Make(CComponentPtrHolder<I>& ptrs, const char16_t* method, Call call, const std::size_t& bytes,
            const std::function<Call()>& keep = nullptr) {
    bool waiting;
    {
      std::lock_guard<std::mutex> lk(mu_);
      waiting = !queue_.empty();
    }
    HRESULT hr = S_OK;
    if (!waiting) {
      hr = Try(ptrs, call);
      if (SUCCEEDED(hr)) return;
    }
    // Made outside the lock: it may read a file.
    Call kept = keep ? keep() : std::move(call);
    std::lock_guard<std::mutex> lk(mu_);
    KeepLocked(method, std::move(kept), bytes, hr);
  }

  // Gives up what waits (with a level-0 record) and ends the thread.
  void Stop() {
    std::unique_lock<std::mutex> lk(mu_);
    stop_ = true;
    if (!queue_.empty() && IsLogLevelEnabled0())
      WriteLog0(kSource, __LINE__, std::u16string(what_) + u": " + Number(queue_.size()) +
                                       u" calls that waited for the component were given up.");
    queue_.clear();
    bytes_ = 0;
    cv_.notify_all();
    lk.unlock();
    if (worker_.joinable()) worker_.join();
    lk.lock();
    stop_ = false;
  }

  std::size_t Waiting() {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.size();
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::shared_ptr<Call> call;
    std::size_t bytes;
    std::chrono::steady_clock::time_point since;
  };

  static HRESULT Try(CComponentPtrHolder<I>& ptrs, const Call& call) {
    try {
      return call(ptrs.GetComponent());
    } catch (const HRXEx& e) {
      return FAILED(e.Code()) ? e.Code() : E_FAIL;
    } catch (...) {
      return E_FAIL;
    }
  }

  static std::u16string Number(std::uint64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
  }
  static std::u16string Signed(HRESULT hr) {
    const std::string s = std::to_string(static_cast<long>(hr));
    return std::u16string(s.begin(), s.end());
  }

  void KeepLocked(const char16_t* method, Call call, std::size_t bytes, HRESULT hr) {
    if (stop_) return;
    if (queue_.size() >= kMaxCalls || bytes > kMaxBytes - bytes_) {
      if (IsLogLevelEnabled0())
        WriteLog0(kSource, __LINE__, std::u16string(method) + u" was not taken by the component, and " +
                                         Number(queue_.size()) + u" calls (" + Number(bytes_) +
                                         u" bytes) wait already: it is given up.");
      return;
    }
    if (IsLogLevelEnabled0())
      WriteLog0(kSource, __LINE__,
                std::u16string(method) +
                    (FAILED(hr) ? u" was refused by the component, HRESULT = " + Signed(hr) + u"; it is made again later."
                                : u" waits behind the calls the component has not taken yet."));
    queue_.push_back(Entry{++ids_, std::make_shared<Call>(std::move(call)), bytes, std::chrono::steady_clock::now()});
    bytes_ += bytes;
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
    cv_.notify_all();
  }

  void Work() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
      // A pointer of this thread's own, which the client's ReleaseAll leaves alone.
      CComponentPtrHolder<I> ptrs(clsid_);
      std::unique_lock<std::mutex> lk(mu_);
      while (!stop_) {
        if (queue_.empty()) {
          cv_.wait(lk);
          continue;
        }
        const std::uint64_t id = queue_.front().id;
        const std::shared_ptr<Call> call = queue_.front().call;
        lk.unlock();
        const HRESULT hr = Try(ptrs, *call);
        lk.lock();
        if (stop_ || queue_.empty() || queue_.front().id != id) continue;
        if (SUCCEEDED(hr)) {
          bytes_ -= queue_.front().bytes;
          queue_.pop_front();
          continue;
        }
        if (std::chrono::steady_clock::now() - queue_.front().since >= kRetryWindow) {
          if (IsLogLevelEnabled0())
            WriteLog0(kSource, __LINE__, std::u16string(what_) +
                                             u": the component did not take the call for 10 minutes; it is given up.");
          bytes_ -= queue_.front().bytes;
          queue_.pop_front();
          continue;
        }
        cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; });
      }
    }
    CoUninitialize();
  }

  const CLSID clsid_;
  const char16_t* what_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::size_t bytes_ = 0;
  std::uint64_t ids_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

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

namespace {

// The bytes of the file at the path (UTF-16), for a quarantine move made later, when the
// file of the request may be gone; false when it cannot be read whole within `limit`.
bool ReadWhole(const std::u16string& path, std::size_t limit, std::string* out) {
  const std::string narrow = QVN::StringHelpers::ConvertToNarrow(path, QVN::StringHelpers::GetUtf8Locale());
  std::ifstream in(narrow, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > limit) return false;
  in.seekg(0, std::ios::beg);
  out->resize(static_cast<std::size_t>(size));
  return static_cast<bool>(in.read(&(*out)[0], size)) || size == 0;
}

// One quarantine move with its texts; the object's bytes as given, or its file's path.
struct QuarantineMove {
  std::string application;
  std::u16string showName, source, destination, protocol, viruses, path;
  HRESULT Make(IVXLQuarantine* q, const char* data, std::size_t size, bool file) const {
    Bstr app, name, src, dst, proto, vir, object;
    ByteBstr(app, application.data(), application.size());
    WideBstr(name, showName);
    WideBstr(src, source);
    WideBstr(dst, destination);
    WideBstr(proto, protocol);
    WideBstr(vir, viruses);
    if (file)
      WideBstr(object, path);
    else
      ByteBstr(object, data, size);
    return q->MoveToQuarantineAsync(app, name, src, dst, proto, vir, object, file ? VARIANT_TRUE : VARIANT_FALSE);
  }
};

}  // namespace

struct CVXLQuarantine::Holder {
  CComponentPtrHolder<IVXLQuarantine> ptrs{CLSID_VXLQuarantine};
  CLaterCalls<IVXLQuarantine> later{CLSID_VXLQuarantine, u"impl::CVXLQuarantine"};
};

CVXLQuarantine::CVXLQuarantine() : holder_(new Holder) {}
CVXLQuarantine::~CVXLQuarantine() { delete holder_; }
void CVXLQuarantine::ReleaseAll() {
  holder_->later.Stop();
  holder_->ptrs.ReleaseAll();
}
std::size_t CVXLQuarantine::Waiting() { return holder_->later.Waiting(); }

void CVXLQuarantine::MoveBufferToQuarantine(const std::string& application, const std::u16string& showName,
                                            const std::u16string& source, const std::u16string& destination,
                                            const std::u16string& protocol, const std::u16string& viruses,
                                            const void* data, std::size_t size) {
  auto move = std::make_shared<QuarantineMove>(QuarantineMove{application, showName, source, destination, protocol,
                                                              viruses, std::u16string()});
  const char* bytes = static_cast<const char*>(data);
  // Kept with a copy of the bytes, which are the request's own.
  holder_->later.Make(
      holder_->ptrs, u"impl::CVXLQuarantine::MoveBufferToQuarantine",
      [&](IVXLQuarantine* q) { return move->Make(q, bytes, size, false); }, size,
      [&]() -> CLaterCalls<IVXLQuarantine>::Call {
        auto copy = std::make_shared<std::string>(bytes, size);
        return [move, copy](IVXLQuarantine* q) { return move->Make(q, copy->data(), copy->size(), false); };
      });
}

void CVXLQuarantine::MoveFileToQuarantine(const std::string& application, const std::u16string& showName,
                                          const std::u16string& source, const std::u16string& destination,
                                          const std::u16string& protocol, const std::u16string& viruses,
                                          const std::u16string& path) {
  auto move = std::make_shared<QuarantineMove>(
      QuarantineMove{application, showName, source, destination, protocol, viruses, path});
  // Kept with the file's bytes, read now: the request's file may be gone when the call is
  // made. One that cannot be read is kept with its path.
  auto copy = std::make_shared<std::string>();
  std::size_t kept = 0;
  holder_->later.Make(
      holder_->ptrs, u"impl::CVXLQuarantine::MoveFileToQuarantine",
      [&](IVXLQuarantine* q) { return move->Make(q, nullptr, 0, true); }, kept,
      [&]() -> CLaterCalls<IVXLQuarantine>::Call {
        if (!ReadWhole(path, CLaterCalls<IVXLQuarantine>::kMaxBytes, copy.get()))
          return [move](IVXLQuarantine* q) { return move->Make(q, nullptr, 0, true); };
        kept = copy->size();
        return [move, copy](IVXLQuarantine* q) { return move->Make(q, copy->data(), copy->size(), false); };
      });
}

// ---- incidents -----------------------------------------------------------------------

struct CVXLIncidentsRegistrator::Holder {
  CComponentPtrHolder<IVXLIncidentsRegistrator> ptrs{CLSID_VXLIncidentsRegistrator};
  CLaterCalls<IVXLIncidentsRegistrator> later{CLSID_VXLIncidentsRegistrator, u"impl::CVXLIncidentsRegistrator"};
};

CVXLIncidentsRegistrator::CVXLIncidentsRegistrator() : holder_(new Holder) {}
CVXLIncidentsRegistrator::~CVXLIncidentsRegistrator() { delete holder_; }
void CVXLIncidentsRegistrator::ReleaseAll() {
  holder_->later.Stop();
  holder_->ptrs.ReleaseAll();
}
std::size_t CVXLIncidentsRegistrator::Waiting() { return holder_->later.Waiting(); }

void CVXLIncidentsRegistrator::RegisterIncident(const std::string& application, const std::string& profile,
                                                const std::u16string& showName, const std::u16string& source,
                                                const std::u16string& destination, const std::u16string& protocol,
                                                const std::u16string& threat, std::int32_t action) {
  // The time of the finding, also for an incident written later.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::u16string when = IncidentDateTime(local);
  holder_->later.Make(
      holder_->ptrs, u"impl::CVXLIncidentsRegistrator::RegisterIncident",
      [application, profile, showName, source, destination, protocol, threat, action,
       when](IVXLIncidentsRegistrator* r) {
        Bstr app, prof, name, src, dst, proto, thr, at;
        ByteBstr(app, application.data(), application.size());
        ByteBstr(prof, profile.data(), profile.size());
        WideBstr(name, showName);
        WideBstr(src, source);
        WideBstr(dst, destination);
        WideBstr(proto, protocol);
        WideBstr(thr, threat);
        WideBstr(at, when);
        return r->RegisterIncidentAsync(app, prof, name, src, dst, proto, thr, static_cast<ULONG>(action), at);
      },
      0);
}

}  // namespace impl
