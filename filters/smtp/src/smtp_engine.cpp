#include "smtp_engine.h"

#include <cstdlib>
#include <cstring>

namespace smtp {

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::string UpperWord(const std::string& line) { return isa::AsciiUpper(line.substr(0, line.find_first_of(" \r\n\t"))); }

// A reply line that ends its reply: "ddd " / "ddd" CRLF, not "ddd-".
bool IsFinalReplyLine(const std::string& line) { return !(line.size() >= 4 && line[3] == '-'); }

// The keyword of an EHLO reply line ("250-CHUNKING" CRLF gives "CHUNKING").
std::string EhloKeyword(const std::string& line) { return line.size() > 4 ? UpperWord(line.substr(4)) : std::string(); }

std::uint64_t FromEnvironment(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end ? 0 : n;
}

}  // namespace

CSMTPEngine::CSMTPEngine(std::uint64_t maxHeld) : message_(maxHeld) { pending_.push_back(Cmd::kGreeting); }

std::uint64_t CSMTPEngine::MaxHeldFromEnvironment() {
  if (std::uint64_t n = FromEnvironment("VXL_SMTP_MAX_HELD_BYTES")) return n;
  if (std::uint64_t n = FromEnvironment("VXL_POP3_MAX_HELD_BYTES")) return n;
  return kDefaultMaxHeld;
}

std::uint64_t CSMTPEngine::MaxSpooledFromEnvironment() {
  if (std::uint64_t n = FromEnvironment("VXL_SMTP_MAX_HELD_BYTES")) return n;
  if (std::uint64_t n = FromEnvironment("VXL_POP3_MAX_HELD_BYTES")) return n;
  return kDefaultMaxSpooled;
}

bool CSMTPEngine::starttls_pending() const {
  for (Cmd c : pending_)
    if (c == Cmd::kStarttls) return true;
  return false;
}

std::string CSMTPEngine::DeliveryOf(const char* m, std::size_t n) { return isa::DotStuffed(m, n); }

CSMTPEngine::Result CSMTPEngine::ProcessData(bool fromClient, const char* bytes, std::size_t count) {
  Result r;
  if (off_ || count == 0) {
    r.pass_whole = true;
    return r;
  }
  changed_ = false;
  if (fromClient)
    ClientBytes(bytes, count, r);
  else
    ServerBytes(bytes, count, r);
  if (!r.error.empty()) {
    r.pieces.clear();
    return r;
  }
  if (!r.refusal.empty()) off_ = true;  // the connection ends after the reply
  if (!changed_) {
    r.pieces.clear();
    r.pass_whole = true;
  }
  return r;
}

void CSMTPEngine::Forward(Result& r, const char* p, std::size_t n) {
  if (!n) return;
  if (r.pieces.empty() || r.pieces.back().kind != Piece::kPass) r.pieces.push_back({Piece::kPass, std::string()});
  r.pieces.back().bytes.append(p, n);
}

void CSMTPEngine::Hold(Result& r, const char* p, std::size_t n) {
  changed_ = true;
  held_.append(p, n);
  if (held_.size() > message_.limit())
    r.error = "The client's bytes after DATA, held until its reply, exceed " + std::to_string(message_.limit()) +
              " bytes.";
}

// What the client sent while its bytes were held goes on: into r.held (a server
// read: the bytes go to the server) or after r.pieces (MessageChecked).
void CSMTPEngine::Release(Result& r, bool serverRead) {
  holding_ = false;
  if (held_.empty()) return;
  std::string bytes;
  bytes.swap(held_);
  Result out;
  const bool changed = changed_;
  ClientBytes(bytes.data(), bytes.size(), out);
  changed_ = changed;
  if (!out.error.empty()) {
    r.error = out.error;
    r.error_reply = out.error_reply;
  }
  if (!out.refusal.empty()) {
    r.refusal = out.refusal;
    r.refusal_reply = out.refusal_reply;
  }
  r.starttls_requested = r.starttls_requested || out.starttls_requested;
  if (serverRead) {
    Forward(r, out.reply.data(), out.reply.size());
    for (Piece& piece : out.pieces) r.held.push_back(std::move(piece));
  } else {
    r.reply += out.reply;
    for (Piece& piece : out.pieces) {
      if (piece.kind == Piece::kPass)
        Forward(r, piece.bytes.data(), piece.bytes.size());
      else
        r.pieces.push_back(std::move(piece));
    }
  }
}

