// One filtered connection: its two sockets (internal and external), what the
// data filter posted on them, and the COM objects the filter sees.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <netinet/in.h>

#include "aliases.h"
#include "budget.h"
#include "firewall/fwx.h"
#include "host.h"
#include "io_buffer.h"

namespace fwhost {

struct Listener;
struct SessionRec;
class SocketObj;
class ConnectionObj;

struct Op {
  ComPtr<IoBuffer> read_buffer;    // receives
  ComPtr<IFWXIOBuffer> write_buffer;  // sends
  ComPtr<IFWXIOCompletion> completion;
  ULONG_PTR tag = 0;
};

// "internal" or "external".
const char* SideName(int s);

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  struct Side {
    explicit Side(asio::io_context& io) : sock(io), strand(asio::make_strand(io)), linger(io) {}
    tcp::socket sock;
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer linger;
    // Under the core's mutex.
    bool closed = false;
    bool abortive = false;
    bool reset = false;
    std::deque<Op> reads;
    std::deque<Op> writes;
    // Only on the side's strand.
    bool reading = false;
    bool writing = false;
    bool read_abandoned = false;  // the read in flight was given back at a graceful close
    bool fin_sent = false;
    bool drain_done = false;
    bool fd_closed = false;
    ComPtr<IoBuffer> drain;
  };

  ConnCore(Host::Impl* host, Listener* l, ConnectionBudget::Account account, uint64_t id,
           std::shared_ptr<SessionRec> session);
  ~ConnCore();

  void Init(tcp::socket internal, tcp::socket external, const sockaddr_in& external_peer);
  uint64_t id() const { return id_; }
  Listener* listener() const { return listener_; }
  ConnectionBudget::Account account() const { return account_; }
  const std::shared_ptr<SessionRec>& session() const { return session_; }
  IFWXSocket* socket_obj(int s) const;
  IFWXConnection* connection_obj() const;
  const sockaddr_in& external_peer() const { return external_peer_; }
  std::string Tag() const { return "conn " + std::to_string(id_); }

  HRESULT Recv(int s, IFWXIOBuffer* buffer, IFWXIOCompletion* c, ULONG_PTR tag);
  HRESULT Send(int s, IFWXIOBuffer* buffer, IFWXIOCompletion* c, ULONG_PTR tag);
  HRESULT Close(int s, BOOL abortive);
  void AbortAll();
  HRESULT AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority prio);
  ComPtr<IFWXDataFilter> data_filter();
  ComPtr<IFWXDataFilter> TakeDataFilter();
  // Hands the sockets over (for a plain relay) when no data filter was attached.
  bool TakeSockets(tcp::socket* internal, tcp::socket* external);
  void DropObjects();
  // The event is being raised (no Detach until it returns).
  void HoldForEvent(bool hold);

 private:
  void PumpReads(int s);
  void OnRead(int s, ComPtr<IoBuffer> b, const error_code& ec, size_t n);
  void PumpWrites(int s);
  void OnWrite(int s, const error_code& ec);
  void DoClose(int s);
  void SendFin(int s);
  void StartDrain(int s);
  void CloseFd(int s);
  void Deliver(int s, const char* what, Op& op, BOOL ok, DWORD err, IFWXIOBuffer* buffer);
  void DonePending(size_t n = 1);
  bool CanFinishLocked();
  void PostFinish();

  Host::Impl* host_;
  Listener* listener_;
  ConnectionBudget::Account account_;
  uint64_t id_;
  std::shared_ptr<SessionRec> session_;
  std::mutex mu_;
  Side sides_[2];
  size_t pending_ = 0;
  bool finished_ = false;
  bool holding_ = false;
  ComPtr<IFWXDataFilter> df_;
  sockaddr_in external_peer_{};
  ComPtr<SocketObj> socket_objs_[2];
  ComPtr<ConnectionObj> conn_obj_;
};

}  // namespace fwhost
