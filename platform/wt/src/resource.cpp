#include <Wt/WApplication.h>
#include <Wt/WResource.h>

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "session.h"

namespace Wt {

namespace detail {
std::string randomHex(size_t bytes);

std::mutex g_resMutex;
std::map<std::string, WResource*> g_resources;
// Each resource's secret, the unguessable part of its URL (by id).
std::map<std::string, std::string> g_secrets;

std::map<std::string, WResource*> g_static;

void addStaticResource(WResource* r, const std::string& path) {
  std::lock_guard<std::mutex> g(g_resMutex);
  if (r && !r->deleting_) g_static[path] = r;
}

bool hasStaticResource(const std::string& path) {
  std::lock_guard<std::mutex> g(g_resMutex);
  return g_static.count(path) > 0;
}

namespace {
void run(WResource* r, const Http::Request& request, Http::Response& response) {
  try {
    r->handleRequest(request, response);
  } catch (...) {
    response.status_ = 500;
  }
  if (!r->suggestedFileName().empty() || r->dispositionType() != WResource::NoDisposition)
    response.addHeader("Content-Disposition", contentDisposition(r->suggestedFileName(), r->dispositionType()));
  --r->running_;
}
}  // namespace

bool serveStaticResource(const std::string& path, const Http::Request& request, Http::Response& response) {
  WResource* r = nullptr;
  {
    std::lock_guard<std::mutex> g(g_resMutex);
    auto it = g_static.find(path);
    if (it == g_static.end() || it->second->deleting_) return false;
    r = it->second;
    ++r->running_;
  }
  run(r, request, response);
  return true;
}

bool serveResource(const std::string& name, const std::string& browserKey, const Http::Request& request,
                   Http::Response& response) {
  // "<id>/<secret>": the secret is the unguessable part of the resource's URL.
  const size_t slash = name.find('/');
  if (slash == std::string::npos) return false;
  const std::string id = name.substr(0, slash), secret = name.substr(slash + 1);
  WResource* r = nullptr;
  {
    std::lock_guard<std::mutex> g(g_resMutex);
    auto it = g_resources.find(id);
    if (it == g_resources.end() || it->second->deleting_ || browserKey.empty()) return false;
    auto known = g_secrets.find(id);
    if (known == g_secrets.end()) return false;
    const std::string& own = known->second;
    if (own.empty() || own.size() != secret.size() || CRYPTO_memcmp(own.data(), secret.data(), own.size()) != 0) return false;
    // Only the browser of the session that made the resource gets it.
    auto s = sessionOf(it->second->owner());
    if (!s || s->ending() || s->browserKey != browserKey) return false;
    r = it->second;
    ++r->running_;
  }
  run(r, request, response);
  return true;
}

}  // namespace detail

const std::string* Http::Request::getParameter(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? nullptr : &it->second;
}

std::string Http::Request::headerValue(const std::string& name) const {
  std::string n = name;
  for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  auto it = headers_.find(n);
  return it == headers_.end() ? std::string() : it->second;
}

WResource::WResource(WObject* parent) : WObject(parent) {
  owner_ = WApplication::instance();
  std::string secret = detail::randomHex(16);
  std::lock_guard<std::mutex> g(detail::g_resMutex);
  detail::g_resources[id()] = this;
  detail::g_secrets[id()] = std::move(secret);
}

WResource::~WResource() { beingDeleted(); }

void WResource::beingDeleted() {
  {
    std::lock_guard<std::mutex> g(detail::g_resMutex);
    deleting_ = true;
    detail::g_resources.erase(id());
    detail::g_secrets.erase(id());
    for (auto it = detail::g_static.begin(); it != detail::g_static.end();)
      it = it->second == this ? detail::g_static.erase(it) : std::next(it);
  }
  while (running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void WResource::suggestFileName(const WString& name, DispositionType type) {
  fileName_ = name.toUTF8();
  disposition_ = type;
}

std::string WResource::url() const {
  std::lock_guard<std::mutex> g(detail::g_resMutex);
  auto it = detail::g_secrets.find(id());
  return "/_wt/res/" + id() + "/" + (it == detail::g_secrets.end() ? std::string() : it->second);
}

std::string contentDisposition(const std::string& name, WResource::DispositionType type) {
  std::string out = type == WResource::Inline ? "inline" : "attachment";
  if (name.empty()) return out;
  std::string ascii, encoded;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return out + "; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace Wt