// The client's DATA has its turn: the engine answers it and the collection begins,
// with what the client sent after it meanwhile.
void CSMTPEngine::AnswerData(Result& r, bool serverRead) {
  pending_.pop_front();
  changed_ = true;
  const std::size_t size = std::strlen(kDataReply);
  if (serverRead)
    Forward(r, kDataReply, size);
  else
    r.reply.append(kDataReply, size);
  in_data_ = true;
  message_.Start();
  Release(r, serverRead);
}

std::string CSMTPEngine::CommandAddress(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return std::string();
  std::size_t b = line.find_first_not_of(" \t", colon + 1);
  if (b == std::string::npos) return std::string();
  std::size_t e;
  if (line[b] == '<') {
    ++b;
    e = line.find('>', b);
    if (e == std::string::npos) return std::string();
  } else {
    e = line.find_first_of(" \t\r\n", b);
    if (e == std::string::npos) e = line.size();
  }
  return line.substr(b, e - b);
}

CSMTPEngine::Result CSMTPEngine::MessageChecked(bool deliver) { return MessageChecked(deliver, std::string()); }

CSMTPEngine::Result CSMTPEngine::MessageChecked(bool deliver, const std::string& redirect) {
  Result r;
  changed_ = true;
  // The next message is a transaction of its own.
  const std::string sender = sender_;
  sender_.clear();
  recipients_.clear();
  for (auto& p : rcpt_pending_) p.second = false;
  if (deliver && !redirect.empty()) {
    // The server drops the client's envelope and takes the filter's: the same sender,
    // the redirect address as the only recipient. Then DATA, as for any checked message.
    own_steps_.clear();
    own_steps_.push_back("MAIL FROM:<" + sender + ">\r\n");
    own_steps_.push_back("RCPT TO:<" + redirect + ">\r\n");
    pending_.push_back(Cmd::kOwnStep);
    Forward(r, "RSET\r\n", 6);
    return r;
  }
  if (deliver) {
    // The client bytes after the message wait for the server's reply to this DATA.
    pending_.push_back(Cmd::kOwnData);
    Forward(r, "DATA\r\n", 6);
    return r;
  }
  // The server has seen nothing of the message: its envelope is dropped, its reply
  // is not passed, and the client goes on.
  pending_.push_back(Cmd::kOwnRset);
  Forward(r, "RSET\r\n", 6);
  Release(r, false);
  if (!r.error.empty()) r.pieces.clear();
  if (!r.refusal.empty()) off_ = true;
  return r;
}

void CSMTPEngine::ClientBytes(const char* p, std::size_t n, Result& r) {
  if (holding_) {
    Hold(r, p, n);
    return;
  }
  std::size_t done = 0;
  client_.Read(p, n, [&](const char* seg, std::size_t len, bool lineEnds) {
    done += len;
    if (in_data_) {
      changed_ = true;
      const isa::CDotStuffedMessage::Step step = message_.AddTo(r, seg, len, lineEnds);
      if (isa::CDotStuffedMessage::Failed(step)) return false;
      if (step == isa::CDotStuffedMessage::Step::kRefused) {
        // Too large to be checked, or no room to hold it: the client gets the
        // refusal's reply for it, and the connection ends.
        in_data_ = false;
        r.refusal = message_.no_room() ? message_.NoRoomText() : message_.LimitText();
        r.refusal_reply = !message_.no_room()       ? kRefusedReply
                          : message_.unavailable()   ? kUnavailableReply
                          : !message_.bound().empty() ? HeldBoundReply(message_.bound())
                                                     : kNoRoomReply;
        return false;
      }
      if (step == isa::CDotStuffedMessage::Step::kEnd) {
        // The end-of-data line: the message went; what follows waits for its check
        // and for the server's reply to the DATA that delivers it.
        in_data_ = false;
        holding_ = true;
        if (done < n) Hold(r, p + done, n - done);
        return false;
      }
      return true;
    }
    if (client_.truncated()) {
      r.error = "An SMTP command line is longer than " + std::to_string(kMaxLine) + " bytes.";
      r.error_reply = kLineTooLongReply;
      return false;
    }
    if (!lineEnds) {
      // The rest of the line comes in a later read: it passes once it is whole.
      changed_ = true;
      partial_.append(seg, len);
      return true;
    }
    if (partial_.empty()) {
      ClientLineEnd(client_.line(), seg, len, done == n, r);
    } else {
      changed_ = true;
      std::string whole;
      whole.swap(partial_);
      whole.append(seg, len);
      ClientLineEnd(client_.line(), whole.data(), whole.size(), done == n, r);
    }
    if (!r.error.empty()) return false;
    // After DATA the rest of the read waits for its turn.
    if (holding_ && done < n) {
      Hold(r, p + done, n - done);
      return false;
    }
    return true;
  });
}

