// CISAMimeScanner: the mail filters' client of the scanning service. The mail
// checks call CheckForSpmAndFlt once per message and CheckForVrsAndFlt once per
// MIME part; each call is one synchronous request to IVXLScanService (through the
// components host), with the data in a buffer or, for a part over 1,048,576 bytes,
// in a temporary file of the file storage (written here, not through the component).
// A message the model indexes as a mapped file (a large held message, see
// framework/held_files.h) goes to the spam check and the whole-message scan as that
// file. One scanner per connection, used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include "filestorage/file_storage.h"
#include "web/held_bytes.h"
#include "mail/message.h"
#include "records/data_info.h"
#include "scanservice/scan_service.h"
#include "support/component_holder.h"

namespace isa {

class CISAMimeScanner : public mime::IMIMEScanner {
 public:
  static constexpr std::uint64_t kFileThreshold = 0x100000;

  CISAMimeScanner();
  ~CISAMimeScanner() override;
  CISAMimeScanner(const CISAMimeScanner&) = delete;
  CISAMimeScanner& operator=(const CISAMimeScanner&) = delete;

  bool CheckForSpmAndFlt(const char* data, std::uint64_t length, std::u16string& subject, std::u16string& spamRate,
                         std::u16string& spamReason, std::u16string& spamVersion, std::int32_t& result,
                         std::int32_t& action) override;
  bool CheckForVrsAndFlt(const char* data, std::uint64_t length, std::u16string& name, std::vector<char>& changed,
                         std::int32_t& result, std::int32_t& action) override;
  // A part over 1 MiB is written into its temporary file a piece at a time, the pages of
  // the buffer given back behind.
  bool CheckPartForVrsAndFlt(const Mail::CBuffer& buffer, std::uint64_t offset, std::uint64_t length,
                             std::u16string& name, std::vector<char>& changed, std::int32_t& result,
                             std::int32_t& action) override;

  // The notice for a part that could not be checked: the one the scanning service makes
  // from the profile of the message's destination (its anti-virus replacement text and
  // name suffix, as for an infected part); the fixed notice when the service cannot make
  // one (it is not there, busy, or does not know the request).
  void UncheckedPartNotice(std::u16string& name, std::vector<char>& notice) override;

  // The whole message as one object for the anti-virus check alone (no content rules: they
  // judge the parts). The same out-values as CheckForVrsAndFlt, without changed data.
  bool CheckMessageForVrs(const char* data, std::uint64_t length, std::u16string& name, std::int32_t& result,
                          std::int32_t& action);

  // The client's address text, then ";" and the user name when there is one.
  void SetClientEndPoint(const std::u16string& ip, const std::u16string& user);
  void AddSender(const std::u16string& address);
  void AddRecipient(const std::u16string& address);
  // Scans one whole mail as stored (its senders and recipients from the headers,
  // the spam check, then its parts), applies the changes the verdicts made, and
  // scans the resulting message once more as one object (CheckWholeMessage).
  // False when the mail must not be delivered; otherwise `deliver` gets its bytes (the
  // buffer, which the deliverer may keep while it sends them).
  // The message is let go once the model has its copy (a held mail may be large).
  using Deliver = std::function<void(std::shared_ptr<const Mail::CBuffer> message)>;
  bool ScanMessage(std::string message, const Deliver& deliver);
  // The same for a message in a buffer of its own (a mapped file); its rebuilds go
  // through the builders. The buffer is let go once the model has it.
  bool ScanMessage(std::shared_ptr<const Mail::CBuffer> message, Mail::BuilderMaker builders,
                   const Deliver& deliver);
  // True when the last ScanMessage did not deliver because the scanning service answered
  // busy (a request of it found the queue full or waited too long): the client is told to
  // try again later, as for a temporary failure, not that the message is refused.
  bool LastMessageBusy() const { return busy_; }
  // What was not there when the last ScanMessage did not deliver because a request of it
  // could not be made: the scanning engine (the service answered that it does not answer)
  // or the scanning service itself (gone, not started again, or not ready). The client is
  // told to try again later, with that named. kNone otherwise.
  enum class Missing { kNone, kEngine, kService };
  Missing LastMessageMissing() const { return missing_; }
  // True when the last ScanMessage did not deliver because a check of it failed for want of
  // room (a part's scan copy could not be written, or the scanning service had no room for
  // its own): the client is told to try again, and no part is taken out for it.
  bool LastMessageNoRoom() const { return noRoom_; }
  // ... since a part's scan copy would pass this bound of what the connection's road holds
  // (SetHeldLedger); empty otherwise.
  const std::string& LastMessageBound() const { return bound_; }
  // A part's scan copy (a file of its own while it is scanned) takes its room of the
  // ledger under the account first; none: not counted.
  void SetHeldLedger(http::CHeldBytes* ledger, const std::string& account) {
    ledger_ = ledger;
    account_ = account;
  }
  // True when the last ScanMessage did not deliver because the file storage that makes a
  // part's scan copy could not be reached (its host down or not answering).
  bool LastMessageStorageDown() const { return storageDown_; }
  // Why the last ScanMessage did not deliver when the policy refused the message as a
  // whole: spam or a content-filtering rule whose action removes the message, or a virus
  // outside every part that could be taken out, or a message the engine could not check
  // as a whole (past its limits; LastMessageUncheckedReason says why). kNone otherwise
  // (delivered, a failed check, a busy service).
  enum class Refusal { kNone, kSpam, kFiltered, kInfected, kUnchecked };
  Refusal LastMessageRefusal() const { return refusal_; }
  // The engine's reason for a message refused as kUnchecked, one line of at most 200
  // characters (empty when it gave none).
  const std::string& LastMessageUncheckedReason() const { return uncheckedReason_; }
  // The envelope of the message to come (SMTP's MAIL FROM and RCPT TO): when set, it
  // decides the senders and recipients of the requests (so the profiles) in place of the
  // header fields, and the spam lists decide on its sender. Cleared by ClearEnvelope.
  void SetEnvelope(const std::u16string& sender, const std::vector<std::u16string>& recipients);
  void ClearEnvelope();
  // The address the last spam check asked the message to be redirected to (action
  // Redirect); empty when it asked for no redirect.
  const std::u16string& LastRedirect() const { return redirect_; }
  void ClearSenders() { senders_.clear(); }
  void ClearRecipients() {
    recipients_.clear();
    recipientCount_ = 0;
  }

