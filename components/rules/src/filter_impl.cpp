/*
 * Answers, for a named application, whether an object matches a profile's rules and which filter
 * it matches. Both checks take the same path: open an Operation on the component's state, get the
 * application's storage from the table, and let that storage choose the profile's tree or list.
 */
#include "filter_impl.h"

#include <boost/thread/locks.hpp>

#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\VXLFilterImpl.cpp";

}  // namespace

CVXLFilterImpl::CVXLFilterImpl() = default;

CVXLFilterImpl::~CVXLFilterImpl() = default;

HRESULT CVXLFilterImpl::Initialize() {
  return state_.Initialize(vxlrules::kApplicationCode, kSource, u"CVXLFilterImpl::Initialize");
}

void CVXLFilterImpl::ShutDown() { state_.ShutDown(kSource); }

// The pointer refers to a storage kept by table_; callers use it and do not delete it.
CMBAppSettingsStorage* CVXLFilterImpl::LoadApplicationSettings(const std::string& code) {
  CTraceScope scope(kSource, __LINE__, u"CVXLFilterImpl::LoadApplicationSettings");
  try {
    return table_.Load(code, kSource, __LINE__);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

HRESULT CVXLFilterImpl::IsFiltered(const std::string& code, const std::string& profile,
                                   const VXLCORE::ScanDataInfo& scan, const VXLCORE::DetailDataInfo& detail,
                                   bool& result) {
  // Declared first so that it spans the whole check, the use of the storage included.
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFilterImpl::IsFiltered");
  try {
    CMBAppSettingsStorage* storage = LoadApplicationSettings(code);
    if (!storage) return E_FAIL;
    std::unique_ptr<filtering::condition> c = storage->GetRuleCondition(profile, scan, detail);
    // A null condition means a profile without a tree or a tree that could not be built; both
    // answer false with S_OK.
    result = c ? (*c)() : false;
    return S_OK;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return E_FAIL;
  }
}

HRESULT CVXLFilterImpl::GetMatchedFilter(const std::string& code, const std::string& profile,
                                         const VXLCORE::ScanDataInfo& scan, const VXLCORE::DetailDataInfo& detail,
                                         std::string& name) {
  // Cleared before anything can fail, so no earlier name is left behind on an error return.
  name.clear();
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFilterImpl::GetMatchedFilter");
  try {
    CMBAppSettingsStorage* storage = LoadApplicationSettings(code);
    if (!storage) return E_FAIL;
    name = storage->GetMatchedFilter(profile, scan, detail);
    return S_OK;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return E_FAIL;
  }
}
