#include "global_catalog.h"

#include <boost/thread/locks.hpp>

#include <memory>

#include "settings_storage.h"
#include "shell/component_shell.h"
#include "support/hrx.h"
#include "support/singleton.h"
#include "support/trace.h"

namespace help_utils {

namespace {

const char16_t kSource[] = u"VXLADAccessorImpl";

HRESULT HresultFromError(DWORD code) {
  const auto c = static_cast<HRESULT>(code);
  if (c <= 0) return c;
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu));
}

// Releases on leaving the scope.
template <class I>
struct Released {
  I* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// One search's handle and column, given back when the steps end.
struct SearchScope {
  IDirectorySearch* search;
  ADS_SEARCH_HANDLE handle = nullptr;
  ~SearchScope() {
    if (handle) free_search(search, handle);
    search->Release();
  }
};

struct ColumnScope {
  IDirectorySearch* search;
  ADS_SEARCH_COLUMN column{};
  bool held = false;
  void Free() {
    if (held) free_column(search, &column);
    held = false;
  }
  ~ColumnScope() { Free(); }
};

// The first value of the column as text, or false (with the debug record)
// for a column of another type.
bool TakeValue(const ADS_SEARCH_COLUMN& column, std::u16string& value) {
  switch (column.dwADsType) {
    case ADSTYPE_DN_STRING:
    case ADSTYPE_CASE_EXACT_STRING:
    case ADSTYPE_CASE_IGNORE_STRING:
    case ADSTYPE_PRINTABLE_STRING:
    case ADSTYPE_NUMERIC_STRING:
      if (column.dwNumValues == 0 || !column.pADsValues || !column.pADsValues[0].CaseIgnoreString) return false;
      value = column.pADsValues[0].CaseIgnoreString;
      return true;
    default:
      if (IsLogLevelEnabled3())
        WriteLog3(kSource, __LINE__,
                  u"Unexpected ADsType: " + vxlshell::WideFromUtf8(std::to_string(column.dwADsType)));
      return false;
  }
}

template <class I>
bool Open(const std::u16string& path, I** out) {
  *out = nullptr;
  const std::u16string user = settings().AccountName();
  const std::u16string password = settings().AccountPassword();
  void* p = nullptr;
  const HRESULT hr = ADsOpenObject(path.c_str(), user.empty() ? nullptr : user.c_str(),
                                   password.empty() ? nullptr : password.c_str(), ADS_SECURE_AUTHENTICATION,
                                   vxl::com::IidOf<I>(), &p);
  if (FAILED(hr) || !p) {
    if (p) static_cast<I*>(p)->Release();
    return false;
  }
  *out = static_cast<I*>(p);
  return true;
}

}  // namespace

CGlobalCatalog& CGlobalCatalog::instance() {
  static CGlobalCatalog catalog;
  return catalog;
}

CGlobalCatalog::~CGlobalCatalog() {
  if (search_) search_->Release();
}

void CGlobalCatalog::enable() {
  boost::unique_lock<boost::shared_mutex> life(life_lock_);
  enabled_ = true;
}

void CGlobalCatalog::reset() {
  boost::unique_lock<boost::shared_mutex> life(life_lock_);
  enabled_ = false;
  {
    boost::unique_lock<boost::upgrade_mutex> lk(search_lock_);
    if (search_) search_->Release();
    search_ = nullptr;
  }
  boost::unique_lock<boost::upgrade_mutex> lk(name_lock_);
  name_.clear();
}

std::u16string CGlobalCatalog::gc_name() {
  boost::shared_lock<boost::shared_mutex> life(life_lock_);
  return gc_name_locked();
}

std::u16string CGlobalCatalog::gc_name_locked() {
  if (!enabled_) return std::u16string();
  boost::upgrade_lock<boost::upgrade_mutex> lk(name_lock_);
  if (name_.empty()) {
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (name_.empty()) get_gc_name();
  }
  return name_;
}

