/*
 * Converts mail text between raw bytes, wide text and its transfer codings, and finds the encoded
 * files inside a text. Header decoding reads one encoded word at a time, decodes its payload to
 * raw bytes and only then converts these from the word's charset; encoding goes the other way,
 * cutting the text into chunks that each fit one word. The block finders report offsets into the
 * caller's text and move its position on, and separate decoders turn the reported range into
 * bytes. Apart from the Q decoder, the only state kept between calls is constant lookup tables.
 */
#include "mail/charset.h"

#include <cstring>
#include <algorithm>
#include <array>
#include <vector>

#include "text_util.h"
#include "win/codepage.h"

namespace RodOdeda {

namespace {

// Names and pages both occur more than once, so the order of rows decides the answer.
// "iso-2022-jp" stands at 50220 and 50222 and reads as 50220; "euc-jp" stands at 20932 and 51932
// and reads as 20932. A row put in front of its namesake changes how existing mail is decoded.
const CharsetRow kCharsets[] = {
    {"ibm037", 37}, {"ibm437", 437}, {"ibm500", 500}, {"asmo-708", 708}, {"dos-720", 720},
    {"ibm737", 737}, {"ibm775", 775}, {"ibm850", 850}, {"ibm852", 852}, {"ibm855", 855},
    {"ibm857", 857}, {"ibm00858", 858}, {"ibm860", 860}, {"ibm861", 861}, {"dos-862", 862},
    {"ibm863", 863}, {"ibm864", 864}, {"ibm865", 865}, {"cp866", 866}, {"ibm869", 869},
    {"ibm870", 870}, {"windows-874", 874}, {"cp875", 875}, {"shift_jis", 932}, {"gb2312", 936},
    {"ks_c_5601-1987", 949}, {"big5", 950}, {"ibm1026", 1026}, {"ibm01047", 1047},
    {"ibm01140", 1140}, {"ibm01141", 1141}, {"ibm01142", 1142}, {"ibm01143", 1143},
    {"ibm01144", 1144}, {"ibm01145", 1145}, {"ibm01146", 1146}, {"ibm01147", 1147},
    {"ibm01148", 1148}, {"ibm01149", 1149}, {"utf-16", 1200}, {"unicodefffe", 1201},
    {"windows-1250", 1250}, {"windows-1251", 1251}, {"windows-1252", 1252},
    {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},
    {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258}, {"johab", 1361},
    {"macintosh", 10000}, {"x-mac-japanese", 10001}, {"x-mac-chinesetrad", 10002},
    {"x-mac-korean", 10003}, {"x-mac-arabic", 10004}, {"x-mac-hebrew", 10005},
    {"x-mac-greek", 10006}, {"x-mac-cyrillic", 10007}, {"x-mac-chinesesimp", 10008},
    {"x-mac-romanian", 10010}, {"x-mac-ukrainian", 10017}, {"x-mac-thai", 10021},
    {"x-mac-ce", 10029}, {"x-mac-icelandic", 10079}, {"x-mac-turkish", 10081},
    {"x-mac-croatian", 10082}, {"utf-32", 12000}, {"utf-32be", 12001},
    {"x-chinese_cns", 20000}, {"x-cp20001", 20001}, {"x_chinese-eten", 20002},
    {"x-cp20003", 20003}, {"x-cp20004", 20004}, {"x-cp20005", 20005}, {"x-ia5", 20105},
    {"x-ia5-german", 20106}, {"x-ia5-swedish", 20107}, {"x-ia5-norwegian", 20108},
    {"us-ascii", 20127}, {"x-cp20261", 20261}, {"x-cp20269", 20269}, {"ibm273", 20273},
    {"ibm277", 20277}, {"ibm278", 20278}, {"ibm280", 20280}, {"ibm284", 20284},
    {"ibm285", 20285}, {"ibm290", 20290}, {"ibm297", 20297}, {"ibm420", 20420},
    {"ibm423", 20423}, {"ibm424", 20424}, {"x-ebcdic-koreanextended", 20833},
    {"ibm-thai", 20838}, {"koi8-r", 20866}, {"ibm871", 20871}, {"ibm880", 20880},
    {"ibm905", 20905}, {"ibm00924", 20924}, {"euc-jp", 20932}, {"x-cp20936", 20936},
    {"x-cp20949", 20949}, {"cp1025", 21025}, {"koi8-u", 21866}, {"iso-8859-1", 28591},
    {"iso-8859-2", 28592}, {"iso-8859-3", 28593}, {"iso-8859-4", 28594}, {"iso-8859-5", 28595},
    {"iso-8859-6", 28596}, {"iso-8859-7", 28597}, {"iso-8859-8", 28598}, {"iso-8859-9", 28599},
    {"iso-8859-13", 28603}, {"iso-8859-15", 28605}, {"x-europa", 29001},
    {"iso-8859-8-i", 38598}, {"iso-2022-jp", 50220}, {"csiso2022jp", 50221},
    {"iso-2022-jp", 50222}, {"iso-2022-kr", 50225}, {"x-cp50227", 50227}, {"euc-jp", 51932},
    {"euc-cn", 51936}, {"euc-kr", 51949}, {"hz-gb-2312", 52936}, {"gb18030", 54936},
    {"x-iscii-de", 57002}, {"x-iscii-be", 57003}, {"x-iscii-ta", 57004}, {"x-iscii-te", 57005},
    {"x-iscii-as", 57006}, {"x-iscii-or", 57007}, {"x-iscii-ka", 57008}, {"x-iscii-ma", 57009},
    {"x-iscii-gu", 57010}, {"x-iscii-pa", 57011}, {"utf-7", 65000}, {"utf-8", 65001},
};

constexpr std::size_t kCharsetRows = sizeof kCharsets / sizeof kCharsets[0];
static_assert(kCharsetRows == 140, "the charset table has 140 rows");

// A character's position is its six-bit value. The encoders index this string directly and
// Base64Values inverts it, so both directions follow from the one definition.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 0 to 63 for its characters and -1 for every other byte, "=" and line
// ends among them. The strict decoder fails on -1 and the tolerant one skips the byte.
struct Base64Values {
  signed char v[256];
  Base64Values() {
    std::memset(v, -1, sizeof v);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};

// The table is built at the first call, so it is ready even when a static initializer elsewhere
// decodes something.
const Base64Values& Values() {
  static const Base64Values values;
  return values;
}

using Mail::text::EqualNoCase;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Base64 without line breaks ("=" padding), for encoded words.
std::string Base64Word(const std::string& bytes) {
  std::string out;
  // Four characters for each group of three bytes begun: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are regrouped into four six-bit values. "Man" (0x4D 0x61 0x6E) gives 19, 22, 5
    // and 46, which is "TWFu".
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    out += kAlphabet[((p[i + 1] & 15) << 2) | (p[i + 2] >> 6)];
    out += kAlphabet[p[i + 2] & 63];
  }
  // The bits missing from a short last group are zero, and "=" fills it to four characters: "M"
  // becomes "TQ==".
  if (bytes.size() - i == 1) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[(p[i] & 3) << 4];
    out += "==";
  } else if (bytes.size() - i == 2) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    out += kAlphabet[(p[i + 1] & 15) << 2];
    out += '=';
  }
  return out;
}

