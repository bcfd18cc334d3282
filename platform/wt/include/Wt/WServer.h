// The HTTPS and WebSocket server that hosts the entry points.
#pragma once
#include <Wt/WGlobal.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Wt {

class WApplication;
class WEnvironment;
class WResource;
namespace Http {
class Request;
class Response;
}  // namespace Http

using ApplicationCreator = std::function<WApplication*(const WEnvironment&)>;

class WServer {
 public:
  class Exception : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  explicit WServer(const std::string& applicationPath = "",
                   const std::string& wtConfigurationFile = "");
  ~WServer();
  WServer(const WServer&) = delete;
  WServer& operator=(const WServer&) = delete;

  // Options: --config FILE, --docroot DIR, --https-address A, --https-port P,
  // --ssl-certificate PEM, --ssl-private-key PEM, --ssl-tmp-dh PEM (also "--name=value").
  // Throws Exception for an unknown option or a missing value.
  void setServerConfiguration(int argc, char* argv[],
                              const std::string& serverConfigurationFile = "");
  void addEntryPoint(EntryPointType type, ApplicationCreator creator,
                     const std::string& path = "", const std::string& favicon = "");
  // A resource served at a fixed path, for every session.
  void addResource(WResource* resource, const std::string& path);

  // Reads the configuration, loads the certificate and listens; throws Exception on a
  // configuration or listen failure; true when serving.
  bool start();
  // Ends every session and stops listening. Safe to call twice.
  void stop();
  bool isRunning() const;
  // Serves plain HTTP on 127.0.0.1 only (the configured address is ignored, no certificate
  // is needed): every request whose Host names 127.0.0.1 or localhost with the listening
  // port goes to the handler, others get 403. No entry point or resource is served then.
  using LoopbackHandler = std::function<void(const Http::Request&, Http::Response&)>;
  void setLoopbackHandler(LoopbackHandler handler);
  // WebSockets in the loopback mode. An upgrade request whose Host passed goes to the
  // handler, which decides from it (headers, path, query) whether to take it: false gives 403.
  // A taken socket hands the peer's text messages in order to `message` (a message larger
  // than max-message-size, or a binary one, closes it) and tells `closed` once when it ends.
  // Both run on the server's threads, one at a time per socket.
  class LoopbackSocket {
   public:
    virtual ~LoopbackSocket() = default;
    virtual void send(const std::string& text) = 0;  // any thread; queued in order
    virtual void close() = 0;                       // any thread; after what is queued
  };
  struct LoopbackSocketEvents {
    std::function<void(const std::string&)> message;
    std::function<void()> closed;
  };
  using LoopbackSocketHandler =
      std::function<bool(const Http::Request&, std::shared_ptr<LoopbackSocket>, LoopbackSocketEvents&)>;
  void setLoopbackSocketHandler(LoopbackSocketHandler handler);
  // The port actually listened on (useful with port 0).
  int httpPort() const;

  // Runs f as an event of the session with that id (under its lock, then the changes
  // are pushed); fallback runs instead when there is no such session.
  void post(const std::string& sessionId, const std::function<void()>& f,
            const std::function<void()>& fallback = {});

  static WServer* instance();
  const std::string& appRoot() const;
  const std::string& docRoot() const;
  // The largest upload it takes (max-upload-size), in bytes.
  ::int64_t maximumRequestSize() const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Wt
