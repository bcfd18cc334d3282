// The wizard's document from the program's own resources: the main page "INDEX" and what it
// includes, its style sheets and images.
#pragma once

#include <optional>
#include <string>

namespace setup {

// The resource a URI names: the part after the last "/" and before the last "." is the name,
// the extension is the type ("CSS", "PNG", "GIF"), HTML (type 23) when there is none or it is
// "html" in any case. Names compare without case. False for an empty URI, one of 260
// characters or more, and "http:" or "https:" ones, which are never looked up.
struct ResourceRef {
  bool html = false;
  std::string type;  // when not html
  std::string name;
};
bool ResourceOfUri(const std::string& uri, ResourceRef& out);

// The bytes of the URI's resource; none when the program holds no such resource or it is empty.
std::optional<std::string> LoadWizardResource(const std::string& uri);

// The main document ("INDEX"); none when the program has none or it is empty.
std::optional<std::string> WizardIndexDocument();

}  // namespace setup
