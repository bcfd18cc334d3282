/*
 * Wraps the libxml2 calls the updater needs: parsing text into an owned document, reading its
 * elements and attributes, and escaping values for writing.
 */
#include "xml_doc.h"

#include <libxml/parser.h>

#include <cstdint>
#include <cstring>

#include "max_file.h"

namespace updsvc {

bool ParseXml(const std::string& text, XmlDoc* d) {
  // xmlReadMemory takes the size as an int, so a larger one must not reach the cast.
  if (text.size() > kMaxFile || text.size() > INT32_MAX) return false;
  d->doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "updsvc.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  return d->doc && xmlDocGetRootElement(d->doc);
}

std::string Attr(xmlNodePtr n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::string();
  std::string s(reinterpret_cast<const char*>(v));
  // xmlGetProp returns an allocated copy that the caller has to free.
  xmlFree(v);
  return s;
}

bool Named(xmlNodePtr n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Apostrophes stay as they are, so the value belongs in double quotes: a<b becomes a&lt;b.
std::string Escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

}  // namespace updsvc
