// CISADataFilterImpl: the base of every protocol data filter of the application
// filters (POP3, SMTP, FTP). One instance serves one filtered connection: it keeps
// the connection's two sockets, posts reads and writes on them with tags that tell
// the completions apart, makes firewall buffers, and tells the peers' addresses and
// the session's user.
//
// A protocol class T derives from it, is default-constructible, and supplies the
// two virtual operations Init() and CompleteAsyncIO(). T takes ProcessingLock()
// for the whole handling of a completion and posts the next read itself.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "firewall/fwx.h"
#include "support/hrx.h"

namespace isa {

// Tags of the posted operations: each kind counts up from its own start.
constexpr std::uint64_t kTagReadIn = 0;
constexpr std::uint64_t kTagReadEx = 4000000000ull;
constexpr std::uint64_t kTagWriteIn = 8000000000ull;
constexpr std::uint64_t kTagWriteEx = 12000000000ull;

enum class TagKind { kReadIn, kReadEx, kWriteIn, kWriteEx };
inline TagKind KindOfTag(std::uint64_t tag) {
  if (tag < kTagReadEx) return TagKind::kReadIn;
  if (tag < kTagWriteIn) return TagKind::kReadEx;
  if (tag < kTagWriteEx) return TagKind::kWriteIn;
  return TagKind::kWriteEx;
}

// Application code of the module that holds this code: its file name without
// folder, "lib" prefix and ".so" suffix, followed by "_1.0" ("libpop3gate.so"
// gives "pop3gate_1.0").
std::string ModuleApplicationCode();
// Absolute path of the module that holds this code.
std::string ModulePath();
// The install folder: HKLM "SOFTWARE\Vexlor\Setup\Vexlor KVD for QRS\Settings"
// "Installdir" (REG_SZ or REG_EXPAND_SZ, not expanded, at most 520 bytes, ending in
// NUL) when readable, else the module's own folder. An empty value also gives the
// module's folder: the bus library is always loaded by absolute path.
std::u16string GetInstallDir();

class CISADataFilterImpl {
 public:
  CISADataFilterImpl();
  virtual ~CISADataFilterImpl();
  CISADataFilterImpl(const CISADataFilterImpl&) = delete;
  CISADataFilterImpl& operator=(const CISADataFilterImpl&) = delete;

  // Supplied by T.
  virtual HRESULT Init() = 0;
  virtual HRESULT CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* pIOBuffer, ULONG_PTR UserData) = 0;
  // Optional: gives up what T holds for the connection (a message being collected in a
  // temporary file); CloseSockets calls it, under the processing lock.
  virtual void DropHeld() {}

  // Called by the data-filter COM object.
  void Bind(std::mutex* socketLock, IFWXIOCompletion* completion) {
    socketLock_ = socketLock;
    completion_ = completion;
  }
  HRESULT Init(IFWXFirewall* firewall, std::uint32_t sessionNumber, const GUID& protocol);
  HRESULT SetSockets(IFWXSocket* internalSocket, IFWXSocket* externalSocket, IFWXConnection* connection);
  HRESULT Detach();

