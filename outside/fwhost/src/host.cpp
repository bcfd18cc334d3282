/*
 * Runs the host from start to stop: opens a listener per rule, takes accepted clients through the
 * budget, the filter check and the upstream connect, then carries them as a filtered ConnCore or a
 * plain Relay. Handlers run on the I/O threads while a separate loader thread starts the filters,
 * so a listener may accept before its filter is ready. state_mu guards the stop flags, live_mu the
 * tables of live connections, and a listener's mu its sessions. A client counted in connections
 * also holds a budget place; ConnectionEnded, RelayDone or Finish gives both back. Stop waits a
 * bounded time for that count to reach zero before it shuts the filters down.
 */
#include "host.h"

#include <dlfcn.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "addresses.h"
#include "com/activation.h"
#include "conn_core.h"
#include "data_connections.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "guard.h"
#include "host_calls.h"
#include "host_impl.h"
#include "log.h"
#include "registry/registry.h"
#include "relay.h"
#include "reset_socket.h"
#include "session_obj.h"

namespace fwhost {

// False means the administration class or its count could not be had. A single entry that fails is
// skipped instead, so one bad registration does not cost the others.
bool Host::Impl::LoadFilterList() {
  ComPtr<IFWXFilterAdmin> admin;
  HRESULT hr = CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER, IidOf<IFWXFilterAdmin>(),
                                admin.PutVoid());
  if (FAILED(hr)) {
    Log("the filter administration class is not available (" + Hex(hr) +
        "; run fwhost --register): no filters are loaded");
    return false;
  }
  ULONG count = 0;
  if (FAILED(admin->GetFilterCount(&count))) return false;
  for (ULONG i = 0; i < count; ++i) {
    auto f = std::make_unique<FilterRec>();
    if (FAILED(admin->GetFilterClassId(i, &f->clsid))) continue;
    ULONG pc = 0;
    // pc stays 0 if the call leaves it alone; the filter is then kept with no protocols, and no
    // rule will match it.
    admin->GetProtocolCount(f->clsid, &pc);
    for (ULONG j = 0; j < pc; ++j) {
      GUID g{};
      if (SUCCEEDED(admin->GetProtocol(f->clsid, j, &g))) f->protocols.push_back(g);
    }
    CComBSTR name;
    ComPtr<IFWXInstalledFilter> info;
    if (SUCCEEDED(admin->GetFilter(f->clsid, info.Put()))) info->get_Name(&name);
    Log("installed filter " + vxl::com::GuidToString(f->clsid) + " \"" + vxl::reg::ToUtf8(name.str()) + "\" (" +
        std::to_string(f->protocols.size()) + " protocols)");
    filters.push_back(std::move(f));
  }
  return true;
}