// Strict base64 of an encoded word's payload (its length a multiple of 4): false on any
// byte outside the alphabet.
bool StrictBase64(const std::string& text, std::string* out) {
  // "=" counts as outside the alphabet, so DecodeWord repairs the padding before it calls this. On
  // failure out may already hold the groups decoded so far, and the caller must not use them.
  const Base64Values& values = Values();
  out->clear();
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = values.v[static_cast<unsigned char>(text[i + k])];
      if (v[k] < 0) return false;
    }
    out->push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    out->push_back(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)));
    out->push_back(static_cast<char>(((v[2] & 3) << 6) | v[3]));
  }
  return text.size() % 4 == 0;
}

// "=" and "?" are refused although they are printable, because text written as it is could
// otherwise be read back as an encoded word. Empty text is plain.
bool IsPlain(const std::string& bytes) {
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '?' || c == '=') return false;
  }
  return true;
}

// The end of the character that starts at i (a surrogate pair is one character).
size_t NextCharacter(const std::u16string& text, size_t i) {
  // i must be inside the text. A surrogate without its partner counts as one character, so a walk
  // over broken text still advances.
  if (text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF)
    return i + 2;
  return i + 1;
}

// Cuts the text's bytes in the code page into chunks of at most `limit` bytes that end at
// character boundaries. A character longer than the limit is a chunk of its own.
std::vector<std::string> Chunks(const std::u16string& text, UINT code_page,
                                const std::string& bytes, size_t limit) {
  std::vector<std::string> chunks;
  // For UTF-8 the bytes are cut directly and must be the UTF-8 form of the text. For any other
  // page the bytes are not read; the chunks are converted from the text again.
  if (code_page == CP_UTF8) {
    size_t start = 0;
    // The bounds test comes first so that the end of the bytes counts as a boundary. Continuation
    // bytes have the form 10xxxxxx.
    const auto continuation = [&](size_t i) {
      return i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
    };
    while (start < bytes.size()) {
      // With a limit of 45 and a two-byte character at offsets 44 and 45, end starts at 45, steps
      // back to 44, and the character opens the next chunk.
      size_t end = start + limit < bytes.size() ? start + limit : bytes.size();
      while (end > start && continuation(end)) --end;  // never cut before a continuation byte
      if (end == start) {
        end = start + 1;  // one sequence longer than the limit: a chunk of its own
        while (continuation(end)) ++end;
      }
      chunks.push_back(bytes.substr(start, end - start));
      start = end;
    }
    return chunks;
  }
  // Other pages: character by character; a chunk's characters are converted together, so
  // a stateful page writes each chunk as a whole (it starts and ends in its initial state).
  size_t start = 0, sum = 0, i = 0;
  const auto flush = [&](size_t end) {
    std::string part;
    if (!vxl::WideToCodePage(code_page, std::u16string_view(text).substr(start, end - start), &part))
      throw win32_exception(__FILE__, __LINE__);
    chunks.push_back(part);
  };
  while (i < text.size()) {
    size_t next = NextCharacter(text, i);
    std::string one;
    if (!vxl::WideToCodePage(code_page, std::u16string_view(text).substr(i, next - i), &one))
      throw win32_exception(__FILE__, __LINE__);
    // The sum adds up characters converted singly, so in a stateful page each one brings its own
    // shift sequences and the estimate errs towards shorter chunks. The test on i > start keeps a
    // character longer than the limit from producing an empty chunk in front of it.
    if (sum + one.size() > limit && i > start) {
      flush(i);
      start = i;
      sum = 0;
    }
    sum += one.size();
    i = next;
  }
  // The loop writes a chunk only when the next character does not fit, so the last one is still
  // open here. Empty text gives no chunk.
  if (start < text.size()) flush(text.size());
  return chunks;
}

