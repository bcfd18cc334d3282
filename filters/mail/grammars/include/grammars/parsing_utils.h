// White space between the elements of the header grammars: the two skippers and the
// required-space primitive, and the byte-set helper every grammar builds its sets with.
//
// A grammar does not store its skipper: the caller passes the skipper object with each
// parse (the global instances in grammars/globals.h).
#pragma once

#include <iterator>
#include <string>

#include <boost/spirit/include/qi.hpp>
#include <boost/spirit/include/support_multi_pass.hpp>

namespace parsing_utils {

namespace qi = boost::spirit::qi;

// Buffered stream iterators: forward iterators over the characters of a stream that keep
// what was read ahead in a shared buffer, so a grammar can go back (for the start lines).
typedef std::istreambuf_iterator<char> stream_base_iterator_t;
typedef boost::spirit::multi_pass<stream_base_iterator_t> stream_iterator_t;

// The definition string of a byte set for qi::standard::char_(): every byte for which
// member() is true (NUL is never a member), each on its own, a '-' last.
std::string ByteSetDefinition(bool (*member)(unsigned char));

// The skipper of every grammar that parses a header value from a byte range: one tab or
// space, or a line fold (LF or CR LF followed by one space or tab).
template <typename Iterator>
struct http_tab_space_folding : qi::grammar<Iterator> {
  http_tab_space_folding() : http_tab_space_folding::base_type(start) {
    start = qi::lit('\t') | qi::lit(' ') | qi::lit("\n ") | qi::lit("\n\t") | qi::lit("\r\n ") |
            qi::lit("\r\n\t");
  }
  http_tab_space_folding(const http_tab_space_folding&) = delete;
  http_tab_space_folding& operator=(const http_tab_space_folding&) = delete;

  qi::rule<Iterator> start;
};

// The skipper of the start-line grammars, which read from a stream: one tab or space.
struct stream_space_grammar : qi::grammar<stream_iterator_t> {
  stream_space_grammar() : stream_space_grammar::base_type(start) {
    start = qi::lit('\t') | qi::lit(' ');
  }
  stream_space_grammar(const stream_space_grammar&) = delete;
  stream_space_grammar& operator=(const stream_space_grammar&) = delete;

  qi::rule<stream_iterator_t> start;
};

// Demands white space at its place in a grammar: runs the caller's skipper as often as
// it matches and succeeds only when that moved the position. Yields nothing.
struct req_space_parser_type : qi::primitive_parser<req_space_parser_type> {
  template <typename Context, typename Iterator>
  struct attribute {
    typedef boost::spirit::unused_type type;
  };

  template <typename Iterator, typename Context, typename Skipper, typename Attribute>
  bool parse(Iterator& first, const Iterator& last, Context&, const Skipper& skipper,
             Attribute&) const {
    Iterator start = first;
    qi::skip_over(first, last, skipper);
    return first != start;
  }

  template <typename Context>
  boost::spirit::info what(Context&) const {
    return boost::spirit::info("required-space");
  }
};

}  // namespace parsing_utils
