// The default folder of the temporary files that the filters and the file
// storage component make for the scanning service.
#pragma once

#include <string>

class CTempFileStorage {
 public:
  // The default temporary folder (TMP, else TMPDIR, when an existing folder;
  // else <root>/tmp, made when missing), without a trailing separator.
  static std::u16string MakeTempFilePath();
};
