// Data served by URL for a session (downloads, exports). handleRequest runs off the
// session lock, on a server thread; the destructor (beingDeleted) waits for requests
// still running. Only the browser of the owning session gets the resource.
#pragma once
#include <Wt/WObject.h>

namespace Wt {
class WApplication;
}

#include <atomic>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

namespace Wt {

namespace Http {

class Request {
 public:
  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  const std::string& queryString() const { return query_; }
  // A query parameter's first value, or null.
  const std::string* getParameter(const std::string& name) const;
  std::string headerValue(const std::string& name) const;

  const std::string& body() const { return body_; }

  std::string method_, path_, query_, body_;
  std::map<std::string, std::string> headers_;  // lower-case names
  std::multimap<std::string, std::string> params_;
};

class Response {
 public:
  void setStatus(int status) { status_ = status; }
  void setMimeType(const std::string& type) { mime_ = type; }
  void addHeader(const std::string& name, const std::string& value) { headers_.emplace_back(name, value); }
  std::ostream& out() { return body_; }

  int status_ = 200;
  std::string mime_ = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::ostringstream body_;
};

}  // namespace Http

class WResource : public WObject {
 public:
  enum DispositionType { NoDisposition, Attachment, Inline };
  explicit WResource(WObject* parent = nullptr);
  ~WResource() override;
  // The browser saves the data under this name (Content-Disposition with an ASCII
  // fallback and the UTF-8 filename*).
  void suggestFileName(const WString& name, DispositionType type = Attachment);
  const std::string& suggestedFileName() const { return fileName_; }
  DispositionType dispositionType() const { return disposition_; }
  // The URL of the resource ("/_wt/res/<id>/<secret>": the secret is random, made with the
  // resource, and only the page of the session learns it).
  std::string url() const;
  virtual void handleRequest(const Http::Request& request, Http::Response& response) = 0;

  // --- the layer's own use ---
  const WApplication* owner() const { return owner_; }
  std::atomic<int> running_{0};  // requests under way (counted under the registry lock)
  bool deleting_ = false;

 protected:
  // Waits until no request runs; no new one starts. Derived destructors call it first.
  void beingDeleted();

 private:
  std::string fileName_;
  DispositionType disposition_ = NoDisposition;
  const WApplication* owner_ = nullptr;
};

namespace detail {
// Serves the resource named "<id>/<secret>" to the browser with that session key: false
// when there is none for it.
bool serveResource(const std::string& id, const std::string& browserKey, const Http::Request& request,
                   Http::Response& response);
// Resources at fixed paths (WServer::addResource), served to every browser.
void addStaticResource(WResource* resource, const std::string& path);
bool hasStaticResource(const std::string& path);
bool serveStaticResource(const std::string& path, const Http::Request& request, Http::Response& response);
}  // namespace detail

// The value of Content-Disposition for a file name (tested and fuzzed).
std::string contentDisposition(const std::string& utf8Name, WResource::DispositionType type);

}  // namespace Wt
