// CSMTPEngine: the SMTP state machine of one connection. Both sides are read by
// whole lines (a line split over reads carries over). A command is read as servers
// read it: blanks and tabs before its word skipped, the word in any case (" BDAT",
// "\tdata" and "StartTLS" are BDAT, DATA and STARTTLS). Client command lines pass
// whole as they end; the order of the commands still waiting for their replies is
// kept (clients may pipeline), so that each final reply line is matched to its
// command.
//
// The client's DATA never reaches the server as it is. Once every command before it
// has its reply, the engine answers it with kDataReply itself and collects the
// client's message until its end-of-data line (CR LF "." CR LF; a "." line that a
// lenient server would end at a bare LF ends the connection); the message goes to
// the caller as stored (end-of-data line and dot-stuffing removed). Client bytes
// after a DATA that waits for its turn, and after the end of a message, are held
// (they go on later in Result::held of a server read, or in the result of
// MessageChecked). The caller checks the message and says so with MessageChecked:
// a message to be delivered makes the engine send "DATA" to the server; its "354"
// there is not passed to the client, the caller sends the message (Result::
// send_message) and the server's reply to it goes to the client; any other reply to
// that DATA goes to the client as the reply to the message (Result::drop_message). A
// refused message makes the engine send "RSET" to the server, whose reply is not
// passed, and the session goes on. A "354" from the server to anything else ends the
// connection. The reply to EHLO is held until its last line and passes without the
// CHUNKING and BINARYMIME keywords; a client that sends BDAT anyway ends the
// connection. TLS would hide every later mail from the check: the reply to EHLO also
// loses STARTTLS, and the client's STARTTLS never reaches the server, the engine answers
// it kNoTlsReply itself (in its turn among the replies), so that the session stays in
// the clear. Only with SetPassTls (a rule that lets TLS sessions pass) do the keyword and
// the command pass; then the server's "220" reply to a STARTTLS that was the last
// command line of a client read turns the engine off, and from then on every byte passes.
//
// Memory: the held message is limited (kDefaultMaxHeld, VXL_SMTP_MAX_HELD_BYTES,
// else VXL_POP3_MAX_HELD_BYTES). With a spool (SetSpool, as the filter does) a message
// over its memory part goes into a temporary file, and the limit is only a safety cap
// (kDefaultMaxSpooled unless those settings say otherwise). A message beyond the limit,
// or one the spool has no room for, is let go and read to its end-of-data line unkept;
// then the result's refusal is set, the client is to get its reply (kRefusedReply, or
// kNoRoomReply: a temporary failure, the sender tries later), the connection to be
// closed and the engine is off. Command and reply lines are limited
// to kMaxLine bytes, the commands waiting to kMaxPendingCommands. Beyond those
// limits the engine reports an error and the connection is to be closed. A command
// line over kMaxLine gets kLineTooLongReply (error_reply) and nothing of it reaches the
// server; a reply line over it gets the client kReplyTooLongReply, and nothing of that
// line reaches the client: a server's reply line passes once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/line_reader.h"