bool Host::Impl::Start(std::string* error) {
  if (!opt.call_log.empty() && !g_calls.Open(opt.call_log)) {
    *error = "cannot open the call log " + opt.call_log;
    return false;
  }
  // S_FALSE (already initialised on this thread) also counts as success and needs its own
  // CoUninitialize, hence SUCCEEDED and not a comparison with S_OK.
  com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  firewall.Attach(ComObject<FirewallObj>::Create());
  // The result is not needed: with no filters loaded, the rules below find none and run as plain
  // relays.
  if (opt.load_filters) LoadFilterList();

  for (const Rule& r : opt.rules) {
    auto l = std::make_unique<Listener>(io);
    l->rule = r;
    // The first filter in installed order that lists the rule's protocol wins. The raw pointer
    // stays valid because filters holds unique_ptrs and is not changed after loading.
    for (auto& f : filters) {
      for (const GUID& g : f->protocols)
        if (g == r.protocol) l->filter = f.get();
      if (l->filter) break;
    }
    error_code ec;
    tcp::endpoint ep = ToEndpoint(r.listen);
    l->acceptor.open(ep.protocol(), ec);
    // Must come before bind, where the option takes effect; it lets a restarted host bind while
    // old connections of the port linger in TIME_WAIT.
    if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // One ec runs through the whole chain, so the first failing step skips the rest and its
    // message is the one reported. Listeners opened for earlier rules stay in the list until Stop
    // closes them.
    if (ec) {
      *error = "rule " + r.name + " (line " + std::to_string(r.line) + "): cannot listen on " +
               AddressText(r.listen) + ": " + ec.message();
      return false;
    }
    Log("rule " + r.name + ": " + AddressText(r.listen) + " -> " + AddressText(r.upstream) + " " +
        (r.mode == Mode::kOutbound ? "outbound" : "published") + " protocol " +
        vxl::com::GuidToString(r.protocol) +
        (l->filter ? " through filter " + vxl::com::GuidToString(l->filter->clsid) : " as a plain relay"));
    opt.budget->Add(l->open);
    listeners.push_back(std::move(l));
  }

  auto self = shared_from_this();
  if (opt.handle_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
  }
  // The handler's self keeps the Impl alive for as long as the wait is pending; Stop cancels the
  // wait to let go of it. The handler only requests the stop, since Stop joins the very threads
  // that run handlers.
  signals.async_wait([self](const error_code& ec, int sig) {
    if (!ec) {
      Log("signal " + std::to_string(sig) + ": stopping");
      self->RequestStop();
    }
  });
  for (auto& l : listeners) Accept(l.get());
  // At least one thread, even for threads = 0, or no handler would ever run. Each enters the
  // multithreaded apartment itself because handlers call into filters. The work guard keeps
  // io.run() from returning while idle.
  for (unsigned i = 0; i < std::max(1u, opt.threads); ++i)
    threads.emplace_back([this] {
      bool co = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
      io.run();
      if (co) CoUninitialize();
    });
  // Start does not wait for the filters: until FilterInit succeeds, OnAccepted refuses the clients
  // of rules that need them.
  loader = std::thread([this] { LoaderLoop(); });
  Log("running");
  return true;
}

// Makes passes over the filters until one pass leaves none pending. Filters that are ready are
// skipped, so a retry touches just those that failed.
void Host::Impl::LoaderLoop() {
  bool co = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  for (;;) {
    bool all = true;
    for (auto& f : filters) {
      {
        std::lock_guard<std::mutex> lk(state_mu);
        // Leaves only the inner loop, with all possibly still true; the check after it ends the
        // thread because stopping is never cleared.
        if (stopping) break;
      }
      if (f->state != FilterState::kPending) continue;
      const std::string name = vxl::com::GuidToString(f->clsid);
      HRESULT hr = S_OK;
      // An object whose FilterInit failed is kept, and the next pass calls FilterInit on it again;
      // only a failed creation is repeated.
      if (!f->filter) {
        hr = CoCreateInstance(f->clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IFWXFilter>(), f->filter.PutVoid());
        if (FAILED(hr)) f->filter.Reset();
      }
      FwxFilterHookEvents hook{};
      if (SUCCEEDED(hr)) {
        hr = Guard("FilterInit", [&] { return f->filter->FilterInit(firewall.Get(), &hook); });
        FWX_CALL("-> IFWXFilter::FilterInit filter=" + name + " = " + Hex(hr) + " events=" + Hex(hook.dwGlobalEvents));
      }
      if (SUCCEEDED(hr)) {
        // The mask is stored before the state turns kReady, because connections check the state
        // first and then hand the mask to AttachToSession.
        f->mask = hook.dwGlobalEvents;
        f->state = FilterState::kReady;
        // Measured after the filter has taken its lasting references, this is the level
        // WaitForChecks later waits to get back to.
        firewall_rest = FirewallHolds();
        Log("filter " + name + " ready (events " + Hex(f->mask) + ")");
      } else {
        all = false;
        Log("filter " + name + " did not start (" + Hex(hr) + "); its rules refuse connections; trying again in " +
            std::to_string(opt.init_retry_ms) + " ms");
      }
    }
    std::unique_lock<std::mutex> lk(state_mu);
    if (stopping || all) break;
    // The predicate lets a stop cut the pause short instead of holding up the join in Stop for the
    // whole retry interval.
    state_cv.wait_for(lk, std::chrono::milliseconds(opt.init_retry_ms), [this] { return stopping; });
    if (stopping) break;
  }
  if (co) CoUninitialize();
}

