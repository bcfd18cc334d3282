#include "rpc/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "frame.h"
#include "internal.h"
#include "win/endpoints.h"
#include "win/runtime_root.h"

namespace vxl {
namespace rpc {

namespace {

// Replies held back for the next request's, at most.
constexpr size_t kHeldReplies = 64 * 1024;

// Whether a whole header of the connection's next request has come already.
bool NextRequestWaiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n >= static_cast<int>(frame::kHeaderSize);
}

struct Registered {
  Interface iface;
  std::vector<Procedure> procedures;
  Rundown rundown;
};

// The context handles of one connection.
class ContextTable : public ContextSink {
 public:
  void SetCurrent(const Registered* r) { current_ = r; }

  bool Lookup(uint64_t id, void** object) override {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    *object = it->second.object;
    return true;
  }

  uint64_t Bind(uint64_t old_id, void* object) override {
    if (old_id) {
      auto it = entries_.find(old_id);
      if (it != entries_.end()) {
        if (object == it->second.object) return old_id;
        entries_.erase(it);
      }
    }
    if (!object) return 0;
    uint64_t id = next_++;
    entries_[id] = Entry{object, current_};
    return id;
  }

  // Runs the rundown routine of every handle still held.
  void RunDown() {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& kv : entries) {
      const Registered* r = kv.second.owner;
      if (r && r->rundown) {
        try {
          r->rundown(kv.second.object);
        } catch (...) {
        }
      }
    }
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    void* object;
    const Registered* owner;
  };
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  const Registered* current_ = nullptr;
};

}  // namespace

struct Server::Impl {
  std::mutex mu;
  std::list<Registered> interfaces;  // stable addresses for the context tables

  struct Listener {
    int fd = -1;
    std::string protseq;
    std::string endpoint;
    std::string path;  // Unix sockets
    bool local = true;
    std::thread thread;
  };
  std::list<Listener> listeners;

  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::list<Conn> conns;
  uint64_t next_conn = 1;
  bool stopping = false;
  std::vector<std::string> map_files;

  const Registered* Find(const Uuid& uuid, uint16_t major, uint16_t minor, bool* version_ok) {
    std::lock_guard<std::mutex> lk(mu);
    *version_ok = false;
    for (auto& r : interfaces) {
      if (r.iface.uuid != uuid) continue;
      if (r.iface.major == major && minor <= r.iface.minor) {
        *version_ok = true;
        return &r;
      }
    }
    return nullptr;
  }

  // One request frame (header parsed, body read) into the reply frame.
  std::vector<uint8_t> Dispatch(const frame::Header& h, const uint8_t* body, ContextTable* contexts,
                                const CallInfo& call) {
    frame::RequestPrefix p;
    if (frame::ParseRequestPrefix(body, h.length, &p) != RPC_S_OK)
      return frame::MakeFault(h.call_id, RPC_X_BAD_STUB_DATA);
    bool version_ok = false;
    const Registered* r = Find(p.uuid, p.major, p.minor, &version_ok);
    if (!r) return frame::MakeFault(h.call_id, RPC_S_UNKNOWN_IF);
    if (p.procnum >= r->procedures.size() || !r->procedures[p.procnum])
      return frame::MakeFault(h.call_id, RPC_S_PROCNUM_OUT_OF_RANGE);
    contexts->SetCurrent(r);
    Coder request(Pass::kRequestRead, body + frame::kRequestPrefix, h.length - frame::kRequestPrefix,
                  contexts);
    std::vector<uint8_t> results;
    Coder reply(Pass::kReplyWrite, &results, contexts);
    RPC_STATUS st;
    try {
      st = r->procedures[p.procnum](call, request, reply);
    } catch (...) {
      st = RPC_S_CALL_FAILED;
    }
    if (st != RPC_S_OK) return frame::MakeFault(h.call_id, st);
    if (results.size() > MaxFrameSize()) return frame::MakeFault(h.call_id, RPC_X_BAD_STUB_DATA);
    return frame::MakeReply(h.call_id, results);
  }

