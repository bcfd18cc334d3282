// The firewall's application-filter interfaces: what a filter module implements
// (filter, session filter, data filter, I/O completion) and what the firewall
// hands it (firewall, sockets, buffers, connections, sessions, users), with the
// event records and the values they carry. fwhost implements the firewall side.
//
// Slot order matters: filters and the firewall meet only through these vtables.
// Interfaces the filter implements carry the firewall's own ids; the ones the
// firewall implements carry ids of this layer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "com/object.h"

#ifndef VXL_ULONG_PTR_DEFINED
#define VXL_ULONG_PTR_DEFINED
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t UINT_PTR;
#endif

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;

// ---------------------------------------------------------------------------
// Values.

// Firewall event types (bits: a filter's global-events mask is an OR of them and
// of the sources below).
enum FwxFirewallEventType : DWORD {
  fwx_Connect_Tcp = 1,
  fwx_Udp_Destination = 2,
  fwx_Bind_Tcp = 4,
  fwx_Bind_Udp = 8,
  fwx_Listen = 16,
  fwx_AcceptedConnection = 32,
  fwx_GetHostByName = 64,
  fwx_GetHostByAddr = 128,
  fwx_ConnectionTerminating = 256,
  fwx_EstablishedConnection = 512,
};

// Where an event comes from.
constexpr DWORD fwxSourceWSP = 0x40000000u;
constexpr DWORD fwxSourceNAT = 0x80000000u;

// Data-filter priority classes.
enum FwxDataFilterPriority : DWORD {
  fwx_dfpc_NAT = 0,
  fwx_dfpc_Internal = 1,
  fwx_dfpc_PostTrust = 2,
  fwx_dfpc_Middle = 3,
  fwx_dfpc_PreTrust = 4,
  fwx_dfpc_External = 5,
  fwx_dfpc_Emulation = 6,
};

// Win32 codes a failed completion carries.
constexpr DWORD FWX_ERROR_NETNAME_DELETED = 64;          // the network name is no longer available
constexpr DWORD FWX_ERROR_OPERATION_ABORTED = 995;       // a read pending at a local close
constexpr DWORD FWX_WSAECONNABORTED = 10053;             // aborted by this host
constexpr DWORD FWX_WSAECONNRESET = 10054;               // reset by the peer

// HRESULTs of socket calls and lookups.
constexpr HRESULT FWX_E_CONNECTION_ABORTED = static_cast<HRESULT>(0x80072745u);  // Send after a local close
constexpr HRESULT FWX_E_CONNECTION_RESET = static_cast<HRESULT>(0x80072746u);    // Send after a reset
constexpr HRESULT FWX_E_NO_AUTHENTICATED_USER = static_cast<HRESULT>(0xC004000Cu);
constexpr HRESULT FWX_E_ALREADY_INSTALLED = static_cast<HRESULT>(0x800700B7u);  // ERROR_ALREADY_EXISTS

// Flags of AllowFutureConnect.
constexpr DWORD FWX_ALLOW_FUTURE_CONNECT_DATA_CHANNEL = 0x200;

struct IFWXFirewall;
struct IFWXSocket;
struct IFWXIOBuffer;
struct IFWXConnection;
struct IFWXSession;
struct IFWXSessionFilter;
struct IFWXDataFilter;
struct IFWXIOCompletion;
struct IFWXAuthenticatedUser;
struct IFWXFirewallAction;

// ---------------------------------------------------------------------------
// Records.

// Written by the filter at FilterInit and AttachToSession: the events it wants.
struct FwxFilterHookEvents {
  DWORD dwGlobalEvents;
  DWORD dwReserved;
};

// Parameters of fwx_Connect_Tcp: a client connects through the firewall.
struct FwxConnectTcpParams {
  IFWXConnection* piConnection;
  GUID ProtocolGuid;
  SOCKADDR_IN DestinationAddress;
};

// Parameters of fwx_AcceptedConnection: the firewall accepted a connection
// (a published server).
struct FwxAcceptedConnectionParams {
  IFWXConnection* piConnectionAccepted;
  GUID ProtocolGuid;
  SOCKADDR_IN ListeningAddress;
};