namespace smtp {

class CSMTPEngine {
 public:
  static constexpr std::uint64_t kDefaultMaxHeld = 64ull << 20;
  static constexpr std::size_t kMaxPendingCommands = 4096;
  static constexpr std::size_t kMaxLine = 64 * 1024;
  // What the client gets for a message too large to be checked: a permanent answer, so
  // that the sender returns the mail with this reason instead of trying again for ever.
  static constexpr const char* kRefusedReply = "552 5.3.4 The message is too large to be checked.\r\n";
  // What the client gets when there is no room to hold the message for its check.
  static constexpr const char* kNoRoomReply = "452 4.3.1 Insufficient system storage\r\n";
  // ... when the message would pass a bound of what the filter holds at once (the
  // sender's account's share or the total), named by its setting: the same temporary
  // failure, saying which bound it met.
  static std::string HeldBoundReply(const std::string& bound) {
    return "452 4.3.1 Insufficient system storage: the messages held for their checks are at the bound " + bound +
           ". Try again later.\r\n";
  }
  // ... when it could not be held as the file storage was not available (its host down).
  static constexpr const char* kUnavailableReply =
      "451 4.3.0 The message could not be checked now: Vexlor's file storage is not available. Try again later.\r\n";
  // The safety cap of a spooled message.
  static constexpr std::uint64_t kDefaultMaxSpooled = 1ull << 40;
  // What the client gets for a command line over kMaxLine, before the close.
  static constexpr const char* kLineTooLongReply = "500 5.5.2 Line too long\r\n";
  // ... for a reply line of the server over kMaxLine: a temporary failure of the
  // command it answers (the sender tries again later).
  static constexpr const char* kReplyTooLongReply =
      "451 4.3.0 The mail server's reply has a line too long. Try again later.\r\n";
  // The engine's own answer to the client's STARTTLS, unless TLS sessions pass.
  static constexpr const char* kNoTlsReply = "454 4.7.0 TLS not available\r\n";
  // The engine's own answer to the client's DATA.
  static constexpr const char* kDataReply = "354 Start mail input; end with <CRLF>.<CRLF>\r\n";

  // What to do with one received buffer, in order.
  struct Piece {
    enum Kind { kPass, kMessage } kind;
    std::string bytes;  // kPass: bytes for the other side; kMessage: the client's message as stored
    std::shared_ptr<isa::CHeldSpool> spooled = nullptr;  // kMessage: the message is here instead (bytes is empty)
  };
  struct Result {
    // The whole buffer passes unchanged (pieces is empty).
    bool pass_whole = false;
    std::vector<Piece> pieces;
    // A server read only: client bytes held after a DATA, let go by the server's
    // reply to it; they go to the server after the pieces have gone to the client.
    std::vector<Piece> held;
    // Set when a limit was passed or the stream may not go on; the text says why.
    std::string error;
    // With error: what the client gets before the connection closes (null: nothing).
    const char* error_reply = nullptr;
    // A client's message was too large to be checked; the text says why. The
    // pieces go on, then the client gets kRefusedReply and the connection closes.
    std::string refusal;
    // The reply the client gets for it: kRefusedReply, kNoRoomReply (or HeldBoundReply) or
    // kUnavailableReply.
    std::string refusal_reply = kRefusedReply;
    // Bytes for the client that the engine answers itself (kDataReply), from a client
    // read or MessageChecked.
    std::string reply;
    // A server read: the server answered "354" to the engine's DATA; the checked
    // message goes to the server now, then the held pieces.
    bool send_message = false;
    // A server read: the server refused the engine's DATA; its reply goes to the
    // client in the pieces and the checked message is dropped.
    bool drop_message = false;
    // A client read whose last command line is STARTTLS.
    bool starttls_requested = false;
    // The server accepted STARTTLS in this read: the engine is off.
    bool switched_off = false;
  };

  explicit CSMTPEngine(std::uint64_t maxHeld = MaxHeldFromEnvironment());
  virtual ~CSMTPEngine() = default;

  Result ProcessData(bool fromClient, const char* bytes, std::size_t count);

  // The caller's verdict on the message it got last: delivered (the result sends
  // "DATA" to the server; the message waits for its "354") or refused (the result
  // sends "RSET" to the server, then the client bytes held after the message, as
  // commands). The result's pieces go to the server, its reply to the client.
  Result MessageChecked(bool deliver);
  // The same for a message to be delivered to `redirect` instead of its recipients: the
  // server gets "RSET", "MAIL FROM:<the envelope's sender>" and "RCPT TO:<redirect>",
  // one at a time (their replies are not passed), then "DATA" as above. The client's
  // recipients get nothing of it.
  Result MessageChecked(bool deliver, const std::string& redirect);