  void Serve(Conn* c, bool local) {
    ContextTable contexts;
    CallInfo call;
    call.local_socket = local;
    call.connection = c->id;
    bool allowed = true;
    if (local) {
      uint32_t uid = 0;
      allowed = frame::PeerUid(c->fd, &uid) && PeerUidAllowed(uid);
      call.peer_uid = uid;
    }
    frame::BodyMapping mapping;  // the caller's memory file, while it sends the same
    // Replies held back while the connection's next request had already come (the
    // second of a pair, a call after a posted one): they go out with its reply, in
    // one write, so the caller wakes once for them.
    std::vector<uint8_t> held;
    auto flush = [&]() {
      const bool ok = held.empty() || frame::WriteAll(c->fd, held.data(), held.size());
      held.clear();
      return ok;
    };
    for (;;) {
      uint8_t hb[frame::kHeaderSize];
      // Over a Unix socket a request may bring the memory file that holds its body.
      int passed = -1;
      if ((local ? frame::ReadWithDescriptor(c->fd, hb, sizeof hb, &passed)
                 : frame::ReadAll(c->fd, hb, sizeof hb, -1)) != 1) {
        if (passed >= 0) ::close(passed);
        break;
      }
      frame::Header h;
      RPC_STATUS st = frame::ParseHeader(hb, MaxFrameSize(), &h);
      if (st == RPC_S_OK && h.type != frame::kRequest) st = RPC_X_BAD_STUB_DATA;
      const bool in_memory = st == RPC_S_OK && (h.flags & frame::kBodyInMemory);
      if (!in_memory && passed >= 0) {
        ::close(passed);  // a descriptor no request asked for
        passed = -1;
      }
      if (st != RPC_S_OK) {
        // Refused unread: the stream cannot be followed any further.
        std::vector<uint8_t> f = frame::MakeFault(h.call_id, st);
        held.insert(held.end(), f.begin(), f.end());
        break;
      }
      if (!allowed) {
        // A caller of a foreign account: its call fails, nothing of it is read
        // beyond a small body, and the connection ends.
        if (passed >= 0) ::close(passed);
        if (!in_memory && h.length <= 65536) {
          std::vector<uint8_t> skip(h.length);
          if (h.length && frame::ReadAll(c->fd, skip.data(), skip.size(), 5000) != 1) break;
        }
        std::vector<uint8_t> f = frame::MakeFault(h.call_id, RPC_S_ACCESS_DENIED);
        held.insert(held.end(), f.begin(), f.end());
        break;
      }
      std::vector<uint8_t> out;
      if (in_memory) {
        // The body is read where it lies, in the caller's memory file; a file
        // that is missing, unsealed or too short fails this call only.
        const uint8_t* body = mapping.Map(passed, h.length);
        if (passed >= 0) ::close(passed);
        if (!body) {
          out = frame::MakeFault(h.call_id, RPC_X_BAD_STUB_DATA);
        } else {
          out = Dispatch(h, body, &contexts, call);
          mapping.Done();
        }
      } else {
        std::vector<uint8_t> body(h.length);
        if (frame::ReadAll(c->fd, body.data(), body.size(), -1) != 1) break;
        out = Dispatch(h, body.data(), &contexts, call);
      }
      if (held.size() + out.size() <= kHeldReplies && NextRequestWaiting(c->fd)) {
        held.insert(held.end(), out.begin(), out.end());
        continue;
      }
      if (held.empty()) {
        if (!frame::WriteAll(c->fd, out.data(), out.size())) break;
      } else {
        held.insert(held.end(), out.begin(), out.end());
        if (!flush()) break;
      }
    }
    flush();  // what was answered before the connection's end or a refused frame
    contexts.RunDown();
    ::shutdown(c->fd, SHUT_RDWR);
    c->done = true;
  }

