// The XML of manifests, product lists and the configuration.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace updsvc {

struct XmlDoc {
  xmlDocPtr doc = nullptr;
  ~XmlDoc() {
    if (doc) xmlFreeDoc(doc);
  }
};

// False for text that is too large or no XML document with a root element.
bool ParseXml(const std::string& text, XmlDoc* d);
// The attribute's value; empty when there is none.
std::string Attr(xmlNodePtr n, const char* name);
// True for an element of that name.
bool Named(xmlNodePtr n, const char* name);
// The text escaped for an attribute value.
std::string Escape(const std::string& s);

}  // namespace updsvc
