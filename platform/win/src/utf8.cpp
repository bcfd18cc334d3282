// UTF-8 <-> UTF-16 (see win/utf8.h).
#include "win/utf8.h"

namespace vxl {
namespace {

// Appends `s` as UTF-8; a lone surrogate becomes U+FFFD (EF BF BD), or stops the
// conversion with false when `strict`.
bool Encode(std::u16string_view s, std::string* out, bool strict) {
  out->reserve(out->size() + s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (strict) return false;
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Appends the UTF-16 of `s`. Only the shortest form of a scalar value is read: overlong
// forms, surrogates and values past U+10FFFF never decode. A lead byte and the
// continuation bytes that fit it so far become one U+FFFD (or stop the conversion with
// false when `strict`); the byte that does not fit starts afresh.
bool Decode(std::string_view s, std::u16string* out, bool strict) {
  out->reserve(out->size() + s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out->push_back(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    size_t len;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;         // below: overlong
      else if (b == 0xED) hi = 0x9F;    // above: surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;         // below: overlong
      else if (b == 0xF4) hi = 0x8F;    // above: past U+10FFFF
    } else {
      if (strict) return false;  // C0, C1, F5-FF and a stray continuation byte
      out->push_back(char16_t(0xFFFD));
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const unsigned char n = static_cast<unsigned char>(s[i + k]);
      if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) break;
      c = (c << 6) | (n & 0x3F);
    }
    if (k < len) {
      if (strict) return false;
      out->push_back(char16_t(0xFFFD));
      i += k;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  Encode(s, &out, false);
  return out;
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  Decode(s, &out, false);
  return out;
}

bool FromUtf8Checked(std::string_view s, std::u16string* out) { return Decode(s, out, true); }

bool ToUtf8Checked(std::u16string_view s, std::string* out) { return Encode(s, out, true); }

}  // namespace vxl
