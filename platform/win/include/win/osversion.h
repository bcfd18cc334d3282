// The operating-system version record (GetVersionExW). It comes from one replaceable
// source: the file <root>/etc/vxl/osversion, lines "name=value" with the names major,
// minor, build, product_type (1 workstation, 2 domain controller, 3 server), sp_major,
// sp_minor, suite_mask and csd (the service-pack text). What the file leaves out keeps
// the defaults: 10.0, build 17763, a server (product type 3), no service pack.
#pragma once

#include <string>

#include "win/types.h"

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD VER_SUITE_STORAGE_SERVER = 0x2000;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// Fills the record; FALSE with ERROR_INVALID_PARAMETER (87) when the size field is not
// the structure's size.
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

namespace vxl {
// The file the record is read from.
std::string OsVersionFile();
}  // namespace vxl
