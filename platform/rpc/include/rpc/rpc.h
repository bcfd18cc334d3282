// Remote procedure calls between processes of one host.
//
// A call names an interface (UUID and version) and a procedure number; its
// parameters travel in one request frame and its results in one reply frame.
// Transports: "ncalrpc" (local endpoint, e.g. "Vexlor"), "ncacn_np" (named
// pipe, e.g. "\pipe\Vexlor"), both Unix-domain sockets below <root>/var/run/
// (win/endpoints.h), and "ncacn_ip_tcp" on 127.0.0.1 only.
//
// Failures are statuses, never exceptions:
//   1722 no server (no socket, refused)       1727 connection lost while sending
//   1726 lost after sending, reply cut short  1717 unknown interface or version
//   1745 unknown procedure                    1783 bad or oversized frame or stub data
//   1753 endpoint not in the endpoint map     6    unknown context handle
//   5    peer of a foreign account (Unix sockets: both sides check SO_PEERCRED)
//
// The binding calls keep their usual shape (compose a string binding, make a
// binding from it, resolve its endpoint, set authentication, free it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

typedef long RPC_STATUS;
typedef unsigned char* RPC_CSTR;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_ACCESS_DENIED = 5;
constexpr RPC_STATUS RPC_S_INVALID_HANDLE = 6;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
constexpr RPC_STATUS RPC_S_INVALID_RPC_PROTSEQ = 1704;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr RPC_STATUS RPC_S_INVALID_NET_ADDR = 1707;
constexpr RPC_STATUS RPC_S_NO_ENDPOINT_FOUND = 1708;
constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr RPC_STATUS RPC_S_NOT_LISTENING = 1715;
constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
constexpr RPC_STATUS RPC_S_OUT_OF_RESOURCES = 1721;
// RPC_S_SERVER_UNAVAILABLE (1722) and RPC_S_CALL_FAILED (1726) come from win/types.h.
constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
constexpr RPC_STATUS RPC_S_CALL_FAILED_DNE = 1727;
constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr RPC_STATUS EPT_S_CANT_PERFORM_OP = 1752;
constexpr RPC_STATUS EPT_S_NOT_REGISTERED = 1753;
constexpr RPC_STATUS RPC_S_NAME_SERVICE_UNAVAILABLE = 1762;
constexpr RPC_STATUS RPC_X_NO_MORE_ENTRIES = 1772;
constexpr RPC_STATUS RPC_X_SS_IN_NULL_CONTEXT = 1775;
constexpr RPC_STATUS RPC_X_BAD_STUB_DATA = 1783;
constexpr RPC_STATUS RPC_S_COMM_FAILURE = 1820;

// Authentication levels and services (recorded; the peer-uid check is the access control).
constexpr unsigned long RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr unsigned long RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr unsigned long RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
constexpr unsigned long RPC_C_AUTHN_NONE = 0;
constexpr unsigned long RPC_C_AUTHN_GSS_NEGOTIATE = 9;
constexpr unsigned long RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFul;
constexpr unsigned long RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFFul;
constexpr unsigned long RPC_C_QOS_CAPABILITIES_DEFAULT = 0;
constexpr unsigned long RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH = 1;
constexpr unsigned long RPC_C_QOS_IDENTITY_STATIC = 0;
constexpr unsigned long RPC_C_QOS_IDENTITY_DYNAMIC = 1;
constexpr unsigned long RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr unsigned long RPC_C_IMP_LEVEL_DELEGATE = 4;

struct RPC_SECURITY_QOS {
  unsigned long Version;
  unsigned long Capabilities;
  unsigned long IdentityTracking;
  unsigned long ImpersonationType;
};

namespace vxl {
namespace rpc {

// A 16-byte interface identifier, kept in its text order.
struct Uuid {
  uint8_t bytes[16] = {};
  // Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case); false when malformed.
  static bool Parse(const std::string& text, Uuid* out);
  std::string ToString() const;  // lower case
  bool operator==(const Uuid& o) const;
  bool operator!=(const Uuid& o) const { return !(*this == o); }
  bool operator<(const Uuid& o) const;
};

// An interface: identifier and version. Built once per interface, e.g.
//   const vxl::rpc::Interface kScanIf("ff8fb72d-...", 1, 0);
struct Interface {
  Interface(const char* uuid, uint16_t major, uint16_t minor);
  Uuid uuid;
  uint16_t major;
  uint16_t minor;
};

struct Binding;  // a client binding, see below

}  // namespace rpc
}  // namespace vxl

typedef vxl::rpc::Binding* RPC_BINDING_HANDLE;
typedef const vxl::rpc::Interface* RPC_IF_HANDLE;

// "protseq:address[endpoint]"; backslashes in the endpoint are doubled. The object
// UUID and options are accepted and left out. The text is freed with RpcStringFreeA.
RPC_STATUS RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq, RPC_CSTR NetworkAddr,
                                    RPC_CSTR Endpoint, RPC_CSTR Options, RPC_CSTR* StringBinding);