// Keeps one accept pending per listener: the handler starts the next one itself. The raw this and
// l are valid in handlers because Stop joins the I/O threads before the listeners can go away.
void Host::Impl::Accept(Listener* l) {
  // The accepted socket belongs to the io_context, not to the listener's strand.
  l->acceptor.async_accept(io, [this, l](const error_code& ec, tcp::socket s) {
    // Ends the chain once Stop has closed the acceptor; re-arming here would keep retrying on a
    // closed socket.
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      Log("rule " + l->rule.name + ": accept failed: " + ec.message());
      auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
      // The handler owns t, which would otherwise be destroyed on return and cancel the wait. It
      // runs on the acceptor's executor, where Stop also closes the acceptor, so the is_open check
      // cannot race with the close.
      t->async_wait(asio::bind_executor(l->acceptor.get_executor(), [this, l, t](const error_code&) {
        if (l->acceptor.is_open()) Accept(l);
      }));
      return;
    }
    OnAccepted(l, std::move(s));
    Accept(l);
  });
}

namespace {

// Needs both ends of the connection to find the account. A client that is already gone or not IPv4
// gets kNoAccount, and the budget is still asked for a place.
ConnectionBudget::Account ClientAccount(tcp::socket& client) {
  error_code ec1, ec2;
  const tcp::endpoint local = client.local_endpoint(ec1), peer = client.remote_endpoint(ec2);
  if (ec1 || ec2 || !peer.address().is_v4()) return ConnectionBudget::kNoAccount;
  return fwhost::ClientAccount(ToSockaddr(local), ToSockaddr(peer));
}

}  // namespace

void Host::Impl::LogRefusal(Listener* l, ConnectionBudget::Outcome why) {
  // One line a second per rule and reason: a flood does not flood the log.
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  {
    std::lock_guard<std::mutex> lk(l->mu);
    // Each reason has its own slot: 500 refusals for one reason within a second give one line,
    // while another reason in that second still gets its own.
    if (l->refusal_logged[why] == now) return;
    l->refusal_logged[why] = now;
  }
  Log("rule " + l->rule.name + ": " + opt.budget->Why(why) + "; client reset");
}

void Host::Impl::OnAccepted(Listener* l, tcp::socket client) {
  {
    std::lock_guard<std::mutex> lk(state_mu);
    if (stopping) {
      ResetSocket(client);
      return;
    }
  }
  const ConnectionBudget::Account account = ClientAccount(client);
  // From here on the place is owed back: each path that drops the client must give it back once,
  // with the same account.
  const ConnectionBudget::Outcome place = opt.budget->Take(l->open, account);
  if (place != ConnectionBudget::kTaken) {
    LogRefusal(l, place);
    ResetSocket(client);
    return;
  }
  if (l->filter && l->filter->state != FilterState::kReady) {
    Log("rule " + l->rule.name + ": the filter has not started; connection refused");
    // Given back directly and not through ConnectionEnded, which would also lower connections, not
    // yet raised for this client.
    opt.budget->Give(l->open, account);
    ResetSocket(client);
    return;
  }
  ++connections;
  // Shared by the timer and connect handlers, so both sockets live until the later of the two has
  // run.
  struct Pending {
    tcp::socket client;
    tcp::socket up;
    asio::steady_timer timer;
    Pending(tcp::socket c, asio::io_context& io) : client(std::move(c)), up(io), timer(io) {}
  };
  auto p = std::make_shared<Pending>(std::move(client), io);
  p->timer.expires_after(std::chrono::milliseconds(opt.connect_timeout_ms));
  // On timeout, closing up makes the pending connect complete with an error, so the clean-up
  // happens in one place, the connect handler. A cancelled timer arrives with ec set and does
  // nothing.
  p->timer.async_wait([p](const error_code& ec) {
    if (!ec) {
      error_code e;
      p->up.close(e);
    }
  });
  p->up.async_connect(ToEndpoint(l->rule.upstream), [this, l, p, account](const error_code& ec) {
    p->timer.cancel();
    if (ec) {
      Log("rule " + l->rule.name + ": upstream " + AddressText(l->rule.upstream) + " not reached (" + ec.message() +
          "); client reset");
      ResetSocket(p->client);
      ConnectionEnded(l, account);
      return;
    }
    bool stop;
    {
      std::lock_guard<std::mutex> lk(state_mu);
      stop = stopping;
    }
    // The stop may have begun while the connect was running, after the check in OnAccepted had
    // passed.
    if (stop) {
      ResetSocket(p->client);
      ResetSocket(p->up);
      ConnectionEnded(l, account);
      return;
    }
    Begin(l, account, std::move(p->client), std::move(p->up));
  });
}

