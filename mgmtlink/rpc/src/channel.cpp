#include "mgmtlink/rpc/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "cnx9-callbacks.pb.h"
#include "cnx9-errors.pb.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "mgmtlink/rpc/agent_pipe.h"
#include "pipe/pipe.h"

namespace cnx9_proto_ns {

using protocol::errors::protocol_error_exception;
using cnx9_rpc_lowlevel::message_capsule;

std::uint64_t default_timeout_ms() {
  const char* v = std::getenv("VXL_MGMTLINK_TIMEOUT_MS");
  if (v && *v) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end && *end == '\0') return n;
  }
  return 60000;
}

namespace {

struct noop_closure : google::protobuf::Closure {
  void Run() override {}
};

}  // namespace

// ---------------------------------------------------------------------------
namespace threads {

poll_impl::poll_impl()
    : work_(boost::asio::make_work_guard(io_)), transport_work_(boost::asio::make_work_guard(transport_)) {}

poll_impl::~poll_impl() { stop(); }

namespace {

void RunLoop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;  // stopped
    } catch (const std::exception&) {
      // a handler failed; the loop goes on
    }
  }
}

}  // namespace

void poll_impl::start(int n) {
  std::lock_guard<std::mutex> g(lock_);
  if (threads_.empty()) threads_.emplace_back([this] { RunLoop(transport_); });
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { RunLoop(io_); });
}

void poll_impl::stop() {
  std::vector<std::thread> t;
  {
    std::lock_guard<std::mutex> g(lock_);
    io_.stop();
    transport_.stop();
    t.swap(threads_);
  }
  for (auto& th : t)
    if (th.joinable()) {
      if (th.get_id() == std::this_thread::get_id())
        th.detach();
      else
        th.join();
    }
}

}  // namespace threads

// ---------------------------------------------------------------------------
namespace protocol {

void service_interface::add_service(const std::string& name,
                                    const std::shared_ptr<google::protobuf::Service>& service) {
  std::lock_guard<std::mutex> g(lock_);
  services_[name] = service;
}

void service_interface::remove_service(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  services_.erase(name);
}

std::shared_ptr<google::protobuf::Service> service_interface::find_service(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : it->second.lock();
}

const google::protobuf::MethodDescriptor* service_interface::find_method(google::protobuf::Service* service,
                                                                         const std::string& call_name) {
  return service->GetDescriptor()->FindMethodByName(call_name);
}

bool service_interface::invoke(const message_capsule& in, message_capsule* reply) {
  std::shared_ptr<google::protobuf::Service> service = find_service(in.name().service_name());
  if (!service) return false;
  const google::protobuf::MethodDescriptor* method = find_method(service.get(), in.name().call_name());
  if (!method) return false;
  std::unique_ptr<google::protobuf::Message> request(service->GetRequestPrototype(method).New());
  if (!request->ParseFromString(in.content())) return false;  // not run
  std::unique_ptr<google::protobuf::Message> response(service->GetResponsePrototype(method).New());
  rpc::controller ctrl;
  noop_closure done;
  reply->Clear();
  reply->MergeFrom(in);
  service->CallMethod(method, &ctrl, request.get(), response.get(), &done);
  if (ctrl.Failed())
    reply->clear_content();
  else
    reply->set_content(response->SerializeAsString());
  return true;
}

}  // namespace protocol

// ---------------------------------------------------------------------------
namespace client {

async_pipe_transport::async_pipe_transport(boost::asio::io_context& io, std::string pipe_name)
    : io_(io), stream_(io), pipe_name_(std::move(pipe_name)) {}

async_pipe_transport::~async_pipe_transport() { close(); }

void async_pipe_transport::connect() {
  std::error_code ec;
  int fd = vxl::PipeConnect(pipe_name_, &ec);
  if (fd < 0) throw protocol_error_exception(1011, "Unable to open pipe.");
  boost::system::error_code aec;
  stream_.assign(boost::asio::local::stream_protocol(), fd, aec);
  if (aec) {
    ::close(fd);
    throw std::system_error(aec.value(), std::generic_category(), "assign");
  }
  fd_ = fd;
}

std::size_t async_pipe_transport::write_some(const void* data, std::size_t length, std::uint64_t timeout_ms) {
  if (length == 0) return 0;
  if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), "write_some");
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout_ms ? clock::now() + std::chrono::milliseconds(timeout_ms) : clock::time_point::max();
  for (;;) {
    ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw std::system_error(errno, std::generic_category(), "write_some");
    // The pipe is full: wait for room, at most until the deadline.
    int wait_ms = 1000;
    if (deadline != clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "write_some: the pipe takes nothing");
      wait_ms = static_cast<int>(left < 1000 ? left : 1000);
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, wait_ms);
  }
}

