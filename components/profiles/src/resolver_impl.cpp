/*
 * Finds the profile for one data end point of a calling application. A call fetches that
 * application's settings storage, takes its default profile as the starting choice and, in
 * multiple-profile mode, lets the profiles cache or else the groups resolver replace it.
 * Initialize has to come first, because it gives the resolver its checkers; until then state_
 * turns resolutions away.
 */
#include "resolver_impl.h"

#include <boost/thread/locks.hpp>

#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\VXLProfileResolverImpl.cpp";

std::u16string Quoted(const std::u16string& s) { return u"\"" + s + u"\""; }

}  // namespace

CVXLProfileResolverImpl::CVXLProfileResolverImpl() = default;

CVXLProfileResolverImpl::CVXLProfileResolverImpl(std::unique_ptr<GroupsManagement::IAccessorSource> accessor)
    : ad_checker_(std::move(accessor)) {}

CVXLProfileResolverImpl::~CVXLProfileResolverImpl() = default;

HRESULT CVXLProfileResolverImpl::Initialize() {
  return state_.Initialize(vxlprofiles::kApplicationCode, kSource, u"CVXLProfileResolverImpl::Initialize", [this] {
    // The index is the group's Type: 0 goes to the list checker, 1 to IP ranges, 2 to directory
    // groups. A group of a type without a checker, such as 7, is ignored.
    resolver_.SetChecker(0, &list_checker_);
    resolver_.SetChecker(1, &ip_checker_);
    resolver_.SetChecker(2, &ad_checker_);
  });
}

void CVXLProfileResolverImpl::ShutDown() { state_.ShutDown(kSource); }

CMBAppSettingsStorage* CVXLProfileResolverImpl::LoadApplicationSettings(const std::string& code) {
  CTraceScope scope(kSource, __LINE__, u"CVXLProfileResolverImpl::LoadApplicationSettings");
  try {
    return table_.Load(code, kSource, __LINE__);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return nullptr;
  }
}

HRESULT CVXLProfileResolverImpl::ResolveProfile(const std::string& code, const std::u16string& endpoint,
                                                std::string& profile) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLProfileResolverImpl::ResolveProfile");
  try {
    CMBAppSettingsStorage* storage = LoadApplicationSettings(code);
    if (!storage) return E_FAIL;
    ProfileChoice choice;
    // The default must be in place before the lookup, because a miss leaves choice untouched and
    // the resolver then starts from it.
    choice.priority = storage->DefaultPriority();
    choice.profile = storage->DefaultProfileName();
    if (storage->UseMultipleProfiles()) {
      if (!storage->Profiles().find(endpoint, choice)) {
        bool byGroup = false;
        resolver_.ResolveProfileForDataEndpoint(endpoint, choice, storage->Groups(), storage->Profiles(), choice,
                                                &byGroup);
        // byGroup still false means that no group decided, so the entry is marked by_default. The
        // key is the whole end point, even when it lists several items.
        storage->Profiles().cache(endpoint, choice, !byGroup);
        if (IsLogLevelEnabled3())
          WriteLog3(kSource, __LINE__,
                    u"Profile " + Quoted(vxlshell::WideFromUtf8(choice.profile)) + u" for " + Quoted(endpoint) +
                        u" has been resolved.");
      } else if (IsLogLevelEnabled3()) {
        WriteLog3(kSource, __LINE__,
                  u"Profile " + Quoted(vxlshell::WideFromUtf8(choice.profile)) + u" for " + Quoted(endpoint) +
                      u" has been found in cache.");
      }
    } else if (IsLogLevelEnabled3()) {
      WriteLog3(kSource, __LINE__, u"Application does not use multiple profiles. Selected profile is default.");
    }
    profile = choice.profile;
    return S_OK;
  } catch (...) {
    // Only this path empties the caller's string; the earlier returns leave it as it was.
    profile.clear();
    vxlshell::LogCurrentException(kSource, __LINE__);
    return E_FAIL;
  }
}
