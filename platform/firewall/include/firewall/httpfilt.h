// The web-filter side of the firewall's web proxy: the structures and codes that
// pass between the proxy and a web filter's entry points (GetFilterVersion,
// HttpFilterProc, GetWPXFilterVersion, HttpWPXFilterProc, TerminateFilter).
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/types.h"

#ifndef VXL_ULONG_PTR_DEFINED
#define VXL_ULONG_PTR_DEFINED
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t UINT_PTR;
#endif
typedef char CHAR;
typedef void* PVOID;
typedef DWORD* LPDWORD;

// Versions a filter answers (dwFilterVersion) and the revision of a context.
constexpr DWORD HTTP_FILTER_REVISION = 0x00070005;
constexpr DWORD HTTP_WPX_FILTER_REVISION = 0x00080000;

constexpr DWORD SF_MAX_FILTER_DESC_LEN = 257;

// Notification bits (dwFlags of the version record; the notification type of a call).
constexpr DWORD SF_NOTIFY_NONSECURE_PORT = 0x00000002;
constexpr DWORD SF_NOTIFY_SEND_RAW_DATA = 0x00000400;
constexpr DWORD SF_NOTIFY_END_OF_REQUEST = 0x00000080;
constexpr DWORD SF_NOTIFY_END_OF_NET_SESSION = 0x00000100;
// The WPX entry point's notifications: a request as the proxy received it, and the
// moment the proxy forwards it to the web server (not served from its cache).
constexpr DWORD WPX_NOTIFY_REQUEST = 0x00004000;
constexpr DWORD WPX_NOTIFY_WEB_REQUEST = 0x00000200;
// A bit the firewall sets in every filter's flags; a call of this type only
// asks the filter to go on.
constexpr DWORD SF_NOTIFY_FIREWALL = 0x00100000;

// Results of HttpFilterProc and HttpWPXFilterProc.
constexpr DWORD SF_STATUS_REQ_FINISHED = 0x8000000;
constexpr DWORD SF_STATUS_REQ_FINISHED_KEEP_CONN = 0x8000001;
constexpr DWORD SF_STATUS_REQ_NEXT_NOTIFICATION = 0x8000002;
constexpr DWORD SF_STATUS_REQ_HANDLED_NOTIFICATION = 0x8000003;
constexpr DWORD SF_STATUS_REQ_ERROR = 0x8000004;
constexpr DWORD SF_STATUS_REQ_READ_NEXT = 0x8000005;

// Requests of ServerSupportFunction.
enum SF_REQ_TYPE : DWORD {
  SF_REQ_SEND_RESPONSE_HEADER = 0,  // pData: status text; ul1: header text (const char*)
  SF_REQ_ADD_HEADERS_ON_DENIAL = 1,
  SF_REQ_SET_NEXT_READ_SIZE = 2,
  SF_REQ_SET_PROXY_INFO = 3,
  SF_REQ_GET_CONNID = 4,
  SF_REQ_SET_CERTIFICATE_INFO = 5,
  SF_REQ_GET_PROPERTY = 6,
  SF_REQ_NORMALIZE_URL = 7,
  SF_REQ_DISABLE_NOTIFICATIONS = 8,  // ul1: the notification bits to switch off
};
// Request of the WPX support function: switch off WPX notifications (ul1: the bits).
constexpr DWORD WPX_REQ_DISABLE_NOTIFICATIONS = 0x1000;

// Win32 codes the context's functions leave as the last error.
constexpr DWORD ERROR_INVALID_INDEX = 1413;  // GetServerVariable: no such variable

struct HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion;
  DWORD dwFilterVersion;
  CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags;
};
typedef HTTP_FILTER_VERSION* PHTTP_FILTER_VERSION;

struct HTTP_FILTER_CONTEXT;
typedef HTTP_FILTER_CONTEXT* PHTTP_FILTER_CONTEXT;

// The functions of a context. Each answers TRUE or FALSE with the last error set
// (GetLastError of platform/win).
typedef BOOL (*PFN_SF_GET_SERVER_VARIABLE)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszVariableName,
                                           LPVOID lpvBuffer, LPDWORD lpdwSize);
