// CSMTPDataFilterImpl: the protocol class of smtpgate. It sits in one SMTP
// connection, lets commands and replies pass, answers the client's DATA itself and
// holds back each message the client sends until its end (over 500,000 bytes in a
// temporary file, see framework/held_files.h); the message is then checked through
// the mail model and the MIME scanner and sent to the server changed after the
// server's "354" to a DATA of the filter's, or refused with "550 5.7.1" (the server
// gets "RSET" and the session goes on), or the connection is closed (with "452" when
// there was no room to hold it, "451" when the scanning service was busy).
#pragma once

#include <condition_variable>

#include "framework/held_files.h"
#include "framework/isa_data_filter_impl.h"
#include "framework/isa_mime_scanner.h"
#include "framework/message_check.h"
#include "smtp_engine.h"

class CSMTPDataFilterImpl : public isa::CISADataFilterImpl {
 public:
  CSMTPDataFilterImpl() { engine_.SetSpool(held_.Spools(), isa::CHeldFiles::MemoryPart()); }
  ~CSMTPDataFilterImpl() override = default;

  HRESULT Init() override;
  HRESULT CompleteAsyncIO(BOOL fSuccess, IFWXIOBuffer* buffer, ULONG_PTR tag) override;
  void DropHeld() override {
    engine_.DropHeld();
    checked_.reset();
  }

 private:
  void OnDataProcessComplete(bool fromInternal, smtp::CSMTPEngine::Result& result, IFWXIOBuffer* buffer);
  // Starts the check of one message off the firewall's I/O threads; what follows it waits.
  bool DeliverMessage(bool toInternal, smtp::CSMTPEngine::Piece& message);
  // Answers the checked message; false when the connection is to close.
  bool MessageChecked(bool toInternal, isa::HeldCheck outcome);
  // The client gets 452 for the message (the connection closes after it).
  // unavailable: the file storage was not there, not out of room (451 instead of 452);
  // bound: the bound of what is held that the message met, named in the reply.
  void NoRoom(bool unavailable, const std::string& bound = std::string());
  // The client gets 451 for a message the busy scanning service could not check.
  void Busy();
  // ... 451 for a message the engine or the scanning service was not there to check, named.
  void Missing(isa::CISAMimeScanner::Missing what);
  // ... 451 for a message whose check failed for a cause none of the others names.
  void Failed();
  // The client gets 550 5.7.1 with the reason for a message the policy refused as a whole.
  void Refused(isa::CISAMimeScanner::Refusal why);

  // Set by Init; a completion that comes first waits for it.
  bool initialized_ = false;
  std::condition_variable_any initDone_;
  bool normalDirection_ = true;  // the client on the internal side
  isa::CHeldFiles held_;
  smtp::CSMTPEngine engine_;
  isa::CISAMimeScanner scanner_;
  // The checked message, until the server answers the filter's DATA for it.
  std::shared_ptr<const Mail::CBuffer> checked_;
};