  // The anti-virus check of the message as it is to be delivered; false when it must
  // not be delivered (a finding whose action is not "skip", or a failed check). A
  // message that its spam check's request found clean as received, and whose part
  // checks found nothing, needs no request of its own.
  bool CheckWholeMessage(const Mail::CMessage& message);

  mime::IMailAddressCollector& SenderCollector() { return *senderCollector_; }
  mime::IMailAddressCollector& RecipientCollector() { return *recipientCollector_; }

  // Texts of the requests, by the direction: the source and the destination.
  std::u16string SourceText() const;
  std::u16string DestinationText() const;
  // A request's data of this session: the data type, its end points and the protocol.
  VXLCORE::ScanDataInfo RequestInfo(VXLCORE::DataTypeValue type) const;

  // The filter writes these directly.
  std::u16string m_serverEndPoint;
  std::u16string m_protocol;
  bool m_direction = true;         // true: the client is the source
  // The attachment flag of the current message's requests: for SMTP, the
  // message is partial (message/partial); otherwise, a part is named in its
  // Content-Type.
  bool m_namedAttachment = false;
  // False: the message check asks for no verdict of the whole message and
  // CheckWholeMessage checks nothing (only a measurement of the checks without it).
  bool m_scanWholeMessage = true;

  const std::u16string& ClientEndPoint() const { return clientEndPoint_; }
  const std::u16string& Senders() const { return senders_; }
  const std::u16string& Recipients() const { return recipients_; }
  std::uint32_t RecipientCount() const { return recipientCount_; }

  // Narrow addresses through the user's default locale, handed to F.
  template <class F>
  class CMailAddressCollector : public mime::IMailAddressCollector {
   public:
    explicit CMailAddressCollector(F f) : f_(std::move(f)) {}
    void AddAddress(const std::string& address) override;

   private:
    F f_;
  };

 private:
  // `from`: the buffer the bytes are of, from its `offset` on (read in pieces when written
  // into a file).
  bool ScanObject(const char* data, std::uint64_t length, std::u16string& name, std::vector<char>& changed,
                  std::int32_t& result, std::int32_t& action, std::int32_t checks, const Mail::CBuffer* from = nullptr,
                  std::uint64_t offset = 0);
  bool ScanModel(mime::CMimeMsg& msg, const Deliver& deliver);
  // What a failed request met: a broken check, the scanning service's busy answer (try
  // again later), or a part that is not there (the engine, or the scanning service itself).
  enum class Failure { kBroken, kBusy, kNoEngine, kNoService, kNoRoom };
  static Failure FailureOf(HRESULT hr);
  // Logs the exception being handled and notes what it met (busy_, missing_, noRoom_).
  void LogFailure(int line);
  // The file the bytes are mapped from when they are the whole message being scanned;
  // empty otherwise.
  std::u16string FileOf(const char* data, std::uint64_t length) const;

  const Mail::CMessage* current_ = nullptr;  // the message ScanMessage checks
  bool busy_ = false;                        // a request of the current message was answered busy
  Missing missing_ = Missing::kNone;         // a request of the current message found that part not there
  bool noRoom_ = false;                      // a check of the current message found no room
  bool storageDown_ = false;                 // the file storage for a scan copy could not be reached
  std::string bound_;                        // the bound of what is held a scan copy met
  http::CHeldBytes* ledger_ = nullptr;
  std::string account_;
  Refusal refusal_ = Refusal::kNone;         // the policy refused the current message as a whole
  std::string uncheckedReason_;              // the engine's reason when it could not check it
  std::string lastScanReason_;               // the reason of the last scan the engine could not check

  std::u16string redirect_;                  // of the current message's spam check
  bool envelope_ = false;
  std::u16string envelopeSender_;
  std::vector<std::u16string> envelopeRecipients_;
  std::u16string clientEndPoint_;
  std::u16string senders_;
  std::u16string recipients_;
  std::uint32_t recipientCount_ = 0;
  // Of the current message: its own request found it clean as it was received; a part
  // check found something or failed.
  bool receivedClean_ = false;
  bool partFound_ = false;
  // The scanning service counted the message itself (its own request, with its verdict or
  // a spam or filter finding), or a part check's finding counted it: the check of the
  // whole message after the part checks counts it only when neither did.
  bool messageCounted_ = false;
  bool partCounted_ = false;
  std::unique_ptr<mime::IMailAddressCollector> senderCollector_;
  std::unique_ptr<mime::IMailAddressCollector> recipientCollector_;
  impl::CComponentPtrHolder<IVXLScanService> scanService_;
  impl::CComponentPtrHolder<IVXLFileStorage> fileStorage_;
};

}  // namespace isa
