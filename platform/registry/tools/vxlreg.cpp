// vxlreg: reads and writes text values of the registry layer of the runtime
// root (VXL_ROOT), for scripts that set up a system as its installer would.
//
//   vxlreg set HKLM|HKCR|HKCU 'KEY\PATH' NAME VALUE   a REG_SZ value (the key is created)
//   vxlreg get HKLM|HKCR|HKCU 'KEY\PATH' NAME         prints the value
//   vxlreg set-dword HKLM|HKCR|HKCU 'KEY\PATH' NAME N  a REG_DWORD value (a service's "Start")
//   vxlreg get-dword HKLM|HKCR|HKCU 'KEY\PATH' NAME   prints it in decimal
// Texts are UTF-8. Exit codes: 0 done, 1 the registry call failed, 2 bad command line.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "registry/registry.h"
#include "win/codepage.h"

namespace {

std::u16string Wide(const std::string& utf8) {
  std::u16string out;
  vxl::CodePageToWide(CP_UTF8, utf8, &out);
  return out;
}

std::string Narrow(const std::u16string& wide) {
  std::string out;
  vxl::WideToCodePage(CP_UTF8, wide, &out);
  return out;
}

int Usage() {
  std::cerr << "usage: vxlreg set HKLM|HKCR|HKCU KEY NAME VALUE\n"
               "       vxlreg get HKLM|HKCR|HKCU KEY NAME\n"
               "       vxlreg set-dword HKLM|HKCR|HKCU KEY NAME NUMBER\n"
               "       vxlreg get-dword HKLM|HKCR|HKCU KEY NAME\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return Usage();
  std::string command = argv[1], hiveName = argv[2];
  HKEY hive = hiveName == "HKLM" ? HKEY_LOCAL_MACHINE
              : hiveName == "HKCR" ? HKEY_CLASSES_ROOT
              : hiveName == "HKCU" ? HKEY_CURRENT_USER
                                   : nullptr;
  if (!hive) return Usage();
  if (command == "set" && argc == 6) {
    LSTATUS rc = vxl::reg::SetString(hive, Wide(argv[3]), Wide(argv[4]), Wide(argv[5]));
    if (rc != ERROR_SUCCESS) {
      std::cerr << "vxlreg: the value cannot be written (" << rc << ")\n";
      return 1;
    }
    return 0;
  }
  if (command == "get" && argc == 5) {
    std::u16string value;
    LSTATUS rc = vxl::reg::GetString(hive, Wide(argv[3]), Wide(argv[4]), &value);
    if (rc != ERROR_SUCCESS) {
      std::cerr << "vxlreg: the value cannot be read (" << rc << ")\n";
      return 1;
    }
    std::cout << Narrow(value) << "\n";
    return 0;
  }
  if (command == "set-dword" && argc == 6) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(argv[5], &end, 10);
    if (!*argv[5] || *end || errno || n > 0xFFFFFFFFul || argv[5][0] == '-') return Usage();
    LSTATUS rc = vxl::reg::SetDword(hive, Wide(argv[3]), Wide(argv[4]), static_cast<DWORD>(n));
    if (rc != ERROR_SUCCESS) {
      std::cerr << "vxlreg: the value cannot be written (" << rc << ")\n";
      return 1;
    }
    return 0;
  }
  if (command == "get-dword" && argc == 5) {
    DWORD value = 0;
    LSTATUS rc = vxl::reg::GetDword(hive, Wide(argv[3]), Wide(argv[4]), &value);
    if (rc != ERROR_SUCCESS) {
      std::cerr << "vxlreg: the value cannot be read (" << rc << ")\n";
      return 1;
    }
    std::cout << value << "\n";
    return 0;
  }
  return Usage();
}