  // Joins the threads of connections that have ended (caller holds mu).
  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->done) {
        if (it->thread.joinable()) it->thread.join();
        ::close(it->fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Accept(Listener* l) {
    for (;;) {
      int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOBUFS || errno == ENOMEM) {
          std::lock_guard<std::mutex> lk(mu);
          if (stopping) return;
          if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      if (!l->local) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::lock_guard<std::mutex> lk(mu);
      Reap();
      if (stopping) {
        ::close(fd);
        return;
      }
      conns.emplace_back();
      Conn* c = &conns.back();
      c->fd = fd;
      c->id = next_conn++;
      bool local = l->local;
      c->thread = std::thread([this, c, local] { Serve(c, local); });
    }
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {}

Server::~Server() { Stop(); }

void Server::RegisterInterface(const Interface& iface, std::vector<Procedure> procedures, Rundown rundown) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->interfaces.push_back(Registered{iface, std::move(procedures), std::move(rundown)});
}

RPC_STATUS Server::ListenLocal(const std::string& protseq_name, const std::string& endpoint) {
  const std::string protseq = internal::CanonicalProtseq(protseq_name);
  if (protseq != "ncalrpc" && protseq != "ncacn_np") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  if (!internal::EndpointText(endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  const std::string path = internal::LocalSocketPath(protseq, endpoint);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(a.sun_path, path.c_str(), path.size());
  std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeDirs(folder, 0755)) return RPC_S_CANT_CREATE_ENDPOINT;
  ::chmod(folder.c_str(), 0755);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
  // A socket left by a process that died is taken over; one that answers is not.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0) {
    bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (live) {
      ::close(fd);
      return RPC_S_DUPLICATE_ENDPOINT;
    }
  }
  ::unlink(path.c_str());
  // The socket's mode is set between bind and listen (not writable, so not connectable,
  // by others): nothing connects before it holds, and the process's umask, which other
  // threads' files use meanwhile, stays as it is.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->stopping = false;
  impl_->listeners.emplace_back();
  Impl::Listener* l = &impl_->listeners.back();
  l->fd = fd;
  l->protseq = protseq;
  l->endpoint = endpoint;
  l->path = path;
  l->local = true;
  Impl* impl = impl_.get();
  l->thread = std::thread([impl, l] { impl->Accept(l); });
  return RPC_S_OK;
}

RPC_STATUS Server::ListenTcp(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return RPC_S_CANT_CREATE_ENDPOINT;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t taken = ntohs(a.sin_port);
  if (bound) *bound = taken;
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->stopping = false;
  impl_->listeners.emplace_back();
  Impl::Listener* l = &impl_->listeners.back();
  l->fd = fd;
  l->protseq = "ncacn_ip_tcp";
  l->endpoint = std::to_string(taken);
  l->local = false;
  Impl* impl = impl_.get();
  l->thread = std::thread([impl, l] { impl->Accept(l); });
  return RPC_S_OK;
}

RPC_STATUS Server::RegisterEndpoints() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  const std::string folder = EndpointMapFolder();
  if (!MakeDirs(folder, 0755)) return EPT_S_CANT_PERFORM_OP;
  for (auto& r : impl_->interfaces) {
    std::string text;
    for (auto& l : impl_->listeners)
      text += l.protseq + " " + l.endpoint + " " + std::to_string(r.iface.minor) + " " +
              std::to_string(::getpid()) + "\n";
    const std::string file = internal::MapFile(r.iface.uuid, r.iface.major);
    const std::string tmp = file + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return EPT_S_CANT_PERFORM_OP;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return EPT_S_CANT_PERFORM_OP;
    }
    impl_->map_files.push_back(file);
  }
  return RPC_S_OK;
}

void Server::Stop() {
  if (!impl_) return;
  std::list<Impl::Listener> listeners;
  std::vector<std::string> files;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stopping = true;
    listeners.swap(impl_->listeners);
    files.swap(impl_->map_files);
  }
  // Map entries of this process only: another server may have taken the name since.
  const std::string mine = " " + std::to_string(::getpid()) + "\n";
  for (auto& f : files) {
    FILE* in = std::fopen(f.c_str(), "r");
    if (!in) continue;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf - 1, in);
    std::fclose(in);
    buf[n] = 0;
    if (std::strstr(buf, mine.c_str())) ::unlink(f.c_str());
  }
  for (auto& l : listeners) {
    if (!l.path.empty()) ::unlink(l.path.c_str());
    ::shutdown(l.fd, SHUT_RDWR);
    if (l.thread.joinable()) l.thread.join();
    ::close(l.fd);
  }
  // The connection threads end once their sockets are shut down.
  std::unique_lock<std::mutex> lk(impl_->mu);
  for (;;) {
    bool all = true;
    for (auto& c : impl_->conns) {
      if (!c.done) {
        ::shutdown(c.fd, SHUT_RDWR);
        all = false;
      }
    }
    if (all) break;
    lk.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lk.lock();
  }
  impl_->Reap();
}

size_t Server::ConnectionCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns)
    if (!c.done) ++n;
  return n;
}

std::vector<uint8_t> Server::HandleFrame(const uint8_t* data, size_t size) {
  if (size < frame::kHeaderSize) return frame::MakeFault(0, RPC_X_BAD_STUB_DATA);
  frame::Header h;
  RPC_STATUS st = frame::ParseHeader(data, MaxFrameSize(), &h);
  if (st == RPC_S_OK && h.type != frame::kRequest) st = RPC_X_BAD_STUB_DATA;
  if (st == RPC_S_OK && h.length != size - frame::kHeaderSize) st = RPC_X_BAD_STUB_DATA;
  if (st == RPC_S_OK && h.flags != 0) st = RPC_X_BAD_STUB_DATA;  // no memory file comes with these bytes
  if (st != RPC_S_OK) return frame::MakeFault(h.call_id, st);
  ContextTable contexts;
  CallInfo call;
  auto out = impl_->Dispatch(h, data + frame::kHeaderSize, &contexts, call);
  contexts.RunDown();
  return out;
}

}  // namespace rpc
}  // namespace vxl