// Parameters of the events this firewall does not raise.
struct FwxGenericParams {
  IFWXConnection* piConnection;
  GUID ProtocolGuid;
};

// One firewall event, handed to IFWXSessionFilter::FirewallEventHandler.
struct FwxFirewallEvent {
  FwxFirewallEventType EventType;
  DWORD Source;  // fwxSourceWSP or fwxSourceNAT
  union {
    FwxConnectTcpParams Connect;
    FwxAcceptedConnectionParams Accept;
    FwxGenericParams Other;
  } Parameters;
};

// ---------------------------------------------------------------------------
// Implemented by the filter module.

// {FC5F4665-0110-40F9-8188-5A62A29462DE}
struct IFWXFilter : public IUnknown {
  STDMETHOD(FilterInit)(IFWXFirewall* pIFWXFirewall, FwxFilterHookEvents* pFilterHookEvents) = 0;
  STDMETHOD(FilterShutdown)() = 0;
  STDMETHOD(AttachToSession)(IFWXSession* piSession, IFWXSessionFilter** piSessionFilter,
                             FwxFilterHookEvents* pFilterHookEvents) = 0;
};

// {0CF075B1-A8F6-11D0-A7F1-0000F8750B21}
struct IFWXSessionFilter : public IUnknown {
  STDMETHOD(FirewallEventHandler)(const FwxFirewallEvent* pProxyEvent) = 0;
  STDMETHOD(Detach)() = 0;
};

// {0CF075BA-A8F6-11D0-A7F1-0000F8750B21}
struct IFWXDataFilter : public IUnknown {
  STDMETHOD(SetSockets)(IFWXSocket* piInternalSocket, IFWXSocket* piExternalSocket,
                        IFWXConnection* piConnection, IUnknown* punkFilterContext) = 0;
  STDMETHOD(Detach)() = 0;
};

// {0CF075B4-A8F6-11D0-A7F1-0000F8750B21}
struct IFWXIOCompletion : public IUnknown {
  // UserData is the tag the Send or Recv was posted with. A receive that reads
  // 0 bytes (success, empty buffer) means the peer closed its side.
  STDMETHOD(CompleteAsyncIO)(BOOL fSuccess, DWORD Win32ErrorCode, IFWXIOBuffer* pIOBuffer,
                             ULONG_PTR UserData, PSOCKADDR ExternalAddress,
                             INT ExternalAddressLength) = 0;
};

// ---------------------------------------------------------------------------
// Implemented by the firewall.

struct IFWXIOBuffer : public IUnknown {
  // The bytes stay owned by the buffer.
  STDMETHOD(GetBufferAndSize)(BYTE** ppBuffer, DWORD* pdwSize) = 0;
  // Appends up to the buffer's free room; *pcbWritten gets what was taken.
  STDMETHOD(Append)(const void* pv, DWORD cb, DWORD* pcbWritten) = 0;
  // The same operation under the name some filters use.
  HRESULT RemoteAppend(const void* pv, DWORD cb, DWORD* pcbWritten) {
    return Append(pv, cb, pcbWritten);
  }
};

struct IFWXFirewall : public IUnknown {
  // A new empty buffer with room for dwBufferLength bytes.
  STDMETHOD(CreateBuffer)(DWORD dwBufferLength, IFWXIOBuffer** ppIOBuffer) = 0;
};

struct IFWXSocket : public IUnknown {
  // Sends go out in the order they were posted; each completes when written.
  STDMETHOD(Send)(IFWXIOBuffer* pIOBuffer, IFWXIOCompletion* pIFWXIOCompletion,
                  ULONG_PTR UserData) = 0;
  // With no buffer the firewall supplies one of its receive size.
  STDMETHOD(Recv)(IFWXIOBuffer* pIOBuffer, IFWXIOCompletion* pIFWXIOCompletion,
                  ULONG_PTR UserData) = 0;
  // TRUE resets the connection; FALSE sends what is queued, then shuts it down.
  STDMETHOD(Close)(BOOL fAbortive) = 0;
};

