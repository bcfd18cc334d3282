#include "webgate_utils.h"

#include <exception>
#include <sstream>
#include <vector>

#include "support/trace.h"
#include "web/block_page.h"
#include "win/utf8.h"

namespace {
const char16_t kSource[] = u".\\utils.cpp";
}

const char* StateWord(std::int32_t state) {
  switch (state) {
    case Clear: return "clear";
    case Trusted: return "trusted";
    case Infected: return "infected";
    case Filtered: return "filtered";
    case Unchecked: return "unchecked";
    default: return "unknown";
  }
}

const char* ActionWord(std::int32_t state) {
  switch (state) {
    case Clear:
    case Trusted: return "pass";
    case Infected:
    case Filtered: return "block";
    default: return "proceed";
  }
}

namespace webgate {

namespace {

bool LevelOn(int level) {
  switch (level) {
    case 0: return IsLogLevelEnabled0();
    case 1: return IsLogLevelEnabled1();
    case 2: return IsLogLevelEnabled2();
    default: return IsLogLevelEnabled3();
  }
}

void Write(int level, const char16_t* file, int line, const std::u16string& text) {
  switch (level) {
    case 0: WriteLog0(file, line, text); break;
    case 1: WriteLog1(file, line, text); break;
    case 2: WriteLog2(file, line, text); break;
    default: WriteLog3(file, line, text); break;
  }
}

std::string Prefix(const void* pfc) {
  std::ostringstream s;
  s << "PFC: " << pfc << " | ";
  return s.str();
}

}  // namespace

void LogPfc(int level, const void* pfc, const char16_t* file, int line, const std::string& text) {
  try {
    if (!LevelOn(level)) return;
    Write(level, file, line, ToWide(Prefix(pfc) + text));
  } catch (...) {
  }
}

void LogPlain(int level, const char16_t* file, int line, const std::string& text) {
  try {
    if (!LevelOn(level)) return;
    Write(level, file, line, ToWide(text));
  } catch (...) {
  }
}

CPfcScope::CPfcScope(const void* pfc, const char16_t* file, int line, const char* name)
    : pfc_(pfc), file_(file), line_(line), name_(name), on_(IsLogLevelEnabled3()) {
  if (on_) LogPfc(3, pfc_, file_, line_, std::string("Entering ") + name_);
}

CPfcScope::~CPfcScope() {
  if (on_) LogPfc(3, pfc_, file_, line_, std::string("Exiting ") + name_);
}

long HresultOfError(DWORD code) {
  const std::int32_t c = static_cast<std::int32_t>(code);
  if (c <= 0) return c;
  return static_cast<std::int32_t>(0x80070000u | (code & 0xFFFFu));
}

std::u16string ToWide(const std::string& text) { return vxl::FromUtf8(text); }

}  // namespace webgate

