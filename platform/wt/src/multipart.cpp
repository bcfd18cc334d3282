#include "multipart.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace Wt {
namespace detail {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Parameters of a header value ("form-data; name=\"a\"; filename=\"b\""): lower-case name
// to value, quoted strings unquoted (a backslash takes the next character literally).
void parameters(const std::string& v, size_t pos, const std::function<void(std::string, std::string)>& each) {
  while (pos < v.size()) {
    while (pos < v.size() && (v[pos] == ';' || v[pos] == ' ' || v[pos] == '\t')) ++pos;
    size_t eq = v.find_first_of("=;", pos);
    if (eq == std::string::npos || v[eq] == ';') {
      pos = eq;
      if (pos == std::string::npos) return;
      continue;
    }
    std::string name = lower(trim(v.substr(pos, eq - pos)));
    pos = eq + 1;
    while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t')) ++pos;
    std::string value;
    if (pos < v.size() && v[pos] == '"') {
      ++pos;
      while (pos < v.size() && v[pos] != '"') {
        if (v[pos] == '\\' && pos + 1 < v.size()) ++pos;
        value += v[pos++];
      }
      if (pos < v.size()) ++pos;  // closing quote
    } else {
      size_t end = v.find(';', pos);
      value = trim(v.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      pos = end == std::string::npos ? v.size() : end;
    }
    each(name, value);
  }
}

bool boundaryChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

std::string multipartBoundary(const std::string& contentType) {
  size_t semi = contentType.find(';');
  if (lower(trim(contentType.substr(0, semi))) != "multipart/form-data" || semi == std::string::npos)
    return std::string();
  std::string boundary;
  bool seen = false;
  parameters(contentType, semi + 1, [&](std::string n, std::string v) {
    if (n == "boundary" && !seen) {
      seen = true;
      boundary = v;
    }
  });
  // 1 to 70 characters of the permitted set, not ending in a blank.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), boundaryChar))
    return std::string();
  return boundary;
}

MultipartReader::MultipartReader(const std::string& boundary, Limits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

bool MultipartReader::fail(const std::string& why) {
  if (state_ != Failed) error_ = why;
  state_ = Failed;
  buf_.clear();
  buf_.shrink_to_fit();
  return false;
}

bool MultipartReader::parseHeaders(const std::string& block) {
  Part part;
  size_t pos = 0;
  bool disposition = false;
  while (pos < block.size()) {
    size_t eol = block.find("\r\n", pos);
    std::string line = block.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? block.size() : eol + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return fail("malformed part header");
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-disposition" && !disposition) {
      disposition = true;
      size_t semi = value.find(';');
      if (lower(trim(value.substr(0, semi))) != "form-data") return fail("part is not form-data");
      if (semi != std::string::npos)
        parameters(value, semi + 1, [&](std::string n, std::string v) {
          if (n == "name") part.name = v;
          else if (n == "filename") {
            part.fileName = v;
            part.isFile = true;
          }
        });
    } else if (name == "content-type") {
      part.contentType = value;
    }
  }
  if (!disposition) return fail("part without Content-Disposition");
  if (++parts_ > limits_.maxParts) return fail("too many parts");
  if (onPart && !onPart(part)) return fail("part refused");
  return true;
}

bool MultipartReader::feed(const char* data, size_t size) {
  if (state_ == Failed) return false;
  if (state_ == End) return true;
  buf_.append(data, size);
  for (;;) {
    std::string_view b(buf_);
    switch (state_) {
      case Preamble: {
        size_t at = b.find(delimiter_);
        if (at == std::string_view::npos) {
          // Keep what may be the start of the delimiter.
          if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size() + 1);
          return true;
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = AfterDelimiter;
        break;
      }
      case AfterDelimiter: {
        if (b.size() >= 2 && b.substr(0, 2) == "--") {
          state_ = End;
          buf_.clear();
          return true;
        }
        // Blanks may follow the delimiter before its line break.
        size_t n = 0;
        while (n < b.size() && (b[n] == ' ' || b[n] == '\t')) ++n;
        if (n > 256) return fail("malformed delimiter line");
        if (b.size() < n + 2) return true;
        if (b.substr(n, 2) != "\r\n") return fail("malformed delimiter line");
        buf_.erase(0, n + 2);
        state_ = Headers;
        break;
      }
      case Headers: {
        size_t end;
        size_t skip;
        if (b.size() >= 2 && b.substr(0, 2) == "\r\n") {
          end = 0;
          skip = 2;
        } else {
          end = b.find("\r\n\r\n");
          skip = 4;
        }
        if (end == std::string_view::npos) {
          if (buf_.size() > limits_.maxHeaderBytes) return fail("part header too large");
          return true;
        }
        if (end > limits_.maxHeaderBytes) return fail("part header too large");
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + skip);
        if (!parseHeaders(block)) return false;
        state_ = Data;
        break;
      }
      case Data: {
        size_t at = b.find(delimiter_);
        if (at == std::string_view::npos) {
          if (buf_.size() >= delimiter_.size()) {
            size_t give = buf_.size() - delimiter_.size() + 1;
            if (onData && !onData(buf_.data(), give)) return fail("data refused");
            buf_.erase(0, give);
          }
          return true;
        }
        if (at > 0 && onData && !onData(buf_.data(), at)) return fail("data refused");
        if (onPartEnd && !onPartEnd()) return fail("part refused");
        buf_.erase(0, at + delimiter_.size());
        state_ = AfterDelimiter;
        break;
      }
      case End:
        buf_.clear();
        return true;
      case Failed:
        return false;
    }
  }
}

bool MultipartReader::finish() {
  if (state_ == End) return true;
  if (state_ != Failed) fail("body ended before the closing delimiter");
  return false;
}

}  // namespace detail
}  // namespace Wt