void CSMTPEngine::ClientLineEnd(const std::string& line, const char* whole, std::size_t size, bool lastInRead,
                                Result& r) {
  // The command as the server reads it: blanks and tabs before it skipped, any case.
  const std::string word = isa::CommandWord(line);
  Cmd c = Cmd::kOther;
  if (word == "BDAT") {
    r.error = "The SMTP client sent BDAT, which this filter cannot check.";
    return;
  }
  if (word == "DATA") {
    // Answered here once its turn comes; the server gets a DATA of the engine's only
    // for a checked message.
    changed_ = true;
    holding_ = true;
    pending_.push_back(Cmd::kData);
    if (pending_.size() == 1) AnswerData(r, false);
    return;
  }
  if (word == "STARTTLS" && !pass_tls_) {
    // Answered here, in its turn: the session stays in the clear.
    changed_ = true;
    if (pending_.empty())
      r.reply += kNoTlsReply;
    else
      pending_.push_back(Cmd::kNoTls);
    if (pending_.size() > kMaxPendingCommands) r.error = "Too many SMTP commands wait for their replies.";
    return;
  }
  Forward(r, whole, size);
  if (word == "EHLO") c = Cmd::kEhlo;
  if (word == "EHLO" || word == "HELO" || word == "RSET" || word == "MAIL") {
    sender_.clear();
    recipients_.clear();
    for (auto& r : rcpt_pending_) r.second = false;
  }
  if (word == "MAIL") {
    c = Cmd::kMail;
    sender_ = CommandAddress(line);
  } else if (word == "RCPT") {
    c = Cmd::kRcpt;
    rcpt_pending_.emplace_back(CommandAddress(line), true);
  }
  // Only as the last line of a read: what a client sent after it in the same read would
  // be taken for the encrypted session's first bytes.
  if (lastInRead && word == "STARTTLS") {
    c = Cmd::kStarttls;
    r.starttls_requested = true;
  }
  pending_.push_back(c);
  if (pending_.size() > kMaxPendingCommands) r.error = "Too many SMTP commands wait for their replies.";
}

void CSMTPEngine::ServerBytes(const char* p, std::size_t n, Result& r) {
  const std::size_t done = server_.Read(p, n, [&](const char* seg, std::size_t len, bool lineEnds) {
    if (server_.truncated()) {
      // Nothing of the line has reached the client: it is told instead, and the
      // connection ends.
      r.error = "An SMTP reply line is longer than " + std::to_string(kMaxLine) + " bytes.";
      r.error_reply = kReplyTooLongReply;
      return false;
    }
    if (!lineEnds) {
      // The rest of the line comes in a later read: it goes on once it is whole.
      changed_ = true;
      server_partial_.append(seg, len);
      return true;
    }
    std::string whole;
    if (!server_partial_.empty()) {
      changed_ = true;
      whole.swap(server_partial_);
      whole.append(seg, len);
      seg = whole.data();
      len = whole.size();
    }
    const Cmd front = pending_.empty() ? Cmd::kOther : pending_.front();
    if (front == Cmd::kOwnData || front == Cmd::kOwnRset || front == Cmd::kOwnStep) {
      // The reply to the engine's own command: passed (to DATA, when not "354") or not
      // once it is whole.
      changed_ = true;
      own_reply_.append(seg, len);
      if (own_reply_.size() > kMaxLine) {
        r.error = "An SMTP reply is longer than " + std::to_string(kMaxLine) + " bytes.";
        r.error_reply = kReplyTooLongReply;
        return false;
      }
    } else if (front == Cmd::kEhlo) {
      changed_ = true;
      ehlo_reply_.append(seg, len);
      if (ehlo_reply_.size() > kMaxLine) {
        r.error = "The SMTP server's reply to EHLO is longer than " + std::to_string(kMaxLine) + " bytes.";
        r.error_reply = kReplyTooLongReply;
        return false;
      }
    } else {
      Forward(r, seg, len);
    }
    ServerLineEnd(r);
    return !off_ && r.error.empty();
  });
  // Once the server's "220" to STARTTLS came, the rest passes as it is.
  if (r.error.empty() && off_ && done < n) Forward(r, p + done, n - done);
}

