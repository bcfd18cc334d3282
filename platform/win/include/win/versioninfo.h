// File version information. A deliverable carries a version resource in the
// Windows layout (VS_VERSIONINFO: fixed file info, StringFileInfo with string
// tables, VarFileInfo with the translation table) in an ELF section named
// ".vxlversion"; cmake's vxl_version_info() writes it. These calls read it with
// the usual shape. A file without the section answers size 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

// The size of the block that GetFileVersionInfo fills; 0 (last error 1813 or 2)
// when the file has no version resource or cannot be read.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, DWORD* lpdwHandle);
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle);
BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// "\" (the fixed file info), "\VarFileInfo\Translation" (pairs of 16-bit language
// and code page) or "\StringFileInfo\<lang><cp>\<name>" (a NUL-terminated value;
// the length counts its characters and the NUL). The A form answers narrow values
// in the ANSI code page, written into the block's own room.
BOOL VerQueryValueA(LPVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);
BOOL VerQueryValueW(LPVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

namespace vxl {

// The raw bytes of an ELF file's ".vxlversion" section; false when there is none.
bool ReadVersionSection(const std::string& path, std::vector<uint8_t>* out);

// Builds a VS_VERSIONINFO block: four 16-bit numbers each for the file and product
// versions, string table "<lang><cp>" with the given names and values, and a
// translation table of one entry. translation false leaves the table out.
struct VersionResource {
  uint16_t file_version[4] = {0, 0, 0, 0};
  uint16_t product_version[4] = {0, 0, 0, 0};
  uint16_t language = 0x0409;
  uint16_t codepage = 0x04b0;
  bool translation = true;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};
std::vector<uint8_t> BuildVersionResource(const VersionResource& r);

}  // namespace vxl
