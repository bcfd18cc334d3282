// What the browser told when the session began.
#pragma once
#include <map>
#include <string>

namespace Wt {

class WEnvironment {
 public:
  // The entry point's path ("/root") and the internal path below it ("/" when none).
  const std::string& deploymentPath() const { return deploymentPath_; }
  const std::string& internalPath() const { return internalPath_; }
  // The first language of Accept-Language ("en-us"), or empty.
  const std::string& locale() const { return locale_; }
  const std::string& clientAddress() const { return clientAddress_; }
  // Who the client is for limits: "uid N" (the local account that owns the client's
  // socket) for a loopback client, every local one coming from 127.0.0.1; the address of
  // any other.
  const std::string& clientAccount() const { return clientAccount_; }
  const std::string& userAgent() const { return userAgent_; }
  const std::string& hostName() const { return host_; }
  // A request header's value (case-insensitive name), or empty.
  std::string headerValue(const std::string& name) const;
  // A cookie of the request (the session cookie excepted), or null.
  const std::string* getCookie(const std::string& name) const;
  // The page is the browser's reload of a page whose session had logged in (the page tells
  // the layer its navigation's kind and the page its tab showed before; the layer knows
  // whether that page's session, of the browser's key, logged in). A reload starts a new
  // session: the application may say so.
  bool reloadedAfterLogIn() const { return reloadedAfterLogIn_; }
  bool javaScript() const { return true; }
  bool ajax() const { return true; }

  // --- filled by the layer ---
  std::string deploymentPath_, internalPath_ = "/", locale_, clientAddress_, clientAccount_, userAgent_, host_;
  std::map<std::string, std::string> headers_;  // lower-case names
  std::map<std::string, std::string> cookies_;
  bool reloadedAfterLogIn_ = false;
};

// Parsers of request headers (also fuzzed).
// The first language tag of an Accept-Language value with the highest weight, lower case.
std::string parseAcceptLanguage(const std::string& header);
// The name=value pairs of a Cookie header; malformed pairs are skipped.
std::map<std::string, std::string> parseCookies(const std::string& header);

}  // namespace Wt