// One encoded word at text[at] ("=?" charset "?" letter "?" payload "?="): its parts and
// its end. The charset holds no white space; the payload ends at the first "?=".
struct EncodedWord {
  std::string charset;
  char letter = 0;
  std::string payload;
  size_t end = 0;
};

bool ReadEncodedWord(const std::string& text, size_t at, EncodedWord* word) {
  // The caller passes the position of a "=?", hence the search two bytes on. An empty charset is
  // refused.
  size_t q1 = text.find('?', at + 2);
  if (q1 == std::string::npos || q1 == at + 2) return false;
  // A blank or "=" here means the "=?" was ordinary text. In "=?a =?utf-8?B?QQ==?=" the first
  // candidate fails on the blank, and the caller goes on to find the real word.
  for (size_t i = at + 2; i < q1; ++i)
    if (static_cast<unsigned char>(text[i]) <= 0x20 || text[i] == '=') return false;
  // Exactly one letter must stand between the two question marks. The length test keeps the index
  // inside the text.
  if (q1 + 2 >= text.size() || text[q1 + 2] != '?') return false;
  // The search starts behind the third "?", not at it. In "=?utf-8?Q?=41?=" that "?" and the "="
  // of the first escape would otherwise pass for the end of the word.
  size_t close = text.find("?=", q1 + 3);
  if (close == std::string::npos) return false;
  word->charset = text.substr(at + 2, q1 - at - 2);
  word->letter = text[q1 + 1];
  word->payload = text.substr(q1 + 3, close - q1 - 3);
  word->end = close + 2;
  return true;
}

// The raw bytes of a decoded word; false when it does not decode.
bool DecodeWord(const EncodedWord& word, std::string* raw) {
  if (word.letter == 'B' || word.letter == 'b') {
    // The repair turns padding into zero bits, so "QQ==" becomes "QQAA" and decodes to "A" and two
    // NUL bytes. WideFromCodePage cuts at the first NUL, which removes them again.
    std::string payload = word.payload;
    RepairBase64Padding(payload);
    return StrictBase64(payload, raw);
  }
  // This coding cannot fail: a broken escape stays in the output as written.
  if (word.letter == 'Q' || word.letter == 'q') {
    raw->clear();
    QDecoder decoder(*raw, QDecoder::Mode::EncodedWord);
    for (char c : word.payload) decoder.Put(c);
    decoder.Flush();
    return true;
  }
  // A word with any other letter is left in the text as written.
  return false;
}

// True for an empty range as well, so two words with nothing between them count as adjacent.
bool AllWhiteSpace(const std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
  return true;
}

}  // namespace

// The error code is read in the initializer list, before the string work below can make a call
// that replaces it.
win32_exception::win32_exception(const char* file, int line) : code_(GetLastError()) {
  message_ = "win32_exception (" + std::string(file) + ", " + std::to_string(line) +
             "). Error code " + std::to_string(code_) + ".";
}

const CharsetRow* CharsetTable(std::size_t* rows) {
  if (rows) *rows = kCharsetRows;
  return kCharsets;
}

// Rows are compared in order until one matches. A name that is empty or carries a suffix matches
// none and gives 0.
UINT CodePageOfCharset(const std::string& name) {
  for (const auto& row : kCharsets)
    if (EqualNoCase(name, row.name)) return row.code_page;
  return 0;
}

// The name need not lead back to the same page: 50222 gives "iso-2022-jp", which CodePageOfCharset
// turns into 50220.
const char* CharsetOfCodePage(UINT code_page) {
  for (const auto& row : kCharsets)
    if (row.code_page == code_page) return row.name;
  return nullptr;
}

UINT CodePageFromEncodedWord(const std::string& text) {
  size_t start = text.find("=?");
  if (start == std::string::npos) return CP_UTF8;
  size_t end = text.find('?', start + 2);
  if (end == std::string::npos) return CP_UTF8;
  // For "=?koi8-r?B?" start is 0 and end is 8, so six characters from offset 2 are looked up,
  // giving 20866. The rest of the word is not examined.
  UINT page = CodePageOfCharset(text.substr(start + 2, end - start - 2));
  return page ? page : CP_UTF8;
}