  // The envelope of the current transaction as the server took it: the address of the
  // client's MAIL FROM and of each RCPT TO the server answered with 2xx. A RSET, HELO,
  // EHLO or a new MAIL FROM begins it anew, and so does the end of each message.
  const std::string& EnvelopeSender() const { return sender_; }
  const std::vector<std::string>& EnvelopeRecipients() const { return recipients_; }
  // The address of a MAIL FROM or RCPT TO line ("MAIL FROM:<a@b> SIZE=5" gives "a@b").
  static std::string CommandAddress(const std::string& line);

  // Lets STARTTLS pass (the server's "220" to it turns the engine off); false by default.
  void SetPassTls(bool pass) { pass_tls_ = pass; }
  bool off() const { return off_; }
  bool in_data() const { return in_data_; }
  // A DATA waits for its turn, or a message for its check or its delivery: client
  // bytes are held.
  bool holding() const { return holding_; }
  bool starttls_pending() const;
  static std::uint64_t MaxHeldFromEnvironment();
  // The cap of a spooled message: the settings above, else kDefaultMaxSpooled.
  static std::uint64_t MaxSpooledFromEnvironment();
  // Messages over `memory` bytes go into spools the maker makes, up to `limit` bytes.
  void SetSpool(isa::SpoolMaker maker, std::uint64_t memory, std::uint64_t limit = MaxSpooledFromEnvironment()) {
    message_.SetSpool(std::move(maker), memory, limit);
  }
  // Gives up the message being collected, with its temporary file (the connection ends).
  void DropHeld() { message_.Drop(); }

  // The bytes the server gets for a message as stored: the lines with a "." in
  // front of every line that begins with ".", a line end when the last line has
  // none, and "." CRLF.
  static std::string DeliveryOf(const char* message, std::size_t size);

 private:
  // kData: the client's DATA, answered by the engine; kOwnData, kOwnRset: the
  // engine's own commands to the server.
  // kNoTls: a STARTTLS the engine answers itself once the replies before it have gone.
  // kOwnStep: one of the engine's own commands of a redirect (RSET, MAIL, RCPT), each sent
  // once the reply to the one before came. kMail, kRcpt: the client's, for the envelope.
  enum class Cmd { kGreeting, kOther, kEhlo, kStarttls, kData, kOwnData, kOwnRset, kNoTls, kOwnStep, kMail, kRcpt };

  void ClientBytes(const char* p, std::size_t n, Result& r);
  void ClientLineEnd(const std::string& line, const char* whole, std::size_t size, bool lastInRead, Result& r);
  void AnswerData(Result& r, bool serverRead);
  void ServerBytes(const char* p, std::size_t n, Result& r);
  void ServerLineEnd(Result& r);
  void Forward(Result& r, const char* p, std::size_t n);
  void Hold(Result& r, const char* p, std::size_t n);
  void Release(Result& r, bool serverRead);

  bool off_ = false;
  bool pass_tls_ = false;
  bool in_data_ = false;
  bool holding_ = false;   // a DATA waits for its turn, a message for its check or delivery
  std::string held_;       // the client bytes after it meanwhile
  std::deque<Cmd> pending_;
  // Client side: the current command line and the message being collected.
  isa::CBoundedLineReader client_{kMaxLine};
  std::string partial_;  // the current command line so far, when it began in an earlier read
  isa::CDotStuffedMessage message_;
  // Server side.
  isa::CBoundedLineReader server_{kMaxLine};  // the current reply line
  std::string server_partial_;   // the current reply line so far, when it began in an earlier read
  std::string ehlo_reply_;       // the lines of the EHLO reply so far
  std::string own_reply_;        // the lines of the reply to the engine's own command so far
  bool changed_ = false;         // this buffer does not pass unchanged
  // The envelope: the MAIL FROM address sent, the RCPT TO addresses waiting for their
  // replies, those the server took; the engine's own commands of a redirect still to go.
  std::string sender_;
  std::deque<std::pair<std::string, bool>> rcpt_pending_;  // false: of an envelope begun anew since
  std::vector<std::string> recipients_;
  std::deque<std::string> own_steps_;
};

}  // namespace smtp
