// Charsets and transfer codings of mail text: RFC 2047 encoded words in header text,
// charset names and Windows code pages, base64 and quoted-printable, and the classes of
// transfer encodings and media types. Stateless free functions, except the Q decoder.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "win/types.h"

namespace RodOdeda {

// A failed Windows call: carries GetLastError() as read when it is made.
class win32_exception : public std::exception {
 public:
  win32_exception(const char* file, int line);
  const char* what() const noexcept override { return message_.c_str(); }
  DWORD code() const { return code_; }

 private:
  DWORD code_;
  std::string message_;  // "win32_exception (<file>, <line>). Error code <code>."
};

// One row of the charset table: a charset name and its Windows code page.
struct CharsetRow {
  const char* name;
  UINT code_page;
};

// The table, 140 rows in their order (both lookups take the first match).
const CharsetRow* CharsetTable(std::size_t* rows);
// The code page of a charset name (ASCII case ignored), 0 when the table has none.
UINT CodePageOfCharset(const std::string& name);
// The name of the first row with that code page, null when there is none.
const char* CharsetOfCodePage(UINT code_page);

// The code page named by the first encoded word of the text (from behind the first "=?"
// to the next "?"); 65001 without one or for a name the table lacks.
UINT CodePageFromEncodedWord(const std::string& text);

// Header text for a wide text in a code page: the bytes as they are when they are all
// printable 7-bit without "=" and "?", else "B" encoded words of at most 75 characters,
// cut at character boundaries, joined by "\r\n\t". A page that cannot convert (error 87)
// or has no charset name is written as UTF-8. Null text gives "". The text ends at its
// first NUL. Throws win32_exception when the conversion fails otherwise.
std::string EncodeHeaderText(const char16_t* text, UINT code_page);

// Wide text of a header value: every encoded word decoded in its charset (white space
// between two adjacent encoded words dropped), every other byte read in the ANSI code
// page; a word that does not decode stays as written. Never throws.
std::u16string DecodeHeaderText(const std::string& value);

// The bytes up to the first NUL converted from the code page (flags 0), cut at its first
// NUL; empty when the page or the bytes cannot be converted. Never throws.
std::u16string WideFromCodePage(const std::string& bytes, UINT code_page);

// Replaces out with the bytes of the base64 text: bytes outside the alphabet are skipped,
// "=" included (it does not realign the groups). Always true.
bool Base64Decode(std::string& out, const char* data, std::size_t length);
// Replaces out with the base64 text of the data in lines of 64 characters, each ended by
// CR LF, the last one too ("\r\n" alone for no data).
void Base64Encode(std::string& out, const char* data, std::size_t length);
// For a strict decoder: from the first "=" on every character becomes "A", then "A" is
// appended until the length is a multiple of 4.
void RepairBase64Padding(std::string& payload);

// The step decoder of RFC 2047 "Q" text and quoted-printable bodies, fed one byte at a
// time. Hex digits are 0-9, A-F and a-f. A soft line break ("=" before the line end, also
// with white space between) vanishes; an escape that is not one stays as written. A "_" is
// a space in encoded words only.
class QDecoder {
 public:
  enum class Mode { EncodedWord, Body };
  explicit QDecoder(std::string& out, Mode mode = Mode::EncodedWord);
  void Put(char c);
  // Writes out what a cut-off escape left pending; the state stays.
  void Flush();
  // 0 when no escape is pending (the only state in which the text may end).
  int state() const { return state_; }

 private:
  std::string& out_;
  Mode mode_;
  int state_ = 0;
  char pending_ = 0;     // the first hex digit (state 2)
  std::string spaces_;   // white space after "=" (state 4)
};

enum class ContentTransferEncoding {
  None = 0,
  SevenBit = 1,
  EightBit = 2,
  Binary = 3,
  Base64 = 4,
  QuotedPrintable = 5,
  Other = 6,
  UUEncode = 7  // "x-uuencode", "uuencode", "x-uue"
};
// The code of a Content-Transfer-Encoding value as RFC 2045 writes it: ASCII case
// ignored, white space and comments (nested, with quoted pairs) around the token taken out.
ContentTransferEncoding ContentTransferEncodingCode(const std::string& value);

// Replaces out with the bytes of uuencoded text: the lines after each "begin" line up to
// its "end" line (all lines when there is no "begin" line); a line's count character tells
// its bytes, characters missing at its end count as zero bits. Never throws but bad_alloc.
void UuDecode(std::string& out, const char* data, std::size_t length);

// One yEnc block of a text: an "=ybegin" line at the start of a line, an optional "=ypart"
// line, and its data lines up to an "=yend" line or the end of the text.
struct YencBlock {
  std::string name;              // the name parameter of its "=ybegin" line
  std::size_t data = 0;          // the offset of its data lines in the text
  std::size_t data_length = 0;   // their length, line ends included
};
// The next block of the text from *pos (a line's start) on; *pos moves past it. False when
// there is none.
bool NextYencBlock(const char* text, std::size_t length, std::size_t* pos, YencBlock* block);
// Appends the bytes of yEnc data lines: each byte less 42, "=" and the next byte that byte
// less 106; line ends skipped. Data cut at a line end decodes in pieces as it does whole.
void YencDecodeLines(std::string& out, const char* data, std::size_t length);

// One block of a text that a reader decodes as a file of its own: uuencode ("begin" at a
// line's start, then blanks, whatever mode and name follow, or none; its lines up to an
// "end" line), uuencode's base64 form ("begin-base64 ...", up to a "====" line) and BinHex
// 4.0 (its "(This file must be converted with BinHex" line, then the data from the next
// ":" to the one after it). A block without its end line runs to the end of the text.
struct InlineBlock {
  enum class Kind { kUuencode, kBase64, kBinHex } kind = Kind::kUuencode;
  std::string name;              // the name its first line gives (uuencode forms)
  std::size_t data = 0;          // the offset of its data in the text
  std::size_t data_length = 0;   // their length
};
// The next block of the text from *pos (a line's start) on; *pos moves past it. False when
// there is none.
bool NextInlineBlock(const char* text, std::size_t length, std::size_t* pos, InlineBlock* block);
// The files of a block as its readers write them (uuencode forms: one; BinHex: its data
// fork and its resource fork, those that are not empty), each at most `limit` bytes.
std::vector<std::string> DecodeInlineBlock(const char* text, const InlineBlock& block, std::size_t limit);

enum class MediaClass { Message = 0, Multipart = 1, Other = 2 };
MediaClass MediaTypeClass(const std::string& media_type);

}  // namespace RodOdeda
