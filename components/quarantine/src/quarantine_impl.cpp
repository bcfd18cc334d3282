/*
 * Carries out one quarantine move: it finds the calling application's settings, reads the
 * quarantine code from them and passes the file or buffer to the quarantiner under that code.
 * Moves share the quarantiner, so setting the code and using it happen under one lock. Beside
 * this, a count per path records the storage references taken for queued moves. The COM object
 * adds to it before it queues a move, and the move takes one off once the file is in quarantine.
 */
#include "quarantine_impl.h"

#include <chrono>

#include "quarantineclient/quarantiner.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\VXLQuarantineImpl.cpp";

}  // namespace

namespace vxlquarantine {

bool CMBAppSettingsStorage::BindApplicationGroup(QVN::IBase* root) {
  // The cast gives null for a null root as well as for an object that is no group; both count as
  // not bound.
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(group, "Application Settings");
  if (!settings) return false;
  std::lock_guard<std::mutex> g(lock_);
  // The result does not depend on the variable: a group without "QuarantineAppCode" still binds,
  // and the lack of it shows only when QuarantineAppCode reads the value.
  code_.Open("QuarantineAppCode", settings.Get());
  return true;
}

void CMBAppSettingsStorage::ReleaseContainer() {
  std::lock_guard<std::mutex> g(lock_);
  code_.m_variable.Reset();
}

std::int32_t CMBAppSettingsStorage::QuarantineAppCode() {
  // The read works on a local copy taken under the lock, so ReleaseContainer need not wait for the
  // read to end before it resets the member.
  CMBSingleSetting s;
  {
    std::lock_guard<std::mutex> g(lock_);
    s.m_variable = code_.m_variable;
  }
  return s.GetInt32();
}

}  // namespace vxlquarantine

// A failed settings load is tried again by a later move, at most every 3 s.
CVXLQuarantineImpl::CVXLQuarantineImpl() : settings_(std::chrono::seconds(3)), storage_(CLSID_VXLFileStorage) {}

HRESULT CVXLQuarantineImpl::Initialize() {
  return state_.Initialize(vxlquarantine::kApplicationCode, kSource, u"CVXLQuarantineImpl::Initialize");
}

void CVXLQuarantineImpl::ShutDown() {
  state_.ShutDown(kSource, [this] { storage_.ReleaseAll(); });
}

// Null stands for each kind of failure, a load that gave nothing or one that threw, so the caller
// has a single case to test.
vxlquarantine::CMBAppSettingsStorage* CVXLQuarantineImpl::LoadApplicationSettings(const std::string& application) {
  CTraceScope scope(kSource, __LINE__, u"CVXLQuarantineImpl::LoadApplicationSettings");
  try {
    return settings_.Load(application, kSource, __LINE__);
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__, vxlshell::HrxRule::kUnknown);
    return nullptr;
  }
}

void CVXLQuarantineImpl::NoteReference(const std::u16string& path) {
  std::lock_guard<std::mutex> g(references_lock_);
  // A path queued twice counts 2, since each queued move gives back its own reference.
  ++references_[path];
}

bool CVXLQuarantineImpl::TakeReference(const std::u16string& path) {
  std::lock_guard<std::mutex> g(references_lock_);
  auto it = references_.find(path);
  if (it == references_.end()) return false;
  // The entry goes when its count reaches 0, so the unsigned count cannot wrap. After two notes,
  // two calls return true and the third returns false.
  if (--it->second == 0) references_.erase(it);
  return true;
}

std::uint32_t CVXLQuarantineImpl::References(const std::u16string& path) {
  std::lock_guard<std::mutex> g(references_lock_);
  auto it = references_.find(path);
  return it == references_.end() ? 0 : it->second;
}

HRESULT CVXLQuarantineImpl::MoveToQuarantine(const std::string& application, const std::u16string& name,
                                             const std::string& source, const std::string& destination,
                                             const std::string& protocol, const std::u16string& description,
                                             BSTR data, bool as_file) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLQuarantineImpl::MoveToQuarantine");
  try {
    vxlquarantine::CMBAppSettingsStorage* settings = LoadApplicationSettings(application);
    if (!settings) return E_FAIL;
    std::string additional;
    // The order sets the order of the parts listed with the entry. An empty source adds none: "",
    // "d", "p" lists as d, p.
    QVN::CQuarantiner::PrepareAdditionalData(additional, source);
    QVN::CQuarantiner::PrepareAdditionalData(additional, destination);
    QVN::CQuarantiner::PrepareAdditionalData(additional, protocol);
    QVN::CQuarantiner* quarantiner = GetQuarantiner();
    if (as_file) {
      const std::u16string path = vxlshell::WideFromBstr(data);
      {
        // Without the lock, a move for another application could change the code between these two
        // calls, and the file would be stored under the wrong one.
        std::lock_guard<std::mutex> g(move_lock_);
        quarantiner->SetApplication(static_cast<VexlorScan_app_t_>(settings->QuarantineAppCode()));
        quarantiner->QuarantineFile(name, path, description, additional);
      }
      // The reference the queued move took goes back; the storage deletes the
      // file when that was the last one. A move that took none gives none back.
      if (TakeReference(path)) {
        try {
          IVXLFileStorage* fs = storage_.GetComponent();
          VARIANT_BOOL known = VARIANT_FALSE;
          if (fs->IsFileExisted(data, &known) == S_OK && known == VARIANT_TRUE) fs->RemoveFile(data);
        } catch (...) {
          // The move is done all the same.
        }
      }
      return S_OK;
    }
    // The length is in bytes because the data is raw; an 11-character wide text counts 22. A null
    // BSTR gives 0 and ends like an empty buffer. The settings were needed before this point, so
    // an unknown application fails even with no data.
    const UINT length = SysStringByteLen(data);
    if (length == 0) return S_OK;
    std::lock_guard<std::mutex> g(move_lock_);
    quarantiner->SetApplication(static_cast<VexlorScan_app_t_>(settings->QuarantineAppCode()));
    quarantiner->QuarantineBuffer(name, data, length, description, additional);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__, vxlshell::HrxRule::kUnknown);
  }
}