std::u16string WideFromCodePage(const std::string& bytes, UINT code_page) {
  const std::string text = bytes.substr(0, bytes.find('\0'));
  if (text.empty()) return std::u16string();
  // The first call only measures and the second fills the buffer. A length of -1 makes both count
  // the terminating NUL, so n is at least 1 on success and the final cut removes it.
  int n = MultiByteToWideChar(code_page, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::u16string();
  std::u16string wide(static_cast<size_t>(n), u'\0');
  n = MultiByteToWideChar(code_page, 0, text.c_str(), -1, &wide[0], n);
  if (n <= 0) return std::u16string();
  return wide.substr(0, wide.find(u'\0'));
}

std::string EncodeHeaderText(const char16_t* text, UINT code_page) {
  if (!text) return std::string();
  int size = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // Only an invalid parameter, which is how a page that cannot be used shows itself, leads to the
  // UTF-8 attempt. The error must be read before any other call can overwrite it.
  if (size == 0) {
    if (GetLastError() != ERROR_INVALID_PARAMETER) throw win32_exception(__FILE__, __LINE__);
    code_page = CP_UTF8;
    size = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size == 0) throw win32_exception(__FILE__, __LINE__);
  }
  std::string bytes(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, 0, text, -1, &bytes[0], size, nullptr, nullptr) == 0)
    throw win32_exception(__FILE__, __LINE__);
  bytes.pop_back();  // the NUL
  // Plainness is judged on the converted bytes, not on the wide text, because a page can turn a
  // character into control or non-ASCII bytes.
  if (IsPlain(bytes)) return bytes;

  std::u16string wide(text);
  std::string label = "UTF-8";
  // 45 bytes make 60 base64 characters, and "=?UTF-8?B?" with "?=" adds 12, for 72 in all. The
  // next multiple of three, 48 bytes, would make 76 and break the limit of 75.
  size_t chunk = 45;
  if (code_page != CP_UTF8) {
    const char* name = CharsetOfCodePage(code_page);
    if (name) {
      label = name;
      // The frame takes 7 characters, which leaves 68 for label and payload. For "iso-2022-jp" 11
      // rounds up to 12, the chunk is 3 * (56 / 4) = 42 bytes, and the word has 7 + 11 + 56 = 74
      // characters. A multiple of three keeps padding out of full chunks.
      size_t rounded = (label.size() + 3) / 4 * 4;
      chunk = rounded < 68 ? 3 * ((68 - rounded) / 4) : 3;
    } else {
      // No name to label the page with: written as UTF-8 instead, so the label is true.
      code_page = CP_UTF8;
      // Chunks reads the bytes themselves for UTF-8, so they must be made again in step with the
      // changed page. Label and chunk size still hold their UTF-8 values.
      bytes.clear();
      if (!vxl::WideToCodePage(CP_UTF8, wide, &bytes)) throw win32_exception(__FILE__, __LINE__);
    }
  }
  std::string out;
  // Each chunk is encoded and padded by itself, so every word can be decoded without its
  // neighbours.
  for (const std::string& part : Chunks(wide, code_page, bytes, chunk)) {
    if (!out.empty()) out += "\r\n\t";
    out += "=?" + label + "?B?" + Base64Word(part) + "?=";
  }
  return out;
}

std::u16string DecodeHeaderText(const std::string& value) {
  // Any exception, running out of memory included, ends in an empty result and not in the text
  // decoded so far.
  try {
    std::u16string out;
    size_t pos = 0;          // start of the text not yet converted
    bool after_word = false;  // the text before pos ended with a decoded word
    size_t search = 0;
    for (;;) {
      size_t at = value.find("=?", search);
      EncodedWord word;
      if (at == std::string::npos) break;
      std::string raw;
      // Only search moves on; pos stays, so the rejected text is converted later together with
      // what surrounds it. Stepping two bytes passes the "=?" and prevents an endless loop.
      if (!ReadEncodedWord(value, at, &word) || !DecodeWord(word, &raw)) {
        search = at + 2;
        continue;
      }
      // "a =?utf-8?Q?b?= =?utf-8?Q?c?=" gives "a bc": the blank after "a" follows no word and
      // stays, the one between the words goes.
      if (!(after_word && AllWhiteSpace(value, pos, at)))
        out += WideFromCodePage(value.substr(pos, at - pos), CP_ACP);
      std::string charset = word.charset.substr(0, word.charset.find('*'));  // RFC 2231 language
      UINT page = CodePageOfCharset(charset);
      // A charset the table lacks is read as UTF-8, so the word is still decoded.
      out += WideFromCodePage(raw, page ? page : CP_UTF8);
      pos = search = word.end;
      after_word = true;
    }
    // The text behind the last word, or the whole value when there was none.
    out += WideFromCodePage(value.substr(pos), CP_ACP);
    return out;
  } catch (...) {
    return std::u16string();
  }
}

bool Base64Decode(std::string& out, const char* data, std::size_t length) {
  // The output is emptied first, so data must not point into out.
  out.clear();
  out.reserve((length + 3) / 4 * 3);
  const Base64Values& values = Values();
  unsigned group[4];
  int n = 0;
  for (std::size_t i = 0; i < length; ++i) {
    int v = values.v[static_cast<unsigned char>(data[i])];
    if (v < 0) continue;
    group[n++] = static_cast<unsigned>(v);
    // A byte is written as soon as its eight bits are there, so input cut off inside a group keeps
    // its complete bytes: "TWE" gives "Ma". A single character left over gives nothing.
    if (n == 2) {
      out.push_back(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    } else if (n == 3) {
      out.push_back(static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2)));
    } else if (n == 4) {
      out.push_back(static_cast<char>(((group[2] & 3) << 6) | group[3]));
      n = 0;
    }
  }
  return true;
}

