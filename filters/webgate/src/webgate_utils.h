// The web filter's verdicts, its log lines and the calls it makes on the firewall's filter
// context: server variables, switching notifications off, the block page, failed writes.
#pragma once

#include <cstdint>
#include <string>

#include "firewall/httpfilt.h"

// The verdict on a URL and the response behind it.
enum ObjectState : std::int32_t { Clear = 0, Trusted = 1, Infected = 2, Filtered = 3, Unchecked = 4 };

// "clear", "trusted", "infected", "filtered", "unchecked"; "unknown" for anything else.
const char* StateWord(std::int32_t state);
// "pass" (Clear, Trusted), "block" (Infected, Filtered), "proceed" (anything else).
const char* ActionWord(std::int32_t state);

namespace webgate {

// "PFC: <context> | " + text, at the level, when the level is enabled.
void LogPfc(int level, const void* pfc, const char16_t* file, int line, const std::string& text);
inline void PfcError(const void* pfc, const char16_t* file, int line, const std::string& text) {
  LogPfc(0, pfc, file, line, text);
}
inline void PfcDebug(const void* pfc, const char16_t* file, int line, const std::string& text) {
  LogPfc(3, pfc, file, line, text);
}
// A line without the prefix.
void LogPlain(int level, const char16_t* file, int line, const std::string& text);

// The per-connection trace scope: "PFC: <context> | Entering <name>" and "... | Exiting
// <name>" at the debug level.
class CPfcScope {
 public:
  CPfcScope(const void* pfc, const char16_t* file, int line, const char* name);
  ~CPfcScope();
  CPfcScope(const CPfcScope&) = delete;
  CPfcScope& operator=(const CPfcScope&) = delete;

 private:
  const void* pfc_;
  const char16_t* file_;
  int line_;
  const char* name_;
  bool on_;
};

// The HRESULT of a system error code: the code itself when 0 or negative, else
// 0x80070000 joined with its low 16 bits; as a signed decimal.
long HresultOfError(DWORD code);

// The text in the system's default locale as wide text (UTF-8 here).
std::u16string ToWide(const std::string& text);

}  // namespace webgate

namespace utils {

// What OnRequest gathers for one request.
struct RequestInfo {
  std::string url, host, method, protocol, raw_headers, object_name, client_address, user, request_text;
  // Whose request it is, for the shares of what is held for it: "uid N", the local account of
  // a loopback client, or the client's address.
  std::string account;
};

// The four reason texts by verdict.
const char* ReasonText(std::int32_t state);
// "Content-Length: <n>\r\nContent-Type: text/html\r\n\r\n" + the page with the reason.
std::string make_block_notification(const std::string& reason);
// unchecked: why the object could not be checked (its reason then names it); empty for the
// verdict's own reason.
void send_block_notification(PHTTP_FILTER_CONTEXT pfc, std::int32_t state, const std::string& unchecked = std::string());
void disable_notifications(PHTTP_FILTER_CONTEXT pfc);
bool get_server_variable(PHTTP_FILTER_CONTEXT pfc, const char* name, std::string& out);
bool is_first_in_arr(PHTTP_FILTER_CONTEXT pfc);
bool get_url(PHTTP_FILTER_CONTEXT pfc, RequestInfo& request);
const std::string& get_user_name(PHTTP_FILTER_CONTEXT pfc, RequestInfo& request);
void log_connection_error(PHTTP_FILTER_CONTEXT pfc, DWORD code);

}  // namespace utils
