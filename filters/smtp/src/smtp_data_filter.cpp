#include "smtp_data_filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "framework/held_bounds.h"
#include "framework/isa_filter.h"
#include "framework/message_check.h"
#include "mail/message.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace {

// The reply to a message the busy scanning service could not check: the sender tries again.
const char kBusyReply[] = "451 4.3.0 The message could not be checked now: Vexlor is busy. Try again later.\r\n";
// ... that could not be checked because the engine or the scanning service was not there.
const char kNoEngineReply[] =
    "451 4.3.0 The message could not be checked now: Vexlor's scanning engine is not available. Try again later.\r\n";
const char kNoServiceReply[] =
    "451 4.3.0 The message could not be checked now: Vexlor's scanning service is not available. Try again later.\r\n";
// ... whose check failed for another cause: a temporary answer too, never a close with none.
const char kFailedReply[] = "451 4.3.0 The message could not be checked now. Try again later.\r\n";

// The reply to a message the policy refused as a whole: a permanent answer, so that the
// sender returns the mail with the reason instead of trying it again.
// One the engine could not check as a whole says so with the engine's reason.
std::string RefusedReply(isa::CISAMimeScanner::Refusal why, const std::string& reason) {
  switch (why) {
    case isa::CISAMimeScanner::Refusal::kSpam:
      return "550 5.7.1 The message is refused: Vexlor took it for spam.\r\n";
    case isa::CISAMimeScanner::Refusal::kFiltered:
      return "550 5.7.1 The message is refused: it matched a content-filtering rule of Vexlor.\r\n";
    case isa::CISAMimeScanner::Refusal::kUnchecked:
      return "550 5.7.1 The message could not be checked: " +
             (reason.empty() ? std::string("the object could not be scanned") : reason) + ". Blocked by Vexlor.\r\n";
    default:
      return "550 5.7.1 The message is refused: Vexlor found a virus in it.\r\n";
  }
}

const char16_t kFile[] = u"SMTPDataFilterImpl";

// How long a completion waits for Init before it goes on in the normal direction.
constexpr std::chrono::seconds kInitWait{10};

}  // namespace

HRESULT CSMTPDataFilterImpl::Init() {
  CTraceScope scope(kFile, __LINE__, u"CSMTPDataFilterImpl::Init");
  std::lock_guard<std::recursive_mutex> lk(ProcessingLock());
  // The internal side is the client end point and the external side the server
  // end point in both directions; the direction flag makes the sender the source.
  scanner_.SetClientEndPoint(vxl::FromUtf8(getInternalIP()), vxl::FromUtf8(getInternalUserName()));
  scanner_.m_serverEndPoint = vxl::FromUtf8(getExternalIP());
  scanner_.m_protocol = u"SMTP";
  normalDirection_ = !(ProtocolGuid() == FWX_PROTOCOL_SMTP_PUBLISHED);
  scanner_.m_direction = normalDirection_;
  // STARTTLS passes only where the rule says so; else the filter keeps the session in the clear.
  engine_.SetPassTls(getRulePassesTls());
  // What the messages of the connection hold on disk counts under the client's account.
  const std::string account = getClientAccount();
  held_.SetAccount(&isa::CHeldBounds::Ledger("Smtp"), account);
  scanner_.SetHeldLedger(&isa::CHeldBounds::Ledger("Smtp"), account);
  initialized_ = true;
  initDone_.notify_all();
  return S_OK;
}

