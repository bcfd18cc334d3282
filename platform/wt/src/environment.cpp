/*
 * Answers lookups of request headers and cookies and parses two header values, Accept-Language and
 * Cookie. Both parsers skip malformed entries instead of failing, and stop after a fixed number of
 * entries, so a huge header costs limited work.
 */
#include <Wt/WEnvironment.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace Wt {

std::string WEnvironment::headerValue(const std::string& name) const {
  std::string n = name;
  // Finds a header only if headers_ has its names in lower case. An absent header and an empty one
  // both give an empty string.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers_.find(n);
  return it == headers_.end() ? std::string() : it->second;
}

// Null means the cookie is absent, which an empty value doesn't. The pointer leads into cookies_,
// and names are matched with their case.
const std::string* WEnvironment::getCookie(const std::string& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? nullptr : &it->second;
}

namespace {
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}
}  // namespace

// Returns the tag with the highest weight in lower case, or an empty string. "de;q=0.8, en-US"
// gives "en-us", as a tag without a weight counts as 1.
std::string parseAcceptLanguage(const std::string& header) {
  std::string best;
  double bestQ = -1;
  size_t start = 0;
  int count = 0;
  while (start <= header.size() && count++ < 64) {
    size_t comma = header.find(',', start);
    std::string item = header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // One past the end, because the loop also runs when start equals the size.
    start = comma == std::string::npos ? header.size() + 1 : comma + 1;
    size_t semi = item.find(';');
    std::string tag = trim(item.substr(0, semi));
    double q = 1.0;
    if (semi != std::string::npos) {
      std::string p = trim(item.substr(semi + 1));
      if (p.size() > 2 && p[0] == 'q' && p[1] == '=') {
        std::string num = p.substr(2);
        char* end = nullptr;
        q = std::strtod(num.c_str(), &end);
        // Written as a negated range so that NaN, which strtod accepts, is refused too.
        if (end == num.c_str() || *end || !(q >= 0 && q <= 1)) continue;
      } else {
        continue;
      }
    }
    if (tag.empty() || tag.size() > 35 || tag == "*") continue;
    bool ok = std::all_of(tag.begin(), tag.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
    if (!ok || q <= 0) continue;
    // Strictly greater, so the first of equally weighted tags wins.
    if (q > bestQ) {
      bestQ = q;
      best = tag;
    }
  }
  for (char& c : best) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return best;
}

std::map<std::string, std::string> parseCookies(const std::string& header) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  int count = 0;
  while (start < header.size() && count++ < 256) {
    size_t semi = header.find(';', start);
    std::string item = header.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    start = semi == std::string::npos ? header.size() : semi + 1;
    // Splits at the first '=', so "k=a=b" gives the value "a=b".
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(item.substr(0, eq));
    std::string value = trim(item.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (name.empty() || name.size() > 256) continue;
    bool ok = std::all_of(name.begin(), name.end(), [](char c) {
      return std::isgraph(static_cast<unsigned char>(c)) && c != '=' && c != ',' && c != '"';
    });
    if (!ok) continue;
    out.emplace(name, value);  // the first of two equal names wins
  }
  return out;
}

}  // namespace Wt
