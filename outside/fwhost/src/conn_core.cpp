/*
 * Runs the asynchronous receives, sends and closes of a connection with two sockets. Recv and Send
 * queue an Op under mu_ and post a pump to the side's strand; the pump starts one socket operation
 * per direction, and its handler pops the front Op, pumps again and calls Deliver. pending_ counts
 * each Op from queueing until its completion has returned. When both sides are closed, pending_ is
 * zero and no event holds the core, Host::Impl::Finish is posted once.
 */
#include "conn_core.h"

#include <algorithm>
#include <chrono>

#include "connection_obj.h"
#include "guard.h"
#include "host_calls.h"
#include "host_impl.h"
#include "listener.h"
#include "log.h"
#include "reset_socket.h"
#include "session_obj.h"
#include "socket_obj.h"
#include "win_code.h"

namespace fwhost {

const char* SideName(int s) { return s == 0 ? "internal" : "external"; }

ConnCore::ConnCore(Host::Impl* host, Listener* l, ConnectionBudget::Account account, uint64_t id,
                   std::shared_ptr<SessionRec> session)
    : host_(host),
      listener_(l),
      account_(account),
      id_(id),
      session_(std::move(session)),
      sides_{Side(host->io), Side(host->io)} {}

ConnCore::~ConnCore() = default;

void ConnCore::AbortAll() {
  Close(0, TRUE);
  Close(1, TRUE);
}

ComPtr<IFWXDataFilter> ConnCore::data_filter() {
  std::lock_guard<std::mutex> lk(mu_);
  return df_;
}

ComPtr<IFWXDataFilter> ConnCore::TakeDataFilter() {
  std::lock_guard<std::mutex> lk(mu_);
  // The local copy keeps a reference while df_ is cleared, so the filter's last release cannot
  // happen under mu_.
  ComPtr<IFWXDataFilter> d = df_;
  df_.Reset();
  return d;
}

bool ConnCore::TakeSockets(tcp::socket* internal, tcp::socket* external) {
  std::lock_guard<std::mutex> lk(mu_);
  // Sockets can leave only while nothing is queued or in flight on them and no side has been
  // closed.
  if (df_ || pending_ || sides_[0].closed || sides_[1].closed) return false;
  sides_[0].closed = sides_[1].closed = true;
  *internal = std::move(sides_[0].sock);
  *external = std::move(sides_[1].sock);
  // The moved-from sockets must not be touched again; with fd_closed set, the pumps and the close
  // path skip them.
  sides_[0].fd_closed = sides_[1].fd_closed = true;
  return true;
}

void ConnCore::HoldForEvent(bool hold) {
  bool fin = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    holding_ = hold;
    // Closes made during the event could not finish the core while holding_ was set, so the check
    // is repeated when the hold ends.
    fin = !hold && CanFinishLocked();
  }
  if (fin) PostFinish();
}

// The caller must hold mu_. It returns true at most once, because it sets finished_, and the
// caller that gets true must call PostFinish after unlocking.
bool ConnCore::CanFinishLocked() {
  if (finished_ || holding_ || pending_ || !sides_[0].closed || !sides_[1].closed) return false;
  finished_ = true;
  return true;
}

void ConnCore::Init(tcp::socket internal, tcp::socket external, const sockaddr_in& external_peer) {
  sides_[0].sock = std::move(internal);
  sides_[1].sock = std::move(external);
  external_peer_ = external_peer;
  // shared_from_this works only once a shared_ptr owns the core, so these objects are made here
  // and not in the constructor.
  auto self = shared_from_this();
  for (int s = 0; s < 2; ++s) socket_objs_[s].Attach(ComObject<SocketObj>::Create(self, s));
  conn_obj_.Attach(ComObject<ConnectionObj>::Create(self));
}

IFWXSocket* ConnCore::socket_obj(int s) const { return socket_objs_[s].Get(); }
IFWXConnection* ConnCore::connection_obj() const { return conn_obj_.Get(); }

// ConnectionObj holds a shared_ptr to this core and the core holds the object, a reference cycle
// that keeps both alive until it is broken here.
void ConnCore::DropObjects() {
  for (auto& o : socket_objs_) o.Reset();
  conn_obj_.Reset();
}

HRESULT ConnCore::AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority) {
  if (!df) return E_POINTER;
  std::lock_guard<std::mutex> lk(mu_);
  if (df_) return E_UNEXPECTED;  // one data filter a connection
  if (finished_) return E_ABORT;
  df_ = ComPtr<IFWXDataFilter>(df);
  return S_OK;
}

