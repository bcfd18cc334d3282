// The one place where the global grammars are built, and the parse calls over them.
#include "grammars/globals.h"

#include "grammars/parse.h"

namespace grammars {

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
