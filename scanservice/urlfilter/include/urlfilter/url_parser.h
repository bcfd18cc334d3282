// Requested URLs and URL-list entries in the one normal form the category
// databases are keyed on: the host in Unicode with its internationalised
// labels decoded (ASCII letters folded to lower case), the path and the query
// parameters percent-decoded into wide text. Plus the small coders below the
// parsers (percent-decoding, UTF-8, UTF-16, Punycode).
//
// Narrow text has no fixed encoding: decoded paths and parameters are read as
// UTF-8 where they are valid and in the ANSI code page otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace urlf {

// The parsed form of a requested URL.
struct UrlParts {
  std::string scheme;                       // without ":" and slashes; empty when none
  std::string userInfo;                     // percent-decoded text before "@"; empty when none
  std::u16string host;                      // DecodeIdnHost of the host, ASCII folded to lower case
  std::string hostWritten;                  // the host bytes as written (the name that is resolved)
  std::string port;                         // as written; empty when absent
  std::u16string path;                      // decoded; always begins with "/"
  std::vector<std::u16string> parameters;   // the query cut at "&", each piece decoded
};

// Never fails: every text yields some parts.
void ParseUrl(const char* url, UrlParts& parts);
inline void ParseUrl(const std::string& url, UrlParts& parts) { ParseUrl(url.c_str(), parts); }

// True: the entry is a URL; hostPath is the decoded host (lower-case ASCII)
// followed by the decoded path, parameters the decoded query pieces (empty
// pieces skipped). False: no URL; hostPath is the trimmed, decoded entry.
bool ParseUrlListEntry(const char16_t* entry, std::u16string& hostPath,
                       std::vector<std::u16string>& parameters);
inline bool ParseUrlListEntry(const std::u16string& entry, std::u16string& hostPath,
                              std::vector<std::u16string>& parameters) {
  return ParseUrlListEntry(entry.c_str(), hostPath, parameters);
}

// "+" becomes a blank, "%" and two hexadecimal digits the byte; anything else is copied.
std::string PercentDecode(const char* begin, const char* end);
// Runs of "+" and "%XX" become bytes, read as UTF-8 (or the ANSI code page
// when a sequence of the run is invalid); a decoded zero byte ends its run.
std::u16string PercentDecodeWide(const char16_t* begin, const char16_t* end);
// Labels beginning with "xn--" (any case) are Punycode-decoded (at most 63
// code points), others widened byte by byte. No case folding here.
std::u16string DecodeIdnHost(const char* host, std::size_t length);

enum PunycodeStatus { punycode_success = 0, punycode_bad_input = 1, punycode_big_output = 2, punycode_overflow = 3 };
// The RFC 3492 decoder. outputLength: the capacity in, the count of code points out.
int PunycodeDecode(std::size_t inputLength, const char* input, std::size_t* outputLength,
                   std::uint32_t* output);

std::u16string CodePointsToUtf16(const std::uint32_t* codePoints, std::size_t count);
// Length of the sequence at bytes (1 to 6) with the value in codePoint, or a
// value below 1 when it is no valid sequence.
int DecodeUtf8Char(std::uint32_t& codePoint, const unsigned char* bytes, std::size_t remaining,
                   unsigned char lead);
// Writes 1 to 6 bytes and returns their number; -1 for a value of 2^31 or more.
int EncodeUtf8Char(unsigned char* buffer, std::uint32_t codePoint);
// Appends UTF-8 as 16-bit units (low 16 bits of each value); false at the
// first invalid sequence (the units before it stay).
bool AppendDecodedUtf8(std::u16string& out, const char* text, std::size_t length);
// Appends each 16-bit unit by itself as UTF-8.
void AppendEncodedUtf8(std::string& out, const std::u16string& text);
inline std::string ToUtf8(const std::u16string& text) {
  std::string out;
  AppendEncodedUtf8(out, text);
  return out;
}

// The ANSI code page of the system: narrow bytes to wide text (false when
// the conversion is not possible), and wide text to narrow with "?" for what
// the page cannot express.
bool AnsiToWide(const std::string& narrow, std::u16string& wide);
std::string WideToAnsi(const std::u16string& wide);

// ASCII capitals to small letters; every other unit unchanged.
void FoldAsciiLower(std::u16string& text);

}  // namespace urlf
