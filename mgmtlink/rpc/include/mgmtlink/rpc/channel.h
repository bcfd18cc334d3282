// The connection to the management agent: the I/O threads, the pipe transport,
// the registry of served services, the RPC channel and the common client that
// puts them together.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgmtlink/rpc/errors.h"
#include "mgmtlink/rpc/packer.h"

namespace cnx9_rpc_lowlevel {
class message_capsule;
}

namespace cnx9_proto_ns {

// The call time-out when neither the method nor its service names one, and
// the longest wait for the agent's confirmation of a new connection: 60000 ms,
// or VXL_MGMTLINK_TIMEOUT_MS when set (read once, when a client is made).
std::uint64_t default_timeout_ms();

namespace rpc {

// Made fresh for every call and every callback execution.
class controller : public google::protobuf::RpcController {
 public:
  controller() = default;
  void Reset() override {}
  bool Failed() const override { return failed; }
  std::string ErrorText() const override { return error_text; }
  void StartCancel() override { cancelled = true; }
  void SetFailed(const std::string& reason) override {
    error_text = reason;
    code = 1000;
    failed = true;
  }
  bool IsCanceled() const override { return cancelled; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

  std::string error_text;
  bool failed = false;
  bool cancelled = false;
  std::int32_t code = 0;
};

}  // namespace rpc

namespace threads {

// The I/O service and its worker threads. Idle threads wait for work until the
// service is stopped; a standard exception that escapes a handler is swallowed.
// Pipe reads and call timers run on one thread of their own (transport()):
// callbacks on the workers may wait for the client's locks, whose holders wait
// for answers and time-outs, so those must never queue behind the callbacks.
class poll_impl {
 public:
  poll_impl();
  ~poll_impl();
  void start(int threads);
  void stop();
  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context& transport() { return transport_; }

 private:
  boost::asio::io_context io_;
  boost::asio::io_context transport_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> transport_work_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
};

}  // namespace threads

namespace protocol {

// Served services by the short name of their descriptor, held weakly.
class service_interface {
 public:
  void add_service(const std::string& name, const std::shared_ptr<google::protobuf::Service>& service);
  void remove_service(const std::string& name);
  std::shared_ptr<google::protobuf::Service> find_service(const std::string& name);
  static const google::protobuf::MethodDescriptor* find_method(google::protobuf::Service* service,
                                                               const std::string& call_name);
  // Runs a callback capsule; false when there is nothing to run (unknown service
  // or method, or a request that does not parse). Otherwise *reply is the reply.
  bool invoke(const cnx9_rpc_lowlevel::message_capsule& in, cnx9_rpc_lowlevel::message_capsule* reply);

 private:
  std::mutex lock_;
  std::map<std::string, std::weak_ptr<google::protobuf::Service>> services_;
};

}  // namespace protocol

namespace client {

// The agent's pipe over a Unix-domain socket: one asynchronous read at a time
// through the I/O library, writes straight to the descriptor.
class async_pipe_transport {
 public:
  using read_handler = std::function<void(const boost::system::error_code&, std::vector<std::uint8_t>)>;
  async_pipe_transport(boost::asio::io_context& io, std::string pipe_name);
  ~async_pipe_transport();
  // Opens the pipe; protocol_error_exception 1011 "Unable to open pipe.".
  void connect();
  // Writes at least one byte and returns the count; std::system_error on failure
  // and when the pipe takes nothing for timeout_ms (0: no limit).
  std::size_t write_some(const void* data, std::size_t length, std::uint64_t timeout_ms);
  void write_all(const void* data, std::size_t length, std::uint64_t timeout_ms);
  void async_read(std::size_t n, read_handler handler);
  // Closes the pipe; an outstanding read ends as operation-aborted.
  void close();

