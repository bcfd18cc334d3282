// Transport interfaces: the factory, acceptors, connectors and framed TCP
// connections handed out by libnetlayer.so through GetQVNTLIFactory.
#pragma once

#include <cstdint>
#include <string>

#include "netlayer/kitbase.h"

namespace QVN {
namespace TLI {

// Results of the transport operations.
enum : std::uint32_t {
  kResultOk = 0,
  kResultInvalidAddress = 5,   // invalid or unresolvable address
  kResultFailure = 6,          // invalid argument or failure
  kResultClosed = 7,           // missing events object or object already closed
  kResultAlreadyListening = 8,
};

// Results of PacketFormer::Extract.
enum : std::uint32_t {
  kFrameReady = 0,     // one complete frame was extracted
  kFrameMoreData = 2,  // more bytes are needed
  kFrameBroken = 3,    // the stream cannot be framed (bad length): close it
};

class Connection;
class Acceptor;
class Connector;

// One frame as received or to be sent: the bytes include the 4-byte
// big-endian length in front.
class Packet : public QVN::IBase {
 public:
  virtual const unsigned char* GetData() = 0;
  virtual std::uint32_t GetSize() = 0;
};

// Cuts a received byte stream into frames. The default (the connection
// itself) reads a 32-bit big-endian total length in front of each frame.
class PacketFormer {
 public:
  virtual ~PacketFormer() {}
  virtual void Append(const unsigned char* data, std::uint32_t size) = 0;
  // kFrameReady with the frame in *data / *size (valid until the next call),
  // kFrameMoreData, or kFrameBroken.
  virtual std::uint32_t Extract(const unsigned char** data, std::uint32_t* size) = 0;
};

class ConnectionParent {
 public:
  virtual ~ConnectionParent() {}
  virtual void OnConnectionClosed(Connection* connection) = 0;
};

// Called on the connection's I/O thread.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() {}
  // One complete frame. The packet is released after the call returns; take
  // a reference to keep it.
  virtual void OnPacket(Connection* connection, Packet* packet) = 0;
  // The connection has been closed and will not call again.
  virtual void OnDisconnect(Connection* connection) = 0;
};

// Called on the acceptor's I/O thread. The user takes its own reference if
// it keeps the connection.
class AcceptorEvents {
 public:
  virtual ~AcceptorEvents() {}
  virtual void OnAccept(Acceptor* acceptor, Connection* connection) = 0;
};

// Called on the connector's I/O thread; connection is null when the attempt
// failed. The user takes its own reference if it keeps the connection.
class ConnectorEvents {
 public:
  virtual ~ConnectorEvents() {}
  virtual void OnConnect(Connector* connector, Connection* connection) = 0;
};

class Acceptor : public QVN::IBase {
 public:
  // "host:port". 0 listening, 5 invalid address or unknown host, 6 the
  // socket could not be opened, bound or set listening, 7 closed, 8 already
  // listening.
  virtual std::uint32_t Listen(const std::string& address) = 0;
};

class Connector : public QVN::IBase {
 public:
  // "host:port". 0 when the attempt has started (the outcome comes through
  // OnConnect), 5 invalid address or resolution failed, 6 an attempt is still
  // under way or the connector's connection is still open, 7 closed. After a
  // failed attempt, or once its connection has closed, it may be called again.
  virtual std::uint32_t Connect(const std::string& address) = 0;
};

class Connection : public QVN::IBase {
 public:
  // "a.b.c.d:port"; empty before the connection is started.
  virtual std::string GetRemoteAddress() = 0;
  virtual std::string GetLocalAddress() = 0;
  // Null events stop further callbacks; a non-null former replaces the framing.
  // Called from another thread than the connection's own, it returns only
  // after a callback already under way has returned; from inside a callback
  // it returns at once.
  virtual void SetEvents(ConnectionEvents* events, PacketFormer* former) = 0;
  // Writes the whole packet synchronously on the caller's thread. 0 when all
  // bytes went out; 6 when the connection is closed, the write failed or made
  // no progress for Settings::sendTimeoutMs. A failed send closes the
  // connection (OnDisconnect follows on its thread).
  virtual std::uint32_t Send(Packet* packet) = 0;
  // Used by the transport itself once the socket is connected.
  virtual void Start() = 0;
  // Closes the connection: idempotent, from any thread, also from inside a
  // callback. The read ends on the connection's thread, which closes the
  // socket and reports OnDisconnect.
  virtual void Close() = 0;
  // The peer of an accepted connection has proven who it is (its login): the
  // limits of unknown peers (Settings) no longer apply to it. Connections made
  // by a connector are trusted from the start.
  virtual void SetTrusted() = 0;
};

class Factory : public QVN::IBase {
 public:
  // 7 when events is null; otherwise 0 with a new object (count 1) in *out.
  virtual std::uint32_t CreateAcceptor(AcceptorEvents* events, Acceptor** out) = 0;
  virtual std::uint32_t CreateConnector(ConnectorEvents* events, Connector** out) = 0;
};

// Process-wide limits of the transport. Read when a connection or acceptor
// is created; change them before creating objects. Tests shorten two of them
// through the environment, read at the first use: VXL_NET_LOGIN_TIMEOUT_MS
// (loginTimeoutMs) and VXL_NET_MAX_UNTRUSTED (maxUntrustedPerAddress).
struct Settings {
  // Largest frame accepted from a peer, length prefix included. A peer that
  // announces a longer frame (or a length below 4) is disconnected.
  std::uint32_t maxFrameSize = 4u * 1024u * 1024u;
  // Most connections an acceptor keeps open at once; further incoming
  // connections are closed at once. 0 means no limit.
  std::uint32_t maxConnectionsPerAcceptor = 1024;
  // An accepted connection that delivers no complete frame within this many
  // milliseconds is closed. 0 means no limit.
  std::uint32_t firstFrameTimeoutMs = 60000;
  // A send that makes no progress for this many milliseconds fails and closes
  // the connection. 0 means no limit.
  std::uint32_t sendTimeoutMs = 30000;
  // Limits of accepted connections whose peer has not logged in yet (see
  // Connection::SetTrusted): the largest frame taken from them (what a
  // handshake or a login needs; 0: maxFrameSize), the most such connections
  // from one source (0: no limit), and the bytes all of them together may hold
  // in unfinished frames (0: no limit). A connection beyond a limit is closed.
  // The source of a loopback peer is the local account (uid) that owns its
  // socket, as every local account comes from the same address; of any other
  // peer (or one whose owner cannot be learned) its address.
  std::uint32_t maxUntrustedFrameSize = 64u * 1024u;
  std::uint32_t maxUntrustedPerAddress = 64;
  std::uint32_t untrustedBufferBudget = 16u * 1024u * 1024u;
  // An accepted connection whose peer has not logged in within this many
  // milliseconds is closed, so that idle connections hold no place for long.
  // 0 means no limit.
  std::uint32_t loginTimeoutMs = 10000;
  // Where the transport's log lines go; null writes them to stderr.
  void (*logSink)(const char* line) = nullptr;
};

// The lines that a peer can cause without logging in (a refused or closed
// connection, a bad handshake): at most one a second (VXL_NET_PEER_LOG_MS) for each
// kind of line and source, process-wide; the lines held back in between are counted.
// True when this one is written; *countText then is empty or " (N more lines like it
// from SOURCE since the line before)". At most 4096 sources are remembered at once
// (those quiet for a period are forgotten first; beyond that a line is written
// without a count).
bool AdmitPeerLine(const std::string& kind, const std::string& source, std::string* countText);
// The source of an accepted connection's peer as the limits of unknown peers count it:
// "uid N" for a loopback peer whose socket's owner is known, else its address.
std::string PeerSourceOf(Connection* connection);

// Address check shared by Listen and Connect: "host:port" with a dotted IPv4
// address or a host name of word characters and dots, port 11..65535.
bool IsValidAddress(const std::string& address);

}  // namespace TLI
}  // namespace QVN

extern "C" {
// The transport factory with a count of 1, or null when out of memory.
QVN::TLI::Factory* GetQVNTLIFactory();
// Copies the process-wide transport settings in or out; null is ignored.
void SetQVNTLISettings(const QVN::TLI::Settings* settings);
void GetQVNTLISettings(QVN::TLI::Settings* settings);
}
