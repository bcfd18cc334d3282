/*
 * Turns request URLs and URL list entries into wide text that can be compared: a host in lower
 * case, a path that keeps its case, and separate parameters. ParseUrl does this for the bytes of a
 * URL and ParseUrlListEntry for wide text; both pass host labels through DecodeIdnHost and undo
 * percent escapes after splitting, so an escaped separator never splits anything. Escapes first
 * become bytes, which are then read as UTF-8 or, failing that, in the ANSI code page. The
 * functions share no state and hand everything over through arguments and results.
 */
#include "urlfilter/url_parser.h"

#include <cstring>
#include <cwctype>

namespace urlf {

namespace {

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Takes an unsigned value, not a byte, so that wide units can be tested without narrowing: U+0141
// gives -1, where its low byte 0x41 would pass as "A".
int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Bytes to wide text: below 0x80 as they are, longer sequences as UTF-8. On
// the first invalid sequence the whole text is read in the ANSI code page
// instead; when that is not possible either, what was decoded stays.
std::u16string DecodeBytes(const std::string& bytes) {
  std::u16string out;
  if (AppendDecodedUtf8(out, bytes.data(), bytes.size())) return out;
  std::u16string ansi;
  if (AnsiToWide(bytes, ansi)) return ansi;
  return out;
}

// A decoded zero byte ends the decoded text.
void CutAtZero(std::string& bytes) {
  // This runs on bytes, before character decoding: "/a%00b" has become seven characters less its
  // escape, and only "/a" is kept.
  std::size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
}

bool IsWideSpace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// Folds only the text, so the prefix has to be given in lower case. The length test comes first
// because the text is bounded by its length, not by a zero.
bool StartsWithNoCase(const char16_t* text, std::size_t length, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

}  // namespace

// Changes only A to Z, in place, so the result does not depend on the locale; U+00C4 stays as it
// is.
void FoldAsciiLower(std::u16string& text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
}

// Makes one pass, so decoded output is not decoded again: "%2541" gives "%41". An escape that is
// cut short or has a bad digit, such as "%4" or "%zz", is copied as written. The result is never
// longer than the input, which is why the reserve is enough.
std::string PercentDecode(const char* begin, const char* end) {
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (const char* p = begin; p < end; ++p) {
    if (*p == '+') {
      out.push_back(' ');
    } else if (*p == '%' && end - p >= 3 && HexValue(static_cast<unsigned char>(p[1])) >= 0 &&
               HexValue(static_cast<unsigned char>(p[2])) >= 0) {
      out.push_back(static_cast<char>(HexValue(static_cast<unsigned char>(p[1])) * 16 +
                                      HexValue(static_cast<unsigned char>(p[2]))));
      // Skips the two digits; the loop's own step passes the "%".
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// Gathers neighbouring escapes and pluses into one run of bytes before decoding them, because one
// character may take several escapes: "%C3%A9" has to reach DecodeBytes whole to give U+00E9. Any
// other unit ends the run and is copied unchanged.
std::u16string PercentDecodeWide(const char16_t* begin, const char16_t* end) {
  std::u16string out;
  const char16_t* p = begin;
  while (p < end) {
    std::string run;
    while (p < end) {
      if (*p == u'+') {
        run.push_back(' ');
        ++p;
      } else if (*p == u'%' && end - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
        run.push_back(static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2])));
        p += 3;
      } else {
        break;
      }
    }
    // An empty run means p stands on an ordinary unit. Consuming it here is what moves the outer
    // loop forward.
    if (run.empty()) {
      out.push_back(*p++);
      continue;
    }
    CutAtZero(run);
    out += DecodeBytes(run);
  }
  return out;
}

// Returns the number of bytes used (1 to 6), 0 when none remain, or -1 for an invalid sequence;
// codePoint is written only on success. The old five and six byte forms are accepted. Leads 0x80
// to 0xC1, 0xFE and 0xFF are not.
int DecodeUtf8Char(std::uint32_t& codePoint, const unsigned char* bytes, std::size_t remaining,
                   unsigned char lead) {
  if (remaining < 1) return 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  int length;
  std::uint32_t value;
  // The lowest second byte allowed, which refuses overlong forms. After E0 it is 0xA0, because its
  // payload 0x20 shifted by 6 is 0x800, the first value that needs three bytes.
  unsigned char minSecond = 0x80;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) minSecond = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) minSecond = 0x90;
  } else if (lead >= 0xF8 && lead <= 0xFB) {
    length = 5;
    value = lead & 0x03u;
    if (lead == 0xF8) minSecond = 0x88;
  } else if (lead >= 0xFC && lead <= 0xFD) {
    length = 6;
    value = lead & 0x01u;
    if (lead == 0xFC) minSecond = 0x84;
  } else {
    return -1;
  }
  // Has to precede the loop, which reads up to bytes[length - 1].
  if (remaining < static_cast<std::size_t>(length)) return -1;
  for (int i = 1; i < length; ++i) {
    unsigned char b = bytes[i];
    if (b < 0x80 || b > 0xBF) return -1;
    if (i == 1 && b < minSecond) return -1;
    // Each following byte adds six bits: C3 A9 starts with 3, and 3 * 64 + 0x29 is 0xE9.
    value = (value << 6) | (b & 0x3Fu);
  }
  codePoint = value;
  return length;
}

