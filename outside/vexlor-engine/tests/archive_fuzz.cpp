// Any bytes through the archive reader: every member it yields goes to a scan that looks
// at its bytes, under small bounds so that a run stays quick.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexlor_engine::MemberBytes object;
  object.data = size ? data : reinterpret_cast<const uint8_t*>("");
  object.size = size;
  vexlor_engine::ArchiveLimits limits;
  limits.depth = 4;
  limits.max_total = 8u << 20;
  limits.max_files = 200;
  limits.max_ratio = 100;
  limits.ratio_threshold = 1u << 20;
  vexlor_engine::MemberScan scan = [](const vexlor_engine::MemberBytes& m, const std::string&,
                                      vexlor_engine::ArchiveFindings* f) {
    if (m.data && m.size >= 4 && std::memcmp(m.data, "VIRU", 4) == 0) f->names.push_back("found");
  };
  vexlor_engine::ArchiveFindings findings;
  vexlor_engine::ScanArchiveMembers(object, limits, scan, &findings);
  return 0;
}