struct IFWXImpersonator : public IUnknown {
  STDMETHOD(Impersonate)() = 0;
  STDMETHOD(RevertToSelf)() = 0;
};

struct IFWXAuthenticatedUser : public IFWXImpersonator {
  // The user's name, "DOMAIN\name"; the caller frees the BSTR.
  STDMETHOD(get_Username)(BSTR* pbstrUsername) = 0;
};

// A permission or registration the session hands back; released by the caller.
struct IFWXFirewallAction : public IUnknown {};

struct IFWXSession : public IUnknown {
  // The client's address: a sockaddr_in of 16 bytes.
  STDMETHOD(GetClientAddress)(PSOCKADDR Address, INT* AddressLength) = 0;
  // FWX_E_NO_AUTHENTICATED_USER when the session has no user.
  STDMETHOD(GetAuthenticatedUser)(IFWXAuthenticatedUser** ppIFWXAuthenticatedUser) = 0;
  // Lets a later connection to Address through (a data channel).
  STDMETHOD(AllowFutureConnect)(PSOCKADDR Address, INT AddressLength, PSOCKADDR ProxyExternalAddress,
                                INT ProxyExternalAddressLength, INT Protocol, DWORD Flags,
                                const GUID* ProtocolGuid, IFWXSessionFilter* piSessionFilter,
                                IUnknown* punkFilterContext, IFWXConnection* piConnection,
                                IFWXFirewallAction** ppFirewallAction) = 0;
  // Names the factory whose data filter a later connection of the event type to
  // Address gets.
  STDMETHOD(SetDataFilterFactory)(FwxFirewallEventType EventType, PSOCKADDR Address,
                                  INT AddressLength, IClassFactory* piDataFilterFactory,
                                  FwxDataFilterPriority PriorityClass, IUnknown* punkFilterContext,
                                  DWORD Flags, IFWXFirewallAction** ppFirewallAction) = 0;
};

// A session with the options of the rule that it belongs to, from the firewall's
// configuration; the session answers QueryInterface for it.
struct IFWXRuleOptions : public IFWXSession {
  // TRUE when the rule lets a mail session that goes to TLS (STARTTLS, STLS) pass
  // unscanned; FALSE (the default) keeps its dialogue in the clear for the check.
  STDMETHOD(get_PassTls)(BOOL* pPassTls) = 0;
};

struct IFWXConnection : public IUnknown {
  STDMETHOD(AttachDataFilter)(IFWXDataFilter* piDataFilter, FwxDataFilterPriority PriorityClass,
                              IUnknown* punkFilterContext) = 0;
  // The peer on the external side: a sockaddr_in of 16 bytes.
  STDMETHOD(GetExternalPeerName)(PSOCKADDR Address, INT* AddressLength) = 0;
  STDMETHOD(GetSession)(IFWXSession** ppSession) = 0;
};

// The local account of a connection's client, as the firewall knows it (a loopback
// client's uid, from the kernel's socket diagnostics); the connection answers
// QueryInterface for it.
struct IFWXClientAccount : public IFWXConnection {
  // S_OK with the uid that owns the client's socket; S_FALSE when the client is not a
  // local one (or the firewall does not know it): its account is then its address.
  STDMETHOD(GetClientUid)(DWORD* pUid) = 0;
};