// Sessions are keyed by client address without the port: two connections from one address share a
// record with connections = 2. The listener's mutex is held across the filter call so that two
// first connections cannot attach twice; nothing called from there may lock it again.
std::shared_ptr<SessionRec> Host::Impl::AttachSession(Listener* l, FilterRec* f, const sockaddr_in& client) {
  std::lock_guard<std::mutex> lk(l->mu);
  auto it = l->sessions.find(client.sin_addr.s_addr);
  if (it != l->sessions.end()) {
    ++it->second->connections;
    return it->second;
  }
  auto rec = std::make_shared<SessionRec>();
  rec->key = client.sin_addr.s_addr;
  rec->obj.Attach(ComObject<SessionObj>::Create(next_session++, client, l->rule.user, l->rule.pass_tls));
  rec->obj->Bind(this, l, rec);
  FwxFilterHookEvents hook{};
  // The filter's own events are the default, which the session may narrow or replace through hook.
  hook.dwGlobalEvents = f->mask;
  IFWXSessionFilter* sf = nullptr;
  HRESULT hr = Guard("AttachToSession", [&] { return f->filter->AttachToSession(rec->obj.Get(), &sf, &hook); });
  FWX_CALL("session " + std::to_string(rec->obj->id()) + " -> IFWXFilter::AttachToSession client=" +
           AddressText(client) + " = " + Hex(hr) + " events=" + Hex(hook.dwGlobalEvents));
  if (FAILED(hr) || !sf) {
    // A filter may fail and still have set the pointer; that reference is ours to release.
    if (sf) sf->Release();
    Log("rule " + l->rule.name + ": the filter refused the session of " + AddressText(client) + " (" + Hex(hr) +
        "); connection closed");
    return nullptr;
  }
  rec->filter.Attach(sf);
  rec->mask = hook.dwGlobalEvents;
  rec->connections = 1;
  // Stored only after success, so a refused client is not remembered and its next connection asks
  // the filter again.
  l->sessions[rec->key] = rec;
  return rec;
}

void Host::Impl::ReleaseSession(Listener* l, const std::shared_ptr<SessionRec>& s) {
  if (!s) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(l->mu);
    if (--s->connections == 0) {
      auto it = l->sessions.find(s->key);
      // Erases the entry only if it still is this record, so a newer session under the same key
      // would survive.
      if (it != l->sessions.end() && it->second == s) l->sessions.erase(it);
      last = true;
    }
  }
  if (!last) return;
  // Called without the listener's mutex, so a slow Detach does not block other sessions. A client
  // returning meanwhile gets a new session, as the old one has left the map.
  HRESULT hr = Guard("IFWXSessionFilter::Detach", [&] { return s->filter->Detach(); });
  FWX_CALL("session " + std::to_string(s->obj->id()) + " -> IFWXSessionFilter::Detach = " + Hex(hr));
  s->filter.Reset();
  s->obj.Reset();
}

