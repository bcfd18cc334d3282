// A scripted stand-in of the agent's events, health and central-link
// services for the agent's tests: records every call and answers as the
// test sets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "msgbus/msgbus.h"
#include "scanservice/agent_services.h"
#include "scanservice/app_settings.h"
#include "scanservice/scan_agent.h"

namespace scantest {

inline std::string Narrow(const std::u16string& w) {
  std::string out;
  for (char16_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Most calls become one line of text, the name followed by its arguments, in a single list guarded
// by mu_. The object is also its own settings push, so pushed settings appear in the same list, in
// order with the service calls.
class ScriptedServices : public VXLCORE::IAgentServices, public ICentralSettingsPush {
 public:
  struct ScanEvent {
    std::int32_t id;
    std::int32_t category;
    std::u16string text;
  };

  // What the scripted calls answer.
  std::atomic<bool> versionReady{true};
  // These plain fields are read without the lock, so a test sets them before another thread can
  // call in. versionReady is atomic and may change meanwhile.
  bool keepAlive = true;
  bool cnx9Loads = true;
  std::int32_t connectCode = 0, modeCode = 0, urlCode = 0;
  bool managed = false;
  bool syncStarts = true;
  bool ipc6Throws = false;

  // Returns a copy, so the test can walk through it while other threads go on recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  std::vector<ScanEvent> ScanEvents() {
    std::lock_guard<std::mutex> lk(mu_);
    return scanEvents_;
  }
  // Compares the whole line, arguments included: "Cnx9Connect" does not match a recorded
  // "Cnx9Connect 3".
  bool Called(const std::string& call) {
    for (auto& c : Calls())
      if (c == call) return true;
    return false;
  }
  // Empties both lists but leaves the scripted answers, the bound state and the keep-alive handler
  // as they are.
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.clear();
    scanEvents_.clear();
  }

  void InitializeNotifier() override { Record("InitializeNotifier"); }
  void PostEvent(std::int32_t id, const std::u16string& text) override {
    // An empty text adds no trailing space: id 5 gives "Event 5", and with text "x" it gives
    // "Event 5 x".
    Record("Event " + std::to_string(id) + (text.empty() ? "" : " " + Narrow(text)));
  }
  void PostScanEvent(std::int32_t id, const VXLCORE::ScanDataInfo&, const VXLCORE::DetailDataInfo&,
                     const VXLCORE::ProceedResultInfo&, std::int32_t category, const std::u16string& text) override {
    // Scan events go to their own list, so Called() never sees them; read them with ScanEvents().
    // The scan, detail and result data are not kept.
    std::lock_guard<std::mutex> lk(mu_);
    scanEvents_.push_back({id, category, text});
  }
  void StopNotifier() override { Record("StopNotifier"); }
  void InitVersionInfo(std::int32_t appCode, std::uint32_t period) override {
    Record("InitVersionInfo " + std::to_string(appCode) + " " + std::to_string(period));
  }
  // Not recorded, so repeated polling does not fill the call list.
  bool VersionInfoReady() override { return versionReady; }
  void FreeVersionInfo() override { Record("FreeVersionInfo"); }
  QVN::MB::KeepAliveHandler* PrepareKeepAlive(VXLCORE::CVXLScanAgentImpl* agent, const std::string& app) override {
    Record("PrepareKeepAlive " + app);
    // Set even when nullptr is returned below. The handler belongs to this object, which must
    // outlive whoever holds the returned pointer.
    handler_.agent = agent;
    return keepAlive ? &handler_ : nullptr;
  }
  std::u16string ExpandTemplate(const std::u16string& text, const TemplateVariables& vars) override {
    // The real expansion runs here, so the recorded texts are the ones the product code would
    // produce.
    return VXLCORE::ExpandTemplateText(text, vars);
  }
  void Cnx9Load() override {
    Record("Cnx9Load");
    // The call is recorded before the throw, so a test sees the attempt, and bound_ is not set by
    // a failed load.
    if (!cnx9Loads) throw std::runtime_error("mgmtlink is missing");
    bound_ = true;
  }
  std::int32_t Cnx9Connect(std::uint32_t retries) override {
    Record("Cnx9Connect " + std::to_string(retries));
    return connectCode;
  }
  std::int32_t Cnx9IsHQMode(bool& m) override {
    Record("Cnx9IsHQMode");
    // The mode is written even when modeCode reports a failure.
    m = managed;
    return modeCode;
  }
  std::int32_t Cnx9SendUrlUtf8(const std::string& url) override {
    Record("Cnx9SendUrlUtf8 " + url);
    return urlCode;
  }
  bool Cnx9Bound() override { return bound_; }
  std::int32_t Cnx9Free() override {
    Record("Cnx9Free");
    bound_ = false;
    return 0;
  }
  ICentralSettingsPush* Cnx9Push() override { return this; }
  bool StartSettingsSync(const std::string& password) override {
    Record("StartSettingsSync " + password);
    return syncStarts;
  }
  void StopSettingsSync() override { Record("StopSettingsSync"); }
  void Ipc6Create(std::int32_t appCode, std::uint32_t version, std::uint32_t engine, const std::u16string& user,
                  const std::u16string& name, const std::u16string& url) override {
    Record("Ipc6Create " + std::to_string(appCode) + " " + std::to_string(version) + " " + std::to_string(engine) +
           " " + Narrow(user) + " " + Narrow(name) + " " + Narrow(url));
    // Thrown after recording, so the arguments of a refused call can still be checked.
    if (ipc6Throws) throw std::runtime_error("no IPC6 peer");
  }
  void SendVirusIncident(const std::u16string& show, const VXLCORE::VirusVerdict& v, std::int32_t action,
                         const std::u16string& source, const std::u16string& user) override {
    Record("SendVirusIncident " + Narrow(show) + " " + std::to_string(v.result) + " " + std::to_string(action) + " " +
           Narrow(source) + " " + Narrow(user));
  }
  void SendVirusStatistics(const VXLCORE::VirusVerdict& v, std::int32_t action) override {
    Record("SendVirusStatistics " + std::to_string(v.result) + " " + std::to_string(action));
  }
  // ICentralSettingsPush.
  std::int32_t SetInt(const char* function, std::int32_t value) override {
    // The "push " prefix tells setter calls from service calls:
    // SetInt("cnx9_Set_AntispamBWLEnable", 1) is recorded as "push cnx9_Set_AntispamBWLEnable 1".
    Record(std::string("push ") + function + " " + std::to_string(value));
    return 0;
  }
  std::int32_t SetText(const char* function, const char* value) override {
    Record(std::string("push ") + function + " " + value);
    return 0;
  }

  // The keep-alive self test: a clean test message through ProceedData.
  struct Handler : QVN::MB::KeepAliveHandler {
    bool IsAlive() override {
      // Counted before the agent check, so `asked` also includes questions that came without an
      // agent.
      ++asked;
      if (!agent) return false;
      VXLCORE::ScanDataInfo info;
      info.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvMessage);
      info.SetValue<VXLCORE::sdpDataSource>(u"keepalive@localhost");
      info.SetValue<VXLCORE::sdpDataDestination>(u"keepalive@localhost");
      info.SetValue<VXLCORE::sdpTransProtocolName>(u"SMTP");
      info.SetValue<VXLCORE::sdpDataScanningType>(static_cast<VXLCORE::DataScanningTypeValue>(0));
      VXLCORE::DetailDataInfo details;
      VXLCORE::DataObject data;
      std::uint32_t executed = 0;
      VXLCORE::ProceedResultInfo results;
      VXLCORE::UpdatedDataInfo updated;
      // The agent's own answer to an empty message decides whether it counts as alive. The result
      // records are local and dropped.
      return agent->ProceedData(data, info, details, executed, results, updated);
    }
    // Null until PrepareKeepAlive() sets it; until then IsAlive() answers false.
    VXLCORE::CVXLScanAgentImpl* agent = nullptr;
    std::atomic<int> asked{0};
  };
  Handler handler_;

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so it must not be called with the lock
  // held.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(call);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<ScanEvent> scanEvents_;
  bool bound_ = false;
};

}  // namespace scantest