void async_pipe_transport::write_all(const void* data, std::size_t length, std::uint64_t timeout_ms) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    std::size_t n = write_some(p, length, timeout_ms);
    p += n;
    length -= n;
  }
}

void async_pipe_transport::async_read(std::size_t n, read_handler handler) {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(n);
  stream_.async_read_some(boost::asio::buffer(*buf), [buf, handler](const boost::system::error_code& ec,
                                                                     std::size_t got) {
    if (!ec) buf->resize(got);
    handler(ec, std::move(*buf));
  });
}

void async_pipe_transport::close() {
  std::lock_guard<std::mutex> g(close_lock_);
  boost::system::error_code ignored;
  if (stream_.is_open()) stream_.close(ignored);
  fd_ = -1;
}

}  // namespace client

// ---------------------------------------------------------------------------
std::uint64_t async_rpc_channel::call_timeout(const google::protobuf::MethodDescriptor* method,
                                              std::uint64_t fallback) {
  const auto& mo = method->options();
  if (mo.HasExtension(cnx9_rpc_lowlevel::call_description)) {
    const auto& d = mo.GetExtension(cnx9_rpc_lowlevel::call_description);
    if (d.has_sec() && d.sec().has_call_timeout()) return d.sec().call_timeout();
  }
  const auto& so = method->service()->options();
  if (so.HasExtension(cnx9_rpc_lowlevel::service_description)) {
    const auto& d = so.GetExtension(cnx9_rpc_lowlevel::service_description);
    if (d.has_sec() && d.sec().has_call_timeout()) return d.sec().call_timeout();
  }
  return fallback;
}

std::shared_ptr<async_rpc_channel> async_rpc_channel::create(
    std::shared_ptr<client::server_initializer_interface> init, boost::asio::io_context& io,
    boost::asio::io_context& transport_io, std::uint64_t default_timeout_ms) {
  std::shared_ptr<async_rpc_channel> ch(
      new async_rpc_channel(std::move(init), io, transport_io, default_timeout_ms));
  return ch;
}

async_rpc_channel::async_rpc_channel(std::shared_ptr<client::server_initializer_interface> init,
                                     boost::asio::io_context& io, boost::asio::io_context& transport_io,
                                     std::uint64_t default_timeout_ms)
    : initializer(std::move(init)), io_service(io), transport_service(transport_io), default_timeout(default_timeout_ms) {
  initializer->initialize();
  transport = initializer->get_async_transport();
  packer = initializer->make_packer();
}

async_rpc_channel::~async_rpc_channel() {
  stopped = true;
  if (transport) transport->close();
  std::lock_guard<std::mutex> g(timer_lock);
  for (auto& t : call_timers) t.second->cancel();
  call_timers.clear();
}

void async_rpc_channel::write_frame(const std::vector<std::uint8_t>& frame, std::uint64_t timeout_ms) {
  std::lock_guard<std::mutex> g(write_lock);
  transport->write_all(frame.data(), frame.size(), timeout_ms);
}

