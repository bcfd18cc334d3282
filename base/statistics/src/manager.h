// The statistics library's objects: the root container, the instance manager
// with its shared one-second timer, the statistics managers with their
// per-second and result threads, and the variables.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "counters/statman.h"
#include "entity.h"
#include "qvn/queue_thread.h"
#include "qvn/timer_thread.h"
#include "value.h"

namespace QVN {
namespace statman {

class StatisticsManagerImpl;

// Delivers result containers to the listeners of their variables.
class HandleResultThread : public CQueueThread {
 public:
  HandleResultThread() : CQueueThread(std::string()) {}
  ~HandleResultThread() override;

 protected:
  void OnMessage(CMessage* message) override;
};

class HandleResultMessage : public CMessage {
 public:
  static constexpr std::int32_t kId = 332;
  HandleResultMessage() : CMessage(kId, 2) {}
  ~HandleResultMessage() override {
    for (ResultContainer* r : m_results) delete r;
  }
  std::deque<ResultContainer*>& Results() { return m_results; }

 protected:
  void OnFinalRelease() override {}

 private:
  std::deque<ResultContainer*> m_results;
};

// Steps every active setting once a second and hands the results on.
class StatisticsThread : public CQueueThread, public TimerEventsListener {
 public:
  class SecondMessage : public CMessage {
   public:
    static constexpr std::int32_t kId = 119;
    SecondMessage() : CMessage(kId, 2) {}

   protected:
    void OnFinalRelease() override {}
  };

  StatisticsThread() : CQueueThread(std::string()) {}
  ~StatisticsThread() override;

  void Start() override;
  void StopAll();

  std::int32_t OnTimer(std::uint32_t id) override;

  void AddSetting(StatisticsEntity* setting);
  void ReplaceSetting(StatisticsEntity* old_setting, StatisticsEntity* new_setting);
  void RemoveSetting(StatisticsEntity* setting);

  // One per-second step, as on SecondMessage (also used by tests).
  void Step();

 protected:
  void OnMessage(CMessage* message) override;

 private:
  std::atomic<bool> m_stopped{false};
  std::mutex m_activeMutex;
  std::set<StatisticsEntity*> m_active;
  HandleResultThread m_resultThread;
};

class StatisticsVariableImpl : public StatisticsVariable, public CRefCounter {
 public:
  StatisticsVariableImpl(const std::string& name, int type, StatisticsManagerImpl* manager,
                         StatisticsThread* thread);

  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }

  int AddEventsListener(StatisticsVariableEventsListener* listener) override;
  int RemoveEventsListener(StatisticsVariableEventsListener* listener) override;
  const char* GetName() override { return m_name.c_str(); }
  int GetType() override { return m_type; }
  int AddSetting(const char* name, int function, int interval, int rate, int window) override;
  int GetSettingNames(StringList** names) override;
  int RemoveSetting(const char* name) override;
  int ResetSetting(const char* name) override;
  void WriteInt32(std::int32_t value) override;
  void WriteInt64(std::int64_t value) override;
  void WriteUInt32(std::uint32_t value) override;
  void WriteUInt64(std::uint64_t value) override;
  void WriteFloat(float value) override;
  void WriteDouble(double value) override;
  void PublishInt32(std::int32_t value) override;
  void PublishInt64(std::int64_t value) override;
  void PublishUInt32(std::uint32_t value) override;
  void PublishUInt64(std::uint64_t value) override;
  void PublishFloat(float value) override;
  void PublishDouble(double value) override;
  void PublishString(const char* value) override;
  void PublishBool(bool value) override;

  // Called on the result thread for each setting result.
  void NotifyValue(const StatisticsValue* value);
  // Called on the result thread after a step's results: tells each listener not in
  // `told` that the step is delivered, and adds it there.
  void NotifyStepDelivered(std::set<StatisticsVariableEventsListener*>& told);

 protected:
  void OnFinalRelease() override;

 private:
  template <class T>
  void WriteT(T value, int type, const char* operation);
  template <class F>
  void Publish(F&& store);
  void Report(std::uint32_t code, const std::string& rest);

  const std::string m_name;
  const int m_type;
  StatisticsManagerImpl* m_manager;
  StatisticsThread* m_thread;

  std::shared_mutex m_listenersLock;
  std::set<StatisticsVariableEventsListener*> m_listeners;

  std::shared_mutex m_settingsLock;
  std::unordered_map<std::string, std::unique_ptr<StatisticsEntity>> m_settings;

  std::mutex m_publishMutex;
  StatisticsValueImpl m_value;
};

class StatisticsManagerImpl : public StatisticsManager, public CRefCounter {
 public:
  // timer: the instance manager's; may be null (then nothing steps the settings
  // but explicit calls of the per-second thread's Step).
  StatisticsManagerImpl(const std::string& name, CTimerThread* timer);

  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }

  const char* GetName() override { return m_name.c_str(); }
  int AddErrorHandler(StatisticsErrorHandler* handler) override;
  int RemoveErrorHandler(StatisticsErrorHandler* handler) override;
  int GetStatisticsVariable(const char* name, int type, StatisticsVariable** variable) override;
  int GetVariableType(const char* name, int* type) override;
  int GetVariableNames(StringList** names) override;
  int RemoveStatisticsVariable(const char* name) override;

  // Hands "Statistics Manager <name>" + rest... to every error handler;
  // variables pass their whole text.
  void ReportError(std::uint32_t code, const std::string& text);
  StatisticsThread* GetStatisticsThread() { return m_thread.get(); }

 protected:
  void OnFinalRelease() override;

 private:
  void ReportOwn(std::uint32_t code, const std::string& rest);

  const std::string m_name;
  std::shared_mutex m_variablesLock;
  std::unordered_map<std::string, StatisticsVariableImpl*> m_variables;
  std::shared_mutex m_handlersLock;
  std::set<StatisticsErrorHandler*> m_handlers;
  CTimerThread* m_timer;
  std::uint32_t m_timerId = 0;
  std::unique_ptr<StatisticsThread> m_thread;
};

class InstanceManagerImpl : public InstanceManager, public CRefCounter {
 public:
  explicit InstanceManagerImpl(std::chrono::microseconds tick = std::chrono::seconds(1));

  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }

  int GetStatisticsManager(const char* name, StatisticsManager** manager) override;
  int GetStatisticsManagerNames(StringList** names) override;
  int RemoveStatisticsManager(const char* name) override;
  int StartTimer() override;

 protected:
  void OnFinalRelease() override;

 private:
  std::chrono::microseconds m_tick;
  std::shared_mutex m_managersLock;
  std::unordered_map<std::string, StatisticsManagerImpl*> m_managers;
  std::mutex m_timerMutex;
  std::unique_ptr<CTimerThread> m_timer;
};

class ContainerImpl : public Container, public CRefCounter {
 public:
  // tick: the heartbeat of the managers' timer; one second unless a test asks
  // for less.
  explicit ContainerImpl(std::chrono::microseconds tick = std::chrono::seconds(1)) : m_tick(tick) {}

  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  int GetInterface(const GUID& iid, InstanceManager** out) override;

 protected:
  void OnFinalRelease() override;

 private:
  std::chrono::microseconds m_tick;
  std::shared_mutex m_lock;
  InstanceManagerImpl* m_instanceManager = nullptr;
};

}  // namespace statman
}  // namespace QVN
