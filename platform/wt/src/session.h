// One browser session: its application, its lock and its event queue.
#pragma once
#include <Wt/WApplication.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace Wt {
namespace detail {

class WsConnection;
struct EntryPoint;
class ServerCore;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore* core, boost::asio::any_io_executor exec);
  ~Session();

  // Runs f as one event of the session: on its strand, under its lock, with the
  // application current; then the changes go to the browser.
  void post(std::function<void()> f, bool needApp = true);
  // Takes the session lock for the calling thread (re-entrant); false when ending or
  // after the bounded wait.
  bool lock(std::chrono::milliseconds wait);
  void unlock();
  bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }
  // Sends what changed (called with the lock held).
  void flush();
  void send(const std::string& text);
  // Ends the session: no more events; the application is deleted on the strand.
  void terminate();
  bool ending() const { return ending_.load(); }

  ServerCore* core;
  std::string id;          // what WApplication::sessionId() tells
  std::string browserKey;  // the cookie's value
  std::string token;       // sent by the page with every message and upload
  const EntryPoint* entry = nullptr;
  WEnvironment env;
  WApplication* app = nullptr;
  std::weak_ptr<WsConnection> ws;
  std::atomic<long long> lastActivityMs{0};
  std::atomic<long long> disconnectedMs{0};  // 0 while connected
  std::atomic<bool> created{false};
  std::atomic<bool> loggedIn{false};  // changeSessionId was called
  long long createdMs = 0;
  std::string rekeyTicket, newKey;    // a new key that waits for the page (core's mutex)
  bool updateTriggered = false;

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // The session lock: held by one thread at a time, re-entrant for it (a plain mutex and
  // a condition, so that waits are bounded without timed-mutex calls).
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
  std::atomic<bool> ending_{false};
};

// The session of a live application, or null (used by UpdateLock and post).
std::shared_ptr<Session> sessionOf(const WApplication* app);
void registerApp(WApplication* app, const std::shared_ptr<Session>& s);
void unregisterApp(WApplication* app);

long long nowMs();

}  // namespace detail
}  // namespace Wt