void async_rpc_channel::CallMethod(const google::protobuf::MethodDescriptor* method,
                                   google::protobuf::RpcController*, const google::protobuf::Message* request,
                                   google::protobuf::Message* response, google::protobuf::Closure* done) {
  if (stopped) throw protocol_error_exception(1000, "Stopped.");
  std::shared_ptr<async_rpc_channel> self = shared_from_this();
  struct run_done {
    google::protobuf::Closure* d;
    ~run_done() {
      if (d) d->Run();
    }
  } finally{done};

  const std::uint64_t timeout = call_timeout(method, default_timeout);
  bool dont_wait = false;
  if (method->options().HasExtension(cnx9_rpc_lowlevel::call_description))
    dont_wait = method->options().GetExtension(cnx9_rpc_lowlevel::call_description).dont_wait();

  message_capsule capsule;
  capsule.mutable_name()->set_service_name(method->service()->name());
  capsule.mutable_name()->set_call_name(method->name());
  if (dont_wait) capsule.mutable_info()->set_dont_wait(true);
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> g(id_lock);
    id = next_uniq_id++;
  }
  capsule.set_uniq_id(id);
  capsule.set_content(request->SerializeAsString());
  std::string bytes = capsule.SerializeAsString();
  std::vector<std::uint8_t> frame;
  packer->pack(bytes.data(), bytes.size(), &frame);

  if (!dont_wait) {
    {
      std::lock_guard<std::mutex> g(answer_lock);
      pending_ids.insert(id);
    }
    arm_timer(id, timeout);
    if (stopped) {  // aborted meanwhile: this call's timer may have missed it
      auto a = std::make_shared<message_capsule>();
      a->set_uniq_id(id);
      a->mutable_info()->set_error_code(125);
      deliver(id, a);
    }
  }
  try {
    write_frame(frame, timeout);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> g(answer_lock);
      pending_ids.erase(id);
    }
    drop_timer(id, true);
    throw protocol_error_exception(1011, e.what());
  }
  if (dont_wait) return;

  capsule_ptr answer;
  {
    std::unique_lock<std::mutex> g(answer_lock);
    answer_signal.wait(g, [&] { return answers.count(id) != 0; });
    answer = answers[id];
    answers.erase(id);
    pending_ids.erase(id);
  }
  if (!answer) throw protocol_error_exception(1000, "Null answer.");
  if (answer->has_info() && answer->info().error_code() != 0)
    throw protocol_error_exception(answer->info().error_code(), answer->info().error_addition());
  // The caller's message changes only when the whole answer is sound.
  std::unique_ptr<google::protobuf::Message> decoded(response->New());
  if (!decoded->ParseFromString(answer->content()))
    throw protocol_error_exception(71, "The answer does not parse.");
  response->CopyFrom(*decoded);
}

void async_rpc_channel::cancel_all_calls() {
  std::weak_ptr<async_rpc_channel> weak = shared_from_this();
  boost::asio::post(transport_service, [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> g(self->timer_lock);
    for (auto& t : self->call_timers) {
      t.second->cancel();
      auto a = std::make_shared<message_capsule>();
      a->set_uniq_id(t.first);
      a->mutable_info()->set_error_code(125);
      self->deliver(t.first, a);
    }
    self->call_timers.clear();
  });
}

void async_rpc_channel::abort_calls() {
  stopped = true;  // later calls are refused
  std::lock_guard<std::mutex> g(timer_lock);
  for (auto& t : call_timers) {
    t.second->cancel();
    auto a = std::make_shared<message_capsule>();
    a->set_uniq_id(t.first);
    a->mutable_info()->set_error_code(125);
    deliver(t.first, a);
  }
  call_timers.clear();
}

void async_rpc_channel::arm_timer(std::uint64_t id, std::uint64_t timeout_ms) {
  auto timer = std::make_shared<boost::asio::steady_timer>(transport_service);
  if (timeout_ms == 0)
    timer->expires_at(boost::asio::steady_timer::time_point::max());
  else
    timer->expires_after(std::chrono::milliseconds(timeout_ms));
  {
    std::lock_guard<std::mutex> g(timer_lock);
    auto& slot = call_timers[id];
    if (slot) slot->cancel();
    slot = timer;
  }
  std::weak_ptr<async_rpc_channel> weak = shared_from_this();
  timer->async_wait([weak, id](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled
    auto self = weak.lock();
    if (!self) return;
    auto a = std::make_shared<message_capsule>();
    a->set_uniq_id(id);
    a->mutable_info()->set_error_code(62);
    self->deliver(id, a);
    self->drop_timer(id, false);
  });
}

void async_rpc_channel::drop_timer(std::uint64_t id, bool cancel) {
  std::lock_guard<std::mutex> g(timer_lock);
  auto it = call_timers.find(id);
  if (it == call_timers.end()) return;
  if (cancel) it->second->cancel();
  call_timers.erase(it);
}

