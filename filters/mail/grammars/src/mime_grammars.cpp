/*
 * Builds byte-set strings for the Qi parsers and defines the grammars that read a Content-Type
 * value. Predicates decide byte by byte, ByteSetDefinition turns a predicate into a set string,
 * and the token rules feed the parameters, which content_type_grammar joins with type, subtype and
 * a line break at the end of input.
 */
#include "grammars/mime_grammars.h"

#include <cstring>

namespace parsing_utils {

std::string ByteSetDefinition(bool (*member)(unsigned char)) {
  // Every member on its own: the definition reads "x-y" as a range, so a '-' may only
  // stand last, where it is itself.
  std::string def;
  // Starts at 1, so NUL is in no set.
  for (int c = 1; c < 256; ++c)
    if (c != '-' && member(static_cast<unsigned char>(c))) def += static_cast<char>(c);
  if (member('-')) def += '-';
  return def;
}

}  // namespace parsing_utils

namespace grammars {

namespace {

const char kTokenSeparators[] = "()<>@,;:\\\"/[]?={}";
// Shorter than the token list by ()<>[]{}, so name=(x) has a legal value though ( may not stand in
// a name.
const char kValueSeparators[] = "@,;:\\\"/?=";

bool InText(unsigned char c) { return (c >= 0x21 && c <= 0x7E) || c >= 0x80; }

bool IsQsByte(unsigned char c) {
  return c == 0x09 || c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

}  // namespace

bool IsTokenByte(unsigned char c) {
  return InText(c) && std::strchr(kTokenSeparators, c) == nullptr;
}

bool IsValueTokenByte(unsigned char c) {
  return InText(c) && std::strchr(kValueSeparators, c) == nullptr;
}

white_space_grammar::white_space_grammar() : white_space_grammar::base_type(start) {
  start = qi::lit('\t') | qi::lit(' ');
}

line_end_grammar::line_end_grammar() : line_end_grammar::base_type(start) {
  start = (qi::lit("\r\n") | qi::lit('\n')) >> qi::eoi;
}

value_token_grammar::value_token_grammar() : value_token_grammar::base_type(start) {
  start = +qi::standard::char_(parsing_utils::ByteSetDefinition(&IsValueTokenByte));
}

mime_quoted_string_grammar::mime_quoted_string_grammar()
    : mime_quoted_string_grammar::base_type(start) {
  // IsQsByte accepts a backslash too, so the escape must be tried first, or \" would end the
  // string early.
  start = qi::lit('"') >>
          *((qi::lit('\\') >> qi::standard::char_) |
            qi::standard::char_(parsing_utils::ByteSetDefinition(&IsQsByte))) >>
          qi::lit('"');
}

parameters_grammar::parameters_grammar() : parameters_grammar::base_type(start) {
  parameter = +qi::lit(';') >> token >> qi::lit('=') >> (value_token | quoted_string);
  start = *parameter;
}

content_type_grammar::content_type_grammar() : content_type_grammar::base_type(start) {
  start = token >> qi::lit('/') >> token >> parameters >> -qi::lit(';') >> line_end;
}

}  // namespace grammars
