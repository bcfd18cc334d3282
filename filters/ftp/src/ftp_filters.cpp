/*
 * Watches FTP sessions inside the firewall and has downloads scanned on their way to internal
 * clients. The control filter cuts commands and replies into units for a parser; when one
 * announces a data connection, it gives the firewall a factory carrying that parser. Data filters
 * made by the factory feed downloaded bytes to the same parser, which calls back for temporary
 * storage and for verdicts. Reads are handled under ProcessingLock on the connection's own thread,
 * because a scan may take long. Closing cuts the tie to the parser before the sockets go.
 */
#include "ftp_filters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "com/remote.h"
#include "filestorage/file_storage.h"
#include "framework/held_bounds.h"
#include "ftpgate_settings.h"
#include "records/data_info.h"
#include "scanservice/scan_service.h"
#include "support/component_holder.h"
#include "support/scan_deadline.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace {

const char16_t kControlFile[] = u"FTPDataFilterImpl";
const char16_t kScannerFile[] = u"FTPScanerDataFilterImpl";
const char16_t kFactoryFile[] = u"DataFilterFactory";

// How long a read that arrives before Init has finished waits for it.
constexpr std::chrono::seconds kInitWait{10};
// The most bytes passed to or asked from the file storage in one call; longer data takes several
// calls.
constexpr std::uint32_t kStoragePiece = 1048576;
// The HRESULT form of the Windows error ERROR_DISK_FULL (112).
constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070070u);

// The call to the file storage failed (its host down or not answering: not a Windows error
// of the storage's own, or an RPC one), as opposed to the storage refusing the bytes.
bool StorageCallFailed(HRESULT hr) {
  // 0x80070070 is Windows error 112, outside 1700 to 1799, so the storage itself refused: false.
  // 0x800706BA is error 1722, an RPC error: true. 0x80004005 is no Windows error code at all:
  // true.
  const auto code = static_cast<std::uint32_t>(hr);
  const std::uint32_t win32 = code & 0xFFFFu;
  return (code & 0xFFFF0000u) != 0x80070000u || (win32 >= 1700 && win32 < 1800);
}
constexpr std::uint64_t kSendWindow = 4u << 20;        // bytes toward the client not yet written
constexpr std::chrono::seconds kSendWait{120};         // a client that takes nothing for so long is gone

std::u16string W(const std::string& s) { return vxl::FromUtf8(s); }

// Why a scanning-service call that failed left the object unchecked for a cause that passes.
FTP::FTPDataEvents::Unchecked UncheckedBy(HRESULT hr) {
  using Unchecked = FTP::FTPDataEvents::Unchecked;
  if (vxl::com::IsBusyAnswer(hr)) return Unchecked::kBusy;
  if (hr == VXL_E_NO_ROOM || hr == kDiskFull || hr == E_OUTOFMEMORY) return Unchecked::kNoRoom;
  if (hr == VXL_E_ENGINE_UNAVAILABLE) return Unchecked::kEngineDown;
  if (hr == vxl::com::kDeadPeer || hr == CO_E_SERVER_EXEC_FAILURE || hr == RPC_E_DISCONNECTED ||
      hr == RPC_E_SERVER_DIED || hr == CO_E_OBJNOTCONNECTED || hr == E_ABORT)
    return Unchecked::kServiceDown;
  // No passing cause was recognised; Verdict turns this into kFailed, so the download still counts
  // as unchecked.
  return Unchecked::kNo;
}

// Asks for the level first, which spares the UTF-16 conversion when nothing is written; the
// caller's text is built either way.
void Log0(const char16_t* file, int line, const std::string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(file, line, W(text));
}
void Log3(const char16_t* file, int line, const std::string& text) {
  if (IsLogLevelEnabled3()) WriteLog3(file, line, W(text));
}

std::string HrText(HRESULT hr) { return "Error: " + std::to_string(static_cast<long>(hr)); }

std::string PtrText(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

// The text of the exception being handled, as the trace shows it.
std::string CurrentText() {
  // Works only inside a catch block: the bare throw raises the current exception again, and with
  // none in flight it would end the process.
  try {
    throw;
  } catch (const HRXEx& e) {
    return HrText(e.Code());
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown fatal error!";
  }
}

// The command word read as the server reads it: blanks and tabs before it skipped.
bool IsPass(const std::string& unit) {
  try {
    return FTP::ExtractCommand(unit) == "PASS";
  } catch (const std::exception&) {
    return false;
  }
}

// Fills four bytes in the order of the text. Missing parts stay 0 and empty ones are skipped:
// "1.2" and "1..2" both give 1, 2, 0, 0. Each number is cut to its low 8 bits, so 300 becomes 44.
void AddressBytes(const std::string& text, unsigned char out[4]) {
  std::memset(out, 0, 4);
  int part = 0;
  std::size_t i = 0;
  while (i <= text.size() && part < 4) {
    std::size_t dot = text.find('.', i);
    if (dot == std::string::npos) dot = text.size();
    if (dot > i) out[part++] = static_cast<unsigned char>(std::strtol(text.substr(i, dot - i).c_str(), nullptr, 10) & 0xFF);
    i = dot + 1;
  }
}

// The length counts bytes, so odd lengths and zero bytes survive. The caller owns the result,
// which is never null: a failed allocation throws.
BSTR BytesBstr(const char* data, std::size_t length) {
  BSTR b = SysAllocStringByteLen(data, static_cast<UINT>(length));
  if (!b) throw std::bad_alloc();
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// The link the parser holds.

void ControlLink::Detach() {
  // Waits for a call that is passing through the link, so after Detach the parser can no longer
  // reach the filter. The mutex is not recursive: a target must not call Detach from inside such a
  // call.
  std::lock_guard<std::mutex> lk(lock_);
  target_ = nullptr;
}
void ControlLink::SendRequest(const char* data, std::uint32_t length) {
  std::lock_guard<std::mutex> lk(lock_);
  // After Detach the parser learns by exception that the connection is gone, instead of believing
  // its bytes were sent.
  if (!target_) throw std::runtime_error("FTPParser: Cannot send request.");
  target_->SendRequest(data, length);
}
void ControlLink::SendResponse(const char* data, std::uint32_t length) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!target_) throw std::runtime_error("FTPParser: Cannot send response.");
  target_->SendResponse(data, length);
}
void ControlLink::OnSwitchToActiveMode(FTP::FTPParser*, const std::string& address, std::uint32_t port) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!target_) throw std::runtime_error("FTPParser: Cannot switch to active mode.");
  target_->OnSwitchToActiveMode(address, port);
}
void ControlLink::OnSwitchToPassiveMode(FTP::FTPParser*, const std::string& address, std::uint32_t port) {
  std::lock_guard<std::mutex> lk(lock_);
  if (!target_) throw std::runtime_error("FTPParser: Cannot switch to passive mode.");
  target_->OnSwitchToPassiveMode(address, port);
}

// ---------------------------------------------------------------------------
// The control channel.

CFTPDataFilterImpl::CFTPDataFilterImpl() = default;

