/*
 * Decides whether a mail is spam, first from the caller's black and white list and only then by
 * asking spamd over a loopback TCP connection. Check takes the sender out of the headers, gives it
 * to the list, and returns at once when an entry matches, so spamd sees only mail the list leaves
 * open. Each question to spamd opens its own connection, sends the whole request, closes the
 * sending side and collects the answer under one deadline. A failed exchange or an unusable status
 * line leaves the verdict negative, which callers must keep apart from ham (0).
 */
#include "spam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vexlor_engine {
namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

bool ParseAddress(const std::string& address, sockaddr_in* out) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  int port = std::atoi(address.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  if (host == "localhost") host = "127.0.0.1";
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &out->sin_addr) != 1) return false;
  // Loopback only.
  return (ntohl(out->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

std::string FromAddress(const std::string& message) {
  // The header block ends at the first empty line.
  size_t pos = 0;
  while (pos < message.size()) {
    size_t eol = message.find('\n', pos);
    if (eol == std::string::npos) eol = message.size();
    std::string line = message.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // May lie one past the end when the last line has no newline; both loops test against size()
    // before reading, so they simply stop.
    size_t next = eol + 1;
    // Folded continuation lines.
    while (next < message.size() && (message[next] == ' ' || message[next] == '\t')) {
      size_t e = message.find('\n', next);
      if (e == std::string::npos) e = message.size();
      std::string more = message.substr(next, e - next);
      if (!more.empty() && more.back() == '\r') more.pop_back();
      line += more;
      next = e + 1;
    }
    // The size test passes over a bare "From:" with nothing after it, and the search goes on to
    // later headers.
    if (line.size() > 5 && Lower(line.substr(0, 5)) == "from:") {
      std::string v = line.substr(5);
      size_t lt = v.find('<');
      // Searched from the "<" onwards, so a stray ">" in the display name before it cannot end the
      // address.
      size_t gt = lt == std::string::npos ? std::string::npos : v.find('>', lt);
      if (lt != std::string::npos && gt != std::string::npos) return Lower(Trim(v.substr(lt + 1, gt - lt - 1)));
      // A bare address: the token holding "@".
      v = Trim(v);
      size_t at = v.find('@');
      if (at == std::string::npos) return Lower(v);
      size_t b = v.find_last_of(" \t", at);
      size_t e = v.find_first_of(" \t(", at);
      b = b == std::string::npos ? 0 : b + 1;
      return Lower(v.substr(b, e == std::string::npos ? std::string::npos : e - b));
    }
    pos = next;
  }
  return std::string();
}

int ListDecision(const std::string& list, const std::string& from) {
  if (from.empty()) return -1;
  const std::string addr = Lower(from);
  const size_t at = addr.find('@');
  const std::string domain = at == std::string::npos ? std::string() : addr.substr(at + 1);
  bool black = false, white = false;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t e = list.find_first_of("\r\n", pos);
    if (e == std::string::npos) e = list.size();
    std::string line = list.substr(pos, e - pos);
    // With CRLF line ends the "\n" then yields an empty line, which the length test below drops.
    pos = e + 1;
    if (line.size() < 2 || (line[0] != '-' && line[0] != '+')) continue;
    // The entry is taken as the console stores it: not trimmed, compared without ASCII case.
    std::string entry = Lower(line.substr(1));
    // "*@example.org" becomes "@example.org", so both spellings of a domain entry share one
    // comparison.
    if (entry.compare(0, 2, "*@") == 0) entry.erase(0, 1);
    // The length test keeps a lone "@" from matching an address without a domain, whose domain is
    // empty too.
    bool match = entry == addr || (entry.size() > 1 && entry[0] == '@' && entry.substr(1) == domain);
    if (!match) continue;
    (line[0] == '+' ? white : black) = true;
  }
  if (white) return 0;
  if (black) return 1;
  return -1;
}

SpamChecker::SpamChecker(std::string address, int timeout_ms)
    : address_(std::move(address)), timeout_ms_(timeout_ms) {}

bool SpamChecker::Exchange(const std::string& request, std::string* answer) const {
  sockaddr_in a{};
  if (!ParseAddress(address_, &a)) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  using Clock = std::chrono::steady_clock;
  // One deadline covers sending and receiving together, so a peer that trickles bytes cannot renew
  // the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative time-out as waiting for ever.
    return ms < 0 ? 0 : static_cast<int>(ms);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left()) <= 0) {
      ::close(fd);
      return false;
    }
    // May take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  answer->clear();
  char buf[16384];
  for (;;) {
    int wait = left();
    if (wait == 0) break;  // an answer without end is cut at the time limit
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    // Time-out, error and end of stream all keep what has arrived so far; the callers judge
    // whether it is usable.
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer->append(buf, static_cast<size_t>(n));
    if (answer->size() > kMaxAnswer) break;  // nor does an endless one fill memory
  }
  ::close(fd);
  return !answer->empty();
}