HRESULT CSMTPDataFilterImpl::CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) {
  std::unique_lock<std::recursive_mutex> lk(ProcessingLock());
  CTraceScope scope(kFile, __LINE__, u"CSMTPDataFilterImpl::CompleteAsyncIO");
  try {
    const isa::TagKind kind = isa::KindOfTag(tag);
    if (kind == isa::TagKind::kWriteIn || kind == isa::TagKind::kWriteEx) {
      if (!WriteCompleted(fSuccess, tag)) CloseSockets(TRUE);
      return S_OK;
    }
    if (!initialized_) initDone_.wait_for(lk, kInitWait, [this] { return initialized_; });
    if (!fSuccess || !buffer) {
      CloseSockets(TRUE);
      return S_OK;
    }
    if (HoldWhilePacing(buffer, tag)) return S_OK;
    BYTE* bytes = nullptr;
    DWORD count = 0;
    HRX hr = ReadFromIOBuffer(buffer, &bytes, &count);
    if (count == 0) {
      CloseSockets(FALSE);
      return S_OK;
    }
    const bool fromInternal = kind == isa::TagKind::kReadIn;
    const bool fromClient = fromInternal == normalDirection_;
    smtp::CSMTPEngine::Result r = engine_.ProcessData(fromClient, reinterpret_cast<const char*>(bytes), count);
    if (IsLogLevelEnabled3()) {
      if (r.starttls_requested)
        WriteLog3(kFile, __LINE__, u"STARTTLS Security layer activation request: ready to turn off the SMTPEngine.");
      if (r.switched_off) WriteLog3(kFile, __LINE__, u"220 Begin TLS negotiation: the SMTPEngine turns off.");
    }
    if (r.switched_off) TraceTlsNotScanned(kFile, __LINE__, "SMTP");
    OnDataProcessComplete(fromInternal, r, buffer);
    return S_OK;
  } catch (...) {
    isa::LogCurrentException(kFile, __LINE__);
    try {
      CloseSockets(TRUE);
    } catch (...) {
    }
    return E_FAIL;
  }
}

void CSMTPDataFilterImpl::OnDataProcessComplete(bool fromInternal, smtp::CSMTPEngine::Result& r,
                                                IFWXIOBuffer* buffer) {
  if (!r.error.empty()) {
    if (IsLogLevelEnabled0()) WriteLog0(kFile, __LINE__, vxl::FromUtf8(r.error + " The connection is closed."));
    // A line too long is answered the way servers answer it before the close.
    if (r.error_reply) SendBytes(normalDirection_, r.error_reply);
    CloseSockets(FALSE);
    return;
  }
  if (!r.reply.empty()) SendBytes(normalDirection_, r.reply);
  std::shared_ptr<const Mail::CBuffer> message;
  if (r.send_message || r.drop_message) message.swap(checked_);
  auto deliver = [this](bool toInternal, smtp::CSMTPEngine::Piece& m) { return DeliverMessage(toInternal, m); };
  // The rest may follow a paced message: it keeps the result and the buffer.
  auto result = std::make_shared<smtp::CSMTPEngine::Result>(std::move(r));
  vxl::com::ComPtr<IFWXIOBuffer> read(buffer);
  auto held = std::make_shared<std::vector<smtp::CSMTPEngine::Piece>>(std::move(result->held));
  // The server answered "354" to the DATA for a checked message: the message goes first.
  if (result->send_message && message) SendPaced(fromInternal, isa::CHeldFiles::MessagePieces(std::move(message), ""));
  // Client bytes held after a DATA or a message that this server read let go: back to the server.
  AfterPaced([this, fromInternal, result, read, held, deliver] {
    // What this server read brings the client (the replies to the commands before the held
    // DATA, the engine's "354") goes first, as the engine orders it: a reply that the held
    // bytes bring about (the "550" of a refused message, the "354" of a later DATA) follows
    // them, so that a pipelining client reads every reply in the order of its commands.
    smtp::CSMTPEngine::Result& first = *result;
    const bool passOnly = std::all_of(first.pieces.begin(), first.pieces.end(), [](const smtp::CSMTPEngine::Piece& p) {
      return p.kind == smtp::CSMTPEngine::Piece::kPass;
    });
    if (!held->empty() && passOnly) {
      if (first.pass_whole) {
        HRX hr = fromInternal ? WriteToEx(read.Get()) : WriteToIn(read.Get());
        first.pass_whole = false;
      } else {
        for (const smtp::CSMTPEngine::Piece& p : first.pieces) SendBytes(!fromInternal, p.bytes);
      }
      first.pieces.clear();
    }
    SendPieces(fromInternal, held, 0, deliver, [this, fromInternal, result, read, deliver] {
      smtp::CSMTPEngine::Result& r = *result;
      if (r.refusal.empty()) {
        PassOn(fromInternal, r, read.Get(), deliver);
        return;
      }
      // A message too large to be checked (552), or one there was no room to hold (452):
      // the client is told, so that it does not take a dropped connection for a passing
      // fault, and the connection ends after the reply.
      if (IsLogLevelEnabled0())
        WriteLog0(kFile, __LINE__,
                  vxl::FromUtf8(r.refusal + " The client gets " + r.refusal_reply.substr(0, 3) +
                                " for that message and the connection is closed."));
      const std::string reply = r.refusal_reply;
      auto refuse = [this, reply] {
        SendBytes(normalDirection_, reply);
        CloseSockets(FALSE);
      };
      if (r.pass_whole) {
        HRX hr = fromInternal ? WriteToEx(read.Get()) : WriteToIn(read.Get());
        refuse();
        return;
      }
      SendPieces(!fromInternal, std::make_shared<std::vector<smtp::CSMTPEngine::Piece>>(std::move(r.pieces)), 0,
                 deliver, refuse);
    });
  });
}

