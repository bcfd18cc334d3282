// The two grammars of one header field: the name (with the colon and the white space
// around it) and the value (folded lines joined, comments and runs of white space reduced
// to one space, a leading quoted text unquoted). No skipper: white space is matched only
// where a rule names it.
#pragma once

#include "grammars/mime_grammars.h"

namespace grammars {

// 1*name-byte *WSP ":" *WSP; yields the name. Stops where the value begins.
struct header_name_grammar : qi::grammar<iterator_t, bytes_t()> {
  header_name_grammar();
  header_name_grammar(const header_name_grammar&) = delete;
  header_name_grammar& operator=(const header_name_grammar&) = delete;
  white_space_grammar wsp;
  qi::rule<iterator_t, bytes_t()> field_name;
};

// The unstructured value up to its line end, which must end the range.
//
// Choices of this implementation: a comment with no white space around it ("a(x)b")
// yields nothing; a leading quoted text that is not closed is not kept half (it is read
// again as ordinary bytes). Comments nest at most kMaxCommentDepth deep: a deeper
// "(" is an ordinary byte.
struct header_value_grammar : qi::grammar<iterator_t, bytes_t()> {
  static constexpr int kMaxCommentDepth = 16;

  header_value_grammar();
  header_value_grammar(const header_value_grammar&) = delete;
  header_value_grammar& operator=(const header_value_grammar&) = delete;

  line_end_grammar line_end;
  qi::rule<iterator_t> line_break;
  qi::rule<iterator_t, char()> wsp_byte;
  qi::rule<iterator_t, char()> quoted_pair;
  qi::rule<iterator_t, char()> no_ws_ctl;
  qi::rule<iterator_t, char()> qtext_or_pair;
  qi::rule<iterator_t, bytes_t()> fws;
  qi::rule<iterator_t, bytes_t()> quoted_text;
  qi::rule<iterator_t> ctext;
  qi::rule<iterator_t> ccontent;
  qi::rule<iterator_t> comment;
  qi::rule<iterator_t> cfws;
  qi::rule<iterator_t, boost::optional<char>()> space_or_comment;
  qi::rule<iterator_t, bytes_t()> unstructured;
};

}  // namespace grammars
