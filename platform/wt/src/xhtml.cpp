// The whitelist that XHTML texts pass before they reach the browser.
#include <cctype>
#include <set>
#include <vector>

#include "internal.h"

namespace Wt {
namespace internal {

namespace {

// Names are compared after lower(), so they stand here in lower case. A tag missing from this set
// loses only its markup: "<foo>x</foo>" still yields the text x.
const std::set<std::string> kTags = {"a", "b", "i", "u", "em", "strong", "br", "p", "div", "span",
                                     "ul", "ol", "li", "table", "tr", "td", "th", "tbody", "thead",
                                     "img", "h1", "h2", "h3", "h4", "pre", "code", "hr", "small",
                                     "sub", "sup", "font"};
// These never go on the stack of open elements, and their nodes carry no "c" list.
const std::set<std::string> kVoid = {"br", "hr", "img"};
// Looked up before kTags: such an element goes together with its text and nested tags, up to its
// own closing tag.
const std::set<std::string> kDropWhole = {"script", "style", "iframe", "object", "embed", "textarea"};
// An attribute not listed here, such as onclick or style, is dropped while its element stays.
const std::set<std::string> kAttrs = {"class", "href", "src", "alt", "title", "colspan", "rowspan",
                                      "width", "height", "align", "color"};

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which UTF-8 bytes have where char is signed,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Zero, surrogates and values above 0x10FFFF become U+FFFD, so the output is valid UTF-8 for any
// cp. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Works in one pass and does not look at its own output again, so "&amp;lt;" becomes the text
// "&lt;" and not "<". For an unknown or malformed entity only the '&' is emitted here; the
// following rounds copy the rest unchanged.
std::string decodeEntities(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    // Bounds the name to nine characters, enough for "#x10FFFF", so that a lone '&' is not paired
    // with a semicolon far behind it.
    if (semi == std::string::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    std::string name = s.substr(i + 1, semi - i - 1);
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name == "nbsp") out += "\xC2\xA0";
    else if (name.size() > 1 && name[0] == '#') {
      unsigned long cp = 0;
      bool ok = true;
      bool hex = name[1] == 'x' || name[1] == 'X';
      for (size_t k = hex ? 2 : 1; k < name.size(); ++k) {
        char c = name[k];
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (hex && std::isxdigit(static_cast<unsigned char>(c))) ? std::tolower(c) - 'a' + 10
                                                                          : -1;
        // Checked before the multiplication, so cp cannot overflow however many digits follow. A
        // last digit that carries it past 0x10FFFF gets through here and is replaced in
        // appendUtf8.
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      }
      // "&#x;" has a prefix but no digits and stays literal text.
      if (!ok || name.size() == (hex ? 2u : 1u)) {
        out += '&';
        continue;
      }
      appendUtf8(out, cp);
    } else {
      out += '&';
      continue;
    }
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

// An element that is open but not yet closed. The bottom frame has an empty tag, and its node is
// the result array rather than an element object.
struct Frame {
  std::string tag;
  Json node;
};

}  // namespace

// A colon ahead of any '/', '?' or '#' marks a scheme, and only http, https and mailto pass.
// "javascript:x" becomes "#", while the relative "page/a:b" has its slash first and passes. The
// accepted URL is returned in its original case.
std::string safeUrl(const std::string& url) {
  std::string l = lower(url);
  size_t colon = l.find(':');
  size_t slash = l.find_first_of("/?#");
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    if (l.compare(0, 5, "http:") != 0 && l.compare(0, 6, "https:") != 0 &&
        l.compare(0, 7, "mailto:") != 0)
      return "#";
  }
  return url;
}

Json sanitizeXhtml(const std::string& in) {
  std::vector<Frame> stack;
  stack.push_back({"", Json::array()});
  // Appends to the innermost open element, or to the result array when none is open.
  auto add = [&](Json n) {
    Json& top = stack.back().node;
    if (top.is_array()) top.push_back(std::move(n));
    else top["c"].push_back(std::move(n));
  };
  // Also closes whatever was left open inside: for "<b><i>x</b>" the i node goes into b, then b
  // into its parent. A closing tag without an open partner changes nothing, and the loop stops
  // above index 0, so the bottom frame stays.
  auto close = [&](const std::string& tag) {
    for (size_t k = stack.size(); k-- > 1;) {
      if (stack[k].tag == tag) {
        while (stack.size() > k) {
          // The node is taken out before the pop, and added after it, because add() writes to
          // whichever frame is then on top.
          Json n = std::move(stack.back().node);
          stack.pop_back();
          add(std::move(n));
        }
        return;
      }
    }
  };
  std::string dropUntil;  // inside a dropped element
  size_t i = 0;
  std::string text;
  // Entities are decoded only after the tags have been split off, so "&lt;b&gt;" ends up as text
  // and cannot turn into an element.
  auto flushText = [&]() {
    if (!text.empty() && dropUntil.empty()) add(decodeEntities(text));
    text.clear();
  };
  const size_t maxDepth = 64;
  while (i < in.size()) {
    char c = in[i];
    if (c != '<') {
      text += c;
      ++i;
      continue;
    }
    if (in.compare(i, 4, "<!--") == 0) {
      flushText();
      // A comment that is never closed swallows the rest of the input.
      size_t ce = in.find("-->", i + 4);
      i = ce == std::string::npos ? in.size() : ce + 3;
      continue;
    }
    size_t end = in.find('>', i);
    // A '<' with no '>' after it starts no tag; the remainder is kept as text.
    if (end == std::string::npos) {
      text += in.substr(i);
      break;
    }
    std::string body = in.substr(i + 1, end - i - 1);
    i = end + 1;
    // Must run before the stack or dropUntil changes, so that the text lands in the element that
    // was open when it was read.
    flushText();
    bool closing = !body.empty() && body[0] == '/';
    if (closing) body.erase(0, 1);
    bool selfClose = !body.empty() && body.back() == '/';
    if (selfClose) body.pop_back();
    size_t p = 0;
    while (p < body.size() && (std::isalnum(static_cast<unsigned char>(body[p])))) ++p;
    std::string tag = lower(body.substr(0, p));
    // Covers "<!DOCTYPE html>" and "< b>", where no letter or digit follows the bracket; the whole
    // tag vanishes.
    if (tag.empty()) continue;
    // Inside a dropped element nothing counts but its own closing tag.
    if (!dropUntil.empty()) {
      if (closing && tag == dropUntil) dropUntil.clear();
      continue;
    }
    if (kDropWhole.count(tag)) {
      if (!closing && !selfClose) dropUntil = tag;
      continue;
    }
    if (!kTags.count(tag)) continue;
    if (closing) {
      close(tag);
      continue;
    }
    Json node = {{"tag", tag}, {"a", Json::object()}, {"c", Json::array()}};
    // attributes: name="value" | name='value' | name=value | name
    while (p < body.size()) {
      while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p]))) ++p;
      size_t ns = p;
      while (p < body.size() && !std::isspace(static_cast<unsigned char>(body[p])) && body[p] != '=') ++p;
      std::string name = lower(body.substr(ns, p - ns));
      std::string value;
      while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p]))) ++p;
      if (p < body.size() && body[p] == '=') {
        ++p;
        while (p < body.size() && std::isspace(static_cast<unsigned char>(body[p]))) ++p;
        if (p < body.size() && (body[p] == '"' || body[p] == '\'')) {
          char q = body[p++];
          size_t vs = p;
          while (p < body.size() && body[p] != q) ++p;
          value = body.substr(vs, p - vs);
          if (p < body.size()) ++p;
        } else {
          size_t vs = p;
          while (p < body.size() && !std::isspace(static_cast<unsigned char>(body[p]))) ++p;
          value = body.substr(vs, p - vs);
        }
      }
      // A stray '=' has no name, and its value was already consumed above. The extra step when
      // nothing was consumed makes each round move forward.
      if (name.empty()) {
        if (p == ns) ++p;
        continue;
      }
      if (!kAttrs.count(name)) continue;
      // Decoding has to come before safeUrl: in "javascript&#58;x" the colon shows up only
      // afterwards.
      value = decodeEntities(value);
      if (name == "href" || name == "src") value = safeUrl(value);
      // When an attribute is repeated, the last value wins.
      node["a"][name] = value;
    }
    // The bottom frame counts in stack.size(), so up to 64 elements can be open. A deeper one
    // loses its tag, and its content goes into the innermost element still open.
    if (kVoid.count(tag) || selfClose || stack.size() > maxDepth) {
      node.erase("c");
      if (kVoid.count(tag) || selfClose) add(std::move(node));
      continue;
    }
    stack.push_back({tag, std::move(node)});
  }
  flushText();
  // Elements still open at the end of the input are closed from the inside out, which leaves just
  // the result array.
  while (stack.size() > 1) {
    Json n = std::move(stack.back().node);
    stack.pop_back();
    add(std::move(n));
  }
  return std::move(stack[0].node);
}

}  // namespace internal
}  // namespace Wt
