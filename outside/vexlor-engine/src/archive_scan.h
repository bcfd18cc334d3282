// The members of archives and compressed streams, read as extraction tools read them
// (libarchive), each handed to a scan of its own.
//
// libclamav leaves out what it cannot unpack without a word (a zip member in LZMA or
// PPMd, a 7z in BZip2, .lzma, .Z, .lz, .zst streams, a zip whose central directory
// lies, a second zip after a first one): that reader gives the scan what an ordinary
// extraction tool gives the user. An archive or stream of a type it knows that it
// cannot read to its end (cut short, damaged, a method it lacks) could not be checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexlor_engine {

// The bounds of one object's reading: the profile's nesting level, sizes, count and ratio.
struct ArchiveLimits {
  uint32_t depth = 16;                // the greatest nesting level of a member (the object is level 0)
  uint64_t max_total = 0;             // the most bytes all members give together (0: no bound)
  uint64_t max_member = 0;            // the most bytes one member gives (0: no bound)
  uint64_t max_files = 10000;         // the most members of the object, all levels together
  uint32_t max_ratio = 0;             // members' bytes over the object's bytes (0: no bound) ...
  uint64_t ratio_threshold = 0;       // ... checked once the members gave this many bytes
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// What the reading found: virus and limit names from the members' scans, result bits
// of its own, and the members' names.
struct ArchiveFindings {
  std::vector<std::string> names;
  uint32_t bits = 0;
  std::vector<std::string> objects;
  uint64_t members = 0;
  uint64_t total = 0;
  // A find, or a reason to read no further (an encrypted member is none).
  bool Found() const { return !names.empty() || (bits & ~uint32_t(0x100)) != 0; }
};

// One member's bytes: in memory (`data`, `size`) or, when large, in an unlinked file
// (`fd` >= 0, `size` bytes). The scan adds what it finds to `findings`.
struct MemberBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int fd = -1;
};
using MemberScan = std::function<void(const MemberBytes& bytes, const std::string& name, ArchiveFindings* findings)>;

// Reads the object's members (and theirs, down to the limits' depth) and scans each one
// with `scan`. Stops at the first find.
void ScanArchiveMembers(const MemberBytes& object, const ArchiveLimits& limits, const MemberScan& scan,
                        ArchiveFindings* findings);

// Result bits the reading reports.
constexpr uint32_t kArchiveUnreadable = 0x80 | 0x20000;  // a known type not read to its end
constexpr uint32_t kArchiveEncrypted = 0x100;
constexpr uint32_t kArchiveTooBig = 0x04000000;
constexpr uint32_t kArchiveNestedTooDeep = 0x20000000;
constexpr uint32_t kArchiveTimedOut = 0x40000000;

}  // namespace vexlor_engine
