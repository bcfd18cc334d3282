#include "pop3_engine.h"

#include <cstdlib>
#include <cstring>

namespace pop3 {

namespace {

constexpr std::size_t kKeptCommandBytes = 64;
constexpr std::size_t kKeptLineHead = 5;

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool IsTerminator(const std::string& head) { return head == ".\r\n" || head == ".\n"; }

}  // namespace

CPOP3Engine::CPOP3Engine(std::uint64_t maxHeld) : max_held_(maxHeld) { pending_.push_back(Cmd::kGreeting); }

std::uint64_t CPOP3Engine::MaxHeldFromEnvironment() {
  const char* v = std::getenv("VXL_POP3_MAX_HELD_BYTES");
  if (!v || !*v) return kDefaultMaxHeld;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return (*end || n == 0) ? kDefaultMaxHeld : n;
}

bool CPOP3Engine::retrieval_pending() const { return !pending_.empty() && pending_.front() == Cmd::kScanned; }

std::string CPOP3Engine::DeliveryOf(const char* m, std::size_t n) {
  std::string out;
  out.reserve(n + n / 64 + 8);
  out += "+OK\r\n";
  bool lineStart = true;
  for (std::size_t i = 0; i < n;) {
    if (lineStart && m[i] == '.') out += '.';
    const void* lf = std::memchr(m + i, '\n', n - i);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - m) + 1 : n;
    out.append(m + i, end - i);
    lineStart = lf != nullptr;
    i = end;
  }
  if (n && m[n - 1] != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

CPOP3Engine::Result CPOP3Engine::ProcessData(bool fromClient, const char* bytes, std::size_t count) {
  Result r;
  if (off_ || count == 0) {
    r.pass_whole = true;
    return r;
  }
  if (fromClient) {
    // Commands pass as they come; only their beginnings are kept, to know which
    // reply each one gets.
    for (std::size_t i = 0; i < count; ++i) {
      const char c = bytes[i];
      if (c == '\n') {
        ClientLineEnd(r);
        if (pending_.size() > kMaxPendingCommands) {
          r.error = "Too many POP3 commands wait for their replies.";
          return r;
        }
        continue;
      }
      if (client_line_.size() < kKeptCommandBytes)
        client_line_ += c;
      else
        client_line_long_ = true;
    }
    r.pass_whole = true;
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

void CPOP3Engine::ClientLineEnd(Result& r) {
  std::string line;
  line.swap(client_line_);
  client_line_long_ = false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (auth_pending_) return;  // an answer to an AUTH challenge, not a command
  if (line.empty()) return;
  const std::size_t sp = line.find(' ');
  std::string word = line.substr(0, sp);
  for (char& ch : word)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  const bool hasArgument = sp != std::string::npos && line.find_first_not_of(' ', sp) != std::string::npos;
  Cmd c = Cmd::kSingle;
  if (word == "RETR" || word == "TOP")
    c = Cmd::kScanned;
  else if (word == "STLS")
    c = Cmd::kStls;
  else if (word == "CAPA")
    c = Cmd::kMulti;
  else if (word == "LIST" || word == "UIDL")
    c = hasArgument ? Cmd::kSingle : Cmd::kMulti;
  else if (word == "AUTH")
    c = hasArgument ? Cmd::kAuth : Cmd::kMulti;
  if (c == Cmd::kAuth) ++auth_pending_;
  if (c == Cmd::kStls) r.notes.push_back("STLS Security layer activation request: ready to turn off the POP3Engine.");
  pending_.push_back(c);
}

void CPOP3Engine::Forward(Result& r, const char* p, std::size_t n) {
  if (!n) return;
  if (r.pieces.empty() || r.pieces.back().kind != Piece::kPass) r.pieces.push_back({Piece::kPass, std::string()});
  r.pieces.back().bytes.append(p, n);
}

void CPOP3Engine::ServerBytes(const char* p, std::size_t n, Result& r) {
  std::size_t i = 0;
  while (i < n) {
    if (off_) {
      Forward(r, p + i, n - i);
      return;
    }
    const void* lf = std::memchr(p + i, '\n', n - i);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n;
    const char* seg = p + i;
    const std::size_t len = end - i;
    const bool scanned = !pending_.empty() && pending_.front() == Cmd::kScanned;

    if (scanned && mode_ == Mode::kStatus) {
      passed_all_ = false;
      held_status_.append(seg, len);
      if (held_status_.size() > kMaxStatusLine) {
        r.error = "The POP3 server's status line is too long.";
        return;
      }
    } else if (scanned) {
      passed_all_ = false;
      std::size_t from = 0;
      if (line_length_ == 0) {
        line_start_ = message_.size();
        dot_line_ = seg[0] == '.';
        if (dot_line_) from = 1;  // dot-stuffing
      }
      message_.append(seg + from, len - from);
      if (message_.size() > max_held_) {
        r.error = "The message held for its check exceeds " + std::to_string(max_held_) + " bytes.";
        return;
      }
    } else {
      Forward(r, seg, len);
    }
    for (std::size_t k = 0; k < len && line_head_.size() < kKeptLineHead; ++k) line_head_ += seg[k];
    line_length_ += len;
    i = end;
    if (lf && !ServerLineEnd(r)) return;
  }
}

bool CPOP3Engine::ServerLineEnd(Result& r) {
  const std::string head = line_head_;
  line_head_.clear();
  line_length_ = 0;
  if (pending_.empty()) return true;  // unsolicited: passed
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
    case Cmd::kStls:
      pop();
      if (StartsWith(head, "+OK")) {
        off_ = true;
        r.notes.push_back("+OK Begin TLS negotiation: the POP3Engine turns off.");
      }
      break;
    case Cmd::kAuth:
      if (StartsWith(head, "+ ") || head == "+\r\n" || head == "+\n") break;  // a challenge
      pop();
      --auth_pending_;
      break;
    case Cmd::kMulti:
      if (mode_ == Mode::kStatus) {
        if (StartsWith(head, "+OK"))
          mode_ = Mode::kBody;
        else
          pop();
      } else if (IsTerminator(head)) {
        pop();
      }
      break;
    case Cmd::kScanned:
      if (mode_ == Mode::kStatus) {
        std::string status;
        status.swap(held_status_);
        if (StartsWith(status, "+OK")) {
          mode_ = Mode::kBody;  // the status line is dropped: the client gets "+OK" CRLF
          message_.clear();
        } else {
          Forward(r, status.data(), status.size());  // "-ERR" (or anything else) passes
          pop();
        }
      } else if (dot_line_) {
        const std::string rest = message_.substr(line_start_);
        if (rest == "\r\n" || rest == "\n") {
          message_.resize(line_start_);
          r.pieces.push_back({Piece::kMessage, std::string()});
          r.pieces.back().bytes.swap(message_);
          pop();
        }
      }
      break;
  }
  return true;
}

}  // namespace pop3
