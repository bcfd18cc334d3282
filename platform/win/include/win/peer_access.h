// Which local accounts may talk to the system's servers: one allow list of
// uids, shared by every layer that checks a peer (the COM layer's sockets, the
// store's application port, the RPC layer).
#pragma once

#include <cstdint>
#include <vector>

namespace vxl {

// The allowed uids. The default is root and the account the process runs as;
// the environment variable VXL_COM_ALLOWED_UIDS (a comma list of numbers)
// replaces it. Read once, on first use.
std::vector<std::uint32_t> AllowedUids();
// Replaces the list for this process (tests, servers with a list of their own).
void SetAllowedUids(const std::vector<std::uint32_t>& uids);
// True when the uid is in the list.
bool UidAllowed(std::uint32_t uid);

// The numbers of a comma list ("0, 1000,x" -> {0, 1000}); what is not a number is left out.
std::vector<std::uint32_t> ParseUidList(const char* text);

}  // namespace vxl
