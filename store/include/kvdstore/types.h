// Vocabulary of the configuration store's tree. The value type codes, the
// attribute bits and the entity kinds are the store protocol's own (shared with
// the packets); the tree adds the "no type yet" code, its result codes with
// their texts, and the change kinds its listeners receive.
#pragma once

#include <cstdint>
#include <string>

#include "kvd/packet.h"

namespace QVN {
namespace KVD {

// Value type of a variable that has none yet (made by name) or no longer (removed).
constexpr std::int32_t VT_UNSET = -1;

enum StoreResult : std::uint32_t {
  RC_OK = 0,
  RC_INVALID_PARAMETER = 1,
  RC_NOT_FOUND = 2,
  RC_ALREADY_EXISTS = 3,
  RC_UNKNOWN_INTERFACE = 4,
  RC_TYPE_MISMATCH = 5,
  RC_INVALID_OPERATION = 6,
  RC_INITIALIZATION_ERROR = 7,
  RC_ACCESS_DENIED = 8,
  RC_SKIPPED = 9,
};

enum ChangeKind : std::uint32_t {
  CHANGE_CREATED = 0,
  CHANGE_CHANGED = 1,
  CHANGE_REMOVED = 2,
};

// The store's words for a result code, 0 to 9 ("Invalid operation!" for any other).
const char* StoreResultText(std::uint32_t code);
// True for the eleven value type codes.
inline bool IsValueType(std::int32_t type) { return type >= VT_INT32 && type <= VT_PASSWORD; }

}  // namespace KVD
}  // namespace QVN
