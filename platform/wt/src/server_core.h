// The server's inner parts: its entry points and its sessions.
#pragma once
#include <Wt/WServer.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_config.h"
#include "session.h"

namespace Wt {
namespace detail {

struct EntryPoint {
  std::string path;
  std::string favicon;
  ApplicationCreator creator;
};

class ServerCore {
 public:
  Config config;
  std::string docRoot = "./";
  std::string appRoot = "./";
  std::string address = "0.0.0.0";
  std::string port = "8443";
  std::string certificate, privateKey, dhFile;
  std::string spoolDir;      // where uploads are spooled (private, 0700)
  bool ownSpoolDir = false;  // made by start(), removed by stop()
  std::vector<EntryPoint> entries;
  WServer::LoopbackHandler loopbackHandler;  // set: plain HTTP on 127.0.0.1 to this handler only
  WServer::LoopbackSocketHandler loopbackSocketHandler;  // WebSockets of the loopback mode

  boost::asio::io_context io;
  boost::asio::thread_pool* events = nullptr;
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Session>> byToken;

  // A new session; sessions that have not logged in make room for it (the oldest of its
  // address past the per-address number, the oldest of all at the session limit). Null
  // when every place is taken by a logged-in session.
  std::shared_ptr<Session> newSession(const EntryPoint* e, const WEnvironment& env,
                                      const std::string& browserKey);
  // The key is one this server gave and a live session still has.
  bool keyIssued(const std::string& key);
  // The session of that page token is one of the entry point with this browser key, and
  // has logged in.
  bool loggedInPage(const std::string& token, const std::string& key, const EntryPoint* e);
  // Log-in: the session gets a new key; the page fetches it with the ticket returned.
  std::string prepareRekey(Session* s);
  // The page's fetch of its new key: the ticket, the old key and the page's token must fit.
  bool takeRekey(const std::string& ticket, const std::string& oldKey, const std::string& token,
                 std::string* newKey);
  std::shared_ptr<Session> findByToken(const std::string& token);
  std::shared_ptr<Session> findById(const std::string& id);
  void drop(const std::shared_ptr<Session>& s);
  size_t sessionCount();
  // Ends sessions past their idle or disconnect time-out.
  void reap();
};

}  // namespace detail
}  // namespace Wt
