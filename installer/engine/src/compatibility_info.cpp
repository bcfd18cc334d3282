#include "instengine/compatibility_info.h"

#include <pugixml.hpp>

#include <regex>

#include "instutils/system.h"

namespace setup {
namespace Compatibility {

namespace {

wstr Attr(const pugi::xml_node& n, const char* name) { return Utf8ToWide(n.attribute(name).value()); }

std::set<wstr> Ids(const pugi::xml_node& list) {
  std::set<wstr> out;
  for (pugi::xml_node p : list.children("product")) out.insert(Attr(p, "id"));
  return out;
}

const char* StatusText(pugi::xml_parse_status status) {
  static const char* const kTexts[] = {
      "No error", "File was not found", "Error reading from file/stream", "Could not allocate memory",
      "Internal error occurred", "Could not determine tag type", "Error parsing document declaration/processing instruction",
      "Error parsing comment", "Error parsing CDATA section", "Error parsing document type declaration",
      "Error parsing PCDATA section", "Error parsing start element tag", "Error parsing element attribute",
      "Error parsing end element tag", "Start-end tags mismatch", "Unable to append nodes since root type is not node_element or node_document",
      "No document element found"};
  unsigned s = static_cast<unsigned>(status);
  return s <= 16 ? kTexts[s] : "Unknown error";
}

}  // namespace

bool MatchesPattern(const ParamPattern& pattern, const wstr& text) {
  if (!pattern.isRegexp) return pattern.pattern == text;
  // The expression works on UTF-8 text (std::regex has no char16_t form).
  try {
    std::regex re(WideToUtf8(pattern.pattern), std::regex::ECMAScript);
    return std::regex_match(WideToUtf8(text), re);
  } catch (const std::regex_error& e) {
    throw Exception(std::string("Bad regular expression: ") + e.what());
  }
}

bool MatchesDetectInfo(const DetectInfo& info, const ProductInfo& product) {
  if (info.customDetection) return false;
  if (!info.setups.empty() && !info.setups.count(product.setup)) return false;
  if (!info.compatibleVersions.empty() && !info.compatibleVersions.count(product.compatibleVersion)) return false;
  if (!info.arpGuids.empty() && !info.arpGuids.count(product.guid)) return false;
  for (auto& p : info.params) {
    auto it = product.params.find(p.first);
    if (it == product.params.end() || !MatchesPattern(p.second, it->second)) return false;
  }
  return true;
}

wstr GetProductGuid(const ProductInfo& product) {
  if (!product.guid.empty()) return product.guid;
  for (const char16_t* name : {u"ProductGUID", u"productGUID"}) {
    auto it = product.params.find(name);
    if (it != product.params.end() && !it->second.empty()) return it->second;
  }
  return wstr();
}

InfoKeeper::InfoKeeper(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> own(bytes);
  pugi::xml_encoding encoding = own.size() < 4 ? pugi::encoding_utf8 : pugi::encoding_auto;
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_buffer_inplace(own.data(), own.size(), pugi::parse_default, encoding);
  if (r.status != pugi::status_ok)
    throw Exception(std::string("xml_document::load_buffer_inplace failed: ") + StatusText(r.status));

  products.clear();
  for (const pugi::xpath_node& x : doc.select_nodes("/root/products-info/product")) {
    pugi::xml_node n = x.node();
    DetectInfo info;
    pugi::xml_node detect = n.child("detect-info");
    for (pugi::xml_node c : detect.children("setup")) info.setups.insert(Attr(c, "value"));
    for (pugi::xml_node c : detect.children("compatible-version")) info.compatibleVersions.insert(Attr(c, "value"));
    for (pugi::xml_node c : detect.children("param")) {
      ParamPattern p;
      p.pattern = Attr(c, "value");
      if (p.pattern.empty() && !Attr(c, "regexp").empty()) {
        p.isRegexp = true;
        p.pattern = Attr(c, "regexp");
      }
      info.params[Attr(c, "name")] = p;
    }
    for (pugi::xml_node c : detect.children("arp-guid")) info.arpGuids.insert(Attr(c, "value"));
    info.customDetection = static_cast<bool>(detect.child("custom-detection"));
    products[Attr(n, "id")] = info;
  }

  relations.clear();
  for (const pugi::xpath_node& x : doc.select_nodes("/root/relations-info/product")) {
    pugi::xml_node n = x.node();
    wstr id = Attr(n, "id");
    ProductRelations& entry = relations[id];
    entry.compatible = Ids(n.child("compatible-list"));
    entry.switchFrom = Ids(n.child("switch-list"));
    entry.previous = Ids(n.child("prev-list"));
    std::set<wstr> previous = entry.previous;  // the entry may move when others are added
    for (const wstr& p : previous) relations[p].newer.insert(id);
  }
}

std::set<wstr> InfoKeeper::GetKnownProducts() const {
  std::set<wstr> out;
  for (auto& p : products) out.insert(p.first);
  return out;
}

std::set<wstr> InfoKeeper::GetCompatibleProducts(const wstr& id) const {
  auto it = relations.find(id);
  return it == relations.end() ? std::set<wstr>() : it->second.compatible;
}

std::set<wstr> InfoKeeper::GetSwitchProducts(const wstr& id) const {
  auto it = relations.find(id);
  return it == relations.end() ? std::set<wstr>() : it->second.switchFrom;
}

std::set<wstr> InfoKeeper::Closure(const wstr& start, bool previous) const {
  std::set<wstr> result;
  std::vector<wstr> stack = {start};
  // Each id is visited at most once, so a cycle ends.
  while (!stack.empty()) {
    wstr id = stack.back();
    stack.pop_back();
    auto it = relations.find(id);
    if (it == relations.end()) continue;
    for (const wstr& y : previous ? it->second.previous : it->second.newer)
      if (result.insert(y).second) stack.push_back(y);
  }
  return result;
}

std::set<wstr> InfoKeeper::GetPreviousProducts(const wstr& id) const { return Closure(id, true); }
std::set<wstr> InfoKeeper::GetNewerProducts(const wstr& id) const { return Closure(id, false); }

std::set<wstr> InfoKeeper::GetAllArpGuids() const {
  std::set<wstr> out;
  for (auto& p : products) out.insert(p.second.arpGuids.begin(), p.second.arpGuids.end());
  return out;
}

std::set<wstr> InfoKeeper::GetCustomDetectionProducts() const {
  std::set<wstr> out;
  for (auto& p : products)
    if (p.second.customDetection) out.insert(p.first);
  return out;
}

wstr InfoKeeper::IdentifyProduct(const ProductInfo& product) const {
  for (auto& p : products)
    if (MatchesDetectInfo(p.second, product)) return p.first;
  return wstr();
}

std::shared_ptr<InfoKeeper> LoadCompatibilityInfo() {
  std::vector<uint8_t> bytes;
  if (!GetResource(u"COMPATIBILITY_INFO", u"XML", &bytes)) return nullptr;
  return std::make_shared<InfoKeeper>(bytes);
}

}  // namespace Compatibility
}  // namespace setup