// The timer entry goes first, so no tick can reach a half-destroyed object. The link is cut next,
// because the factory and the data filters hold references of their own and the parser may outlive
// this filter.
CFTPDataFilterImpl::~CFTPDataFilterImpl() {
  StopGreetingWait(true);
  if (link_) link_->Detach();
  if (parser_) parser_->Release();
  if (factory_) factory_->Release();
}

HRESULT CFTPDataFilterImpl::Init() {
  CTraceScope scope(kControlFile, __LINE__, u"CFTPDataFilterImpl::Init");
  std::lock_guard<std::recursive_mutex> lk(ProcessingLock());
  closed_ = false;
  try {
    if (!FtpSettings().EnsureBound()) throw std::runtime_error("ftpgate: the settings of \"Application Settings\" cannot be bound.");
    const FTP::ParserSettings settings = FtpSettings().Read();
    // Tells which side the client is on: inside, unless the protocol is the published one, where
    // the server is inside and the clients come from outside. The direction of reads, writes and
    // data connections hangs on this flag.
    normal_ = !(ProtocolGuid() == FWX_PROTOCOL_FTP_PUBLISHED);
    FTP::ParserPeers peers;
    if (normal_) {
      peers.clientIP = getInternalIP();
      peers.serverIP = getExternalIP();
    } else {
      peers.clientIP = getExternalIP();
    }
    account_ = getClientAccount();
    // The parser takes plain pointers to the link in its constructor and a share of it through
    // SetLink, so the link lives on while the parser may still call it.
    link_ = std::make_shared<ControlLink>(this);
    FTP::ParserEnvironment env;
    env.timer = &ParserTimer();
    env.trace = [](const std::string& line) { Log3(u"FTPParser", __LINE__, line); };
    parser_ = new FTP::FTPParser(link_.get(), link_.get(), settings, peers, env);
    parser_->Impl().SetSilent(settings.silentModeOn);
    parser_->Impl().SetLink(link_);
    // Comes last, so that a timeout finds the parser already in place.
    StartGreetingWait(settings.greetingTimeout);
  } catch (...) {
    // Also set on failure: a read already waiting in HandleRead must wake up now rather than sit
    // out the whole of kInitWait.
    initialized_ = true;
    initDone_.notify_all();
    throw;
  }
  initialized_ = true;
  initDone_.notify_all();
  return S_OK;
}

// Called with ProcessingLock held, from a read or from the greeting timeout. A second call finds
// closed_ set and parser_ null and does nothing.
void CFTPDataFilterImpl::Close(bool abortive) {
  if (closed_ && !parser_) return;
  closed_ = true;
  StopGreetingWait();
  // Data filters may go on using the shared parser after this; with the link cut, it cannot write
  // to sockets that are being closed.
  if (link_) link_->Detach();
  try {
    CloseSockets(abortive ? TRUE : FALSE);
  } catch (...) {
    Log0(kControlFile, __LINE__, CurrentText());
  }
  FTP::FTPParser* p = parser_;
  // Cleared before the reference is given back, because HandleRead tests the member to learn
  // whether the parser may still be used.
  parser_ = nullptr;
  if (p) p->Release();
}

// A heartbeat every tick while the greeting is awaited (normally it comes at once and
// the heartbeat goes with it). The heartbeat's thread never adds or removes timers:
// stopping the heartbeat holds the timer's lock while it waits for that thread.
void CFTPDataFilterImpl::StartGreetingWait(std::uint32_t seconds) {
  // A timeout of 0 turns the greeting wait off.
  if (seconds == 0) return;
  std::lock_guard<std::mutex> g(greetMu_);
  if (greetOver_ || greetTimer_) return;
  greetingSeconds_ = seconds;
  greetTicks_ = 0;
  // The entry fires at every tick, and OnTimerEvent counts the ticks against greetingSeconds_.
  greetTimer_ = ParserTimer().AddListener(this, 1, true);
}

void CFTPDataFilterImpl::StopGreetingWait(bool fromDestructor) {
  std::uint32_t id = 0;
  {
    std::lock_guard<std::mutex> g(greetMu_);
    greetOver_ = true;
    // Closing from the heartbeat itself: the entry stays, idle, until the destructor.
    if (!fromDestructor && greetFiring_ == std::this_thread::get_id()) return;
    // The id is taken out under the lock, so only one caller removes the entry. The removal itself
    // is done without the lock: it waits for a running OnTimerEvent, which needs greetMu_ to
    // finish, and holding it would block both for ever.
    std::swap(id, greetTimer_);
  }
  // Waits for a tick that is calling this filter; that call never waits for us.
  if (id) ParserTimer().RemoveListener(id);
}

// On the heartbeat's thread, shared by every session: it never blocks here. While a
// completion of this connection is being handled, it looks again at the next tick.
void CFTPDataFilterImpl::OnTimerEvent(std::uint32_t id) {
  std::unique_lock<std::mutex> g(greetMu_);
  if (id != greetTimer_ || greetOver_) return;
  // With a timeout of 30, ticks 1 to 29 end here. The count is not reset, so if the 30th finds the
  // connection busy, the 31st tries again.
  if (++greetTicks_ < greetingSeconds_) return;
  // HandleRead takes the two locks the other way round: it holds ProcessingLock when
  // StopGreetingWait locks greetMu_. A blocking lock here could leave both threads waiting for
  // each other.
  std::unique_lock<std::recursive_mutex> io(ProcessingLock(), std::try_to_lock);
  if (!io.owns_lock()) return;
  greetOver_ = true;
  // Tells StopGreetingWait, which Close calls further down on this thread, not to remove the
  // entry, as that would wait for this very call. greetMu_ is let go next because StopGreetingWait
  // locks it.
  greetFiring_ = std::this_thread::get_id();
  g.unlock();
  // Looked at again under ProcessingLock, as a reply may have been handled or the session closed
  // since the wait began.
  if (!closed_ && parser_ && !serverSpoke_) {
    Log0(kControlFile, __LINE__,
         "The FTP server sent no greeting within " + std::to_string(greetingSeconds_) +
             " seconds (GreetingTimeout): the client is answered 421 and both connections close.");
    try {
      SendResponse(FTP::kNoGreeting, static_cast<std::uint32_t>(std::strlen(FTP::kNoGreeting)));
    } catch (...) {
      Log0(kControlFile, __LINE__, CurrentText());
    }
    // Graceful, so that the 421 just written can still reach the client.
    Close(false);
  }
  g.lock();
  greetFiring_ = std::thread::id();
}

void CFTPDataFilterImpl::TraceUnit(bool request, const std::string& unit) {
  if (!IsLogLevelEnabled3()) return;
  // A password never reaches the trace.
  if (request && IsPass(unit)) return;
  WriteLog3(kControlFile, __LINE__, (request ? u"Sended request: " : u"Sended response: ") + W(unit));
}

HRESULT CFTPDataFilterImpl::CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) {
  const isa::TagKind kind = isa::KindOfTag(tag);
  if (kind == isa::TagKind::kWriteIn || kind == isa::TagKind::kWriteEx) return S_OK;
  // A command or reply of a session may wait for the session's download scan (the parser is
  // the session's): it is handled on the connection's own thread, never on an I/O thread.
  vxl::com::ComPtr<IFWXIOBuffer> held(buffer);
  // The lambda carries its own copy of held, which keeps the buffer alive until the read has been
  // handled.
  HandOff([this, fSuccess, held, tag] { HandleRead(fSuccess, held.Get(), tag); });
  return S_OK;
}