void Base64Encode(std::string& out, const char* data, std::size_t length) {
  out.clear();
  // An upper bound on the base64 characters, exact for one byte over a multiple of three: length 1
  // gives 12 / 3 = 4. It only sizes the reservation, together with the line ends.
  const std::size_t chars = (4 * length + 8) / 3;
  out.reserve(chars + 2 * ((chars + 65) / 64) + 2);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0, groups = 0;
  for (; i + 3 <= length; i += 3) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    out += kAlphabet[((p[i + 1] & 15) << 2) | (p[i + 2] >> 6)];
    out += kAlphabet[p[i + 2] & 63];
    // Sixteen groups are 64 characters, or 48 bytes of input.
    if (++groups == 16) {
      out += "\r\n";
      groups = 0;
    }
  }
  if (length - i == 1) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[(p[i] & 3) << 4];
    out += "==\r\n";
  } else if (length - i == 2) {
    out += kAlphabet[p[i] >> 2];
    out += kAlphabet[((p[i] & 3) << 4) | (p[i + 1] >> 4)];
    out += kAlphabet[(p[i + 1] & 15) << 2];
    out += "=\r\n";
  } else {
    out += "\r\n";
  }
}

void RepairBase64Padding(std::string& payload) {
  // Whatever follows the first "=" is overwritten too, not only further padding. Without any "="
  // just the length is filled up: "QUI" becomes "QUIA".
  size_t eq = payload.find('=');
  if (eq != std::string::npos)
    for (size_t i = eq; i < payload.size(); ++i) payload[i] = 'A';
  while (payload.size() % 4 != 0) payload += 'A';
}

// The decoder keeps a reference and appends, so the string must outlive it and what it already
// holds stays.
QDecoder::QDecoder(std::string& out, Mode mode) : out_(out), mode_(mode) {}

// One byte moves the machine one step, and output waits until an escape is decided. Where an
// escape turns out to be none, its bytes are written, the state goes back to 0 and the same byte
// is put again. State 0 never calls back, so the recursion is one level deep. "=4=41" gives "=4A".
void QDecoder::Put(char c) {
  switch (state_) {
    case 0:
      if (c == '=')
        state_ = 1;
      else if (c == '_' && mode_ == Mode::EncodedWord)
        out_ += ' ';
      else
        out_ += c;
      return;
    case 1:  // behind "="
      if (HexValue(c) >= 0) {
        // The digit is kept as a character and not as its value, so it can be written back in its
        // own case.
        pending_ = c;
        state_ = 2;
      } else if (c == '=') {
        // The state stays 1 for the second "=": "==41" gives "=A".
        out_ += '=';  // the first "=" was no escape; the second may be one
      } else if (c == '\r') {
        state_ = 3;
      } else if (c == '\n') {
        state_ = 0;  // soft line break
      } else if (c == ' ' || c == '\t') {
        spaces_.assign(1, c);
        state_ = 4;
      } else {
        out_ += '=';
        state_ = 0;
        Put(c);
      }
      return;
    case 2:  // behind "=" and one hex digit
      if (HexValue(c) >= 0) {
        // "=4a" gives 4 * 16 + 10 = 74, the letter J.
        out_ += static_cast<char>(HexValue(pending_) * 16 + HexValue(c));
        state_ = 0;
      } else {
        out_ += '=';
        out_ += pending_;
        state_ = 0;
        Put(c);
      }
      return;
    case 3:  // behind "=" CR
      state_ = 0;
      if (c != '\n') {
        out_ += "=\r";
        Put(c);
      }
      return;
    default:  // 4: behind "=" and white space
      // Blanks are held back because only the next other byte tells whether they belong to a soft
      // line break and vanish, or to the text.
      if (c == ' ' || c == '\t') {
        spaces_ += c;
      } else if (c == '\r') {
        spaces_.clear();
        state_ = 3;
      } else if (c == '\n') {
        spaces_.clear();
        state_ = 0;
      } else {
        out_ += '=';
        out_ += spaces_;
        spaces_.clear();
        state_ = 0;
        Put(c);
      }
      return;
  }
}

// Meant for the end of the input, once: as the state is not reset, a second call would write the
// pending bytes again.
void QDecoder::Flush() {
  switch (state_) {
    case 1:
      out_ += '=';
      break;
    case 2:
      out_ += '=';
      out_ += pending_;
      break;
    case 3:
      out_ += "=\r";
      break;
    case 4:
      out_ += '=';
      out_ += spaces_;
      break;
    default:
      break;
  }
}

