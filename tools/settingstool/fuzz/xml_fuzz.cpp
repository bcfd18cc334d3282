// Settings files of any content: open with the schema check, collect the
// paths, read every setting and add one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "xml_settings.h"

namespace {

std::string TempFile() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/settingstool_fuzz_" + std::to_string(::getpid()) + ".xml";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string file = TempFile();
  static const std::string schema = std::string(VXL_SOURCE_DIR) + "/tools/settings/VXLSettingsSetSchema.xsd";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  settingstool::XmlSettings doc(schema);
  std::string error;
  if (doc.Open(file, &error)) {
    std::size_t n = 0;
    for (const std::string& path : doc.CollectSettingPaths()) {
      if (++n > 500) break;
      try {
        settingstool::XmlSetting s = doc.GetSingleSetting(path);
        switch (s.GetType()) {
          case 0: s.GetInt32(); break;
          case 2: s.GetUInt32(); break;
          case 7: s.GetBoolean(); break;
          case 6: s.GetString(); break;
          default: s.GetPassword(); break;
        }
        s.GetAttributes();
      } catch (const std::exception&) {
      }
    }
    try {
      doc.GetSingleSetting("/Fuzz_1.0/G/V").SetString("x");
    } catch (const std::exception&) {
    }
  }
  ::unlink(file.c_str());
  return 0;
}
