/*
 * Drives one supervised application from its variables on the bus. Init binds them and turns the
 * state it finds into a first request; OnChangeValue does the same for later changes. These
 * callbacks and OnTimer only post to the manager, and the handlers read the variables afresh,
 * since a value may have changed after the post. start_timer_ and stop_timer_ mark a start or stop
 * under way, with 0 for none. restarting_ carries a restart through the stop to the next run,
 * where restarted_ takes over until the start is confirmed or times out. Detach ends the
 * callbacks, and OnFinalRelease gives back the references.
 */
#include "application.h"

#include "manager.h"
#include "service_app.h"

namespace QVN {
namespace SSM {

namespace {

// The held variables of each group, in the order Init fetches them.
const char* const kSSMVariables[] = {"Run", "KeepAlive", "StartType", "StartScript",
                                     "StopScript", "ServiceName", "Timeout", "Restart"};
// Paired by position with status_vars in Init, which loops over exactly 7 entries.
const char* const kStatusVariables[] = {"Active", "InstanceName", "PID", "ModuleName",
                                        "ModulePath", "Crash", "LogicCrash"};

// Clears the pointer too, so a second call does nothing.
void ReleaseRef(MB::Variable*& v) {
  if (v) v->Release();
  v = nullptr;
}

}  // namespace

// The manager and the timer thread belong to the owner, which must outlive this object.
Application::Application(ServiceApp* owner)
    : owner_(owner), manager_(&owner->GetManager()), timer_(&owner->GetTimerThread()) {}

void Application::Log(const Exception& e) { owner_->LogException(e); }
void Application::Trace(int level, const std::string& text) { owner_->Trace(level, text); }

// Gives an empty string for a null entity or path, so messages can be built even for a variable
// that was not bound.
std::string Application::PathOf(MB::BaseEntity* e) const {
  const char* p = e ? e->GetPath() : nullptr;
  return p ? p : "";
}

// ---- binding ----

bool Application::Init(MB::Group* instance) {
  // Any failure is logged and answered with false. References fetched up to then stay in their
  // fields until OnFinalRelease gives them back.
  try {
    const std::string name = instance->GetName() ? instance->GetName() : "";
    std::uint32_t r = instance->GetGroup("SSM", &ssm_);
    if (r != 0 || !ssm_)
      throw Exception(kFatal, r, "Application::Init(): Bullshit! Can't get \"SSM\" group from \"" + name +
                                     "\" instance.");
    ssm_path_ = PathOf(ssm_);
    // Entry i receives the variable named by entry i of kSSMVariables: index 2 binds "StartType"
    // to start_type_. Reordering one list alone would bind wrong variables without an error.
    MB::Variable** ssm_vars[] = {&run_, &keep_alive_, &start_type_, &start_script_,
                                 &stop_script_, &service_name_var_, &timeout_, &restart_};
    for (std::size_t i = 0; i < 8; ++i) {
      r = ssm_->GetVariable(kSSMVariables[i], ssm_vars[i]);
      if (r != 0 || !*ssm_vars[i])
        throw Exception(kFatal, r, std::string("Application::Init(): Bullshit! Can't get \"") + kSSMVariables[i] +
                                       "\" from \"" + ssm_path_ + "\" group.");
    }
    r = instance->GetGroup("Application Status", &status_);
    if (r != 0 || !status_)
      throw Exception(kFatal, r, "Application::Init(): Bullshit! Can't get \"Application Status\" group from \"" +
                                     name + "\" instance.");
    const std::string status_path = PathOf(status_);
    MB::Variable** status_vars[] = {&active_, &instance_name_, &pid_, &module_name_,
                                    &module_path_, &crash_, &logic_crash_};
    for (std::size_t i = 0; i < 7; ++i) {
      r = status_->GetVariable(kStatusVariables[i], status_vars[i]);
      if (r != 0 || !*status_vars[i])
        throw Exception(kFatal, r, std::string("Application::Init(): Bullshit! Can't get \"") +
                                       kStatusVariables[i] + "\" from \"" + status_path + "\" group.");
    }
    // Listening starts before the first read below, so a change in between is not lost. It may be
    // posted twice, which the handlers bear because they check Run and Active again.
    r = ssm_->AddListener(this);
    if (r != 0)
      throw Exception(kFatal, r, "Application::Init(): Bullshit! Can't add events for \"" + ssm_path_ + "\" group.");
    // Set right after success, so that OnFinalRelease removes this listener even if the next one
    // can't be added.
    listening_ssm_ = true;
    r = status_->AddListener(this);
    if (r != 0)
      throw Exception(kFatal, r,
                      "Application::Init(): Bullshit! Can't add events for \"" + status_path + "\" group.");
    listening_status_ = true;

    // An unreadable Run makes Init fail, while an unreadable Active counts as inactive.
    const bool run = ReadRunVariable();
    const bool active = ReadActiveOr(false);
    // Run and Active both true needs no request unless a logical crash is already flagged. Run
    // alone asks for a start, Active alone for a stop, and neither for nothing.
    if (run && active) {
      bool logic_crash = false;
      try {
        logic_crash = ReadLogicCrashVariable();
      } catch (const Exception& e) {
        // An unreadable LogicCrash is no reason to give up the binding: it is logged as a warning
        // and taken as false.
        Log(Exception(kWarning, e.what()));
      }
      if (logic_crash) manager_->PostLogicalCrash(this);
    } else if (run) {
      manager_->PostRun(this);
    } else if (active) {
      manager_->PostStop(this);
    }
  } catch (const Exception& e) {
    Log(e);
    return false;
  }
  return true;
}

void Application::Detach() {
  // Set first, so that a handler called from now on for an earlier request returns at once.
  removed_ = true;
  CancelTimer(start_timer_);
  CancelTimer(stop_timer_);
  // After these calls no bus thread is inside this object's listener any more.
  if (listening_status_ && status_) status_->RemoveListener(this);
  if (listening_ssm_ && ssm_) ssm_->RemoveListener(this);
  // Keeps OnFinalRelease from removing the listeners again. The groups and variables stay
  // referenced until then.
  listening_status_ = listening_ssm_ = false;
}

void Application::OnFinalRelease() {
  CancelTimer(start_timer_);
  CancelTimer(stop_timer_);
  for (MB::Variable** v : {&run_, &keep_alive_, &start_type_, &start_script_, &stop_script_, &service_name_var_,
                           &timeout_, &restart_, &active_, &instance_name_, &pid_, &module_name_, &module_path_,
                           &crash_, &logic_crash_})
    ReleaseRef(*v);
  // The listener flags are still set here if Detach was not called, for instance after Init failed
  // halfway. A listener is removed before its group is released.
  if (status_) {
    if (listening_status_) status_->RemoveListener(this);
    status_->Release();
    status_ = nullptr;
  }
  if (ssm_) {
    if (listening_ssm_) ssm_->RemoveListener(this);
    ssm_->Release();
    ssm_ = nullptr;
  }
}

// ---- notifications ----

void Application::OnChangeValue(MB::Group*, MB::Variable* variable, MB::Value*, MB::Value* newValue) {
  // A variable without a value asks for nothing.
  if (!variable || !newValue || !newValue->IsSet()) return;
  auto fail = [&](std::uint32_t r) {
    return Exception(kError, r,
                     "Application::OnChangeValue(): Can't get a value of \"" + PathOf(variable) + "\" variable.");
  };
  try {
    bool b = false;
    // Variables are told apart by pointer, against those Init fetched. A change of any other, such
    // as PID or Crash, passes through without a request.
    if (variable == run_) {
      if (std::uint32_t r = newValue->GetBoolean(&b)) throw fail(r);
      if (b) manager_->PostRun(this);
      else manager_->PostStop(this);
    } else if (variable == active_) {
      if (std::uint32_t r = newValue->GetBoolean(&b)) throw fail(r);
      if (b) manager_->PostActivate(this);
      else manager_->PostDeactivate(this);
    } else if (variable == restart_) {
      if (std::uint32_t r = newValue->GetBoolean(&b)) throw fail(r);
      // Setting Restart back to false asks for nothing; the same holds for LogicCrash below.
      if (b) manager_->PostRestart(this);
    } else if (variable == logic_crash_) {
      if (std::uint32_t r = newValue->GetBoolean(&b)) throw fail(r);
      if (b) manager_->PostLogicalCrash(this);
    } else if (variable == keep_alive_) {
      std::int32_t k = 0;
      if (std::uint32_t r = newValue->GetInt32(&k)) throw fail(r);
      // The cast also catches negative values: -1 becomes 4294967295, which is above 2.
      if (static_cast<std::uint32_t>(k) > 2)
        throw Exception(kError, 0, "Application::OnChangeValue(): an unexpected value of KeepAlive variable!");
      // Mode 2 restarts after any end, so an application that is down now is to be started at
      // once. OnRunApplication still drops the request if Run is false or it is already active.
      if (k == 2) manager_->PostRun(this);
    }
  } catch (const Exception& e) {
    Log(e);
  }
}

std::int32_t Application::OnTimer(std::uint32_t id) {
  // The id goes along so that OnTimeout can tell a start from a stop and ignore a timer that is no
  // longer current.
  manager_->PostStartTimeout(this, static_cast<std::int32_t>(id));
  return 0;
}

// ---- timers ----

std::uint32_t Application::ArmTimer(std::uint32_t ticks) {
  // The caller must keep the returned id in start_timer_ or stop_timer_, or neither CancelTimer
  // nor OnTimeout will know the timer.
  return timer_->AddListener(this, static_cast<std::int32_t>(ticks), false);
}

// Takes the field by reference and zeroes it, so a repeated cancel is harmless and a late timeout
// with the old id no longer matches.
void Application::CancelTimer(std::uint32_t& id) {
  if (id) timer_->RemoveListener(id);
  id = 0;
}

// ---- handlers ----

bool Application::ReadActiveOr(bool fallback) {
  // The caller picks the fallback that suits its decision when Active can't be read.
  try {
    return ReadActiveVariable();
  } catch (const Exception& e) {
    Log(Exception(kWarning, e.what()));
    return fallback;
  }
}

void Application::OnRunApplication() {
  if (removed_) return;
  Trace(kDebug, "Application::OnRunApplication(): \"" + ssm_path_ + "\" is proceeding..");
  // The flag is taken and cleared before any check, so a run that is cancelled below also ends the
  // restart.
  const bool was_restarting = restarting_;
  restarting_ = false;
  try {
    if (!ReadRunVariable()) {
      Trace(kDebug, "Application::OnRunApplication(): \"" + ssm_path_ + "\" FALSE == Run variable; Start is cancelled.");
      return;
    }
    // Prevents a second instance when several run requests come in a row.
    if (ReadActiveOr(false)) {
      Trace(kDebug,
            "Application::OnRunApplication(): \"" + ssm_path_ + "\" TRUE == Active variable; It's already started.");
      return;
    }
    // ReadStartTypeVariable throws for anything outside 0 to 2, so the default is not reached.
    switch (ReadStartTypeVariable()) {
      case 0: RunAsService(); break;
      case 1: RunAsApplication(); break;
      case 2: RunAsScript(); break;
      default: break;
    }
    if (was_restarting) restarted_ = true;
  } catch (const Exception& e) {
    // A restart that failed with an exception is marked as well, so that a later timeout can
    // report it as a failed restart.
    if (was_restarting) restarted_ = true;
    Log(e);
  }
}

void Application::OnStopApplication() {
  if (removed_) return;
  Trace(kDebug, "Application::OnStopApplication(): \"" + ssm_path_ + "\" is proceeding..");
  try {
    // Run may have gone back to true since the stop was posted. A restart has to pass although Run
    // is true, which is what restarting_ is for.
    if (ReadRunVariable() && !restarting_) {
      Trace(kDebug, "Application::OnStopApplication(): \"" + ssm_path_ +
                        "\" FALSE == Run variable and isn't restarting; Stop is cancelled.");
      return;
    }
    if (ReadActiveOr(false)) {
      switch (ReadStartTypeVariable()) {
        case 0: StopAsService(); break;
        case 1: StopAsApplication(); break;
        case 2: StopAsScript(); break;
        default: break;
      }
      return;
    }
    Trace(kDebug,
          "Application::OnStopApplication(): \"" + ssm_path_ + "\" FALSE == Active variable; It's already stopped.");
    // Already down, so no deactivation will follow to continue the restart; the run is posted from
    // here.
    if (restarting_) manager_->PostRun(this);
  } catch (const Exception& e) {
    Log(e);
  }
}

void Application::OnActivateApplication() {
  if (removed_) return;
  Trace(kDebug, "Application::OnActivateApplication(): \"" + ssm_path_ + "\" is proceeding..");
  // No start is being waited for, so there is no timer to end.
  if (!start_timer_) return;
  // An unreadable Active counts as true here: the activation was reported, and the wait should not
  // end in a restart over a failed read.
  if (!ReadActiveOr(true)) {
    Trace(kDebug, "Application::OnActivateApplication(): \"" + ssm_path_ +
                      "\" FALSE == Active variable, but it's under WaitForStartEvent; Continue.");
    return;
  }
  Trace(kInformation, "Application::OnActivateApplication(): \"" + ssm_path_ +
                          "\" TRUE == Active variable; Remove WaitForStartEvent.");
  CancelTimer(start_timer_);
  // This start was the second half of a restart, so its success is reported once.
  if (restarted_) {
    Trace(kInformation, "Application::OnActivateApplication(): \"" + ssm_path_ + "\" is restarted successfully.");
    restarted_ = false;
  }
}

void Application::OnDeactivateApplication() {
  if (removed_) return;
  Trace(kDebug, "Application::OnDeactivateApplication(): \"" + ssm_path_ + "\" is proceeding..");
  // Without a stop timer nobody asked for this end, so KeepAlive decides about a new start.
  if (!stop_timer_) {
    Trace(kWarning, "Application::OnDeactivateApplication(): \"" + ssm_path_ + "\" has finished unexpetedly!");
    CheckKeepAlive();
    return;
  }
  // An unreadable Active counts as stopped, in line with the deactivation just reported.
  if (ReadActiveOr(false)) {
    Trace(kDebug, "Application::OnDeactivateApplication(): \"" + ssm_path_ +
                      "\" TRUE == Active variable, but it's under WaitForStopEvent; Continue.");
    return;
  }
  Trace(kInformation, "Application::OnDeactivateApplication(): \"" + ssm_path_ + "\" is successfully stopped.");
  CancelTimer(stop_timer_);
  // restarting_ stays set: OnRunApplication reads it to know that this run completes a restart.
  if (restarting_) {
    Trace(kDebug, "Application::OnDeactivateApplication(): \"" + ssm_path_ + "\" is restarting.");
    manager_->PostRun(this);
    return;
  }
  // A Run that came while the stop was under way (it found the application
  // still active) is not lost: the application starts again.
  bool run = false;
  // An unreadable Run leaves the application stopped.
  try {
    run = ReadRunVariable();
  } catch (const Exception&) {
  }
  if (run) {
    Trace(kDebug, "Application::OnDeactivateApplication(): \"" + ssm_path_ +
                      "\" TRUE == Run variable after its stop; Start again.");
    manager_->PostRun(this);
  }
}

void Application::OnTimeout(std::int32_t id) {
  if (removed_) return;
  Trace(kDebug, "Application::OnTimeout(): \"" + ssm_path_ + "\" is proceeding..");
  const auto timer = static_cast<std::uint32_t>(id);
  // The test for 0 matters because 0 in the fields means no timer. An id that matches neither
  // field belongs to a wait that has ended, and is ignored.
  if (timer && timer == start_timer_) {
    // Active came in time but its handler has not ended the wait yet. start_timer_ is kept, so
    // OnActivateApplication can still do so and report a restart.
    if (ReadActiveOr(false)) {
      Trace(kDebug, "Application::OnTimeout(): \"" + ssm_path_ + "\" TRUE == Active variable; It's started successfully.");
      return;
    }
    Trace(kWarning, "Application::OnTimeout(): \"" + ssm_path_ + "\" has WaitForStartEvent, but it's still not active!");
    // The wait is over, and a late activation must not be taken for the end of it.
    start_timer_ = 0;
    if (restarted_) {
      Trace(kError, "Application::OnTimeout(): \"" + ssm_path_ + "\" restart failed! Repeat restart again.");
      restarted_ = false;
    }
    // The retry goes through a stop first. OnStopApplication finds the application inactive and
    // posts the run itself, or stops it if it has become active meanwhile.
    manager_->PostRestart(this);
  } else if (timer && timer == stop_timer_) {
    // An unreadable Active counts as still running, so a failed read leads to the kill and not to
    // a stop wrongly taken as done.
    if (!ReadActiveOr(true)) {
      Trace(kDebug, "Application::OnTimeout(): \"" + ssm_path_ + "\" FALSE == Active variable; It's stopped successfully.");
      return;
    }
    Trace(kError, "Application::OnTimeout(): \"" + ssm_path_ + "\" couldn't stop and not responding!");
    stop_timer_ = 0;
    manager_->PostForceKill(this);
  }
}

void Application::Restart() {
  if (removed_) return;
  Trace(kInformation, "Application::Restart(): \"" + ssm_path_ + "\" restarting in action.");
  // Must be set before the stop is posted: with Run still true, OnStopApplication would otherwise
  // cancel it.
  restarting_ = true;
  manager_->PostStop(this);
}

void Application::OnLogicalCrash() {
  if (removed_) return;
  Trace(kInformation, "Application::OnLogicalCrash(): Logical crash detected.");
  // A process that no longer answers the store serves no stop request either (a hung one,
  // one stopped by a signal): it is killed at once, and started again once inactive.
  restarting_ = true;
  manager_->PostForceKill(this);
}

void Application::CheckKeepAlive() {
  try {
    // With Run false the end was wanted, whatever KeepAlive says.
    if (!ReadRunVariable()) return;
    Trace(kDebug, "Application::CheckKeepAlive(): \"" + ssm_path_ + "\" checks KeepAlive settings.");
    // 0 leaves the application down, 1 starts it again only after a crash, and 2, the default
    // branch, after any end. A clean exit with Crash false therefore restarts under 2 but not
    // under 1.
    switch (ReadKeepAlive()) {
      case 0:
        Trace(kInformation, "Application::CheckKeepAlive(): KeepAlive disabled. Skipped.");
        return;
      case 1:
        if (!ReadCrashVariable()) {
          Trace(kInformation, "Application::CheckKeepAlive(): Valid application finishing. KeepAlive skipped.");
          return;
        }
        break;
      default:
        break;
    }
    Trace(kInformation, "Application::CheckKeepAlive(): KeepAlive in action.");
    manager_->PostRun(this);
  } catch (const Exception& e) {
    Log(e);
  }
}

// ---- readers ----

namespace {

// The shared shape of the typed readers. get reads the value into the caller's
// out-value and answers the getter's result; empty tells whether a String read
// came back empty.
template <class Get, class Empty>
void ReadTyped(ServiceApp* owner, const std::string& reader, const std::string& path, MB::Variable* variable,
               bool numeric, Get get, Empty empty) {
  const std::string prefix = "Application::" + reader + "(): ";
  MB::Value* value = nullptr;
  try {
    // A variable that was not bound is handled like a failed read, with code 1.
    const std::uint32_t r = variable ? variable->GetValue(&value) : 1;
    if (r != 0 || !value)
      throw Exception(kFatal, r, prefix + "Bullshit! Can't read value from \"" + path + "\" variable.");
    if (!value->IsSet()) {
      if (numeric) throw Exception(kDebug, 0, prefix + "Variable \"" + path + "\" has no value.");
      throw Exception(kDebug, prefix + "Variable \"" + path + "\" has no value.");
    }
    if (const std::uint32_t g = get(value))
      throw Exception(kDebug, g, prefix + "Can't get value from \"" + path + "\" variable.");
    // Asked after get, since the String reader's answer depends on what get has just stored.
    if (empty()) throw Exception(kDebug, prefix + "Variable \"" + path + "\" is empty.");
  } catch (const Exception& e) {
    // The detailed reason is logged here, and the caller gets a general exception instead. The
    // value is released on this path too, but only if GetValue delivered one.
    owner->LogException(e);
    if (value) value->Release();
    throw Exception(kDebug, prefix + "Can't read \"" + path + "\" variable.");
  }
  value->Release();
}

}  // namespace

void Application::ReadBooleanVariable(MB::Variable* v, bool& out) {
  ReadTyped(
      owner_, "ReadBooleanVariable", PathOf(v), v, true, [&](MB::Value* x) { return x->GetBoolean(&out); },
      [] { return false; });
}

void Application::ReadInt32Variable(MB::Variable* v, std::int32_t& out) {
  ReadTyped(
      owner_, "ReadInt32Variable", PathOf(v), v, true, [&](MB::Value* x) { return x->GetInt32(&out); },
      [] { return false; });
}

void Application::ReadUInt32Variable(MB::Variable* v, std::uint32_t& out) {
  ReadTyped(
      owner_, "ReadUInt32Variable", PathOf(v), v, true, [&](MB::Value* x) { return x->GetUInt32(&out); },
      [] { return false; });
}

// Serves any String variable, ModuleName as well as ModulePath, and treats an empty text as an
// error.
void Application::ReadModulePath(MB::Variable* v, std::string& out) {
  const char* text = nullptr;
  ReadTyped(
      owner_, "ReadModulePath", PathOf(v), v, false,
      [&](MB::Value* x) {
        const std::uint32_t r = x->GetString(&text);
        // Copied at once, because ReadTyped releases the value that the text was read from.
        if (r == 0) out = text ? text : "";
        return r;
      },
      [&] { return out.empty(); });
}

namespace {

// Adds the second layer of the error report: it logs what the typed reader threw and throws kError
// with the caller's own text. One bad variable therefore leaves several log lines, from the cause
// up to the decision it affected.
template <class Read>
auto ReadOwn(ServiceApp* owner, const std::string& text, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const Exception& e) {
    owner->LogException(e);
    throw Exception(kError, text);
  }
}

}  // namespace

bool Application::ReadRunVariable() {
  return ReadOwn(owner_, "Application::ReadRunVariable(): Can't read Run variable.", [&] {
    bool b = false;
    ReadBooleanVariable(run_, b);
    return b;
  });
}

// Handlers that can go on without a value use ReadActiveOr instead, which turns this exception
// into a fallback.
bool Application::ReadActiveVariable() {
  return ReadOwn(owner_, "Application::ReadActiveVariable(): Can't read \"" + PathOf(active_) + "\" variable.", [&] {
    bool b = false;
    ReadBooleanVariable(active_, b);
    return b;
  });
}

bool Application::ReadCrashVariable() {
  return ReadOwn(owner_, "Application::ReadCrashVariable(): Can't read \"" + PathOf(crash_) + "\" variable.", [&] {
    bool b = false;
    ReadBooleanVariable(crash_, b);
    return b;
  });
}

bool Application::ReadLogicCrashVariable() {
  return ReadOwn(owner_,
                 "Application::ReadLogicCrashVariable(): Can't read \"" + PathOf(logic_crash_) + "\" variable.", [&] {
                   bool b = false;
                   ReadBooleanVariable(logic_crash_, b);
                   return b;
                 });
}

std::uint32_t Application::ReadPID() {
  return ReadOwn(owner_, "Application::ReadPID(): Can't read PID.", [&] {
    std::uint32_t n = 0;
    ReadUInt32Variable(pid_, n);
    return n;
  });
}

std::string Application::ReadModuleName() {
  return ReadOwn(owner_, "Application::ReadModuleName(): Can't read ModuleName.", [&] {
    std::string s;
    ReadModulePath(module_name_, s);
    return s;
  });
}

std::string Application::ReadModulePath() {
  return ReadOwn(owner_, "Application::ReadModulePath(): Can't read ModulePath.", [&] {
    std::string s;
    ReadModulePath(module_path_, s);
    return s;
  });
}

std::int32_t Application::ReadStartTypeVariable() {
  return ReadOwn(owner_, "Application::ReadStartTypeVariable(): Can't read StartType variable.", [&] {
    std::int32_t n = 0;
    ReadInt32Variable(start_type_, n);
    // As in OnChangeValue, the unsigned comparison rejects negative numbers too. Thrown inside
    // ReadOwn, this message is logged, and the caller sees the general "Can't read" text.
    if (static_cast<std::uint32_t>(n) > 2)
      throw Exception(kError, "Application::ReadStartTypeVariable(): Invalid StartType value.");
    return n;
  });
}

std::int32_t Application::ReadKeepAlive() {
  // Taken before the call because both the outer text and the range message inside use it.
  const std::string path = PathOf(keep_alive_);
  return ReadOwn(owner_, "Application::ReadKeepAlive(): Can't read \"" + path + "\" variable.", [&] {
    std::int32_t n = 0;
    ReadInt32Variable(keep_alive_, n);
    // Checked again at each read: OnChangeValue reports a bad value but can't keep it out of the
    // variable.
    if (static_cast<std::uint32_t>(n) > 2)
      throw Exception(kError, "Application::ReadKeepAlive(): Invalid \"" + path + "\" variable value.");
    return n;
  });
}

}  // namespace SSM
}  // namespace QVN