void async_rpc_channel::deliver(std::uint64_t id, capsule_ptr answer) {
  std::lock_guard<std::mutex> g(answer_lock);
  if (pending_ids.count(id) == 0 || answers.count(id) != 0) return;  // late, unasked or repeated
  answers[id] = std::move(answer);
  answer_signal.notify_all();
}

void async_rpc_channel::start_read() {
  if (stopped) return;
  std::weak_ptr<async_rpc_channel> weak = shared_from_this();
  try {
    transport->async_read(8192, [weak](const boost::system::error_code& ec, std::vector<std::uint8_t> bytes) {
      if (auto self = weak.lock()) self->on_read(ec, std::move(bytes));
    });
  } catch (const std::exception&) {
  }
}

void async_rpc_channel::local_error(std::uint64_t code, std::uint64_t system_code) {
  cnx9_errors::error_message err;
  err.set_fatal(true);
  err.set_code(code);
  if (code != 125) err.set_system_code(system_code);
  message_capsule c;
  c.mutable_name()->set_service_name(cnx9_callbacks::cnx_protocol_callbacks::descriptor()->name());
  c.mutable_name()->set_call_name("error");
  c.mutable_info()->set_mess_type(cnx9_rpc_lowlevel::message_info::TYPE_CALLBACK);
  c.set_content(err.SerializeAsString());
  // Not on the reading thread: the error's handler reconnects and waits, and
  // answers and time-outs of every call go through that thread.
  dispatch_callback(std::make_shared<message_capsule>(std::move(c)));
}

void async_rpc_channel::on_read(const boost::system::error_code& ec, std::vector<std::uint8_t> bytes) {
  if (ec) {
    if (ec == boost::asio::error::operation_aborted)
      local_error(125, 0);
    else
      local_error(1011, static_cast<std::uint64_t>(ec.value()));
    return;  // no further read
  }
  protocol::lowlevel::transport_packer_interface::queue frames;
  try {
    packer->unpack(bytes, &frames);
  } catch (const protocol_error_exception& e) {
    // A frame above the limit: the stream cannot go on.
    local_error(1011, e.code());
    return;
  } catch (const std::length_error&) {
    // A length prefix that never ends.
    local_error(1011, 71);
    return;
  }
  for (const auto& f : frames) handle_frame(f);
  start_read();
}