void CGlobalCatalog::get_gc_name() {
  CTraceScope scope(kSource, __LINE__, u"help_utils::CGlobalCatalog::get_gc_name");
  try {
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    const DWORD rc = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info);
    std::unique_ptr<DOMAIN_CONTROLLER_INFOW, DWORD (*)(void*)> block(info, NetApiBufferFree);
    if (rc != 0) HRX hr = HresultFromError(rc);
    std::u16string name = info && info->DomainControllerName ? info->DomainControllerName : u"";
    while (!name.empty() && name[0] == u'\\') name.erase(0, 1);
    name_ = name;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

IDirectorySearch* CGlobalCatalog::gc_search() {
  boost::shared_lock<boost::shared_mutex> life(life_lock_);
  if (!enabled_) return nullptr;
  auto needsRenewal = [this] {
    if (!search_) return true;
    void* p = nullptr;
    return search_->QueryInterface(GUID_NULL, &p) != E_NOINTERFACE;
  };
  boost::upgrade_lock<boost::upgrade_mutex> lk(search_lock_);
  if (needsRenewal()) {
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (needsRenewal()) get_gc_search();
  }
  if (search_) search_->AddRef();
  return search_;
}

void CGlobalCatalog::get_gc_search() {
  CTraceScope scope(kSource, __LINE__, u"help_utils::CGlobalCatalog::get_gc_search");
  try {
    const std::u16string path = u"GC://" + gc_name_locked();
    Released<IADsContainer> container;
    if (!open_container(path, &container.p)) throw std::runtime_error("Can not open IADsContainer object for GC.");
    if (search_) search_->Release();
    search_ = nullptr;
    void* p = nullptr;
    HRX hr = container.p->QueryInterface(vxl::com::IidOf<IDirectorySearch>(), &p);
    search_ = static_cast<IDirectorySearch*>(p);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

CMBAppSettingsStorage& settings() { return tvk::singleton<CMBAppSettingsStorage>::instance(); }

bool open_container(const std::u16string& path, IADsContainer** out) { return Open(path, out); }

bool open_object(const std::u16string& path, IADs** out) { return Open(path, out); }

namespace {

// The rows of one search, each row's first value to the visitor.
template <class Visit>
void Run(const std::u16string& filter, const std::u16string& attribute, Visit visit, bool allRows) {
  IDirectorySearch* s = CGlobalCatalog::instance().gc_search();
  if (!s) return;
  SearchScope scope{s};
  std::u16string f = filter, a = attribute;
  LPWSTR names[] = {&a[0]};
  HRX hr = s->ExecuteSearch(&f[0], names, 1, &scope.handle);
  for (;;) {
    hr = s->GetNextRow(scope.handle);
    if (hr.Code() == S_ADS_NOMORE_ROWS) return;
    ColumnScope column{s};
    hr = s->GetColumn(scope.handle, &a[0], &column.column);
    column.held = true;
    std::u16string value;
    if (TakeValue(column.column, value)) visit(value);
    if (!allRows) return;
  }
}

}  // namespace

void search(const std::u16string& filter, const std::u16string& attribute, std::u16string& result) {
  CTraceScope scope(kSource, __LINE__, u"help_utils::search");
  result.clear();
  try {
    Run(filter, attribute, [&](const std::u16string& v) { result = v; }, false);
  } catch (...) {
    result.clear();
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

void multi_search_list(const std::u16string& filter, const std::u16string& attribute,
                       std::vector<std::u16string>& result) {
  CTraceScope scope(kSource, __LINE__, u"help_utils::multi_search");
  result.clear();
  try {
    Run(filter, attribute, [&](const std::u16string& v) { result.push_back(v); }, true);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

void multi_search(const std::u16string& filter, const std::u16string& attribute, std::u16string& result) {
  std::vector<std::u16string> values;
  multi_search_list(filter, attribute, values);
  result.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) result += u";";
    result += values[i];
  }
}

void free_search(IDirectorySearch* search, ADS_SEARCH_HANDLE handle) {
  CTraceScope scope(kSource, __LINE__, u"help_utils::free_search");
  try {
    HRX hr = search->CloseSearchHandle(handle);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__, vxlshell::HrxRule::kOwnResult);
  }
}

void free_column(IDirectorySearch* search, ADS_SEARCH_COLUMN* column) {
  CTraceScope scope(kSource, __LINE__, u"help_utils::free_column");
  try {
    HRX hr = search->FreeColumn(column);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__, vxlshell::HrxRule::kOwnResult);
  }
}

}  // namespace help_utils