// The buffer needs room for six bytes. Values from 0x80000000 up return -1 and leave it untouched.
int EncodeUtf8Char(unsigned char* buffer, std::uint32_t cp) {
  if (cp < 0x80) {
    buffer[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  int length;
  unsigned char marker;
  if (cp < 0x800) {
    length = 2;
    marker = 0xC0;
  } else if (cp < 0x10000) {
    length = 3;
    marker = 0xE0;
  } else if (cp < 0x200000) {
    length = 4;
    marker = 0xF0;
  } else if (cp < 0x4000000) {
    length = 5;
    marker = 0xF8;
  } else if (cp < 0x80000000u) {
    length = 6;
    marker = 0xFC;
  } else {
    return -1;
  }
  // Fills from the back, six bits at a time, until what is left fits beside the marker: 0xE9
  // stores 0xA9 in buffer[1], and the remaining 3 makes the lead 0xC3.
  for (int i = length - 1; i > 0; --i) {
    buffer[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  buffer[0] = static_cast<unsigned char>(marker | cp);
  return length;
}

// Appends without clearing out. On false, the characters before the bad sequence stay in out,
// which DecodeBytes relies on for its last resort.
bool AppendDecodedUtf8(std::u16string& out, const char* text, std::size_t length) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char16_t>(p[i]));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    int n = DecodeUtf8Char(cp, p + i, length - i, p[i]);
    if (n < 1) return false;
    out.push_back(static_cast<char16_t>(cp & 0xFFFFu));
    i += static_cast<std::size_t>(n);
  }
  return true;
}

void AppendEncodedUtf8(std::string& out, const std::u16string& text) {
  unsigned char buf[6];
  for (char16_t c : text) {
    // A char16_t is at most 0xFFFF, so n is 1 to 3 and the failure value cannot reach the cast
    // below.
    int n = EncodeUtf8Char(buf, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

std::u16string CodePointsToUtf16(const std::uint32_t* cps, std::size_t count) {
  std::u16string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = cps[i];
    if (v <= 0xFFFF) {
      out.push_back(static_cast<char16_t>(v));
    } else {
      // For 0x1F600 the difference is 0xF600; its upper bits give 0xD83D here and the low ten bits
      // give 0xDE00 on the next line.
      out.push_back(static_cast<char16_t>(0xD800 + (((v - 0x10000) >> 10) & 0x3FF)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

namespace {

// The parameter values standard Punycode fixes; with others, registered names would decode to
// different text.
const std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700,
                    kInitialBias = 72, kInitialN = 128;
const std::uint32_t kMaxInt = 0xFFFFFFFFu;

std::uint32_t DecodeDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26u;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  // One more than the largest digit, 35, so the caller recognises a bad character by digit >=
  // kBase.
  return kBase;
}

// Works out the bias for the next number from the size of the last one. The first delta is damped
// by 700 rather than halved: delta 745 with 6 points becomes 1, and 36 * 1 / 39 gives a bias of 0.
std::uint32_t Adapt(std::uint32_t delta, std::uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta >> 1;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

// Expects a label without its "xn--". On entry *outputLength is the capacity of output; it becomes
// the number of code points only on success, while output may be partly filled after a failure.
int PunycodeDecode(std::size_t inputLength, const char* input, std::size_t* outputLength,
                   std::uint32_t* output) {
  const unsigned char* in8 = reinterpret_cast<const unsigned char*>(input);
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  std::size_t out = 0, maxOut = *outputLength, b = 0;
  // The last hyphen ends the literal characters, so earlier hyphens belong to them. Without one, b
  // stays 0 and the whole input is read as digits.
  for (std::size_t j = 0; j < inputLength; ++j)
    if (in8[j] == '-') b = j;
  if (b > maxOut) return punycode_big_output;
  for (std::size_t j = 0; j < b; ++j) {
    if (in8[j] >= 0x80) return punycode_bad_input;
    output[out++] = in8[j];
  }
  for (std::size_t in = b > 0 ? b + 1 : 0; in < inputLength; ++out) {
    std::uint32_t oldi = i, w = 1;
    // Reads one number of variable length, least significant digit first; a digit below the
    // threshold t ends it. In "bcher-kva" the digits are 10, 21 and 0 with weights 1, 35 and 1225,
    // so i becomes 10 + 21 * 35 = 745.
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= inputLength) return punycode_bad_input;
      std::uint32_t digit = DecodeDigit(in8[in++]);
      if (digit >= kBase) return punycode_bad_input;
      // Tested by division before the sum is formed, so that i cannot wrap; the test on w below
      // guards the product in the same way.
      if (digit > (kMaxInt - i) / w) return punycode_overflow;
      i += digit * w;
      std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return punycode_overflow;
      w *= kBase - t;
    }
    // The new character can go in any of out + 1 places, so i holds both code point and position.
    // For 745 and 6 points, n grows by 124 to 252 (U+00FC) and the position is 1, which turns
    // "bcher" into "bücher".
    std::uint32_t points = static_cast<std::uint32_t>(out + 1);
    bias = Adapt(i - oldi, points, oldi == 0);
    if (i / points > kMaxInt - n) return punycode_overflow;
    n += i / points;
    i %= points;
    if (out >= maxOut) return punycode_big_output;
    std::memmove(output + i + 1, output + i, (out - i) * sizeof *output);
    // Stepping past the inserted character makes the next number count from the place after it.
    output[i++] = n;
  }
  *outputLength = out;
  return punycode_success;
}

// Works label by label, and a label that does not decode stays as written. Empty labels keep their
// dots, so "a.b." still ends in a dot and differs from "a.b".
std::u16string DecodeIdnHost(const char* host, std::size_t length) {
  std::u16string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < length && host[end] != '.') ++end;
    const char* label = host + start;
    std::size_t labelLength = end - start;
    bool decoded = false;
    if (labelLength >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
        label[2] == '-' && label[3] == '-') {
      // 63 is the longest DNS label. A result with more code points fails as punycode_big_output,
      // and the label is then copied as written.
      std::uint32_t cps[63];
      std::size_t count = 63;
      if (PunycodeDecode(labelLength - 4, label + 4, &count, cps) == punycode_success) {
        out += CodePointsToUtf16(cps, count);
        decoded = true;
      }
    }
    if (!decoded)
      for (std::size_t k = 0; k < labelLength; ++k)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(label[k])));
    if (end >= length) break;
    out.push_back(u'.');
    start = end + 1;
  }
  return out;
}

// Reports no failure: whatever is absent stays empty, except the path. Without a scheme the text
// starts with the authority, so "a.b/c" gives host "a.b" and path "/c".
void ParseUrl(const char* url, UrlParts& parts) {
  parts = UrlParts();
  const char* p = url;
  const char* const end = url + std::strlen(url);

  // Scheme: a letter, a run of letters, digits, "+", "-" or ".", then "://".
  if (p < end && IsAsciiLetter(static_cast<unsigned char>(*p))) {
    const char* q = p + 1;
    while (q < end && (IsAsciiLetter(static_cast<unsigned char>(*q)) || IsAsciiDigit(static_cast<unsigned char>(*q)) ||
                       *q == '+' || *q == '-' || *q == '.'))
      ++q;
    // p moves only when "://" follows, so in "host:80/x" the leading word is left to be read as
    // the host.
    if (end - q >= 3 && q[0] == ':' && q[1] == '/' && q[2] == '/') {
      parts.scheme.assign(p, q);
      p = q + 3;
    }
  }

  // Authority: up to the first "/" or "?".
  const char* authorityEnd = p;
  while (authorityEnd < end && *authorityEnd != '/' && *authorityEnd != '?') ++authorityEnd;
  const char* hostBegin = p;
  for (const char* q = p; q < authorityEnd; ++q) {
    if (*q == '@') {
      parts.userInfo = PercentDecode(p, q);
      hostBegin = q + 1;
      break;
    }
  }
  const char* colon = nullptr;
  const char* searchFrom = hostBegin;
  // A bracketed address contains colons of its own, so the port is looked for only after "]". If
  // "]" is missing, searchFrom stays null and the whole rest of the authority is the host.
  if (hostBegin < authorityEnd && *hostBegin == '[') {
    searchFrom = nullptr;
    for (const char* q = hostBegin; q < authorityEnd; ++q)
      if (*q == ']') {
        searchFrom = q + 1;
        break;
      }
  }
  if (searchFrom)
    for (const char* q = searchFrom; q < authorityEnd; ++q)
      if (*q == ':') {
        colon = q;
        break;
      }
  const char* hostEnd = colon ? colon : authorityEnd;
  if (colon) parts.port.assign(colon + 1, authorityEnd);
  // Keeps the host as it stood in the URL; only parts.host is decoded and folded.
  parts.hostWritten.assign(hostBegin, hostEnd);
  parts.host = DecodeIdnHost(parts.hostWritten.data(), parts.hostWritten.size());
  FoldAsciiLower(parts.host);

  // Path.
  p = authorityEnd;
  if (p < end && *p == '/') {
    const char* pathEnd = p;
    while (pathEnd < end && *pathEnd != '?') ++pathEnd;
    // The whole path becomes bytes before any character is read, so a UTF-8 sequence may be part
    // escaped and part literal.
    std::string decoded = PercentDecode(p, pathEnd);
    CutAtZero(decoded);
    parts.path = DecodeBytes(decoded);
    p = pathEnd;
  } else {
    parts.path = u"/";
  }

  // Query.
  if (p < end && *p == '?') {
    ++p;
    while (p < end) {
      const char* pieceEnd = p;
      while (pieceEnd < end && *pieceEnd != '&') ++pieceEnd;
      // Splitting on "&" comes before decoding, so "%26" stays inside its parameter. Empty pieces
      // between separators are kept: "a&&b" gives three.
      std::string decoded = PercentDecode(p, pieceEnd);
      CutAtZero(decoded);
      parts.parameters.push_back(DecodeBytes(decoded));
      if (pieceEnd >= end) break;
      p = pieceEnd + 1;  // a "&" at the very end adds no empty piece
    }
  }
}

// Returns true for an entry with a host, and false for a plain substring, which is then in
// hostPath with no parameters. The entry must end in a zero unit.
bool ParseUrlListEntry(const char16_t* entry, std::u16string& hostPath,
                       std::vector<std::u16string>& parameters) {
  hostPath.clear();
  parameters.clear();
  const char16_t* begin = entry;
  const char16_t* end = entry;
  while (*end) ++end;
  while (begin < end && IsWideSpace(*begin)) ++begin;
  while (end > begin && IsWideSpace(end[-1])) --end;

  const char16_t* p = begin;
  std::size_t length = static_cast<std::size_t>(end - begin);
  if (StartsWithNoCase(p, length, "ftp://"))
    p += 6;
  else if (StartsWithNoCase(p, length, "http://"))
    p += 7;
  else if (StartsWithNoCase(p, length, "https://"))
    p += 8;

  const char16_t* hostBegin = p;
  const char16_t* searchFrom = p;
  bool bracketed = p < end && *p == u'[';
  if (bracketed) {
    searchFrom = end;
    for (const char16_t* q = p; q < end; ++q)
      if (*q == u']') {
        searchFrom = q + 1;
        break;
      }
  }
  const char16_t* hostEnd = searchFrom;
  while (hostEnd < end && *hostEnd != u'#' && *hostEnd != u'/' && *hostEnd != u':' && *hostEnd != u'?') ++hostEnd;

  // Only a dot in the host part counts, so "intranet/x.html" is a substring while "a.b/x" is a
  // host with a path. A bracketed address needs no dot.
  if (!bracketed) {
    bool dot = false;
    for (const char16_t* q = hostBegin; q < hostEnd; ++q)
      if (*q == u'.') dot = true;
    if (!dot) {
      // Decodes from begin, not p, so a substring entry keeps a scheme it was written with.
      hostPath = PercentDecodeWide(begin, end);
      return false;
    }
  }

  p = hostEnd;
  // The port is skipped and not kept: "a.b:8080/x" gives "a.b/x".
  if (p < end && *p == u':')
    while (p < end && *p != u'#' && *p != u'/' && *p != u'?') ++p;
  const char16_t* pathBegin = p;
  while (p < end && *p != u'?' && *p != u'#') ++p;
  const char16_t* pathEnd = p;
  const char16_t* queryBegin = nullptr;
  const char16_t* queryEnd = nullptr;
  if (p < end && *p == u'?') {
    queryBegin = p + 1;
    queryEnd = queryBegin;
    while (queryEnd < end && *queryEnd != u'#') ++queryEnd;
  }

  std::u16string host;
  if (bracketed) {
    host.assign(hostBegin, hostEnd);
  } else {
    const char16_t* labelBegin = hostBegin;
    for (;;) {
      const char16_t* labelEnd = labelBegin;
      while (labelEnd < hostEnd && *labelEnd != u'.') ++labelEnd;
      // Only labels whose units all fit in a byte can go through DecodeIdnHost; a label with a
      // wider unit is already in wide form and is copied.
      bool narrow = true;
      for (const char16_t* q = labelBegin; q < labelEnd; ++q)
        if (*q >= 0x100) narrow = false;
      if (narrow) {
        std::string bytes;
        for (const char16_t* q = labelBegin; q < labelEnd; ++q) bytes.push_back(static_cast<char>(*q));
        host += DecodeIdnHost(bytes.data(), bytes.size());
      } else {
        host.append(labelBegin, labelEnd);
      }
      if (labelEnd >= hostEnd) break;
      host.push_back(u'.');
      labelBegin = labelEnd + 1;
    }
  }
  // Folded before the path is appended, since the path has to keep its case.
  FoldAsciiLower(host);
  hostPath = host + PercentDecodeWide(pathBegin, pathEnd);

  if (queryBegin) {
    const char16_t* q = queryBegin;
    while (q <= queryEnd) {
      const char16_t* pieceEnd = q;
      while (pieceEnd < queryEnd && *pieceEnd != u'&') ++pieceEnd;
      // Empty pieces are dropped here, so "x=1&&y=2&" gives two parameters and a bare "?" none.
      if (pieceEnd > q) parameters.push_back(PercentDecodeWide(q, pieceEnd));
      if (pieceEnd >= queryEnd) break;
      q = pieceEnd + 1;
    }
  }
  return true;
}

}  // namespace urlf
