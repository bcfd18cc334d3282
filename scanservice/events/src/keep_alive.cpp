#include "events/keep_alive.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/engine_manager.h"

#include "events/notifier.h"
#include "events/version_info.h"
#include "qvn/common_ex.h"
#include "scanservice/scan_agent.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"

const char16_t kKeepAliveSucceededText[] =
    u"\r\nThe SE-clent of Vexlor for QRS Scanning Service can keep RPC-connection with Vexlor Scanning Engine alive. "
    u"Scan test is completed successfully.";
const char16_t kKeepAliveFailedText[] =
    u"\r\nThe SE-clent of Vexlor for QRS Scanning Service cannot keep RPC-connection with Vexlor Scanning Engine "
    u"alive. Vexlor for QRS Scanning Service will be restarted by SSM.";

namespace {

const char16_t kLogFile[] = u"KeepAlive";
// How long the keep-alive check waits for the engine's answer to a readiness question.
constexpr unsigned kEngineQuestionMs = 3000;
// How long after a restart of a silent engine it may take to answer again.
constexpr std::chrono::seconds kEngineStartGrace{60};

std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}

}  // namespace

std::string KeepAliveTestMessage(const std::string& app) {
  const char* lines[] = {
      "From: <keepalive.sender@example.com>",
      "To: <keepalive.recipient@example.com>",
      "Subject: Test",
      "Date: Tue, 31 May 2011 17:40:30 +0400",
      "\t  MIME-Version: 1.0",
      "\t  Content-Type: multipart/mixed;",
      "boundary=\"----=_NextPart_000_000B_01CC1FB9.D6182860\"",
      "X-Priority: 3",
      "X-MSMail-Priority: Normal",
      "X-Mailer: Microsoft Outlook Express 6.00.2900.5931",
      "X-MimeOLE: Produced By Microsoft MimeOLE V6.00.2900.6090",
      "",
      "This is a multi-part message in MIME format.",
      "",
      "------=_NextPart_000_000B_01CC1FB9.D6182860",
      "Content-Type: multipart/alternative;",
      "boundary=\"----=_NextPart_001_000C_01CC1FB9.D6182860\"",
      "",
      "",
      "------=_NextPart_001_000C_01CC1FB9.D6182860",
      "Content-Type: text/plain;",
      "charset=\"koi8-r\"",
      "Content-Transfer-Encoding: quoted-printable",
      "",
  };
  std::string message;
  for (const char* l : lines) message += std::string(l) + "\r\n";
  return message + "Buffer for " + app + " keep alive test";
}

bool CSAKeepAliveHandler::Prepare(VXLCORE::CVXLScanAgentImpl* agent, const std::string& app) {
  try {
    m_agent = agent;
    m_message = KeepAliveTestMessage(app);
    const std::u16string wapp = Wide(app);
    m_fileName = u"File name for " + wapp + u" keep alive test";
    VXLCORE::ScanDataInfo data;
    data.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
    data.SetValue<VXLCORE::sdpDataSource>(u"DataSrc for " + wapp + u" keep alive test");
    data.SetValue<VXLCORE::sdpDataDestination>(u"DataDst for " + wapp + u" keep alive test");
    data.SetValue<VXLCORE::sdpTransProtocolName>(u"ProtNm for " + wapp + u" keep alive test");
    data.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(136));
    m_data = data;
    return true;
  } catch (...) {
    return false;
  }
}

bool CSAKeepAliveHandler::IsAlive() {
  CTraceScope scope(kLogFile, __LINE__, u"CSAKeepAliveHandler::IsAlive");
  VXLCORE::CVXLScanAgentImpl* agent = m_agent.load();
  if (!agent || !tvk::singleton<CVersionInfo>::instance().IsCollected()) return false;
  auto& notifier = tvk::singleton<notifications::CNotifier>::instance();
  // An engine that hangs (its process there, its answers not) is the engine client's to
  // restart, and does not make this service a hung one: the check is answered at once (a
  // test scan would wait for the engine past the store's answer limit), and the engine is
  // restarted on a thread of its own; so is it while such a restart goes on, or the engine
  // started again loads its bases. An engine that ended is checked by the test scan as
  // ever.
  if (QVN::EngineRestarting(kEngineStartGrace) || QVN::EngineHung(kEngineQuestionMs)) {
    WriteLog0(kLogFile, __LINE__,
              u"Keep alive: the scanning engine does not answer; it is started again, and this service answers.");
    if (!QVN::EngineRestarting(kEngineStartGrace)) {
      const auto since = std::chrono::steady_clock::now();
      try {
        std::thread([since] { QVN::RestartSilentEngine(since); }).detach();
      } catch (...) {
      }
    }
    return true;
  }
  try {
    VXLCORE::DataObject data;
    data.Data = m_message.data();
    data.Size = m_message.size();
    VXLCORE::DetailDataInfo details;
    details.SetValue<VXLCORE::ddpNumberOfRecipients>(1);
    details.SetValue<VXLCORE::ddpFileName>(m_fileName);
    details.SetValue<VXLCORE::ddpFileSize>(m_message.size());
    VXLCORE::ProceedResultInfo results;
    VXLCORE::UpdatedDataInfo updated;
    std::uint32_t executed = 0;
    bool notReady = false;
    const bool ok = agent->ProceedData(data, m_data, details, executed, results, updated, &notReady);
    // An agent that is not running answers true without scanning: that is
    // no proof of a working scan path.
    if (notReady) throw std::runtime_error("Keep alive notification failed: the scan agent is not running!");
    if (!ok) throw std::runtime_error("Keep alive notification failed for antivirus scanning!");
    if (!(executed & VXLCORE::kScanVirus))
      throw std::runtime_error("Keep alive notification failed: the anti-virus check did not run!");
    try {
      WriteLog2(kLogFile, __LINE__, u"Keep alive notification succeeded.");
      notifier.notify_text(notifications::kKeepAliveSucceeded, kKeepAliveSucceededText);
    } catch (...) {
    }
    return true;
  } catch (const QVN::CCommonEx& e) {
    WriteLog0(kLogFile, __LINE__, Wide(e.GetErrorText()));
  } catch (const std::exception& e) {
    WriteLog0(kLogFile, __LINE__, Wide(e.what()));
  } catch (...) {
    WriteLog0(kLogFile, __LINE__, u"Unknown fatal error!");
  }
  try {
    notifier.notify_text(notifications::kKeepAliveFailed, kKeepAliveFailedText);
  } catch (...) {
  }
  return false;
}
