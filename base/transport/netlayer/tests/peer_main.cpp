// A peer process for the transport tests: listens, answers a key exchange
// and echoes encrypted data back, reversed, under the client's key.
//   netlayer_peer <address>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "netlayer/security.h"
#include "netlayer/tli.h"
#include "netlayer/transfer_packets.h"

using namespace QVN;

namespace {

// One Peer serves the acceptor and every connection it takes. A handshake stores the client's
// parsed key in keys_ under its connection, later data packets look it up there, and the entry
// goes when the connection ends. m_ guards the map, as callbacks of different connections can
// overlap.
class Peer : public TLI::AcceptorEvents, public TLI::ConnectionEvents {
 public:
  ~Peer() override {
    for (auto& e : keys_) TRANSFERLIB::Security::FreePublicKey(e.second);
  }
  void OnAccept(TLI::Acceptor*, TLI::Connection* c) override { c->SetEvents(this, nullptr); }

  void OnPacket(TLI::Connection* c, TLI::Packet* frame) override {
    // A frame that yields no packet is ignored and the connection stays open; one that throws in
    // Load or Handle closes it.
    TRANSFERLIB::Packet* p = TRANSFERLIB::CreatePacket(frame->GetData(), frame->GetSize());
    if (!p) return;
    try {
      p->Load();
      Handle(c, p);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "peer: bad packet: %s\n", e.what());
      c->Close();
    }
    p->Release();
  }

  void OnDisconnect(TLI::Connection* c) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = keys_.find(c);
    if (it != keys_.end()) {
      TRANSFERLIB::Security::FreePublicKey(it->second);
      keys_.erase(it);
    }
  }

 private:
  void Handle(TLI::Connection* c, TRANSFERLIB::Packet* p) {
    using namespace TRANSFERLIB;
    if (auto* hs = dynamic_cast<HandshakeRequestPacket*>(p)) {
      PublicKey* key = nullptr;
      if (Security::ParsePublicKey(hs->GetPublicKey(), &key) != 0) {
        c->Close();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        keys_[c] = key;
      }
      HandshakeResponsePacket* r = new HandshakeResponsePacket(hs->GetSequence(), "peer",
                                                               security_.GetPublicKey());
      r->Save();
      c->Send(r);
      r->Release();
    } else if (auto* d = dynamic_cast<SimpleDataPacket*>(p)) {
      if (d->GetName() == "close") {
        c->Close();
        return;
      }
      std::string plain, cipher;
      PublicKey* key;
      {
        std::lock_guard<std::mutex> lock(m_);
        // Stays null for a client that sent no handshake; Encrypt then returns an error and the
        // connection is closed.
        key = keys_.count(c) ? keys_[c] : nullptr;
      }
      // Decrypt uses the peer's own key and must succeed before Encrypt runs. A plain text of
      // "abc" goes back as "cba".
      if (security_.Decrypt(d->GetFragment(), plain) != 0 ||
          security_.Encrypt(std::string(plain.rbegin(), plain.rend()), cipher, key) != 0) {
        c->Close();
        return;
      }
      DataResponsePacket* r = new DataResponsePacket(d->GetSequence(), d->GetContext(), "echo",
                                                     cipher, true, (std::uint32_t)cipher.size(), 0);
      r->Save();
      c->Send(r);
      r->Release();
    }
  }

  TRANSFERLIB::Security security_;
  std::mutex m_;
  std::map<TLI::Connection*, TRANSFERLIB::PublicKey*> keys_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: netlayer_peer <address>\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the factory is fetched, so that threads started later inherit the mask and the
  // signal is left for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  TLI::Factory* factory = GetQVNTLIFactory();
  int result = 1;
  {
    // The inner block destroys the peer before the factory is released; the acceptor, which calls
    // into the peer, is released earlier still.
    Peer peer;
    TLI::Acceptor* acceptor = nullptr;
    if (factory->CreateAcceptor(&peer, &acceptor) == 0) {
      const std::uint32_t r = acceptor->Listen(argv[1]);
      if (r == 0) {
        std::printf("LISTENING %s\n", argv[1]);
        // Stdout is fully buffered on a pipe; without the flush a parent process waiting for this
        // line would not see it.
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        result = 0;
      } else {
        std::fprintf(stderr, "peer: listen on %s failed: %u\n", argv[1], r);
      }
      acceptor->Release();
    }
  }
  factory->Release();
  return result;
}
