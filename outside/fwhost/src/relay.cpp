/*
 * Copies bytes between two sockets with one loop per direction, each with its own buffer. Pump
 * reads, OnRead writes what came, and the next read starts only after that write ended, so a slow
 * receiver holds back its sender. The handlers run on one strand, which guards done_ and eofs_,
 * and each holds a shared_ptr that keeps the relay alive.
 */
#include "relay.h"

#include "host_impl.h"
#include "reset_socket.h"

namespace fwhost {

Relay::Relay(Host::Impl* host, uint64_t id, tcp::socket a, tcp::socket b, size_t size)
    : host_(host), id_(id), strand_(asio::make_strand(host->io)) {
  s_[0] = std::make_unique<tcp::socket>(std::move(a));
  s_[1] = std::make_unique<tcp::socket>(std::move(b));
  buf_[0].resize(size);
  buf_[1].resize(size);
}

void Relay::Start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->Pump(0);
    self->Pump(1);
  });
}

void Relay::Abort() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->Reset(); });
}

void Relay::Pump(int from) {
  if (done_) return;
  s_[from]->async_read_some(asio::buffer(buf_[from]),
                            asio::bind_executor(strand_, [self = shared_from_this(), from](const error_code& ec,
                                                                                           size_t n) {
                              self->OnRead(from, ec, n);
                            }));
}

void Relay::OnRead(int from, const error_code& ec, size_t n) {
  if (done_) return;
  int to = 1 - from;
  if (ec == asio::error::eof) {
    error_code e;
    // Only this direction ends here; the other goes on until its own EOF makes eofs_ 2.
    s_[to]->shutdown(tcp::socket::shutdown_send, e);
    if (++eofs_ == 2) End(false);
    return;
  }
  if (ec) {
    Reset();
    return;
  }
  asio::async_write(*s_[to], asio::buffer(buf_[from].data(), n),
                    asio::bind_executor(strand_, [self = shared_from_this(), from](const error_code& e, size_t) {
                      if (e)
                        self->Reset();
                      else
                        self->Pump(from);
                    }));
}

void Relay::End(bool reset) {
  if (done_) return;
  // Set before the closes, because they make pending operations complete with errors whose
  // handlers would otherwise end the relay again.
  done_ = true;
  error_code e;
  for (auto& s : s_) {
    if (reset) {
      ResetSocket(*s);
    } else {
      s->close(e);
    }
  }
  host_->RelayDone(id_);
}

}  // namespace fwhost
