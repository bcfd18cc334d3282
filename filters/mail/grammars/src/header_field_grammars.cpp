#include "grammars/header_field_grammars.h"

#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/phoenix/stl/container.hpp>

namespace grammars {

namespace phx = boost::phoenix;
using qi::standard::char_;

namespace {

bool IsNameByte(unsigned char c) { return c > 0x20 && c != 0x7F && c != ':'; }

bool IsNoWsCtl(unsigned char c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) ||
         c == 0x7F;
}

// qtext without the quoted pair: no_ws_ctl / %x21 / %x23-5B / %x5D-7E / %x80-FF.
bool IsQtext(unsigned char c) {
  return IsNoWsCtl(c) || c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) ||
         c >= 0x80;
}

bool IsCtext(unsigned char c) {
  return IsNoWsCtl(c) || (c >= 0x21 && c <= 0x27) || (c >= 0x2A && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E) || c >= 0x80;
}

// The ordinary bytes of the value loop: no_ws_ctl / %x21-7E / %x80-FF.
bool IsValueByte(unsigned char c) { return IsNoWsCtl(c) || (c >= 0x21 && c <= 0x7E) || c >= 0x80; }

// Nesting depth of the comment being parsed on this thread.
thread_local int t_comment_depth = 0;

bool EnterComment() {
  if (t_comment_depth >= header_value_grammar::kMaxCommentDepth) return false;
  ++t_comment_depth;
  return true;
}

void LeaveComment() { --t_comment_depth; }

void AppendIfSet(bytes_t& to, const boost::optional<char>& c) {
  if (c) to.push_back(*c);
}

void Append(bytes_t& to, const bytes_t& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

header_name_grammar::header_name_grammar() : header_name_grammar::base_type(field_name) {
  field_name = +char_(parsing_utils::ByteSetDefinition(&IsNameByte)) >> *wsp >> qi::lit(':') >>
               *wsp;
}

header_value_grammar::header_value_grammar() : header_value_grammar::base_type(unstructured) {
  using qi::_1;
  using qi::_pass;
  using qi::_val;
  using qi::lit;

  line_break = (lit('\r') >> -lit('\n')) | (-lit('\r') >> lit('\n'));
  wsp_byte = char_("\t ");
  quoted_pair = lit('\\') >> char_;
  no_ws_ctl = char_(parsing_utils::ByteSetDefinition(&IsNoWsCtl));
  qtext_or_pair = char_(parsing_utils::ByteSetDefinition(&IsQtext)) | quoted_pair;

  // ([*wsp line_break] 1*wsp) / (1*wsp *(line_break 1*wsp)), yielding every space and tab
  // it consumes once. Written so that no alternative appends before it can fail: the
  // second form only runs when the first failed, and then its repetition never matches.
  fws = (+wsp_byte >> -(&(line_break >> char_("\t ")) >> line_break >> +wsp_byte)) |
        (&(line_break >> char_("\t ")) >> line_break >> +wsp_byte);

  quoted_text = lit('"') >> *(fws | +qtext_or_pair) >> lit('"');

  ctext = char_(parsing_utils::ByteSetDefinition(&IsCtext));
  ccontent = ctext | quoted_pair | comment;
  comment = lit('(') >> qi::eps[_pass = phx::bind(&EnterComment)] >>
            ((*(-fws >> ccontent) >> -fws >> lit(')'))[phx::bind(&LeaveComment)] |
             (qi::eps[phx::bind(&LeaveComment)] >> !qi::eps));
  cfws = *comment >> fws >> *(comment >> -fws);
  space_or_comment = (cfws >> qi::attr(' ')) | comment;

  // Values go into the result through actions, so that an element that yields nothing
  // (a comment with no white space around it) appends nothing, and a quoted text that
  // does not close appends nothing either.
  const auto value_byte = char_(parsing_utils::ByteSetDefinition(&IsValueByte));
  unstructured =
      *(quoted_text[phx::bind(&Append, _val, _1)] |
        +(space_or_comment[phx::bind(&AppendIfSet, _val, _1)] |
          quoted_pair[phx::push_back(_val, _1)] | value_byte[phx::push_back(_val, _1)])) >>
      -fws[phx::bind(&Append, _val, _1)] >> line_end;
}

}  // namespace grammars