// Cuts a read into units, has the parser judge each one and sends on those that pass, in their
// order with whatever the parser sends itself. It ends by asking for the next read of the same
// side, unless the session was closed.
HRESULT CFTPDataFilterImpl::HandleRead(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) {
  std::unique_lock<std::recursive_mutex> lk(ProcessingLock());
  CTraceScope scope(kControlFile, __LINE__, u"CFTPDataFilterImpl::HandleRead");
  const isa::TagKind kind = isa::KindOfTag(tag);
  // The wait lets go of ProcessingLock, which Init needs in order to finish. If the 10 seconds run
  // out, the test for a null parser_ below closes the connection.
  if (!initialized_) initDone_.wait_for(lk, kInitWait, [this] { return initialized_; });
  try {
    if (!fSuccess || !buffer || !parser_) {
      Log3(kControlFile, __LINE__, "IFWXIOBuffer* = " + PtrText(buffer) + " FTP::FTPParser* = " + PtrText(parser_));
      Close(true);
      return S_OK;
    }
    BYTE* bytes = nullptr;
    DWORD count = 0;
    HRX hr = ReadFromIOBuffer(buffer, &bytes, &count);
    if (count == 0) {
      Close(false);
      return S_OK;
    }
    FTP::FTPParserImpl& impl = parser_->Impl();
    const bool fromInternal = kind == isa::TagKind::kReadIn;
    // With a published server normal_ is false, so a read from the internal side is the server's:
    // true == false gives false.
    const bool fromClient = fromInternal == normal_;
    if (!fromClient && !serverSpoke_) {
      // Any bytes from the server count as its greeting, so the timeout is called off at the first
      // read, before the line is complete.
      serverSpoke_ = true;
      StopGreetingWait();
    }
    FTP::ControlFramer& framer = fromClient ? clientFramer_ : serverFramer_;
    std::vector<std::string> units;
    try {
      units = framer.Feed(reinterpret_cast<const char*>(bytes), count);
    } catch (const FTP::UnitTooLong& e) {
      // A reply of the server that is too long is passed to the outer handler, which closes
      // abortively.
      if (!fromClient) throw;
      // A command line too long is answered the way servers answer it, then the session
      // ends; the server sees nothing of that line.
      Log0(kControlFile, __LINE__, std::string(e.what()) + " The client gets 500 and both connections close.");
      static const char kLineTooLong[] = "500 Line too long.\r\n";
      SendResponse(kLineTooLong, static_cast<std::uint32_t>(sizeof kLineTooLong - 1));
      Close(false);
      return S_OK;
    }
    // Lets SendBytes tell a send the parser makes from within this loop from one made on another
    // thread; only the former may flush pending_.
    processing_ = std::this_thread::get_id();
    // Units that pass go to the side opposite to the one they were read from.
    pendingToInternal_ = !fromInternal;
    pending_.clear();
    pendingSplit_ = false;
    // Clears the mark on each way out of this block, also on an early return and on an exception;
    // a stale mark would make a later send on this thread flush at the wrong time.
    struct Done {
      std::thread::id* id;
      ~Done() { *id = std::thread::id(); }
    } done{&processing_};
    for (const std::string& unit : units) {
      const bool pass = fromClient ? impl.OnClientCommand(unit.data(), unit.size())
                                   : parser_->ProcessResponse(unit.data(), unit.size());
      // Handling a unit can end the session, and impl may then refer to a parser that is gone, so
      // the remaining units are dropped.
      if (!parser_ || closed_) return S_OK;
      if (pass) {
        pending_ += unit;
        TraceUnit(fromClient, unit);
      }
    }
    processing_ = std::thread::id();
    // A 10-byte read "USER a", CR LF, "PA" yields one 8-byte unit and leaves 2 bytes in the
    // framer, so the unit goes out as a copy and "PA" waits for its rest. Only if nothing was held
    // back, dropped or sent early does the original buffer hold exactly what is due.
    if (!pendingSplit_ && framer.Pending() == 0 && pending_.size() == count) {
      // Everything passes as it came: the buffer goes on unchanged.
      pending_.clear();
      hr = fromInternal ? WriteToEx(buffer) : WriteToIn(buffer);
    } else {
      FlushPending();
    }
    if (!closed_) hr = fromInternal ? ReadFromIn() : ReadFromEx();
    return S_OK;
  } catch (const HRXEx& e) {
    Log0(kControlFile, __LINE__, HrText(e.Code()));
    processing_ = std::thread::id();
    Close(true);
    return e.Code();
  } catch (...) {
    Log0(kControlFile, __LINE__, CurrentText());
    processing_ = std::thread::id();
    Close(true);
    return E_FAIL;
  }
}

void CFTPDataFilterImpl::FlushPending() {
  if (pending_.empty()) return;
  std::string bytes;
  // Emptied before the write, so a write that throws cannot lead to the same bytes being sent
  // twice.
  bytes.swap(pending_);
  // Part of this read is now written, so HandleRead must not send the original buffer on top of
  // it.
  pendingSplit_ = true;
  IFWXIOBuffer* b = nullptr;
  HRX hr = WriteToIOBuffer(bytes.data(), bytes.size(), &b);
  vxl::com::ComPtr<IFWXIOBuffer> holder;
  // Takes over the reference WriteToIOBuffer handed out, so the buffer is given back even when the
  // write throws.
  holder.Attach(b);
  hr = pendingToInternal_ ? WriteToIn(b) : WriteToEx(b);
}

void CFTPDataFilterImpl::SendBytes(bool toInternal, const char* data, std::uint32_t length, const char* failure) {
  try {
    // Bytes of the read being handled that passed before go first.
    if (processing_ == std::this_thread::get_id() && toInternal == pendingToInternal_) FlushPending();
    IFWXIOBuffer* b = nullptr;
    HRX hr = WriteToIOBuffer(data, length, &b);
    vxl::com::ComPtr<IFWXIOBuffer> holder;
    holder.Attach(b);
    hr = toInternal ? WriteToIn(b) : WriteToEx(b);
  } catch (const HRXEx& e) {
    Log0(kControlFile, __LINE__, HrText(e.Code()));
    // The parser gets an ordinary exception with the caller's text; the result code stays in the
    // log.
    throw std::runtime_error(failure);
  }
}

// Requests go to the server, which is outside when normal_ is set, hence the negation;
// SendResponse goes the opposite way.
void CFTPDataFilterImpl::SendRequest(const char* data, std::uint32_t length) {
  SendBytes(!normal_, data, length, "FTPParser: Cannot send request.");
  TraceUnit(true, std::string(data, length));
}

void CFTPDataFilterImpl::SendResponse(const char* data, std::uint32_t length) {
  SendBytes(normal_, data, length, "FTPParser: Cannot send response.");
  TraceUnit(false, std::string(data, length));
}

