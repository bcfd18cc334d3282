/*
 * Opens the Unix sockets on which this process takes connections and dials those of other
 * processes, checking the peer's uid in both directions before a Connection is made. Each
 * listening socket has its own accepting thread, which hands a new descriptor to a Connection and
 * starts it. The listeners, this process's endpoint and the class paths are guarded by listen_mu,
 * the tables of dialled connections by conn_mu. Neither lock is recursive, so the functions here
 * that take listen_mu are called without it, while Listen expects it held.
 */
#include "endpoints.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "orb.h"
#include "win/peer_access.h"
#include "win/runtime_root.h"

namespace vxl {
namespace com {
namespace remoting {

namespace {

// Access control.

bool PeerAllowed(int fd) {
  // The kernel supplies these credentials; the peer does not send them itself.
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return vxl::UidAllowed(cred.uid);
}

bool SetAddr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, so one of the zeros written above always ends it.
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

void AcceptLoop(int fd) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A signal, or a client that gave up before it was accepted, must not end the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // closed
    }
    if (!PeerAllowed(c)) {
      ::close(c);
      continue;
    }
    auto conn = std::make_shared<Connection>(c);
    std::string ep;
    {
      // EnsureEndpoint holds this lock from before the thread starts until the endpoint is stored,
      // so an early connection waits here and does not start with an empty name.
      std::lock_guard<std::mutex> lk(G().listen_mu);
      ep = G().endpoint;
    }
    conn->Start(ep);
  }
}



}  // namespace

HRESULT Listen(const std::string& path) {
  Orb& g = G();
  // caller holds listen_mu
  if (g.listeners.count(path)) return S_OK;
  if (!MakeDirs(RunDir(), 0755)) return E_ACCESSDENIED;
  sockaddr_un a;
  if (!SetAddr(path, &a)) return E_INVALIDARG;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  ::unlink(path.c_str());  // a socket left by a process that died
  // The socket's mode is set between bind and listen, so no connection is taken
  // before it holds (and the process's umask, which other threads use, stays).
  // The peer-uid check admits callers; the mode only keeps out who the list
  // cannot hold: connectable by owner and group, and by others only when the
  // list names an account besides root and our own.
  bool others = false;
  // For example, with our own uid 500, a list of 0 and 500 gives mode 0660; adding 1000 gives
  // 0666.
  for (uint32_t uid : AllowedUids())
    if (uid != 0 && uid != static_cast<uint32_t>(::geteuid())) others = true;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(path.c_str(), others ? 0666 : 0660) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  auto l = std::make_unique<Orb::Listener>();
  l->fd = fd;
  l->path = path;
  l->thread = std::thread(AcceptLoop, fd);
  g.listeners[path] = std::move(l);
  return S_OK;
}

void StopListening(const std::string& path) {
  // The listener is moved out under the lock but joined without it: the accepting thread takes the
  // same lock, and joining while holding it could wait forever.
  std::unique_ptr<Orb::Listener> l;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    auto it = G().listeners.find(path);
    if (it == G().listeners.end()) return;
    l = std::move(it->second);
    G().listeners.erase(it);
  }
  ::unlink(l->path.c_str());
  ::shutdown(l->fd, SHUT_RDWR);
  // The shutdown makes accept4 fail, which ends the loop. The descriptor is closed only after the
  // join, so its number cannot be reused while the thread still accepts on it.
  l->thread.join();
  ::close(l->fd);
}

std::string EnsureEndpoint() {
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.listen_mu);
  if (!g.endpoint.empty()) return g.endpoint;
  std::string path = RunDir() + "/p" + std::to_string(::getpid()) + ".sock";
  // The endpoint stays empty on failure, so the next call tries again.
  if (FAILED(Listen(path))) return std::string();
  g.endpoint = path;
  return path;
}

ConnPtr Dial(const std::string& path, HRESULT* hr) {
  sockaddr_un a;
  if (!SetAddr(path, &a)) {
    *hr = E_INVALIDARG;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *hr = E_FAIL;
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    *hr = CO_E_SERVER_EXEC_FAILURE;
    return nullptr;
  }
  // Up to here the descriptor is closed by hand; from make_shared on, the Connection owns it and
  // closes it in its destructor.
  if (!PeerAllowed(fd)) {  // a server of a foreign account
    ::close(fd);
    *hr = E_ACCESSDENIED;
    return nullptr;
  }
  auto conn = std::make_shared<Connection>(fd);
  std::string ep;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    ep = G().endpoint;
  }
  conn->Start(ep);
  // A connection is handed out only once the peer's hello has come; a peer that accepts but stays
  // silent costs ten seconds at most.
  if (!conn->WaitHello(std::chrono::seconds(10))) {
    conn->Close();
    *hr = CO_E_SERVER_EXEC_FAILURE;
    return nullptr;
  }
  *hr = S_OK;
  return conn;
}