 private:
  boost::asio::io_context& io_;
  boost::asio::local::stream_protocol::socket stream_;
  std::string pipe_name_;
  int fd_ = -1;
  std::mutex close_lock_;
};

class server_initializer_interface {
 public:
  virtual ~server_initializer_interface() = default;
  virtual void initialize() = 0;
  virtual std::shared_ptr<async_pipe_transport> get_async_transport() = 0;
  virtual std::shared_ptr<protocol::lowlevel::transport_packer_interface> make_packer() = 0;
  virtual std::shared_ptr<protocol::service_interface> get_service_registry() { return nullptr; }
  virtual void collect_registries(std::list<std::shared_ptr<protocol::service_interface>>* list) {}
};

}  // namespace client

class cnx9_common_client;

// The RPC channel of one connection.
class async_rpc_channel : public google::protobuf::RpcChannel,
                          public std::enable_shared_from_this<async_rpc_channel> {
 public:
  using capsule_ptr = std::shared_ptr<cnx9_rpc_lowlevel::message_capsule>;
  // Runs initialize() on the initializer (opens the pipe, writes the greeting);
  // the caller starts the reading (start_read).
  // io runs the callbacks (one strand per served service), transport_io the
  // reads and the call timers.
  static std::shared_ptr<async_rpc_channel> create(std::shared_ptr<client::server_initializer_interface> init,
                                                   boost::asio::io_context& io, boost::asio::io_context& transport_io,
                                                   std::uint64_t default_timeout_ms);
  ~async_rpc_channel() override;

  void CallMethod(const google::protobuf::MethodDescriptor* method, google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;
  virtual void cancel_all_calls();
  // Ends every waiting call at once with 125, on the caller's thread (the
  // client shuts down and its I/O threads are about to stop).
  void abort_calls();
  void start_read();

  // The time-out of a method in milliseconds by its options (0: no limit).
  static std::uint64_t call_timeout(const google::protobuf::MethodDescriptor* method, std::uint64_t fallback);

 private:
  async_rpc_channel(std::shared_ptr<client::server_initializer_interface> init, boost::asio::io_context& io,
                    boost::asio::io_context& transport_io, std::uint64_t default_timeout_ms);
  void on_read(const boost::system::error_code& ec, std::vector<std::uint8_t> bytes);
  void handle_frame(const std::vector<std::uint8_t>& frame);
  void deliver(std::uint64_t id, capsule_ptr answer);
  void dispatch_callback(capsule_ptr capsule);
  void execute_callback(const cnx9_rpc_lowlevel::message_capsule& capsule);
  void write_frame(const std::vector<std::uint8_t>& frame, std::uint64_t timeout_ms);
  void local_error(std::uint64_t code, std::uint64_t system_code);
  void arm_timer(std::uint64_t id, std::uint64_t timeout_ms);
  void drop_timer(std::uint64_t id, bool cancel);

  std::mutex answer_lock;
  std::condition_variable answer_signal;
  std::set<std::uint64_t> pending_ids;
  std::map<std::uint64_t, capsule_ptr> answers;
  std::shared_ptr<client::async_pipe_transport> transport;
  std::shared_ptr<protocol::lowlevel::transport_packer_interface> packer;
  std::mutex write_lock;
  std::shared_ptr<client::server_initializer_interface> initializer;
  boost::asio::io_context& io_service;
  boost::asio::io_context& transport_service;
  std::map<std::uint64_t, std::shared_ptr<boost::asio::steady_timer>> call_timers;
  std::mutex timer_lock;
  std::atomic<bool> stopped{false};
  std::map<std::string, std::shared_ptr<boost::asio::strand<boost::asio::io_context::executor_type>>> service_strands;
  std::recursive_mutex strand_lock;
  std::mutex id_lock;
  std::uint64_t next_uniq_id = 0;
  std::uint64_t default_timeout;
};

// One connection to the agent: its transport, initializer, channel and the
// registry of the services the client serves.
class cnx9_common_client {
 public:
  explicit cnx9_common_client(threads::poll_impl& pool, std::uint64_t timeout_ms = default_timeout_ms());
  virtual ~cnx9_common_client();
  cnx9_common_client(const cnx9_common_client&) = delete;
  cnx9_common_client& operator=(const cnx9_common_client&) = delete;

  virtual std::shared_ptr<protocol::service_interface> get_service_registry();
  virtual void collect_registries(std::list<std::shared_ptr<protocol::service_interface>>* list) {}
  void ensure_service_registry();
  void register_service(const std::shared_ptr<google::protobuf::Service>& service, bool subscribe);
  void unregister_service(const std::shared_ptr<google::protobuf::Service>& service);
  void subscribe_callbacks(const std::string& service_name);
  // Opens the pipe and starts the channel; protocol_error_exception 1011 when
  // the pipe cannot be opened. pipe_name empty: the agent's pipe.
  void open_connection(const std::string& pipe_name = std::string());
  std::shared_ptr<async_rpc_channel> get_channel();

 private:
  class initializer_impl;
  boost::asio::io_context& io_service;
  boost::asio::io_context& transport_service;
  std::uint64_t default_timeout;
  std::shared_ptr<client::async_pipe_transport> transport;
  std::shared_ptr<initializer_impl> initializer;
  std::shared_ptr<async_rpc_channel> channel;
  std::mutex channel_lock;
  std::mutex registry_lock;
  std::shared_ptr<protocol::service_interface> registry;
};

}  // namespace cnx9_proto_ns
