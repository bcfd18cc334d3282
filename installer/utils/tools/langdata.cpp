// Writes the installer's language data from a text file:
//   vxllangdata OUT IN
// IN (UTF-8): "[Section]" lines open a section, "key=text" lines add to it; "<br>"
// stays as written.
#include <fstream>
#include <iterator>
#include <string>

#include "instutils/localizer.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream in(argv[2]);
  if (!in) return 3;
  std::vector<setup::LanguageSection> sections;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.emplace_back(line.substr(1, line.size() - 2), std::vector<std::pair<std::string, std::u16string>>());
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos || sections.empty()) continue;
    sections.back().second.emplace_back(line.substr(0, eq), setup::Utf8ToWide(line.substr(eq + 1)));
  }
  std::vector<uint8_t> data = setup::BuildLanguageData(sections);
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return out ? 0 : 1;
}
