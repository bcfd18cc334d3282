/*
 * Fills a ProductList from XML in one walk over the root's children. Elements of other names are
 * skipped, while one bad entry fails the whole list, and out may then hold the entries read before
 * it.
 */
#include "product_list.h"

#include "files.h"
#include "xml_doc.h"

namespace updsvc {

bool ParseProductList(const std::string& text, ProductList* out) {
  *out = ProductList();
  XmlDoc d;
  if (!ParseXml(text, &d)) return false;
  xmlNodePtr root = xmlDocGetRootElement(d.doc);
  if (!Named(root, "products")) return false;
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (Named(n, "component")) {
      std::string name = Attr(n, "name"), rev = Attr(n, "revision");
      if (name.empty() || !SafeRelative(rev)) return false;
      // A repeated component name keeps the last revision, whereas a repeated product name gathers
      // the components of both elements.
      out->components[name] = rev;
    } else if (Named(n, "product")) {
      std::string name = Attr(n, "name");
      if (name.empty()) return false;
      auto& list = out->products[name];
      for (xmlNodePtr m = n->children; m; m = m->next)
        if (Named(m, "component")) list.push_back(Attr(m, "name"));
    }
  }
  return true;
}

}  // namespace updsvc
