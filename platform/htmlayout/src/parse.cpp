// Markup to nodes through libxml2 in XML mode; HTML's common named entities are turned into
// character references first, since the pages use them ("&rlm;", "&nbsp;").
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <mutex>

#include "internal.h"

namespace htmlayout {
namespace {

struct NamedEntity {
  const char* name;
  const char* ref;
};
const NamedEntity kEntities[] = {
    {"amp", "&amp;"},       {"lt", "&lt;"},         {"gt", "&gt;"},         {"quot", "&quot;"},
    {"apos", "&apos;"},     {"nbsp", "&#160;"},     {"rlm", "&#8207;"},     {"lrm", "&#8206;"},
    {"copy", "&#169;"},     {"reg", "&#174;"},      {"trade", "&#8482;"},   {"laquo", "&#171;"},
    {"raquo", "&#187;"},    {"mdash", "&#8212;"},   {"ndash", "&#8211;"},   {"hellip", "&#8230;"},
    {"bull", "&#8226;"},    {"middot", "&#183;"},   {"rarr", "&#8594;"},    {"larr", "&#8592;"},
};

// Works in one pass: "a&nbsp;b" becomes "a&#160;b". The five names XML knows map to themselves, so
// "&lt;" stays escaped and cannot turn into a tag, and numeric references pass unchanged.
std::string ReplaceEntities(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    size_t semi = in.find(';', i);
    if (semi == std::string::npos || semi - i > 10) {
      out += in[i];  // left to the parser, which refuses it
      continue;
    }
    std::string name = in.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      out += in[i];
      continue;
    }
    const char* ref = nullptr;
    for (const auto& e : kEntities)
      if (name == e.name) ref = e.ref;
    if (!ref) throw ParseError("unknown entity &" + name + ";");
    out += ref;
    // Jumps to the semicolon; the loop's own step then moves past it.
    i = semi;
  }
  return out;
}

// Copies a libxml2 node and its subtree by recursion. Comments and other node kinds give null,
// which callers leave out. A prefixed element gets its prefix back, so prefix "v" and name "box"
// give the tag "v:box".
std::unique_ptr<Element> Convert(TreeBuilder& b, xmlNode* n) {
  if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
    const char* t = reinterpret_cast<const char*>(n->content);
    return b.Text(t ? t : "");
  }
  if (n->type != XML_ELEMENT_NODE) return nullptr;
  std::string tag = reinterpret_cast<const char*>(n->name);
  if (n->ns && n->ns->prefix) tag = std::string(reinterpret_cast<const char*>(n->ns->prefix)) + ":" + tag;
  auto e = b.Make(tag);
  for (xmlAttr* a = n->properties; a; a = a->next) {
    // Returns an allocated string with references resolved, or null for an empty value; it has to
    // be released with xmlFree.
    xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
    b.AddAttribute(*e, reinterpret_cast<const char*>(a->name), v ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  std::vector<std::unique_ptr<Element>> kids;
  for (xmlNode* c = n->children; c; c = c->next)
    if (auto k = Convert(b, c)) kids.push_back(std::move(k));
  b.Adopt(*e, std::move(kids));
  return e;
}

}  // namespace

// A page gives one root. A fragment gives as many nodes as it has at the top: "a<b/>c" yields a
// text, an element and a text. Failure is reported by ParseError.
std::vector<std::unique_ptr<Element>> ParseMarkup(TreeBuilder& b, const std::string& text, bool fragment) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  // Checked before anything is copied. Replacement lengthens text by 7/5 at most ("&rlm;" to
  // "&#8207;"), so the size still fits the int passed to the parser.
  if (text.size() > kMaxMarkup) throw ParseError("markup too large");
  std::string src = ReplaceEntities(text);
  if (fragment) {
    // A fragment may start with a declaration-free text and hold several roots.
    src = "<vxl-fragment>" + src + "</vxl-fragment>";
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw ParseError("out of memory");
  // The options forbid network access, keep messages off stderr and deliver CDATA as plain text;
  // errors are read from the context instead.
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, src.data(), static_cast<int>(src.size()), "page.html", "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
  std::string err;
  if (!doc) {
    // The error belongs to the context, so its text is copied before the context is freed.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    err = e && e->message ? e->message : "not well-formed";
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    if (e) err = "line " + std::to_string(e->line) + ": " + err;
  }
  xmlFreeParserCtxt(ctxt);
  if (!doc) throw ParseError(err);
  std::vector<std::unique_ptr<Element>> out;
  xmlNode* root = xmlDocGetRootElement(doc);
  // The libxml2 tree has no destructor to free it, and building nodes may throw, so it is released
  // on both paths.
  try {
    if (fragment) {
      for (xmlNode* c = root ? root->children : nullptr; c; c = c->next)
        if (auto k = Convert(b, c)) out.push_back(std::move(k));
    } else if (root) {
      out.push_back(Convert(b, root));
    }
  } catch (...) {
    xmlFreeDoc(doc);
    throw;
  }
  xmlFreeDoc(doc);
  return out;
}

}  // namespace htmlayout