void async_rpc_channel::handle_frame(const std::vector<std::uint8_t>& frame) {
  if (frame.empty()) return;
  auto capsule = std::make_shared<message_capsule>();
  if (!capsule->ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return;  // no capsule
  const auto type = capsule->has_info() ? capsule->info().mess_type() : cnx9_rpc_lowlevel::message_info::TYPE_MESSAGE;
  if (type == cnx9_rpc_lowlevel::message_info::TYPE_MESSAGE) {
    drop_timer(capsule->uniq_id(), true);
    deliver(capsule->uniq_id(), capsule);
  } else if (type == cnx9_rpc_lowlevel::message_info::TYPE_CALLBACK) {
    dispatch_callback(capsule);
  }
}

void async_rpc_channel::dispatch_callback(capsule_ptr capsule) {
  std::shared_ptr<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
  {
    std::lock_guard<std::recursive_mutex> g(strand_lock);
    auto& s = service_strands[capsule->name().service_name()];
    if (!s) s = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(io_service.get_executor());
    strand = s;
  }
  std::weak_ptr<async_rpc_channel> weak = shared_from_this();
  boost::asio::post(*strand, [weak, capsule] {
    if (auto self = weak.lock()) self->execute_callback(*capsule);
  });
}

void async_rpc_channel::execute_callback(const message_capsule& capsule) {
  std::shared_ptr<protocol::service_interface> registry = initializer->get_service_registry();
  std::list<std::shared_ptr<protocol::service_interface>> more;
  initializer->collect_registries(&more);
  if (registry) {
    message_capsule reply;
    if (registry->invoke(capsule, &reply) && !(reply.has_info() && reply.info().dont_wait())) {
      std::string bytes = reply.SerializeAsString();
      std::vector<std::uint8_t> frame;
      packer->pack(bytes.data(), bytes.size(), &frame);
      write_frame(frame, default_timeout);
    }
  }
  for (auto& r : more) {
    message_capsule ignored;
    if (r) r->invoke(capsule, &ignored);
  }
}

// ---------------------------------------------------------------------------
class cnx9_common_client::initializer_impl : public client::server_initializer_interface {
 public:
  initializer_impl(std::shared_ptr<client::async_pipe_transport> t, cnx9_common_client* owner)
      : transport_(std::move(t)), owner_(owner) {}
  void initialize() override {
    transport_->connect();
    const std::uint8_t greeting = 0;
    transport_->write_some(&greeting, 1, 0);
  }
  std::shared_ptr<client::async_pipe_transport> get_async_transport() override { return transport_; }
  std::shared_ptr<protocol::lowlevel::transport_packer_interface> make_packer() override {
    return std::make_shared<protocol::lowlevel::simple_transport_packer>(protocol::lowlevel::kMaxFrame);
  }
  std::shared_ptr<protocol::service_interface> get_service_registry() override {
    std::lock_guard<std::mutex> g(lock_);
    return owner_ ? owner_->get_service_registry() : nullptr;
  }
  void collect_registries(std::list<std::shared_ptr<protocol::service_interface>>* list) override {
    std::lock_guard<std::mutex> g(lock_);
    if (owner_) owner_->collect_registries(list);
  }
  void clear_owner() {
    std::lock_guard<std::mutex> g(lock_);
    owner_ = nullptr;
  }

 private:
  std::shared_ptr<client::async_pipe_transport> transport_;
  std::mutex lock_;
  cnx9_common_client* owner_;
};

cnx9_common_client::cnx9_common_client(threads::poll_impl& pool, std::uint64_t timeout)
    : io_service(pool.io()), transport_service(pool.transport()), default_timeout(timeout) {}

cnx9_common_client::~cnx9_common_client() {
  if (initializer) initializer->clear_owner();
  std::shared_ptr<async_rpc_channel> ch;
  {
    std::lock_guard<std::mutex> g(channel_lock);
    ch.swap(channel);
  }
  ch.reset();
}

std::shared_ptr<protocol::service_interface> cnx9_common_client::get_service_registry() {
  std::lock_guard<std::mutex> g(registry_lock);
  return registry;
}

void cnx9_common_client::ensure_service_registry() {
  std::lock_guard<std::mutex> g(registry_lock);
  if (!registry) registry = std::make_shared<protocol::service_interface>();
}

void cnx9_common_client::register_service(const std::shared_ptr<google::protobuf::Service>& service,
                                          bool subscribe) {
  std::shared_ptr<protocol::service_interface> r = get_service_registry();
  if (!r || !service) return;
  const std::string name = service->GetDescriptor()->name();
  r->add_service(name, service);
  if (subscribe) subscribe_callbacks(name);
}

void cnx9_common_client::unregister_service(const std::shared_ptr<google::protobuf::Service>& service) {
  std::shared_ptr<protocol::service_interface> r = get_service_registry();
  if (r && service) r->remove_service(service->GetDescriptor()->name());
}

void cnx9_common_client::subscribe_callbacks(const std::string& service_name) {
  std::shared_ptr<async_rpc_channel> ch = get_channel();
  if (!ch) throw protocol_error_exception(1000, "Stopped.");
  cnx9_callbacks::callback_group group;
  group.add_unit()->set_service_name(service_name);
  cnx9_rpc_lowlevel::null_message reply;
  rpc::controller ctrl;
  noop_closure done;
  const auto* method = cnx9_callbacks::cnx_callback_control::descriptor()->FindMethodByName("add_groups");
  ch->CallMethod(method, &ctrl, &group, &reply, &done);
}

void cnx9_common_client::open_connection(const std::string& pipe_name) {
  transport = std::make_shared<client::async_pipe_transport>(transport_service,
                                                             pipe_name.empty() ? agent_pipe_name() : pipe_name);
  initializer = std::make_shared<initializer_impl>(transport, this);
  auto ch = async_rpc_channel::create(initializer, io_service, transport_service, default_timeout);
  {
    std::lock_guard<std::mutex> g(channel_lock);
    channel = ch;
  }
  ch->start_read();  // callbacks that arrive from now on find the channel
}

std::shared_ptr<async_rpc_channel> cnx9_common_client::get_channel() {
  std::lock_guard<std::mutex> g(channel_lock);
  return channel;
}

}  // namespace cnx9_proto_ns
