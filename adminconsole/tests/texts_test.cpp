// The console's texts: every language the console offers has each text of the English
// bundle, with the same placeholders, and no text the English bundle lacks.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

// Gives one map entry per message id. A repeated id fails the test but loading goes on, and
// emplace keeps the first text. A file that does not parse fails here too, and the caller still
// gets whatever map results.
std::map<std::string, std::string> Bundle(const std::string& file) {
  std::map<std::string, std::string> texts;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(file.c_str());
  EXPECT_TRUE(parsed) << file << ": " << parsed.description();
  for (pugi::xml_node m : doc.child("messages").children("message")) {
    const std::string id = m.attribute("id").value();
    EXPECT_TRUE(texts.emplace(id, m.child_value()).second) << file << ": " << id << " twice";
  }
  return texts;
}

// Being a set, the result ignores order and repeats: "{1} of {0}" and "{0}, {1}, {1}" both give
// {0} and {1}, so a translation may reorder them.
std::set<std::string> Placeholders(const std::string& text) {
  static const std::regex re("\\{[0-9]+\\}");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert(it->str());
  return out;
}

}  // namespace

TEST(ConsoleTexts, EveryOfferedLanguageIsComplete) {
  const std::string dir = std::string(VXL_ADMIN_SOURCE_DIR) + "/resources/";
  const auto english = Bundle(dir + "localizedtext.xml");
  // An empty English bundle would let the first loop below pass without comparing anything, so the
  // test stops here.
  ASSERT_GT(english.size(), 100u);
  for (const char* language : {"ru", "fr"}) {
    SCOPED_TRACE(language);
    const auto texts = Bundle(dir + "localizedtext_" + language + ".xml");
    for (const auto& e : english) {
      auto it = texts.find(e.first);
      if (it == texts.end()) {
        ADD_FAILURE() << "untranslated: " << e.first;
        continue;
      }
      EXPECT_FALSE(it->second.empty()) << e.first;
      EXPECT_EQ(Placeholders(it->second), Placeholders(e.second)) << e.first << ": " << it->second;
    }
    // The other direction: the loop above starts from the English ids and cannot see extra ones.
    for (const auto& t : texts) EXPECT_TRUE(english.count(t.first)) << "not an English text: " << t.first;
  }
}
