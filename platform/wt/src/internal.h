// Helpers shared by the layer's sources.
#pragma once
#include <Wt/WWidget.h>

#include <nlohmann/json.hpp>
#include <string>

namespace Wt {
namespace internal {

// Whether the widget hangs below its application's page (root or overlay layer).
bool attachedToPage(const WWidget* w);

// XHTML text after the whitelist: an array of nodes, each a text (a JSON string) or an
// element {"tag": name, "a": {attr: value}, "c": [children]}. Unknown tags are dropped
// (their text kept), unknown attributes dropped, scripts and styles dropped whole.
Json sanitizeXhtml(const std::string& xhtml);

// A URL for href/src: relative or http(s); anything else (javascript:, data:) becomes "#".
std::string safeUrl(const std::string& url);

}  // namespace internal
}  // namespace Wt