bool CSMTPDataFilterImpl::DeliverMessage(bool toInternal, smtp::CSMTPEngine::Piece& piece) {
  CTraceScope scope(kFile, __LINE__, u"CSMTPDataFilterImpl::DeliverMessage");
  // Kept until the server answers the DATA that the engine sends for it.
  checked_.reset();
  // The envelope decides the profiles and the spam lists, not what the header fields say.
  std::vector<std::u16string> recipients;
  for (const std::string& a : engine_.EnvelopeRecipients()) recipients.push_back(vxl::FromUtf8(a));
  scanner_.SetEnvelope(vxl::FromUtf8(engine_.EnvelopeSender()), recipients);
  // The check waits for the scanning service on a thread of its own: a large message's scan
  // holds none of the firewall's I/O threads, which serve every other connection meanwhile.
  auto message = std::make_shared<smtp::CSMTPEngine::Piece>(std::move(piece));
  auto outcome = std::make_shared<isa::HeldCheck>(isa::HeldCheck::kNotDelivered);
  RunOffIoThread(
      [this, message, outcome] {
        const isa::CISAMimeScanner::Deliver send = [this](std::shared_ptr<const Mail::CBuffer> checked) {
          checked_ = std::move(checked);
        };
        *outcome = isa::CheckHeldMessage(scanner_, held_, *message, send, kFile);
        scanner_.ClearEnvelope();
      },
      [this, toInternal, outcome] {
        if (!MessageChecked(toInternal, *outcome)) CloseSockets(FALSE);
      });
  return true;
}

