// The small grammars the header grammars are built from (white space, end of line,
// tokens, quoted strings, parameter lists) and the Content-Type grammar.
//
// Every grammar is an ordered-choice parser over bytes. Values are appended while
// parsing and are not taken back when a later element fails (a failed Content-Type parse
// leaves type, subtype and the complete parameters filled); a parameter is built aside
// and appended only when complete. A built grammar is never copied or moved: its rules
// refer to each other by address.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/fusion/include/std_pair.hpp>

#include "grammars/parsing_utils.h"

namespace grammars {

namespace qi = boost::spirit::qi;

typedef const char* iterator_t;
typedef parsing_utils::http_tab_space_folding<iterator_t> skipper_t;

typedef std::vector<char> bytes_t;
typedef std::pair<bytes_t, bytes_t> parameter_t;
typedef std::vector<parameter_t> parameters_t;

// What the Content-Type grammar fills.
struct content_type_t {
  bytes_t type;
  bytes_t subtype;
  parameters_t parameters;
};

// The byte sets of the tokens.
bool IsTokenByte(unsigned char c);       // %x21-7E / %x80-FF but no token separator
bool IsValueTokenByte(unsigned char c);  // %x21-7E / %x80-FF but no value separator

// %x09 / %x20; yields nothing.
struct white_space_grammar : qi::grammar<iterator_t> {
  white_space_grammar();
  white_space_grammar(const white_space_grammar&) = delete;
  white_space_grammar& operator=(const white_space_grammar&) = delete;
  qi::rule<iterator_t> start;
};

// ("\r\n" / "\n") at the very end of the range; yields nothing. Called from a skipping
// grammar it skips once, at its start.
struct line_end_grammar : qi::grammar<iterator_t> {
  line_end_grammar();
  line_end_grammar(const line_end_grammar&) = delete;
  line_end_grammar& operator=(const line_end_grammar&) = delete;
  qi::rule<iterator_t> start;
};

// 1*token-byte; yields the bytes. Also over the stream iterators of the start lines.
template <typename Iterator>
struct token_grammar : qi::grammar<Iterator, bytes_t()> {
  token_grammar() : token_grammar::base_type(start) {
    start = +qi::standard::char_(parsing_utils::ByteSetDefinition(&IsTokenByte));
  }
  token_grammar(const token_grammar&) = delete;
  token_grammar& operator=(const token_grammar&) = delete;
  qi::rule<Iterator, bytes_t()> start;
};

// 1*value-token-byte (parentheses, angle, square and curly brackets allowed).
struct value_token_grammar : qi::grammar<iterator_t, bytes_t()> {
  value_token_grammar();
  value_token_grammar(const value_token_grammar&) = delete;
  value_token_grammar& operator=(const value_token_grammar&) = delete;
  qi::rule<iterator_t, bytes_t()> start;
};

// DQUOTE *qs-item DQUOTE; yields the bytes inside, a backslash escaping the next byte.
struct mime_quoted_string_grammar : qi::grammar<iterator_t, bytes_t()> {
  mime_quoted_string_grammar();
  mime_quoted_string_grammar(const mime_quoted_string_grammar&) = delete;
  mime_quoted_string_grammar& operator=(const mime_quoted_string_grammar&) = delete;
  qi::rule<iterator_t, bytes_t()> start;
};

// *( 1*";" token "=" (value-token / quoted-string) ), skipping; yields (name, value) pairs.
struct parameters_grammar : qi::grammar<iterator_t, parameters_t(), skipper_t> {
  parameters_grammar();
  parameters_grammar(const parameters_grammar&) = delete;
  parameters_grammar& operator=(const parameters_grammar&) = delete;
  token_grammar<iterator_t> token;
  value_token_grammar value_token;
  mime_quoted_string_grammar quoted_string;
  qi::rule<iterator_t, parameter_t(), skipper_t> parameter;
  qi::rule<iterator_t, parameters_t(), skipper_t> start;
};

// token "/" token parameters [";"] line-end, skipping.
struct content_type_grammar : qi::grammar<iterator_t, content_type_t(), skipper_t> {
  content_type_grammar();
  content_type_grammar(const content_type_grammar&) = delete;
  content_type_grammar& operator=(const content_type_grammar&) = delete;
  token_grammar<iterator_t> token;
  parameters_grammar parameters;
  line_end_grammar line_end;
  qi::rule<iterator_t, content_type_t(), skipper_t> start;
};

}  // namespace grammars

BOOST_FUSION_ADAPT_STRUCT(grammars::content_type_t, type, subtype, parameters)
