// Listening acceptor: every accepted socket becomes a started connection
// whose handlers run on a strand of its own.
#include <climits>
#include <vector>

#include "internal.h"

namespace QVN {
namespace TLI {

namespace {
// Opens a listening TCP socket and keeps at most one accept pending on it. Listen checks and binds
// the address and starts the first accept; each completion admits or refuses the new connection
// and then starts the next accept, or a timed retry after an error. This chain runs on the
// acceptor's strand, while the set of open connections is shared with the connections' own strands
// under mapLock_. Close ends the chain first, then closes the accepted connections and waits for
// each to finish.
constexpr int kAcceptRetryMs = 100;
}

AcceptorImpl::AcceptorImpl(AcceptorEvents* events, IOServiceThreadsPool* pool)
    : events_(events),
      strand_(pool->MakeStrand()),
      pool_(pool),
      maxConnections_(CurrentSettings().maxConnectionsPerAcceptor) {}

AcceptorImpl::~AcceptorImpl() = default;

// A failed attempt leaves listener_ empty, so Listen may be called again; after a success it
// answers kResultAlreadyListening, and after Close kResultClosed.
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
  // ListenLocked can throw after it has stored listener_, for instance while making the timer; a
  // listener left there would turn away later calls.
  listener_.reset();
  return kResultFailure;
}

std::uint32_t AcceptorImpl::ListenLocked(const std::string& address) {
  using boost::asio::ip::tcp;
  std::string host;
  unsigned short port = 0;
  if (!SplitAddress(address, host, port)) return kResultInvalidAddress;

  boost::system::error_code ec;
  tcp::resolver resolver(pool_->Service());
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty() || !results.begin()->endpoint().address().is_v4())
    return kResultInvalidAddress;
  // Only the first resolved address is used, so a name with several IPv4 addresses listens on one
  // of them.
  const tcp::endpoint endpoint(results.begin()->endpoint().address(), port);

  auto listener = std::make_unique<tcp::acceptor>(pool_->Service());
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
  // Stored only when all steps have succeeded, and before StartAccept, which needs the listener,
  // the timer and the address.
  listener_ = std::move(listener);
  retryTimer_ = std::make_unique<boost::asio::steady_timer>(pool_->Service());
  address_ = address;
  StartAccept();
  return kResultOk;
}

void AcceptorImpl::StartAccept() {
  ConnectionImpl* connection = nullptr;
  try {
    connection = new ConnectionImpl(pool_, pool_->MakeStrand(), this, true);
    ops_.Add();
    try {
      listener_->async_accept(connection->Socket(),
                              pool_->Bind(strand_, [this, connection](const boost::system::error_code& ec) {
                                OnAccepted(connection, ec);
                                ops_.Done();
                              }));
    } catch (...) {
      // The handler that would have called Done was not queued, so the count is taken back here;
      // otherwise Close would wait for it.
      ops_.Done();
      throw;
    }
    return;
  } catch (const std::exception& e) {
    // Out of descriptors or memory: keep listening and try again.
    if (!acceptFailing_) Log("accept on " + address_ + " cannot start: " + e.what() + "; retrying");
    acceptFailing_ = true;
  }
  if (connection) connection->Release();
  RetryAccept();
}

void AcceptorImpl::RetryAccept() {
  retryTimer_->expires_after(std::chrono::milliseconds(kAcceptRetryMs));
  ops_.Add();
  retryTimer_->async_wait(pool_->Bind(strand_, [this](const boost::system::error_code& timerEc) {
    // The timer may have expired just before Close cancelled it, so a wait without an error must
    // still check stopping_.
    if (!timerEc && !stopping_) StartAccept();
    ops_.Done();
  }));
}

void AcceptorImpl::OnAccepted(ConnectionImpl* connection, const boost::system::error_code& ec) {
  if (ec) {
    connection->Release();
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
    // Zero means no limit. With a limit of 2, the third connection is refused while two are open.
    // This test comes first, so a connection refused here is not counted against its source.
    if (maxConnections_ != 0 && open >= maxConnections_) {
      refused = true;
    } else if (!connection->AdmitUntrusted()) {
      refused = crowded = true;
    } else {
      connections_.insert(connection);
      // The set gets a reference of its own; the one from construction passes to the read loop,
      // which drops it in Finish.
      connection->AddRef();
    }
  }
  if (refused) {
    boost::system::error_code ignored;
    const auto remote = connection->Socket().remote_endpoint(ignored);
    LogFromPeer(crowded ? "crowded" : "full", connection->PeerSource(),
                "refusing connection from " + (ignored ? std::string("?") : EndpointText(remote)) + " on " + address_ +
                    ": " +
                    (crowded ? std::string("too many connections from that source have not logged in")
                             : std::to_string(open) + " connections already open"));
    connection->Release();
  } else {
    // The order matters: Prepare fills in the addresses and allows sending, OnAccept can then
    // install the event handler, and only after that can packets arrive. Once reading has begun,
    // the connection's own strand may finish and release it, so it is not touched again here.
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
  }
  if (stopping_) return;
  StartAccept();
}

void AcceptorImpl::OnConnectionClosed(Connection* connection) {
  ConnectionImpl* impl = static_cast<ConnectionImpl*>(connection);
  // All of it under the map's lock: the acceptor's close waits on that lock,
  // so the acceptor outlives this call.
  std::lock_guard<std::mutex> guard(mapLock_);
  auto it = connections_.find(impl);
  if (it == connections_.end()) return;
  connections_.erase(it);
  impl->Close();
  impl->Release();  // the map's reference; the read loop still holds one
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
      // The listening socket is used on the acceptor's strand: close it there.
      ops_.Add();
      boost::asio::post(pool_->Bind(strand_, [this] {
        stopping_ = true;
        boost::system::error_code ignored;
        listener_->close(ignored);
        retryTimer_->cancel();
        ops_.Done();
      }));
    }
  }
  // The pending accept ends with the close; no handler of the acceptor runs
  // after this.
  ops_.WaitNone();
  listener_.reset();
  retryTimer_.reset();

  std::vector<ConnectionImpl*> accepted;
  {
    std::lock_guard<std::mutex> guard(mapLock_);
    for (ConnectionImpl* c : connections_) {
      c->Close();
      // Clearing the set makes a later OnConnectionClosed find nothing, so that reference is
      // dropped once, below.
      accepted.push_back(c);  // keeps the map's reference until it has finished
    }
    connections_.clear();
  }
  // Waits without mapLock_, because each connection's Finish takes that lock in OnConnectionClosed
  // before it reports itself finished.
  for (ConnectionImpl* c : accepted) {
    c->WaitFinished();
    c->Release();
  }
}

void AcceptorImpl::OnFinalRelease() { Close(); }

}  // namespace TLI
}  // namespace QVN

