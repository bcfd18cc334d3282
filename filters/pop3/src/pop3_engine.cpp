#include "pop3_engine.h"

#include <cstdlib>
#include <cstring>

namespace pop3 {

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// A CAPA line (its first bytes) that names STLS, in any case of letters.
bool IsStlsLine(const std::string& head) {
  bool whole = false;
  return isa::CommandWord(head, &whole) == "STLS" && whole;
}

}  // namespace

CPOP3Engine::CPOP3Engine(std::uint64_t maxHeld) : message_(maxHeld) { pending_.push_back(Cmd::kGreeting); }

std::uint64_t CPOP3Engine::MaxHeldFromEnvironment() {
  const char* v = std::getenv("VXL_POP3_MAX_HELD_BYTES");
  if (!v || !*v) return kDefaultMaxHeld;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (*end || n == 0) ? kDefaultMaxHeld : n;
}

std::uint64_t CPOP3Engine::MaxSpooledFromEnvironment() {
  const char* v = std::getenv("VXL_POP3_MAX_HELD_BYTES");
  if (!v || !*v) return kDefaultMaxSpooled;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (*end || n == 0) ? kDefaultMaxSpooled : n;
}

bool CPOP3Engine::retrieval_pending() const { return !pending_.empty() && pending_.front() == Cmd::kScanned; }

std::string CPOP3Engine::DeliveryOf(const char* m, std::size_t n) { return isa::DotStuffed(m, n, "+OK\r\n"); }

CPOP3Engine::Result CPOP3Engine::ProcessData(bool fromClient, const char* bytes, std::size_t count) {
  Result r;
  if (off_ || count == 0) {
    r.pass_whole = true;
    return r;
  }
  if (fromClient) {
    // Commands pass as they end; only their beginnings are kept, to know which reply
    // each one gets. A line that goes on in a later read waits for its end.
    const bool carried = !client_partial_.empty();
    bool whole = true;
    client_.Read(bytes, count, [&](const char* seg, std::size_t len, bool lineEnds) {
      if (client_.length() > kMaxLine) {
        r.error = "A POP3 command line is longer than " + std::to_string(kMaxLine) + " bytes.";
        r.error_reply = kLineTooLongReply;
        return false;
      }
      if (!lineEnds) {
        whole = false;
        client_partial_.append(seg, len);
        return true;
      }
      const bool forward = ClientLineEnd(r);
      if (!r.error.empty()) return false;
      if (forward) {
        Forward(r, client_partial_.data(), client_partial_.size());
        Forward(r, seg, len);
      } else {
        whole = false;
      }
      client_partial_.clear();
      if (pending_.size() <= kMaxPendingCommands) return true;
      r.error = "Too many POP3 commands wait for their replies.";
      return false;
    });
    if (!r.error.empty()) {
      r.pieces.clear();
      return r;
    }
    if (whole && !carried) {
      r.pieces.clear();
      r.pass_whole = true;
    }
    return r;
  }
  passed_all_ = true;
  ServerBytes(bytes, count, r);
  if (!r.error.empty()) {
    r.pieces.clear();
    return r;
  }
  if (passed_all_) {
    r.pieces.clear();
    r.pass_whole = true;
  }
  return r;
}

bool CPOP3Engine::ClientLineEnd(Result& r) {
  std::string line = client_.line();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  if (answers_due_) {
    // The answer to the challenge the server sent, not a command.
    --answers_due_;
    return true;
  }
  // Every other line is a command, an empty one too: the server answers it. Its word is
  // read as the server reads it: blanks and tabs before it skipped, any case.
  bool whole = true;
  const std::string word = isa::CommandWord(client_.line(), &whole);
  if (!whole && client_.truncated()) {
    // The word goes on past what is kept of the line: what the server takes it for is
    // not known.
    r.error = "A POP3 command line begins with more than " + std::to_string(kKeptCommandBytes) +
              " bytes of blanks and command word.";
    return false;
  }
  const std::size_t start = line.find_first_not_of(" \t\r\v\f");
  const std::size_t after = start == std::string::npos ? std::string::npos : start + word.size();
  const bool hasArgument = after != std::string::npos && after < line.size() &&
                           line.find_first_not_of(" \t\r\v\f", after) != std::string::npos;
  Cmd c = Cmd::kSingle;
  if (word == "RETR" || word == "TOP")
    c = Cmd::kScanned;
  else if (word == "STLS")
    c = Cmd::kStls;
  else if (word == "CAPA")
    c = Cmd::kCapa;
  else if (word == "LIST" || word == "UIDL" || word == "LANG")
    c = hasArgument ? Cmd::kSingle : Cmd::kMulti;
  else if (word == "AUTH")
    c = hasArgument ? Cmd::kAuth : Cmd::kMulti;
  if (c == Cmd::kStls && !pass_tls_) {
    // Answered here, in its turn: the session stays in the clear.
    if (pending_.empty())
      r.reply += kNoTlsReply;
    else
      pending_.push_back(Cmd::kNoTls);
    return false;
  }
  if (c == Cmd::kStls) r.notes.push_back("STLS Security layer activation request: ready to turn off the POP3Engine.");
  pending_.push_back(c);
  return true;
}

void CPOP3Engine::Forward(Result& r, const char* p, std::size_t n) {
  if (!n) return;
  if (r.pieces.empty() || r.pieces.back().kind != Piece::kPass) r.pieces.push_back({Piece::kPass, std::string()});
  r.pieces.back().bytes.append(p, n);
}

