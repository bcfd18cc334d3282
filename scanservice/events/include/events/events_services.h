// The events library's side of the scan agent's services: the notifier, the
// version information, the keep-alive self test, the template filler, the
// two central links and the settings synchronisation, each the process-wide
// object of this library. The service installs it before it starts the
// agent: InstallEventsServices().
#pragma once

#include <atomic>

#include "scanservice/agent_services.h"

namespace scanevents {

class CEventsAgentServices : public VXLCORE::IAgentServices {
 public:
  void InitializeNotifier() override;
  void PostEvent(std::int32_t id, const std::u16string& text) override;
  void PostScanEvent(std::int32_t id, const VXLCORE::ScanDataInfo& data, const VXLCORE::DetailDataInfo& details,
                     const VXLCORE::ProceedResultInfo& results, std::int32_t category,
                     const std::u16string& text) override;
  void StopNotifier() override;

  void InitVersionInfo(std::int32_t appCode, std::uint32_t periodSeconds) override;
  // Also asks for the report's publication the first time it answers true
  // while central management is not active.
  bool VersionInfoReady() override;
  void FreeVersionInfo() override;

  QVN::MB::KeepAliveHandler* PrepareKeepAlive(VXLCORE::CVXLScanAgentImpl* agent, const std::string& appName) override;
  std::u16string ExpandTemplate(const std::u16string& text, const TemplateVariables& variables) override;

  void Cnx9Load() override;
  std::int32_t Cnx9Connect(std::uint32_t retries) override;
  std::int32_t Cnx9IsHQMode(bool& managed) override;
  std::int32_t Cnx9SendUrlUtf8(const std::string& url) override;
  bool Cnx9Bound() override;
  std::int32_t Cnx9Free() override;
  ICentralSettingsPush* Cnx9Push() override;

  bool StartSettingsSync(const std::string& rootPassword) override;
  void StopSettingsSync() override;

  void Ipc6Create(std::int32_t appCode, std::uint32_t componentVersion, std::uint32_t engineVersion,
                  const std::u16string& userName, const std::u16string& componentName,
                  const std::u16string& consoleUrl) override;
  void SendVirusIncident(const std::u16string& showName, const VXLCORE::VirusVerdict& verdict, std::int32_t action,
                         const std::u16string& source, const std::u16string& userName) override;
  void SendVirusStatistics(const VXLCORE::VirusVerdict& verdict, std::int32_t action) override;

 private:
  std::atomic<bool> m_central{false};
  std::atomic<bool> m_publicationAsked{false};
};

// Installs the process's CEventsAgentServices with VXLCORE::SetAgentServices.
void InstallEventsServices();

}  // namespace scanevents
