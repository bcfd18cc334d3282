// The data-filter base: sockets, tagged reads and writes, buffers, peer facts.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <string>

#include "com/activation.h"
#include "framework/isa_filter.h"
#include "win/locale_text.h"
#include "win/utf8.h"

namespace isa {

namespace {

// The base of a data filter: it holds the two sockets and the connection of one session, posts
// tagged reads and writes on them, and answers questions about the peers. SetSockets stores the
// pointers and posts the first read on each side; Detach or CloseSockets takes them away, after
// which reads and writes quietly do nothing. A long message goes out in pieces, and WriteCompleted
// must be told of each finished write, as that sends the next piece. Reads that arrive meanwhile
// are held and replayed by Resume. Slow work runs on threads of its own that keep the filter
// alive, while socketLock_ guards the pointers.
const char16_t kFile[] = u"ISADataFilterImpl";

std::u16string Wide(const std::string& s) { return vxl::FromUtf8(s); }

template <class I>
void Replace(I*& slot, I* value) {
  // AddRef comes before Release, so that putting the same pointer into its slot again cannot
  // destroy the object between the two calls.
  if (value) value->AddRef();
  if (slot) slot->Release();
  slot = value;
}

std::string Dotted(const sockaddr_in& a) {
  const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

CISADataFilterImpl::CISADataFilterImpl() : number_(NextDataFilterNumber()) {}

CISADataFilterImpl::~CISADataFilterImpl() {
  // After Detach the first three are null; firewall_ is released only here or when Init replaces
  // it.
  if (internal_) internal_->Release();
  if (external_) external_->Release();
  if (connection_) connection_->Release();
  if (firewall_) firewall_->Release();
}

// Builds lines such as "*** SF(3)::DF(7)::Init ***" for session 3 and data filter 7; the caller's
// text brings its own leading colons and closing stars.
void CISADataFilterImpl::TraceLine(const char* closing) const {
  if (!IsLogLevelEnabled3()) return;
  WriteLog3(kFile, __LINE__,
            Wide("*** SF(" + std::to_string(session_) + ")::DF(" + std::to_string(number_) + ")" + closing));
}

HRESULT CISADataFilterImpl::Init(IFWXFirewall* firewall, std::uint32_t sessionNumber, const GUID& protocol) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::Init");
  Replace(firewall_, firewall);
  session_ = sessionNumber;
  protocol_ = protocol;
  TraceLine("::Init ***");
  return S_OK;
}

HRESULT CISADataFilterImpl::SetSockets(IFWXSocket* in, IFWXSocket* ex, IFWXConnection* connection) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::SetSockets");
  {
    std::lock_guard<std::mutex> lk(*socketLock_);
    // Once Detach has run, late sockets are not stored. The reads below then find null slots and
    // succeed without doing anything.
    if (!detached_) {
      Replace(internal_, in);
      Replace(external_, ex);
      Replace(connection_, connection);
    }
  }
  try {
    // HRX throws HRXEx for a failed result, so a failed first read skips the second one and Init()
    // and goes to the handler.
    HRX hr = ReadFromIn();
    hr = ReadFromEx();
    TraceLine("::SetSockets ***");
    Init();
    return S_OK;
  } catch (HRXEx& e) {
    const HRESULT code = e.Code();
    // A failure while closing is swallowed, so that the caller gets the code of the read that
    // failed first.
    try {
      CloseSockets(TRUE);
    } catch (...) {
    }
    TraceLine("::SetSockets failed! ***");
    if (IsLogLevelEnabled0()) WriteLog0(kFile, __LINE__, u"Error: " + Wide(std::to_string(static_cast<long>(code))));
    return code;
  }
}

HRESULT CISADataFilterImpl::Detach() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::Detach");
  IFWXSocket* ex = nullptr;
  IFWXSocket* in = nullptr;
  IFWXConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> lk(*socketLock_);
    // The flag and the swaps share one lock hold, so a concurrent SetSockets either stores its
    // pointers before them and has them taken here, or sees the flag and stores nothing.
    detached_ = true;
    std::swap(ex, external_);
    std::swap(in, internal_);
    std::swap(c, connection_);
  }
  // Released outside the lock: a last Release may run foreign code, which must not find
  // socketLock_ held.
  if (ex) ex->Release();
  if (in) in->Release();
  if (c) c->Release();
  TraceLine("::Detach ***");
  return S_OK;
}

