// CPOP3DataFilterImpl: the protocol class of pop3gate. It sits in one POP3
// connection, lets commands and replies pass, and holds back each retrieved
// message (RETR, TOP) until it is complete (over 500,000 bytes in a temporary
// file, see framework/held_files.h); the message is then checked through the mail
// model and the MIME scanner and delivered changed; a message that could not be checked
// or held gets "-ERR [SYS/TEMP]" with the reason for that retrieval alone, one the policy
// refused "-ERR" with its reason, and the session goes on.
#pragma once

#include <condition_variable>

#include "framework/held_files.h"
#include "framework/isa_data_filter_impl.h"
#include "framework/isa_mime_scanner.h"
#include "framework/message_check.h"
#include "pop3_engine.h"

// {B7DF2692-E3FC-4C2E-8A28-96604A59275B}: a published server (the client on the external side).
extern const GUID kPop3PublishedProtocol;

class CPOP3DataFilterImpl : public isa::CISADataFilterImpl {
 public:
  CPOP3DataFilterImpl() { engine_.SetSpool(held_.Spools(), isa::CHeldFiles::MemoryPart()); }
  ~CPOP3DataFilterImpl() override = default;

  HRESULT Init() override;
  HRESULT CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) override;
  void DropHeld() override { engine_.DropHeld(); }

 private:
  // Acts on the engine's result for one read; false when the connection was closed.
  void OnDataProcessComplete(bool fromInternal, pop3::CPOP3Engine::Result& result, IFWXIOBuffer* buffer);
  // Starts the check of one message off the firewall's I/O threads; what follows it waits.
  bool DeliverMessage(bool toInternal, pop3::CPOP3Engine::Piece& message);
  // Answers the checked message: sends it to the client or tells why not; false when the
  // connection is to close.
  bool MessageChecked(bool toInternal, isa::HeldCheck outcome, std::shared_ptr<const Mail::CBuffer> checked);
  // The client gets -ERR [SYS/TEMP] for a retrieval the busy scanning service could not
  // check; the session goes on (true).
  bool Busy(bool toInternal);
  // ... and for one that could not be checked because the engine or the scanning service
  // was not there, named in the reply.
  bool Missing(bool toInternal, isa::CISAMimeScanner::Missing what);
  // ... and for one whose check failed for a cause none of the others names.
  bool Failed(bool toInternal);
  // The client gets kNoRoomReply for that retrieval; the session goes on (true).
  // unavailable: the file storage was not there, not out of room (kUnavailableReply).
  bool NoRoom(bool toInternal, bool unavailable, const std::string& bound = std::string());
  // The client gets -ERR with the reason for a retrieval whose message the policy refused
  // as a whole; the session goes on (true).
  bool Refused(bool toInternal, isa::CISAMimeScanner::Refusal why);

  // Which side the client is on: set by Init, which runs after the first reads were
  // posted, so a completion that comes first (the server's greeting) waits for it.
  bool clientOnInternal_ = true;
  bool initialized_ = false;
  std::condition_variable_any initDone_;
  bool tlsRuleRead_ = false;  // the rule's TLS option has been given to the engine
  isa::CHeldFiles held_;
  pop3::CPOP3Engine engine_;
  isa::CISAMimeScanner scanner_;
};
