// The wizard's browser front end: the window's document mirrored to a browser on 127.0.0.1.
//
// The address carries a secret good once: the first request with it gets the session's
// cookie, and from then on only that cookie is taken. The page draws the tree from a
// snapshot it fetches after each change and sends the user's clicks, check marks and texts
// back; each is checked against the tree (exists, shown, enabled, no box open) and goes
// through the same dispatch as the scripted front end's. Message boxes are shown in the page.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "htmlayout/dom.h"
#include "htmlayout/loop.h"

namespace Wt {
class WServer;
}

namespace setup {

class BrowserFrontEnd {
 public:
  struct Hooks {
    std::function<void(const std::string&)> log;
    std::function<bool()> window_hidden;  // on the loop's thread: no page shown, no event taken
  };
  BrowserFrontEnd(htmlayout::Document& doc, htmlayout::GuiLoop& loop, Hooks hooks);
  ~BrowserFrontEnd();

  // Listens on 127.0.0.1:port (0: a free port). Throws std::runtime_error when it cannot.
  void Start(int port);
  void Stop();
  // http://127.0.0.1:PORT/?token=SECRET
  std::string Url() const { return url_; }

 private:
  struct Reply {
    int status = 200;
    std::string mime = "application/json";
    std::string body;
    std::string cookie;
  };
  Reply Handle(const std::string& method, const std::string& path, const std::string& query,
               const std::string& cookie, const std::string& origin, const std::string& body);
  std::string Snapshot();                      // on the loop's thread
  std::string Event(const std::string& body);  // on the loop's thread; empty when taken
  std::optional<std::string> OnLoop(const std::function<std::string()>& fn);

  htmlayout::Document& doc_;
  htmlayout::GuiLoop& loop_;
  Hooks hooks_;
  std::unique_ptr<Wt::WServer> server_;
  std::string token_, session_, url_, origin_;
  std::mutex mutex_;
  bool token_used_ = false;
};

// The HTML and script of the page the browser loads.
const char* BrowserShellPage();

}  // namespace setup
