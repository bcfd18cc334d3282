#include "pop3_data_filter.h"

#include <chrono>
#include <cstring>
#include <string>

#include "framework/isa_filter.h"
#include "framework/held_bounds.h"
#include "framework/message_check.h"
#include "mail/message.h"
#include "support/trace.h"
#include "win/utf8.h"

const GUID kPop3PublishedProtocol = FWX_PROTOCOL_POP3_PUBLISHED;

namespace {

// The reply to a retrieval the busy scanning service could not check.
const char kBusyReply[] = "-ERR [SYS/TEMP] The message could not be checked now: Vexlor is busy. Try again later.\r\n";
// ... that could not be checked because the engine or the scanning service was not there.
const char kNoEngineReply[] =
    "-ERR [SYS/TEMP] The message could not be checked now: Vexlor's scanning engine is not available. Try again "
    "later.\r\n";
const char kNoServiceReply[] =
    "-ERR [SYS/TEMP] The message could not be checked now: Vexlor's scanning service is not available. Try again "
    "later.\r\n";
// ... whose check failed for another cause: a try-again answer too, never a close with none.
const char kFailedReply[] = "-ERR [SYS/TEMP] The message could not be checked now. Try again later.\r\n";

// The reply to a retrieval whose message the policy refused as a whole.
std::string RefusedReply(isa::CISAMimeScanner::Refusal why, const std::string& reason) {
  switch (why) {
    case isa::CISAMimeScanner::Refusal::kSpam:
      return "-ERR The message is refused: Vexlor took it for spam.\r\n";
    case isa::CISAMimeScanner::Refusal::kFiltered:
      return "-ERR The message is refused: it matched a content-filtering rule of Vexlor.\r\n";
    // One the engine could not check as a whole says so with the engine's reason.
    case isa::CISAMimeScanner::Refusal::kUnchecked:
      return "-ERR The message could not be checked: " +
             (reason.empty() ? std::string("the object could not be scanned") : reason) + ". Blocked by Vexlor.\r\n";
    default:
      return "-ERR The message is refused: Vexlor found a virus in it.\r\n";
  }
}

const char16_t kFile[] = u"POP3DataFilterImpl";
// How long a completion waits for Init before it goes on with the outbound direction.
constexpr std::chrono::seconds kInitWait{10};

}  // namespace

HRESULT CPOP3DataFilterImpl::Init() {
  CTraceScope scope(kFile, __LINE__, u"CPOP3DataFilterImpl::Init");
  std::lock_guard<std::recursive_mutex> lk(ProcessingLock());
  scanner_.SetClientEndPoint(vxl::FromUtf8(getInternalIP()), vxl::FromUtf8(getInternalUserName()));
  scanner_.m_serverEndPoint = vxl::FromUtf8(getExternalIP());
  scanner_.m_protocol = u"POP3";
  clientOnInternal_ = !(ProtocolGuid() == kPop3PublishedProtocol);
  // The mail server's side is always the source of the requests.
  scanner_.m_direction = !clientOnInternal_;
  // What the retrieved messages hold on disk counts under the client's account.
  const std::string account = getClientAccount();
  held_.SetAccount(&isa::CHeldBounds::Ledger("Pop3"), account);
  scanner_.SetHeldLedger(&isa::CHeldBounds::Ledger("Pop3"), account);
  initialized_ = true;
  initDone_.notify_all();
  return scanner_.m_direction ? S_OK : S_FALSE;
}

