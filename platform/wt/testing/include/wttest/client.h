// A client of the UI layer's protocol for tests: fetches an entry point's page over real
// TLS, opens its WebSocket and mirrors the widget tree as the browser's renderer does.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Wt {
class WServer;
}

namespace wttest {

using Json = nlohmann::json;

// A self-signed certificate and its key in one PEM file (mode 0600); returns its path.
std::string makeCertificate(const std::string& dir, const std::string& name = "server.pem");
// Sets a test's server up to serve HTTPS on 127.0.0.1 at a free port (server.httpPort() once
// started) with `threads` threads, a fresh certificate and an empty document root, all kept
// in dir, which is made (0700) if it is missing. extraConfig goes into wt_config.xml after
// the threads (elements of <wt-config>, e.g. "<session-limit>8</session-limit>").
void configureHttpsServer(Wt::WServer& server, const std::string& dir, int threads = 4,
                          const std::string& extraConfig = "");
// Diffie-Hellman parameters of the given size (512 for the weak case), PEM.
std::string makeDhParams(const std::string& dir, int bits, const std::string& name);

struct Node {
  std::string id, kind, parent;
  Json props;                     // what the server sent (without children)
  std::vector<std::string> kids;  // ids in order
};

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names (last one wins)
  std::vector<std::string> setCookies;
  std::string body;
  std::string error;
};

// One HTTPS request to 127.0.0.1:port (certificate not checked: tests make their own).
HttpResult httpsGet(int port, const std::string& target, const std::string& cookie = "",
                    const std::string& method = "GET", const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {});

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loads the page of path and connects; true once the first snapshot arrived.
  bool open(int port, const std::string& path, std::string* error = nullptr);
  // The page's bootstrap response.
  const HttpResult& page() const { return page_; }
  const std::string& token() const { return token_; }
  const std::string& cookie() const { return cookie_; }  // "wtsid=..."

  // The mirror (copies, safe while pushes arrive).
  std::optional<Node> node(const std::string& id) const;
  // The widgets of a kind (all with ""), in the order they were made.
  std::vector<Node> all(const std::string& kind = "") const;
  // The first widget of that kind whose text (t, title or text) equals text; "" if none.
  std::string find(const std::string& kind, const std::string& text = "") const;
  std::string textOf(const std::string& id) const;
  // Shown with all ancestors (as the page shows it).
  bool visible(const std::string& id) const;
  std::string title() const;
  std::string path() const;

  // Actions: field values go with the next event, as the renderer sends them.
  void type(const std::string& id, const std::string& text);
  void setChecked(const std::string& id, bool on);
  void select(const std::string& id, int index);
  // The rows of a list with extended selection, as its renderer sends them.
  void selectRows(const std::string& id, const std::vector<int>& rows);
  // A widget that takes no click but lies in an item view's cell clicks that cell (iclick),
  // as the renderer does.
  void click(const std::string& id);
  // The right button over the widget: its context-menu event, or, in an item view's cell,
  // the button's release over that cell when the view takes it (iup, button 2).
  void rightClick(const std::string& id);
  void event(const std::string& id, const std::string& signal, const Json& value = Json());
  // Sends exactly this object (the token is added when tok is missing).
  void sendRaw(Json msg);
  void sendText(const std::string& text);

  // Waits until pred holds (checked after each message); false on time-out.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Messages received so far, refusals, whether the server said the session is gone,
  // whether the socket closed.
  int messages() const;
  // Bytes of the messages received so far (the payloads as the server sent them).
  std::uint64_t bytesReceived() const;
  // The scripts the server ran in the page (doJavaScript), in order.
  std::vector<std::string> scripts() const;
  int refused() const;
  bool gone() const;
  bool closed() const;
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  HttpResult page_;
  std::string token_, cookie_;
};

}  // namespace wttest
