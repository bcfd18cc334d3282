// The operating-system version record (win/osversion.h).
#include "win/osversion.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "win/runtime_root.h"
#include "win/utf8.h"

namespace vxl {
std::string OsVersionFile() { return RootPath("etc/vxl/osversion"); }
}  // namespace vxl

BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  // The caller must fill in the size field beforehand; any other size is refused and the record is
  // left alone.
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  OSVERSIONINFOEXW r;
  std::memset(&r, 0, sizeof r);
  r.dwOSVersionInfoSize = sizeof r;
  r.dwMajorVersion = 10;
  r.dwMinorVersion = 0;
  r.dwBuildNumber = 17763;
  r.dwPlatformId = VER_PLATFORM_WIN32_NT;
  r.wProductType = VER_NT_SERVER;
  // A missing file leaves the defaults above in place; a file need only name the fields it
  // changes.
  std::ifstream in(vxl::OsVersionFile());
  std::string line;
  // A line of 4096 characters or more ends the reading, but values from earlier lines stay.
  while (in && std::getline(in, line) && line.size() < 4096) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    // Base 0 takes decimal, hex and octal: "0x10" is 16 and "010" is 8. Text without a number
    // gives 0.
    unsigned long n = std::strtoul(v.c_str(), nullptr, 0);
    if (k == "major") r.dwMajorVersion = static_cast<DWORD>(n);
    else if (k == "minor") r.dwMinorVersion = static_cast<DWORD>(n);
    else if (k == "build") r.dwBuildNumber = static_cast<DWORD>(n);
    else if (k == "product_type") r.wProductType = static_cast<BYTE>(n);
    else if (k == "sp_major") r.wServicePackMajor = static_cast<WORD>(n);
    else if (k == "sp_minor") r.wServicePackMinor = static_cast<WORD>(n);
    else if (k == "suite_mask") r.wSuiteMask = static_cast<WORD>(n);
    else if (k == "csd") {
      std::u16string w = vxl::FromUtf8(v);
      // Stops at 127 units to leave room for the terminating zero.
      for (size_t i = 0; i < w.size() && i < 127; ++i) r.szCSDVersion[i] = w[i];
    }
  }
  *info = r;
  return TRUE;
}
