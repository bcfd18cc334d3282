#include "instengine/updater_cmd.h"

#include <functional>
#include <map>

#include "instutils/registry.h"
#include "instutils/simple_xml.h"

namespace setup {

const wstr kUpdaterSettingsKey = u"SOFTWARE\\Vexlor\\Settings\\Updater";

namespace updaterwrapper {

namespace {
const wstr B = u" ";
wstr Quoted(const wstr& x) { return u"\"" + x + u"\""; }
wstr Params(const UpdaterParams& params) {
  wstr out;
  for (auto& p : params) out += AppendParam(p.first, p.second);
  return out;
}
}  // namespace

wstr ProductArgs(const ProductSet& products) {
  wstr out;
  for (const wstr& p : products) out += u"-p" + B + Quoted(p) + B;
  return out;
}

wstr AppendParam(const wstr& name, const wstr& value) {
  return B + u"--param=" + Quoted(value.empty() ? name : name + u"=" + value);
}

wstr UpdaterCmdWrapper::GetProductsXmlPath() const { return repoPath + u"/" + version + u"/products.xml"; }

wstr UpdaterCmdWrapper::GetAddProductCmd(const wstr& list_path, const ProductSet& products,
                                         const wstr& store_folder) const {
  return u"-c add-product" + B + ProductArgs(products) + B + u"--list" + B + Quoted(list_path) + B + u"--merge" + B +
         u"--version=" + version + B + u"--rev=" + revision + B + u"-a" + B + Quoted(store_folder) + B + u"-v debug";
}

wstr UpdaterCmdWrapper::GetInstallCmd(const ProductSet& products, const UpdaterParams& params) const {
  return B + u"-r" + B + Quoted(repoPath) + B + u"-c install" + B + ProductArgs(products) + B +
         u"--disable-postupdate" + Params(params) + B + u"--interactive" + B + u"-v debug" + B + u"-l";
}

wstr UpdaterCmdWrapper::GetPostUpdateCmd(const ProductSet& products, const UpdaterParams& params) const {
  return ProductArgs(products) + B + u"-r" + B + Quoted(repoPath) + B + u"-c postupdate" + Params(params) + B +
         u"--interactive" + B + u"-v debug" + B + u"-l";
}

wstr UpdaterCmdWrapper::GetCleanComponentsCmd(const UpdaterParams& params) const {
  return u"-c clean-components" + B + Params(params) + B + u"-v debug";
}

wstr UpdaterCmdWrapper::GetUninstallCmd(const ProductSet& products, const UpdaterParams& params) const {
  return u"-c uninstall" + B + ProductArgs(products) + B + u"-r" + B + Quoted(repoPath) +
         AppendParam(u"remove_all", u"1") + AppendParam(u"remove_mode", u"") + Params(params) + B +
         u"--interactive" + B + u"-v debug" + B + u"-l";
}

}  // namespace updaterwrapper

bool IsSafeCommandLineValue(const wstr& text) {
  for (char16_t c : text)
    if (c == u'"' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string ReadUpdaterConfig() {
  if (!RegistryIsValueExist(kUpdaterSettingsKey, u"config", false)) return std::string();
  DWORD type = 0;
  std::vector<BYTE> data;
  if (RegistryGetValue(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, u"config", &type, &data, false) != 0)
    return std::string();
  return std::string(data.begin(), data.end());
}

namespace {

using Node = simple_xml_tree_t::ptr;

// Depth first from the given nodes; the visitor answers true to descend.
void Walk(const std::vector<Node>& nodes, const std::function<bool(const Node&)>& visit) {
  for (const Node& n : nodes) {
    if (!n || n->kind() != node_element) continue;
    if (visit(n)) Walk(n->children(), visit);
  }
}

}  // namespace

ProductSet InstalledProductsOfConfig(const std::string& config) {
  ProductSet out;
  if (config.empty()) return out;
  std::vector<Node> roots;
  try {
    simple_xml_t parser;
    parser.set_text(config.data(), config.data() + config.size());
    parser.parse(&roots);
  } catch (const simple_xml_exception&) {
    return out;
  }
  // From the first element on.
  std::vector<Node> start;
  for (const Node& n : roots)
    if (n && n->kind() == node_element) {
      start.push_back(n);
      break;
    }
  std::map<std::string, std::shared_ptr<ComponentData>> components;
  Walk(start, [&](const Node& n) {
    if (n->name() != "component") return true;
    Node parent = n->parent();
    if (parent && parent->name() == "product") return false;
    auto c = std::make_shared<ComponentData>();
    c->name = n->attribute("name");
    c->rev = n->attribute("rev");
    c->path = n->attribute("path");
    c->state = n->attribute("state");
    c->priority = n->attribute("priority");
    c->timestamp = n->attribute("timestamp");
    c->group = n->attribute("group");
    components.emplace(c->name, c);
    return false;
  });
  std::map<std::string, std::shared_ptr<ProductData>> products;
  Walk(start, [&](const Node& n) {
    if (n->name() != "product") return true;
    auto p = std::make_shared<ProductData>();
    p->name = n->attribute("name");
    p->path = n->attribute("path");
    for (const Node& child : n->children_named("component")) {
      if (!child || child->kind() != node_element) continue;
      auto it = components.find(child->attribute("name"));
      if (it != components.end()) p->components.push_back(it->second);
    }
    products.emplace(p->name, p);
    return false;
  });
  for (auto& kv : products) {
    bool installed = true;
    for (auto& c : kv.second->components)
      if (c->state != "ok") installed = false;
    if (installed) out.insert(AnsiToWide(kv.first));
  }
  return out;
}

ProductSet GetInstalledUpdaterProducts() { return InstalledProductsOfConfig(ReadUpdaterConfig()); }

}  // namespace setup
