// CSystemInfo: the operating system's kind and service-pack text, and the installed
// mail server (version and roles), detected once per process. The operating-system
// facts come from a source that tests replace; registry facts come from the registry layer.
#pragma once

#include <memory>
#include <string>

#include "win/types.h"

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

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  std::uintptr_t dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

constexpr DWORD kOsVersionInfoSize = 276;    // the basic structure
constexpr DWORD kOsVersionInfoExSize = 284;  // the extended structure
static_assert(sizeof(OSVERSIONINFOEXW) == kOsVersionInfoExSize, "layout of the version record");

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
constexpr WORD VER_SUITE_DATACENTER = 0x0080;
constexpr WORD VER_SUITE_PERSONAL = 0x0200;
constexpr WORD VER_SUITE_BLADE = 0x0400;
constexpr WORD VER_SUITE_WH_SERVER = 0x8000;
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr int SM_SERVERR2 = 89;

// Exchange flags.
constexpr DWORD kExchangeNone = 1;
constexpr DWORD kExchange2000 = 2;
constexpr DWORD kExchange2003 = 4;
constexpr DWORD kExchange2007 = 8;
constexpr DWORD kExchange2010 = 16;
constexpr DWORD kExchangeEdgeRole = 0x20;
constexpr DWORD kExchangeHubRole = 0x40;
constexpr DWORD kExchangeMailboxRole = 0x80;

// Where the operating-system facts come from.
class CSystemFacts {
 public:
  virtual ~CSystemFacts();
  // Fills the record by its dwOSVersionInfoSize (basic or extended); FALSE when refused.
  virtual BOOL GetVersionExW(OSVERSIONINFOEXW* info) = 0;
  virtual void GetNativeSystemInfo(SYSTEM_INFO* info) = 0;
  virtual int GetSystemMetrics(int index) = 0;
};

// The facts of this host: a 64-bit server of version 6.1 (build 7601, "Service Pack 1").
std::unique_ptr<CSystemFacts> HostSystemFacts();

class CSystemInfo {
 public:
  explicit CSystemInfo(std::unique_ptr<CSystemFacts> facts = HostSystemFacts());
  // The process's instance, detected on first use.
  static CSystemInfo& Instance();
  // Replaces the facts the process instance is built from; only before its first use.
  static void SetFactsForInstance(std::unique_ptr<CSystemFacts> facts);

  int OsKind() const { return os_kind_; }
  DWORD ExchangeFlags() const { return exchange_flags_; }
  std::u16string ServicePackText() const { return std::u16string(sp_text_); }
  bool ExtendedVersion() const { return extended_; }
  // The registry error that ended the detection, or 0.
  DWORD DetectionError() const { return detection_error_; }
  const OSVERSIONINFOEXW& VersionInfo() const { return version_; }
  const SYSTEM_INFO& NativeSystemInfo() const { return system_; }

 private:
  DWORD DetectOs();
  void DetectExchange();

  int os_kind_ = 0;
  DWORD exchange_flags_ = 0;
  WCHAR sp_text_[128] = {0};
  OSVERSIONINFOEXW version_{};
  SYSTEM_INFO system_{};
  bool extended_ = false;
  DWORD detection_error_ = 0;
  std::unique_ptr<CSystemFacts> facts_;
};