void Host::Impl::Begin(Listener* l, ConnectionBudget::Account account, tcp::socket client, tcp::socket up) {
  error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  up.set_option(tcp::no_delay(true), ec);
  FilterRec* f = l->filter;
  if (!f) {
    StartRelay(l, account, std::move(client), std::move(up));
    return;
  }
  tcp::endpoint cep = client.remote_endpoint(ec);
  if (ec) {
    ResetSocket(client);
    ResetSocket(up);
    ConnectionEnded(l, account);
    return;
  }
  sockaddr_in caddr = ToSockaddr(cep);
  auto session = AttachSession(l, f, caddr);
  if (!session) {
    ResetSocket(client);
    ResetSocket(up);
    ConnectionEnded(l, account);
    return;
  }
  const bool outbound = l->rule.mode == Mode::kOutbound;
  const DWORD event = outbound ? fwx_Connect_Tcp : fwx_AcceptedConnection;
  // The filter did not ask for this event, so it never sees the connection; the session reference
  // just taken goes back first.
  if (!(session->mask & event)) {
    ReleaseSession(l, session);
    StartRelay(l, account, std::move(client), std::move(up));
    return;
  }
  uint64_t id = next_id++;
  auto core = std::make_shared<ConnCore>(this, l, account, id, session);
  sockaddr_in ext = outbound ? ToSockaddr(up.remote_endpoint(ec)) : caddr;
  // Init takes the internal side first. Outbound, the client is internal; published, the upstream
  // is internal and the client external.
  if (outbound)
    core->Init(std::move(client), std::move(up), ext);
  else
    core->Init(std::move(up), std::move(client), ext);
  {
    // Registered before the filter is called, so that Stop can find and abort the connection even
    // while the event handler runs.
    std::lock_guard<std::mutex> lk(live_mu);
    live[id] = core;
  }
  FwxFirewallEvent ev{};
  ev.EventType = static_cast<FwxFirewallEventType>(event);
  ev.Source = fwxSourceNAT;
  if (outbound) {
    ev.Parameters.Connect.piConnection = core->connection_obj();
    ev.Parameters.Connect.ProtocolGuid = l->rule.protocol;
    ev.Parameters.Connect.DestinationAddress = l->rule.upstream;
  } else {
    ev.Parameters.Accept.piConnectionAccepted = core->connection_obj();
    ev.Parameters.Accept.ProtocolGuid = l->rule.protocol;
    ev.Parameters.Accept.ListeningAddress = l->rule.listen;
  }
  // Each way out below must end the hold with HoldForEvent(false).
  core->HoldForEvent(true);
  HRESULT hr = Guard("FirewallEventHandler", [&] { return session->filter->FirewallEventHandler(&ev); });
  FWX_CALL(core->Tag() + " session " + std::to_string(session->obj->id()) +
           " -> IFWXSessionFilter::FirewallEventHandler event=" + std::to_string(event) +
           " protocol=" + vxl::com::GuidToString(l->rule.protocol) + " client=" + (outbound ? "internal" : "external") +
           " = " + Hex(hr));
  ComPtr<IFWXDataFilter> df = core->data_filter();
  if (FAILED(hr)) {
    Log(core->Tag() + ": the filter failed the connection event (" + Hex(hr) + "); connection closed abortively");
    core->AbortAll();
    core->HoldForEvent(false);
    return;
  }
  if (!df) {  // the filter let the connection go unfiltered
    tcp::socket a(io), b(io);
    if (core->TakeSockets(&a, &b)) {
      ++connections;  // the relay counts it again; Finish of the core gives one back
      // The second place matches the second count: connections goes 1 to 2, Finish of the core
      // brings it back to 1 and RelayDone to 0, each giving one place. Both are taken before the
      // hold ends so that the total cannot touch 0 in between.
      opt.budget->Force(l->open, account);
      core->HoldForEvent(false);
      // a is the internal socket and b the external one; StartRelay gets the client first, so a
      // published rule swaps them.
      StartRelay(l, account, outbound ? std::move(a) : std::move(b), outbound ? std::move(b) : std::move(a));
      return;
    }
    core->AbortAll();
    core->HoldForEvent(false);
    return;
  }
  hr = Guard("SetSockets", [&] {
    return df->SetSockets(core->socket_obj(0), core->socket_obj(1), core->connection_obj(), nullptr);
  });
  FWX_CALL(core->Tag() + " -> IFWXDataFilter::SetSockets internal=" + Ptr(core->socket_obj(0)) +
           " external=" + Ptr(core->socket_obj(1)) + " = " + Hex(hr));
  if (FAILED(hr)) {
    Log(core->Tag() + ": the filter failed SetSockets (" + Hex(hr) + "); connection closed abortively");
    core->AbortAll();
  }
  core->HoldForEvent(false);
}

void Host::Impl::StartRelay(Listener* l, ConnectionBudget::Account account, tcp::socket a, tcp::socket b) {
  uint64_t id = next_id++;
  auto r = std::make_shared<Relay>(this, id, std::move(a), std::move(b), l->rule.recv_size);
  {
    // Entered before Start, because a relay that ends at once must find its listener and account
    // in RelayDone. The relays table holds weak pointers and does not keep a relay alive.
    std::lock_guard<std::mutex> lk(live_mu);
    relays[id] = r;
    relay_listeners[id] = {l, account};
  }
  r->Start();
}

