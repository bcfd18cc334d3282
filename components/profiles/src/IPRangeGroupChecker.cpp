/*
 * Matches an end point against IPv4 items by turning texts into host-order numbers and comparing
 * those. An item with a dash is treated as a range, any other as a single address. A text that
 * does not parse, on either side, makes the answer false instead of raising an error.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include "membership_checkers.h"
#include "shell/component_shell.h"
#include "support/trace.h"

namespace GroupsManagement {

namespace {
const char16_t kSource[] = u".\\IPRangeGroupChecker.cpp";
}  // namespace

std::optional<std::uint32_t> parse_ipv4(const std::u16string& text) {
  // Narrowed as the C locale does: "?" for every character outside ASCII.
  // Only the characters of the dotted forms are let through, so blanks, a
  // port, trailing text or a zero character reject the text.
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text) {
    // The filter runs before inet_aton because that function accepts an address followed by a
    // blank and further text.
    const bool ok = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F') ||
                    c == u'x' || c == u'X' || c == u'.';
    if (!ok) return std::nullopt;
    narrow.push_back(static_cast<char>(c));
  }
  if (narrow.empty()) return std::nullopt;
  in_addr a{};
  if (::inet_aton(narrow.c_str(), &a) == 0) return std::nullopt;
  return ntohl(a.s_addr);
}

std::size_t split_range(const std::u16string& item, std::vector<std::u16string>& parts) {
  parts.clear();
  std::size_t start = 0;
  while (start <= item.size()) {
    std::size_t end = item.find(u'-', start);
    if (end == std::u16string::npos) end = item.size();
    if (end > start) parts.push_back(item.substr(start, end - start));
    start = end + 1;
  }
  return parts.size();
}

// Parts after the second are ignored. When the lower bound is above the upper one, no address
// fits.
bool is_address_in_range(const std::u16string& item, const std::u16string& endpoint) {
  std::vector<std::u16string> parts;
  if (split_range(item, parts) < 2) return false;
  const auto lower = parse_ipv4(parts[0]);
  const auto upper = parse_ipv4(parts[1]);
  const auto address = parse_ipv4(endpoint);
  if (!lower || !upper || !address) return false;
  return *lower <= *address && *address <= *upper;
}

bool is_address_in_item(const std::u16string& item, const std::u16string& endpoint) {
  if (item.find(u'-') != std::u16string::npos) return is_address_in_range(item, endpoint);
  const auto single = parse_ipv4(item);
  const auto address = parse_ipv4(endpoint);
  return single && address && *single == *address;
}

bool CIPRangeGroupChecker::IsInGroup(const item_list& items, const std::u16string& endpoint) {
  CTraceScope scope(kSource, __LINE__, u"GroupsManagement::CIPRangeGroupChecker::IsInGroup");
  try {
    if (!items) return false;
    const std::u16string text = endpoint;
    for (const std::u16string& item : *items)
      if (is_address_in_item(item, text)) return true;
    return false;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

}  // namespace GroupsManagement