// In active mode the server connects to the client. With the client inside, that arrives as an
// accepted connection; a published server inside connects outward, so there the event is
// fwx_Connect_Tcp.
void CFTPDataFilterImpl::OnSwitchToActiveMode(const std::string& address, std::uint32_t port) {
  unsigned char a[4];
  AddressBytes(address, a);
  const HRESULT hr = SetModeFilter(normal_ ? fwx_AcceptedConnection : fwx_Connect_Tcp, a, port);
  if (FAILED(hr)) {
    Log0(kControlFile, __LINE__, HrText(hr));
    // A refusal by the firewall has its own exception type, so that the parser can tell a
    // forbidden address from any other failure.
    if (hr == E_ACCESSDENIED) throw FTP::DataAddressRefused("FTPParser: The firewall refuses a data connection to " + address + ".");
    throw std::runtime_error("FTPParser: Cannot switch to active mode.");
  }
}

// The mirror of active mode: here the client opens the data connection, so the two event types
// change places.
void CFTPDataFilterImpl::OnSwitchToPassiveMode(const std::string& address, std::uint32_t port) {
  unsigned char a[4];
  AddressBytes(address, a);
  const HRESULT hr = SetModeFilter(normal_ ? fwx_Connect_Tcp : fwx_AcceptedConnection, a, port);
  if (FAILED(hr)) {
    Log0(kControlFile, __LINE__, HrText(hr));
    if (hr == E_ACCESSDENIED) throw FTP::DataAddressRefused("FTPParser: The firewall refuses a data connection to " + address + ".");
    throw std::runtime_error("FTPParser: Cannot switch to passive mode.");
  }
}

HRESULT CFTPDataFilterImpl::SetModeFilter(FwxFirewallEventType type, const unsigned char address[4],
                                          std::uint32_t port) {
  CTraceScope scope(kControlFile, __LINE__, u"CFTPDataFilterImpl::SetModeFilter");
  std::lock_guard<std::mutex> lk(modeLock_);
  try {
    // One factory serves all data connections of the session. It is made at the first one and
    // filled again with the current parser, protocol and account each time.
    if (!factory_) {
      factory_ = vxl::com::ComObject<CDataFilterFactory>::Create();
      if (!factory_) return E_OUTOFMEMORY;
    }
    factory_->Init(Firewall(), parser_, ProtocolGuid(), account_);
    vxl::com::ComPtr<IFWXSession> session;
    getSession(session.Put());
    if (!session) return E_UNEXPECTED;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = static_cast<std::uint16_t>(port);
    std::memcpy(&a.sin_addr, address, 4);
    // An outgoing data connection must first be allowed by the firewall; an accepted one needs
    // only the factory registered for it.
    if (type == fwx_Connect_Tcp) {
      vxl::com::ComPtr<IFWXFirewallAction> action;
      HRX hr = session->AllowFutureConnect(reinterpret_cast<PSOCKADDR>(&a), sizeof a, nullptr, 0, 6,
                                           FWX_ALLOW_FUTURE_CONNECT_DATA_CHANNEL, &ProtocolGuid(), nullptr, nullptr,
                                           nullptr, action.Put());
    }
    vxl::com::ComPtr<IFWXFirewallAction> action;
    HRX hr = session->SetDataFilterFactory(type, reinterpret_cast<PSOCKADDR>(&a), sizeof a,
                                           static_cast<IClassFactory*>(factory_), fwx_dfpc_External, nullptr, 0,
                                           action.Put());
    return S_OK;
  } catch (const HRXEx& e) {
    // Returned rather than thrown, since the callers look for E_ACCESSDENIED among the failures.
    return e.Code();
  } catch (...) {
    Log0(kControlFile, __LINE__, CurrentText());
    return E_FAIL;
  }
}

// ---------------------------------------------------------------------------
// The factory.

CDataFilterFactory::~CDataFilterFactory() {
  if (parser_) parser_->Release();
  if (firewall_) firewall_->Release();
}

void CDataFilterFactory::Init(IFWXFirewall* firewall, FTP::FTPParser* parser, const GUID& protocol,
                              const std::string& account) {
  CTraceScope scope(kFactoryFile, __LINE__, u"CDataFilterFactory::Init");
  std::lock_guard<std::mutex> lk(lock_);
  // The new reference is taken before the old one goes. Later data connections pass the same
  // objects again, and releasing first could destroy an object that is about to be stored.
  if (firewall) firewall->AddRef();
  if (firewall_) firewall_->Release();
  firewall_ = firewall;
  if (parser) parser->AddRef();
  if (parser_) parser_->Release();
  parser_ = parser;
  protocol_ = protocol;
  account_ = account;
}

STDMETHODIMP CDataFilterFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  CTraceScope scope(kFactoryFile, __LINE__, u"CDataFilterFactory::CreateInstance");
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* obj = vxl::com::ComObject<CFTPScanerDataFilter>::Create();
  if (!obj) return E_OUTOFMEMORY;
  // After the Release that follows, only the reference made here keeps obj alive. If the interface
  // is refused, obj is gone, so it may be touched again only past the failure check.
  HRESULT hr = obj->QueryInterface(riid, ppv);
  obj->Release();
  if (FAILED(hr)) {
    Log0(kFactoryFile, __LINE__, HrText(hr));
    return hr;
  }
  // Init may be filling the factory for another data connection; under the lock the parser,
  // account and protocol come from the same call.
  std::lock_guard<std::mutex> lk(lock_);
  obj->InitFilter(firewall_, 0, protocol_);
  obj->filter().SetParser(parser_);
  obj->filter().SetAccount(account_);
  return S_OK;
}

// ---------------------------------------------------------------------------
// The data channel.

CFTPScanerDataFilterImpl::CFTPScanerDataFilterImpl() = default;

CFTPScanerDataFilterImpl::~CFTPScanerDataFilterImpl() {
  // Covers a filter that is destroyed without Close, so its bytes do not stay charged to the
  // account; after a Close there is nothing left to give.
  GiveBackHeld();
  if (parser_) {
    try {
      parser_->Impl().OnDataConnectionClosed(this, this);
    } catch (...) {
    }
    parser_->Release();
  }
}

void CFTPScanerDataFilterImpl::SetParser(FTP::FTPParser* parser) {
  if (parser) parser->AddRef();
  if (parser_) parser_->Release();
  parser_ = parser;
}

HRESULT CFTPScanerDataFilterImpl::Init() {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::Init");
  std::lock_guard<std::recursive_mutex> lk(ProcessingLock());
  // Declared after the lock, so it runs first on the way out: the flag is set under the lock on
  // each exit, including the throw for a missing parser.
  struct Done {
    CFTPScanerDataFilterImpl* f;
    ~Done() {
      f->initialized_ = true;
      f->initDone_.notify_all();
    }
  } done{this};
  closed_ = false;
  source_ = u"ftp://" + W(getExternalIP()) + u":" + W(std::to_string(ntohs(getExternalPort())));
  const std::string user = getInternalUserName();
  // The address alone, or the address, a semicolon and the user name when one is known.
  destination_ = W(getInternalIP()) + (user.empty() ? u"" : u";" + W(user));
  normal_ = !(ProtocolGuid() == FWX_PROTOCOL_FTP_PUBLISHED);
  if (!parser_) HRX hr = E_ABORT;  // throws: the framework closes both sockets
  try {
    FTP::FTPParserImpl& impl = parser_->Impl();
    // Only downloads by internal clients are tied to the parser; for a published server Reverse
    // passes the data without a scan.
    if (normal_) impl.Attach(this, this, this);
    if (parser_->IsEnforceMode()) {
      // The number of bytes at the tail of a download that Normal keeps back until the server ends
      // the stream.
      reserve_ = parser_->ReservedDataSize();
      impl.SetMoreDataExpected(true);
      held_.clear();
    }
  } catch (const std::exception& e) {
    Log0(kScannerFile, __LINE__, e.what());
  }
  return S_OK;
}

