// CPOP3Engine: the POP3 state machine of one connection. It reads the client's
// commands by line as servers read them (blanks and tabs before the word skipped, any
// case; a line whose blanks and word run past the bytes kept of it ends the
// connection), keeps the order of the commands still waiting for
// their replies (clients may pipeline), follows the server's replies line by line
// and the ends of multi-line replies, and holds back the reply of each RETR and
// TOP until its terminating line: the message then goes to the caller as stored
// (status line, terminating line and dot-stuffing removed). Every other byte
// passes in order. A client line is an answer to AUTH, not a command, only after
// the server's "+ " challenge. Server bytes that answer no command, and a "." line
// that a lenient client would end at a bare LF, end the connection (error). TLS would
// hide every later message from the check: the reply to CAPA loses its STLS line, and
// the client's STLS never reaches the server, the engine answers it kNoTlsReply itself
// (in its turn among the replies), so that the session stays in the clear. Only with
// SetPassTls (a rule that lets TLS sessions pass) do the line and the command pass;
// then the server's "+OK" to STLS turns the engine off, and from then on every byte
// passes.
//
// Memory: a held reply is limited (kDefaultMaxHeld, VXL_POP3_MAX_HELD_BYTES). With a
// spool (SetSpool, as the filter does) a message over its memory part goes into a
// temporary file, and the limit is only a safety cap (kDefaultMaxSpooled unless the
// setting says otherwise). A message beyond the limit, or one the spool has no room
// for, is let go and read to its end unkept, and the client gets kRefusedReply (or
// kNoRoomReply) for that command alone. Of a line that passes only its first bytes
// are kept; the number of commands waiting is limited too. Beyond those limits the
// engine reports an error and the connection is to be closed. A line of either side
// outside a message's data passes once it is whole and is at most kMaxLine bytes (a
// RETR's or TOP's status line kMaxStatusLine): a command line over it gets the client
// kLineTooLongReply, a reply line over it kReplyTooLongReply (error_reply), and nothing
// of that line reaches the other side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "framework/line_reader.h"

namespace pop3 {

class CPOP3Engine {
 public:
  static constexpr std::uint64_t kDefaultMaxHeld = 64ull << 20;
  static constexpr std::size_t kMaxPendingCommands = 4096;
  static constexpr std::size_t kMaxStatusLine = 4096;
  static constexpr std::size_t kKeptCommandBytes = 64;
  static constexpr std::size_t kKeptLineHead = 5;
  static constexpr std::size_t kMaxLine = 64 * 1024;
  // What the client gets before the close for a command line over kMaxLine...
  static constexpr const char* kLineTooLongReply = "-ERR Line too long\r\n";
  // ... and for a reply line of the server over its bound.
  static constexpr const char* kReplyTooLongReply = "-ERR The mail server's reply has a line too long.\r\n";
  // What the client gets for a RETR or TOP whose message is too large to be checked.
  static constexpr const char* kRefusedReply = "-ERR The message is too large to be checked.\r\n";
  // What the client gets for a RETR or TOP whose message there is no room to hold.
  static constexpr const char* kNoRoomReply = "-ERR [SYS/TEMP] There is no room to hold the message for its check.\r\n";
  // ... whose message would pass a bound of what the filter holds at once (the client's
  // account's share or the total), named by its setting.
  static std::string HeldBoundReply(const std::string& bound) {
    return "-ERR [SYS/TEMP] There is no room to hold the message for its check: the messages held for their checks "
           "are at the bound " + bound + ". Try again later.\r\n";
  }
  // ... whose message could not be held as the file storage was not available (its host down).
  static constexpr const char* kUnavailableReply =
      "-ERR [SYS/TEMP] The message could not be checked now: Vexlor's file storage is not available. Try again "
      "later.\r\n";
  static constexpr std::uint64_t kDefaultMaxSpooled = 1ull << 40;
  // The engine's own answer to the client's STLS, unless TLS sessions pass.
  static constexpr const char* kNoTlsReply = "-ERR TLS not available\r\n";

