/*
 * Keeps the updater's record of components and products as XML text inside one binary registry
 * value. LoadConfig reads the value and passes it to ParseConfig; StoreConfig does the reverse
 * through WriteConfig. The parser and the writer must name the same elements and attributes, or a
 * field is lost on the next load and store.
 */
#include "config.h"

#include "registry/registry.h"
#include "xml_doc.h"

namespace updsvc {

// Clears *out first and fills it while walking the tree, so after false it may hold only part of
// the text. Unknown elements are passed over.
bool ParseConfig(const std::string& text, Config* out) {
  *out = Config();
  if (text.empty()) return true;
  XmlDoc d;
  if (!ParseXml(text, &d)) return false;
  xmlNodePtr root = xmlDocGetRootElement(d.doc);
  if (!Named(root, "config")) return false;
  out->version = Attr(root, "version");
  out->revision = Attr(root, "revision");
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (Named(n, "component")) {
      Component c{Attr(n, "name"), Attr(n, "rev"), Attr(n, "path"), Attr(n, "state"),
                  Attr(n, "priority"), Attr(n, "timestamp"), Attr(n, "group"), {}};
      // The name is the map key, so it must not be empty; a later component of the same name
      // replaces the earlier one.
      if (c.name.empty()) return false;
      // The order of the placed entries is kept, because Unplace undoes them from last to first.
      for (xmlNodePtr m = n->children; m; m = m->next)
        if (Named(m, "placed")) c.placed.push_back({Attr(m, "kind"), Attr(m, "a"), Attr(m, "b")});
      out->components[c.name] = c;
    } else if (Named(n, "product")) {
      Product p{Attr(n, "name"), Attr(n, "path"), {}};
      if (p.name.empty()) return false;
      for (xmlNodePtr m = n->children; m; m = m->next)
        if (Named(m, "component")) p.components.push_back(Attr(m, "name"));
      out->products[p.name] = p;
    }
  }
  return true;
}

// The maps iterate by name, so equal configurations give equal text. Values pass through Escape
// because they stand inside quoted attributes.
std::string WriteConfig(const Config& c) {
  std::string o = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config version=\"" + Escape(c.version) +
                  "\" revision=\"" + Escape(c.revision) + "\">\n";
  for (const auto& e : c.components) {
    const Component& m = e.second;
    o += "  <component name=\"" + Escape(m.name) + "\" rev=\"" + Escape(m.rev) + "\" path=\"" + Escape(m.path) +
         "\" state=\"" + Escape(m.state) + "\" priority=\"" + Escape(m.priority) + "\" timestamp=\"" +
         Escape(m.timestamp) + "\" group=\"" + Escape(m.group) + "\">\n";
    for (const auto& p : m.placed)
      o += "    <placed kind=\"" + Escape(p.kind) + "\" a=\"" + Escape(p.a) + "\" b=\"" + Escape(p.b) + "\"/>\n";
    o += "  </component>\n";
  }
  for (const auto& e : c.products) {
    o += "  <product name=\"" + Escape(e.second.name) + "\" path=\"" + Escape(e.second.path) + "\">\n";
    for (const auto& n : e.second.components) o += "    <component name=\"" + Escape(n) + "\"/>\n";
    o += "  </product>\n";
  }
  return o + "</config>\n";
}

bool LoadConfig(Config* c) {
  std::vector<BYTE> data;
  DWORD type = 0;
  LSTATUS r = vxl::reg::GetBinary(HKEY_LOCAL_MACHINE, kConfigKey, u"config", &data, &type);
  // Only a missing value means an empty configuration. Other registry errors give false, so that
  // an unreadable record is not taken for an empty one and stored over.
  if (r == ERROR_FILE_NOT_FOUND) return ParseConfig(std::string(), c);
  if (r != ERROR_SUCCESS) return false;
  return ParseConfig(std::string(data.begin(), data.end()), c);
}

bool StoreConfig(const Config& c) {
  std::string t = WriteConfig(c);
  return vxl::reg::SetBinary(HKEY_LOCAL_MACHINE, kConfigKey, u"config", std::vector<BYTE>(t.begin(), t.end())) ==
         ERROR_SUCCESS;
}

}  // namespace updsvc