bool CSMTPDataFilterImpl::MessageChecked(bool toInternal, isa::HeldCheck outcome) {
  // A message there was no room to hold, or one the busy scanning service could not check:
  // a temporary failure.
  if (outcome == isa::HeldCheck::kNoRoom || outcome == isa::HeldCheck::kUnavailable)
    NoRoom(outcome == isa::HeldCheck::kUnavailable,
           outcome == isa::HeldCheck::kNoRoom ? isa::HeldBound(held_, scanner_) : std::string());
  else if (outcome == isa::HeldCheck::kBusy)
    Busy();
  else if (outcome == isa::HeldCheck::kMissing)
    Missing(scanner_.LastMessageMissing());
  const bool delivered = outcome == isa::HeldCheck::kDelivered && checked_;
  if (!delivered && outcome != isa::HeldCheck::kRefused) {
    // A check that failed otherwise: the client is told to try again before the close, so
    // that it does not wait for a reply or take the message for sent.
    if (outcome == isa::HeldCheck::kNotDelivered || outcome == isa::HeldCheck::kDelivered) Failed();
    checked_.reset();
    return false;
  }
  // The server gets "DATA" for a checked message, "RSET" for a refused one; a refused
  // message's client gets its reply and the session goes on.
  if (!delivered) Refused(scanner_.LastMessageRefusal());
  // Redirect: the checked message goes to the redirect address alone.
  const std::string redirect = delivered ? vxl::ToUtf8(scanner_.LastRedirect()) : std::string();
  if (!redirect.empty() && IsLogLevelEnabled1())
    WriteLog1(kFile, __LINE__, u"The message is redirected to " + scanner_.LastRedirect() + u".");
  smtp::CSMTPEngine::Result next = engine_.MessageChecked(delivered, redirect);
  if (!next.error.empty() || !next.refusal.empty()) {
    if (IsLogLevelEnabled0())
      WriteLog0(kFile, __LINE__,
                vxl::FromUtf8((next.error.empty() ? next.refusal : next.error) + " The connection is closed."));
    if (next.error_reply) SendBytes(normalDirection_, next.error_reply);
    return false;
  }
  if (!next.reply.empty()) SendBytes(normalDirection_, next.reply);
  for (const smtp::CSMTPEngine::Piece& p : next.pieces)
    if (p.kind == smtp::CSMTPEngine::Piece::kPass) SendBytes(toInternal, p.bytes);
  return true;
}

void CSMTPDataFilterImpl::Refused(isa::CISAMimeScanner::Refusal why) {
  const std::string reply = RefusedReply(why, scanner_.LastMessageUncheckedReason());
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              vxl::FromUtf8("The message is refused by the policy. The client gets \"" +
                            reply.substr(0, reply.size() - 2) + "\" and the session goes on."));
  SendBytes(normalDirection_, reply);
}

void CSMTPDataFilterImpl::Failed() {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              u"The message could not be checked. The client gets 451 for that message and the connection is "
              u"closed.");
  SendBytes(normalDirection_, kFailedReply);
}

void CSMTPDataFilterImpl::Busy() {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              u"The scanning service is busy: the message could not be checked. The client gets 451 for that message "
              u"and the connection is closed.");
  SendBytes(normalDirection_, kBusyReply);
}

void CSMTPDataFilterImpl::Missing(isa::CISAMimeScanner::Missing what) {
  const bool engine = what == isa::CISAMimeScanner::Missing::kEngine;
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              engine ? u"The scanning engine is not available: the message could not be checked. The client gets 451 "
                       u"for that message and the connection is closed."
                     : u"The scanning service is not available: the message could not be checked. The client gets 451 "
                       u"for that message and the connection is closed.");
  SendBytes(normalDirection_, engine ? kNoEngineReply : kNoServiceReply);
}

void CSMTPDataFilterImpl::NoRoom(bool unavailable, const std::string& bound) {
  if (!bound.empty()) {
    if (IsLogLevelEnabled0())
      WriteLog0(kFile, __LINE__,
                vxl::FromUtf8("There is no room within " + bound +
                              " to hold the message for its check. The client gets 452 for that message and the "
                              "connection is closed."));
    SendBytes(normalDirection_, smtp::CSMTPEngine::HeldBoundReply(bound));
    return;
  }
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              unavailable ? u"The file storage is not available: the message could not be held for its check. The "
                            u"client gets 451 for that message and the connection is closed."
                          : u"There is no room to hold the message for its check. The client gets 452 for that "
                            u"message and the connection is closed.");
  SendBytes(normalDirection_, unavailable ? smtp::CSMTPEngine::kUnavailableReply : smtp::CSMTPEngine::kNoRoomReply);
}
