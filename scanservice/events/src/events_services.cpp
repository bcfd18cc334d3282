#include "events/events_services.h"

#include "events/central_link.h"
#include "events/keep_alive.h"
#include "events/notifier.h"
#include "events/settings_update.h"
#include "events/version_info.h"
#include "support/singleton.h"

namespace scanevents {

namespace {

notifications::CNotifier& Notifier() { return tvk::singleton<notifications::CNotifier>::instance(); }
CVersionInfo& Versions() { return tvk::singleton<CVersionInfo>::instance(); }
QVN::CHQInfoSenderCNX9Impl& Cnx9() { return tvk::singleton<QVN::CHQInfoSenderCNX9>::instance().impl(); }
QVN::CHQInfoSenderImpl& Ipc6() { return tvk::singleton<QVN::CHQInfoSender>::instance().impl(); }

}  // namespace

void CEventsAgentServices::InitializeNotifier() { Notifier().initialize(); }

void CEventsAgentServices::PostEvent(std::int32_t id, const std::u16string& text) {
  if (id >= notifications::kApplicationStart && id <= notifications::kApplicationInitFail)
    Notifier().notify(id);
  else
    Notifier().notify_text(id, text);
}

void CEventsAgentServices::PostScanEvent(std::int32_t id, const VXLCORE::ScanDataInfo& data,
                                         const VXLCORE::DetailDataInfo& details,
                                         const VXLCORE::ProceedResultInfo& results, std::int32_t category,
                                         const std::u16string& text) {
  switch (id) {
    case notifications::kUrlCategoryDetected: Notifier().notify_url_category(data, details, results, category); break;
    case notifications::kFilteredObjectDetected: Notifier().notify_filtered(data, details, results); break;
    default: Notifier().notify_scan_text(id, data, details, results, text); break;
  }
}

void CEventsAgentServices::StopNotifier() { Notifier().shutdown(); }

void CEventsAgentServices::InitVersionInfo(std::int32_t, std::uint32_t periodSeconds) { Versions().init(periodSeconds); }

bool CEventsAgentServices::VersionInfoReady() {
  const bool ready = Versions().IsCollected();
  if (ready && !m_central.load() && !m_publicationAsked.exchange(true)) Versions().RequestPublication();
  return ready;
}

void CEventsAgentServices::FreeVersionInfo() { Versions().free(); }

QVN::MB::KeepAliveHandler* CEventsAgentServices::PrepareKeepAlive(VXLCORE::CVXLScanAgentImpl* agent,
                                                                  const std::string& appName) {
  auto& handler = tvk::singleton<CSAKeepAliveHandler>::instance();
  return handler.Prepare(agent, appName) ? &handler : nullptr;
}

std::u16string CEventsAgentServices::ExpandTemplate(const std::u16string& text, const TemplateVariables& variables) {
  std::u16string out;
  tvk::singleton<CNotificationsBuilderImpl>::instance().Build(text, variables, out);
  return out;
}

void CEventsAgentServices::Cnx9Load() { Cnx9().Initialize(); }

std::int32_t CEventsAgentServices::Cnx9Connect(std::uint32_t retries) {
  auto& l = Cnx9();
  return l.m_connect ? l.m_connect(static_cast<int>(retries)) : 5;
}

std::int32_t CEventsAgentServices::Cnx9IsHQMode(bool& managed) {
  auto& l = Cnx9();
  int mode = 0;
  const std::int32_t rc = l.m_isHQMode ? l.m_isHQMode(&mode) : 5;
  managed = rc == 0 && mode != 0;
  if (managed) m_central = true;
  return rc;
}

std::int32_t CEventsAgentServices::Cnx9SendUrlUtf8(const std::string& url) {
  auto& l = Cnx9();
  return l.m_sendUrlUtf8 ? l.m_sendUrlUtf8(url.c_str()) : 5;
}

bool CEventsAgentServices::Cnx9Bound() { return Cnx9().m_free != nullptr; }

std::int32_t CEventsAgentServices::Cnx9Free() {
  auto& l = Cnx9();
  if (l.m_free) l.m_free();
  return 0;
}

ICentralSettingsPush* CEventsAgentServices::Cnx9Push() { return Cnx9().IsLoaded() ? &Cnx9() : nullptr; }

bool CEventsAgentServices::StartSettingsSync(const std::string& rootPassword) {
  return tvk::singleton<QVN::CKVDSettingsUpdate>::instance().start_update(rootPassword);
}

void CEventsAgentServices::StopSettingsSync() { tvk::singleton<QVN::CKVDSettingsUpdate>::instance().stop_update(); }

void CEventsAgentServices::Ipc6Create(std::int32_t appCode, std::uint32_t componentVersion, std::uint32_t engineVersion,
                                      const std::u16string& userName, const std::u16string& componentName,
                                      const std::u16string& consoleUrl) {
  // Every failure of this link is silent: what is not bound answers its code.
  m_central = true;
  auto& l = Ipc6();
  l.Initialize(appCode);
  l.SendVersion(componentVersion, engineVersion, userName);
  l.SendConsoleUrl(componentName, consoleUrl);
}

void CEventsAgentServices::SendVirusIncident(const std::u16string& showName, const VXLCORE::VirusVerdict& verdict,
                                             std::int32_t action, const std::u16string& source,
                                             const std::u16string& userName) {
  Ipc6().SendVirusEvent(showName, verdict.names, verdict.virusType, action, source, userName);
}

void CEventsAgentServices::SendVirusStatistics(const VXLCORE::VirusVerdict& verdict, std::int32_t action) {
  Ipc6().SendStatistics(verdict.result, action);
}

void InstallEventsServices() { VXLCORE::SetAgentServices(&tvk::singleton<CEventsAgentServices>::instance()); }

}  // namespace scanevents
