// The proxy's reading of HTTP/1.1 messages: a head's start line and fields, where a body
// ends (by length, by chunks or at the close), request framing a server behind could read
// otherwise, and the protocols an Upgrade asks for and a 101 agrees to.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace fwhost {
namespace http1 {

inline bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

inline std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// A head: the start line's three words and the header fields.
struct Head {
  std::string start, a, b, c;  // method target version, or version status reason
  std::vector<std::pair<std::string, std::string>> fields;
  std::string raw_fields;  // the header lines, each with its line end
  std::string Field(const std::string& name) const {
    for (auto& f : fields)
      if (IEquals(f.first, name)) return f.second;
    return std::string();
  }
  bool HasToken(const std::string& name, const std::string& token) const {
    for (auto& f : fields) {
      if (!IEquals(f.first, name)) continue;
      std::size_t p = 0;
      while (p <= f.second.size()) {
        std::size_t c = f.second.find(',', p);
        if (c == std::string::npos) c = f.second.size();
        if (IEquals(Trim(f.second.substr(p, c - p)), token)) return true;
        p = c + 1;
      }
    }
    return false;
  }
};

inline bool ParseHead(const std::string& text, Head* h) {
  std::size_t e = text.find("\r\n");
  if (e == std::string::npos) return false;
  h->start = text.substr(0, e);
  std::size_t s1 = h->start.find(' ');
  if (s1 == std::string::npos) return false;
  std::size_t s2 = h->start.find(' ', s1 + 1);
  h->a = h->start.substr(0, s1);
  h->b = h->start.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
  h->c = s2 == std::string::npos ? std::string() : h->start.substr(s2 + 1);
  h->raw_fields = text.substr(e + 2);
  std::size_t p = e + 2;
  while (p < text.size()) {
    std::size_t le = text.find("\r\n", p);
    if (le == std::string::npos || le == p) break;
    const std::string line = text.substr(p, le - p);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) h->fields.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    p = le + 2;
  }
  // raw_fields without the blank line that ends the head
  if (h->raw_fields.size() >= 2 && h->raw_fields.compare(h->raw_fields.size() - 2, 2, "\r\n") == 0)
    h->raw_fields.resize(h->raw_fields.size() - 2);
  return true;
}

// Where a message body ends: by length, by chunks, or at the close.
class BodyTracker {
 public:
  enum Kind { kNone, kLength, kChunked, kClose };
  void Reset(Kind k, std::uint64_t length = 0) {
    kind_ = k;
    left_ = length;
    state_ = kSize;
    line_.clear();
    done_ = k == kNone || (k == kLength && length == 0);
  }
  bool Done() const { return done_; }
  Kind kind() const { return kind_; }
  // Bytes of data that belong to the body (the rest follows it).
  std::size_t Feed(const char* d, std::size_t n) {
    if (done_) return 0;
    if (kind_ == kClose) return n;
    if (kind_ == kLength) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
      left_ -= k;
      if (left_ == 0) done_ = true;
      return k;
    }
    std::size_t i = 0;
    while (i < n && !done_) {
      if (state_ == kData) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
        i += k;
        left_ -= k;
        if (left_ == 0) state_ = kDataEnd;
        continue;
      }
      const char ch = d[i++];
      if (ch != '\n') {
        if (line_.size() < 4096) line_ += ch;
        continue;
      }
      std::string line = Trim(line_);
      line_.clear();
      if (state_ == kSize) {
        const std::size_t semi = line.find(';');
        if (semi != std::string::npos) line = Trim(line.substr(0, semi));
        char* end = nullptr;
        const unsigned long long v = std::strtoull(line.c_str(), &end, 16);
        if (line.empty() || *end || line.size() > 15) {
          kind_ = kClose;  // not chunks: the body runs to the close
          return n;
        }
        left_ = v;
        state_ = v == 0 ? kTrailer : kData;
      } else if (state_ == kDataEnd) {
        state_ = kSize;
      } else if (state_ == kTrailer) {
        if (line.empty()) done_ = true;
      }
    }
    return i;
  }

 private:
  enum State { kSize, kData, kDataEnd, kTrailer };
  Kind kind_ = kNone;
  std::uint64_t left_ = 0;
  State state_ = kSize;
  std::string line_;
  bool done_ = true;
};

// Request framing that a server behind could read otherwise than this proxy does (RFC 9112
// section 6.3) is answered 400, never forwarded: a CR or LF that does not end a line, a
// folded line, white space before a field's colon, a length beside a transfer coding,
// lengths that differ or are not numbers, a transfer coding that does not end in chunked,
// a transfer coding in an HTTP/1.0 request.
inline bool SoundRequestFraming(const std::string& text, const Head& h) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return false;
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  for (std::size_t p = text.find("\r\n") + 2, e; (e = text.find("\r\n", p)) != std::string::npos && e > p; p = e + 2) {
    const std::size_t colon = text.find(':', p);
    if (text[p] == ' ' || text[p] == '\t' || colon >= e || colon == p || text[colon - 1] == ' ' ||
        text[colon - 1] == '\t')
      return false;
  }
  std::string length, coding;
  bool has_length = false, has_coding = false;
  for (const auto& f : h.fields) {
    if (IEquals(f.first, "Content-Length")) {
      if (f.second.empty() || f.second.size() > 18 || f.second.find_first_not_of("0123456789") != std::string::npos ||
          (has_length && f.second != length))
        return false;
      has_length = true;
      length = f.second;
    } else if (IEquals(f.first, "Transfer-Encoding")) {
      has_coding = true;
      coding = f.second;
    }
  }
  if (!has_coding) return true;
  // HTTP/1.0 has no transfer codings: a server of that version reads no such body.
  if (h.c == "HTTP/1.0") return false;
  const std::size_t comma = coding.rfind(',');
  return !has_length && IEquals(Trim(comma == std::string::npos ? coding : coding.substr(comma + 1)), "chunked");
}

// The protocols of a head's Upgrade fields, in lower case.
inline std::vector<std::string> UpgradeTokens(const Head& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields) {
    if (!IEquals(f.first, "Upgrade")) continue;
    std::size_t p = 0;
    while (p <= f.second.size()) {
      std::size_t c = f.second.find(',', p);
      if (c == std::string::npos) c = f.second.size();
      std::string t = Trim(f.second.substr(p, c - p));
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (!t.empty()) out.push_back(t);
      p = c + 1;
    }
  }
  return out;
}

// A 101 switches the connection only to a protocol the request asked for (its Upgrade and
// "Connection: upgrade") and the answer names; any other 101 is an interim answer.
inline bool UpgradeAgreed(const Head& request, const Head& response) {
  if (!request.HasToken("Connection", "upgrade")) return false;
  const std::vector<std::string> asked = UpgradeTokens(request), named = UpgradeTokens(response);
  if (asked.empty() || named.empty()) return false;
  for (const std::string& p : named)
    if (std::find(asked.begin(), asked.end(), p) == asked.end()) return false;
  return true;
}

inline BodyTracker::Kind RequestBody(const Head& h, std::uint64_t* length) {
  if (h.HasToken("Transfer-Encoding", "chunked")) return BodyTracker::kChunked;
  const std::string cl = h.Field("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    *length = std::strtoull(cl.c_str(), &end, 10);
    if (*end) return BodyTracker::kClose;
    return BodyTracker::kLength;
  }
  return BodyTracker::kNone;
}

}  // namespace http1
}  // namespace fwhost
