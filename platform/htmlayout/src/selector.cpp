/*
 * Parses a small selector language into compounds, then matches from right to left: the last
 * compound against the element itself, the earlier ones against its ancestors. A compound is a tag
 * or "*" followed by ids, classes and attribute tests, joined to the one before by a blank or ">".
 * Anything else throws SelectorError from the constructor. A parsed selector therefore has at
 * least one part, which Matches and All rely on when they start at the last index.
 */
#include "htmlayout/selector.h"

#include <cctype>
#include <functional>
#include <sstream>

#include "htmlayout/dom.h"

namespace htmlayout {
namespace {

constexpr size_t kMaxSelector = 4096;
constexpr size_t kMaxCompounds = 64;

// Bytes from 0x80 up count as name characters, so UTF-8 names pass without decoding. The cast
// matters because isalnum is undefined for negative values.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

Selector::Selector(const std::string& text) {
  if (text.size() > kMaxSelector) throw SelectorError("selector too long");
  size_t i = 0, n = text.size();
  auto fail = [&](const std::string& why) {
    throw SelectorError("bad selector \"" + text + "\" at " + std::to_string(i) + ": " + why);
  };
  auto skip_ws = [&] {
    bool any = false;
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i, any = true;
    return any;
  };
  auto name = [&] {
    size_t b = i;
    while (i < n && IsNameChar(text[i])) ++i;
    if (b == i) fail("name expected");
    return text.substr(b, i - b);
  };
  skip_ws();
  if (i == n) fail("empty");
  // Holds the combinator in front of the compound about to be read: for "a > b c" it is false,
  // true, false.
  bool child = false;
  while (i < n) {
    Compound c;
    c.child_of_previous = child;
    bool any = false;
    if (text[i] == '*') {
      ++i;
      any = true;
    } else if (IsNameChar(text[i])) {
      c.tag = name();
      any = true;
    }
    while (i < n) {
      char ch = text[i];
      if (ch == '#') {
        ++i;
        c.ids.push_back(name());
      } else if (ch == '.') {
        ++i;
        c.classes.push_back(name());
      } else if (ch == '[') {
        ++i;
        skip_ws();
        Attr a;
        a.name = name();
        skip_ws();
        a.word = false;
        if (i < n && text[i] == '~') {
          a.word = true;
          ++i;
        }
        if (i >= n || text[i] != '=') fail("'=' expected");
        ++i;
        skip_ws();
        // A quoted value runs raw to the same quote, with no escapes. An unquoted one must be a
        // name, so 1.5 needs quotes because of its dot.
        if (i < n && (text[i] == '"' || text[i] == '\'')) {
          char q = text[i++];
          size_t e = text.find(q, i);
          if (e == std::string::npos) fail("unterminated string");
          a.value = text.substr(i, e - i);
          i = e + 1;
        } else {
          a.value = name();
        }
        skip_ws();
        if (i >= n || text[i] != ']') fail("']' expected");
        ++i;
        c.attrs.push_back(a);
      } else {
        break;
      }
      any = true;
    }
    if (!any) fail("selector expected");
    parts_.push_back(std::move(c));
    if (parts_.size() > kMaxCompounds) fail("too many parts");
    // Blanks are skipped before looking for ">", so "a>b" and "a > b" mean the same, and a blank
    // alone means any depth.
    bool ws = skip_ws();
    if (i == n) break;
    if (text[i] == '>') {
      ++i;
      skip_ws();
      if (i == n) fail("selector expected after '>'");
      child = true;
    } else if (ws) {
      child = false;
    } else {
      fail(std::string("unexpected '") + text[i] + "'");
    }
  }
}

bool Selector::MatchCompound(const Compound& c, const Element* e) const {
  if (e->IsText()) return false;
  if (!c.tag.empty() && c.tag != e->Tag()) return false;
  for (const auto& id : c.ids)
    if (e->AttributeOr("id") != id || !e->Attribute("id")) return false;
  for (const auto& cl : c.classes)
    if (!e->HasClass(cl)) return false;
  for (const auto& a : c.attrs) {
    auto v = e->Attribute(a.name);
    if (!v) return false;
    if (!a.word) {
      if (*v != a.value) return false;
    } else {
      // Compares whole blank-separated words: "en ru" contains the word "ru" but not "r".
      std::stringstream ss(*v);
      std::string w;
      bool hit = false;
      while (ss >> w) hit = hit || w == a.value;
      if (!hit) return false;
    }
  }
  return true;
}

// parts_[index] matches e, and the parts before it match its ancestors as combined.
// Results are remembered per (part, element), so long chains over deep trees stay linear.
bool Selector::MatchFrom(size_t index, const Element* e, Memo& memo) const {
  // Failures are stored as well as successes. Keys are raw element pointers, so a memo lives for a
  // single Matches or All call and must not outlast a tree change.
  auto key = std::make_pair(index, e);
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  bool result = false;
  if (MatchCompound(parts_[index], e)) {
    if (index == 0) {
      result = true;
    } else if (parts_[index].child_of_previous) {
      result = e->Parent() && MatchFrom(index - 1, e->Parent(), memo);
    } else {
      // Tries further ancestors when a near one fails. For "a > b c" with c inside b inside b
      // inside a, the inner b has the wrong parent, but the outer b fits.
      for (const Element* a = e->Parent(); a && !result; a = a->Parent()) result = MatchFrom(index - 1, a, memo);
    }
  }
  memo[key] = result;
  return result;
}

bool Selector::Matches(const Element* e) const {
  Memo memo;
  return e && MatchFrom(parts_.size() - 1, e, memo);
}

// Gives matches in document order, parents before their children. The scope itself is not
// returned, yet it and its ancestors may satisfy the earlier parts. A null scope gives an empty
// list.
std::vector<Element*> Selector::All(Element* scope) const {
  std::vector<Element*> out;
  Memo memo;
  std::function<void(Element*)> walk = [&](Element* e) {
    for (const auto& c : e->Children()) {
      if (c->IsText()) continue;
      if (MatchFrom(parts_.size() - 1, c.get(), memo)) out.push_back(c.get());
      walk(c.get());
    }
  };
  if (scope) walk(scope);
  return out;
}

}  // namespace htmlayout
