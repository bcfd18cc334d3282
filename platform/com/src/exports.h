// Objects of this process that other processes hold, and the references each
// connection holds on them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "com/unknown.h"
#include "connection.h"

namespace vxl {
namespace com {
namespace remoting {

// Objects of this process that other processes hold.
struct Export {
  IUnknown* identity = nullptr;
  std::map<uint64_t, uint32_t> refs;  // connection id -> references
  uint64_t total = 0;
};

// Counts one reference of `to` on the object (exported on its first one).
HRESULT AddExportRef(const ConnPtr& to, IUnknown* obj, uint64_t* id_out);
// Drops references; the objects to release are handed back (released outside the lock).
void DropRefsLocked(uint64_t id, uint64_t conn, uint64_t n, std::vector<IUnknown*>* freed);
void ReleaseAll(std::vector<IUnknown*>& freed);
void DropExportRefs(uint64_t id, uint64_t conn, uint64_t n);
// Gives back everything a connection held.
void DropConnectionRefs(uint64_t conn);
// The object behind an export id, with one added reference.
IUnknown* FindExport(uint64_t id);

}  // namespace remoting
}  // namespace com
}  // namespace vxl