  // For T.
  HRESULT ReadFromIn();
  HRESULT ReadFromEx();
  HRESULT WriteToIn(IFWXIOBuffer* buffer);
  HRESULT WriteToEx(IFWXIOBuffer* buffer);
  HRESULT ReadFromIOBuffer(IFWXIOBuffer* buffer, BYTE** bytes, DWORD* size);
  // A new buffer with the text (without its NUL) or the bytes; the caller releases it.
  HRESULT WriteToIOBuffer(const char* text, IFWXIOBuffer** buffer);
  HRESULT WriteToIOBuffer(const std::vector<char>& bytes, IFWXIOBuffer** buffer);
  HRESULT WriteToIOBuffer(const char* bytes, std::size_t size, IFWXIOBuffer** buffer);
  // Sends the bytes in a new buffer to the internal or the external side.
  void SendBytes(bool toInternal, const std::string& bytes);
  // Sends on what a protocol engine made of one read from one side: the whole
  // buffer, or its pieces in order, each message through
  // deliver(toInternal, piece) (the deliverer may move the message out of the
  // piece), which returns false when the message is not to be delivered: the
  // connection then closes (with what reply the deliverer sent). Else the next read is
  // posted on that side. A message the deliverer sends paced (SendPaced) is followed by
  // the rest once it is out.
  template <class Result, class Deliver>
  void PassOn(bool fromInternal, Result& result, IFWXIOBuffer* buffer, Deliver deliver);
  // Sends pieces[from...] of an engine's result to one side, as PassOn does, then runs
  // then(); when a message is not to be delivered the connection is closed instead.
  template <class Pieces, class Deliver, class Then>
  void SendPieces(bool toInternal, std::shared_ptr<Pieces> pieces, std::size_t from, Deliver deliver, Then then);

  // Paced sending of one long message to one side: a piece is asked of `source` (false:
  // no more) only while fewer than kPacedWindow writes to that side are being written,
  // and the next ones are sent from the completions of the earlier writes
  // (WriteCompleted), never waited for. So a few pieces are in memory whatever the size
  // of the message, and a slow reader holds the sender back. Until its last piece is
  // queued, reads that complete are held (HoldWhilePacing) and what was to follow the
  // message waits (AfterPaced): everything keeps its order, as when the whole message
  // was written at once.
  static constexpr std::size_t kPacedWindow = 4;
  using PieceSource = std::function<bool(std::string& piece)>;
  void SendPaced(bool toInternal, PieceSource source);
  bool Pacing() const { return static_cast<bool>(paced_) || checking_; }
  // Runs then() once the paced message is out, at once when there is none.
  void AfterPaced(std::function<void()> then);
  // For T's read completions: true when the read was kept to be handled (through
  // CompleteAsyncIO) once the paced message is out.
  bool HoldWhilePacing(IFWXIOBuffer* buffer, ULONG_PTR tag);
  // For T's write completions: the paced message goes on. False when a write failed
  // while a message was paced: the message is given up and T closes the connection.
  bool WriteCompleted(BOOL fSuccess, ULONG_PTR tag);
  // A long wait (a message's scan): work() runs on a thread of its own, so that no I/O
  // thread of the firewall waits for it, then done() runs there under the processing lock,
  // unless the connection closed meanwhile. work() must not touch the sockets; what it
  // reads the filter leaves alone until done() (DropHeld waits for it). Until done() has
  // run the connection waits as it does for a paced message: reads that complete are held
  // (HoldWhilePacing), what follows waits (AfterPaced), and both go on afterwards in order.
  void RunOffIoThread(std::function<void()> work, std::function<void()> done);
  // Runs fn on a thread of the connection's own (started when there is something to run,
  // ending once nothing more came for a moment, so that a steady download keeps one), after what was handed off before it, never on the
  // caller's thread: for a completion whose handling may wait long (a download's scan, or a
  // session's command behind one), so that the firewall's I/O thread returns at once.
  void HandOff(std::function<void()> fn);
  // Closes the internal, then the external socket and drops both; throws HRXEx
  // when a close fails.
  void CloseSockets(BOOL fAbortive);
  std::string getInternalIP();
  std::string getExternalIP();
  std::string getInternalUserName();
  // The account of the connection's client, as what it holds is counted: "uid N" for a
  // local client (the firewall's IFWXClientAccount), else the client's address.
  std::string getClientAccount();
  // The external peer's port as it stands in its address (network byte order);
  // 0 without a connection or on failure.
  std::uint16_t getExternalPort();
  // The connection's firewall session (one reference for the caller); null
  // without a connection or on failure.
  void getSession(IFWXSession** session);
  // Whether the firewall rule of the connection lets a session that goes to TLS pass
  // unscanned (its IFWXRuleOptions); false when the firewall does not say so.
  bool getRulePassesTls();
  // Says at level 0 that this session went to TLS under such a rule: from here on its
  // mail passes unscanned. Counts the sessions of this process that did (the count
  // stands in the line) and returns the count.
  std::uint64_t TraceTlsNotScanned(const char16_t* file, int line, const char* protocol);