RPC_STATUS RpcStringFreeA(RPC_CSTR* String);
// Makes a binding handle; nothing is connected until the first call. A network
// address other than this host (empty, "127.0.0.1", "localhost", ".") is refused (1707).
RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR StringBinding, RPC_BINDING_HANDLE* Binding);
// Closes the connection and frees the handle; the pointer becomes null.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* Binding);
// Fills in an empty endpoint from the endpoint map that servers write (1753 when
// the interface has no entry for the binding's protocol sequence).
RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE Binding, RPC_IF_HANDLE IfSpec);
// Records the authentication settings; the access check is the peer-uid check.
RPC_STATUS RpcBindingSetAuthInfoExA(RPC_BINDING_HANDLE Binding, RPC_CSTR ServerPrincName,
                                    unsigned long AuthnLevel, unsigned long AuthnSvc,
                                    void* AuthIdentity, unsigned long AuthzSvc,
                                    RPC_SECURITY_QOS* SecurityQos);
// Idle connections are closed by the server; accepted for the call shape.
RPC_STATUS RpcMgmtEnableIdleCleanup();

namespace vxl {
namespace rpc {

// The largest frame either side reads: the environment variable VXL_RPC_MAX_FRAME
// (bytes) or 128 MiB, room for the 100 MB buffers of the quarantine client.
size_t MaxFrameSize();
void SetMaxFrameSize(size_t bytes);  // 0 goes back to the environment or the default

// How long a client waits for the reply of one call: VXL_RPC_CALL_TIMEOUT_MS or 10 minutes.
unsigned CallTimeoutMs();

// The reply time-out of this thread's calls while the scope lives, instead of CallTimeoutMs()
// (0 waits without limit). Scopes nest; the inner one counts.
class CallTimeoutScope {
 public:
  explicit CallTimeoutScope(unsigned milliseconds);
  ~CallTimeoutScope();
  CallTimeoutScope(const CallTimeoutScope&) = delete;
  CallTimeoutScope& operator=(const CallTimeoutScope&) = delete;

 private:
  long previous_;
};
// The reply time-out of this thread's next call: its scope's, else CallTimeoutMs().
unsigned ThreadCallTimeoutMs();
// Whether this thread's last call ended because its reply did not come within the time-out
// (the server took the request and answered nothing: hung or stopped). Cleared by each call.
bool LastCallTimedOut();

// The folder of the endpoint map (<root>/var/run/rpc/epmap).
std::string EndpointMapFolder();

// The access check of both sides: true when the uid is in the system's allow list
// (win/peer_access.h).
bool PeerUidAllowed(uint32_t uid);

// What a binding is made of, for logs and tests.
struct BindingInfo {
  std::string protseq;
  std::string network_address;
  std::string endpoint;
  bool connected = false;
};
bool GetBindingInfo(RPC_BINDING_HANDLE binding, BindingInfo* info);

// A run of a request's stub data that lies in the caller's memory: it belongs
// at `offset` of the coded request (Coder::BytesIn leaves large arrays there).
struct OutsidePiece {
  size_t offset = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// One call: the request's stub data out, the reply's stub data back. The pieces
// (in the order of their offsets) are put into the request where they belong.
RPC_STATUS CallRaw(RPC_BINDING_HANDLE binding, const Interface& iface, uint16_t procnum,
                   const std::vector<uint8_t>& request, std::vector<uint8_t>* reply,
                   const std::vector<OutsidePiece>& pieces = {});

// A request sent without waiting for its reply: the binding's next call reads
// that reply and drops it (after its own request went out, before its reply;
// a connection that does not bring it fails that call with 1727). For a call
// whose answer does not matter to the caller, such as closing a context it is
// done with. 0 once the request is written; the server may still fail it.
RPC_STATUS PostRaw(RPC_BINDING_HANDLE binding, const Interface& iface, uint16_t procnum,
                   const std::vector<uint8_t>& request);

// Two calls on the binding's connection in one turn: both requests go out before
// the first reply is read, and the server serves them in order, so the second
// call sees what the first did. Returns the first call's status; the second's
// goes to *second_status (a failed first call does not stop the second at the
// server; a connection lost on the way fails both).
RPC_STATUS CallRawPair(RPC_BINDING_HANDLE binding, const Interface& iface, uint16_t first_procnum,
                       const std::vector<uint8_t>& first_request, std::vector<uint8_t>* first_reply,
                       const std::vector<OutsidePiece>& first_pieces, uint16_t second_procnum,
                       const std::vector<uint8_t>& second_request, std::vector<uint8_t>* second_reply,
                       RPC_STATUS* second_status);

}  // namespace rpc
}  // namespace vxl
