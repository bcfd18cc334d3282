#include "filter_impl.h"

#include <boost/thread/locks.hpp>

#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\VXLFilterImpl.cpp";

std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}

}  // namespace

CVXLFilterImpl::CVXLFilterImpl() = default;

CVXLFilterImpl::~CVXLFilterImpl() = default;

HRESULT CVXLFilterImpl::Initialize() {
  return state_.Initialize(vxlrules::kApplicationCode, kSource, u"CVXLFilterImpl::Initialize");
}

void CVXLFilterImpl::ShutDown() { state_.ShutDown(kSource); }

CMBAppSettingsStorage* CVXLFilterImpl::LoadApplicationSettings(const std::string& code) {
  CTraceScope scope(kSource, __LINE__, u"CVXLFilterImpl::LoadApplicationSettings");
  try {
    const auto now = std::chrono::steady_clock::now();
    auto needsBinding = [&](const Entry& e) {
      return !e.bound && (!e.tried || now - e.attempt >= vxlrules::kRebindPause);
    };
    boost::upgrade_lock<boost::upgrade_mutex> lk(settings_lock_);
    auto it = table_.find(code);
    if (it != table_.end() && !needsBinding(it->second)) return it->second.storage.get();
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (it == table_.end()) {
      Entry e;
      e.storage = std::make_unique<CMBAppSettingsStorage>();
      it = table_.emplace(code, std::move(e)).first;
    }
    Entry& entry = it->second;
    if (!needsBinding(entry)) return entry.storage.get();
    entry.tried = true;
    entry.attempt = now;
    try {
      entry.bound = tvk::singleton<CMBConnectorImpl>::instance().RegisterContainer(code, entry.storage.get());
    } catch (...) {
      // Not kept by the connector: nothing of the binding stays behind.
      entry.storage->ReleaseContainer();
      throw;
    }
    if (!entry.bound) {
      entry.storage->ReleaseContainer();
      if (IsLogLevelEnabled0()) WriteLog0(kSource, __LINE__, u"Can not load " + Wide(code) + u" settings.");
    }
    return entry.storage.get();
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

HRESULT CVXLFilterImpl::IsFiltered(const std::string& code, const std::string& profile,
                                   const VXLCORE::ScanDataInfo& scan, const VXLCORE::DetailDataInfo& detail,
                                   bool& result) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFilterImpl::IsFiltered");
  try {
    CMBAppSettingsStorage* storage = LoadApplicationSettings(code);
    if (!storage) return E_FAIL;
    std::unique_ptr<filtering::condition> c = storage->GetRuleCondition(profile, scan, detail);
    result = c ? (*c)() : false;
    return S_OK;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return E_FAIL;
  }
}