typedef BOOL (*PFN_SF_ADD_RESPONSE_HEADERS)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszHeaders,
                                            DWORD dwReserved);
typedef BOOL (*PFN_SF_WRITE_CLIENT)(PHTTP_FILTER_CONTEXT pfc, LPVOID Buffer, LPDWORD lpdwBytes,
                                    DWORD dwReserved);
typedef LPVOID (*PFN_SF_ALLOC_MEM)(PHTTP_FILTER_CONTEXT pfc, DWORD cbSize, DWORD dwReserved);
typedef BOOL (*PFN_SF_SERVER_SUPPORT_FUNCTION)(PHTTP_FILTER_CONTEXT pfc, DWORD sfReq, PVOID pData,
                                               ULONG_PTR ul1, ULONG_PTR ul2);

// The per-connection context the proxy hands to every notification of one
// proxied connection. pFilterContext belongs to the filter.
struct HTTP_FILTER_CONTEXT {
  DWORD cbSize;
  DWORD Revision;  // HTTP_FILTER_REVISION, or HTTP_WPX_FILTER_REVISION at the WPX entry point
  PVOID ServerContext;
  DWORD ulReserved;
  BOOL fIsSecurePort;
  PVOID pFilterContext;
  PFN_SF_GET_SERVER_VARIABLE GetServerVariable;
  PFN_SF_ADD_RESPONSE_HEADERS AddResponseHeaders;
  PFN_SF_WRITE_CLIENT WriteClient;
  PFN_SF_ALLOC_MEM AllocMem;
  PFN_SF_SERVER_SUPPORT_FUNCTION ServerSupportFunction;
  // The WPX part of the context (valid when Revision is HTTP_WPX_FILTER_REVISION).
  PVOID WPXReserved[3];
  PFN_SF_SERVER_SUPPORT_FUNCTION WPXServerSupportFunction;
};
static_assert(offsetof(HTTP_FILTER_CONTEXT, WPXServerSupportFunction) == 96,
              "the WPX support function lies at byte offset 96 of the context");

// Data of SF_NOTIFY_SEND_RAW_DATA: a piece of the response stream.
// A filter that sets cbInData to 0 holds the piece back.
struct HTTP_FILTER_RAW_DATA {
  PVOID pvInData;
  DWORD cbInData;
  DWORD cbInBuffer;
  DWORD dwReserved;
};
typedef HTTP_FILTER_RAW_DATA* PHTTP_FILTER_RAW_DATA;

// Data of WPX_NOTIFY_REQUEST: the request's header fields before the proxy forwards it.
// Names end with ':' ("Range:"), without regard to case. GetHeader copies the value and its
// NUL (ERROR_INSUFFICIENT_BUFFER with the size needed; ERROR_INVALID_INDEX when absent);
// SetHeader replaces every field of that name, an empty value removes them; AddHeader
// appends one. A proxy that offers no changes passes no data.
typedef BOOL (*PFN_SF_GET_HEADER)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPVOID lpvBuffer, LPDWORD lpdwSize);
typedef BOOL (*PFN_SF_SET_HEADER)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue);
typedef BOOL (*PFN_SF_ADD_HEADER)(PHTTP_FILTER_CONTEXT pfc, LPSTR lpszName, LPSTR lpszValue);
struct HTTP_FILTER_PREPROC_HEADERS {
  PFN_SF_GET_HEADER GetHeader;
  PFN_SF_SET_HEADER SetHeader;
  PFN_SF_ADD_HEADER AddHeader;
  DWORD HttpStatus;
  DWORD dwReserved;
};
typedef HTTP_FILTER_PREPROC_HEADERS* PHTTP_FILTER_PREPROC_HEADERS;

// The entry points of a web filter module, looked up by name.
typedef BOOL (*PFN_GET_FILTER_VERSION)(PHTTP_FILTER_VERSION pVer);
typedef DWORD (*PFN_HTTP_FILTER_PROC)(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType,
                                      LPVOID pvNotification);
typedef BOOL (*PFN_TERMINATE_FILTER)(DWORD dwFlags);
