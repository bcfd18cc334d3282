// The installer's XML reader over arbitrary bytes: a tree or its exception, nothing else.
#include <cstddef>
#include <cstdint>

#include "instutils/simple_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup::simple_xml_t x;
  x.set_text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  std::vector<setup::simple_xml_tree_t::ptr> nodes;
  try {
    x.parse(&nodes);
  } catch (const setup::xml_common_exception&) {
  }
  for (const auto& n : nodes) (void)n->children_named("product");
  return 0;
}
