// The HTTP grammars: the coding lists of Transfer-Encoding and Content-Encoding, the
// Content-Range value, the framing values (Content-Length, chunk-size line, printable
// value) and the two start lines.
//
// The value grammars run over byte ranges with the header skipper and end with the
// process-wide line_end_grammar (which must be built before them: they refer to it). The
// start-line grammars read through the buffered stream iterators with the stream skipper.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/fusion/include/adapt_struct.hpp>

#include "grammars/http_codes.h"
#include "grammars/mime_grammars.h"

namespace grammars {

typedef std::vector<CHttpTransferEncodingCodes::TransferEncoding> transfer_codings_t;
typedef std::vector<CHttpContentEncodingCodes::ContentEncoding> content_codings_t;
typedef std::pair<std::uint64_t, std::uint64_t> byte_range_t;

// What the start-line grammars fill.
struct request_line_t {
  bytes_t method;
  bytes_t target;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

struct status_line_t {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bytes_t code;  // exactly three digits
};

// coding *(1*"," coding) line-end, each coding with its parameters (dropped).
struct transfer_coding_grammar
    : qi::grammar<iterator_t, transfer_codings_t(), skipper_t> {
  explicit transfer_coding_grammar(const parameters_grammar& parameters,
                                   const line_end_grammar& line_end);
  transfer_coding_grammar(const transfer_coding_grammar&) = delete;
  transfer_coding_grammar& operator=(const transfer_coding_grammar&) = delete;
  qi::rule<iterator_t, CHttpTransferEncodingCodes::TransferEncoding(), skipper_t> coding;
  qi::rule<iterator_t, transfer_codings_t(), skipper_t> start;
};

struct content_coding_grammar : qi::grammar<iterator_t, content_codings_t(), skipper_t> {
  explicit content_coding_grammar(const parameters_grammar& parameters,
                                  const line_end_grammar& line_end);
  content_coding_grammar(const content_coding_grammar&) = delete;
  content_coding_grammar& operator=(const content_coding_grammar&) = delete;
  qi::rule<iterator_t, CHttpContentEncodingCodes::ContentEncoding(), skipper_t> coding;
  qi::rule<iterator_t, content_codings_t(), skipper_t> start;
};

// "bytes" 1*space first "-" last "/" ("*" / length) line-end.
struct content_range_grammar : qi::grammar<iterator_t, byte_range_t(), skipper_t> {
  explicit content_range_grammar(const line_end_grammar& line_end);
  content_range_grammar(const content_range_grammar&) = delete;
  content_range_grammar& operator=(const content_range_grammar&) = delete;
  qi::rule<iterator_t, byte_range_t(), skipper_t> start;
};

// A decimal number up to 2^64 - 1, then the line end.
struct content_length_grammar : qi::grammar<iterator_t, std::uint64_t(), skipper_t> {
  explicit content_length_grammar(const line_end_grammar& line_end);
  content_length_grammar(const content_length_grammar&) = delete;
  content_length_grammar& operator=(const content_length_grammar&) = delete;
  qi::rule<iterator_t, std::uint64_t(), skipper_t> start;
};

// 1*16HEXDIG *(1*";" token "=" (token / quoted-string)) [CR] LF, at the end of the range.
struct chunk_size_line_grammar : qi::grammar<iterator_t, std::uint64_t(), skipper_t> {
  chunk_size_line_grammar();
  chunk_size_line_grammar(const chunk_size_line_grammar&) = delete;
  chunk_size_line_grammar& operator=(const chunk_size_line_grammar&) = delete;
  token_grammar<iterator_t> token;
  mime_quoted_string_grammar quoted_string;
  qi::rule<iterator_t, skipper_t> extension;
  qi::rule<iterator_t, std::uint64_t(), skipper_t> start;
};

// *(%x21-7E / %x80-FF) line-end: a value without inner white space (the Host header).
struct printable_value_grammar : qi::grammar<iterator_t, bytes_t(), skipper_t> {
  explicit printable_value_grammar(const line_end_grammar& line_end);
  printable_value_grammar(const printable_value_grammar&) = delete;
  printable_value_grammar& operator=(const printable_value_grammar&) = delete;
  qi::rule<iterator_t, bytes_t(), skipper_t> start;
};

typedef parsing_utils::stream_iterator_t stream_iterator_t;

// *([CR] LF) method 1*space target 1*space "HTTP" "/" major "." minor [CR] LF, then the end.
struct request_line_grammar
    : qi::grammar<stream_iterator_t, request_line_t(), parsing_utils::stream_space_grammar> {
  request_line_grammar();
  request_line_grammar(const request_line_grammar&) = delete;
  request_line_grammar& operator=(const request_line_grammar&) = delete;
  token_grammar<stream_iterator_t> token;
  qi::rule<stream_iterator_t, request_line_t(), parsing_utils::stream_space_grammar> start;
};

// *([CR] LF) "HTTP" "/" major "." minor 1*space 3DIGIT 1*space reason [CR] LF, then the end.
struct status_line_grammar
    : qi::grammar<stream_iterator_t, status_line_t(), parsing_utils::stream_space_grammar> {
  status_line_grammar();
  status_line_grammar(const status_line_grammar&) = delete;
  status_line_grammar& operator=(const status_line_grammar&) = delete;
  qi::rule<stream_iterator_t, status_line_t(), parsing_utils::stream_space_grammar> start;
};

}  // namespace grammars

BOOST_FUSION_ADAPT_STRUCT(grammars::request_line_t, method, target, major, minor)
BOOST_FUSION_ADAPT_STRUCT(grammars::status_line_t, major, minor, code)
