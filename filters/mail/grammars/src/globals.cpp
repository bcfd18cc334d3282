// The one place where the global grammars are built, and the parse calls over them.
#include "grammars/globals.h"

#include "grammars/parse.h"

#include <istream>
#include <streambuf>

namespace grammars {

GrammarSet::GrammarSet()
    : transfer_coding(parameters, line_end),
      content_coding(parameters, line_end),
      content_range(line_end),
      content_length(line_end),
      printable_value(line_end) {}

const GrammarSet& Grammars() {
  static const GrammarSet set;
  return set;
}

namespace {
// Builds the set during static start-up, before any thread of the module parses.
const GrammarSet& g_built_at_start = Grammars();
}  // namespace

bool ParseHeaderName(const char*& first, const char* last, std::vector<char>& name) {
  return qi::parse(first, last, Grammars().header_name, name);
}

bool ParseHeaderValue(const char*& first, const char* last, std::vector<char>& value) {
  return qi::parse(first, last, Grammars().header_value, value);
}

bool ParseContentType(const char*& first, const char* last, content_type_t& value) {
  const GrammarSet& g = Grammars();
  return qi::phrase_parse(first, last, g.content_type, g.http_tab_space_folding,
                          qi::skip_flag::dont_postskip, value);
}

bool ParseParameters(const char*& first, const char* last, parameters_t& value) {
  const GrammarSet& g = Grammars();
  return qi::phrase_parse(first, last, g.parameters, g.http_tab_space_folding,
                          qi::skip_flag::dont_postskip, value);
}

bool ParseMailboxList(const char*& first, const char* last, rfc2822::address_list_t& out) {
  return qi::parse(first, last, Grammars().mailbox_list, out);
}

bool ParseAddressList(const char*& first, const char* last, rfc2822::address_list_t& out) {
  return qi::parse(first, last, Grammars().address_list, out);
}

}  // namespace grammars

namespace grammars {

namespace {

template <typename Grammar, typename Attr>
bool PhraseParse(const char*& first, const char* last, const Grammar& g, Attr& value) {
  return qi::phrase_parse(first, last, g, Grammars().http_tab_space_folding,
                          qi::skip_flag::postskip, value);
}

// A streambuf over a byte range that notes when a parser asked for more than there is.
class RangeBuf : public std::streambuf {
 public:
  RangeBuf(const char* first, const char* last) {
    char* b = const_cast<char*>(first);
    setg(b, b, const_cast<char*>(last));
  }
  bool hit_end = false;

 protected:
  int_type underflow() override {
    hit_end = true;
    return traits_type::eof();
  }
};

template <typename Grammar, typename Attr>
StartLineResult StreamParse(const char* first, const char* last, const Grammar& g, Attr& value) {
  RangeBuf buf(first, last);
  std::istream in(&buf);
  auto it = stream_iterator_t(parsing_utils::stream_base_iterator_t(in));
  auto end = stream_iterator_t(parsing_utils::stream_base_iterator_t());
  const bool ok = qi::phrase_parse(it, end, g, Grammars().stream_space,
                                   qi::skip_flag::dont_postskip, value);
  if (ok) return StartLineResult::kMatched;
  return buf.hit_end ? StartLineResult::kNeedMore : StartLineResult::kFailed;
}

}  // namespace

bool ParseTransferCodings(const char*& first, const char* last, transfer_codings_t& value) {
  return PhraseParse(first, last, Grammars().transfer_coding, value);
}

bool ParseContentCodings(const char*& first, const char* last, content_codings_t& value) {
  return PhraseParse(first, last, Grammars().content_coding, value);
}

bool ParseContentRange(const char*& first, const char* last, byte_range_t& value) {
  return PhraseParse(first, last, Grammars().content_range, value);
}

bool ParseContentLength(const char*& first, const char* last, std::uint64_t& value) {
  return PhraseParse(first, last, Grammars().content_length, value);
}

bool ParseChunkSizeLine(const char*& first, const char* last, std::uint64_t& value) {
  return PhraseParse(first, last, Grammars().chunk_size_line, value);
}

bool ParsePrintableValue(const char*& first, const char* last, std::vector<char>& value) {
  return PhraseParse(first, last, Grammars().printable_value, value);
}

StartLineResult ParseRequestLine(const char* first, const char* last, request_line_t& value) {
  return StreamParse(first, last, Grammars().request_line, value);
}

StartLineResult ParseStatusLine(const char* first, const char* last, status_line_t& value) {
  return StreamParse(first, last, Grammars().status_line, value);
}

}  // namespace grammars