HRESULT CPOP3DataFilterImpl::CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) {
  std::unique_lock<std::recursive_mutex> lk(ProcessingLock());
  CTraceScope scope(kFile, __LINE__, u"CPOP3DataFilterImpl::CompleteAsyncIO");
  try {
    // The server's greeting may come before Init has said which side the client is on: in
    // a published rule it would be taken for the client's and the session broken.
    if (!initialized_) initDone_.wait_for(lk, kInitWait, [this] { return initialized_; });
    if (!fSuccess || !buffer) {
      CloseSockets(TRUE);
      return S_OK;
    }
    const isa::TagKind kind = isa::KindOfTag(tag);
    if (kind == isa::TagKind::kWriteIn || kind == isa::TagKind::kWriteEx) {
      if (!WriteCompleted(fSuccess, tag)) CloseSockets(TRUE);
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
    if (!tlsRuleRead_) {
      // STLS passes only where the rule says so; else the filter keeps the session in the
      // clear. Read before the first bytes, which may come before Init.
      engine_.SetPassTls(getRulePassesTls());
      tlsRuleRead_ = true;
    }
    const bool fromInternal = kind == isa::TagKind::kReadIn;
    const bool fromClient = fromInternal == clientOnInternal_;
    pop3::CPOP3Engine::Result r = engine_.ProcessData(fromClient, reinterpret_cast<const char*>(bytes), count);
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

void CPOP3DataFilterImpl::OnDataProcessComplete(bool fromInternal, pop3::CPOP3Engine::Result& r,
                                                IFWXIOBuffer* buffer) {
  if (IsLogLevelEnabled3())
    for (const std::string& note : r.notes) WriteLog3(kFile, __LINE__, vxl::FromUtf8(note));
  if (IsLogLevelEnabled0())
    for (const std::string& why : r.refusals)
      WriteLog0(kFile, __LINE__, vxl::FromUtf8(why + " The client gets -ERR for that retrieval; the session goes on."));
  if (!r.error.empty()) {
    if (IsLogLevelEnabled0()) WriteLog0(kFile, __LINE__, vxl::FromUtf8(r.error + " The connection is closed."));
    if (r.error_reply) {
      // A line too long is answered the way servers answer it before the close.
      SendBytes(clientOnInternal_, r.error_reply);
      CloseSockets(FALSE);
      return;
    }
    CloseSockets(TRUE);
    return;
  }
  if (r.switched_off) TraceTlsNotScanned(kFile, __LINE__, "POP3");
  if (!r.reply.empty()) SendBytes(clientOnInternal_, r.reply);
  PassOn(fromInternal, r, buffer, [this](bool toInternal, pop3::CPOP3Engine::Piece& m) { return DeliverMessage(toInternal, m); });
}

bool CPOP3DataFilterImpl::DeliverMessage(bool toInternal, pop3::CPOP3Engine::Piece& piece) {
  CTraceScope scope(kFile, __LINE__, u"CPOP3DataFilterImpl::DeliverMessage");
  // The check waits for the scanning service on a thread of its own: a large message's scan
  // holds none of the firewall's I/O threads, which serve every other connection meanwhile.
  struct Check {
    pop3::CPOP3Engine::Piece message;
    std::shared_ptr<const Mail::CBuffer> checked;
    isa::HeldCheck outcome = isa::HeldCheck::kNotDelivered;
  };
  auto check = std::make_shared<Check>();
  check->message = std::move(piece);
  RunOffIoThread(
      [this, check] {
        const isa::CISAMimeScanner::Deliver send = [&](std::shared_ptr<const Mail::CBuffer> message) {
          check->checked = std::move(message);
        };
        check->outcome = isa::CheckHeldMessage(scanner_, held_, check->message, send, kFile);
      },
      [this, toInternal, check] {
        if (!MessageChecked(toInternal, check->outcome, std::move(check->checked))) CloseSockets(FALSE);
      });
  return true;
}

bool CPOP3DataFilterImpl::MessageChecked(bool toInternal, isa::HeldCheck outcome,
                                         std::shared_ptr<const Mail::CBuffer> checked) {
  switch (outcome) {
    case isa::HeldCheck::kDelivered:
      if (!checked) return Failed(toInternal);
      // Paced: the next pieces go out from the completions of the earlier ones.
      SendPaced(toInternal, isa::CHeldFiles::MessagePieces(std::move(checked), "+OK\r\n"));
      return true;
    // A message there was no room to hold, one the busy scanning service could not check,
    // one the policy refused: that retrieval alone fails, with the reason.
    case isa::HeldCheck::kNoRoom:
      return NoRoom(toInternal, false, isa::HeldBound(held_, scanner_));
    case isa::HeldCheck::kUnavailable:
      return NoRoom(toInternal, true);
    case isa::HeldCheck::kBusy:
      return Busy(toInternal);
    // One the engine or the scanning service was not there to check: the same, with that named.
    case isa::HeldCheck::kMissing:
      return Missing(toInternal, scanner_.LastMessageMissing());
    case isa::HeldCheck::kRefused:
      return Refused(toInternal, scanner_.LastMessageRefusal());
    // One whose check failed otherwise: that retrieval alone fails, with the try-again answer.
    case isa::HeldCheck::kNotDelivered:
      break;
  }
  return Failed(toInternal);
}

bool CPOP3DataFilterImpl::Failed(bool toInternal) {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              u"The message could not be checked. The client gets -ERR [SYS/TEMP] for that retrieval; the session "
              u"goes on.");
  SendBytes(toInternal, kFailedReply);
  return true;
}

bool CPOP3DataFilterImpl::Refused(bool toInternal, isa::CISAMimeScanner::Refusal why) {
  const std::string reply = RefusedReply(why, scanner_.LastMessageUncheckedReason());
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              vxl::FromUtf8("The message is refused by the policy. The client gets \"" +
                            reply.substr(0, reply.size() - 2) + "\" for that retrieval; the session goes on."));
  SendBytes(toInternal, reply);
  return true;
}

bool CPOP3DataFilterImpl::Busy(bool toInternal) {
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              u"The scanning service is busy: the message could not be checked. The client gets -ERR [SYS/TEMP] for "
              u"that retrieval; the session goes on.");
  SendBytes(toInternal, kBusyReply);
  return true;
}

bool CPOP3DataFilterImpl::Missing(bool toInternal, isa::CISAMimeScanner::Missing what) {
  const bool engine = what == isa::CISAMimeScanner::Missing::kEngine;
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              engine ? u"The scanning engine is not available: the message could not be checked. The client gets "
                       u"-ERR [SYS/TEMP] for that retrieval; the session goes on."
                     : u"The scanning service is not available: the message could not be checked. The client gets "
                       u"-ERR [SYS/TEMP] for that retrieval; the session goes on.");
  SendBytes(toInternal, engine ? kNoEngineReply : kNoServiceReply);
  return true;
}

bool CPOP3DataFilterImpl::NoRoom(bool toInternal, bool unavailable, const std::string& bound) {
  if (!bound.empty()) {
    if (IsLogLevelEnabled0())
      WriteLog0(kFile, __LINE__,
                vxl::FromUtf8("There is no room within " + bound +
                              " to hold the message for its check. The client gets -ERR [SYS/TEMP] for that "
                              "retrieval; the session goes on."));
    SendBytes(toInternal, pop3::CPOP3Engine::HeldBoundReply(bound));
    return true;
  }
  if (IsLogLevelEnabled0())
    WriteLog0(kFile, __LINE__,
              unavailable ? u"The file storage is not available: the message could not be held for its check. The "
                            u"client gets -ERR [SYS/TEMP] for that retrieval; the session goes on."
                          : u"There is no room to hold the message for its check. The client gets -ERR for that "
                            u"retrieval; the session goes on.");
  SendBytes(toInternal, unavailable ? pop3::CPOP3Engine::kUnavailableReply : pop3::CPOP3Engine::kNoRoomReply);
  return true;
}