ContentTransferEncoding ContentTransferEncodingCode(const std::string& raw) {
  // The token alone: comments and white space around it go.
  std::string value;
  int depth = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // Inside a comment nothing is copied. A backslash skips the byte behind it, so "\)" does not
    // close the comment: "(a (b) c) base64 (x\)y)" leaves " base64 ". A comment that never closes
    // swallows the rest of the value.
    if (depth > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      continue;
    }
    if (c == '(') {
      ++depth;
      continue;
    }
    value += c;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.back())) value.pop_back();
  std::size_t first = 0;
  while (first < value.size() && blank(value[first])) ++first;
  value.erase(0, first);
  // A value made of comments and blanks alone counts as absent, unlike an unknown token, which
  // gives Other.
  if (value.empty()) return ContentTransferEncoding::None;
  if (EqualNoCase(value, "7bit")) return ContentTransferEncoding::SevenBit;
  if (EqualNoCase(value, "8bit")) return ContentTransferEncoding::EightBit;
  if (EqualNoCase(value, "binary")) return ContentTransferEncoding::Binary;
  if (EqualNoCase(value, "base64")) return ContentTransferEncoding::Base64;
  if (EqualNoCase(value, "quoted-printable")) return ContentTransferEncoding::QuotedPrintable;
  if (EqualNoCase(value, "x-uuencode") || EqualNoCase(value, "uuencode") || EqualNoCase(value, "x-uue"))
    return ContentTransferEncoding::UUEncode;
  return ContentTransferEncoding::Other;
}

namespace {

// The lines of a text, their line ends (LF, CR LF) cut.
template <class F>
void ForEachLine(const char* data, std::size_t length, F f) {
  // The callback gets a pointer into the text, not a copy, and returns false to stop. A last line
  // without a line feed is passed too, while a line feed at the very end adds no empty line.
  std::size_t i = 0;
  while (i < length) {
    const void* lf = std::memchr(data + i, '\n', length - i);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : length;
    std::size_t cut = end;
    // Only one CR is cut, and the test against i keeps an empty line from looking at the byte
    // before it.
    if (cut > i && data[cut - 1] == '\r') --cut;
    if (!f(data + i, cut - i)) return;
    i = end + 1;
  }
}

bool LineStartsWith(const char* line, std::size_t n, const char* prefix) {
  const std::size_t k = std::strlen(prefix);
  return n >= k && std::memcmp(line, prefix, k) == 0;
}

// Trailing blanks are ignored, so "end  " still ends a block; leading ones are not.
bool IsLine(const char* line, std::size_t n, const char* text) {
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
  return n == std::strlen(text) && std::memcmp(line, text, n) == 0;
}

}  // namespace

namespace {

// The bytes of one uuencoded line: its count character tells them, characters missing at
// its end count as zero bits.
void UuDecodeLine(std::string& out, const char* line, std::size_t n) {
  if (n == 0) return;
  // "#" (0x23) stands for 3 bytes, and a backquote (0x60) for 0 because the mask drops the seventh
  // bit.
  const std::size_t count = static_cast<std::size_t>((line[0] - 0x20) & 0x3F);
  const auto six = [&](std::size_t k) -> unsigned {
    return k < n ? static_cast<unsigned>((static_cast<unsigned char>(line[k]) - 0x20) & 0x3F) : 0u;
  };
  std::size_t made = 0;
  // Character 0 is the count, so groups start at 1. For "#0V%T" the values 16, 54, 5 and 52 make
  // 0x436174, which is "Cat". The count ends the loop, so extra characters on the line are ignored
  // and a short line is filled with zeros.
  for (std::size_t k = 1; made < count; k += 4) {
    const unsigned v = (six(k) << 18) | (six(k + 1) << 12) | (six(k + 2) << 6) | six(k + 3);
    for (int b = 2; b >= 0 && made < count; --b, ++made) out += static_cast<char>((v >> (8 * b)) & 0xFF);
  }
}

}  // namespace

void UuDecode(std::string& out, const char* data, std::size_t length) {
  out.clear();
  bool begun = false;
  // A first pass only asks whether a "begin" line exists and stops at the first. The answer is
  // needed before any line can be decoded, as it decides whether leading lines are text or data.
  ForEachLine(data, length, [&](const char* line, std::size_t n) {
    if (LineStartsWith(line, n, "begin ")) begun = true;
    return !begun;
  });
  bool inside = !begun;  // without a "begin" line every line is data
  ForEachLine(data, length, [&](const char* line, std::size_t n) {
    if (!inside) {
      if (LineStartsWith(line, n, "begin ")) inside = true;
      return true;
    }
    // This test must come before the decoding: taken as data, the "e" of "end" would be a count of
    // 5. Afterwards lines are skipped until another "begin" line, so several files run together in
    // out.
    if (IsLine(line, n, "end")) {
      inside = false;
      return true;
    }
    UuDecodeLine(out, line, n);
    return true;
  });
}

