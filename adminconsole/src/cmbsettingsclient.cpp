/*
 * Holds the process's one connection to the message bus, the application settings read from it and
 * the set of live consoles. Open connects on first use and is cheap afterwards; Close shuts the
 * consoles down and then disconnects. The state goes from 0 (not connected) to 1 (connected) to 2
 * (closed) and never back, so a closed client cannot be opened again.
 */
#include "adminconsole/cmbsettingsclient.h"

#include <exception>
#include <string>

#include "adminconsole/console.h"
#include "consoletrace.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "support/singleton.h"
#include "support/trace.h"

namespace ADMIN_WC {

namespace {

const char16_t kFile[] = u"adminconsole/cmbsettingsclient.cpp";

void Trace(int level, const std::string& text) { TraceIn(kFile, level, text); }

CMBConnectorImpl& Connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }

// The bound variables of "Application Localization".
class CMBAppSettingsStorage : public IVariableContainer {
 public:
  bool BindRootGroup(QVN::IBase*) override { return true; }
  bool BindApplicationGroup(QVN::IBase* group) override {
    auto* g = dynamic_cast<QVN::MB::Group*>(group);
    if (!g) return false;
    // Returning false before any variable is opened means a missing group leaves nothing half
    // bound.
    if (!HasChildGroup(g, "Application Localization")) return false;
    currentLocale.Open("CurrentLocale", g, "Application Localization");
    rowMaxNumber.Open("RowMaxNumber", g, "Application Localization");
    updateTaskName.Open("UpdateTaskName", g, "Application Localization");
    return true;
  }
  void Unbind() override {
    currentLocale.m_variable.Reset();
    rowMaxNumber.m_variable.Reset();
    updateTaskName.m_variable.Reset();
  }
  CMBSingleSetting currentLocale, rowMaxNumber, updateTaskName;
};

CMBAppSettingsStorage& Storage() { return tvk::singleton<CMBAppSettingsStorage>::instance(); }

}  // namespace

CMBSettingsClient::CMBSettingsClient()
    : storeAddress(FirstHostAddress()), updateTaskName(u"Vexlor For Exchange Update Task") {}

CMBSettingsClient::~CMBSettingsClient() = default;

CMBSettingsClient& CMBSettingsClient::Instance() { return tvk::singleton<CMBSettingsClient>::instance(); }

// One mutex lets a single caller connect while the others wait, and the shared lock guards the
// state and the consoles. A failed connect leaves the state at 0, so the next call tries again.
bool CMBSettingsClient::Open() {
  std::lock_guard<std::mutex> up(upgrade);
  {
    std::shared_lock<std::shared_mutex> r(lock);
    if (state == 1) return true;
    if (state == 2) return false;
  }
  {
    std::unique_lock<std::shared_mutex> w(lock);
    // Close does not take the upgrade mutex and may have run since the first check, so the state
    // is tested again.
    if (state == 0) {
      if (!Connector().Connect(kApplicationCode, &Storage(), std::u16string())) {
        Trace(0, "Unable to join the message bus as " + std::string(kApplicationCode));
        return false;
      }
      state = 1;
    } else {
      return state == 1;
    }
  }
  CTraceScope scope(kFile, __LINE__, u"ADMIN_WC::CMBSettingsClient::Open");
  // A failed read is not fatal: values assigned before the exception stay, and the rest keep what
  // they had.
  try {
    currentLocale = Storage().currentLocale.ReadString();
    rowMaxNumber = static_cast<std::int32_t>(Storage().rowMaxNumber.GetUInt32());
    updateTaskName = Storage().updateTaskName.ReadWString();
  } catch (const std::exception&) {
    Trace(0, "Application Settings variables unexpected error!");
  }
  return true;
}

void CMBSettingsClient::Close() {
  std::unique_lock<std::shared_mutex> w(lock);
  if (state != 1) return;
  state = 2;
  Trace(2, "Disconnecting..");
  // The lock is held throughout, so a console being destroyed waits in RemoveConsole and its
  // pointer stays valid here. Shutdown must therefore not call back into a method that takes this
  // lock.
  for (ISAConsole* c : consoles) c->Shutdown();
  Connector().Disconnect();
}

void CMBSettingsClient::AddConsole(ISAConsole* console) {
  std::unique_lock<std::shared_mutex> w(lock);
  if (state == 1) consoles.insert(console);
}

void CMBSettingsClient::RemoveConsole(ISAConsole* console) {
  std::unique_lock<std::shared_mutex> w(lock);
  // A console that was built without a connection was never added; erasing it changes nothing.
  consoles.erase(console);
}

std::int32_t CMBSettingsClient::GetState() {
  std::shared_lock<std::shared_mutex> r(lock);
  return state;
}

std::size_t CMBSettingsClient::ConsoleCount() {
  std::shared_lock<std::shared_mutex> r(lock);
  return consoles.size();
}

}  // namespace ADMIN_WC
