// The mail address grammar: an address header's value as a flat list of address records.
// Reduced address syntax: white space is tab and space only, no comments, no folding,
// no obsolete forms, 7-bit bytes only outside quoted pairs. Values are appended while
// parsing and not taken back: a "." with no word after it stays in a dot-atom, the records
// of a group that fails stay in the list. A failed mailbox leaves no record.
#pragma once

#include <list>
#include <utility>

#include "grammars/mime_grammars.h"

namespace rfc2822 {

namespace qi = boost::spirit::qi;
using grammars::bytes_t;
using grammars::iterator_t;

struct address_t {
  bytes_t fullname;   // display name of a mailbox (trailing spaces removed)
  bytes_t reserved;   // always empty
  bytes_t localpart;  // before the "@"
  bytes_t domain;     // after the "@" (trailing spaces removed), or a domain literal's content
  bytes_t groupname;  // display name of a group (trailing spaces removed)
};

typedef std::list<address_t> address_list_t;
typedef std::pair<bytes_t, bytes_t> addr_spec_t;  // (local part, domain)

namespace util {
namespace detail {
void assign_fullname(address_t& record, const bytes_t& phrase);
void assign_localpart_domain(address_t& record, const addr_spec_t& spec);
void assign_groupname(address_t& record, const bytes_t& phrase);
}  // namespace detail
}  // namespace util

// words *("." words); words = 1*atext *(1*wsp 1*atext).
struct atom_grammar : qi::grammar<iterator_t, bytes_t()> {
  atom_grammar();
  atom_grammar(const atom_grammar&) = delete;
  atom_grammar& operator=(const atom_grammar&) = delete;
  qi::rule<iterator_t, char()> atext;
  qi::rule<iterator_t, char()> wsp_char;
  qi::rule<iterator_t, bytes_t()> words;
  qi::rule<iterator_t, bytes_t()> dot_atom;
};

// DQUOTE *(wsp / qcontent) DQUOTE; yields the content, quoted pairs reduced.
struct quoted_string_grammar : qi::grammar<iterator_t, bytes_t()> {
  quoted_string_grammar();
  quoted_string_grammar(const quoted_string_grammar&) = delete;
  quoted_string_grammar& operator=(const quoted_string_grammar&) = delete;
  qi::rule<iterator_t, char()> qcontent;
  qi::rule<iterator_t, char()> wsp_char;
  qi::rule<iterator_t, bytes_t()> quoted_string;
};

// 1*(dot-atom / quoted-string), joined.
struct phrase_grammar : qi::grammar<iterator_t, bytes_t()> {
  phrase_grammar();
  phrase_grammar(const phrase_grammar&) = delete;
  phrase_grammar& operator=(const phrase_grammar&) = delete;
  atom_grammar atom;
  quoted_string_grammar quoted_string;
  qi::rule<iterator_t, bytes_t()> phrase;
};

// *WSP (addr-spec / name-addr) *WSP: one record.
struct mailbox_grammar : qi::grammar<iterator_t, address_t()> {
  mailbox_grammar();
  mailbox_grammar(const mailbox_grammar&) = delete;
  mailbox_grammar& operator=(const mailbox_grammar&) = delete;
  phrase_grammar phrase;
  atom_grammar atom;
  quoted_string_grammar quoted_string;
  grammars::white_space_grammar wsp;
  qi::rule<iterator_t, char()> dcontent;
  qi::rule<iterator_t, addr_spec_t()> addr_spec;
  qi::rule<iterator_t, addr_spec_t()> angle_addr;
  qi::rule<iterator_t, address_t()> name_addr;
  qi::rule<iterator_t, address_t()> bare_addr_spec;
  qi::rule<iterator_t, address_t()> mailbox;
};

// mailbox *(*WSP "," *WSP mailbox): one record per mailbox. Entry grammar for "From".
struct mailbox_list_grammar : qi::grammar<iterator_t, address_list_t()> {
  mailbox_list_grammar();
  mailbox_list_grammar(const mailbox_list_grammar&) = delete;
  mailbox_list_grammar& operator=(const mailbox_list_grammar&) = delete;
  mailbox_grammar mailbox;
  grammars::white_space_grammar wsp;
  qi::rule<iterator_t, address_list_t()> mailbox_list;
};

// mailbox / group, appending to the list it is handed: a group gives its group-name
// record, its member records and an all-empty terminator record.
struct address_grammar : qi::grammar<iterator_t, void(address_list_t&)> {
  address_grammar();
  address_grammar(const address_grammar&) = delete;
  address_grammar& operator=(const address_grammar&) = delete;
  mailbox_grammar mailbox;
  mailbox_list_grammar mailbox_list;
  phrase_grammar phrase;
  grammars::white_space_grammar wsp;
  const address_t terminator{};
  qi::rule<iterator_t, address_t()> group_name;
  qi::rule<iterator_t, void(address_list_t&)> group;
  qi::rule<iterator_t, void(address_list_t&)> address;
};

// address *(*WSP "," *WSP address). Entry grammar for "To", "Cc" and "Bcc".
struct address_list_grammar : qi::grammar<iterator_t, address_list_t()> {
  address_list_grammar();
  address_list_grammar(const address_list_grammar&) = delete;
  address_list_grammar& operator=(const address_list_grammar&) = delete;
  address_grammar address;
  grammars::white_space_grammar wsp;
  qi::rule<iterator_t, address_list_t()> address_list;
};

}  // namespace rfc2822
