// Outgoing connector: one connection attempt to the first resolved address.
#include "internal.h"

namespace QVN {
namespace TLI {

ConnectorImpl::ConnectorImpl(ConnectorEvents* events, IOServiceThreadsPool* pool)
    : events_(events), thread_(pool->Acquire()), pool_(pool) {}

ConnectorImpl::~ConnectorImpl() = default;

std::uint32_t ConnectorImpl::Connect(const std::string& address) {
  using boost::asio::ip::tcp;
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) return kResultClosed;
  std::string host;
  unsigned short port = 0;
  if (!SplitAddress(address, host, port)) return kResultInvalidAddress;
  if (!done_.load()) return kResultFailure;  // an attempt is under way
  {
    std::lock_guard<std::mutex> state(stateLock_);
    if (connection_) {
      if (!connection_->IsClosed()) return kResultFailure;  // still connected
      connection_->Release();
      connection_ = nullptr;
    }
  }

  ConnectionImpl* connection = nullptr;
  try {
    boost::system::error_code ec;
    tcp::resolver resolver(thread_->Service());
    auto results = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                    tcp::resolver::address_configured |
                                        tcp::resolver::numeric_service,
                                    ec);
    if (ec || results.empty()) {
      // A host whose only IPv4 address is the loopback has no "configured"
      // IPv4 address; loopback peers must still be reachable there.
      results = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                 tcp::resolver::numeric_service, ec);
    }
    if (ec || results.empty()) return kResultInvalidAddress;
    const tcp::endpoint endpoint = results.begin()->endpoint();

    connection = new ConnectionImpl(thread_, this, false);
    connection->Socket().open(tcp::v4());
    // Lets the local port of this connection be listened on as well, which
    // a notification server opened on the control connection's address needs.
    connection->Socket().set_option(tcp::socket::reuse_address(true));
    // Take the local port by an explicit bind: the system then does not
    // share it with other processes' outgoing connections (which would make
    // a later listen on it fail).
    // With tens of thousands of recently closed connections about (TIME_WAIT)
    // a free port for an explicit bind can be hard to find while connect
    // still finds one: a few more tries, then connect picks the port itself.
    boost::system::error_code bindEc;
    for (int attempt = 0; attempt < 8; ++attempt) {
      connection->Socket().bind(tcp::endpoint(tcp::v4(), 0), bindEc);
      if (bindEc != boost::asio::error::address_in_use) break;
    }
    if (bindEc == boost::asio::error::address_in_use) {
      Log("connect to " + address + ": no free local port to bind; the connection takes one of its own");
      connection->Socket().close();
      connection->Socket().open(tcp::v4());
      connection->Socket().set_option(tcp::socket::reuse_address(true));
    } else if (bindEc) {
      throw boost::system::system_error(bindEc, "bind");
    }
    {
      std::lock_guard<std::mutex> state(stateLock_);
      pending_ = connection;
    }
    connecting_ = true;
    done_.store(false);
    connection->Socket().async_connect(
        endpoint, [this, connection, address](const boost::system::error_code& connectEc) {
          OnConnected(connection, address, connectEc);
        });
  } catch (const std::exception& e) {
    Log("connect to " + address + " failed: " + e.what());
    if (connection) {
      std::lock_guard<std::mutex> state(stateLock_);
      pending_ = nullptr;
      connection->Release();
    }
    done_.store(true);
    return kResultInvalidAddress;
  }
  thread_->RunService();
  return kResultOk;
}

void ConnectorImpl::OnConnected(ConnectionImpl* connection, const std::string& address,
                                const boost::system::error_code& ec) {
  {
    std::lock_guard<std::mutex> state(stateLock_);
    pending_ = nullptr;
  }
  if (!ec) {
    connection->Start();
    {
      std::lock_guard<std::mutex> state(stateLock_);
      connection_ = connection;
      connection->AddRef();  // the connector's reference
    }
    if (events_) {
      try {
        events_->OnConnect(this, connection);
      } catch (...) {
        Log("connect handler for " + address + " failed");
      }
    }
  } else {
    connection->Release();
    if (events_) {
      try {
        events_->OnConnect(this, nullptr);
      } catch (...) {
        Log("connect handler for " + address + " failed");
      }
    }
  }
  done_.store(true);
  connectDone_.Set();
}

void ConnectorImpl::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) return;
  closed_ = true;
  bool posted = false;
  if (connecting_ && !done_.load()) {
    posted = true;
    // Do not wait for a slow peer: end the attempt on the connector's thread.
    boost::asio::post(thread_->Service(), [this] {
      std::lock_guard<std::mutex> state(stateLock_);
      if (pending_) {
        boost::system::error_code ignored;
        pending_->Socket().close(ignored);
      }
    });
    while (!done_.load()) connectDone_.Wait();
  }
  ConnectionImpl* connection;
  {
    std::lock_guard<std::mutex> state(stateLock_);
    connection = connection_;
    connection_ = nullptr;
  }
  if (connection) {
    connection->Close();
    connection->Release();
  }
  // The attempt may have ended (and the service run with it) before the
  // close posted above got its turn: run the service once more so that the
  // handler runs now, while the connector exists, and not in the next user's
  // run of this pooled thread.
  if (posted) thread_->RunService();
  thread_->JoinService();
  pool_->GiveBack(thread_);
}

void ConnectorImpl::OnFinalRelease() { Close(); }

}  // namespace TLI
}  // namespace QVN