void CSMTPEngine::ServerLineEnd(Result& r) {
  const std::string& line = server_.line();
  if (!IsFinalReplyLine(line)) return;
  const Cmd c = pending_.empty() ? Cmd::kOther : pending_.front();
  if (StartsWith(line, "354") && c != Cmd::kOwnData) {
    // A server in data mode for a command that asked for none would take the client's
    // next bytes for a message that was never checked.
    r.error = "The SMTP server answered 354 to a command other than the filter's DATA.";
    return;
  }
  if (pending_.empty()) return;  // unsolicited: passed
  pending_.pop_front();
  if (c == Cmd::kOwnData) {
    std::string reply;
    reply.swap(own_reply_);
    changed_ = true;
    if (StartsWith(line, "354")) {
      // The checked message goes now; the server's reply to it goes to the client.
      r.send_message = true;
      pending_.push_back(Cmd::kOther);
    } else {
      // The server refuses the DATA (no valid recipient...): the client gets its
      // reply for the message, which the server never sees.
      Forward(r, reply.data(), reply.size());
      r.drop_message = true;
    }
    Release(r, true);
  } else if (c == Cmd::kOwnRset) {
    own_reply_.clear();
    changed_ = true;
  } else if (c == Cmd::kOwnStep) {
    // A step of a redirect answered: the next one goes, then the DATA (whose reply
    // decides, as for any checked message: a refused MAIL or RCPT makes it fail).
    own_reply_.clear();
    changed_ = true;
    std::string next = "DATA\r\n";
    if (!own_steps_.empty()) {
      next = own_steps_.front();
      own_steps_.pop_front();
      pending_.push_back(Cmd::kOwnStep);
    } else {
      pending_.push_back(Cmd::kOwnData);
    }
    r.held.push_back({Piece::kPass, next});
  } else if (c == Cmd::kMail) {
    if (!StartsWith(line, "2")) sender_.clear();
  } else if (c == Cmd::kRcpt) {
    if (!rcpt_pending_.empty()) {
      if (StartsWith(line, "2") && rcpt_pending_.front().second) recipients_.push_back(rcpt_pending_.front().first);
      rcpt_pending_.pop_front();
    }
  } else if (c == Cmd::kStarttls && StartsWith(line, "220")) {
    off_ = true;
    r.switched_off = true;
  } else if (c == Cmd::kEhlo) {
    // Pass the reply without CHUNKING and BINARYMIME (and STARTTLS, unless TLS sessions
    // pass), its last line kept in the "250 " form.
    std::string reply;
    reply.swap(ehlo_reply_);
    std::vector<std::string> lines;
    for (std::size_t b = 0; b < reply.size();) {
      std::size_t e = reply.find('\n', b);
      e = e == std::string::npos ? reply.size() : e + 1;
      lines.push_back(reply.substr(b, e - b));
      b = e;
    }
    std::string out;
    std::size_t lastKept = std::string::npos;
    bool dropped = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      const std::string kw = StartsWith(lines[k], "250") && k > 0 ? EhloKeyword(lines[k]) : std::string();
      if (kw == "CHUNKING" || kw == "BINARYMIME" || (kw == "STARTTLS" && !pass_tls_)) {
        dropped = true;
        continue;
      }
      lastKept = out.size();
      out += lines[k];
    }
    if (dropped && lastKept != std::string::npos && out.size() > lastKept + 3 && out[lastKept + 3] == '-')
      out[lastKept + 3] = ' ';
    Forward(r, out.data(), out.size());
  }
  // The STARTTLS commands answered here whose turn has come.
  while (!off_ && !pending_.empty() && pending_.front() == Cmd::kNoTls) {
    pending_.pop_front();
    changed_ = true;
    Forward(r, kNoTlsReply, std::strlen(kNoTlsReply));
  }
  // A DATA waiting behind the commands answered so far has its turn.
  if (!off_ && r.error.empty() && !pending_.empty() && pending_.front() == Cmd::kData)
    AnswerData(r, true);
}

}  // namespace smtp