void Host::Impl::RelayDone(uint64_t id) {
  std::lock_guard<std::mutex> lk(live_mu);
  relays.erase(id);
  auto rl = relay_listeners.find(id);
  if (rl != relay_listeners.end()) {
    opt.budget->Give(rl->second.first->open, rl->second.second);
    relay_listeners.erase(rl);
  }
  // Atomic, yet lowered under live_mu: otherwise Stop could test the count, miss this notification
  // and sleep on until its timeout.
  --connections;
  live_cv.notify_all();
}

// The order matters: data filter, objects and session are let go before the count drops, since
// Stop takes a count of 0 as leave to shut the filters down.
void Host::Impl::Finish(const std::shared_ptr<ConnCore>& core) {
  ComPtr<IFWXDataFilter> df = core->TakeDataFilter();
  if (df) {
    HRESULT hr = Guard("IFWXDataFilter::Detach", [&] { return df->Detach(); });
    FWX_CALL(core->Tag() + " -> IFWXDataFilter::Detach = " + Hex(hr));
    df.Reset();
  }
  core->DropObjects();
  ReleaseSession(core->listener(), core->session());
  std::lock_guard<std::mutex> lk(live_mu);
  live.erase(core->id());
  opt.budget->Give(core->listener()->open, core->account());
  --connections;
  live_cv.notify_all();
}

void Host::Impl::Wait() {
  std::unique_lock<std::mutex> lk(state_mu);
  // Waits for the request alone; closing down is left to a call of Stop.
  state_cv.wait(lk, [this] { return stop_requested; });
}

void Host::Impl::RequestStop() {
  std::lock_guard<std::mutex> lk(state_mu);
  stop_requested = true;
  state_cv.notify_all();
}

// Reads the count through an AddRef and Release pair. The host's own reference is included: with
// two held by filters, AddRef returns 4 and the result is 3. It is in firewall_rest as well, so it
// cancels out in WaitForChecks.
ULONG Host::Impl::FirewallHolds() {
  if (!firewall) return 0;
  const ULONG n = firewall->AddRef();
  firewall->Release();
  return n - 1;
}