// Called with ProcessingLock held, and only the first call has an effect. Waiting senders are
// woken first, then the parser is told, then the sockets close, and the held file goes last.
void CFTPScanerDataFilterImpl::Close(bool afterError) {
  if (closed_) return;
  closed_ = true;
  held_.clear();
  {
    std::lock_guard<std::mutex> lk(sendMu_);
    sendBroken_ = true;  // a keep-alive send waiting for room gives up
  }
  sendCv_.notify_all();
  // Detached from the parser first: no keep-alive send runs once the sockets go.
  FTP::FTPParser* p = parser_;
  parser_ = nullptr;
  if (p && p->impl()) {
    try {
      p->impl()->OnDataConnectionClosed(this, this);
    } catch (...) {
      Log0(kScannerFile, __LINE__, CurrentText());
    }
  }
  try {
    CloseSockets(afterError ? TRUE : FALSE);
  } catch (...) {
    Log3(kScannerFile, __LINE__, CurrentText());
  }
  Remove();
  // Kept until now because p was still used above after the member had been cleared.
  if (p) p->Release();
}

HRESULT CFTPScanerDataFilterImpl::CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::CompleteAsyncIO");
  const isa::TagKind kind = isa::KindOfTag(tag);
  if (kind == isa::TagKind::kWriteIn || kind == isa::TagKind::kWriteEx) {
    // Without the lock: a send of the data thread may be waiting for this.
    if (kind == (normal_ ? isa::TagKind::kWriteIn : isa::TagKind::kWriteEx)) WriteDone(buffer, !fSuccess);
    // Closing needs ProcessingLock, which a send waiting for room may be holding, so it is left to
    // the connection's own thread. WriteDone has already been told of a failure on the client's
    // side, so that send gives up and frees the lock.
    if (!fSuccess)
      HandOff([this] {
        std::lock_guard<std::recursive_mutex> lk(ProcessingLock());
        if (!closed_) Close(true);
      });
    return S_OK;
  }
  if (kind == (normal_ ? isa::TagKind::kReadIn : isa::TagKind::kReadEx)) {
    // The client's side ended or failed: a send waiting for room (which holds the
    // lock) must not wait for completions queued behind this one.
    BYTE* p = nullptr;
    DWORD n = 0;
    if (!fSuccess || !buffer || FAILED(buffer->GetBufferAndSize(&p, &n)) || n == 0) {
      {
        std::lock_guard<std::mutex> g(sendMu_);
        sendBroken_ = true;
      }
      sendCv_.notify_all();
    }
  }
  // A read of a download may bring its scan (and the wait for the scanning service): it is
  // handled on the connection's own thread, so that no I/O thread of the firewall waits.
  vxl::com::ComPtr<IFWXIOBuffer> held(buffer);
  HandOff([this, fSuccess, held, tag] { HandleRead(fSuccess, held.Get(), tag); });
  return S_OK;
}

HRESULT CFTPScanerDataFilterImpl::HandleRead(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) {
  std::unique_lock<std::recursive_mutex> lk(ProcessingLock());
  // Waiting lets go of the lock so that Init can run; a read may be handed over before Init is
  // through.
  if (!initialized_) initDone_.wait_for(lk, kInitWait, [this] { return initialized_; });
  // Reads that were queued before the filter closed end here.
  if (closed_) return S_OK;
  bool holdFailed = false, unavailable = false;  // the download could not be held for its check
  std::string bound;  // ... as it would pass this bound of what is held
  try {
    if (!fSuccess || !buffer || !parser_) {
      Log3(kScannerFile, __LINE__, "IFWXIOBuffer* = " + PtrText(buffer) + " FTP::FTPParser* = " + PtrText(parser_));
      Close(true);
      return S_OK;
    }
    return normal_ ? Normal(buffer, tag) : Reverse(buffer, tag);
  } catch (const FTP::HoldFailure& e) {
    // Only noted here; the block itself is made after the handlers, together with that for the
    // other failures.
    Log0(kScannerFile, __LINE__, e.what());
    holdFailed = true;
    unavailable = e.unavailable();
    bound = e.bound();
  } catch (const HRXEx& e) {
    // Aborted and reset connections are everyday ends and are logged at level 3, anything else at
    // level 0.
    if (e.Code() == FWX_E_CONNECTION_ABORTED)
      Log3(kScannerFile, __LINE__, "Error: An established connection was aborted by the software in your host machine!");
    else if (e.Code() == FWX_E_CONNECTION_RESET)
      Log3(kScannerFile, __LINE__, "Error: An existing connection was forcibly closed by the remote host!");
    else
      Log0(kScannerFile, __LINE__, HrText(e.Code()));
  } catch (...) {
    Log0(kScannerFile, __LINE__, CurrentText());
  }
  // A download that failed here never reaches the client as if it were whole: it is
  // blocked, and the client reads the block reply after the end of the data.
  bool blocked = false;
  try {
    if (parser_ && parser_->impl() && parser_->impl()->State() == FTP::Transfer) {
      // The cause is handed over before Block, so the parser knows it when it blocks.
      if (holdFailed) parser_->impl()->SetHoldFailure(unavailable, bound);
      parser_->impl()->Block();
      blocked = true;
    }
  } catch (...) {
    Log3(kScannerFile, __LINE__, CurrentText());
  }
  // A blocked download ends gracefully, and the block reply follows on the control connection.
  // Without a block the close is abortive, so the client cannot take the cut for the regular end
  // of the file.
  Close(!blocked);
  return S_OK;
}

// Passes bytes to the parser and writes them to the client only if it answers true; on false
// nothing is written here. This overload has nothing to do with reference counting.
void CFTPScanerDataFilterImpl::Release(const char* data, std::size_t length) {
  if (!parser_->Impl().OnDataChannelData(data, length)) return;
  IFWXIOBuffer* b = nullptr;
  HRX hr = WriteToIOBuffer(data, length, &b);
  vxl::com::ComPtr<IFWXIOBuffer> holder;
  holder.Attach(b);
  hr = WriteCounted(b);
}

