#include "instwizard/page_resources.h"

#include <cctype>

#include "win/resources.h"

namespace setup {
namespace {

constexpr uint32_t kHtmlType = 23;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> Find(const vxl::ResourceId& type, const std::string& name) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!vxl::FindResourceData(type, Wide(name), &data, &size) || size == 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

bool ResourceOfUri(const std::string& uri, ResourceRef& out) {
  if (uri.empty() || uri.size() >= 260) return false;
  std::string head = Upper(uri.substr(0, 6));
  if (head.rfind("HTTP:", 0) == 0 || head.rfind("HTTPS:", 0) == 0) return false;
  for (char c : uri)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) return false;
  std::string base = uri, ext;
  size_t dot = uri.rfind('.');
  if (dot != std::string::npos) {
    base = uri.substr(0, dot);
    ext = uri.substr(dot + 1);
  }
  size_t slash = base.rfind('/');
  out.name = slash == std::string::npos ? base : base.substr(slash + 1);
  out.html = ext.empty() || Upper(ext) == "HTML";
  out.type = out.html ? "" : Upper(ext);
  return !out.name.empty();
}

std::optional<std::string> LoadWizardResource(const std::string& uri) {
  ResourceRef ref;
  if (!ResourceOfUri(uri, ref)) return std::nullopt;
  if (ref.html) return Find(vxl::ResourceId(kHtmlType), ref.name);
  return Find(vxl::ResourceId(Wide(ref.type)), ref.name);
}

std::optional<std::string> WizardIndexDocument() { return Find(vxl::ResourceId(kHtmlType), "INDEX"); }

}  // namespace setup