// Returns a reference of the caller's own, or null. With it a socket can be used without the lock
// even while Detach or CloseSockets empties the slot; the caller must release it.
IFWXSocket* CISADataFilterImpl::CopySocket(bool internal) {
  std::lock_guard<std::mutex> lk(*socketLock_);
  IFWXSocket* s = internal ? internal_ : external_;
  if (s) s->AddRef();
  return s;
}

HRESULT CISADataFilterImpl::Post(bool internal, bool send, IFWXIOBuffer* buffer) {
  TraceLine(send ? (internal ? "::WriteToIn ***" : "::WriteToEx ***") : (internal ? "::ReadFromIn ***" : "::ReadFromEx ***"));
  IFWXSocket* s = CopySocket(internal);
  // A missing socket counts as success, so reads and writes that come after closing raise no error
  // in callers that check through HRX.
  if (!s) {
    if (IsLogLevelEnabled3()) WriteLog3(kFile, __LINE__, u"IFWXSocket* is NULL!");
    return S_OK;
  }
  // Each side and direction has its own counter, and the tag comes back with the completion, where
  // KindOfTag tells which kind it was. A call that fails has still used up its tag.
  std::uint64_t& counter = send ? (internal ? writeIn_ : writeEx_) : (internal ? readIn_ : readEx_);
  const std::uint64_t tag = counter++;
  const HRESULT hr = send ? s->Send(buffer, completion_, static_cast<ULONG_PTR>(tag))
                          : s->Recv(nullptr, completion_, static_cast<ULONG_PTR>(tag));
  s->Release();
  // Only accepted sends count as outstanding, since WriteCompleted takes one off for each
  // completion. Index 1 is the internal side, 0 the external one.
  if (send && SUCCEEDED(hr)) ++writing_[internal ? 1 : 0];
  if (FAILED(hr)) {
    // A client that goes away during a write is ordinary, so these two codes are logged only at
    // level 3; other failures go to level 0. The code is returned in either case.
    if (send && internal && hr == FWX_E_CONNECTION_ABORTED) {
      if (IsLogLevelEnabled3())
        WriteLog3(kFile, __LINE__, u"Error: An established connection was aborted by the software in your host machine!");
    } else if (send && internal && hr == FWX_E_CONNECTION_RESET) {
      if (IsLogLevelEnabled3())
        WriteLog3(kFile, __LINE__, u"Error: An existing connection was forcibly closed by the remote host!");
    } else if (IsLogLevelEnabled0()) {
      WriteLog0(kFile, __LINE__, u"Error: " + Wide(std::to_string(static_cast<long>(hr))));
    }
  }
  return hr;
}

HRESULT CISADataFilterImpl::ReadFromIn() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::ReadFromIn");
  return Post(true, false, nullptr);
}
HRESULT CISADataFilterImpl::ReadFromEx() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::ReadFromEx");
  return Post(false, false, nullptr);
}
HRESULT CISADataFilterImpl::WriteToIn(IFWXIOBuffer* buffer) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::WriteToIn");
  return Post(true, true, buffer);
}
HRESULT CISADataFilterImpl::WriteToEx(IFWXIOBuffer* buffer) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::WriteToEx");
  return Post(false, true, buffer);
}

HRESULT CISADataFilterImpl::ReadFromIOBuffer(IFWXIOBuffer* buffer, BYTE** bytes, DWORD* size) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::ReadFromIOBuffer");
  TraceLine("::ReadFromIOBuffer ***");
  // A null buffer gives S_OK and leaves bytes and size untouched, so callers must set both
  // beforehand.
  if (!buffer) {
    if (IsLogLevelEnabled1()) WriteLog1(kFile, __LINE__, u"IFWXIOBuffer* is NULL!");
    return S_OK;
  }
  return buffer->GetBufferAndSize(bytes, size);
}

