// Embedded resources (win/resources.h).
#include "win/resources.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "win/utf8.h"

namespace vxl {

namespace {

struct Entry {
  std::string type, name;  // "#<n>" or upper-cased text
  // Only the pointer is kept, so the bytes must outlive every lookup.
  const uint8_t* data;
  size_t size;
};

// Made on first use, since registrars may run during static initialization, before this file's own
// globals would be ready. It is never destroyed, so late lookups still work.
std::mutex& Lock() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<Entry>& Entries() {
  static auto* e = new std::vector<Entry>();
  return *e;
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Key(const char* text) {
  std::string s = text;
  // Rewrites the number in plain decimal, so "#007" becomes "#7" and matches a numeric id of 7.
  if (!s.empty() && s[0] == '#') return "#" + std::to_string(std::strtoul(s.c_str() + 1, nullptr, 10));
  return Upper(s);
}

std::string Key(const ResourceId& id) {
  if (id.numeric) return "#" + std::to_string(id.number);
  return Upper(ToUtf8(id.text));
}

}  // namespace

ResourceRegistrar::ResourceRegistrar(const char* type, const char* name, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(Lock());
  Entries().push_back({Key(type), Key(name), data, size});
}

bool FindResourceData(const ResourceId& type, const ResourceId& name, const uint8_t** data, size_t* size) {
  std::string t = Key(type), n = Key(name);
  std::lock_guard<std::mutex> lock(Lock());
  for (const Entry& e : Entries()) {
    // Both sides went through Key, so letter case does not matter for ASCII. With duplicates the
    // first one registered wins.
    if (e.type == t && e.name == n) {
      *data = e.data;
      *size = e.size;
      return true;
    }
  }
  return false;
}

}  // namespace vxl
