// Code pages: conversion between the byte strings of a Windows code page and UTF-16,
// with the usual Win32 calls, over iconv (library vxlcodepage).
//
// The ANSI code page (code page 0, CP_ACP, and CP_THREAD_ACP) is the registry value
// HKLM "SYSTEM\CurrentControlSet\Control\Nls\CodePage" "ACP" (REG_SZ, decimal), 1252 when it
// is absent or not a code-page number. It is read once per runtime root (the registry
// file) and kept; ReloadAnsiCodePage() reads it again.
//
// Code pages convert through a fixed table from page number to iconv charset (20866
// KOI8-R, 1252 WINDOWS-1252, ...); UTF-8 is converted here without iconv. A page with no
// charset, or one this machine's iconv lacks, fails with ERROR_INVALID_PARAMETER (87).
//
// With flags 0, as on Windows: a byte sequence the page does not define becomes U+FFFD, a
// character the page cannot encode becomes "?" (or the caller's default character). There
// is no best-fit mapping: WC_NO_BEST_FIT_CHARS changes nothing.
//
// Thread-safe; each thread keeps its own iconv descriptors.
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

constexpr UINT CP_ACP = 0;         // the ANSI code page (GetACP)
constexpr UINT CP_OEMCP = 1;       // 437
constexpr UINT CP_MACCP = 2;       // 10000
constexpr UINT CP_THREAD_ACP = 3;  // the ANSI code page, as CP_ACP
constexpr UINT CP_UTF7 = 65000;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x01;  // accepted, no effect
constexpr DWORD MB_COMPOSITE = 0x02;    // accepted, no effect
constexpr DWORD MB_USEGLYPHCHARS = 0x04;  // accepted, no effect
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;  // an undefined byte sequence fails the call (1113)

constexpr DWORD WC_DISCARDNS = 0x10;      // accepted, no effect
constexpr DWORD WC_SEPCHARS = 0x20;       // accepted, no effect
constexpr DWORD WC_DEFAULTCHAR = 0x40;    // accepted, no effect
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;  // UTF-8 only: a lone surrogate fails the call (1113)
constexpr DWORD WC_COMPOSITECHECK = 0x200;  // accepted, no effect
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;  // accepted, no effect (there is no best fit)

constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;

// The ANSI code page (see above).
UINT GetACP();
// 437.
UINT GetOEMCP();
// TRUE when the page converts here (CP_ACP and the other symbolic pages included).
BOOL IsValidCodePage(UINT CodePage);

// The Win32 calls. cbMultiByte / cchWideChar of -1 take the input as NUL-terminated and
// convert the NUL too; 0 is invalid. A null or zero-sized output answers the size needed.
// Returns the number of units (bytes) written or needed; 0 on failure with GetLastError()
// set: 87 (bad argument or code page), 1004 (flags), 122 (output too small; nothing
// useful is in it), 1113 (invalid input with the *_ERR_INVALID_CHARS flag).
// For CP_UTF7 and CP_UTF8, lpDefaultChar and lpUsedDefaultChar must be null (87).
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

namespace vxl {

// The same conversions for C++ callers, over whole strings (embedded NULs are converted
// like any byte). False on failure, with GetLastError() set as above and *out empty.
bool CodePageToWide(UINT code_page, std::string_view bytes, std::u16string* out,
                    DWORD flags = 0);
// default_char: the bytes put in place of a character the page cannot encode ("?" when
// null); *used_default (when given) tells whether that happened.
bool WideToCodePage(UINT code_page, std::u16string_view text, std::string* out,
                    DWORD flags = 0, const char* default_char = nullptr,
                    bool* used_default = nullptr);

// The iconv charset name of a code page (the symbolic pages resolved), or null when the
// page has none. It says nothing about whether this machine's iconv has it.
const char* CodePageCharset(UINT code_page);

// Reads the ANSI code page from the registry again at its next use.
void ReloadAnsiCodePage();

}  // namespace vxl
