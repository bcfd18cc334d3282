// Listening acceptor: every accepted socket becomes a started connection on
// an I/O thread of its own.
#include <climits>
#include <vector>

#include "internal.h"

namespace QVN {
namespace TLI {

namespace {
constexpr int kAcceptRetryMs = 100;
}

AcceptorImpl::AcceptorImpl(AcceptorEvents* events, IOServiceThreadsPool* pool)
    : events_(events),
      thread_(pool->Acquire()),
      pool_(pool),
      maxConnections_(CurrentSettings().maxConnectionsPerAcceptor) {}

AcceptorImpl::~AcceptorImpl() = default;

std::uint32_t AcceptorImpl::Listen(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) return kResultClosed;
  if (listener_) return kResultAlreadyListening;
  try {
    return ListenLocked(address);
  } catch (const std::exception& e) {
    Log("listen on " + address + " failed: " + e.what());
  } catch (...) {
    Log("listen on " + address + " failed");
  }
  listener_.reset();
  return kResultFailure;
}

std::uint32_t AcceptorImpl::ListenLocked(const std::string& address) {
  using boost::asio::ip::tcp;
  std::string host;
  unsigned short port = 0;
  if (!SplitAddress(address, host, port)) return kResultInvalidAddress;

  boost::system::error_code ec;
  tcp::resolver resolver(thread_->Service());
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty() || !results.begin()->endpoint().address().is_v4())
    return kResultInvalidAddress;
  const tcp::endpoint endpoint(results.begin()->endpoint().address(), port);

  auto listener = std::make_unique<tcp::acceptor>(thread_->Service());
  const char* step = "open";
  listener->open(tcp::v4(), ec);
  if (!ec) {
    step = "set_option";
    listener->set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    listener->bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    listener->listen(INT_MAX, ec);
  }
  if (ec) {
    Log("listen on " + address + " failed at " + step + ": " + ec.message());
    return kResultFailure;
  }
  listener_ = std::move(listener);
  retryTimer_ = std::make_unique<boost::asio::steady_timer>(thread_->Service());
  address_ = address;
  StartAccept();
  thread_->RunService();
  return kResultOk;
}

void AcceptorImpl::StartAccept() {
  IOServiceThread* thread = nullptr;
  ConnectionImpl* connection = nullptr;
  try {
    thread = pool_->Acquire();
    connection = new ConnectionImpl(thread, this, true);
    listener_->async_accept(connection->Socket(),
                            [this, connection, thread](const boost::system::error_code& ec) {
                              OnAccepted(connection, thread, ec);
                            });
    return;
  } catch (const std::exception& e) {
    // Out of threads, descriptors or memory: keep listening and try again.
    if (!acceptFailing_) Log("accept on " + address_ + " cannot start: " + e.what() + "; retrying");
    acceptFailing_ = true;
  }
  if (connection) connection->Release();
  if (thread) pool_->GiveBack(thread);
  RetryAccept();
}

void AcceptorImpl::RetryAccept() {
  retryTimer_->expires_after(std::chrono::milliseconds(kAcceptRetryMs));
  retryTimer_->async_wait([this](const boost::system::error_code& timerEc) {
    if (!timerEc && !stopping_) StartAccept();
  });
}

void AcceptorImpl::OnAccepted(ConnectionImpl* connection, IOServiceThread* thread,
                              const boost::system::error_code& ec) {
  if (ec) {
    connection->Release();
    pool_->GiveBack(thread);
    if (stopping_ || ec == boost::asio::error::operation_aborted) return;
    // Out of descriptors and the like: keep the acceptor alive and try again.
    if (!acceptFailing_) Log("accept on " + address_ + " failed: " + ec.message() + "; retrying");
    acceptFailing_ = true;
    RetryAccept();
    return;
  }

  if (acceptFailing_) {
    Log("accept on " + address_ + " works again");
    acceptFailing_ = false;
  }
  bool refused = false;
  bool crowded = false;
  std::size_t open = 0;
  {
    std::lock_guard<std::mutex> guard(mapLock_);
    open = connections_.size();
    if (maxConnections_ != 0 && open >= maxConnections_) {
      refused = true;
    } else if (!connection->AdmitUntrusted()) {
      refused = crowded = true;
    } else {
      connections_.emplace(connection, thread);
      connection->AddRef();
    }
  }
  if (refused) {
    boost::system::error_code ignored;
    const auto remote = connection->Socket().remote_endpoint(ignored);
    Log("refusing connection from " + (ignored ? std::string("?") : EndpointText(remote)) + " on " + address_ +
        ": " +
        (crowded ? std::string("too many connections from that address have not logged in")
                 : std::to_string(open) + " connections already open"));
    connection->Release();
    pool_->GiveBack(thread);
  } else {
    connection->Prepare();
    if (events_) {
      try {
        events_->OnAccept(this, connection);
      } catch (const std::exception& e) {
        Log("accept handler on " + address_ + " failed: " + e.what());
      } catch (...) {
        Log("accept handler on " + address_ + " failed");
      }
    }
    connection->BeginReading();
    thread->RunService();
  }
  StartAccept();
}

void AcceptorImpl::OnConnectionClosed(Connection* connection) {
  ConnectionImpl* impl = static_cast<ConnectionImpl*>(connection);
  // All of it under the map's lock: the acceptor's close waits on that lock,
  // so the acceptor and its pool outlive this call.
  std::lock_guard<std::mutex> guard(mapLock_);
  auto it = connections_.find(impl);
  if (it == connections_.end()) return;
  IOServiceThread* thread = it->second;
  connections_.erase(it);
  impl->Close();
  impl->Release();  // the map's reference; the read loop still holds one
  pool_->GiveBack(thread);
}

std::size_t AcceptorImpl::ConnectionCount() {
  std::lock_guard<std::mutex> guard(mapLock_);
  return connections_.size();
}

void AcceptorImpl::Close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return;
    closed_ = true;
    if (listener_) {
      // The listening socket belongs to the acceptor's thread: close it there.
      boost::asio::post(thread_->Service(), [this] {
        stopping_ = true;
        boost::system::error_code ignored;
        listener_->close(ignored);
        retryTimer_->cancel();
      });
    }
  }
  thread_->JoinService();
  pool_->GiveBack(thread_);
  listener_.reset();
  retryTimer_.reset();

  std::vector<std::pair<ConnectionImpl*, IOServiceThread*>> accepted;
  {
    std::lock_guard<std::mutex> guard(mapLock_);
    for (auto& entry : connections_) {
      entry.first->Close();
      accepted.emplace_back(entry.first, entry.second);
    }
    connections_.clear();
  }
  for (auto& entry : accepted) entry.first->Release();
  for (auto& entry : accepted) {
    entry.second->JoinService();
    pool_->GiveBack(entry.second);
  }
}

void AcceptorImpl::OnFinalRelease() { Close(); }

}  // namespace TLI
}  // namespace QVN

