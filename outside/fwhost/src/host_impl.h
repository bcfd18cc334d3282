// The host's inside: its listeners and filters, the live connections and relays, the
// FTP data registrations and the stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "addresses.h"
#include "aliases.h"
#include "budget.h"
#include "filter_rec.h"
#include "firewall/fwx.h"
#include "firewall_obj.h"
#include "host.h"
#include "listener.h"

namespace fwhost {

class ConnCore;
class Relay;
struct DataReg;
struct SessionRec;

class Host::Impl : public std::enable_shared_from_this<Host::Impl> {
 public:
  explicit Impl(HostOptions o) : opt(std::move(o)), work(asio::make_work_guard(io)), signals(io) {
    if (!opt.budget) opt.budget = MakeBudget(opt);
  }

  bool Start(std::string* error);
  void Wait();
  void RequestStop();
  void Stop();

  void OnAccepted(Listener* l, tcp::socket client);
  void LogRefusal(Listener* l, ConnectionBudget::Outcome why);
  void Begin(Listener* l, ConnectionBudget::Account account, tcp::socket client, tcp::socket upstream);
  void StartRelay(Listener* l, ConnectionBudget::Account account, tcp::socket a, tcp::socket b);
  std::shared_ptr<SessionRec> AttachSession(Listener* l, FilterRec* f, const sockaddr_in& client);
  void ReleaseSession(Listener* l, const std::shared_ptr<SessionRec>& s);
  void Finish(const std::shared_ptr<ConnCore>& core);
  void RelayDone(uint64_t id);
  void ConnectionEnded(Listener* l, ConnectionBudget::Account account) {
    std::lock_guard<std::mutex> lk(live_mu);
    --connections;
    opt.budget->Give(l->open, account);
    live_cv.notify_all();
  }
  void Accept(Listener* l);
  // FTP data connections: a listener per registration; the announcing 227 or
  // PORT is rewritten to it as it leaves toward the peer.
  HRESULT RegisterData(Listener* l, const std::weak_ptr<SessionRec>& rec, uint64_t session, FwxFirewallEventType type,
                       const sockaddr_in& target, IClassFactory* factory);
  ComPtr<IFWXIOBuffer> RewriteOutgoing(uint64_t session, IFWXIOBuffer* buffer);
  void OnDataAccepted(const std::shared_ptr<DataReg>& reg, tcp::socket peer);
  void DropData(const std::shared_ptr<DataReg>& reg);
  void LoaderLoop();
  bool LoadFilterList();
  void ShutdownFilters();
  // The references the filters hold on the firewall object (the probe's own left out).
  ULONG FirewallHolds();
  // Waits, at most stop_timeout_ms, until the filters hold the firewall object no more
  // than they did once started: their data filters of checks still in flight keep it
  // until those checks end.
  void WaitForChecks();

  HostOptions opt;
  // This host's own addresses (its interfaces'), read at the start.
  std::vector<std::string> own_addresses = ReadOwnAddresses();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::signal_set signals;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<FilterRec>> filters;
  std::vector<std::unique_ptr<Listener>> listeners;
  ComPtr<FirewallObj> firewall;
  // What the started filters hold of it at rest (measured after each FilterInit).
  std::atomic<ULONG> firewall_rest{1};

  std::mutex live_mu;
  std::condition_variable live_cv;
  std::map<uint64_t, std::shared_ptr<ConnCore>> live;
  std::map<uint64_t, std::weak_ptr<Relay>> relays;
  std::map<uint64_t, std::pair<Listener*, ConnectionBudget::Account>> relay_listeners;
  std::atomic<uint64_t> next_id{1};
  std::atomic<uint64_t> next_session{1};
  std::atomic<unsigned> connections{0};

  std::mutex data_mu;
  std::vector<std::shared_ptr<DataReg>> data_regs;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool stop_requested = false;
  bool stopping = false;
  bool stopped = false;
  std::thread loader;
  bool com_initialised = false;
};

}  // namespace fwhost