HRESULT CFTPScanerDataFilterImpl::WriteCounted(IFWXIOBuffer* buffer) {
  BYTE* p = nullptr;
  DWORD n = 0;
  if (buffer) buffer->GetBufferAndSize(&p, &n);
  {
    std::unique_lock<std::mutex> lk(sendMu_);
    // Holds the data thread back while 4 MiB or more are on their way to the client, for 120
    // seconds at most. The test comes before the addition, so one write may overshoot: at 4194303
    // bytes a further 65536 still go out, making 4259839.
    if (!sendCv_.wait_for(lk, kSendWait, [&] { return sendBroken_ || outstanding_ < kSendWindow; }))
      return FWX_E_CONNECTION_ABORTED;
    if (sendBroken_) return FWX_E_CONNECTION_ABORTED;
    // Counted before the write is issued, because its completion may arrive on another thread
    // first. Added afterwards, these bytes would never be taken off again and the window would
    // slowly fill up.
    outstanding_ += n;
  }
  const HRESULT hr = normal_ ? WriteToIn(buffer) : WriteToEx(buffer);
  // A write refused at once is taken off the count here and marks the sending as broken, so later
  // sends fail without waiting.
  if (FAILED(hr)) WriteDone(buffer, true);
  return hr;
}

void CFTPScanerDataFilterImpl::WriteDone(IFWXIOBuffer* buffer, bool failed) {
  BYTE* p = nullptr;
  DWORD n = 0;
  if (buffer) buffer->GetBufferAndSize(&p, &n);
  {
    std::lock_guard<std::mutex> lk(sendMu_);
    // Limited to what is counted: the number is unsigned, and going below 0 would turn it into a
    // huge value that blocks each later send.
    outstanding_ -= std::min<std::uint64_t>(outstanding_, n);
    if (failed) sendBroken_ = true;
  }
  sendCv_.notify_all();
}

HRESULT CFTPScanerDataFilterImpl::Normal(IFWXIOBuffer* buffer, ULONG_PTR tag) {
  BYTE* bytes = nullptr;
  DWORD n = 0;
  HRX hr = ReadFromIOBuffer(buffer, &bytes, &n);
  Log3(kScannerFile, __LINE__, "ReadFromIOBuffer nBuffSize = " + std::to_string(n));
  const char* data = reinterpret_cast<const char*>(bytes);
  const bool fromServer = isa::KindOfTag(tag) == isa::TagKind::kReadEx;
  FTP::FTPParserImpl& impl = parser_->Impl();
  if (n == 0) {
    if (fromServer) {
      // The server ended the stream: what is held completes the download.
      if (parser_->IsEnforceMode() && !held_.empty()) {
        // Said before the last bytes are handed over, so the parser knows that this piece
        // completes the download.
        impl.SetMoreDataExpected(false);
        std::vector<char> last;
        last.swap(held_);
        Release(last.data(), last.size());
      }
      impl.OnDataStreamEnd();
    }
    Close(false);
    return S_OK;
  }
  if (!fromServer) {
    // An upload: it passes unscanned.
    hr = WriteToEx(buffer);
    hr = ReadFromIn();
    return S_OK;
  }
  if (parser_->IsEnforceMode()) {
    impl.SetMoreDataExpected(true);
    scratch_.clear();
    const std::uint64_t h = held_.size(), r = reserve_;
    // With a reserve of 100, 80 bytes held and 50 new, e = 30: the 30 oldest held bytes go on, and
    // 50 old plus 50 new stay. With 200 new, e = 180 and k = 80: all 80 held and the first 100 new
    // go on, and the last 100 stay.
    if (h + n > r) {
      const std::uint64_t e = h + n - r;
      const std::uint64_t k = std::min<std::uint64_t>(h, e);
      scratch_.insert(scratch_.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(k));
      scratch_.insert(scratch_.end(), data, data + (e - k));
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(k));
      held_.insert(held_.end(), data + (e - k), data + n);
      Release(scratch_.data(), scratch_.size());
    } else {
      // Still within the reserve: each read moves just the oldest byte on, so the stream does not
      // stall while the rest is held. 80 held and 10 new leave 89. The buffer cannot be empty here
      // because n is above 0.
      held_.insert(held_.end(), data, data + n);
      const char first = held_.front();
      held_.erase(held_.begin());
      Release(&first, 1);
    }
  } else if (impl.OnDataChannelData(data, n)) {
    hr = WriteCounted(buffer);
  }
  // Tested before impl is used again: once the filter has closed, its reference to the parser is
  // gone.
  if (closed_ || !parser_) return S_OK;
  if (impl.IsBlocked()) {
    // Nothing more of a blocked download goes to the client.
    Close(false);
    return S_OK;
  }
  // The next read is asked for only now, so a slow scan or a slow client also slows the server
  // instead of piling up data.
  hr = ReadFromEx();
  return S_OK;
}

HRESULT CFTPScanerDataFilterImpl::Reverse(IFWXIOBuffer* buffer, ULONG_PTR tag) {
  BYTE* bytes = nullptr;
  DWORD n = 0;
  HRX hr = ReadFromIOBuffer(buffer, &bytes, &n);
  Log3(kScannerFile, __LINE__, "ReadFromIOBuffer nBuffSize = " + std::to_string(n));
  if (n == 0) {
    // Nothing of this direction is scanned: the transfer is over with the stream.
    if (parser_->impl()) parser_->impl()->OnPassedTransferEnd();
    Close(false);
    return S_OK;
  }
  if (isa::KindOfTag(tag) == isa::TagKind::kReadIn) {
    hr = WriteToEx(buffer);
    hr = ReadFromIn();
  } else {
    hr = WriteToIn(buffer);
    hr = ReadFromEx();
  }
  return S_OK;
}

// The parser's own way to the client. It shares the window of WriteCounted with the passed data,
// and a failure reaches the parser as an ordinary exception.
void CFTPScanerDataFilterImpl::SendData(const char* data, std::uint32_t length) {
  try {
    IFWXIOBuffer* b = nullptr;
    HRX hr = WriteToIOBuffer(data, length, &b);
    vxl::com::ComPtr<IFWXIOBuffer> holder;
    holder.Attach(b);
    hr = WriteCounted(b);
  } catch (const HRXEx& e) {
    if (e.Code() == FWX_E_CONNECTION_ABORTED)
      Log3(kScannerFile, __LINE__, "Error: An established connection was aborted by the software in your host machine!");
    else if (e.Code() == FWX_E_CONNECTION_RESET)
      Log3(kScannerFile, __LINE__, "Error: An existing connection was forcibly closed by the remote host!");
    else
      Log0(kScannerFile, __LINE__, HrText(e.Code()));
    throw std::runtime_error("Error: FTPParser can't send a data!");
  }
}

// Called for a download that lies in a file: the service gets the path, while OnData hands over
// the bytes themselves. In both, true lets the download through.
bool CFTPScanerDataFilterImpl::OnFile(FTP::FTPParser*, const std::string& fileName, const std::string& path,
                                      std::uint64_t size, bool incomplete) {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::OnFile");
  return Verdict(true, fileName, path, nullptr, size, incomplete);
}

bool CFTPScanerDataFilterImpl::OnData(FTP::FTPParser*, const std::string& fileName, const char* data,
                                      std::uint64_t size, bool incomplete) {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::OnData");
  return Verdict(false, fileName, std::string(), data, size, incomplete);
}