HRESULT CISADataFilterImpl::WriteToIOBuffer(const char* bytes, std::size_t size, IFWXIOBuffer** out) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::WriteToIOBuffer");
  TraceLine(":::WriteToIOBuffer ***");
  if (!out) {
    if (IsLogLevelEnabled1()) WriteLog1(kFile, __LINE__, u"IFWXIOBuffer** is NULL!");
    return S_OK;
  }
  *out = nullptr;
  if (!firewall_) return E_POINTER;
  // The buffer interface takes a DWORD size; a longer input would be cut by the cast below.
  if (size > 0xFFFFFFFFull) return E_OUTOFMEMORY;
  IFWXIOBuffer* b = nullptr;
  HRESULT hr = firewall_->CreateBuffer(static_cast<DWORD>(size), &b);
  if (FAILED(hr)) return hr;
  if (!b) return E_POINTER;
  if (size) {
    DWORD written = 0;
    hr = b->Append(bytes, static_cast<DWORD>(size), &written);
    // An append that succeeds but takes fewer bytes is a failure too, otherwise a truncated
    // message would be sent.
    if (SUCCEEDED(hr) && written != size) hr = E_OUTOFMEMORY;
    if (FAILED(hr)) {
      b->Release();
      return hr;
    }
  }
  *out = b;
  return S_OK;
}

HRESULT CISADataFilterImpl::WriteToIOBuffer(const char* text, IFWXIOBuffer** out) {
  // Null text counts as empty and gives a buffer with no bytes, not an error.
  return WriteToIOBuffer(text, text ? std::strlen(text) : 0, out);
}

HRESULT CISADataFilterImpl::WriteToIOBuffer(const std::vector<char>& bytes, IFWXIOBuffer** out) {
  return WriteToIOBuffer(bytes.data(), bytes.size(), out);
}

void CISADataFilterImpl::SendBytes(bool toInternal, const std::string& bytes) {
  IFWXIOBuffer* b = nullptr;
  // On failure this throws with b still null, so nothing is left to release.
  HRX hr = WriteToIOBuffer(bytes.data(), bytes.size(), &b);
  vxl::com::ComPtr<IFWXIOBuffer> holder;
  // The holder takes over the reference made by the creation and drops it on return, also when the
  // write below throws.
  holder.Attach(b);
  hr = toInternal ? WriteToIn(b) : WriteToEx(b);
}

void CISADataFilterImpl::SendPaced(bool toInternal, PieceSource source) {
  // One at a time: what follows a paced message waits for it (AfterPaced).
  if (paced_) throw std::logic_error("A message is already being sent.");
  paced_ = std::move(source);
  pacedToInternal_ = toInternal;
  PumpPaced();
}

// Fills the window: pieces are drawn and sent until kPacedWindow writes are outstanding on that
// side. It then returns, and WriteCompleted calls it again. Memory use thus stays at a few pieces
// however long the message is.
void CISADataFilterImpl::PumpPaced() {
  std::string piece;
  while (paced_ && writing_[pacedToInternal_ ? 1 : 0] < kPacedWindow) {
    // False from the source means the end; whatever is in piece then is not sent.
    if (!paced_(piece)) {
      // Let go of the source before anything else runs: it holds the message.
      PieceSource done = std::move(paced_);
      paced_ = nullptr;
      return;
    }
    SendBytes(pacedToInternal_, piece);
  }
}

// Runs the step at once when nothing is in progress, else keeps it for Resume. There is one slot,
// so a second call before Resume replaces the first step.
void CISADataFilterImpl::AfterPaced(std::function<void()> then) {
  if (!Pacing()) {
    then();
    return;
  }
  afterPaced_ = std::move(then);
}

// True means the read was taken over and the caller must not process it now; Resume passes it to
// CompleteAsyncIO later with the same tag.
bool CISADataFilterImpl::HoldWhilePacing(IFWXIOBuffer* buffer, ULONG_PTR tag) {
  if (!Pacing()) return false;
  heldReads_.emplace_back(vxl::com::ComPtr<IFWXIOBuffer>(buffer), tag);
  return true;
}