HRESULT ConnCore::Recv(int s, IFWXIOBuffer* buffer, IFWXIOCompletion* c, ULONG_PTR tag) {
  if (!c) return E_POINTER;
  ComPtr<IoBuffer> b;
  if (buffer) {
    // A caller's buffer must be the host's own IoBuffer, since PrepareRead and FinishRead are
    // needed later; another implementation or a zero capacity is refused. A null buffer gets a new
    // one of the rule's recv_size.
    if (FAILED(buffer->QueryInterface(kIoBufferImpl, b.PutVoid())) || b->capacity() == 0) return E_INVALIDARG;
  } else {
    b = IoBuffer::New(listener_->rule.recv_size);
    if (!b) return E_OUTOFMEMORY;
  }
  Side& sd = sides_[s];
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.reset) return FWX_E_CONNECTION_RESET;
    if (sd.closed) return FWX_E_CONNECTION_ABORTED;
    sd.reads.push_back(Op{b, {}, ComPtr<IFWXIOCompletion>(c), tag});
    // Raised in the same locked step as the queueing, so a Close on another thread cannot see the
    // Op without its count and finish too early.
    ++pending_;
  }
  asio::post(sd.strand, [self = shared_from_this(), s] { self->PumpReads(s); });
  return S_OK;
}

void ConnCore::PumpReads(int s) {
  Side& sd = sides_[s];
  ComPtr<IoBuffer> b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // One read runs at a time; further receives wait in the queue until OnRead pumps again.
    if (sd.reading || sd.reads.empty() || sd.closed || sd.fd_closed) return;
    b = sd.reads.front().read_buffer;
    sd.reading = true;
  }
  BYTE* p = b->PrepareRead();
  // The handler holds its own reference to the buffer, which keeps the memory valid even if a
  // graceful close has already given the Op back.
  sd.sock.async_read_some(asio::buffer(p, b->capacity()),
                          asio::bind_executor(sd.strand, [self = shared_from_this(), s, b](const error_code& ec,
                                                                                           size_t n) {
                            self->OnRead(s, b, ec, n);
                          }));
}

void ConnCore::OnRead(int s, ComPtr<IoBuffer> b, const error_code& ec, size_t n) {
  Side& sd = sides_[s];
  sd.reading = false;
  // The Op of an abandoned read was completed by DoClose, or never existed for a drain read, so
  // nothing is popped here. Data restarts the drain; end of stream or an error ends it. If our FIN
  // is still waiting behind queued writes, drain_done tells SendFin to close at once.
  if (sd.read_abandoned) {  // draining after a graceful close
    sd.read_abandoned = false;
    if (!ec && n > 0 && !sd.fd_closed) {
      StartDrain(s);
    } else {
      sd.drain_done = true;
      if (sd.fin_sent) CloseFd(s);
    }
    return;
  }
  Op op;
  BOOL ok = TRUE;
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    op = std::move(sd.reads.front());
    sd.reads.pop_front();
    if (!ec) {
      b->FinishRead(n);
    } else if (ec == asio::error::eof) {
      // End of stream is reported as a successful receive of zero bytes, not as an error.
      b->FinishRead(0);  // the peer closed its side
    } else {
      b->FinishRead(0);
      ok = FALSE;
      // An abort that follows our own close is not a broken connection, so it does not set reset;
      // other errors do, and later calls then get FWX_E_CONNECTION_RESET.
      err = (sd.closed && ec == asio::error::operation_aborted) ? FWX_ERROR_OPERATION_ABORTED : WinCode(ec);
      if (err != FWX_ERROR_OPERATION_ABORTED) sd.reset = true;
    }
  }
  PumpReads(s);
  Deliver(s, "Recv", op, ok, err, b.Get());
}

HRESULT ConnCore::Send(int s, IFWXIOBuffer* given, IFWXIOCompletion* c, ULONG_PTR tag) {
  if (!given || !c) return E_POINTER;
  ComPtr<IFWXIOBuffer> rewritten;
  // Must come before queueing: an FTP address in the data may have to be replaced. An empty result
  // means the given buffer goes out unchanged; otherwise the completion later carries the
  // rewritten buffer.
  if (session_ && session_->obj) rewritten = host_->RewriteOutgoing(session_->obj->id(), given);
  IFWXIOBuffer* buffer = rewritten ? rewritten.Get() : given;
  Side& sd = sides_[s];
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.reset) return FWX_E_CONNECTION_RESET;
    if (sd.closed) return FWX_E_CONNECTION_ABORTED;
    sd.writes.push_back(Op{{}, ComPtr<IFWXIOBuffer>(buffer), ComPtr<IFWXIOCompletion>(c), tag});
    ++pending_;
  }
  asio::post(sd.strand, [self = shared_from_this(), s] { self->PumpWrites(s); });
  return S_OK;
}