// Hands out the cured bytes of the latest verdict once; a second call, or a verdict without a cure
// in memory, gives false and leaves the vector alone.
bool CFTPScanerDataFilterImpl::TakeCured(std::vector<char>* bytes) {
  if (!hasCured_) return false;
  hasCured_ = false;
  bytes->swap(cured_);
  cured_.clear();
  return true;
}

bool CFTPScanerDataFilterImpl::Verdict(bool file, const std::string& fileName, const std::string& path,
                                       const char* data, std::uint64_t size, bool incomplete) {
  // Everything the previous verdict left is reset first, so the reason and the cured bytes belong
  // to this call only.
  unchecked_ = Unchecked::kNo;
  partUnchecked_ = false;
  uncheckedReason_.clear();
  hasCured_ = false;
  cured_.clear();
  try {
    VXLCORE::ScanDataInfo scan;
    scan.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
    scan.SetValue<VXLCORE::sdpDataSource>(source_);
    scan.SetValue<VXLCORE::sdpDataDestination>(destination_);
    scan.SetValue<VXLCORE::sdpTransProtocolName>(u"FTP");
    // The whole download's verdict may cure it: the held file is cured in place, a
    // download in memory takes the cured bytes (TakeCured).
    scan.SetValue<VXLCORE::sdpDataScanningType>(
        static_cast<VXLCORE::DataScanningTypeValue>(26 | (incomplete ? 0 : VXLCORE::dstDeliversCured)));
    VXLCORE::DetailDataInfo detail;
    detail.SetValue<VXLCORE::ddpFileName>(W(fileName));
    detail.SetValue<VXLCORE::ddpFileSize>(size);
    Log3(kScannerFile, __LINE__,
         "DataSource = " + vxl::ToUtf8(source_) + " DataDestination = " + vxl::ToUtf8(destination_) +
             " FileName = " + fileName + " FileSize = " + std::to_string(size));
    CComBSTR scanB, detailB, content, result;
    scanB.Attach(VXLCORE::SaveDataInfoToBSTR(scan));
    detailB.Attach(VXLCORE::SaveDataInfoToBSTR(detail));
    // Each call has its deadline (the scanning service's FilterScanTimeout, else its
    // ScanQueueTimeout, and a second more for every 4 MiB, as the engine's own wait grows):
    // a service that does not answer in that time is taken for a busy one.
    vxl::com::CallTimeoutScope deadline(vxl::ScanCallDeadlineMs(size));
    impl::CComponentPtrHolder<IVXLScanService> holder(CLSID_VXLScanService);
    IVXLScanService* service = holder.GetComponent();
    vxl::com::ComPtr<IVXLProceededObject> object;
    if (file) {
      content.Attach(vxl::com::BstrFromString(W(path)));
      HRX hr = service->CreateProceededObjectFromFile(content, scanB, detailB, object.Put());
    } else {
      // The byte length of a BSTR is a 32-bit number, so a larger size would be cut short and only
      // part of the data scanned.
      if (size > 0xFFFFFFFFull) throw std::runtime_error("ftpgate: a download in memory beyond 4 GiB");
      content.Attach(BytesBstr(data, static_cast<std::size_t>(size)));
      HRX hr = service->CreateProceededObjectFromBuff(content, scanB, detailB, object.Put());
    }
    // A call that succeeds but delivers no object is treated as a failure: the assignment throws
    // and the download stays blocked.
    if (!object) HRX hr = E_POINTER;
    HRX hr = object->DoScan();
    // For a part, the action waits until the result is known; it is asked for below only if the
    // part is neither allowed nor merely unchecked.
    if (!incomplete) hr = object->DoAction();
    UINT executed = 0;
    hr = object->GetExecutedScanning(&executed);
    hr = object->GetResultInfo(&result);
    // No kind of scan was carried out, so there is no finding to block on.
    if (executed == 0) return true;
    VXLCORE::ProceedResultInfo res;
    VXLCORE::LoadDataInfoFromBSTR(result, res);
    // Looked at before the antivirus result: a filtered download is blocked whatever that says.
    if ((executed & VXLCORE::dstFiltering) && res.GetValue<VXLCORE::prpFilterResult>() == 7) {
      Log3(kScannerFile, __LINE__, fileName + " FILTERED");
      return false;
    }
    if (executed & VXLCORE::dstAntivirus) {
      bool allowed;
      if (incomplete) {
        // A part is let go of only when it was checked and found clean: one that could
        // not be checked (a cut archive, a limit reached) is held back, not blocked.
        const auto r = res.GetValue<VXLCORE::prpVirusResult>();
        allowed = r == 0;
        partUnchecked_ = r == 5;
        if (!allowed && !partUnchecked_) hr = object->DoAction();
      } else {
        const auto action = res.GetValue<VXLCORE::prpVirusAction>();
        // Only these two actions let a complete download through; any other one blocks it.
        allowed = action == QVN::Skip || action == QVN::Cure;
        if (!allowed && res.GetValue<VXLCORE::prpVirusResult>() == QVN::BadObject) {
          // Could not be checked: the client is told why.
          CComBSTR updated;
          hr = object->GetUpdatedDataInfo(&updated);
          VXLCORE::UpdatedDataInfo upd;
          if (updated.m_str) VXLCORE::LoadDataInfoFromBSTR(updated, upd);
          uncheckedReason_ = upd.IsPresent<VXLCORE::udpViruses>() ? vxl::ToUtf8(upd.GetValue<VXLCORE::udpViruses>())
                                                                  : std::string();
          if (uncheckedReason_.empty()) uncheckedReason_ = "the object could not be scanned";
        }
        // A file was cured in place, so only a download in memory has to fetch its new bytes.
        if (action == QVN::Cure && !file) {
          CComBSTR changed;
          hr = object->GetChangedData(&changed);
          const UINT n = changed.ByteLength();
          const char* bytes = reinterpret_cast<const char*>(changed.m_str);
          // Without the cured bytes only the infected original would be left to send, so the
          // download is blocked.
          if (n == 0) {
            Log0(kScannerFile, __LINE__, fileName + ": the service reported a cure without the cured bytes: blocked.");
            allowed = false;
          } else {
            cured_.assign(bytes, bytes + n);
            hasCured_ = true;
          }
        }
        if (action == QVN::Cure && allowed) Log3(kScannerFile, __LINE__, fileName + " CURED");
      }
      Log3(kScannerFile, __LINE__, fileName + (allowed ? " ALLOWED" : " BLOCKED"));
      return allowed;
    }
    return true;
  } catch (const HRXEx& e) {
    // Nothing unscanned passes. A cause that passes is told apart (the scanning service busy
    // or not answering in time, no room for the scan, the engine or the service not there,
    // also E_ABORT while it is not ready); any other failure is a failed check: the client
    // gets a transient reply either way and may try again.
    unchecked_ = UncheckedBy(e.Code());
    if (unchecked_ == Unchecked::kNo) unchecked_ = Unchecked::kFailed;
    Log0(kScannerFile, __LINE__,
         HrText(e.Code()) + (unchecked_ == Unchecked::kBusy ? " (the scanning service is busy or does not answer in "
                                                              "time: the client may try again later)"
                             : unchecked_ == Unchecked::kNoRoom     ? " (no room for the scan: the client may try again later)"
                             : unchecked_ == Unchecked::kEngineDown ? " (the scanning engine is not available)"
                             : unchecked_ == Unchecked::kServiceDown ? " (the scanning service is not available)"
                                                                     : " (the check failed: the client may try again later)"));
    return false;
  } catch (const std::exception& e) {
    unchecked_ = Unchecked::kFailed;
    Log0(kScannerFile, __LINE__, e.what());
    return false;
  } catch (...) {
    unchecked_ = Unchecked::kFailed;
    Log0(kScannerFile, __LINE__, "ftpgate: Unknown fatal error!");
    return false;
  }
}

