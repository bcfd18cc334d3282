// The server-to-store half of the settings synchronisation with the central
// server: every 30 ticks it asks the management client which exchange
// settings the server changed and writes each into the store's Default
// profile, logged in to the local store as "root" through a synchronous
// store client. Bits that could not be copied (a failing getter, a failing
// store write) are tried again in the next cycle.
//
// Use it through tvk::singleton<QVN::CKVDSettingsUpdate>::instance().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "confclient/confclient.h"
#include "qvn/queue_thread.h"
#include "qvn/timer_thread.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/ms_sync_connector.h"

namespace QVN {

class CHQInfoSenderCNX9Impl;

// The settings accessor over the synchronous store client.
class CSyncSettingsAccessor : public IVariableContainer {
 public:
  bool BindApplicationGroup(IBase* client) override;
  void Unbind() override;
  bool IsBound();
  ms_sync_single_setting GetSingleSetting(const std::string& path);

 private:
  std::mutex m_lock;
  CKVDPtr<MS::SyncClient> m_client;
};

// "/VexlorScanSrv_1.0/Application Settings/Profiles/<profile>/<group>/<name>".
std::string ExchangeVariablePath(const std::string& profile, std::size_t row);

class CKVDSettingsUpdate : public CQueueThread, public TimerEventsListener {
 public:
  static constexpr std::int32_t kTimerMessageId = 2015;
  static constexpr std::int32_t kPeriodTicks = 30;

  CKVDSettingsUpdate();
  ~CKVDSettingsUpdate() override;

  // The link whose getters it calls (the process's management client unless
  // a test hands another).
  void SetLink(CHQInfoSenderCNX9Impl* link) { m_link = link; }

  bool start_update(const std::string& password);
  void stop_update();
  // One cycle (on the queue thread).
  void CopyServerChanges();

  void SetInt32(const std::string& path, std::int32_t value);
  void SetBoolean(const std::string& path, bool value);
  void SetString(const std::string& path, const std::string& value);

  std::int32_t OnTimer(std::uint32_t id) override;
  // Bits still to be copied.
  std::uint32_t PendingMask() const { return m_pending.load(); }
  // Cycles run so far.
  std::uint32_t Cycles() const { return m_cycles.load(); }

 protected:
  void OnInit() override;
  void OnMessage(CMessage* message) override;
  std::uint32_t OnDone() override;

 private:
  bool Write(std::size_t row, std::int32_t number, bool flag, const std::string& text);

  std::atomic<std::uint32_t> m_listener{0};  // set on the queue thread, read on the timer's
  std::unique_ptr<CTimerThread> m_timer;
  std::string m_profile = "Default";
  CSyncSettingsAccessor* m_settings = nullptr;
  std::int32_t m_mask = 0;
  std::atomic<std::uint32_t> m_pending{0};
  std::atomic<std::uint32_t> m_cycles{0};
  CHQInfoSenderCNX9Impl* m_link = nullptr;
  bool m_running = false;
  bool m_lastWriteOk = false;
};

}  // namespace QVN
