// The scanning service's answer to the store's keep-alive questions: each
// question scans a built-in test mail through the whole scan path (profile
// resolution, the anti-virus check in the engine, the action decision) and
// answers true only when that scan ran and completed. Each test that runs is
// logged and notified (10012 or 10013).
//
// Use it through tvk::singleton<CSAKeepAliveHandler>::instance().
#pragma once

#include <atomic>
#include <string>

#include "msgbus/msgbus.h"
#include "records/data_info.h"

namespace VXLCORE {
class CVXLScanAgentImpl;
}

extern const char16_t kKeepAliveSucceededText[];
extern const char16_t kKeepAliveFailedText[];

class CSAKeepAliveHandler : public QVN::MB::KeepAliveHandler {
 public:
  // Keeps the agent and builds the test mail and its records from the
  // application code; false when that fails.
  bool Prepare(VXLCORE::CVXLScanAgentImpl* agent, const std::string& appCode);
  bool IsAlive() override;

  const std::string& TestMessage() const { return m_message; }
  const VXLCORE::ScanDataInfo& ScanData() const { return m_data; }
  const std::u16string& FileName() const { return m_fileName; }

 private:
  std::atomic<VXLCORE::CVXLScanAgentImpl*> m_agent{nullptr};
  std::string m_message;
  std::u16string m_fileName;
  VXLCORE::ScanDataInfo m_data;
};

// The test mail of an application code, byte for byte.
std::string KeepAliveTestMessage(const std::string& appCode);