// A live connection is reused without writing *hr, so the returned pointer tells success and *hr
// counts only when it is null.
ConnPtr ConnectPath(const std::string& path, HRESULT* hr) {
  Orb& g = G();
  {
    std::lock_guard<std::mutex> lk(g.conn_mu);
    auto it = g.by_path.find(path);
    if (it != g.by_path.end()) {
      // The table does not keep a connection alive: lock() gives null once it is gone, and a dead
      // one is dialled anew.
      ConnPtr c = it->second.lock();
      if (c && !c->dead()) return c;
    }
  }
  ConnPtr c = Dial(path, hr);
  if (!c) return nullptr;
  // The lock is not held while dialling, which can take seconds, so other lookups go on meanwhile.
  // The connection stored last is the one later callers find.
  std::lock_guard<std::mutex> lk(g.conn_mu);
  g.by_path[path] = c;
  return c;
}

ConnPtr ConnectEndpoint(const std::string& endpoint, HRESULT* hr) {
  Orb& g = G();
  {
    std::lock_guard<std::mutex> lk(g.conn_mu);
    auto it = g.by_endpoint.find(endpoint);
    if (it != g.by_endpoint.end()) {
      ConnPtr c = it->second.lock();
      if (c && !c->dead()) return c;
    }
  }
  // Only sockets of this layer's own folder are dialled: "<run dir>/<name>.sock"
  // with a plain name, whatever a peer writes into a reference.
  const std::string dir = RunDir() + "/";
  // The 5 is the length of ".sock", and the strict comparison demands at least one character of
  // name before it. A slash is not among the characters allowed below, so no subfolder can be
  // named.
  bool ok = endpoint.size() > dir.size() + 5 && endpoint.compare(0, dir.size(), dir) == 0 &&
            endpoint.compare(endpoint.size() - 5, 5, ".sock") == 0;
  for (size_t i = dir.size(); ok && i < endpoint.size(); ++i) {
    char ch = endpoint[i];
    ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         ch == '-' || ch == '{' || ch == '}' || ch == '.' || ch == '_';
  }
  if (!ok || endpoint.find("..") != std::string::npos) {
    *hr = RPC_E_INVALID_DATA;
    return nullptr;
  }
  ConnPtr c = ConnectPath(endpoint, hr);
  if (!c) {
    // To the holder of a reference, an endpoint that cannot be reached is a peer that has ended,
    // not a server that failed to start.
    if (*hr == CO_E_SERVER_EXEC_FAILURE) *hr = kDeadPeer;
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(g.conn_mu);
  g.by_endpoint[endpoint] = c;
  return c;
}

}  // namespace remoting

using namespace remoting;

void SetAllowedUids(const std::vector<uint32_t>& uids) { vxl::SetAllowedUids(uids); }

std::vector<uint32_t> AllowedUids() { return vxl::AllowedUids(); }

std::string RunDir() { return RootPath("var/run/com"); }

std::string ClassEndpoint(const CLSID& clsid) { return RunDir() + "/" + GuidToString(clsid) + ".sock"; }

namespace internal {

HRESULT OpenClassEndpoint(const CLSID& clsid) {
  // Must come before the lock below, since EnsureEndpoint takes listen_mu itself.
  if (EnsureEndpoint().empty()) return E_ACCESSDENIED;
  std::lock_guard<std::mutex> lk(G().listen_mu);
  std::string path = ClassEndpoint(clsid);
  HRESULT hr = Listen(path);
  if (SUCCEEDED(hr)) G().class_paths[clsid] = path;
  return hr;
}

void CloseClassEndpoint(const CLSID& clsid) {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    auto it = G().class_paths.find(clsid);
    if (it == G().class_paths.end()) return;
    path = it->second;
    G().class_paths.erase(it);
  }
  // Called after the lock is released, because StopListening takes it again.
  StopListening(path);
}

}  // namespace internal
}  // namespace com
}  // namespace vxl