// *pos must not exceed length. Every line read moves at past its line feed, so *pos ends behind
// the "=yend" line, or at the end of the text when none follows.
bool NextYencBlock(const char* text, std::size_t length, std::size_t* pos, YencBlock* block) {
  bool found = false;
  bool part_line = false;  // the line after "=ybegin" may be "=ypart"
  std::size_t at = *pos;
  ForEachLine(text + *pos, length - *pos, [&](const char* line, std::size_t n) {
    const std::size_t start = static_cast<std::size_t>(line - text);
    const void* lf = std::memchr(line + n, '\n', length - start - n);
    const std::size_t next = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text) + 1 : length;
    at = next;
    if (!found) {
      if (LineStartsWith(line, n, "=ybegin ")) {
        found = true;
        part_line = true;
        const std::string head(line, n);
        // The name is taken to the end of the line and may therefore contain blanks.
        const std::size_t name = head.find(" name=");
        block->name = name == std::string::npos ? std::string() : head.substr(name + 6);
        block->data = next;
        block->data_length = 0;
      }
      return true;
    }
    // Only the line straight after "=ybegin" can move the start of the data; later lines that look
    // the same are data.
    if (part_line && LineStartsWith(line, n, "=ypart ")) {
      block->data = next;
      part_line = false;
      return true;
    }
    part_line = false;
    if (LineStartsWith(line, n, "=yend")) return false;
    // The length grows by whole lines, so a block without "=yend" keeps everything up to the end
    // of the text.
    block->data_length = next - block->data;
    return true;
  });
  *pos = at;
  return found;
}

void YencDecodeLines(std::string& out, const char* data, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k) {
    unsigned char c = static_cast<unsigned char>(data[k]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // An "=" with nothing behind it on its line is dropped, and the line end is left for the
      // next round to skip.
      if (k + 1 >= length || data[k + 1] == '\r' || data[k + 1] == '\n') continue;
      // The escape takes off 64 and the common step below 42 more, modulo 256. "=}" gives 125 - 64
      // - 42 = 19.
      c = static_cast<unsigned char>(static_cast<unsigned char>(data[++k]) - 64);
    }
    out += static_cast<char>(static_cast<unsigned char>(c - 42));
  }
}

namespace {


// "begin" and a blank, or "begin-base64" and a blank or the line's end: the first line of
// a uuencoded file as its readers take it.
bool IsBeginLine(const char* line, std::size_t n, bool* base64) {
  // *base64 is set only when the result is true. "beginning" is refused because a blank must
  // follow the word, and a bare "begin" is too short.
  if (!LineStartsWith(line, n, "begin")) return false;
  if (n > 5 && (line[5] == ' ' || line[5] == '\t')) {
    *base64 = false;
    return true;
  }
  if (LineStartsWith(line, n, "begin-base64") && (n == 12 || line[12] == ' ' || line[12] == '\t')) {
    *base64 = true;
    return true;
  }
  return false;
}

// The name a "begin" line gives: what follows its mode.
std::string BeginLineName(const char* line, std::size_t n) {
  // "begin 644 my file.txt " gives "my file.txt": the second word is passed over as the mode,
  // inner blanks stay and trailing ones go. With fewer than three words the name is empty.
  std::size_t k = 0;
  while (k < n && line[k] != ' ' && line[k] != '\t') ++k;  // "begin"
  while (k < n && (line[k] == ' ' || line[k] == '\t')) ++k;
  while (k < n && line[k] != ' ' && line[k] != '\t') ++k;  // the mode
  while (k < n && (line[k] == ' ' || line[k] == '\t')) ++k;
  std::size_t e = n;
  while (e > k && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  return std::string(line + k, e - k);
}

const char kBinHexLine[] = "(This file must be converted with BinHex";
const char kBinHexAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

// Bytes beyond the end of s read as zero, so a header cut short gives small lengths and no read
// outside the string. The bytes 00 00 01 02 give 258.
std::uint32_t BigEndian(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | static_cast<unsigned char>(at + k < s.size() ? s[at + k] : 0);
  return v;
}

}  // namespace

bool NextInlineBlock(const char* text, std::size_t length, std::size_t* pos, InlineBlock* block) {
  bool found = false;
  std::size_t at = *pos;
  ForEachLine(text + *pos, length - *pos, [&](const char* line, std::size_t n) {
    const std::size_t start = static_cast<std::size_t>(line - text);
    const void* lf = std::memchr(line + n, '\n', length - start - n);
    const std::size_t next = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - text) + 1 : length;
    // Set before any return, so *pos passes the current line, the end line included, whichever
    // branch stops the walk.
    at = next;
    if (!found) {
      bool base64 = false;
      if (IsBeginLine(line, n, &base64)) {
        found = true;
        block->kind = base64 ? InlineBlock::Kind::kBase64 : InlineBlock::Kind::kUuencode;
        block->name = BeginLineName(line, n);
        block->data = next;
        block->data_length = 0;
        return true;
      }
      // The marker may stand anywhere in its line, unlike the "begin" forms.
      const char* mark = static_cast<const char*>(
          memmem(line, n, kBinHexLine, sizeof kBinHexLine - 1));
      if (!mark) return true;
      // The data: from the first ":" after the line to the next one.
      block->kind = InlineBlock::Kind::kBinHex;
      block->name.clear();
      const void* open = std::memchr(text + next, ':', length - next);
      // Without a ":" the block is reported empty, and *pos moves only past the marker line, so
      // blocks further down are still found.
      if (!open) {
        block->data = length;
        block->data_length = 0;
        found = true;
        return false;
      }
      block->data = static_cast<std::size_t>(static_cast<const char*>(open) - text) + 1;
      const void* close = std::memchr(text + block->data, ':', length - block->data);
      const std::size_t end = close ? static_cast<std::size_t>(static_cast<const char*>(close) - text) : length;
      block->data_length = end - block->data;
      found = true;
      // The walk over the lines is left here, and the next search goes on right behind the closing
      // ":".
      at = close ? end + 1 : length;
      return false;
    }
    // Only the two "begin" forms get this far, since BinHex finishes within its first line. Each
    // form knows just its own end line, so "end" inside base64 data is no end.
    if (block->kind == InlineBlock::Kind::kUuencode ? IsLine(line, n, "end") : IsLine(line, n, "====")) return false;
    block->data_length = next - block->data;
    return true;
  });
  *pos = at;
  return found;
}

