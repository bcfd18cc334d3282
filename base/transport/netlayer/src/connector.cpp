// Outgoing connector: one connection attempt to the first resolved address.
#include "internal.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace QVN {
namespace TLI {

namespace {

// The system's range of local ports for outgoing connections, less the ports
// it keeps back from it (read once).
struct LocalPorts {
  unsigned low = 0;
  unsigned high = 0;
  std::vector<std::pair<unsigned, unsigned>> reserved;

  bool Reserved(unsigned port) const {
    for (const auto& r : reserved)
      if (port >= r.first && port <= r.second) return true;
    return false;
  }
};

LocalPorts ReadLocalPorts() {
  LocalPorts ports;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (range >> low >> high && low >= 1024 && high <= 65535 && low < high) {
    ports.low = low;
    ports.high = high;
  }
  std::ifstream kept("/proc/sys/net/ipv4/ip_local_reserved_ports");
  std::string list;
  std::getline(kept, list);
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    unsigned first = 0, last = 0;
    char dash = 0;
    std::stringstream one(item);
    if (!(one >> first)) continue;
    last = (one >> dash >> last && dash == '-') ? last : first;
    ports.reserved.emplace_back(first, last);
  }
  return ports;
}

const LocalPorts& SystemLocalPorts() {
  static const LocalPorts ports = ReadLocalPorts();
  return ports;
}

constexpr int kFreePortTries = 16;

}  // namespace

// Binds an unbound IPv4 socket to a local port of the system's range that no
// socket uses at all (a port that any other socket holds, even one waiting
// out its close, refuses a bind without address reuse). The system's own
// choice of such a port walks the whole range past every port still held by
// a closed connection, which with thousands of them costs milliseconds per
// connect; a few random tries find one at once. False when none was found:
// the caller then leaves the choice to the system.
bool BindFreeLocalPort(int fd) {
  const LocalPorts& ports = SystemLocalPorts();
  if (ports.high <= ports.low) return false;
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<unsigned> pick(ports.low, ports.high);
  for (int i = 0; i < kFreePortTries; ++i) {
    const unsigned port = pick(random);
    if (ports.Reserved(port)) continue;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) return true;
    if (errno != EADDRINUSE) return false;
  }
  return false;
}

ConnectorImpl::ConnectorImpl(ConnectorEvents* events, IOServiceThreadsPool* pool)
    : events_(events), strand_(pool->MakeStrand()), pool_(pool) {}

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
    tcp::endpoint endpoint;
    if (!ResolveIPv4(pool_->Service(), host, port, endpoint)) return kResultInvalidAddress;

    // The connection's handlers share the connector's strand: nothing of it
    // is delivered before OnConnect has returned.
    connection = new ConnectionImpl(pool_, strand_, this, false);
    connection->Socket().open(tcp::v4());
    // Take the local port by an explicit bind: the system then does not
    // share it with other processes' outgoing connections (which would make
    // a later listen on it fail).
    const bool bound = BindFreeLocalPort(connection->Socket().native_handle());
    // Lets the local port of this connection be listened on as well, which
    // a notification server opened on the control connection's address needs.
    connection->Socket().set_option(tcp::socket::reuse_address(true));
    // With tens of thousands of recently closed connections about (TIME_WAIT)
    // a free port for an explicit bind can be hard to find while connect
    // still finds one: a few more tries, then connect picks the port itself.
    boost::system::error_code bindEc;
    for (int attempt = 0; !bound && attempt < 8; ++attempt) {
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
    ops_.Add();
    try {
      connection->Socket().async_connect(
          endpoint, pool_->Bind(strand_, [this, connection, address](const boost::system::error_code& connectEc) {
            OnConnected(connection, address, connectEc);
            ops_.Done();
          }));
    } catch (...) {
      ops_.Done();
      throw;
    }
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
    // The attempt has ended when the user hears of it: a Connect from the
    // callback, or made as soon as it is heard, is not refused as under way.
    done_.store(true);
    connectDone_.Set();
    if (events_) {
      try {
        events_->OnConnect(this, connection);
      } catch (...) {
        Log("connect handler for " + address + " failed");
      }
    }
  } else {
    connection->Release();
    done_.store(true);
    connectDone_.Set();
    if (events_) {
      try {
        events_->OnConnect(this, nullptr);
      } catch (...) {
        Log("connect handler for " + address + " failed");
      }
    }
  }
}

void ConnectorImpl::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_) return;
  closed_ = true;
  if (connecting_ && !done_.load()) {
    // Do not wait for a slow peer: end the attempt on the connector's strand.
    ops_.Add();
    boost::asio::post(pool_->Bind(strand_, [this] {
      {
        std::lock_guard<std::mutex> state(stateLock_);
        if (pending_) {
          boost::system::error_code ignored;
          pending_->Socket().close(ignored);
        }
      }
      ops_.Done();
    }));
    while (!done_.load()) connectDone_.Wait();
  }
  ConnectionImpl* connection;
  {
    std::lock_guard<std::mutex> state(stateLock_);
    connection = connection_;
    connection_ = nullptr;
  }
  if (connection) {
    // Its read loop ends and reports the disconnect before the connector goes.
    connection->Close();
    connection->WaitFinished();
    connection->Release();
  }
  // No handler of the connector runs after this.
  ops_.WaitNone();
}

void ConnectorImpl::OnFinalRelease() { Close(); }

}  // namespace TLI
}  // namespace QVN
