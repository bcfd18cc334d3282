// What the scan agent asks of the service's events, health and central link:
// the notifier, the version information, the keep-alive self test, the
// notification templates, the two links to the central server and the
// settings synchronisation. The events library implements it and installs
// its object with SetAgentServices before the service starts the agent;
// until one is installed the agent uses a quiet stand-in (below).
#pragma once

#include <cstdint>
#include <string>

#include "records/data_info.h"
#include "scanservice/app_settings.h"

namespace QVN {
namespace MB {
class KeepAliveHandler;
}
}  // namespace QVN

class ICentralSettingsPush;

namespace VXLCORE {

class CVXLScanAgentImpl;

// Event numbers the agent posts to the notifier.
enum AgentEvent : std::int32_t {
  kEventApplicationStart = 10001,
  kEventApplicationStop = 10002,
  kEventApplicationInitFail = 10003,
  kEventUrlCategoryDetected = 10004,
  kEventFilteredObjectDetected = 10005,
  kEventSpamDetected = 10006,
  kEventInfectionDetected = 10007,
  kEventBadSE = 10008,
  kEventHQMode = 10009,
};

// One virus verdict as the central server's sender takes it.
struct VirusVerdict {
  std::int32_t result = 0;      // QVN::ScanResult
  std::int32_t virusType = 0;   // 1..8, 0 none
  std::u16string names;         // the virus names text
};

class IAgentServices {
 public:
  virtual ~IAgentServices() = default;

  // Notifier: starts its queue thread; posts return at once.
  virtual void InitializeNotifier() = 0;
  // Events 10001, 10002, 10003, 10008 and 10009 (10008 and 10009 with a text).
  virtual void PostEvent(std::int32_t id, const std::u16string& text) = 0;
  // Events 10004 (with the URL category), 10005, 10006 and 10007 (with a
  // text): copies of the request, detail and result records.
  virtual void PostScanEvent(std::int32_t id, const ScanDataInfo& data, const DetailDataInfo& details,
                             const ProceedResultInfo& results, std::int32_t category,
                             const std::u16string& text) = 0;
  // Stops the queue thread and deletes the notificators (the agent posts
  // "ApplicationStop" first).
  virtual void StopNotifier() = 0;

  // Version information: application code and refresh period in seconds.
  virtual void InitVersionInfo(std::int32_t appCode, std::uint32_t periodSeconds) = 0;
  // True once it has collected its data successfully.
  virtual bool VersionInfoReady() = 0;
  virtual void FreeVersionInfo() = 0;

  // The keep-alive handler prepared for the agent and its application name
  // (its self test scans a built-in message through ProceedData); null when
  // the preparation fails. The handler lives as long as the services object.
  virtual QVN::MB::KeepAliveHandler* PrepareKeepAlive(CVXLScanAgentImpl* agent, const std::string& appName) = 0;

  // Expands "%Name%" by the map; a name not in the map by an empty text.
  virtual std::u16string ExpandTemplate(const std::u16string& text, const TemplateVariables& variables) = 0;

  // CNX9 link (the central-management library). Load binds the library and
  // its exports; throws the library's exception with a text on failure.
  virtual void Cnx9Load() = 0;
  // Each answers the link's result code (0 success).
  virtual std::int32_t Cnx9Connect(std::uint32_t retries) = 0;
  virtual std::int32_t Cnx9IsHQMode(bool& managed) = 0;
  virtual std::int32_t Cnx9SendUrlUtf8(const std::string& url) = 0;
  // True while cnx9_Free is bound.
  virtual bool Cnx9Bound() = 0;
  virtual std::int32_t Cnx9Free() = 0;
  // The setters of the settings push (null when the library is not bound).
  virtual ICentralSettingsPush* Cnx9Push() = 0;

  // Settings synchronisation with the central server, logged in to the
  // local store as "root" with the password; false when it cannot connect.
  virtual bool StartSettingsSync(const std::string& rootPassword) = 0;
  virtual void StopSettingsSync() = 0;

  // IPC6 link: created with the application code, then told the component
  // version, the engine's version number and the account name, then the
  // component name and the console URL. Throws on failure.
  virtual void Ipc6Create(std::int32_t appCode, std::uint32_t componentVersion, std::uint32_t engineVersion,
                          const std::u16string& userName, const std::u16string& componentName,
                          const std::u16string& consoleUrl) = 0;
  virtual void SendVirusIncident(const std::u16string& showName, const VirusVerdict& verdict, std::int32_t action,
                                 const std::u16string& source, const std::u16string& userName) = 0;
  virtual void SendVirusStatistics(const VirusVerdict& verdict, std::int32_t action) = 0;
};

// The stand-in used while no services object is installed: posts go
// nowhere, the version information is ready at once, no keep-alive handler,
// templates expanded by the rule above, the CNX9 library cannot be loaded
// and the IPC6 link cannot be created.
class CQuietAgentServices : public IAgentServices {
 public:
  void InitializeNotifier() override {}
  void PostEvent(std::int32_t, const std::u16string&) override {}
  void PostScanEvent(std::int32_t, const ScanDataInfo&, const DetailDataInfo&, const ProceedResultInfo&,
                     std::int32_t, const std::u16string&) override {}
  void StopNotifier() override {}
  void InitVersionInfo(std::int32_t, std::uint32_t) override {}
  bool VersionInfoReady() override { return true; }
  void FreeVersionInfo() override {}
  QVN::MB::KeepAliveHandler* PrepareKeepAlive(CVXLScanAgentImpl*, const std::string&) override;
  std::u16string ExpandTemplate(const std::u16string& text, const TemplateVariables& variables) override;
  void Cnx9Load() override;
  std::int32_t Cnx9Connect(std::uint32_t) override { return 5; }
  std::int32_t Cnx9IsHQMode(bool& managed) override {
    managed = false;
    return 5;
  }
  std::int32_t Cnx9SendUrlUtf8(const std::string&) override { return 5; }
  bool Cnx9Bound() override { return false; }
  std::int32_t Cnx9Free() override { return 0; }
  ICentralSettingsPush* Cnx9Push() override { return nullptr; }
  bool StartSettingsSync(const std::string&) override { return false; }
  void StopSettingsSync() override {}
  void Ipc6Create(std::int32_t, std::uint32_t, std::uint32_t, const std::u16string&, const std::u16string&,
                  const std::u16string&) override;
  void SendVirusIncident(const std::u16string&, const VirusVerdict&, std::int32_t, const std::u16string&,
                         const std::u16string&) override {}
  void SendVirusStatistics(const VirusVerdict&, std::int32_t) override {}
};

// The "%Name%" expansion of the template rule (also the stand-in's).
std::u16string ExpandTemplateText(const std::u16string& text, const TemplateVariables& variables);

// Installs the process's services object (not owned; null: the stand-in).
// Install it before Init and keep it until after Shutdown.
void SetAgentServices(IAgentServices* services);
IAgentServices& AgentServices();

}  // namespace VXLCORE
