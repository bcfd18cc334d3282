// A scripted firewall filter context: server variables, what the filter wrote to the
// client, the response header it sent, the notifications it switched off.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firewall/httpfilt.h"

struct FakeConnection {
  HTTP_FILTER_CONTEXT pfc;  // first: the functions find the connection from it
  std::map<std::string, std::string> vars;
  std::string written;       // WriteClient
  std::string status;        // ServerSupportFunction 0
  std::string headers;
  DWORD disabled = 0;
  DWORD wpx_disabled = 0;
  DWORD write_error = 0;     // WriteClient fails with it when not 0
  int writes = 0;

  explicit FakeConnection(bool wpx = true);
  static FakeConnection& Of(PHTTP_FILTER_CONTEXT p) { return *reinterpret_cast<FakeConnection*>(p); }
  // A GET of the URL from the client address (URL, HTTP_HOST, REQUEST_METHOD, ...).
  void Request(const std::string& method, const std::string& url, const std::string& client = "127.0.0.1",
               const std::string& extra_headers = std::string());
  // Forgets what the last request left (output, status, switches).
  void ClearOutput();
};
