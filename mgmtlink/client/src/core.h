// The one client object behind the exported functions: the connection to the
// agent, its state, the served callbacks and the cache of the exchange settings.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cnx9-callbacks.pb.h"
#include "cnx9-settings-events.pb.h"
#include "cnx9-settings.pb.h"
#include "mgmtlink/rpc/channel.h"

namespace CNX9 {

// An event that the last waiter to leave resets.
class CEvent {
 public:
  virtual ~CEvent();
  void Set();
  void Reset();
  void Wait();
  // Waits at most the given time; true when the event was set.
  bool WaitFor(std::uint64_t ms);

 private:
  std::mutex mutex;
  std::condition_variable condition;
  std::shared_mutex set_guard;
  std::int32_t signaled = 0;
  std::int32_t waiters = 0;
  std::mutex waiters_mutex;
};

// The result code of a call made in a state other than connected.
int StateToCode(int state);

class CCNX9ClientImpl {
 public:
  CCNX9ClientImpl();
  virtual ~CCNX9ClientImpl();

  int Connect();
  void Disconnect();
  void Shutdown();
  int IsHQMode(int* out);
  int SendUrl(const char* url);
  int GetSettingsChangesBitmask(std::uint32_t* out);

  // The twenty settings: index into the table of the source, value as the C side gives it.
  int SetInt(int setting, std::int32_t value);
  int SetString(int setting, const char* value);
  int GetInt(int setting, std::int32_t* out);
  int GetBool(int setting, bool* out);
  int GetString(int setting, std::string* out);

  // Served callbacks.
  void OnConnected();
  void Reconnect();
  void OnSettingsChanged(const cnx9_settings::settings_list& list);
  void OnSettingsReset();

  class ConnectionCallbacksImpl;
  class SettingsCallbacksImpl;

 private:
  void ReleaseConnection();
  std::shared_ptr<cnx9_proto_ns::async_rpc_channel> Channel();
  void Push();
  template <class F>
  int WithCache(bool exclusive, F f);

  std::unique_ptr<cnx9_proto_ns::threads::poll_impl> io_pool;
  std::shared_ptr<cnx9_proto_ns::cnx9_common_client> common_client;
  std::shared_ptr<ConnectionCallbacksImpl> connection_callbacks;
  CEvent connect_event;
  std::shared_mutex state_lock;
  std::int32_t state = 0;
  std::shared_ptr<SettingsCallbacksImpl> settings_callbacks;
  std::mutex settings_callbacks_lock;  // Connect sets it under the shared state lock
  std::shared_mutex cache_lock;
  std::uint32_t changes = 0;
  cnx9_settings::settings_list settings;
  std::string admin_url;

  // Overlapping Connects (the host's and a reconnection's) run one at a time.
  std::mutex connect_mutex;
  // Counts releases of connections, so that a Connect waiting for its
  // connection sees that it is gone.
  std::atomic<std::uint64_t> releases{0};
  // The channel of the newest connection, for Shutdown to end its waiting calls.
  std::mutex live_channel_lock;
  std::weak_ptr<cnx9_proto_ns::async_rpc_channel> live_channel;
  std::uint64_t timeout_ms;
};

class CCNX9Client {
 public:
  CCNX9Client() : impl(new CCNX9ClientImpl) {}
  virtual ~CCNX9Client() = default;
  std::unique_ptr<CCNX9ClientImpl> impl;
};

}  // namespace CNX9

namespace tvk {

template <class T>
class singleton : public T {
 public:
  virtual ~singleton() = default;
  static singleton& instance() {
    static singleton s;
    return s;
  }
};

}  // namespace tvk
