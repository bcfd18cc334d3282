// The string table of a file's version resource, as twelve texts by index.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum VersionStringKey : int32_t {
  kComments = 0,
  kInternalName = 1,
  kProductName = 2,
  kCompanyName = 3,
  kLegalCopyright = 4,
  kProductVersion = 5,
  kFileDescription = 6,
  kLegalTrademarks = 7,
  kPrivateBuild = 8,
  kFileVersion = 9,
  kOriginalFilename = 10,
  kSpecialBuild = 11,
};

// Narrow reader: the file by one full path; every "," becomes "." and every blank goes.
class FileVersionStrings {
 public:
  void Load(const std::string& path);
  std::string GetValue(int32_t index) const;

 private:
  std::map<int32_t, std::string> values_;
};

// Wide reader: the file by folder and name joined with "/"; values as stored.
class FileVersionStringsW {
 public:
  void Load(const std::u16string& folder, const std::u16string& name);
  std::u16string GetValue(int32_t index) const;

 private:
  std::map<int32_t, std::u16string> values_;
};