void ConnCore::PumpWrites(int s) {
  Side& sd = sides_[s];
  ComPtr<IFWXIOBuffer> b;
  bool fin = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.writing || sd.fd_closed) return;
    if (sd.writes.empty()) {
      // An empty queue on a gracefully closed side means all accepted data has been handled, which
      // is the moment for the FIN.
      fin = sd.closed && !sd.abortive && !sd.fin_sent;
    } else {
      b = sd.writes.front().write_buffer;
      sd.writing = true;
    }
  }
  if (!b) {
    if (fin) SendFin(s);
    return;
  }
  BYTE* p = nullptr;
  DWORD n = 0;
  if (FAILED(b->GetBufferAndSize(&p, &n)) || (!p && n)) {
    // An unreadable buffer takes the same route as a failed socket write, so its Op is still
    // popped and completed. Posting avoids recursion between PumpWrites and OnWrite.
    asio::post(sd.strand, [self = shared_from_this(), s] { self->OnWrite(s, asio::error::invalid_argument); });
    return;
  }
  asio::async_write(sd.sock, asio::buffer(p, n),
                    asio::bind_executor(sd.strand, [self = shared_from_this(), s, b](const error_code& ec, size_t) {
                      self->OnWrite(s, ec);
                    }));
}

void ConnCore::OnWrite(int s, const error_code& ec) {
  Side& sd = sides_[s];
  sd.writing = false;
  Op op;
  std::deque<Op> failed;
  BOOL ok = ec ? FALSE : TRUE;
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    op = std::move(sd.writes.front());
    sd.writes.pop_front();
    if (ec) {
      err = (sd.closed && ec == asio::error::operation_aborted) ? FWX_ERROR_OPERATION_ABORTED : WinCode(ec);
      if (err != FWX_ERROR_OPERATION_ABORTED) {
        sd.reset = true;
        // With three writes queued and the first failing, the first is popped and the other two
        // move to failed. All three then complete in order with the same error, each lowering
        // pending_ by one.
        failed.swap(sd.writes);  // nothing more goes out on a broken connection
      }
    }
  }
  PumpWrites(s);
  Deliver(s, "Send", op, ok, err, op.write_buffer.Get());
  for (auto& f : failed) Deliver(s, "Send", f, FALSE, err, f.write_buffer.Get());
}

HRESULT ConnCore::Close(int s, BOOL abortive) {
  Side& sd = sides_[s];
  bool fin = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Repeating a close does nothing, except that an abortive close may still override a graceful
    // one. A graceful close after an abortive one is ignored.
    if (sd.closed && (sd.abortive || !abortive)) return S_OK;
    sd.closed = true;
    sd.abortive = abortive != FALSE;
    fin = CanFinishLocked();
  }
  asio::post(sd.strand, [self = shared_from_this(), s] { self->DoClose(s); });
  if (fin) PostFinish();
  return S_OK;
}

void ConnCore::DoClose(int s) {
  Side& sd = sides_[s];
  std::deque<Op> cancelled;
  bool abortive;
  {
    std::lock_guard<std::mutex> lk(mu_);
    abortive = sd.abortive;
    // Receives not yet started are cancelled; a started one too, unless the
    // close is abortive (then the socket's close cancels it).
    size_t keep_reads = (sd.reading && !sd.read_abandoned && abortive) ? 1 : 0;
    // Taken from the back so that an operation in flight stays at the front, where OnRead or
    // OnWrite will pop it.
    while (sd.reads.size() > keep_reads) {
      cancelled.push_back(std::move(sd.reads.back()));
      sd.reads.pop_back();
    }
    if (!abortive && sd.reading && !sd.read_abandoned && keep_reads == 0) sd.read_abandoned = true;
    if (abortive) {
      size_t keep_writes = sd.writing ? 1 : 0;
      while (sd.writes.size() > keep_writes) {
        cancelled.push_back(std::move(sd.writes.back()));
        sd.writes.pop_back();
      }
    }
  }
  if (abortive) {
    if (!sd.fd_closed) {
      sd.fd_closed = true;
      sd.linger.cancel();
      // fd_closed is already set, so a pump that runs later starts nothing on this socket. An Op
      // in flight still completes through its handler.
      ResetSocket(sd.sock);
    }
  } else {
    PumpWrites(s);  // what is queued goes out, then FIN
  }
  // Newest last in the queue: hand them back oldest first.
  for (auto it = cancelled.rbegin(); it != cancelled.rend(); ++it)
    Deliver(s, it->write_buffer ? "Send" : "Recv", *it, FALSE, FWX_ERROR_OPERATION_ABORTED,
            it->write_buffer ? it->write_buffer.Get() : nullptr);
}

