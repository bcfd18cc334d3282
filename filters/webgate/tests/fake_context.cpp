/*
 * Plays the firewall's side of a filter context from memory, so a filter can run without a
 * connection. The constructor puts four callbacks into the context; each finds its connection
 * again from the context pointer, answers from the scripted variables or records what it was
 * given. Request fills those variables and clears the earlier output, so it comes before the
 * filter call it describes.
 */
#include "fake_context.h"

#include <cstring>

namespace {

BOOL GetVar(PHTTP_FILTER_CONTEXT p, LPSTR name, LPVOID buffer, LPDWORD size) {
  FakeConnection& c = FakeConnection::Of(p);
  auto it = c.vars.find(name);
  if (it == c.vars.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  // The terminating NUL counts: "GET" needs 4 bytes, and that size is reported on success and when
  // the buffer is too small.
  const DWORD need = static_cast<DWORD>(it->second.size() + 1);
  if (!size || *size < need) {
    if (size) *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, it->second.c_str(), need);
  *size = need;
  return TRUE;
}

BOOL Write(PHTTP_FILTER_CONTEXT p, LPVOID buffer, LPDWORD bytes, DWORD) {
  FakeConnection& c = FakeConnection::Of(p);
  // Counted before the failure check, so refused writes show in the count but add nothing to the
  // written bytes.
  ++c.writes;
  if (c.write_error) {
    SetLastError(c.write_error);
    return FALSE;
  }
  c.written.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

BOOL Support(PHTTP_FILTER_CONTEXT p, DWORD req, PVOID data, ULONG_PTR ul1, ULONG_PTR) {
  FakeConnection& c = FakeConnection::Of(p);
  if (req == SF_REQ_SEND_RESPONSE_HEADER) {
    c.status = data ? static_cast<const char*>(data) : "";
    c.headers = ul1 ? reinterpret_cast<const char*>(ul1) : "";
    return TRUE;
  }
  if (req == SF_REQ_DISABLE_NOTIFICATIONS) {
    // Flags accumulate over calls until ClearOutput.
    c.disabled |= static_cast<DWORD>(ul1);
    return TRUE;
  }
  SetLastError(87);
  return FALSE;
}

BOOL WpxSupport(PHTTP_FILTER_CONTEXT p, DWORD req, PVOID, ULONG_PTR ul1, ULONG_PTR) {
  FakeConnection& c = FakeConnection::Of(p);
  if (req != WPX_REQ_DISABLE_NOTIFICATIONS) {
    SetLastError(87);
    return FALSE;
  }
  c.wpx_disabled |= static_cast<DWORD>(ul1);
  return TRUE;
}

}  // namespace

FakeConnection::FakeConnection(bool wpx) {
  // Zeroing leaves every callback not set below null.
  std::memset(&pfc, 0, sizeof pfc);
  pfc.cbSize = sizeof pfc;
  pfc.Revision = wpx ? HTTP_WPX_FILTER_REVISION : HTTP_FILTER_REVISION;
  pfc.GetServerVariable = &GetVar;
  pfc.WriteClient = &Write;
  pfc.ServerSupportFunction = &Support;
  pfc.WPXServerSupportFunction = &WpxSupport;
}

void FakeConnection::Request(const std::string& method, const std::string& url, const std::string& client,
                             const std::string& extra_headers) {
  const std::size_t scheme = url.find("://");
  const std::size_t host_end = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const std::string host = scheme == std::string::npos ? std::string()
                                                       : url.substr(scheme + 3, host_end == std::string::npos
                                                                                    ? std::string::npos
                                                                                    : host_end - scheme - 3);
  vars["URL"] = url;
  vars["HTTP_HOST"] = host;
  vars["REQUEST_METHOD"] = method;
  vars["SERVER_PROTOCOL"] = "HTTP/1.1";
  vars["ALL_RAW"] = "Host: " + host + "\r\nAccept: */*\r\n" + extra_headers;
  vars["REMOTE_ADDR"] = client;
  ClearOutput();
}

// The variables and write_error survive, so a scripted write failure lasts into the next request.
void FakeConnection::ClearOutput() {
  written.clear();
  status.clear();
  headers.clear();
  disabled = wpx_disabled = 0;
  writes = 0;
}
