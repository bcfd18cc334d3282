// Parsing with the process-wide header grammars (grammars/globals.h), for callers that do
// not compose grammars. Each call parses [first, last): it appends to the value (which is
// not cleared first, and keeps what was appended when the parse fails), advances first
// past what matched, and answers whether the grammar's start rule matched. Nothing throws.
#pragma once

#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "grammars/http_codes.h"

namespace rfc2822 {
struct address_t;
}

namespace grammars {

struct content_type_t;
struct request_line_t;
struct status_line_t;

// The field name, up to and with the colon and the white space after it; first then
// points where the value begins.
bool ParseHeaderName(const char*& first, const char* last, std::vector<char>& name);
// The rest of the field, which must end with its line end at last.
bool ParseHeaderValue(const char*& first, const char* last, std::vector<char>& value);
// A Content-Type value with its line end, skipping white space and folds between elements.
bool ParseContentType(const char*& first, const char* last, content_type_t& value);
// The parameter list of a header value (as after a media type), skipping.
bool ParseParameters(const char*& first, const char* last,
                     std::vector<std::pair<std::vector<char>, std::vector<char>>>& value);
// Address lists: mailboxes only (for "From"), and mailboxes and groups (for "To", "Cc",
// "Bcc"). Text after the last complete element is left unread.
bool ParseMailboxList(const char*& first, const char* last, std::list<rfc2822::address_t>& out);
bool ParseAddressList(const char*& first, const char* last, std::list<rfc2822::address_t>& out);

// The HTTP values, each with its line end at last (phrase parses with the header skipper,
// which runs once more after a match).
bool ParseTransferCodings(const char*& first, const char* last,
                          std::vector<CHttpTransferEncodingCodes::TransferEncoding>& value);
bool ParseContentCodings(const char*& first, const char* last,
                         std::vector<CHttpContentEncodingCodes::ContentEncoding>& value);
bool ParseContentRange(const char*& first, const char* last,
                       std::pair<std::uint64_t, std::uint64_t>& value);
bool ParseContentLength(const char*& first, const char* last, std::uint64_t& value);
// One chunk-size line with its LF.
bool ParseChunkSizeLine(const char*& first, const char* last, std::uint64_t& value);
bool ParsePrintableValue(const char*& first, const char* last, std::vector<char>& value);

// The start lines, read through the buffered stream iterators. kNeedMore: the grammar
// stopped because the bytes ran out (a line still arriving may yet match).
enum class StartLineResult { kMatched, kNeedMore, kFailed };
StartLineResult ParseRequestLine(const char* first, const char* last, request_line_t& value);
StartLineResult ParseStatusLine(const char* first, const char* last, status_line_t& value);

}  // namespace grammars
