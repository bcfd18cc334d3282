// Language data of the installer's texts: one resource (type RT_RCDATA, 10) per
// language, scrambled with the installer's own key, holding sections of key/text pairs;
// Localizer loads the "Setup" section of one language and answers lookups.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "instutils/strings.h"

namespace setup {

constexpr uint32_t RT_RCDATA = 10;

using LanguageSection = std::pair<std::string, std::vector<std::pair<std::string, wstr>>>;
// The resource bytes of the given sections (the writer the build uses).
std::vector<uint8_t> BuildLanguageData(const std::vector<LanguageSection>& sections,
                                       const std::string& skipped_field = "vxl");
// Reads one section of language data into the dictionary; true when the data's
// structure was sound (also when no section of that name exists).
bool LoadLanguageSection(const std::string& section, const uint8_t* data, size_t size,
                         std::map<std::string, wstr>* dictionary);

class Localizer {
 public:
  virtual ~Localizer() = default;
  virtual void Initialize() {}
  virtual void PostProcess(wstr& /*text*/) const {}
  virtual int ResourceForLanguage(const wstr& language) const = 0;

  bool SetLanguage(const wstr& language) { return Load(ResourceForLanguage(language), "Setup"); }
  bool Load(int resource_id, const std::string& section);
  bool Translate(const wstr& key, wstr* text) const;
  bool TranslateMultiline(const wstr& key, wstr* text) const;
  size_t size() const { return dictionary_.size(); }

 private:
  std::map<std::string, wstr> dictionary_;
};

}  // namespace setup
