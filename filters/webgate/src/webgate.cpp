#include "webgate.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/thread/locks.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <vector>

#include "filter_context.h"
#include "profile_watch.h"
#include "registry/registry.h"
#include "settings.h"
#include "state_cache.h"
#include "support/hrx.h"
#include "support/mb_connector.h"
#include "support/singleton.h"
#include "support/trace.h"
#include "web/block_page.h"
#include "webgate_utils.h"
#include "win/socket_owner.h"
#include "win/utf8.h"

namespace {

const char16_t kSource[] = u".\\VxlWebgate.cpp";
const char16_t kImplSource[] = u".\\VxlWebgateImpl.cpp";

using webgate::CPfcScope;
using webgate::PfcDebug;
using webgate::PfcError;

utils::CStateCache& Cache() { return tvk::singleton<utils::CStateCache>::instance(); }

// The scanning service's settings, followed while connected: a change empties the cache.
webgate::CProfileWatch& ProfileWatch() {
  static webgate::CProfileWatch watch([] {
    if (IsLogLevelEnabled3()) WriteLog3(kSource, __LINE__, u"Scanning settings changed: the verdict cache is emptied.");
    Cache().Invalidate();
  });
  return watch;
}

std::string g_module_path_override;

std::string ModulePath() {
  if (!g_module_path_override.empty()) return g_module_path_override;
  Dl_info info;
  if (!::dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return std::string();
  return info.dli_fname;
}

bool IEquals(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}

// A failure inside a handler: "<HRESULT>", "<text>" or "Unknown fatal error!".
void LogHandlerFailure(PHTTP_FILTER_CONTEXT pfc, const char16_t* file, int line) {
  try {
    throw;
  } catch (const HRXEx& e) {
    PfcError(pfc, file, line, std::to_string(static_cast<long>(e.Code())));
  } catch (const std::exception& e) {
    PfcError(pfc, file, line, e.what());
  } catch (...) {
    PfcError(pfc, file, line, "Unknown fatal error!");
  }
}

// The raw header lines without the framing of a body: a checked GET's request ends at its
// head (the firewall forwards any body itself).
std::string WithoutBodyFraming(const std::string& raw) {
  std::string out;
  std::size_t p = 0;
  while (p < raw.size()) {
    std::size_t e = raw.find('\n', p);
    const std::size_t end = e == std::string::npos ? raw.size() : e + 1;
    const std::string line = raw.substr(p, end - p);
    const std::size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (!(IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding"))) out += line;
    p = end;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

// The items of a comma-separated field value, each without the blanks around it (empty
// items left out), as a server reads the list.
std::vector<std::string> ListItems(const std::string& value) {
  std::vector<std::string> items;
  std::size_t p = 0;
  while (p <= value.size()) {
    std::size_t c = value.find(',', p);
    if (c == std::string::npos) c = value.size();
    std::string item = value.substr(p, c - p);
    p = c + 1;
    const std::size_t b = item.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) continue;
    item = item.substr(b);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r' || item.back() == '\n'))
      item.pop_back();
    items.push_back(item);
  }
  return items;
}

// An Upgrade value without h2c, HTTP/2's retired cleartext upgrade (whose frames the
// engine does not read): the origin answers such a request in HTTP/1.1, scanned.
std::string WithoutH2c(const std::string& value) {
  std::string out;
  for (const std::string& item : ListItems(value)) {
    if (IEquals(item, "h2c")) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The header lines of a request whose response is going to be scanned as the origin gets
// them (EditScannedRequest): without its byte-range fields, HTTP2-Settings and h2c.
std::string AsForwarded(const std::string& raw) {
  std::string out;
  std::size_t p = 0;
  while (p < raw.size()) {
    std::size_t e = raw.find('\n', p);
    const std::size_t end = e == std::string::npos ? raw.size() : e + 1;
    const std::string line = raw.substr(p, end - p);
    p = end;
    const std::size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (IEquals(name, "Range") || IEquals(name, "If-Range") || IEquals(name, "HTTP2-Settings")) continue;
    if (IEquals(name, "Upgrade")) {
      const std::string value = WithoutH2c(line.substr(colon + 1));
      if (!value.empty()) out += name + ": " + value + "\r\n";
      continue;
    }
    out += line;
  }
  return out;
}

// The object's name as the content filter's file name rules see it: the last segment of
// the URL's path, without the query and the fragment, its %XX escapes decoded (those of
// control characters kept as written), so that "setup.exe?x" or "setup%2Eexe", which the
// origin serves as setup.exe, is named setup.exe. A path that ends in "/" names the URL.
std::string ObjectName(const std::string& url) {
  const std::size_t end = url.find_first_of("?#", url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  const std::string path = url.substr(0, end);
  const std::size_t p = path.rfind('/');
  if (p == std::string::npos || p + 1 == path.size()) return url;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string name;
  for (std::size_t i = p + 1; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      const int c = hex(path[i + 1]) * 16 + hex(path[i + 2]);
      if (c >= 0x20 && c != 0x7f) {
        name.push_back(static_cast<char>(c));
        i += 2;
        continue;
      }
    }
    name.push_back(path[i]);
  }
  return name;
}

void ReadClientAddress(PHTTP_FILTER_CONTEXT pfc, utils::RequestInfo& r) {
  if (!utils::get_server_variable(pfc, "REMOTE_ADDR", r.client_address))
    utils::get_server_variable(pfc, "REMOTE_HOST", r.client_address);
  r.account = r.client_address;
  // Every local client has a loopback address: its account is the uid that owns its socket.
  std::string port, local, local_port;
  if (r.client_address.compare(0, 4, "127.") == 0 && utils::get_server_variable(pfc, "REMOTE_PORT", port) &&
      utils::get_server_variable(pfc, "LOCAL_ADDR", local) &&
      utils::get_server_variable(pfc, "SERVER_PORT", local_port)) {
    std::uint32_t uid = 0;
    if (vxl::TcpPeerUid(local + ":" + local_port, r.client_address + ":" + port, &uid))
      r.account = "uid " + std::to_string(uid);
  }
}

}  // namespace

CVxlWebgate& Webgate() { return tvk::singleton<CVxlWebgate>::instance(); }

namespace webgate {
void SetModulePathForTests(const std::string& path) { g_module_path_override = path; }
}  // namespace webgate

// ---- the filter object ----------------------------------------------------------------

CVxlWebgate::CVxlWebgate() : handler_(new CVxlWebgateImpl()) {}
CVxlWebgate::~CVxlWebgate() = default;

std::string CVxlWebgate::ApplicationCode() {
  std::string path = ModulePath();
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find(".so");
  if (dot != std::string::npos) name = name.substr(0, dot);
  if (name.compare(0, 3, "lib") == 0) name = name.substr(3);
  if (name.empty()) name = "webgate";
  return name + "_1.0";
}

std::u16string CVxlWebgate::InstallDir() {
  // The first recorded install folder that holds the bus library: the store's (where an
  // installation puts it, as the other filters look it up), then the filters' own; else
  // this library's own folder (links resolved).
  for (const char16_t* key : {u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings",
                              u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings"}) {
    std::u16string dir;
    if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Installdir", &dir) == ERROR_SUCCESS && !dir.empty() &&
        ::access(CMBConnectorImpl::LibraryPath(dir).c_str(), R_OK) == 0)
      return dir;
  }
  std::string path = ModulePath();
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  const std::size_t slash = path.rfind('/');
  return vxl::FromUtf8(slash == std::string::npos ? std::string() : path.substr(0, slash));
}

bool CVxlWebgate::ConnectKVD() {
  try {
    const std::int32_t s = state_.load();
    if (s == 1) return true;
    if (s == 2) return false;
    // Not connected: one attempt at a time, at most one a second; other events pass at once.
    std::unique_lock<std::mutex> attempt(connect_lock_, std::try_to_lock);
    if (!attempt.owns_lock()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (state_.load() == 0) {
      if (attempted_ && now - last_attempt_ < std::chrono::seconds(1)) return false;
      boost::unique_lock<boost::upgrade_mutex> ex(lock_);
      if (state_.load() != 0) return state_.load() == 1;
      attempted_ = true;
      last_attempt_ = now;
      if (!tvk::singleton<CMBConnectorImpl>::instance().Connect(ApplicationCode(), &webgate::Settings(), InstallDir()))
        return false;
      {
        CTraceScope scope(kSource, __LINE__, u"CVxlWebgate::ConnectKVD");
        Cache().init();
      }
      // Verdicts are given under the scanning service's settings: when they change, the
      // cache is emptied (else only the periodic reset would).
      if (!ProfileWatch().Follow(webgate::Settings().Root().Get()))
        webgate::LogPlain(0, kSource, __LINE__, "The scanning settings cannot be followed: the verdict cache is emptied by its period only.");
      state_.store(1);
      return true;
    }
    return state_.load() == 1;
  } catch (...) {
    return false;
  }
}

DWORD CVxlWebgate::ProceedNotification(PHTTP_FILTER_CONTEXT pfc, DWORD type, LPVOID data) {
  boost::shared_lock<boost::upgrade_mutex> lk(lock_);
  if (state_.load() != 1) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  CPfcScope scope(pfc, kSource, __LINE__, "CVxlWebgate::ProceedNotification");
  try {
    if (!pfc) HRX hr = E_INVALIDARG;
    switch (type) {
      case SF_NOTIFY_END_OF_REQUEST: return handler_->OnEofResponse(pfc);
      case SF_NOTIFY_END_OF_NET_SESSION: return handler_->OnEofSession(pfc);
      case SF_NOTIFY_SEND_RAW_DATA: return handler_->OnResponse(pfc, static_cast<PHTTP_FILTER_RAW_DATA>(data));
      case SF_NOTIFY_FIREWALL: return SF_STATUS_REQ_NEXT_NOTIFICATION;
      default: HRX hr = E_INVALIDARG;
    }
  } catch (...) {
    LogHandlerFailure(pfc, kSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

DWORD CVxlWebgate::ProceedWPXNotification(PHTTP_FILTER_CONTEXT pfc, DWORD type, LPVOID data) {
  boost::shared_lock<boost::upgrade_mutex> lk(lock_);
  if (state_.load() != 1) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  CPfcScope scope(pfc, kSource, __LINE__, "CVxlWebgate::ProceedWPXNotification");
  try {
    if (!pfc) HRX hr = E_INVALIDARG;
    switch (type) {
      case WPX_NOTIFY_REQUEST: return handler_->OnRequest(pfc, static_cast<PHTTP_FILTER_PREPROC_HEADERS>(data));
      case WPX_NOTIFY_WEB_REQUEST: return handler_->OnWebRequest(pfc);
      case SF_NOTIFY_FIREWALL: return SF_STATUS_REQ_NEXT_NOTIFICATION;
      default: HRX hr = E_INVALIDARG;
    }
  } catch (...) {
    LogHandlerFailure(pfc, kSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

DWORD CVxlWebgate::ProceedUnconnected(PHTTP_FILTER_CONTEXT pfc, DWORD type, bool wpx) {
  if (state_.load() == 2 || !wpx || type != WPX_NOTIFY_REQUEST || !pfc) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  return handler_->OnRequestUnconnected(pfc);
}

bool CVxlWebgate::Terminate() {
  try {
    boost::unique_lock<boost::upgrade_mutex> ex(lock_);
    if (state_.load() != 1) return true;
    state_.store(2);
    ProfileWatch().Stop();
    Cache().free();
    if (IsLogLevelEnabled2()) WriteLog2(kSource, __LINE__, u"Disconnecting..");
    tvk::singleton<CMBConnectorImpl>::instance().Disconnect();
  } catch (...) {
  }
  return true;
}

// ---- the handlers ---------------------------------------------------------------------

namespace {
// The content codings the engine decodes for the scan.
bool Decodable(const std::string& coding) {
  for (const char* c : {"gzip", "x-gzip", "deflate", "br", "zstd", "compress", "x-compress", "identity"})
    if (IEquals(coding, c)) return true;
  return false;
}

// An Accept-Encoding value with only the codings the engine decodes (their weights kept);
// "identity" when none is left, so that the origin does not take the field's absence as
// leave to send any coding.
std::string DecodableOffer(const std::string& value) {
  std::string out;
  for (const std::string& item : ListItems(value)) {
    std::string name = item.substr(0, item.find(';'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (!Decodable(name)) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out.empty() ? "identity" : out;
}

// A request field's value; false when the request has none (or it cannot be read).
bool HeaderValue(PHTTP_FILTER_CONTEXT pfc, PHTTP_FILTER_PREPROC_HEADERS headers, char* name, std::string& out) {
  std::vector<char> value(256);
  DWORD size = static_cast<DWORD>(value.size());
  if (!headers->GetHeader(pfc, name, value.data(), &size)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size > (1u << 20)) return false;
    value.resize(size);
    if (!headers->GetHeader(pfc, name, value.data(), &size)) return false;
  }
  out.assign(value.data(), ::strnlen(value.data(), value.size()));
  return true;
}

// Edits a request whose response is going to be scanned. The byte-range fields go: the
// origin answers with the whole entity, scanned as any other (no scan of a slice can see a
// threat cut in two, and ranges fetched one after the other would join past it). The
// Accept-Encoding offers only the codings the engine decodes. An upgrade to h2c goes with
// its HTTP2-Settings, so that the answer comes in HTTP/1.1 (as proxies have done since that
// upgrade was retired). The engine is given the request as edited (AsForwarded).
void EditScannedRequest(PHTTP_FILTER_CONTEXT pfc, PHTTP_FILTER_PREPROC_HEADERS headers) {
  if (!headers || !headers->SetHeader) return;
  char range[] = "Range:", if_range[] = "If-Range:", empty[] = "", accept[] = "Accept-Encoding:";
  char settings[] = "HTTP2-Settings:", upgrade[] = "Upgrade:";
  headers->SetHeader(pfc, range, empty);
  headers->SetHeader(pfc, if_range, empty);
  headers->SetHeader(pfc, settings, empty);
  if (!headers->GetHeader) return;
  std::string value;
  if (HeaderValue(pfc, headers, upgrade, value)) {
    std::string kept = WithoutH2c(value);
    headers->SetHeader(pfc, upgrade, kept.empty() ? empty : &kept[0]);
  }
  if (!HeaderValue(pfc, headers, accept, value)) return;
  std::string offer = DecodableOffer(value);
  headers->SetHeader(pfc, accept, &offer[0]);
}

// The verdict on one URL check alone (enforce mode): Unchecked when it failed.
std::int32_t EnforcedUrlVerdict(PHTTP_FILTER_CONTEXT pfc, utils::RequestInfo& ri) {
  CISAHttpScanner scanner;
  scanner.SetServer(u"HTTPS through Web Proxy");
  ReadClientAddress(pfc, ri);
  if (!ri.client_address.empty()) {
    utils::get_user_name(pfc, ri);
    scanner.SetClient(webgate::ToWide(ri.user.empty() ? ri.client_address : ri.client_address + ";" + ri.user));
  }
  bool trusted = false, blocked = false;
  const bool failed = scanner.CheckURL(ri.url, trusted, blocked);
  return failed ? Unchecked : trusted ? Trusted : blocked ? Filtered : Clear;
}

// The scanner of a request answered from the cache, named as the request's context names
// its own: the client (address and user), the server (the host) and the object.
void NameCachedRequest(PHTTP_FILTER_CONTEXT pfc, utils::RequestInfo& ri, CISAHttpScanner& scanner) {
  utils::get_server_variable(pfc, "HTTP_HOST", ri.host);
  utils::get_user_name(pfc, ri);
  scanner.SetClient(webgate::ToWide(ri.user.empty() ? ri.client_address : ri.client_address + ";" + ri.user));
  scanner.SetServer(webgate::ToWide(ri.host));
  scanner.SetObjectName(ObjectName(ri.url));
}

// A URL the cache holds as blocked by the URL check is checked again, which records the
// block as the first check did: Filtered when it is still blocked, or when the check failed
// (the cache's verdict stands); Trusted or Unchecked (to be checked and scanned) when the
// service no longer blocks it, which the cache then holds.
std::int32_t RecheckCachedUrl(PHTTP_FILTER_CONTEXT pfc, utils::RequestInfo& ri) {
  CISAHttpScanner scanner;
  NameCachedRequest(pfc, ri, scanner);
  bool trusted = false, blocked = false;
  if (scanner.CheckURL(ri.url, trusted, blocked) || blocked) return Filtered;
  const std::int32_t now = trusted ? Trusted : Unchecked;
  Cache().set_state(ri.url, ri.client_address, now);
  return now;
}

// The scanning service acts on a finding the cache remembered as on the scan's.
void ActOnCachedFinding(PHTTP_FILTER_CONTEXT pfc, utils::RequestInfo& ri, const std::u16string& finding) {
  CISAHttpScanner scanner;
  NameCachedRequest(pfc, ri, scanner);
  if (scanner.ActOnFinding(finding))
    PfcError(pfc, kImplSource, __LINE__, "The block from the cache could not be recorded; URL: " + ri.url);
}
}  // namespace

namespace {
// A request whose response the engine checks: the first of the array, with a URL, any
// method but CONNECT (a tunnel passes unscanned, as TLS does).
bool CheckedRequest(PHTTP_FILTER_CONTEXT pfc, utils::RequestInfo& ri) {
  return utils::is_first_in_arr(pfc) && utils::get_server_variable(pfc, "REQUEST_METHOD", ri.method) &&
         !IEquals(ri.method, "CONNECT") && utils::get_url(pfc, ri);
}
}  // namespace

DWORD CVxlWebgateImpl::OnRequestUnconnected(PHTTP_FILTER_CONTEXT pfc) {
  CPfcScope scope(pfc, kImplSource, __LINE__, "CVxlWebgateImpl::OnRequest");
  try {
    utils::RequestInfo ri;
    if (!CheckedRequest(pfc, ri)) return SF_STATUS_REQ_NEXT_NOTIFICATION;  // not checked when connected either
    // "PassUnchecked" cannot be read without the store: what cannot be checked is blocked.
    utils::disable_notifications(pfc);
    PfcError(pfc, kImplSource, __LINE__, "No store: object blocked as unchecked; URL: " + ri.url);
    std::string reply = http::BlockReply(http::kReasonInternal);
    DWORD n = static_cast<DWORD>(reply.size());
    if (!pfc->WriteClient(pfc, &reply[0], &n, 0)) utils::log_connection_error(pfc, GetLastError());
    return SF_STATUS_REQ_FINISHED;
  } catch (...) {
    LogHandlerFailure(pfc, kImplSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

DWORD CVxlWebgateImpl::OnRequest(PHTTP_FILTER_CONTEXT pfc, PHTTP_FILTER_PREPROC_HEADERS headers) {
  CPfcScope scope(pfc, kImplSource, __LINE__, "CVxlWebgateImpl::OnRequest");
  try {
    if (!pfc) HRX hr = E_INVALIDARG;
    std::int32_t verdict = Unchecked;
    utils::RequestInfo ri;
    if (CheckedRequest(pfc, ri)) {
      // A GET's URL verdict may come from the cache; any other method's is its own, as its
      // URL blocks apply only in enforce mode.
      const bool get = IEquals(ri.method, "GET");
      ReadClientAddress(pfc, ri);
      if (get) {
        const utils::CStateCache::Entry cached = Cache().get_entry(ri.url, ri.client_address);
        verdict = cached.state;
        if (verdict == Trusted) {
          PfcDebug(pfc, kImplSource, __LINE__,
                   std::string("Cashe: Object passed as ") + StateWord(verdict) + "; Method: " + ri.method + "; URL: " + ri.url);
          utils::disable_notifications(pfc);
          return SF_STATUS_REQ_NEXT_NOTIFICATION;
        }
        if (verdict == Infected || verdict == Filtered) {
          // A block from the cache is a block as the scan's was: the scanning service acts
          // on the remembered finding again (its incident, event and counts), or checks the
          // URL again for a URL the check blocked.
          const std::int32_t now = cached.finding.empty() ? RecheckCachedUrl(pfc, ri) : verdict;
          if (now == Trusted) {
            PfcDebug(pfc, kImplSource, __LINE__, "Object passed as trusted; Method: " + ri.method + "; URL: " + ri.url);
            utils::disable_notifications(pfc);
            return SF_STATUS_REQ_NEXT_NOTIFICATION;
          }
          if (now != Unchecked) {
            PfcDebug(pfc, kImplSource, __LINE__, std::string("Cashe: Object blocked as ") + StateWord(verdict) + "; URL: " + ri.url);
            utils::disable_notifications(pfc);
            // The client has its page first; the record follows.
            utils::send_block_notification(pfc, verdict, cached.unchecked_reason);
            if (!cached.finding.empty()) ActOnCachedFinding(pfc, ri, cached.finding);
            return SF_STATUS_REQ_FINISHED;
          }
        }
        // A body passed clean once says nothing of the next one: it is scanned again.
        verdict = Unchecked;
      } else if (webgate::Settings().EnforceModeOn() && EnforcedUrlVerdict(pfc, ri) == Filtered) {
        PfcDebug(pfc, kImplSource, __LINE__, "EnforceModeOn: Object blocked as filtered; HTTP_PROXY_URI: " + ri.url);
        utils::disable_notifications(pfc);
        return SF_STATUS_REQ_FINISHED;
      }
      utils::CFilterContext* ctx = static_cast<utils::CFilterContext*>(pfc->pFilterContext);
      if (!ctx) ctx = utils::CFilterContext::Create(pfc);
      if (ctx && utils::get_server_variable(pfc, "SERVER_PROTOCOL", ri.protocol) &&
          utils::get_server_variable(pfc, "ALL_RAW", ri.raw_headers)) {
        utils::get_server_variable(pfc, "HTTP_HOST", ri.host);
        ri.object_name = ObjectName(ri.url);
        utils::get_user_name(pfc, ri);
        ri.request_text = ri.method + " " + ri.url + " " + ri.protocol + "\r\n" + AsForwarded(WithoutBodyFraming(ri.raw_headers)) + "\r\n";
        ctx->SetFromCache(true);
        ctx->SetClient(ri.client_address, ri.user, ri.account);
        ctx->SetTarget(ri.host, ri.object_name, ri.url);
        ctx->SetUrlBlocks(get);
        ctx->SetCacheable(get);
        PfcDebug(pfc, kImplSource, __LINE__, "Begin check object by URL: " + ri.url);
        if (ctx->OnRequest(pfc, ri.request_text.data(), ri.request_text.size())) {
          verdict = ctx->State();
          if (verdict == Unchecked && ctx->RequestAnswered()) {
            // The engine answered the request itself (its block reply after a failed URL
            // check, or its own answer to a TRACE or OPTIONS that may go no further).
            PfcDebug(pfc, kImplSource, __LINE__, "Complete check object. It is unchecked and will block; URL: " + ri.url);
            utils::disable_notifications(pfc);
            ctx->SendRequestReply(pfc);
            return SF_STATUS_REQ_FINISHED;
          }
          if (verdict == Unchecked) {
            EditScannedRequest(pfc, headers);
            return SF_STATUS_REQ_NEXT_NOTIFICATION;
          }
          PfcDebug(pfc, kImplSource, __LINE__,
                   std::string("Complete check object. URL has been ") + StateWord(verdict) + "; URL: " + ri.url);
          utils::disable_notifications(pfc);
          if (get) {
            Cache().set_state(ri.url, ri.client_address, verdict);
            PfcDebug(pfc, kImplSource, __LINE__,
                     std::string("Object set in the memory cache as ") + StateWord(verdict) + "; URL: " + ri.url);
          }
          if (verdict == Trusted) return SF_STATUS_REQ_NEXT_NOTIFICATION;
          if (verdict == Filtered) {
            utils::send_block_notification(pfc, Filtered);
            return SF_STATUS_REQ_FINISHED;
          }
        }
      }
      utils::disable_notifications(pfc);
      PfcError(pfc, kImplSource, __LINE__, "Can not create filter context.");
      return webgate::Settings().PassUnchecked() ? SF_STATUS_REQ_NEXT_NOTIFICATION : SF_STATUS_REQ_ERROR;
    }
    // Enforce mode: requests that are not the first in the array, tunnels, or without a URL.
    if (webgate::Settings().EnforceModeOn() && utils::get_url(pfc, ri)) {
      verdict = EnforcedUrlVerdict(pfc, ri);
      if (verdict == Filtered) {
        PfcDebug(pfc, kImplSource, __LINE__, "EnforceModeOn: Object blocked as filtered; HTTP_PROXY_URI: " + ri.url);
        utils::disable_notifications(pfc);
        return SF_STATUS_REQ_FINISHED;
      }
    }
    PfcDebug(pfc, kImplSource, __LINE__,
             std::string("Object passed as ") + StateWord(verdict) + "; Method: " + ri.method + "; URL: " + ri.url);
    utils::disable_notifications(pfc);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  } catch (...) {
    LogHandlerFailure(pfc, kImplSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

DWORD CVxlWebgateImpl::OnWebRequest(PHTTP_FILTER_CONTEXT pfc) {
  CPfcScope scope(pfc, kImplSource, __LINE__, "CVxlWebgateImpl::OnWebRequest");
  try {
    if (!pfc) HRX hr = E_INVALIDARG;
    if (utils::CFilterContext* ctx = utils::CFilterContext::Get(pfc)) {
      PfcDebug(pfc, kImplSource, __LINE__, "Object is not from cache. URL: " + ctx->Url());
      ctx->SetFromCache(false);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    utils::disable_notifications(pfc);
    PfcError(pfc, kImplSource, __LINE__, "Can not get filter context.");
    return webgate::Settings().PassUnchecked() ? SF_STATUS_REQ_NEXT_NOTIFICATION : SF_STATUS_REQ_ERROR;
  } catch (...) {
    LogHandlerFailure(pfc, kImplSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

namespace {
constexpr std::size_t kMaxCachedFinding = 512;

// A GET's finding (a threat, or a body the content filter blocks) is remembered, so the
// URL is answered with the block page at once next time.
void Remember(const utils::CFilterContext& ctx, std::int32_t verdict) {
  if (!ctx.Cacheable() || (verdict != Infected && verdict != Filtered)) return;
  utils::CStateCache::Entry e;
  e.state = verdict;
  e.finding = ctx.Finding();
  e.unchecked_reason = ctx.UncheckedReason();
  // A block the service cannot act on again (no finding it wrote, or one longer than any
  // it reads back) is not answered from the cache: the next request is scanned, and its
  // block counted, as this one was. So an entry holds about a kilobyte at most.
  if (e.finding.empty() || e.finding.size() > kMaxCachedFinding) return;
  if (e.unchecked_reason.size() > kMaxCachedFinding) e.unchecked_reason.resize(kMaxCachedFinding);
  Cache().set_entry(ctx.Url(), ctx.ClientAddress(), e);
}

// A response cut off after its head went out, for want of room to hold the rest.
const char kCutShort[] =
    "The rest of the response could not be held for its check: the connection ends after what was sent, and the "
    "object is not delivered. URL: ";

// The piece begins a 407 response.
bool Begins407(const char* data, std::size_t n) {
  const std::string head(data, std::min<std::size_t>(n, 16));
  return head.size() >= 12 && head.compare(0, 7, "HTTP/1.") == 0 && head.compare(8, 5, " 407 ") == 0;
}
bool HasProxyAuthenticate(const char* data, std::size_t n) {
  static const char kField[] = "Proxy-Authenticate:";
  return std::search(data, data + n, kField, kField + sizeof kField - 1) != data + n;
}
}  // namespace

DWORD CVxlWebgateImpl::OnResponse(PHTTP_FILTER_CONTEXT pfc, PHTTP_FILTER_RAW_DATA raw) {
  CPfcScope scope(pfc, kImplSource, __LINE__, "CVxlWebgateImpl::OnResponse");
  if (!pfc || !raw || !raw->pvInData) {
    PfcDebug(pfc, kImplSource, __LINE__, "OnResponse filter context parameter is incorrect.");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  try {
    utils::CFilterContext* ctx = utils::CFilterContext::Get(pfc);
    if (ctx && ctx->FromCache() && webgate::Settings().PassCached()) {
      PfcDebug(pfc, kImplSource, __LINE__, "Complete check object. Pass it as cached. URL: " + ctx->Url());
      utils::disable_notifications(pfc);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    const char* data = static_cast<const char*>(raw->pvInData);
    const std::size_t n = raw->cbInData;
    bool held_before = false;
    if (ctx) {
      held_before = ctx->PiecesTaken() > 0;
      const auto r = ctx->OnResponse(pfc, data, n);
      if (r == utils::CFilterContext::kSwitched) {
        // HTTP switched: the engine's output went out once, the rest passes.
        raw->cbInData = 0;
        utils::disable_notifications(pfc);
        PfcDebug(pfc, kImplSource, __LINE__, "Protocol switched; the rest passes. URL: " + ctx->Url());
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
      }
      if (r == utils::CFilterContext::kOk) {
        raw->cbInData = 0;
        const std::int32_t verdict = ctx->State();
        if (ctx->EngineBlocked()) {
          // The engine answered with its block reply (a finding or a failed check).
          utils::disable_notifications(pfc);
          Remember(*ctx, verdict);
          PfcDebug(pfc, kImplSource, __LINE__,
                   std::string("Complete check object. It is ") + StateWord(verdict) + " and will block; URL: " + ctx->Url());
          return SF_STATUS_REQ_FINISHED;
        }
        if (verdict == Unchecked) return SF_STATUS_REQ_NEXT_NOTIFICATION;
        utils::disable_notifications(pfc);
        Remember(*ctx, verdict);
        PfcDebug(pfc, kImplSource, __LINE__,
                 std::string("Complete check object. It is ") + StateWord(verdict) + " and will " + ActionWord(verdict) +
                     "; URL: " + ctx->Url());
        return std::string(ActionWord(verdict)) == "block" ? SF_STATUS_REQ_FINISHED : SF_STATUS_REQ_NEXT_NOTIFICATION;
      }
      // The engine failed: it is gone; the next request gets a fresh one.
      if (ctx->EngineBlocked()) {
        utils::disable_notifications(pfc);
        if (ctx->CutShort())
          PfcError(pfc, kImplSource, __LINE__, kCutShort + ctx->Url());
        return SF_STATUS_REQ_FINISHED;
      }
    }
    utils::disable_notifications(pfc);
    // Pieces held back before cannot be given back: the connection is reset, not left with a gap.
    if (held_before) {
      PfcError(pfc, kImplSource, __LINE__, "Can not proceed response.");
      return SF_STATUS_REQ_ERROR;
    }
    if (Begins407(data, n) && HasProxyAuthenticate(data, n)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (!webgate::Settings().PassUnchecked()) {
      PfcError(pfc, kImplSource, __LINE__, "Can not proceed response.");
      return SF_STATUS_REQ_ERROR;
    }
    // The piece goes on as it is (by its byte count), once.
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  } catch (const HRXEx& e) {
    if (e.Code() == E_INVALIDARG) {
      PfcDebug(pfc, kImplSource, __LINE__, "OnResponse filter context parameter is incorrect.");
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    PfcError(pfc, kImplSource, __LINE__, std::to_string(static_cast<long>(e.Code())));
  } catch (...) {
    LogHandlerFailure(pfc, kImplSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

DWORD CVxlWebgateImpl::OnEofResponse(PHTTP_FILTER_CONTEXT pfc) {
  CPfcScope scope(pfc, kImplSource, __LINE__, "CVxlWebgateImpl::OnEofResponse");
  try {
    if (!pfc) HRX hr = E_INVALIDARG;
    utils::disable_notifications(pfc);
    utils::CFilterContext* ctx = utils::CFilterContext::Get(pfc);
    if (ctx && ctx->FromCache() && webgate::Settings().PassCached()) {
      PfcDebug(pfc, kImplSource, __LINE__, "Complete check object. Pass it as cached. URL: " + ctx->Url());
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    if (ctx && ctx->OnEofResponse(pfc)) {
      std::int32_t verdict = ctx->State();
      if (ctx->EngineBlocked()) {
        if (ctx->CutShort())
          PfcError(pfc, kImplSource, __LINE__, kCutShort + ctx->Url());
        Remember(*ctx, verdict);
        PfcDebug(pfc, kImplSource, __LINE__,
                 std::string("Complete check object. It is ") + StateWord(verdict) + " and will block; URL: " + ctx->Url());
        return SF_STATUS_REQ_FINISHED;
      }
      if (verdict == Unchecked) verdict = Clear;
      // Only a finding is remembered: a body that passed is scanned again the next time.
      Remember(*ctx, verdict);
      PfcDebug(pfc, kImplSource, __LINE__,
               std::string("Complete check object. It is ") + StateWord(verdict) + " and will " + ActionWord(verdict) +
                   "; URL: " + ctx->Url());
      return std::string(ActionWord(verdict)) == "block" ? SF_STATUS_REQ_FINISHED : SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    if (webgate::Settings().PassUnchecked()) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    PfcError(pfc, kImplSource, __LINE__, "Can not proceed response.");
    return SF_STATUS_REQ_ERROR;
  } catch (...) {
    LogHandlerFailure(pfc, kImplSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}

DWORD CVxlWebgateImpl::OnEofSession(PHTTP_FILTER_CONTEXT pfc) {
  CPfcScope scope(pfc, kImplSource, __LINE__, "CVxlWebgateImpl::OnEofSession");
  try {
    if (!pfc) HRX hr = E_INVALIDARG;
    utils::CFilterContext::Free(pfc);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  } catch (...) {
    LogHandlerFailure(pfc, kImplSource, __LINE__);
  }
  return SF_STATUS_REQ_ERROR;
}
