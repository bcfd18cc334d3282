// Archives and compressed streams made by Debian's own tools (7zz, zip, xz, lzip,
// compress, zstd, tar), for tests that send them through the scan, and the check a user
// makes of what a client kept: do 7zz or bsdtar extract the content from it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "testkit/testkit.h"

namespace testkit {

struct ArchiveForm {
  std::string label;  // also usable in a file name
  std::string file;   // the archive's file name (its extension as a user's tools expect it)
  std::string bytes;
};

// Runs a shell command in `dir`; true when it succeeded.
inline bool ShellIn(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// The bytes of a zip whose end record puts the central directory at offset 0.
inline std::string CentralDirectoryAtZero(std::string zip) {
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 20 > zip.size()) return std::string();
  for (int i = 0; i < 4; ++i) zip[end + 16 + i] = '\0';
  return zip;
}

// `name` holding `content`, in every form below, made in `dir` (a folder of the caller's).
// A form whose tool failed is left out, so a caller checks the count.
inline std::vector<ArchiveForm> ArchiveForms(const std::string& dir, const std::string& name,
                                             const std::string& content) {
  std::vector<ArchiveForm> out;
  const std::string q = "'" + name + "'";
  if (!WriteFile(dir + "/" + name, content) || !WriteFile(dir + "/clean.txt", "a clean file\n")) return out;
  struct Recipe {
    const char* label;
    const char* file;
    std::string command;
  } recipes[] = {
      {"zip-lzma", "lzma.zip", "7zz a -tzip -mm=LZMA lzma.zip " + q},
      {"zip-ppmd", "ppmd.zip", "7zz a -tzip -mm=PPMd ppmd.zip " + q},
      {"7z-bzip2", "bzip2.7z", "7zz a -t7z -m0=BZip2 bzip2.7z " + q},
      {"lzma", "file.lzma", "xz --format=lzma -c " + q + " > file.lzma"},
      {"compress", "file.Z", "compress -c " + q + " > file.Z"},
      {"lzip", "file.lz", "lzip -c " + q + " > file.lz"},
      {"tar-zst", "file.tar.zst", "tar --zstd -cf file.tar.zst " + q},
      {"zip-after-a-clean-zip", "two.zip",
       "rm -f first.zip second.zip && zip -q first.zip clean.txt && zip -q second.zip " + q +
           " && cat first.zip second.zip > two.zip"},
      {"zip-directory-at-zero", "cd0.zip", "zip -q cd0.zip " + q},
  };
  for (const Recipe& r : recipes) {
    ::unlink((dir + "/" + r.file).c_str());
    if (!ShellIn(dir, r.command)) continue;
    std::string bytes = ReadFile(dir + "/" + r.file);
    if (std::string(r.label) == "zip-directory-at-zero") bytes = CentralDirectoryAtZero(bytes);
    if (bytes.empty()) continue;
    out.push_back({r.label, r.file, bytes});
  }
  return out;
}

// True when an extraction tool a user has (7zz, bsdtar, xz, lzip, uncompress, zstd), run on
// the kept file, gives bytes holding `needle` (each member to standard output).
inline bool ExtractsTo(const std::string& dir, const std::string& kept, const std::string& needle) {
  const std::string file = dir + "/kept-" + std::to_string(std::rand()) + ".bin";
  if (!WriteFile(file, kept)) return false;
  const std::string out = file + ".out";
  bool found = false;
  for (const char* tool : {"7zz x -so -p-", "7zz x -so -p- -tzip", "bsdtar -xOf", "xz -dc", "lzip -dc",
                           "uncompress -c", "zstd -dc"}) {
    const std::string line = std::string(tool) + " < '" + file + "' > '" + out + "' 2>/dev/null";
    const std::string named = std::string(tool) + " '" + file + "' > '" + out + "' 2>/dev/null";
    const bool by_name = std::string(tool).rfind("7zz", 0) == 0 || std::string(tool).rfind("bsdtar", 0) == 0;
    if (std::system((by_name ? named : line).c_str()) != 0) {
      // a tool that fails may still have given some members
    }
    if (ReadFile(out).find(needle) != std::string::npos) found = true;
  }
  ::unlink(file.c_str());
  ::unlink(out.c_str());
  return found;
}

}  // namespace testkit