bool SpamChecker::Version(std::string* text) const {
  std::string answer;
  if (!Exchange("PING SPAMC/1.5\r\n\r\n", &answer)) return false;
  size_t eol = answer.find("\r\n");
  std::string line = answer.substr(0, eol);
  // "SPAMD/1.5 0 PONG"
  if (line.compare(0, 6, "SPAMD/") != 0 || line.find(" 0 ") == std::string::npos) return false;
  *text = "spamd " + line.substr(0, line.find(' '));
  return true;
}

SpamVerdict SpamChecker::Check(const std::string& list, const std::string& message) const {
  SpamVerdict v;
  int decision = ListDecision(list, FromAddress(message));
  if (decision >= 0) {
    v.verdict = decision;
    v.score = decision ? 10000 : 0;
    v.details = decision ? "BLACK_LIST" : "WHITE_LIST";
    return v;
  }
  // Tested after the list, so an oversized message can still get a list verdict.
  if (message.size() > kMaxMessage) return v;
  std::string request = "SYMBOLS SPAMC/1.5\r\nContent-length: " + std::to_string(message.size()) + "\r\n\r\n";
  request += message;
  std::string answer;
  if (!Exchange(request, &answer)) return v;
  size_t eol = answer.find("\r\n");
  if (eol == std::string::npos) return v;
  std::string status = answer.substr(0, eol);
  if (status.compare(0, 6, "SPAMD/") != 0) return v;
  size_t sp = status.find(' ');
  // The number after the first blank is spamd's result code: "SPAMD/1.0 76 Bad header line" gives
  // 76 and no verdict.
  if (sp == std::string::npos || std::atoi(status.c_str() + sp + 1) != 0) return v;
  size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return v;
  std::string headers = answer.substr(eol + 2, head_end - eol - 2);
  bool have = false;
  size_t pos = 0;
  while (pos <= headers.size()) {
    size_t e = headers.find("\r\n", pos);
    if (e == std::string::npos) e = headers.size();
    std::string h = headers.substr(pos, e - pos);
    pos = e + 2;
    if (Lower(h.substr(0, 5)) != "spam:") continue;
    // "Spam: True ; 1000.0 / 5.0"
    std::string val = Trim(h.substr(5));
    size_t semi = val.find(';');
    if (semi == std::string::npos) return v;
    std::string flag = Lower(Trim(val.substr(0, semi)));
    char* end = nullptr;
    std::string num = Trim(val.substr(semi + 1));
    // strtod stops at the blank before "/", so the threshold is ignored and the flag alone sets
    // the verdict.
    double score = std::strtod(num.c_str(), &end);
    // The bound keeps the scaled score within int32_t: 2e7 x 100 is 2,000,000,000, below
    // 2,147,483,647.
    if (end == num.c_str() || !std::isfinite(score) || std::fabs(score) > 2e7) return v;
    v.verdict = (flag == "true" || flag == "yes") ? 1 : 0;
    v.score = static_cast<int32_t>(std::lround(score * 100.0));
    have = true;
  }
  if (!have) {
    v.verdict = -1;
    return v;
  }
  v.details = Trim(answer.substr(head_end + 4));
  return v;
}

}  // namespace vexlor_engine