bool CISADataFilterImpl::WriteCompleted(BOOL fSuccess, ULONG_PTR tag) {
  std::size_t& writing = writing_[KindOfTag(tag) == TagKind::kWriteIn ? 1 : 0];
  // Lowered for failed writes as well, since they are no longer outstanding. The test keeps the
  // unsigned count from wrapping below zero.
  if (writing > 0) --writing;
  if (!paced_) return true;
  if (!fSuccess) {
    if (IsLogLevelEnabled3()) WriteLog3(kFile, __LINE__, u"A write failed: the message being sent is given up.");
    DropPaced();
    // False is returned only here, when a paced message was given up; a failed write with no such
    // message still gives true.
    return false;
  }
  PumpPaced();
  // Still set means the source has more to give. Otherwise the pump has just reached its end, and
  // what waited may run.
  if (paced_) return true;
  Resume();
  return true;
}

void CISADataFilterImpl::Resume() {
  if (Pacing()) return;
  // The message is out (or checked): what was to follow it, then the reads held
  // meanwhile, in order, as long as none of them starts another paced message or check.
  std::function<void()> then = std::move(afterPaced_);
  afterPaced_ = nullptr;
  if (then) then();
  while (!Pacing() && !heldReads_.empty()) {
    auto held = std::move(heldReads_.front());
    // Taken off the queue before processing, which may hold further reads or drop the queue
    // altogether.
    heldReads_.pop_front();
    CompleteAsyncIO(TRUE, held.first.Get(), held.second);
  }
}

void CISADataFilterImpl::HandOff(std::function<void()> fn) {
  // Held until the function returns, so a new thread cannot look at the queue before handRunning_
  // is set below.
  std::lock_guard<std::mutex> lk(handMu_);
  handQueue_.push_back(std::move(fn));
  if (handRunning_) {
    // One worker serves the queue, so the functions run one after another in the order they were
    // handed over.
    handCv_.notify_one();
    return;
  }
  // The thread holds the data filter (and so this object and the module) while it runs.
  vxl::com::ComPtr<IFWXIOCompletion> self(completion_);
  std::thread([this, self] {
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock<std::mutex> lk(handMu_);
        // The next read of a transfer comes within a moment: the thread waits for it
        // rather than ending and being started again for each one.
        if (handQueue_.empty())
          handCv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return !handQueue_.empty(); });
        if (handQueue_.empty()) {
          // Cleared under the same lock as the test for emptiness. A later HandOff therefore
          // either reaches a worker that will still look at the queue or starts a new one; no item
          // is left stranded.
          handRunning_ = false;
          break;
        }
        next = std::move(handQueue_.front());
        handQueue_.pop_front();
      }
      try {
        // Runs without handMu_, so it may call HandOff itself. An exception leaving the thread
        // would end the process, so it is logged and the next item follows.
        next();
      } catch (...) {
        LogCurrentException(kFile, __LINE__);
      }
    }
    if (com) CoUninitialize();
  }).detach();
  handRunning_ = true;
}

// Runs work on a new thread without the processing_ lock, then done under it, so that done may
// touch the filter's state like a normal completion. An exception from work is only logged and
// done still runs, so done must not take its being called as proof of success.
void CISADataFilterImpl::RunOffIoThread(std::function<void()> work, std::function<void()> done) {
  if (checking_) throw std::logic_error("A check is already running.");
  // The thread holds the data filter (and so this object and the module) until it is done.
  vxl::com::ComPtr<IFWXIOCompletion> self(completion_);
  checking_ = true;
  closedWhileChecking_ = false;
  try {
    std::thread([this, self, work = std::move(work), done = std::move(done)]() mutable {
      const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
      try {
        work();
      } catch (...) {
        LogCurrentException(kFile, __LINE__);
      }
      // Frees what the work captured before waiting for the lock.
      work = nullptr;
      {
        std::lock_guard<std::recursive_mutex> lk(processing_);
        // Cleared before done runs, so that done can start another check without hitting the
        // exception at the top.
        checking_ = false;
        try {
          // The sockets were closed during the work: done is discarded uncalled, and the data
          // CloseSockets had to leave in place is dropped now.
          if (closedWhileChecking_) {
            done = nullptr;
            DropPaced();
            DropHeld();
          } else {
            done();
            done = nullptr;
            Resume();
          }
        } catch (...) {
          LogCurrentException(kFile, __LINE__);
          try {
            // The follow-up failed halfway, so the connection is cut rather than left waiting for
            // a step that will not come.
            CloseSockets(TRUE);
          } catch (...) {
          }
        }
      }
      if (com) CoUninitialize();
    }).detach();
  } catch (...) {
    // No thread was started; a flag left set would make each later check throw.
    checking_ = false;
    throw;
  }
}