  // What to do with one received buffer, in order.
  struct Piece {
    enum Kind { kPass, kMessage } kind;
    std::string bytes;  // kPass: bytes for the other side; kMessage: the message as stored
    std::shared_ptr<isa::CHeldSpool> spooled = nullptr;  // kMessage: the message is here instead (bytes is empty)
  };
  struct Result {
    // The whole buffer passes unchanged (pieces is empty).
    bool pass_whole = false;
    std::vector<Piece> pieces;
    // A client read: bytes for the client that the engine answers itself (kNoTlsReply).
    std::string reply;
    // The server accepted STLS in this read: the engine is off.
    bool switched_off = false;
    // Set when a limit was passed or the stream cannot be followed; the text says why.
    std::string error;
    // With error: what the client gets before the connection closes (null: nothing).
    const char* error_reply = nullptr;
    // Level-3 lines for the trace (STLS requested, engine turned off).
    std::vector<std::string> notes;
    // Level-0 lines: why a retrieval was refused.
    std::vector<std::string> refusals;
  };

  explicit CPOP3Engine(std::uint64_t maxHeld = MaxHeldFromEnvironment());
  virtual ~CPOP3Engine() = default;

  Result ProcessData(bool fromClient, const char* bytes, std::size_t count);

  // Lets STLS pass (the server's "+OK" to it turns the engine off); false by default.
  void SetPassTls(bool pass) { pass_tls_ = pass; }
  bool off() const { return off_; }
  bool retrieval_pending() const;
  std::size_t pending_commands() const { return pending_.size(); }
  static std::uint64_t MaxHeldFromEnvironment();
  // The cap of a spooled message: VXL_POP3_MAX_HELD_BYTES, else kDefaultMaxSpooled.
  static std::uint64_t MaxSpooledFromEnvironment();
  // Messages over `memory` bytes go into spools the maker makes, up to `limit` bytes.
  void SetSpool(isa::SpoolMaker maker, std::uint64_t memory, std::uint64_t limit = MaxSpooledFromEnvironment()) {
    message_.SetSpool(std::move(maker), memory, limit);
  }
  // Gives up the message being collected, with its temporary file (the connection ends).
  void DropHeld() { message_.Drop(); }

  // The bytes a client gets for a message as stored: "+OK" CRLF, the lines with
  // a "." in front of every line that begins with ".", a line end when the last
  // line has none, and "." CRLF.
  static std::string DeliveryOf(const char* message, std::size_t size);

 private:
  // kCapa: CAPA, a multi-line reply without STLS; kNoTls: an STLS the engine answers itself
  // once the replies before it have gone.
  enum class Cmd { kGreeting, kSingle, kMulti, kCapa, kScanned, kStls, kAuth, kNoTls };
  enum class Mode { kStatus, kBody };

  // False when the line does not go to the server (an STLS answered here).
  bool ClientLineEnd(Result& r);
  void ServerBytes(const char* p, std::size_t n, Result& r);
  void ServerLineEnd(Result& r);
  void AnswerQueuedStls(Result& r);
  void Forward(Result& r, const char* p, std::size_t n);

  bool off_ = false;
  bool pass_tls_ = false;
  // Client side: the beginning of the current command line.
  isa::CBoundedLineReader client_{kKeptCommandBytes};
  std::deque<Cmd> pending_;
  std::string client_partial_;   // the current command line so far, when it began in an earlier read
  std::size_t answers_due_ = 0;  // challenges of the AUTH at the head not yet answered
  // Server side: the head command's reply.
  Mode mode_ = Mode::kStatus;
  isa::CBoundedLineReader server_{kKeptLineHead};  // the first bytes of the current server line
  std::string held_status_;      // a scanned command's status line, until its LF
  std::string server_partial_;   // any other reply line so far, when it began in an earlier read
  isa::CDotStuffedMessage message_;  // the message being collected
  bool passed_all_ = true;       // this buffer so far forwarded unchanged
};

}  // namespace pop3
