// The product list of a zone.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace updsvc {

// The product list of a zone: component name -> revision file (relative to the zone),
// product name -> its components.
struct ProductList {
  std::map<std::string, std::string> components;
  std::map<std::string, std::vector<std::string>> products;
};
bool ParseProductList(const std::string& text, ProductList* out);

}  // namespace updsvc
