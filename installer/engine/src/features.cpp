#include "instengine/features.h"

#include <pugixml.hpp>

#include <atomic>
#include <cstdlib>

#include "instutils/system.h"
#include "win/osversion.h"

namespace setup {
namespace setupfeatures {

const wstr kFeaturesResourceName = u"SETUPFEATURES_XML";
const wstr kFeaturesResourceType = u"XML";

namespace {

wstr W(const char* utf8) { return Utf8ToWide(utf8 ? utf8 : ""); }

int KindOf(const std::string& installpath) {
  if (installpath == "allusersprofile") return kAllUsersProfile;
  if (installpath == "commonfiles") return kCommonFiles;
  return kInstallFolder;
}

// An integer attribute: decimal or "0x" hexadecimal, 0 when missing or not a number.
int32_t IntAttribute(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return 0;
  const char* text = a.value();
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 0);
  if (end == text) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

bool IsServerEdition() {
  static const bool server = [] {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(&info)) return false;
    return info.wProductType != VER_NT_WORKSTATION;
  }();
  return server;
}

void FeaturesData::Load(const std::string& xml) {
  if (xml.empty()) return;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) return;
  try {
    for (const pugi::xpath_node& x : doc.select_nodes("/root/components/component")) {
      pugi::xml_node n = x.node();
      components.emplace(W(n.attribute("name").value()), KindOf(n.attribute("installpath").value()));
    }
    // The setup name is a fixed text of ours without quotes.
    const std::string setup = "/root/setup[@name='" + WideToUtf8(setupName) + "']";
    for (const pugi::xpath_node& x : doc.select_nodes((setup + "/setup-products/product").c_str())) {
      pugi::xml_node n = x.node();
      ProductRecord r;
      r.hqId = IntAttribute(n, "hqId");
      std::string permission = n.attribute("defaultPermission").value();
      r.defaultPermission = permission == "forbidden" ? 0 : permission == "required" ? 2 : 1;
      r.platform = n.child("ws_only") ? 1 : n.child("srv_only") ? 2 : 0;
      for (pugi::xml_node c : n.children("component")) {
        wstr name = W(c.attribute("name").value());
        if (!name.empty()) r.components.insert(name);
      }
      r.permission = r.defaultPermission;
      products.emplace(W(n.attribute("name").value()), r);
    }
    for (const pugi::xpath_node& x : doc.select_nodes((setup + "/setup-features/feature").c_str())) {
      pugi::xml_node n = x.node();
      FeatureRecord f;
      f.visible = std::string(n.attribute("visibility").value()) != "hidden";
      f.markedByDefault = std::string(n.attribute("markedByDefault").value()) == "yes";
      for (pugi::xml_node p : n.children("product")) {
        wstr name = W(p.attribute("name").value());
        if (!name.empty()) f.products.insert(name);
      }
      f.marked = f.markedByDefault;
      features.emplace(W(n.attribute("name").value()), f);
    }
  } catch (const pugi::xpath_exception&) {
  }
}

ProductSet FeaturesData::GetMarkedProducts() const {
  ProductSet out;
  const bool server = isServer ? isServer() : IsServerEdition();
  for (auto& f : features) {
    if (!f.second.marked) continue;
    for (const wstr& name : f.second.products) {
      auto p = products.find(name);
      if (p == products.end()) continue;
      int platform = p->second.platform;
      if (platform == 0 || (platform == 1 && !server) || (platform == 2 && server)) out.insert(name);
    }
  }
  return out;
}

ProductSet FeaturesData::GetInstalledProducts() const {
  ProductSet out;
  for (auto& p : products)
    if (p.second.installed) out.insert(p.first);
  return out;
}

ProductSet FeaturesData::GetNewProducts() const {
  ProductSet out, installed = GetInstalledProducts();
  for (const wstr& p : GetMarkedProducts())
    if (!installed.count(p)) out.insert(p);
  return out;
}

std::set<wstr> FeaturesData::GetComponentsOfProducts(const ProductSet& names, int kind) const {
  std::set<wstr> out;
  for (const wstr& name : names) {
    auto p = products.find(name);
    if (p == products.end()) continue;
    for (const wstr& c : p->second.components) {
      auto k = components.find(c);
      int ck = k == components.end() ? kInstallFolder : k->second;
      if (ck == kind) out.insert(c);
    }
  }
  return out;
}

std::pair<std::set<wstr>, std::set<wstr>> FeaturesData::GetComponentChanges(int kind) const {
  std::set<wstr> marked = GetComponentsOfProducts(GetMarkedProducts(), kind);
  std::set<wstr> installed = GetComponentsOfProducts(GetInstalledProducts(), kind);
  std::pair<std::set<wstr>, std::set<wstr>> out;
  for (const wstr& c : marked)
    if (!installed.count(c)) out.first.insert(c);
  for (const wstr& c : installed)
    if (!marked.count(c)) out.second.insert(c);
  return out;
}

int64_t FeaturesData::GetSizeDelta(int kind) const {
  auto changes = GetComponentChanges(kind);
  uint64_t add = 0, drop = 0;
  if (componentSize) {
    for (const wstr& c : changes.first) add += componentSize(c);
    for (const wstr& c : changes.second) drop += componentSize(c);
  }
  return static_cast<int64_t>(add - drop);
}

std::shared_ptr<FeaturesData> CreateFeaturesDataFromText(const std::string& xml, ComponentSizeFunction component_size,
                                                         InstalledProductsFunction installed_products) {
  auto data = std::make_shared<FeaturesData>();
  data->Load(xml);
  data->componentSize = std::move(component_size);
  if (installed_products) {
    ProductSet installed = installed_products();
    for (auto& p : data->products)
      if (installed.count(p.first)) p.second.installed = true;
  }
  return data;
}

std::shared_ptr<FeaturesData> CreateFeaturesData(ComponentSizeFunction component_size,
                                                 InstalledProductsFunction installed_products) {
  std::vector<uint8_t> bytes;
  std::string xml;
  if (GetResource(kFeaturesResourceName, kFeaturesResourceType, &bytes)) xml.assign(bytes.begin(), bytes.end());
  return CreateFeaturesDataFromText(xml, std::move(component_size), std::move(installed_products));
}

}  // namespace setupfeatures
}  // namespace setup
