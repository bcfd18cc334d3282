/*
 * Carries FTP data connections through the filter by way of temporary listeners. RegisterData
 * opens a listener and lists it in data_regs, RewriteOutgoing, called from ConnCore::Send, puts
 * its address into the control message, and OnDataAccepted connects on to the target and builds a
 * ConnCore with a filter from the registered factory. DropData ends a registration on expiry,
 * failure or completion. data_mu guards the list and the announced flags, while each
 * registration's timer and acceptor are used on its strand once it is listed.
 */
#include "data_connections.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "addresses.h"
#include "conn_core.h"
#include "guard.h"
#include "host_calls.h"
#include "host_impl.h"
#include "io_buffer.h"
#include "listener.h"
#include "log.h"
#include "reset_socket.h"
#include "rules.h"
#include "session_obj.h"

namespace fwhost {

namespace {

constexpr auto kDataRegistrationLife = std::chrono::seconds(60);

std::string FtpAddressText(const sockaddr_in& a) {
  const uint32_t ip = ntohl(a.sin_addr.s_addr);
  const uint16_t port = ntohs(a.sin_port);
  return std::to_string(ip >> 24) + "," + std::to_string((ip >> 16) & 0xFF) + "," + std::to_string((ip >> 8) & 0xFF) +
         "," + std::to_string(ip & 0xFF) + "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

}  // namespace

HRESULT Host::Impl::RegisterData(Listener* l, const std::weak_ptr<SessionRec>& rec, uint64_t session,
                                 FwxFirewallEventType type, const sockaddr_in& target, IClassFactory* factory) {
  {
    std::lock_guard<std::mutex> lk(state_mu);
    if (stopping) return E_ABORT;
  }
  // The host connects on as root: never to a service of this host (a PORT naming the
  // store's management port would have the host deliver a file's bytes there).
  if (ThisHostAddress(target, own_addresses) && OwnServicePort(opt.refused_ports, ntohs(target.sin_port))) {
    Log("session " + std::to_string(session) + ": data connection to " + AddressText(target) +
        " refused (a port of this host's own services)");
    return E_ACCESSDENIED;
  }
  auto reg = std::make_shared<DataReg>(io);
  reg->session = session;
  reg->listener = l;
  reg->rec = rec;
  reg->type = type;
  reg->target = target;
  reg->factory = ComPtr<IClassFactory>(factory);  // the host's own reference until the registration ends
  error_code ec;
  // Uses the address the rule listens on, or loopback when the rule listens on all addresses,
  // since a wildcard could not be announced to a peer. Port 0 lets the system pick a free port.
  const tcp::endpoint ep(l->rule.listen.sin_addr.s_addr ? ToEndpoint(l->rule.listen).address()
                                                        : asio::ip::address(asio::ip::address_v4::loopback()),
                         0);
  reg->acceptor.open(ep.protocol(), ec);
  if (!ec) reg->acceptor.bind(ep, ec);
  if (!ec) reg->acceptor.listen(1, ec);
  if (ec) {
    Log("session " + std::to_string(session) + ": no listener for a data connection: " + ec.message());
    return E_FAIL;
  }
  // Read back after the bind, because only now is the chosen port known; RewriteOutgoing announces
  // this address.
  reg->local = ToSockaddr(reg->acceptor.local_endpoint(ec));
  {
    std::lock_guard<std::mutex> lk(data_mu);
    // Listed before the accept is started, so OnDataAccepted finds the entry to remove.
    data_regs.push_back(reg);
  }
  auto self = shared_from_this();
  // Timer and acceptor share the strand, so expiry and accept handlers do not run at the same
  // time. An accept cancels the timer; an expiry closes the acceptor, and the waiting accept then
  // returns with an error.
  asio::post(reg->strand, [self, reg] {
    reg->timer.expires_after(kDataRegistrationLife);
    reg->timer.async_wait([self, reg](const error_code& e) {
      if (e) return;
      FWX_CALL("session " + std::to_string(reg->session) + " data registration for " + AddressText(reg->target) +
               " expired");
      self->DropData(reg);
    });
    reg->acceptor.async_accept(self->io, [self, reg](const error_code& e, tcp::socket peer) {
      if (e) return;
      reg->timer.cancel();
      error_code c;
      reg->acceptor.close(c);
      self->OnDataAccepted(reg, std::move(peer));
    });
  });
  FWX_CALL("session " + std::to_string(session) + " data registration event=" + std::to_string(type) + " for " +
           AddressText(target) + " listens on " + AddressText(reg->local));
  return S_OK;
}

void Host::Impl::DropData(const std::shared_ptr<DataReg>& reg) {
  {
    std::lock_guard<std::mutex> lk(data_mu);
    auto it = std::find(data_regs.begin(), data_regs.end(), reg);
    // The entry may be gone already, as OnDataAccepted removes it first; the call then still
    // closes the acceptor and releases the factory.
    if (it != data_regs.end()) data_regs.erase(it);
  }
  asio::post(reg->strand, [reg] {
    error_code ec;
    reg->timer.cancel();
    reg->acceptor.close(ec);
    reg->factory.Reset();
  });
}

ComPtr<IFWXIOBuffer> Host::Impl::RewriteOutgoing(uint64_t session, IFWXIOBuffer* buffer) {
  BYTE* p = nullptr;
  DWORD n = 0;
  if (FAILED(buffer->GetBufferAndSize(&p, &n)) || !p || n < 4) return {};
  const bool reply = p[0] == '2' && p[1] == '2' && p[2] == '7';
  // Setting bit 0x20 lowers ASCII letters, so "PORT", "Port" and "port" all match. Four bytes are
  // needed for this test, hence the length check above.
  const bool port = (p[0] | 0x20) == 'p' && (p[1] | 0x20) == 'o' && (p[2] | 0x20) == 'r' && (p[3] | 0x20) == 't';
  if (!reply && !port) return {};
  std::string text(reinterpret_cast<const char*>(p), n);
  std::lock_guard<std::mutex> lk(data_mu);
  for (auto& r : data_regs) {
    // Each registration is announced once. If two in a session name the same target, the first
    // message takes the first listener and the next message takes the second.
    if (r->session != session || r->announced) continue;
    const std::string from = FtpAddressText(r->target);
    const std::size_t at = text.find(from);
    if (at == std::string::npos) continue;
    // The length may change, which is why a new buffer is built: "10,0,0,5,78,33" can become
    // "127,0,0,1,195,80", two characters longer.
    text.replace(at, from.size(), FtpAddressText(r->local));
    r->announced = true;
    ComPtr<IoBuffer> b = IoBuffer::New(text.size());
    if (!b) return {};
    DWORD w = 0;
    b->Append(text.data(), static_cast<DWORD>(text.size()), &w);
    FWX_CALL("session " + std::to_string(session) + " data address " + from + " announced as " +
             FtpAddressText(r->local));
    return ComPtr<IFWXIOBuffer>(b.Get());
  }
  return {};
}

void Host::Impl::OnDataAccepted(const std::shared_ptr<DataReg>& reg, tcp::socket peer) {
  {
    std::lock_guard<std::mutex> lk(data_mu);
    auto it = std::find(data_regs.begin(), data_regs.end(), reg);
    // Removed first, so RewriteOutgoing cannot announce a listener that has stopped accepting.
    if (it != data_regs.end()) data_regs.erase(it);
  }
  // The registration holds the session weakly, so it may have ended since; the accepted socket is
  // then reset and no connection is counted.
  std::shared_ptr<SessionRec> session = reg->rec.lock();
  bool stop;
  {
    std::lock_guard<std::mutex> lk(state_mu);
    stop = stopping;
  }
  if (!session || !session->obj || stop) {
    ResetSocket(peer);
    DropData(reg);
    return;
  }
  Listener* l = reg->listener;
  {
    std::lock_guard<std::mutex> lk(l->mu);
    // Counted before the connect starts, so the time spent reaching the target is included. If the
    // connect fails there is no ConnCore to end the connection, and the handler calls
    // ReleaseSession and ConnectionEnded itself.
    ++session->connections;
  }
  ++connections;
  opt.budget->Force(l->open, ConnectionBudget::kNoAccount);
  // Both sockets live in shared pointers so that they outlast this function until the connect
  // handler runs.
  auto up = std::make_shared<tcp::socket>(io);
  auto accepted = std::make_shared<tcp::socket>(std::move(peer));
  auto self = shared_from_this();
  up->async_connect(ToEndpoint(reg->target), [self, reg, up, accepted, session, l](const error_code& ec) {
    if (ec) {
      Log("session " + std::to_string(reg->session) + ": data connection to " + AddressText(reg->target) +
          " not reached (" + ec.message() + ")");
      ResetSocket(*accepted);
      self->ReleaseSession(l, session);
      self->ConnectionEnded(l, ConnectionBudget::kNoAccount);
      self->DropData(reg);
      return;
    }
    error_code e;
    accepted->set_option(tcp::no_delay(true), e);
    up->set_option(tcp::no_delay(true), e);
    // fwx_Connect_Tcp: the side that connected is internal; fwx_AcceptedConnection: external.
    const bool acceptedInternal = reg->type == fwx_Connect_Tcp;
    const uint64_t id = self->next_id++;
    auto core = std::make_shared<ConnCore>(self.get(), l, ConnectionBudget::kNoAccount, id, session);
    const sockaddr_in ext = acceptedInternal ? reg->target : ToSockaddr(accepted->remote_endpoint(e));
    if (acceptedInternal)
      core->Init(std::move(*accepted), std::move(*up), ext);
    else
      core->Init(std::move(*up), std::move(*accepted), ext);
    {
      std::lock_guard<std::mutex> lk(self->live_mu);
      self->live[id] = core;
    }
    // The filter may close both sides inside SetSockets; the hold keeps the core from finishing
    // until the calls below have returned.
    core->HoldForEvent(true);
    IFWXDataFilter* df = nullptr;
    HRESULT hr = reg->factory ? Guard("IClassFactory::CreateInstance", [&] {
      return reg->factory->CreateInstance(nullptr, IidOf<IFWXDataFilter>(), reinterpret_cast<void**>(&df));
    })
                              : E_UNEXPECTED;
    FWX_CALL(core->Tag() + " session " + std::to_string(reg->session) + " data connection " +
             (acceptedInternal ? "internal" : "external") + " accepted -> IClassFactory::CreateInstance = " + Hex(hr));
    ComPtr<IFWXDataFilter> filter;
    // Attach takes over the reference CreateInstance returned, without adding another.
    filter.Attach(df);
    // Attached before SetSockets, so the core already holds the filter when its first receives and
    // sends can complete.
    if (SUCCEEDED(hr) && filter) hr = core->AttachDataFilter(filter.Get(), fwx_dfpc_External);
    if (SUCCEEDED(hr) && filter) {
      hr = Guard("SetSockets", [&] {
        return filter->SetSockets(core->socket_obj(0), core->socket_obj(1), core->connection_obj(), nullptr);
      });
      FWX_CALL(core->Tag() + " -> IFWXDataFilter::SetSockets (data connection) = " + Hex(hr));
    }
    // A success code with a null filter counts as failure too, and both sides are then aborted.
    if (FAILED(hr) || !filter) {
      Log(core->Tag() + ": no data filter for the data connection (" + Hex(hr) + "); closed abortively");
      core->AbortAll();
    }
    core->HoldForEvent(false);
    self->DropData(reg);
  });
}


}  // namespace fwhost
