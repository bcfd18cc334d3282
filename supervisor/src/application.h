// One product application under the control of the start/stop manager: it
// watches the application's "SSM" and "Application Status" groups, turns their
// changes into messages on the manager's queue, and on the manager's queue thread
// starts, stops, restarts and, when it hangs, kills the application.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exception.h"
#include "msgbus/msgbus.h"
#include "qvn/refcounter.h"
#include "qvn/timer_thread.h"

namespace QVN {
namespace SSM {

class ServiceApp;
class StartStopManager;

// The ticks of the second chance of a failed service start.
constexpr std::uint32_t kSecondChanceTicks = 41;
// The least wait for a start or a stop, in ticks.
constexpr std::uint32_t kLeastTimeout = 21;
// The limit of a stop through the service manager (counted in polls of one second).
constexpr std::uint32_t kServiceStopLimitMs = 20000;

// Starts a parsed command (element 0 the program, searched on PATH when it has no
// directory part; element 1 its argv[0]; the rest its arguments) without a shell and
// without waiting: the child gets a session of its own, /dev/null as input, its
// output appended to the log file, and none of our descriptors; it is reaped when it
// ends. The pid, or -1 with errno.
pid_t SpawnDetached(const std::vector<std::string>& command, const std::string& log_path);

// Whether a script's program may be started: found (on PATH when it has no
// directory part), a regular file, and it and every folder above it belong to
// root (or to the manager's own account) and can be written by no other
// account (a root folder with the sticky bit, such as /tmp, counts as safe: no
// other account can rename or remove what it holds). The resolved path (links followed) in *resolved; the reason in *why
// when not.
bool IsTrustedScript(const std::string& program, std::string* resolved, std::string* why);

// Whether an argument of a script may be handed to it: when it names a file or
// folder (itself, or the text after the "=" of an option such as "--config=/x";
// a word that is no file of the working folder names none), that file and
// every folder above it pass the same check as the script's program; a path
// that does not exist yet needs its nearest existing folder to pass it. The
// argument with the path resolved (links followed) in *resolved; the reason in
// *why when not.
bool IsTrustedArgument(const std::string& argument, std::string* resolved, std::string* why);

// The file the output of a program started by the manager is appended to:
// <root>/var/log/services/<name>.log, the name made of the program's file name.
std::string ChildLogPath(const std::string& program);

// Whether pid may be killed as the application whose program is module_path: not 0,
// 1 or this process, and /proc/<pid>/exe is module_path (absolute). The reason in
// *why when not.
bool MayKill(pid_t pid, const std::string& module_path, std::string* why);

class Application : public MB::GroupEventsListener, public TimerEventsListener, public IBase, public CRefCounter {
 public:
  explicit Application(ServiceApp* owner);

  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }

  // Binds the object to an instance group and decides the first action; false
  // when a required group or variable is missing (logged).
  bool Init(MB::Group* instance);

  // Ends the control: handlers do nothing from now on, the wait timers are
  // cancelled and the group listeners removed (queue thread).
  void Detach();
  bool IsRemoved() const { return removed_; }

  // MB::GroupEventsListener (bus thread; only posts).
  bool OnChangingValue(MB::Group*, MB::Variable*, MB::Value*) override { return true; }
  void OnChangeValue(MB::Group* group, MB::Variable* variable, MB::Value* oldValue, MB::Value* newValue) override;
  bool OnCreatingGroup(MB::Group*, MB::Group*, const char*) override { return true; }
  void OnCreateGroup(MB::Group*, MB::Group*) override {}
  bool OnRemovingGroup(MB::Group*, MB::Group*) override { return true; }
  void OnRemoveGroup(MB::Group*, MB::Group*, const char*) override {}

  // TimerEventsListener (timer thread; only posts).
  std::int32_t OnTimer(std::uint32_t id) override;

  // Message handlers (queue thread).
  void OnRunApplication();
  void OnStopApplication();
  void OnActivateApplication();
  void OnDeactivateApplication();
  void OnTimeout(std::int32_t id);
  void Restart();
  void ForceKill();
  void OnLogicalCrash();
  void CheckKeepAlive();

  // Readers; throw Exception on failure.
  void ReadBooleanVariable(MB::Variable* v, bool& out);
  void ReadInt32Variable(MB::Variable* v, std::int32_t& out);
  void ReadUInt32Variable(MB::Variable* v, std::uint32_t& out);
  void ReadModulePath(MB::Variable* v, std::string& out);
  bool ReadRunVariable();
  bool ReadActiveVariable();
  bool ReadCrashVariable();
  bool ReadLogicCrashVariable();
  std::uint32_t ReadPID();
  std::string ReadModuleName();
  std::string ReadModulePath();
  std::int32_t ReadStartTypeVariable();
  std::int32_t ReadKeepAlive();

  // Launchers.
  void RunAsService();
  void StopAsService();
  void RunAsApplication();
  void StopAsApplication();
  void RunAsScript();
  void StopAsScript();
  void ReadServiceName(std::string& out);
  void ReadTimeout(std::uint32_t& out);
  void SpawnParsedCommand(const std::vector<std::string>& command);

  // State, for tests.
  std::uint32_t StartWaitTimer() const { return start_timer_; }
  std::uint32_t StopWaitTimer() const { return stop_timer_; }
  bool Restarting() const { return restarting_; }
  const std::string& SSMPath() const { return ssm_path_; }

 protected:
  void OnFinalRelease() override;

 private:
  void Log(const Exception& e);
  void Trace(int level, const std::string& text);
  // Reads Active; a failure is logged as a level-1 copy and gives the fallback.
  bool ReadActiveOr(bool fallback);
  std::string PathOf(MB::BaseEntity* e) const;
  std::uint32_t ArmTimer(std::uint32_t ticks);
  void CancelTimer(std::uint32_t& id);
  void RunProgram(const char* option, bool start);
  void RunScript(bool start);

  ServiceApp* owner_;
  StartStopManager* manager_;
  MB::Group* ssm_ = nullptr;
  MB::Group* status_ = nullptr;
  // "SSM"
  MB::Variable* run_ = nullptr;
  MB::Variable* keep_alive_ = nullptr;
  MB::Variable* start_type_ = nullptr;
  MB::Variable* start_script_ = nullptr;
  MB::Variable* stop_script_ = nullptr;
  MB::Variable* service_name_var_ = nullptr;
  MB::Variable* timeout_ = nullptr;
  MB::Variable* restart_ = nullptr;
  // "Application Status"
  MB::Variable* active_ = nullptr;
  MB::Variable* instance_name_ = nullptr;
  MB::Variable* pid_ = nullptr;
  MB::Variable* module_name_ = nullptr;
  MB::Variable* module_path_ = nullptr;
  MB::Variable* crash_ = nullptr;
  MB::Variable* logic_crash_ = nullptr;

  CTimerThread* timer_;
  bool removed_ = false;
  bool listening_ssm_ = false;
  bool listening_status_ = false;
  std::uint32_t start_timer_ = 0;
  std::uint32_t stop_timer_ = 0;
  std::string service_name_;
  bool restarting_ = false;
  bool restarted_ = false;
  bool second_chance_ = true;
  std::string ssm_path_;
};

}  // namespace SSM
}  // namespace QVN