std::vector<std::string> DecodeInlineBlock(const char* text, const InlineBlock& block, std::size_t limit) {
  std::vector<std::string> files;
  const char* data = text + block.data;
  const std::size_t length = block.data_length;
  std::string out;
  switch (block.kind) {
    case InlineBlock::Kind::kUuencode:
      ForEachLine(data, length, [&](const char* line, std::size_t n) {
        UuDecodeLine(out, line, n);
        // Decoding stops at the first line that reaches the limit. That line may overshoot it, and
        // the cut after the switch takes off the excess.
        return out.size() < limit;
      });
      break;
    case InlineBlock::Kind::kBase64:
      Base64Decode(out, data, length);
      break;
    case InlineBlock::Kind::kBinHex: {
      // Six bits a character (line ends and blanks skipped, the data ends at any other
      // character), then the run-length coding: 0x90 n repeats the byte before n - 1 more
      // times, 0x90 0 is 0x90 itself.
      static const auto values = [] {
        std::array<signed char, 256> v;
        v.fill(-1);
        for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(kBinHexAlphabet[k])] = static_cast<signed char>(k);
        return v;
      }();
      std::string bytes;
      unsigned acc = 0;
      int bits = 0;
      // Both BinHex stages stop at limit + 64 bytes, so run-length data cannot grow without bound.
      for (std::size_t k = 0; k < length && bytes.size() < limit + 64; ++k) {
        const unsigned char c = static_cast<unsigned char>(data[k]);
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        const int v = values[c];
        if (v < 0) break;
        // Old bits run out at the top of acc unnoticed; only the lowest `bits` bits, at most 12,
        // are still needed.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
      }
      std::string plain;
      for (std::size_t k = 0; k < bytes.size() && plain.size() < limit + 64; ++k) {
        const unsigned char c = static_cast<unsigned char>(bytes[k]);
        // A marker byte at the very end has no count behind it and is kept as an ordinary byte.
        if (c != 0x90 || k + 1 >= bytes.size()) {
          plain += static_cast<char>(c);
          continue;
        }
        const unsigned count = static_cast<unsigned char>(bytes[++k]);
        if (count == 0) {
          plain += static_cast<char>(0x90);
        } else if (!plain.empty()) {
          const char last = plain.back();
          // The byte itself is already written once, so the loop starts at 1: 0x41 0x90 0x04 gives
          // "AAAA". A run with no byte before it is dropped.
          for (unsigned r = 1; r < count && plain.size() < limit + 64; ++r) plain += last;
        }
      }
      // The header: name length and name, a version byte, type, creator, flags, the two
      // fork lengths, its check value; then the data fork, its check value, the resource fork.
      if (plain.empty()) return files;
      // The offset of the two fork lengths. A name of 8 characters gives 1 + 8 + 1 + 4 + 4 + 2 =
      // 20, and the data fork then starts at 30.
      const std::size_t head = 1 + static_cast<unsigned char>(plain[0]) + 1 + 4 + 4 + 2;
      const std::size_t data_fork = BigEndian(plain, head, 4), rsrc_fork = BigEndian(plain, head + 4, 4);
      const std::size_t data_at = head + 4 + 4 + 2;
      if (data_at >= plain.size()) return files;
      // The declared length is not taken on trust: it is capped by the bytes present, so a
      // truncated file still gives what it has.
      const std::size_t d = std::min(data_fork, plain.size() - data_at);
      if (d > 0) files.push_back(plain.substr(data_at, std::min(d, limit)));
      // The resource fork is located by the declared data length, not by what was copied, so the
      // limit does not shift it. With data at 30 and a fork of 100 bytes it starts at 132.
      const std::size_t rsrc_at = data_at + data_fork + 2;
      if (rsrc_fork > 0 && rsrc_at < plain.size())
        files.push_back(plain.substr(rsrc_at, std::min({rsrc_fork, plain.size() - rsrc_at, limit})));
      return files;
    }
  }
  // Reached by the uuencode and base64 forms only. A block that decodes to nothing gives no file,
  // not an empty one.
  if (out.size() > limit) out.resize(limit);
  if (!out.empty()) files.push_back(std::move(out));
  return files;
}

MediaClass MediaTypeClass(const std::string& media_type) {
  if (EqualNoCase(media_type, "message")) return MediaClass::Message;
  if (EqualNoCase(media_type, "multipart")) return MediaClass::Multipart;
  return MediaClass::Other;
}

}  // namespace RodOdeda
