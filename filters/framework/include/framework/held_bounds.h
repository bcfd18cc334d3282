// What a filter's held objects (messages spooled for their check, downloads held for
// theirs) take of the temporary folder at once: one ledger per filter process, bounded in
// total and per account by two settings of the filter's own application group
// ("/<module>_1.0/Application Settings/<Road>MaxHeldTotalMB" and
// "...<Road>MaxHeldPerAccountMB", in MB; 8192 and 2048 when absent, out of range or not
// readable). An account is the local account of a loopback client ("uid N") and the
// address of any other (CISADataFilterImpl::getClientAccount). A bound met is named by its
// setting, so that the client's try-again answer can say which it was.
#pragma once

#include <cstdint>
#include <string>

#include "web/held_bytes.h"

namespace isa {

class CHeldBounds {
 public:
  static constexpr std::uint32_t kDefaultTotalMB = 8192;
  static constexpr std::uint32_t kDefaultPerAccountMB = 2048;

  // The process's ledger for the road whose settings are named by `road` ("Smtp", "Pop3",
  // "Ftp"); the first call names it, later calls give the same ledger. Its bounds are read
  // again from the store at most once every 5 s.
  static http::CHeldBytes& Ledger(const char* road);
};

}  // namespace isa