namespace utils {

using webgate::CPfcScope;
using webgate::PfcDebug;
using webgate::PfcError;

const char* ReasonText(std::int32_t state) {
  switch (state) {
    case Infected: return http::kReasonThreat;
    case Filtered: return http::kReasonPolicy;
    case Unchecked: return http::kReasonInternal;
    default: return http::kReasonUnknown;
  }
}

std::string make_block_notification(const std::string& reason) {
  CTraceScope scope(kSource, __LINE__, u"utils::make_block_notification");
  try {
    const std::string page = http::BlockPage(reason);
    return "Content-Length: " + std::to_string(page.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page;
  } catch (...) {
    webgate::LogPlain(0, kSource, __LINE__, "Unknown fatal error!");
    return std::string();
  }
}

void send_block_notification(PHTTP_FILTER_CONTEXT pfc, std::int32_t state, const std::string& unchecked) {
  CPfcScope scope(pfc, kSource, __LINE__, "utils::send_block_notification");
  try {
    const std::string reason = unchecked.empty() ? std::string(ReasonText(state)) : http::UncheckedReason(unchecked);
    std::string headers = make_block_notification(reason);
    std::string status = std::string("403 Forbidden.") + reason;
    if (!pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, &status[0],
                                    reinterpret_cast<ULONG_PTR>(headers.c_str()), 0))
      PfcError(pfc, kSource, __LINE__,
               "ServerSupportFunction has been failed. Error: " + std::to_string(webgate::HresultOfError(GetLastError())));
  } catch (...) {
    PfcError(pfc, kSource, __LINE__, "Unknown fatal error!");
  }
}

void disable_notifications(PHTTP_FILTER_CONTEXT pfc) {
  CPfcScope scope(pfc, kSource, __LINE__, "utils::disable_notifications");
  try {
    if (!pfc->ServerSupportFunction(pfc, SF_REQ_DISABLE_NOTIFICATIONS, nullptr,
                                    SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST, 0))
      PfcError(pfc, kSource, __LINE__, "Can not disable notification. Error: " + std::to_string(GetLastError()));
    if (pfc->Revision == HTTP_WPX_FILTER_REVISION) {
      if (!pfc->WPXServerSupportFunction ||
          !pfc->WPXServerSupportFunction(pfc, WPX_REQ_DISABLE_NOTIFICATIONS, nullptr,
                                         WPX_NOTIFY_REQUEST | WPX_NOTIFY_WEB_REQUEST, 0))
        PfcError(pfc, kSource, __LINE__,
                 "Can not disable WPX notification. Error: " + std::to_string(GetLastError()));
    }
  } catch (...) {
    PfcError(pfc, kSource, __LINE__, "Unknown fatal error!");
  }
}

bool get_server_variable(PHTTP_FILTER_CONTEXT pfc, const char* name, std::string& out) {
  CPfcScope scope(pfc, kSource, __LINE__, "utils::get_server_variable");
  try {
    out.clear();
    std::vector<char> buffer(2048, 0);
    DWORD size = 2048;
    std::string n(name);
    BOOL ok = pfc->GetServerVariable(pfc, &n[0], buffer.data(), &size);
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && size > buffer.size() && size <= (64u << 20)) {
      buffer.assign(size, 0);
      ok = pfc->GetServerVariable(pfc, &n[0], buffer.data(), &size);
    }
    if (!ok) {
      PfcError(pfc, kSource, __LINE__, std::to_string(webgate::HresultOfError(GetLastError())));
      return false;
    }
    // The size counts the terminating zero byte; a size of 0 or beyond the buffer reads as empty.
    if (size == 0 || size > buffer.size()) return false;
    out.assign(buffer.data(), size - 1);
    return !out.empty();
  } catch (...) {
    PfcError(pfc, kSource, __LINE__, "Unknown fatal error!");
    out.clear();
    return false;
  }
}

bool is_first_in_arr(PHTTP_FILTER_CONTEXT pfc) {
  CPfcScope scope(pfc, kSource, __LINE__, "utils::is_first_in_arr");
  try {
    char buffer[2] = {0, 0};
    DWORD size = 2;
    char name[] = "IS_INTRA_ARRAY_TRAFFIC";
    if (pfc->GetServerVariable(pfc, name, buffer, &size)) return buffer[0] != '1';
    const DWORD e = GetLastError();
    if (e == ERROR_INVALID_INDEX) return true;
    PfcError(pfc, kSource, __LINE__, "GetServerVariable has been failed. Error: " + std::to_string(e));
    return false;
  } catch (...) {
    PfcError(pfc, kSource, __LINE__, "Unknown fatal error!");
    return false;
  }
}

namespace {
bool IEquals(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && !b[i];
}
}  // namespace

bool get_url(PHTTP_FILTER_CONTEXT pfc, RequestInfo& request) {
  if (!get_server_variable(pfc, "URL", request.url) && !get_server_variable(pfc, "HTTP_PROXY_URI", request.url))
    return false;
  const std::string& u = request.url;
  return !(IEquals(u, "\\") || IEquals(u, "\\\\") || IEquals(u, "/") || IEquals(u, "//"));
}

const std::string& get_user_name(PHTTP_FILTER_CONTEXT pfc, RequestInfo& request) {
  if (!get_server_variable(pfc, "LOGON_USER", request.user)) get_server_variable(pfc, "REMOTE_USER", request.user);
  const std::size_t p = request.user.rfind('\\');
  if (p != std::string::npos && p + 1 < request.user.size()) request.user = request.user.substr(p + 1);
  return request.user;
}

void log_connection_error(PHTTP_FILTER_CONTEXT pfc, DWORD code) {
  const std::string hr = std::to_string(webgate::HresultOfError(code));
  const char* known = nullptr;
  switch (code) {
    case 64: known = "The specified network name is no longer available."; break;
    case 995: known = "The I/O operation has been aborted because of either a thread exit or an application request."; break;
    case 10053: known = "An established connection was aborted by the software in your host machine."; break;
    case 10054: known = "An existing connection was forcibly closed by the remote host."; break;
  }
  if (known)
    PfcDebug(pfc, kSource, __LINE__, std::string("Known connection error: \"") + known + "\"( " + hr + " )");
  else
    PfcError(pfc, kSource, __LINE__, "Unknown connection error: " + hr);
}

}  // namespace utils