void CISADataFilterImpl::DropPaced() {
  // Everything moves into locals and the members are emptied first. The captured objects and held
  // buffers are destroyed on return, when the filter no longer refers to them.
  PieceSource source = std::move(paced_);
  std::function<void()> then = std::move(afterPaced_);
  std::deque<std::pair<vxl::com::ComPtr<IFWXIOBuffer>, ULONG_PTR>> held;
  held.swap(heldReads_);
  paced_ = nullptr;
  afterPaced_ = nullptr;
}

void CISADataFilterImpl::CloseSockets(BOOL fAbortive) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::CloseSockets");
  TraceLine("::CloseSockets ***");
  // A message still being sent goes no further, and what T holds for the connection goes
  // now rather than when the last reference to the filter does.
  DropPaced();
  // What a running check reads goes once the check is done.
  if (checking_)
    closedWhileChecking_ = true;
  else
    DropHeld();
  try {
    for (bool internal : {true, false}) {
      IFWXSocket* s = CopySocket(internal);
      if (!s) continue;
      const HRESULT hr = s->Close(fAbortive);
      // Released before the result is checked, since a failure throws on the next line and would
      // lose the reference.
      s->Release();
      HRX check = hr;
    }
  } catch (...) {
    LogCurrentException(kFile, __LINE__);
    throw;
  }
  IFWXSocket* in = nullptr;
  IFWXSocket* ex = nullptr;
  {
    std::lock_guard<std::mutex> lk(*socketLock_);
    // connection_ stays, so the peer facts can still be asked for after closing, until Detach.
    std::swap(in, internal_);
    std::swap(ex, external_);
  }
  if (in) in->Release();
  if (ex) ex->Release();
}

namespace {

// Runs fn(connection) and turns its failures into an empty text.
template <class Fn>
std::string PeerFact(std::mutex* lock, IFWXConnection* const& slot, Fn fn) {
  IFWXConnection* c = nullptr;
  {
    std::lock_guard<std::mutex> lk(*lock);
    // The slot comes in by reference so that it is read here, under the lock; a pointer passed by
    // value would have been read before the lock was taken.
    c = slot;
    if (c) c->AddRef();
  }
  if (!c) {
    if (IsLogLevelEnabled3()) WriteLog3(kFile, __LINE__, u"IFWXConnection* is NULL!");
    return std::string();
  }
  std::string out;
  try {
    out = fn(c);
  } catch (HRXEx& e) {
    // A connection without an authenticated user is a normal answer, so it gives empty text with
    // no log entry.
    if (e.Code() != FWX_E_NO_AUTHENTICATED_USER && IsLogLevelEnabled0())
      WriteLog0(kFile, __LINE__, u"Error: " + Wide(std::to_string(static_cast<long>(e.Code()))));
    out.clear();
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(kFile, __LINE__, u"Unknown fatal error!");
    out.clear();
  }
  // Reached on every path with a connection, as the handlers above let no exception through.
  c->Release();
  return out;
}

}  // namespace

std::string CISADataFilterImpl::getInternalIP() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::getInternalIP");
  TraceLine("::getInternalIP ***");
  return PeerFact(socketLock_, connection_, [](IFWXConnection* c) {
    vxl::com::ComPtr<IFWXSession> s;
    HRX hr = c->GetSession(s.Put());
    // A call that succeeds but gives no session is turned into an exception here, before the
    // pointer is used.
    if (!s) hr = E_POINTER;
    sockaddr_in a{};
    INT len = sizeof a;
    hr = s->GetClientAddress(reinterpret_cast<PSOCKADDR>(&a), &len);
    return Dotted(a);
  });
}