void Host::Impl::WaitForChecks() {
  const ULONG rest = firewall_rest.load();
  ULONG held = FirewallHolds();
  if (held <= rest) return;
  Log("stop: waiting for " + std::to_string(held - rest) + " filter objects of checks in flight (at most " +
      std::to_string(opt.stop_timeout_ms) + " ms)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.stop_timeout_ms);
  // A reference count signals nothing, so it is polled. With rest 3 and held 5, two objects are
  // awaited, until the count is back at 3 or the time is up.
  while ((held = FirewallHolds()) > rest && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (held > rest)
    Log("stop: " + std::to_string(held - rest) + " filter objects of checks in flight did not end within " +
        std::to_string(opt.stop_timeout_ms) + " ms");
  else
    Log("stop: the checks in flight ended");
}

void Host::Impl::ShutdownFilters() {
  for (auto& f : filters) {
    const std::string name = vxl::com::GuidToString(f->clsid);
    // Only a filter whose FilterInit succeeded gets FilterShutdown; one still pending is just
    // released.
    if (f->filter && f->state == FilterState::kReady) {
      HRESULT hr = Guard("FilterShutdown", [&] { return f->filter->FilterShutdown(); });
      FWX_CALL("-> IFWXFilter::FilterShutdown filter=" + name + " = " + Hex(hr));
    }
    f->state = FilterState::kStopped;
    // Released before DllCanUnloadNow is asked, or the filter object itself would count as alive.
    f->filter.Reset();
    vxl::com::ClassInfo info;
    if (SUCCEEDED(vxl::com::LookupClass(f->clsid, &info)) && !info.inproc_path.empty()) {
      // RTLD_NOLOAD yields a handle only if the module is already loaded, so the question never
      // loads it anew. dlclose below returns just this extra reference, and the answer is only
      // logged.
      if (void* h = dlopen(info.inproc_path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (auto can = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"))) {
          HRESULT hr = can();
          FWX_CALL("-> DllCanUnloadNow module=" + info.inproc_path + " = " + Hex(hr));
          Log("filter " + name + (hr == S_OK ? ": module can unload" : ": module still has objects alive"));
        }
        dlclose(h);
      }
    }
  }
}

void Host::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lk(state_mu);
    // Only the first call does the work; a later one, such as the destructor's after an explicit
    // Stop, returns at once.
    if (stopped) return;
    stopped = true;
    stopping = true;
    stop_requested = true;
    state_cv.notify_all();
  }
  // Joined first so that no FilterInit runs beside the shutdown; one already running is waited
  // for.
  if (loader.joinable()) loader.join();
  // Listeners first, each on its strand.
  for (auto& l : listeners) {
    std::promise<void> closed;
    asio::post(l->acceptor.get_executor(), [&l, &closed] {
      error_code ec;
      l->acceptor.close(ec);
      closed.set_value();
    });
    // After a failed Start no thread runs the io_context, and waiting would never end. Otherwise
    // the wait keeps closed alive until the handler has used it.
    if (!threads.empty()) closed.get_future().wait();
  }
  {
    std::vector<std::shared_ptr<DataReg>> regs;
    {
      std::lock_guard<std::mutex> lk(data_mu);
      regs.swap(data_regs);
    }
    for (auto& r : regs) DropData(r);
  }
  asio::post(io, [this] {
    error_code ec;
    signals.cancel(ec);
  });
  // Every connection is reset; the filters see their operations complete with 995.
  std::vector<std::shared_ptr<ConnCore>> cores;
  std::vector<std::shared_ptr<Relay>> rs;
  {
    std::lock_guard<std::mutex> lk(live_mu);
    // Strong references are collected under the lock and aborted outside it, because Finish and
    // RelayDone lock live_mu themselves.
    for (auto& kv : live) cores.push_back(kv.second);
    for (auto& kv : relays)
      if (auto r = kv.second.lock()) rs.push_back(r);
  }
  for (auto& c : cores) c->AbortAll();
  for (auto& r : rs) r->Abort();
  cores.clear();
  rs.clear();
  {
    std::unique_lock<std::mutex> lk(live_mu);
    if (!live_cv.wait_for(lk, std::chrono::seconds(10), [this] { return connections.load() == 0; }))
      Log("stop: " + std::to_string(connections.load()) + " connections did not end in time");
  }
  // A check running on a thread of its filter (a message or download in the scanning
  // service) outlives its connection: the filters are shut down once it has ended.
  WaitForChecks();
  ShutdownFilters();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  threads.clear();
  for (auto& l : listeners) {
    std::lock_guard<std::mutex> lk(l->mu);
    l->sessions.clear();
  }
  {
    std::lock_guard<std::mutex> lk(live_mu);
    live.clear();
    relays.clear();
  }
  // Dropped only after the I/O threads are joined, and before CoUninitialize, which must follow
  // the release of COM objects.
  firewall.Reset();
  if (com_initialised) CoUninitialize();
  com_initialised = false;
  g_calls.Close();
  Log("stopped");
}

// Each limit is capped by the one above and is at least 1. The defaults 4096, 0, 0 give 4096, 2048
// and 1024; a total of 10 with 50 per rule gives 10, 10 and 5.
std::shared_ptr<ConnectionBudget> MakeBudget(const HostOptions& options) {
  const unsigned total = std::max(1u, options.max_connections);
  const unsigned share = options.max_connections_per_rule ? std::min(options.max_connections_per_rule, total)
                                                          : std::max(1u, total / 2);
  const unsigned account = options.max_connections_per_account
                               ? std::min(options.max_connections_per_account, share)
                               : std::max(1u, share / 2);
  return std::make_shared<ConnectionBudget>(total, share, account);
}

// The Impl must be owned by a shared_ptr, because Start calls shared_from_this.
Host::Host(HostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Host::~Host() { impl_->Stop(); }
bool Host::Start(std::string* error) { return impl_->Start(error); }
void Host::Wait() { impl_->Wait(); }
void Host::RequestStop() { impl_->RequestStop(); }
void Host::Stop() { impl_->Stop(); }

}  // namespace fwhost
