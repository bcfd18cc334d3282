/*
 * Runs the events of a session one at a time and sends the resulting changes to its page. An event
 * goes through post() to the strand, takes the session lock, runs, and has its changes flushed by
 * the outermost unlock(). Other threads can take the same lock directly, so the strand alone does
 * not give exclusion. terminate() stops new events and deletes the application on the strand once
 * the lock is free. A global table leads from an application back to its session.
 */
#include "session.h"

#include <nlohmann/json.hpp>

#include "server_core.h"
#include "server_log.h"
#include "ws_connection.h"

namespace Wt {
namespace detail {

namespace {
std::mutex g_appsMutex;
// Weak pointers, so that the table does not keep a session alive; sessionOf() gives null once the
// session is gone.
std::map<const WApplication*, std::weak_ptr<Session>> g_apps;
}  // namespace

// Taken from the steady clock, so changes to the wall clock do not disturb time-outs. The values
// serve for differences, not as dates.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Session> sessionOf(const WApplication* app) {
  std::lock_guard<std::mutex> g(g_appsMutex);
  auto it = g_apps.find(app);
  return it == g_apps.end() ? nullptr : it->second.lock();
}

void registerApp(WApplication* app, const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> g(g_appsMutex);
  g_apps[app] = s;
}

void unregisterApp(WApplication* app) {
  std::lock_guard<std::mutex> g(g_appsMutex);
  g_apps.erase(app);
}

Session::Session(ServerCore* c, boost::asio::any_io_executor exec)
    : core(c), strand_(boost::asio::make_strand(exec)) {
  lastActivityMs = nowMs();
}

Session::~Session() = default;

// ending() is tested now and again when the event runs, as the session may end while the event is
// queued. An event that cannot get the lock within the configured wait is dropped. Exceptions stop
// here, so unlock() is reached after a failed handler too.
void Session::post(std::function<void()> f, bool needApp) {
  if (ending()) return;
  auto self = shared_from_this();
  boost::asio::post(strand_, [self, f = std::move(f), needApp]() {
    if (self->ending() || (needApp && !self->app)) return;
    if (!self->lock(std::chrono::milliseconds(-1))) return;
    try {
      f();
    } catch (const std::exception& e) {
      log(std::string("event handler failed: ") + e.what());
    } catch (...) {
      log("event handler failed");
    }
    self->unlock();
  });
}

// The re-entrant case comes before the ending() test, so a thread that already holds the lock can
// still nest calls while the session ends. A negative wait means the configured one. Each true
// result needs one unlock().
bool Session::lock(std::chrono::milliseconds wait) {
  if (heldByThisThread()) {
    ++depth_;
    return true;
  }
  if (ending()) return false;
  if (wait.count() < 0) wait = std::chrono::milliseconds(core ? core->config.lockWaitMs : 5000);
  {
    std::unique_lock<std::mutex> lk(mutex_);
    if (!free_.wait_for(lk, wait, [this] { return !held_ || ending(); })) return false;
    if (ending()) return false;
    held_ = true;
    owner_ = std::this_thread::get_id();
  }
  depth_ = 1;
  if (app) WApplication::setInstance(app);
  return true;
}

// After two nested locks the first call only lowers the depth from 2 to 1; the second flushes and
// releases. The flush comes before the release, so the changes are queued before another thread
// can make new ones.
void Session::unlock() {
  if (--depth_ > 0) return;
  WApplication* prev = WApplication::setInstance(app);
  flush();
  WApplication::setInstance(prev);
  {
    std::lock_guard<std::mutex> g(mutex_);
    held_ = false;
    owner_ = std::thread::id();
  }
  free_.notify_all();
}

void Session::flush() {
  if (!app) return;
  Json u = app->takeUpdate();
  updateTriggered = false;
  // The replace handler puts a substitute character for invalid UTF-8, where the default handler
  // would throw.
  if (!u.is_null()) send(u.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (app->isQuited() && !ending()) {
    auto self = shared_from_this();
    // Dropped from the io context, not here, because the session lock is still held at this point.
    boost::asio::post(core->io, [self]() { self->core->drop(self); });
  }
}

void Session::send(const std::string& text) {
  if (auto c = ws.lock()) c->queue(text);
}

void Session::terminate() {
  // The exchange lets only the first caller go on.
  if (ending_.exchange(true)) return;
  auto self = shared_from_this();
  if (auto c = ws.lock()) {
    c->queue("{\"t\":\"gone\"}");
    c->closeSoon();
  }
  {
    // Waiters give up now.
    std::lock_guard<std::mutex> g(mutex_);
  }
  // Taking the mutex just before this waits out a thread that has tested ending() but is not
  // asleep yet; it would otherwise miss the wake-up and sit out its full wait.
  free_.notify_all();
  boost::asio::post(strand_, [self]() {
    {
      std::unique_lock<std::mutex> lk(self->mutex_);
      // Waits without a limit, since the application must not be deleted under a thread that holds
      // the lock. lock() cannot be used here: it refuses once the session is ending.
      self->free_.wait(lk, [&] { return !self->held_; });
      self->held_ = true;
      self->owner_ = std::this_thread::get_id();
    }
    self->depth_ = 1;
    if (self->app) {
      WApplication* prev = WApplication::setInstance(self->app);
      try {
        self->app->finalize();
      } catch (...) {
      }
      // Unregistered before the delete, so sessionOf() does not find a session for a dead
      // application.
      unregisterApp(self->app);
      delete self->app;
      self->app = nullptr;
      WApplication::setInstance(prev == self->app ? nullptr : prev);
      WApplication::setInstance(nullptr);
    }
    self->depth_ = 0;
    {
      std::lock_guard<std::mutex> g(self->mutex_);
      self->held_ = false;
      self->owner_ = std::thread::id();
    }
    self->free_.notify_all();
  });
}

}  // namespace detail
}  // namespace Wt