void CFTPScanerDataFilterImpl::Create() {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::Create");
  try {
    impl::CComponentPtrHolder<IVXLFileStorage> holder(CLSID_VXLFileStorage);
    CComBSTR name;
    HRX hr = holder.GetComponent()->CreateNewFile(&name);
    std::lock_guard<std::mutex> lk(pathLock_);
    // The name is taken with its stored length, and a null name leaves an empty path. Only this
    // assignment is under the lock, not the call to the storage, which may take long.
    filePath_.assign(name.m_str ? name.m_str : u"", name.m_str ? SysStringLen(name.m_str) : 0);
  } catch (const HRXEx& e) {
    Log0(kScannerFile, __LINE__, HrText(e.Code()));
    // Reaching the storage's bound is reported by name. For other failures the flag tells whether
    // the storage could not be reached (true) or refused (false).
    if (e.Code() == VXL_E_FILESTORAGE_BOUND)
      throw FTP::HoldFailure("FTPParser: the download would pass the file storage's bound.", false,
                             kFileStorageBoundName);
    throw FTP::HoldFailure("Error: FTPParser can't create a temporary file!", StorageCallFailed(e.Code()));
  }
}

// The count is swapped for 0 under the lock, so Close and the destructor can both come here and
// the room is given back once.
void CFTPScanerDataFilterImpl::GiveBackHeld() {
  std::uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lk(pathLock_);
    std::swap(n, heldOnDisk_);
  }
  if (n) isa::CHeldBounds::Ledger("Ftp").Give(account_, n);
}

void CFTPScanerDataFilterImpl::Remove() {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::Remove");
  std::u16string path;
  {
    std::lock_guard<std::mutex> lk(pathLock_);
    // Taken out under the lock, so a second Remove finds no path; the storage is then called
    // without the lock.
    path.swap(filePath_);
  }
  GiveBackHeld();
  if (path.empty()) return;
  try {
    impl::CComponentPtrHolder<IVXLFileStorage> holder(CLSID_VXLFileStorage);
    CComBSTR name;
    name.Attach(vxl::com::BstrFromString(path));
    HRX hr = holder.GetComponent()->RemoveFile(name);
  } catch (...) {
    Log0(kScannerFile, __LINE__, CurrentText());
  }
}

// Leaves the caller's string as it was when no file exists.
void CFTPScanerDataFilterImpl::GetFilePath(std::string& path) {
  std::lock_guard<std::mutex> lk(pathLock_);
  if (!filePath_.empty()) path = vxl::ToUtf8(filePath_);
}

void CFTPScanerDataFilterImpl::Append(const char* data, std::uint32_t length) {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::Append");
  // Room is taken of the road's ledger before the bytes are written, and given back when
  // the file goes: one account's downloads cannot take the others' room.
  const char* bound = nullptr;
  if (length > 0 && !isa::CHeldBounds::Ledger("Ftp").Take(account_, length, &bound)) {
    const std::string limit = bound ? bound : "";
    Log0(kScannerFile, __LINE__,
         "The held downloads of " + (account_.empty() ? std::string("the client") : account_) + " are at the bound " +
             limit + ": the download cannot be held for its check.");
    throw FTP::HoldFailure("FTPParser: the download would pass the bound " + limit + ".", false, limit);
  }
  {
    std::lock_guard<std::mutex> lk(pathLock_);
    // Noted as soon as the ledger has granted the room. If the write below fails, Remove still
    // gives the whole amount back.
    heldOnDisk_ += length;
  }
  try {
    impl::CComponentPtrHolder<IVXLFileStorage> holder(CLSID_VXLFileStorage);
    CComBSTR name;
    {
      std::lock_guard<std::mutex> lk(pathLock_);
      name.Attach(vxl::com::BstrFromString(filePath_));
    }
    IVXLFileStorage* storage = holder.GetComponent();
    // 2.5 MiB go out as pieces of 1 MiB, 1 MiB and 512 KiB. If a later piece fails, the earlier
    // ones are already in the file, and the exception makes HandleRead block the download.
    for (std::uint32_t off = 0; off < length; off += kStoragePiece) {
      CComBSTR piece;
      piece.Attach(BytesBstr(data + off, std::min<std::uint32_t>(kStoragePiece, length - off)));
      HRX hr = storage->AppendToFile(name, piece);
    }
  } catch (const HRXEx& e) {
    if (e.Code() == kDiskFull)
      Log0(kScannerFile, __LINE__, "There is not enough space on the disk!");
    else
      Log0(kScannerFile, __LINE__, HrText(e.Code()));
    if (e.Code() == VXL_E_FILESTORAGE_BOUND)
      throw FTP::HoldFailure("FTPParser: the download would pass the file storage's bound.", false,
                             kFileStorageBoundName);
    throw FTP::HoldFailure("FTPParser: Can't append data to a temporary file.", StorageCallFailed(e.Code()));
  }
}

// Adds to the end of out without clearing it; after a failure out may already hold part of the
// range.
void CFTPScanerDataFilterImpl::ReadFromPos(std::uint64_t position, std::uint64_t length, std::vector<char>& out) {
  CTraceScope scope(kScannerFile, __LINE__, u"CFTPScanerDataFilterImpl::ReadFromPos");
  try {
    impl::CComponentPtrHolder<IVXLFileStorage> holder(CLSID_VXLFileStorage);
    CComBSTR name;
    {
      std::lock_guard<std::mutex> lk(pathLock_);
      name.Attach(vxl::com::BstrFromString(filePath_));
    }
    IVXLFileStorage* storage = holder.GetComponent();
    std::uint64_t done = 0;
    while (done < length) {
      const ULONG want = static_cast<ULONG>(std::min<std::uint64_t>(kStoragePiece, length - done));
      CComBSTR piece;
      HRX hr = storage->ReadFromFile(name, &piece, want, position + done);
      // The storage may deliver less than was asked for, so the next round goes on from what
      // really came.
      const UINT got = piece.ByteLength();
      // Nothing delivered before the range is complete means the file is shorter than expected;
      // without this test the loop would never end.
      if (got == 0) throw std::runtime_error("FTPParser: Cannot read data from temporary file.");
      const char* p = reinterpret_cast<const char*>(piece.m_str);
      out.insert(out.end(), p, p + std::min<UINT>(got, want));
      done += std::min<UINT>(got, want);
    }
  } catch (const HRXEx& e) {
    Log0(kScannerFile, __LINE__, HrText(e.Code()));
    throw std::runtime_error("FTPParser: Cannot read data from temporary file.");
  }
}