  std::recursive_mutex& ProcessingLock() { return processing_; }
  std::uint32_t SessionNumber() const { return session_; }
  std::uint32_t DataFilterNumber() const { return number_; }
  const GUID& ProtocolGuid() const { return protocol_; }
  IFWXFirewall* Firewall() const { return firewall_; }
  // The "*** SF(n)::DF(m)<closing> ***" line at level 3.
  void TraceLine(const char* closing) const;

 private:
  IFWXSocket* CopySocket(bool internal);
  HRESULT Post(bool internal, bool send, IFWXIOBuffer* buffer);

  IFWXSocket* internal_ = nullptr;
  IFWXSocket* external_ = nullptr;
  IFWXConnection* connection_ = nullptr;
  IFWXFirewall* firewall_ = nullptr;
  bool detached_ = false;
  std::uint32_t number_;
  std::uint32_t session_ = 0;
  GUID protocol_{};
  std::uint64_t readIn_ = kTagReadIn, readEx_ = kTagReadEx, writeIn_ = kTagWriteIn, writeEx_ = kTagWriteEx;
  std::mutex* socketLock_ = nullptr;
  IFWXIOCompletion* completion_ = nullptr;
  std::recursive_mutex processing_;

  // The paced message, what follows it, and the reads held meanwhile.
  void PumpPaced();
  void DropPaced();
  // Once nothing is paced or checked: what was to follow, then the held reads.
  void Resume();
  bool checking_ = false;
  std::mutex handMu_;
  std::condition_variable handCv_;  // a handed-off piece for a thread that waits for more
  std::deque<std::function<void()>> handQueue_;
  bool handRunning_ = false;
  bool closedWhileChecking_ = false;
  PieceSource paced_;
  bool pacedToInternal_ = false;
  std::function<void()> afterPaced_;
  std::deque<std::pair<vxl::com::ComPtr<IFWXIOBuffer>, ULONG_PTR>> heldReads_;
  std::size_t writing_[2] = {0, 0};  // writes to the external [0] and internal [1] side not yet completed
};

template <class Pieces, class Deliver, class Then>
void CISADataFilterImpl::SendPieces(bool toInternal, std::shared_ptr<Pieces> pieces, std::size_t from,
                                    Deliver deliver, Then then) {
  for (std::size_t i = from; i < pieces->size(); ++i) {
    auto& piece = (*pieces)[i];
    if (piece.kind == std::decay_t<decltype(piece)>::kPass) {
      SendBytes(toInternal, piece.bytes);
    } else if (!deliver(toInternal, piece)) {
      CloseSockets(FALSE);
      return;
    } else if (Pacing()) {
      AfterPaced([this, toInternal, pieces, i, deliver, then] { SendPieces(toInternal, pieces, i + 1, deliver, then); });
      return;
    }
  }
  then();
}

template <class Result, class Deliver>
void CISADataFilterImpl::PassOn(bool fromInternal, Result& r, IFWXIOBuffer* buffer, Deliver deliver) {
  const bool toInternal = !fromInternal;
  auto readNext = [this, fromInternal] { HRX hr = fromInternal ? ReadFromIn() : ReadFromEx(); };
  if (r.pass_whole) {
    HRX hr = toInternal ? WriteToIn(buffer) : WriteToEx(buffer);
    readNext();
    return;
  }
  SendPieces(toInternal, std::make_shared<decltype(r.pieces)>(std::move(r.pieces)), 0, std::move(deliver), readNext);
}

}  // namespace isa
