// The quarantine component: moves a file or a buffer into the engine's
// quarantine under the quarantine code of the calling application.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "filestorage/file_storage.h"
#include "msgbus/msgbus.h"
#include "shell/component_shell.h"
#include "support/component_holder.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"

namespace vxlquarantine {

inline constexpr char kApplicationCode[] = "VexlorQuarantine_1.0";

// The settings of one calling application: "Application Settings/QuarantineAppCode".
class CMBAppSettingsStorage : public IVariableContainer {
 public:
  ~CMBAppSettingsStorage() override { ReleaseContainer(); }
  // Binds the variable when the group has "Application Settings"; false otherwise.
  bool BindApplicationGroup(QVN::IBase* group) override;
  void Unbind() override { ReleaseContainer(); }
  void ReleaseContainer();
  // The value read from the bus now; throws std::runtime_error when it is
  // missing or unreadable.
  std::int32_t QuarantineAppCode();

 private:
  std::mutex lock_;
  CMBSingleSetting code_;
};

}  // namespace vxlquarantine

class CVXLQuarantineImpl {
 public:
  CVXLQuarantineImpl();
  HRESULT Initialize();
  void ShutDown();

  // 87 when not running; S_OK when moved (and for an empty buffer); E_FAIL
  // when the settings, the value or the quarantine failed. data: the bytes,
  // or the file's path (as_file).
  HRESULT MoveToQuarantine(const std::string& application, const std::u16string& name, const std::string& source,
                           const std::string& destination, const std::string& protocol,
                           const std::u16string& description, BSTR data, bool as_file);
  vxlquarantine::CMBAppSettingsStorage* LoadApplicationSettings(const std::string& application);

  // The references to storage files that the queued moves took, per path.
  void NoteReference(const std::u16string& path);
  // True (and one fewer) when a queued move holds a reference to the path.
  bool TakeReference(const std::u16string& path);
  std::uint32_t References(const std::u16string& path);

 private:
  vxlshell::CComponentState state_;
  vxlshell::CStorageTable<vxlquarantine::CMBAppSettingsStorage> settings_;
  std::mutex move_lock_;
  impl::CComponentPtrHolder<IVXLFileStorage> storage_;
  std::mutex references_lock_;
  std::unordered_map<std::u16string, std::uint32_t> references_;
};
