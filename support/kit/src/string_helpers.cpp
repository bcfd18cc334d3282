/*
 * Converts text between narrow bytes and 16-bit units, and splits strings. The two facets do the
 * conversion work, one with its own UTF-8 arithmetic and the other through iconv. The locale
 * functions install a facet in a copy of the global locale, and ConvertToNarrow and ConvertToWide
 * fetch it from there and call it in a loop. That loop depends on the facet's result code and on
 * how far its next pointers moved: it grows the buffer, substitutes a bad unit or byte, or drops
 * an incomplete tail. The facets keep nothing between calls, so an unfinished sequence has to be
 * passed again from its start.
 */
#include "support/string_helpers.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "win/iconv_converter.h"

namespace QVN {
namespace StringHelpers {

namespace {

// Continuation bytes after a lead byte, or -1 for a byte that cannot lead.
int ContinuationCount(unsigned char lead) {
  // The tests run upwards, so each one needs only its upper bound. Bytes 0x80 to 0xBF are
  // continuation bytes and cannot lead, nor can 0xFE and 0xFF. Lead bytes of five- and six-byte
  // sequences are accepted.
  if (lead < 0x80) return 0;
  if (lead < 0xC0) return -1;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  if (lead < 0xFE) return 5;
  return -1;
}

// Marker bits to subtract from a lead byte, indexed by its number of continuation bytes. For 0xE2
// the count is 2, and 0xE2 - 0xE0 leaves the payload 2.
const unsigned kLeadOffset[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

}  // namespace

wide_codecvt::result utf8_codecvt_facet::do_out(state_type&, const intern_type* from,
                                                 const intern_type* from_end,
                                                 const intern_type*& from_next, extern_type* to,
                                                 extern_type* to_end,
                                                 extern_type*& to_next) const {
  while (from != from_end) {
    unsigned u = static_cast<std::uint16_t>(*from);
    unsigned char bytes[3];
    int n;
    // Each continuation byte carries six bits, so two bytes reach 0x7FF and three cover the rest
    // of the 16-bit range. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
    if (u < 0x80) {
      bytes[0] = static_cast<unsigned char>(u);
      n = 1;
    } else if (u < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 + (u >> 6));
      bytes[1] = static_cast<unsigned char>(0x80 + (u & 0x3F));
      n = 2;
    } else {
      bytes[0] = static_cast<unsigned char>(0xE0 + (u >> 12));
      bytes[1] = static_cast<unsigned char>(0x80 + ((u >> 6) & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 + (u & 0x3F));
      n = 3;
    }
    if (to_end - to < n) {
      // No room for the whole sequence: keep none of it.
      from_next = from;
      to_next = to;
      return partial;
    }
    for (int i = 0; i < n; ++i) *to++ = static_cast<char>(bytes[i]);
    ++from;
  }
  from_next = from;
  to_next = to;
  return ok;
}

wide_codecvt::result utf8_codecvt_facet::do_in(state_type&, const extern_type* from,
                                                const extern_type* from_end,
                                                const extern_type*& from_next, intern_type* to,
                                                intern_type* to_end, intern_type*& to_next) const {
  while (from != from_end && to != to_end) {
    // Remembered so that a sequence cut off by the end of the input can be handed back whole.
    const extern_type* lead = from;
    int cont = ContinuationCount(static_cast<unsigned char>(*from));
    // This test must come before the table lookup below, which a count of -1 would index out of
    // bounds.
    if (cont < 0) {
      from_next = from;
      to_next = to;
      return error;
    }
    // The bytes E2 82 AC start with 2, then give 2 * 64 + 2 = 0x82, then 0x82 * 64 + 0x2C =
    // 0x20AC.
    std::uint32_t value = static_cast<unsigned char>(*from++) - kLeadOffset[cont];
    int i = 0;
    while (i != cont && from != from_end) {
      unsigned char c = static_cast<unsigned char>(*from);
      if (c < 0x80 || c > 0xBF) {
        // The next pointer is left on the byte that broke the sequence, not on its lead, and
        // nothing is written for the bytes already read. ConvertToWide resumes one byte after this
        // position.
        from_next = from;
        to_next = to;
        return error;
      }
      value = value * 64 + (c - 0x80);
      ++from;
      ++i;
    }
    if (i != cont) {
      // The input ends inside the sequence.
      from_next = lead;
      to_next = to;
      return partial;
    }
    *to++ = static_cast<char16_t>(value & 0xFFFF);
  }
  from_next = from;
  to_next = to;
  // Input can be left over here only because the output is full.
  return from == from_end ? ok : partial;
}

wide_codecvt::result utf8_codecvt_facet::do_unshift(state_type&, extern_type* to, extern_type*,
                                                     extern_type*& to_next) const {
  to_next = to;
  return ok;
}

int utf8_codecvt_facet::do_length(state_type&, const extern_type* from,
                                  const extern_type* from_end, std::size_t max) const {
  const extern_type* p = from;
  std::size_t chars = 0;
  while (p != from_end && chars < max) {
    int cont = ContinuationCount(static_cast<unsigned char>(*p));
    // Only lead bytes are examined: one that cannot lead counts as a character of one byte, and
    // continuation bytes are skipped unchecked. A sequence that runs past the end is not counted.
    std::ptrdiff_t len = cont < 0 ? 1 : cont + 1;
    if (from_end - p < len) break;
    p += len;
    ++chars;
  }
  return static_cast<int>(p - from);
}

// ---------------------------------------------------------------------------

using vxl::IconvConverter;

codepage_codecvt_facet::codepage_codecvt_facet(const std::string& charset, std::size_t refs)
    : wide_codecvt(refs), charset_(charset) {
  // The converter takes the target charset first and the source second. This one is opened only to
  // reject an unknown name at construction; the conversions open their own on every call, so no
  // iconv state is shared between calls.
  IconvConverter probe(charset_.c_str(), IconvConverter::WideCharset());
  if (!probe.ok()) throw std::runtime_error("Unknown code page: " + charset);
}

wide_codecvt::result codepage_codecvt_facet::do_out(state_type&, const intern_type* from,
                                                     const intern_type* from_end,
                                                     const intern_type*& from_next,
                                                     extern_type* to, extern_type* to_end,
                                                     extern_type*& to_next) const {
  IconvConverter cd(charset_.c_str(), IconvConverter::WideCharset());
  // Set before anything can fail, so that an early error return reports no progress.
  from_next = from;
  to_next = to;
  if (!cd.ok()) return error;
  const char* in = reinterpret_cast<const char*>(from);
  // iconv counts in bytes while the facet interface counts in units, hence the scaling here and
  // the pointer casts around Step.
  std::size_t in_left = static_cast<std::size_t>(from_end - from) * sizeof(intern_type);
  char* out = to;
  std::size_t out_left = static_cast<std::size_t>(to_end - to);
  int err = cd.Step(&in, &in_left, &out, &out_left);
  // Progress is reported for failures too, because the caller keeps the output made so far and
  // continues from the point where the conversion stopped.
  from_next = reinterpret_cast<const intern_type*>(in);
  to_next = out;
  if (err == 0) {
    // Flush any shift state.
    int f = cd.Finish(&out, &out_left);
    to_next = out;
    if (f != 0) return partial;
    return ok;
  }
  if (err == E2BIG) return partial;
  return error;  // EILSEQ, or a lone surrogate at the end (EINVAL)
}

wide_codecvt::result codepage_codecvt_facet::do_in(state_type&, const extern_type* from,
                                                    const extern_type* from_end,
                                                    const extern_type*& from_next,
                                                    intern_type* to, intern_type* to_end,
                                                    intern_type*& to_next) const {
  IconvConverter cd(IconvConverter::WideCharset(), charset_.c_str());
  from_next = from;
  to_next = to;
  if (!cd.ok()) return error;
  const char* in = from;
  std::size_t in_left = static_cast<std::size_t>(from_end - from);
  char* out = reinterpret_cast<char*>(to);
  std::size_t out_left = static_cast<std::size_t>(to_end - to) * sizeof(intern_type);
  int err = cd.Step(&in, &in_left, &out, &out_left);
  from_next = in;
  to_next = reinterpret_cast<intern_type*>(out);
  if (err == 0) return ok;
  // Either the output is full (E2BIG) or the input ends inside a character (EINVAL). ConvertToWide
  // tells the two apart by the room left in its buffer.
  if (err == E2BIG || err == EINVAL) return partial;
  return error;
}

wide_codecvt::result codepage_codecvt_facet::do_unshift(state_type&, extern_type* to,
                                                         extern_type*,
                                                         extern_type*& to_next) const {
  to_next = to;
  return ok;
}

int codepage_codecvt_facet::do_length(state_type& state, const extern_type* from,
                                      const extern_type* from_end, std::size_t max) const {
  // Decode into a scratch buffer of max units and report the bytes used.
  std::u16string scratch(max, u'\0');
  const extern_type* next = from;
  intern_type* to_next = &scratch[0];
  if (max == 0) return 0;
  // The result code is not needed: decoding stops at max units, at an invalid byte or at an
  // incomplete tail, and next marks that place in each case.
  do_in(state, from, from_end, next, &scratch[0], &scratch[0] + max, to_next);
  return static_cast<int>(next - from);
}

// ---------------------------------------------------------------------------

std::locale GetUtf8Locale() { return std::locale(std::locale(), new utf8_codecvt_facet()); }

std::locale GetCodePageLocale(const std::string& charset) {
  // The facet is created with a reference count of zero, so the locale owns it and deletes it with
  // the last locale using it. It is installed under the id inherited from wide_codecvt, which is
  // how use_facet finds it in the conversion functions.
  return std::locale(std::locale(), new codepage_codecvt_facet(charset));
}

std::string ConvertToNarrow(const std::u16string& wide, const std::locale& loc, char replacement) {
  if (wide.empty()) return std::string();
  const wide_codecvt& facet = std::use_facet<wide_codecvt>(loc);
  // max_length is the most bytes one unit is expected to need. It sets the first buffer size and,
  // further down, the amount of free room below which a partial result is blamed on the buffer.
  std::size_t max_len = facet.max_length() > 0 ? static_cast<std::size_t>(facet.max_length()) : 1;
  std::string buf(max_len * wide.size(), '\0');
  std::size_t len = 0;
  std::mbstate_t state{};
  const char16_t* from = wide.data();
  const char16_t* const end = wide.data() + wide.size();
  while (from != end) {
    const char16_t* from_next = from;
    char* to_next = &buf[0] + len;
    auto r = facet.out(state, from, end, from_next, &buf[0] + len, &buf[0] + buf.size(), to_next);
    std::size_t written = static_cast<std::size_t>(to_next - (&buf[0] + len));
    len += written;
    if (r == wide_codecvt::ok) {
      // Success without any progress would repeat forever, so it ends the loop.
      if (from_next == from && written == 0) break;
      from = from_next;
    } else if (r == wide_codecvt::partial) {
      bool stuck = from_next == from && written == 0;
      // Room is checked before stuck, so the facet gets another try with a larger buffer before
      // the tail is given up.
      if (buf.size() - len < max_len) {
        buf.resize(buf.size() * 2, '\0');
      } else if (stuck) {
        break;  // an incomplete tail the facet cannot finish: dropped
      }
      from = from_next;
    } else if (r == wide_codecvt::error) {
      if (len >= buf.size()) buf.resize(buf.size() * 2, '\0');
      buf[len++] = replacement;
      // The facet leaves from_next on the unit it could not encode; stepping over it guarantees
      // progress.
      from = from_next + 1;
    } else {
      // A facet that needs no conversion: units below 256 pass as bytes.
      for (; from != end; ++from) {
        if (len >= buf.size()) buf.resize(buf.size() * 2, '\0');
        buf[len++] = *from < 0x100 ? static_cast<char>(*from) : replacement;
      }
    }
  }
  buf.resize(len);
  return buf;
}

std::u16string ConvertToWide(const std::string& narrow, const std::locale& loc) {
  if (narrow.empty()) return std::u16string();
  const wide_codecvt& facet = std::use_facet<wide_codecvt>(loc);
  // One unit per input byte is enough for UTF-8, where a character takes at least one byte and
  // yields one unit.
  std::u16string buf(narrow.size(), u'\0');
  std::size_t len = 0;
  std::mbstate_t state{};
  const char* from = narrow.data();
  const char* const end = narrow.data() + narrow.size();
  while (from != end) {
    const char* from_next = from;
    char16_t* to_next = &buf[0] + len;
    auto r = facet.in(state, from, end, from_next, &buf[0] + len, &buf[0] + buf.size(), to_next);
    std::size_t written = static_cast<std::size_t>(to_next - (&buf[0] + len));
    len += written;
    if (r == wide_codecvt::ok) {
      if (from_next == from && written == 0) break;
      from = from_next;
    } else if (r == wide_codecvt::partial) {
      bool stuck = from_next == from && written == 0;
      // Two free units are required because a code page character may decode to a surrogate pair.
      // For the bytes 61 C3 in UTF-8 the first call writes "a" and stops at C3 with one unit free,
      // so the buffer grows from 2 to 6; the second call makes no progress despite the room, and
      // C3 is dropped.
      if (buf.size() - len < 2) {
        buf.resize(buf.size() * 2 + 2, u'\0');
      } else if (stuck) {
        break;  // the input ends inside a sequence: the incomplete tail is dropped
      }
      from = from_next;
    } else if (r == wide_codecvt::error) {
      // The invalid byte becomes one U+0000 unit (the buffer's zero fill).
      if (len >= buf.size()) buf.resize(buf.size() * 2, u'\0');
      buf[len++] = u'\0';
      from = from_next + 1;
    } else {
      // A facet that needs no conversion: each byte becomes the unit of the same value. The cast
      // to unsigned char keeps bytes from 0x80 up from being sign-extended.
      for (; from != end; ++from) {
        if (len >= buf.size()) buf.resize(buf.size() * 2, u'\0');
        buf[len++] = static_cast<unsigned char>(*from);
      }
    }
  }
  buf.resize(len);
  return buf;
}

std::size_t Split(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& tokens) {
  // An empty text adds no tokens; the vector's earlier content is then only filtered by the loop
  // at the end.
  if (!text.empty()) {
    if (!delimiters.empty()) {
      std::vector<std::string> out;
      std::size_t start = 0;
      for (;;) {
        // Splitting ",a,,b" at "," collects an empty string, "a" and "b"; the filter below drops
        // the first, and 2 is returned.
        std::size_t pos = text.find_first_of(delimiters, start);
        out.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = text.find_first_not_of(delimiters, pos);  // a run of delimiters is one
        if (start == std::string::npos) {
          out.emplace_back();
          break;
        }
      }
      // The delimiter form replaces the earlier content of the vector, whereas the form without
      // delimiters appends to it.
      tokens.swap(out);
    } else {
      // No delimiters: cut at the first NUL byte into the parts before and after it.
      std::size_t nul = text.find('\0');
      if (nul != std::string::npos) {
        tokens.push_back(text.substr(0, nul));
        tokens.push_back(text.substr(nul + 1));
      }
    }
  }
  std::vector<std::string> kept;
  kept.reserve(tokens.size());
  for (auto& t : tokens)
    if (!t.empty()) kept.push_back(std::move(t));
  tokens.swap(kept);
  return tokens.size();
}

}  // namespace StringHelpers
}  // namespace QVN