void ConnCore::SendFin(int s) {
  Side& sd = sides_[s];
  if (sd.fin_sent || sd.fd_closed) return;
  sd.fin_sent = true;
  error_code ec;
  sd.sock.shutdown(tcp::socket::shutdown_send, ec);
  // The peer's end was already seen while writes were going out, so there is nothing left to wait
  // for.
  if (sd.drain_done) {
    CloseFd(s);
    return;
  }
  if (!sd.reading) StartDrain(s);
  // Limits the wait for a peer that never closes. Cancelling the timer runs the handler with an
  // error, which it ignores.
  sd.linger.expires_after(std::chrono::milliseconds(host_->opt.linger_ms));
  sd.linger.async_wait(asio::bind_executor(sd.strand, [self = shared_from_this(), s](const error_code& e) {
    if (!e) self->CloseFd(s);
  }));
}

// Reads and drops what the peer still sends after our FIN, so that closing the
// socket does not turn into a reset; ends at the peer's FIN or the linger time.
void ConnCore::StartDrain(int s) {
  Side& sd = sides_[s];
  if (sd.fd_closed) return;
  if (!sd.drain) sd.drain = IoBuffer::New(std::min<size_t>(listener_->rule.recv_size, 16384));
  ComPtr<IoBuffer> b = sd.drain;
  sd.reading = true;
  // Both flags are set so that no receive starts beside the drain and OnRead takes its drain
  // branch instead of popping from reads. The drain buffer is kept and reused; with a recv_size of
  // 65536 it holds 16384 bytes.
  sd.read_abandoned = true;
  BYTE* p = b->PrepareRead();
  sd.sock.async_read_some(asio::buffer(p, b->capacity()),
                          asio::bind_executor(sd.strand, [self = shared_from_this(), s, b](const error_code& ec,
                                                                                           size_t n) {
                            self->OnRead(s, b, ec, n);
                          }));
}

void ConnCore::CloseFd(int s) {
  Side& sd = sides_[s];
  if (sd.fd_closed) return;
  sd.fd_closed = true;
  sd.linger.cancel();
  error_code ec;
  sd.sock.close(ec);
}

// Called without mu_ held, because the filter may call Recv, Send or Close from inside its
// completion and those lock it.
void ConnCore::Deliver(int s, const char* what, Op& op, BOOL ok, DWORD err, IFWXIOBuffer* buffer) {
  sockaddr_in ext = external_peer_;
  IFWXIOCompletion* c = op.completion.Get();
  HRESULT hr = Guard("CompleteAsyncIO", [&] {
    return c->CompleteAsyncIO(ok, err, buffer, op.tag, reinterpret_cast<PSOCKADDR>(&ext), sizeof ext);
  });
  if (g_calls.enabled()) {
    BYTE* p = nullptr;
    DWORD n = 0;
    if (buffer) buffer->GetBufferAndSize(&p, &n);
    g_calls.Write(Tag() + " -> IFWXIOCompletion::CompleteAsyncIO " + what + "(" + SideName(s) + ") success=" +
                  std::to_string(ok) + " error=" + std::to_string(err) + " buffer=" + Ptr(buffer) +
                  " bytes=" + std::to_string(n) + " tag=" + std::to_string(op.tag) + " = " + Hex(hr));
  }
  // The filter's references go before the count drops, so Finish cannot be posted on account of
  // this Op while it still holds them.
  op.completion.Reset();
  op.read_buffer.Reset();
  op.write_buffer.Reset();
  if (FAILED(hr)) {
    Log(Tag() + ": the filter failed a completion (" + Hex(hr) + "); the connection is closed abortively");
    // This Op is still counted, so AbortAll cannot finish the core here; DonePending below makes
    // that check.
    AbortAll();
  }
  DonePending();
}

void ConnCore::DonePending(size_t n) {
  bool fin;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_ -= n;
    fin = CanFinishLocked();
  }
  if (fin) PostFinish();
}

void ConnCore::PostFinish() {
  // Posted rather than called, so Finish does not run inside a filter's own call to Close. The
  // captured pointer keeps the core alive until then.
  asio::post(host_->io, [self = shared_from_this()] { self->host_->Finish(self); });
}

}  // namespace fwhost
