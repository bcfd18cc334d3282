// Resources of a program: byte blocks embedded by cmake's vxl_resources(), found by
// type and name as FindResource finds them. A type or a name is a number (written
// "#<n>" in vxl_resources) or a text; texts compare without case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxl {

struct ResourceId {
  bool numeric = false;
  uint32_t number = 0;
  std::u16string text;
  ResourceId(uint32_t n) : numeric(true), number(n) {}  // NOLINT
  ResourceId(const char16_t* t) : text(t) {}              // NOLINT
  ResourceId(std::u16string t) : text(std::move(t)) {}    // NOLINT
};

// The resource's bytes; false when the program has none of that type and name.
bool FindResourceData(const ResourceId& type, const ResourceId& name, const uint8_t** data, size_t* size);

// Called by the sources vxl_resources() generates.
struct ResourceRegistrar {
  ResourceRegistrar(const char* type, const char* name, const uint8_t* data, size_t size);
};

}  // namespace vxl
