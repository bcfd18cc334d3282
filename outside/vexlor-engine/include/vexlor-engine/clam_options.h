// The libclamav scan options the engine stand-in gives a scan, from the scan's own
// flags: also what the benchmarks' libclamav baselines scan with, so that both sides
// look into the same things.
#pragma once

#include <clamav.h>

namespace vexlor_engine {

inline cl_scan_options ClamScanOptions(bool heuristics, bool archives, bool containers) {
  cl_scan_options o{};
  o.general = CL_SCAN_GENERAL_ALLMATCHES | (heuristics ? CL_SCAN_GENERAL_HEURISTICS : 0);
  o.parse = CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_PE;
  if (archives) o.parse |= CL_SCAN_PARSE_ARCHIVE;
  if (containers)
    o.parse |= CL_SCAN_PARSE_MAIL | CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_PDF | CL_SCAN_PARSE_HTML |
               CL_SCAN_PARSE_XMLDOCS | CL_SCAN_PARSE_HWP3 | CL_SCAN_PARSE_SWF | CL_SCAN_PARSE_ONENOTE;
  o.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX | CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
  return o;
}

// The profile's default: heuristics on, archives and containers looked into.
inline cl_scan_options ClamDefaultScanOptions() { return ClamScanOptions(true, true, true); }

}  // namespace vexlor_engine
