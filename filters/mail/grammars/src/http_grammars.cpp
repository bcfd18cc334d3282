#include "grammars/http_grammars.h"

namespace grammars {

namespace {

using qi::standard::char_;
using qi::standard::no_case;

// Unsigned decimal number of 64 bits: leading zeros, then digits while the value stays
// within 2^64 - 1; a run of zeros alone is 0. Fails (position unchanged) on no digit or
// overflow.
struct u64_dec_parser : qi::primitive_parser<u64_dec_parser> {
  template <typename Context, typename Iterator>
  struct attribute {
    typedef std::uint64_t type;
  };

  template <typename Iterator, typename Context, typename Skipper, typename Attribute>
  bool parse(Iterator& first, const Iterator& last, Context&, const Skipper& skipper,
             Attribute& attr) const {
    qi::skip_over(first, last, skipper);
    Iterator it = first;
    bool zeros = false;
    while (it != last && *it == '0') {
      zeros = true;
      ++it;
    }
    std::uint64_t value = 0;
    bool digits = false;
    while (it != last && *it >= '0' && *it <= '9') {
      const unsigned d = static_cast<unsigned>(*it - '0');
      if (value > (UINT64_MAX - d) / 10) return false;
      value = value * 10 + d;
      digits = true;
      ++it;
    }
    if (!digits && !zeros) return false;
    first = it;
    boost::spirit::traits::assign_to(value, attr);
    return true;
  }

  template <typename Context>
  boost::spirit::info what(Context&) const {
    return boost::spirit::info("u64");
  }
};

// Hexadecimal number of one to sixteen digits, leading zeros counted.
struct u64_hex_parser : qi::primitive_parser<u64_hex_parser> {
  template <typename Context, typename Iterator>
  struct attribute {
    typedef std::uint64_t type;
  };

  static int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  template <typename Iterator, typename Context, typename Skipper, typename Attribute>
  bool parse(Iterator& first, const Iterator& last, Context&, const Skipper& skipper,
             Attribute& attr) const {
    qi::skip_over(first, last, skipper);
    if (first == last) return false;
    Iterator it = first;
    int count = 0;
    std::uint64_t value = 0;
    while (it != last && count < 16) {
      const int d = Digit(*it);
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
      ++count;
      ++it;
    }
    if (count == 0) return false;
    first = it;
    boost::spirit::traits::assign_to(value, attr);
    return true;
  }

  template <typename Context>
  boost::spirit::info what(Context&) const {
    return boost::spirit::info("hex64");
  }
};

bool IsPrintableByte(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }
bool IsReasonByte(unsigned char c) { return c == 0x09 || (c >= 0x20 && c <= 0x7E) || c >= 0x80; }

}  // namespace

transfer_coding_grammar::transfer_coding_grammar(const parameters_grammar& parameters,
                                                 const line_end_grammar& line_end)
    : transfer_coding_grammar::base_type(start) {
  using T = CHttpTransferEncodingCodes;
  coding = ((no_case[qi::lit("identity")] | no_case[qi::lit("none")]) >> qi::attr(T::teIdentity)) |
           (no_case[qi::lit("chunked")] >> qi::attr(T::teChunked)) |
           ((no_case[qi::lit("gzip")] | no_case[qi::lit("x-gzip")]) >> qi::attr(T::teGzip)) |
           ((no_case[qi::lit("compress")] | no_case[qi::lit("x-compress")]) >>
            qi::attr(T::teCompress)) |
           (no_case[qi::lit("deflate")] >> qi::attr(T::teDeflate));
  start = ((coding >> qi::omit[parameters]) % +qi::lit(',')) >> line_end;
}

content_coding_grammar::content_coding_grammar(const parameters_grammar& parameters,
                                               const line_end_grammar& line_end)
    : content_coding_grammar::base_type(start) {
  using C = CHttpContentEncodingCodes;
  coding = ((no_case[qi::lit("identity")] | no_case[qi::lit("none")]) >> qi::attr(C::ceIdentity)) |
           ((no_case[qi::lit("gzip")] | no_case[qi::lit("x-gzip")]) >> qi::attr(C::ceGzip)) |
           ((no_case[qi::lit("compress")] | no_case[qi::lit("x-compress")]) >>
            qi::attr(C::ceCompress)) |
           (no_case[qi::lit("xpress")] >> qi::attr(C::ceXpress)) |
           (no_case[qi::lit("deflate")] >> qi::attr(C::ceDeflate));
  start = ((coding >> qi::omit[parameters]) % +qi::lit(',')) >> line_end;
}

content_range_grammar::content_range_grammar(const line_end_grammar& line_end)
    : content_range_grammar::base_type(start) {
  start = no_case[qi::lit("bytes")] >> parsing_utils::req_space_parser_type() >>
          u64_dec_parser() >> qi::lit('-') >> u64_dec_parser() >> qi::lit('/') >>
          qi::omit[qi::lit('*') | u64_dec_parser()] >> line_end;
}

content_length_grammar::content_length_grammar(const line_end_grammar& line_end)
    : content_length_grammar::base_type(start) {
  start = u64_dec_parser() >> line_end;
}

chunk_size_line_grammar::chunk_size_line_grammar() : chunk_size_line_grammar::base_type(start) {
  extension = +qi::lit(';') >> qi::omit[token] >> qi::lit('=') >> qi::omit[token | quoted_string];
  start = u64_hex_parser() >> *extension >> qi::lexeme[-qi::lit('\r') >> qi::lit('\n') >> qi::eoi];
}

printable_value_grammar::printable_value_grammar(const line_end_grammar& line_end)
    : printable_value_grammar::base_type(start) {
  start = qi::lexeme[*char_(parsing_utils::ByteSetDefinition(&IsPrintableByte))] >> line_end;
}

request_line_grammar::request_line_grammar() : request_line_grammar::base_type(start) {
  start = qi::no_skip[*(-qi::lit('\r') >> qi::lit('\n'))] >> token >>
          parsing_utils::req_space_parser_type() >>
          qi::lexeme[+char_(parsing_utils::ByteSetDefinition(&IsPrintableByte))] >>
          parsing_utils::req_space_parser_type() >> no_case[qi::lit("http")] >> qi::lit('/') >>
          qi::uint_parser<std::uint32_t>() >> qi::lit('.') >> qi::uint_parser<std::uint32_t>() >>
          qi::lexeme[-qi::lit('\r') >> qi::lit('\n') >> qi::eoi];
}

status_line_grammar::status_line_grammar() : status_line_grammar::base_type(start) {
  start = qi::no_skip[*(-qi::lit('\r') >> qi::lit('\n'))] >> no_case[qi::lit("http")] >>
          qi::lit('/') >> qi::uint_parser<std::uint32_t>() >> qi::lit('.') >>
          qi::uint_parser<std::uint32_t>() >> parsing_utils::req_space_parser_type() >>
          qi::lexeme[qi::repeat(3)[qi::standard::digit]] >>
          parsing_utils::req_space_parser_type() >>
          qi::omit[*char_(parsing_utils::ByteSetDefinition(&IsReasonByte))] >>
          qi::lexeme[-qi::lit('\r') >> qi::lit('\n') >> qi::eoi];
}

}  // namespace grammars
