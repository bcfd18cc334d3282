// The start/stop manager: one queue thread that owns the applications under
// control and runs every decision about them, one message at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "msgbus/msgbus.h"
#include "qvn/event.h"
#include "qvn/message.h"
#include "qvn/queue_thread.h"
#include "qvn/timer_thread.h"

namespace QVN {
namespace SSM {

class Application;
class ServiceApp;

// Message ids.
enum MessageId : std::int32_t {
  kOnAddApplication = 1332,
  kOnRemoveApplication = 1333,
  kOnKeepAlive = 1334,
  kOnKVDAlive = 1335,
  kOnKVDDie = 1336,
  kOnRunApplication = 1337,
  kOnStopApplication = 1338,
  kOnActivateApplication = 1339,
  kOnDeactivateApplication = 1340,
  kOnStartTimeout = 1341,
  kRestartApplication = 1342,
  kForceKillApplication = 1343,
  kOnLogicalCrash = 1344,
  kOnCheckKVD = 1345,
};

// Whether the store may give a variable below the root the value: the veto on the
// "SSM" settings of every application ("SSM/Run" and "SSM/Enabled" Boolean;
// "SSM/KeepAlive" and "SSM/StartType" Int32 of 0 to 2; "SSM/StartScript",
// "SSM/StopScript", "SSM/ServiceName" String). Everything else passes, and so does
// a value that is unset.
bool AllowSSMChange(const std::string& path, MB::Value* value);

class StartStopManager : public CQueueThread,
                         public MB::GroupEventsListener,
                         public MB::KVDWatcherHandler,
                         public MB::KeepAliveHandler,
                         public TimerEventsListener {
 public:
  explicit StartStopManager(ServiceApp* owner);
  // Releases the applications without stopping them.
  ~StartStopManager() override;

  // Starts the queue thread (OnInit subscribes, registers and discovers).
  void StartManager();
  // Stops the queue thread and waits for it; IsAlive answers false from here on.
  void StopManager();

  // Posting, from any thread.
  void PostRun(Application* app) { PostApp(kOnRunApplication, app); }
  void PostStop(Application* app) { PostApp(kOnStopApplication, app); }
  void PostActivate(Application* app) { PostApp(kOnActivateApplication, app); }
  void PostDeactivate(Application* app) { PostApp(kOnDeactivateApplication, app); }
  void PostRestart(Application* app) { PostApp(kRestartApplication, app); }
  void PostForceKill(Application* app) { PostApp(kForceKillApplication, app); }
  void PostLogicalCrash(Application* app) { PostApp(kOnLogicalCrash, app); }
  void PostStartTimeout(Application* app, std::int32_t timer);
  void PostAdd(MB::Group* instance);
  void PostRemove(MB::Group* instance);

  // Checks the instance group's "Application Status" and posts the add message.
  void OnEnableApplicationControl(MB::Group* instance);

  // The names under control (queue thread only; for tests).
  std::size_t ApplicationCount() const { return applications_.size(); }

  // MB::GroupEventsListener
  bool OnChangingValue(MB::Group* group, MB::Variable* variable, MB::Value* newValue) override;
  void OnChangeValue(MB::Group* group, MB::Variable* variable, MB::Value* oldValue, MB::Value* newValue) override;
  bool OnCreatingGroup(MB::Group*, MB::Group*, const char*) override { return true; }
  void OnCreateGroup(MB::Group*, MB::Group*) override {}
  bool OnRemovingGroup(MB::Group*, MB::Group*) override { return true; }
  void OnRemoveGroup(MB::Group*, MB::Group*, const char*) override {}
  // MB::KVDWatcherHandler
  void OnKVDAlive() override;
  void OnKVDDie() override;
  // MB::KeepAliveHandler: true once the queue thread has answered, within half of
  // the keep-alive period; false when it does not, or once the loop has stopped.
  bool IsAlive() override;
  // TimerEventsListener: the check of a store started again (posts kOnCheckKVD).
  std::int32_t OnTimer(std::uint32_t id) override;

 protected:
  void OnInit() override;
  void OnMessage(CMessage* message) override;
  std::uint32_t OnDone() override;
  virtual void InitApplications();

 private:
  struct KeepAliveAnswer;
  void PostApp(std::int32_t id, Application* app);
  void Post(CMessage* message);
  void OnAddApplicationMessage(MB::Group* instance);
  void OnRemoveApplicationMessage(MB::Group* instance);
  void OnKVDAliveMessage();
  void OnKVDDieMessage();
  void OnCheckKVDMessage(std::uint32_t timer);
  void ArmKVDCheck();
  void CancelKVDCheck();
  bool OnRootEventChangingValue(MB::Variable* variable, MB::Value* newValue);
  void OnRootEventChangeValue(MB::Variable* variable, MB::Value* oldValue, MB::Value* newValue);
  void Drop(Application* app);

  ServiceApp* owner_;
  std::atomic<MB::Group*> root_{nullptr};
  std::unordered_map<std::string, Application*> applications_;
  MB::KVDWatcher* watcher_ = nullptr;
  MB::KeepAliveManager* keep_alive_ = nullptr;
  std::atomic<bool> running_{false};
  // A store this manager started again that the bus has not reached yet (queue thread
  // only): its service is looked at every "RestartKVDPause" until the bus reaches it,
  // and started again when it has ended meanwhile.
  bool kvd_starting_ = false;
  std::uint32_t kvd_check_timer_ = 0;  // the check's timer, 0 when none is armed
};

}  // namespace SSM
}  // namespace QVN
