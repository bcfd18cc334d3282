// The identity a change of the tree carries as its source. Every party the
// store serves is one; the store's own instance has identity 0, and so has a
// change without source.
#pragma once

#include <cstdint>

namespace QVN {
namespace KVD {

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  virtual std::uint64_t GetSourceId() const = 0;
};

// The identity of a source as the tree hands it to its listeners.
inline std::uint64_t SourceIdOf(const void* source) {
  return source ? static_cast<const ChangeSource*>(source)->GetSourceId() : 0;
}

}  // namespace KVD
}  // namespace QVN
