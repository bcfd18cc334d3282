#include "grammars/address_grammars.h"

#include <cstring>

#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/core.hpp>
#include <boost/phoenix/operator.hpp>
#include <boost/phoenix/stl/container.hpp>

namespace rfc2822 {

namespace phx = boost::phoenix;
using qi::standard::char_;

namespace {

bool IsAtext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*/=?^_`{|}~+-", c) != nullptr);
}

bool IsCtlClass(unsigned char c) {
  return (c >= 1 && c <= 8) || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127;
}

bool IsQcontent(unsigned char c) {
  return IsCtlClass(c) || c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126);
}

bool IsDcontent(unsigned char c) {
  return IsCtlClass(c) || (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
}

bytes_t WithoutTrailingSpaces(const bytes_t& b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == ' ') --n;
  return bytes_t(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

void Append(address_list_t& to, const address_list_t& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

namespace util {
namespace detail {

void assign_fullname(address_t& record, const bytes_t& phrase) {
  record.fullname = WithoutTrailingSpaces(phrase);
}

void assign_localpart_domain(address_t& record, const addr_spec_t& spec) {
  record.localpart = spec.first;
  record.domain = WithoutTrailingSpaces(spec.second);
}

void assign_groupname(address_t& record, const bytes_t& phrase) {
  record.groupname = WithoutTrailingSpaces(phrase);
}

}  // namespace detail
}  // namespace util

atom_grammar::atom_grammar() : atom_grammar::base_type(dot_atom) {
  atext = char_(parsing_utils::ByteSetDefinition(&IsAtext));
  wsp_char = char_("\t ");
  words = +atext >> *(+wsp_char >> +atext);
  dot_atom = words >> *(char_('.') >> words);
}

quoted_string_grammar::quoted_string_grammar() : quoted_string_grammar::base_type(quoted_string) {
  qcontent = char_(parsing_utils::ByteSetDefinition(&IsQcontent)) | (qi::lit('\\') >> char_);
  wsp_char = char_("\t ");
  quoted_string = qi::lit('"') >> *(wsp_char | qcontent) >> qi::lit('"');
}

phrase_grammar::phrase_grammar() : phrase_grammar::base_type(phrase) {
  phrase = +(atom | quoted_string);
}

mailbox_grammar::mailbox_grammar() : mailbox_grammar::base_type(mailbox) {
  using qi::_1;
  using qi::_val;
  dcontent = char_(parsing_utils::ByteSetDefinition(&IsDcontent)) | (qi::lit('\\') >> char_);
  addr_spec = (atom | quoted_string) >> qi::lit('@') >>
              (atom | (qi::lit('[') >> *dcontent >> qi::lit(']')));
  angle_addr = *wsp >> qi::lit('<') >> addr_spec >> qi::lit('>') >> *wsp;
  name_addr = -phrase[phx::bind(&util::detail::assign_fullname, _val, _1)] >> *wsp >>
              angle_addr[phx::bind(&util::detail::assign_localpart_domain, _val, _1)];
  bare_addr_spec = addr_spec[phx::bind(&util::detail::assign_localpart_domain, _val, _1)];
  mailbox %= *wsp >> (bare_addr_spec | name_addr) >> *wsp;
}

mailbox_list_grammar::mailbox_list_grammar() : mailbox_list_grammar::base_type(mailbox_list) {
  using qi::_1;
  using qi::_val;
  mailbox_list = mailbox[phx::push_back(_val, _1)] % (*wsp >> qi::lit(',') >> *wsp);
}

address_grammar::address_grammar() : address_grammar::base_type(address) {
  using qi::_1;
  using qi::_r1;
  group_name = phrase[phx::bind(&util::detail::assign_groupname, qi::_val, _1)];
  group = *wsp >> group_name[phx::push_back(_r1, _1)] >> *wsp >> qi::lit(':') >> *wsp >>
          -mailbox_list[phx::bind(&Append, _r1, _1)] >> *wsp >> qi::lit(';') >>
          qi::eps[phx::push_back(_r1, phx::cref(terminator))];
  address = mailbox[phx::push_back(_r1, _1)] | group(_r1);
}

address_list_grammar::address_list_grammar() : address_list_grammar::base_type(address_list) {
  address_list = address(qi::_val) % (*wsp >> qi::lit(',') >> *wsp);
}

}  // namespace rfc2822
