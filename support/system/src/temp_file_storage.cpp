#include "support/temp_file_storage.h"

#include "support/string_helpers.h"
#include "win/tempfiles.h"

std::u16string CTempFileStorage::MakeTempFilePath() {
  // Folder names are bytes; UTF-8 is the system's file-name encoding.
  return QVN::StringHelpers::ConvertToWide(vxl::TempFolder(), QVN::StringHelpers::GetUtf8Locale());
}