VXL_COM_INTERFACE(IFWXFilter, 0xFC5F4665, 0x0110, 0x40F9, 0x81, 0x88, 0x5A, 0x62, 0xA2, 0x94, 0x62, 0xDE)
VXL_COM_INTERFACE(IFWXSessionFilter, 0x0CF075B1, 0xA8F6, 0x11D0, 0xA7, 0xF1, 0x00, 0x00, 0xF8, 0x75, 0x0B, 0x21)
VXL_COM_INTERFACE(IFWXDataFilter, 0x0CF075BA, 0xA8F6, 0x11D0, 0xA7, 0xF1, 0x00, 0x00, 0xF8, 0x75, 0x0B, 0x21)
VXL_COM_INTERFACE(IFWXIOCompletion, 0x0CF075B4, 0xA8F6, 0x11D0, 0xA7, 0xF1, 0x00, 0x00, 0xF8, 0x75, 0x0B, 0x21)
// The firewall side, ids of this layer:
VXL_COM_INTERFACE(IFWXIOBuffer, 0x59BACF00, 0x8879, 0x4587, 0x99, 0xC0, 0x84, 0xC3, 0x29, 0xBD, 0x54, 0x76)
VXL_COM_INTERFACE(IFWXFirewall, 0x1F28550C, 0x6A04, 0x4D4F, 0xB0, 0x07, 0x64, 0xD8, 0xE2, 0x55, 0xE4, 0x7C)
VXL_COM_INTERFACE(IFWXSocket, 0x2B344EB4, 0x069B, 0x4212, 0xB4, 0x84, 0x17, 0x17, 0x64, 0x9D, 0x0D, 0x0D)
VXL_COM_INTERFACE(IFWXImpersonator, 0x0EAC736D, 0x20CE, 0x479C, 0xB7, 0x0B, 0x4E, 0xDB, 0x58, 0xF2, 0xE5, 0xCE)
VXL_COM_INTERFACE(IFWXAuthenticatedUser, 0x63916EAD, 0x129E, 0x4181, 0x9C, 0x8E, 0xAF, 0x4D, 0x44, 0x49, 0x2E, 0xEB)
VXL_COM_INTERFACE(IFWXFirewallAction, 0x7EDAC426, 0x2128, 0x43FC, 0xA0, 0x7D, 0x0C, 0x90, 0x0F, 0x00, 0xF2, 0xCD)
VXL_COM_INTERFACE(IFWXSession, 0xB912EA24, 0xA1A0, 0x4EA0, 0xA4, 0x80, 0xBB, 0x93, 0xAC, 0x4A, 0x81, 0x14)
VXL_COM_INTERFACE(IFWXRuleOptions, 0x3C0D5A71, 0x6E2B, 0x4F18, 0x9D, 0x44, 0x1B, 0x7A, 0xC2, 0x35, 0x90, 0xE6)
VXL_COM_INTERFACE(IFWXClientAccount, 0x6D2E8B14, 0x3F7A, 0x4C51, 0x9B, 0x02, 0xE4, 0x5A, 0x17, 0xC3, 0x88, 0x6F)
VXL_COM_INTERFACE(IFWXConnection, 0x8930F4EC, 0x9D6A, 0x4E56, 0xBA, 0xBB, 0x7A, 0xA2, 0xCD, 0xE9, 0x5E, 0x7B)

// The firewall's protocol definitions for POP3: a client going out through the
// firewall (the client on the internal side) and a published server (the client
// on the external side).
// {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}
inline constexpr GUID FWX_PROTOCOL_POP3_OUTBOUND = {
    0x0584FBE0, 0xD4A5, 0x11D2, {0xBB, 0xC4, 0x00, 0xA0, 0xC9, 0xD7, 0x85, 0xA6}};
// {B7DF2692-E3FC-4C2E-8A28-96604A59275B}
inline constexpr GUID FWX_PROTOCOL_POP3_PUBLISHED = {
    0xB7DF2692, 0xE3FC, 0x4C2E, {0x8A, 0x28, 0x96, 0x60, 0x4A, 0x59, 0x27, 0x5B}};

// The same two for SMTP.
// {57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6}
inline constexpr GUID FWX_PROTOCOL_SMTP_OUTBOUND = {
    0x57CF0AC0, 0xD4A5, 0x11D2, {0xBB, 0xC4, 0x00, 0xA0, 0xC9, 0xD7, 0x85, 0xA6}};
// {4E67CFB8-4B70-4C39-B079-EF1775E636C9}
inline constexpr GUID FWX_PROTOCOL_SMTP_PUBLISHED = {
    0x4E67CFB8, 0x4B70, 0x4C39, {0xB0, 0x79, 0xEF, 0x17, 0x75, 0xE6, 0x36, 0xC9}};
