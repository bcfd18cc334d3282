// Vocabulary of the configuration store: value types, attributes, result codes,
// entity kinds and change kinds. The numbers are those used on the wire and in
// the settings database.
#pragma once

#include <cstdint>
#include <string>

namespace QVN {
namespace KVD {

enum ValueType : std::int32_t {
  VT_NONE = -1,
  VT_INT32 = 0,
  VT_INT64 = 1,
  VT_UINT32 = 2,
  VT_UINT64 = 3,
  VT_FLOAT = 4,
  VT_DOUBLE = 5,
  VT_STRING = 6,
  VT_BOOLEAN = 7,
  VT_TIME = 8,
  VT_BINARY = 9,
  VT_PASSWORD = 10,
};

enum Attribute : std::uint32_t {
  ATTR_DEFAULT = 0,
  ATTR_READONLY = 1,
  ATTR_STATISTICS = 2,
  ATTR_HIDDEN = 4,
  ATTR_SYSTEM = 8,
  ATTR_SHARED = 16,
};

enum ResultCode : std::uint32_t {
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

enum EntityKind : std::int32_t {
  ENTITY_GROUP = 1,
  ENTITY_VARIABLE = 2,
};

enum ChangeKind : std::uint32_t {
  CHANGE_CREATED = 0,
  CHANGE_CHANGED = 1,
  CHANGE_REMOVED = 2,
};

// The store's words for a result code ("Invalid operation!" for unknown codes).
const char* ResultText(std::uint32_t code);
// "Int32" ... "Password"; an empty text for codes outside the table.
const char* ValueTypeName(std::int32_t type);
// Name of one attribute bit ("Default" for 0); empty for other values.
const char* AttributeName(std::uint32_t bit);
// True for the eleven value type codes.
inline bool IsValueType(std::int32_t type) { return type >= VT_INT32 && type <= VT_PASSWORD; }

}  // namespace KVD
}  // namespace QVN