// Gives "uid 1000" when the connection knows the client's uid 1000, else the client's address.
// Only exactly S_OK counts as knowing it. The text is empty when both fail.
std::string CISADataFilterImpl::getClientAccount() {
  const std::string uid = PeerFact(socketLock_, connection_, [](IFWXConnection* c) {
    vxl::com::ComPtr<IFWXClientAccount> account;
    DWORD n = 0;
    if (FAILED(c->QueryInterface(vxl::com::IidOf<IFWXClientAccount>(), account.PutVoid())) || !account ||
        account->GetClientUid(&n) != S_OK)
      return std::string();
    return "uid " + std::to_string(n);
  });
  const std::string account = uid.empty() ? getInternalIP() : uid;
  if (IsLogLevelEnabled3()) WriteLog3(kFile, __LINE__, u"The client's account: " + Wide(account));
  return account;
}

std::string CISADataFilterImpl::getExternalIP() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::getExternalIP");
  TraceLine("::getExternalIP ***");
  return PeerFact(socketLock_, connection_, [](IFWXConnection* c) {
    sockaddr_in a{};
    INT len = sizeof a;
    HRX hr = c->GetExternalPeerName(reinterpret_cast<PSOCKADDR>(&a), &len);
    return Dotted(a);
  });
}

std::uint16_t CISADataFilterImpl::getExternalPort() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::getExternalPort");
  TraceLine("::getExternalPort ***");
  // Stays 0 when there is no connection or the call fails; the text PeerFact returns is not used.
  std::uint16_t port = 0;
  PeerFact(socketLock_, connection_, [&port](IFWXConnection* c) {
    sockaddr_in a{};
    INT len = sizeof a;
    HRX hr = c->GetExternalPeerName(reinterpret_cast<PSOCKADDR>(&a), &len);
    port = a.sin_port;
    return std::string();
  });
  return port;
}

// The session is null after any failure, so callers test the pointer. Otherwise they own a
// reference and must release it.
void CISADataFilterImpl::getSession(IFWXSession** session) {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::getSession");
  TraceLine("::getSession ***");
  *session = nullptr;
  PeerFact(socketLock_, connection_, [session](IFWXConnection* c) {
    HRX hr = c->GetSession(session);
    return std::string();
  });
}

std::uint64_t CISADataFilterImpl::TraceTlsNotScanned(const char16_t* file, int line, const char* protocol) {
  // Shared by all data filters in the process and raised even when logging is off, so the returned
  // number is the running total.
  static std::atomic<std::uint64_t> sessions{0};
  const std::uint64_t n = ++sessions;
  if (IsLogLevelEnabled0())
    WriteLog0(file, line,
              Wide(std::string(protocol) + " session " + std::to_string(session_) +
                   " went to TLS, as its rule lets it: its mail is not scanned (" + std::to_string(n) +
                   " such sessions not scanned)."));
  return n;
}

bool CISADataFilterImpl::getRulePassesTls() {
  vxl::com::ComPtr<IFWXSession> s;
  getSession(s.Put());
  // Every doubt ends in false: no session, no options interface, or a failed call.
  if (!s) return false;
  vxl::com::ComPtr<IFWXRuleOptions> options;
  if (FAILED(s->QueryInterface(vxl::com::IidOf<IFWXRuleOptions>(), options.PutVoid())) ||
      !options)
    return false;
  BOOL pass = FALSE;
  return SUCCEEDED(options->get_PassTls(&pass)) && pass;
}

std::string CISADataFilterImpl::getInternalUserName() {
  CTraceScope scope(kFile, __LINE__, u"CISADataFilterImpl::getInternalUserName");
  TraceLine("::getInternalUserName ***");
  return PeerFact(socketLock_, connection_, [](IFWXConnection* c) {
    vxl::com::ComPtr<IFWXSession> s;
    HRX hr = c->GetSession(s.Put());
    if (!s) hr = E_POINTER;
    vxl::com::ComPtr<IFWXAuthenticatedUser> u;
    hr = s->GetAuthenticatedUser(u.Put());
    if (!u) hr = E_POINTER;
    // Each result is checked, so a user who cannot be impersonated gives empty text instead of a
    // name. The name is read only after reverting.
    hr = u->Impersonate();
    hr = u->RevertToSelf();
    BSTR name = nullptr;
    hr = u->get_Username(&name);
    std::u16string wide = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
    SysFreeString(name);
    const size_t slash = wide.rfind(u'\\');
    if (slash != std::u16string::npos && slash + 1 < wide.size()) wide = wide.substr(slash + 1);
    return vxl::ToUtf8(wide);
  });
}

}  // namespace isa