void CPOP3Engine::ServerBytes(const char* p, std::size_t n, Result& r) {
  const std::size_t done = server_.Read(p, n, [&](const char* seg, std::size_t len, bool lineEnds) {
    if (pending_.empty()) {
      // Nothing is asked: these bytes would reach the client unchecked.
      r.error = "The POP3 server sent bytes that answer no command.";
      return false;
    }
    const bool scanned = pending_.front() == Cmd::kScanned;
    if (scanned && mode_ == Mode::kStatus) {
      passed_all_ = false;
      held_status_.append(seg, len);
      if (held_status_.size() > kMaxStatusLine) {
        r.error = "The POP3 server's status line is too long.";
        r.error_reply = kReplyTooLongReply;
        return false;
      }
    } else if (scanned) {
      passed_all_ = false;
      const isa::CDotStuffedMessage::Step step = message_.AddTo(r, seg, len, lineEnds);
      if (isa::CDotStuffedMessage::Failed(step)) return false;
      if (step == isa::CDotStuffedMessage::Step::kTooLarge) r.refusals.push_back(message_.LimitText());
      if (step == isa::CDotStuffedMessage::Step::kEnd || step == isa::CDotStuffedMessage::Step::kRefused) {
        // A message too large to be checked, or no room to hold it: this retrieval alone fails.
        if (step == isa::CDotStuffedMessage::Step::kRefused) {
          const std::string reply = !message_.no_room()       ? kRefusedReply
                                    : message_.unavailable()   ? kUnavailableReply
                                    : !message_.bound().empty() ? HeldBoundReply(message_.bound())
                                                               : kNoRoomReply;
          if (message_.no_room()) r.refusals.push_back(message_.NoRoomText());
          Forward(r, reply.data(), reply.size());
        }
        pending_.pop_front();
        mode_ = Mode::kStatus;
        AnswerQueuedStls(r);
      }
      return true;
    } else {
      // Any other reply line reaches the client once it is whole.
      if (server_.length() > kMaxLine) {
        r.error = "A POP3 reply line is longer than " + std::to_string(kMaxLine) + " bytes.";
        r.error_reply = kReplyTooLongReply;
        return false;
      }
      if (!lineEnds) {
        passed_all_ = false;
        server_partial_.append(seg, len);
        return true;
      }
      if (pending_.front() == Cmd::kCapa && mode_ == Mode::kBody && !pass_tls_ && IsStlsLine(server_.line())) {
        // The STLS capability is not offered: the client stays in the clear.
        passed_all_ = false;
        server_partial_.clear();
      } else {
        if (!server_partial_.empty()) {
          passed_all_ = false;
          Forward(r, server_partial_.data(), server_partial_.size());
          server_partial_.clear();
        }
        Forward(r, seg, len);
      }
    }
    if (lineEnds) {
      ServerLineEnd(r);
      AnswerQueuedStls(r);
    }
    return !off_ && r.error.empty();
  });
  // Once the server's "+OK" to STLS came, the rest passes as it is.
  if (r.error.empty() && off_ && done < n) Forward(r, p + done, n - done);
}

// The STLS commands answered here whose turn has come (a server read: to the client).
void CPOP3Engine::AnswerQueuedStls(Result& r) {
  while (!off_ && !pending_.empty() && pending_.front() == Cmd::kNoTls) {
    pending_.pop_front();
    passed_all_ = false;
    Forward(r, kNoTlsReply, std::strlen(kNoTlsReply));
  }
}

void CPOP3Engine::ServerLineEnd(Result& r) {
  const std::string& head = server_.line();
  const Cmd cmd = pending_.front();
  auto pop = [&] {
    pending_.pop_front();
    mode_ = Mode::kStatus;
  };
  switch (cmd) {
    case Cmd::kGreeting:
    case Cmd::kSingle:
      pop();
      break;
    case Cmd::kNoTls:
      break;
    case Cmd::kStls:
      pop();
      if (StartsWith(head, "+OK")) {
        off_ = true;
        r.switched_off = true;
        r.notes.push_back("+OK Begin TLS negotiation: the POP3Engine turns off.");
      }
      break;
    case Cmd::kAuth:
      if (StartsWith(head, "+ ") || head == "+\r\n" || head == "+\n") {
        ++answers_due_;  // a challenge: the client's next line answers it
        break;
      }
      pop();
      answers_due_ = 0;
      break;
    case Cmd::kMulti:
    case Cmd::kCapa:
      if (mode_ == Mode::kStatus) {
        if (StartsWith(head, "+OK"))
          mode_ = Mode::kBody;
        else
          pop();
      } else if (head == ".\r\n" && server_.after_crlf()) {
        pop();
      } else if (head == ".\n" || head == ".\r\n") {
        // An end to a lenient client only: it would take what follows for the next reply.
        r.error = isa::CDotStuffedMessage::kAmbiguousEndText;
      }
      break;
    case Cmd::kScanned:
      if (mode_ == Mode::kStatus) {
        std::string status;
        status.swap(held_status_);
        if (StartsWith(status, "+OK")) {
          mode_ = Mode::kBody;  // the status line is dropped: the client gets "+OK" CRLF
          message_.Start();
        } else {
          Forward(r, status.data(), status.size());  // "-ERR" (or anything else) passes
          pop();
        }
      }
      break;
  }
}

}  // namespace pop3
