// The wizard's browser front end: the window's document mirrored to a browser on 127.0.0.1.
//
// The address carries a secret good once: the first request with it gets the session's
// cookie, and from then on only that cookie is taken. The page keeps one WebSocket open; on it
// the wizard pushes the shown part of the tree whenever it has changed, the open message box,
// links to open and documents to print, and the page sends the user's clicks, check marks,
// texts, choices and box answers. Each event is checked against the tree (exists, shown,
// enabled, no box open) and goes through the same dispatch as the scripted front end's. The
// pages' style sheets and images are served from the program's resources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "htmlayout/dom.h"
#include "htmlayout/loop.h"

namespace Wt {
class WServer;
}

namespace setup {

// One message of the page, as read from the socket.
struct BrowserMessage {
  enum class Kind { Event, Answer } kind = Kind::Event;
  uint64_t seq = 0;       // echoed in the reply
  uint64_t uid = 0;       // event: the element
  std::string event;      // "click", "check", "value", "choose"
  std::string value;      // "check": "yes" or "no"; "value": the text; "choose": the item
  uint64_t box = 0;       // answer: the box
  int answer = 0;
};
constexpr size_t kMaxBrowserMessage = 16 * 1024;
constexpr size_t kMaxBrowserValue = 4096;
// Reads a message; the error (empty when it was read). Anything but the forms above is an error.
std::string ReadBrowserMessage(const std::string& text, BrowserMessage* out);
// Carries out an event on the loop's thread: checked against the tree, then dispatched as the
// user's. The reason it was refused (nothing changed), empty when taken.
std::string ApplyBrowserEvent(htmlayout::Document& doc, const htmlayout::GuiLoop& loop, const BrowserMessage& m);

class BrowserFrontEnd {
 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    std::function<bool()> window_hidden;  // on the loop's thread: no page shown, no event taken
    // a style sheet's or image's bytes by its relative name (any thread); none: 404
    std::function<std::optional<std::string>(const std::string&)> load;
  };
  // Set up on the loop's thread (or before it runs): it listens to the document and the loop.
  BrowserFrontEnd(htmlayout::Document& doc, htmlayout::GuiLoop& loop, Hooks hooks);
  ~BrowserFrontEnd();

  // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error when it cannot.
  void Start(int port);
  // Stops serving and listening (before the document and the loop go).
  void Stop();
  // http://127.0.0.1:PORT/?token=SECRET
  std::string Url() const { return url_; }

  // On the loop's thread: the browser opens an http or https address in a new tab (false:
  // not such an address), prints a document.
  bool OpenLink(const std::string& url);
  void Print(const std::string& document);

 private:
  struct Reply {
    int status = 200;
    std::string mime = "application/json";
    std::string body;
    std::string cookie;
    std::string policy;
  };
  struct Socket;
  Reply Handle(const std::string& method, const std::string& path, const std::string& query,
               const std::string& cookie);
  bool Known(const std::string& cookie) const;
  std::string Origin() const;  // empty until the server listens
  std::string State(const std::optional<htmlayout::Box>& box);  // on the loop's thread
  void Flush();                                                 // on the loop's thread
  void Broadcast(const std::string& text);
  void OnMessage(const std::shared_ptr<Socket>& s, const std::string& text);

  htmlayout::Document& doc_;
  htmlayout::GuiLoop& loop_;
  Hooks hooks_;
  std::unique_ptr<Wt::WServer> server_;
  std::string token_, session_, url_;
  mutable std::mutex mutex_;  // what the server's threads share with the loop's
  std::string origin_;
  bool token_used_ = false;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::string last_state_;  // the last state pushed: a new socket starts from it
  std::string print_doc_;
  uint64_t prints_ = 0;
  uint64_t boxes_opened_ = 0;  // under mutex_: an event sent while a box was open is refused
  bool flush_posted_ = false;  // loop's thread
  bool listening_ = true;      // to the document and the loop
};

// The HTML and script of the page the browser loads.
const char* BrowserShellPage();

}  // namespace setup
