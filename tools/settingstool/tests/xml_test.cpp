// The XML settings file, the default tree and the number rules, in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <cstring>
#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include "default_tree.h"
#include "numbers.h"
#include "store_settings.h"
#include "testkit/testkit.h"
#include "xml_settings.h"

using namespace settingstool;

namespace {

// VXL_SOURCE_DIR must come from the build as a string literal. SchemaValid puts this path between
// single quotes for the shell, so it cannot hold a single quote itself.
const std::string kSchema = std::string(VXL_SOURCE_DIR) + "/tools/settings/VXLSettingsSetSchema.xsd";

// Gives the what() text of the std::exception that f throws. The fixed text for "nothing thrown"
// lets a caller compare with EXPECT_EQ and see in the failure message that the call went through.
// An exception of another type is not caught here and leaves the function.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// Runs the external xmllint, so the saved file is judged apart from the checks that
// XmlSettings::Open makes. Any status but 0 counts as invalid, also when xmllint is not installed,
// and its messages are dropped. The file path is single-quoted for the shell, like the schema
// path.
bool SchemaValid(const std::string& file) {
  std::string cmd = "xmllint --noout --schema '" + kSchema + "' '" + file + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The root element declares the prefix vxl, so the elements in body have to be written with that
// prefix. Body is inserted as it is: the caller escapes it, and can hand in content that the
// schema refuses.
std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\">" + body +
         "</vxl:vxl_settings_root>\n";
}

// The member order matters: file is made from root, so root has to be declared, and so
// constructed, first. The xml member starts unopened; a test calls Open or Load before it uses it.
class XmlFile : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  std::string file = root / "settings.xml";
  XmlSettings xml{kSchema};

  // A failed ASSERT leaves only Load, not the test that called it, so the test body goes on after
  // the failure is recorded.
  void Load(const std::string& content) {
    ASSERT_TRUE(testkit::WriteFile(file, content));
    std::string error;
    ASSERT_TRUE(xml.Open(file, &error)) << error;
  }
};

// Signs and leading zeros are accepted, but the whole text has to be the number: blanks,
// separators and trailing letters are refused, not skipped.
TEST(SettingNumbers, StrictDecimalRules) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  // Both limits are tested with their neighbours: 2147483647 is read and 2147483648 is refused,
  // -2147483648 is read and -2147483649 is refused. In the refused rows the value field is not
  // looked at.
  for (const Case& c : {Case{"7", true, 7}, Case{"+7", true, 7}, Case{"007", true, 7}, Case{"-7", true, -7},
                        Case{"2147483647", true, 2147483647}, Case{"-2147483648", true, INT32_MIN},
                        Case{"2147483648", false, 0}, Case{"-2147483649", false, 0}, Case{"12a", false, 0},
                        Case{" 7", false, 0}, Case{"7 ", false, 0}, Case{"-", false, 0}, Case{"+", false, 0},
                        Case{"", false, 0}, Case{"1,000", false, 0}, Case{"99999999999999999999999", false, 0}}) {
    if (c.ok) {
      EXPECT_EQ(ParseInt32(c.text), c.value) << c.text;
    } else {
      EXPECT_EQ(ThrownText([&] { ParseInt32(c.text); }),
                "bad lexical cast: source type value could not be interpreted as target")
          << c.text;
    }
  }
  // A minus sign is accepted for unsigned numbers and wraps modulo 2^32: "-1" gives 4294967296 - 1
  // = 4294967295.
  EXPECT_EQ(ParseUInt32("-1"), 4294967295u);
  EXPECT_EQ(ParseUInt32("4294967295"), 4294967295u);
  // The same wrap at the other end: 4294967296 - 4294967295 = 1.
  EXPECT_EQ(ParseUInt32("-4294967295"), 1u);
  EXPECT_EQ(ParseUInt32("+0"), 0u);
  // The digits themselves have to fit 32 bits; 2^32 is refused, not wrapped to 0.
  EXPECT_THROW(ParseUInt32("4294967296"), BadLexicalCast);
  EXPECT_THROW(ParseUInt32("0x10"), BadLexicalCast);
}

// The five kind counts add up to the whole tree, 90 + 161 + 17 + 4 + 59 = 331, so a row added to
// the tree changes the total and one of the counts.
TEST(DefaultTree, CountsKindsAndUniquePaths) {
  const auto& tree = DefaultTree();
  ASSERT_EQ(tree.size(), 331u);
  std::map<DefaultKind, int> kinds;
  std::set<std::string> paths;
  for (const auto& r : tree) {
    ++kinds[r.kind];
    // The second member of insert's result is false when the path was in the set already, which is
    // how a duplicate shows.
    EXPECT_TRUE(paths.insert(r.path).second) << r.path;
    EXPECT_EQ(r.path[0], '/');
    // A path that ends in a slash names a group (see GroupPathFindsOrCreatesTheGroup), while each
    // row here is a variable with a value.
    EXPECT_NE(r.path.back(), '/');
  }
  EXPECT_EQ(kinds[DefaultKind::Int32], 90);
  EXPECT_EQ(kinds[DefaultKind::UInt32], 161);
  EXPECT_EQ(kinds[DefaultKind::Boolean], 17);
  EXPECT_EQ(kinds[DefaultKind::NarrowString], 4);
  EXPECT_EQ(kinds[DefaultKind::WideString], 59);
  EXPECT_EQ(tree.front().path, "/VXLScanAgentTest_1.0/Application Settings/MinimalSEVersion");
  EXPECT_EQ(tree.front().number, 60302040);
  EXPECT_EQ(tree.back().path, "/VXLScanAgentTest_1.0/Application Localization/eng/CurrentVersion");
}

// The map gives the rows by path and the vector keeps their order in the tree, which the map,
// being sorted by path, loses.
TEST(DefaultTree, ValuesAndOrderOfTheProfiles) {
  std::map<std::string, DefaultSetting> by;
  std::vector<std::string> order;
  for (const auto& r : DefaultTree()) {
    by[r.path] = r;
    order.push_back(r.path);
  }
  const std::string p = "/VXLScanAgentTest_1.0/Application Settings/Profiles/";
  EXPECT_EQ(by[p + "PrByDD/ProfilePriority"].number, 1);
  EXPECT_EQ(by[p + "PrByDS/ProfilePriority"].number, 2);
  for (const char* prof : {"Default", "PrByDD", "PrByDS"}) {
    // Filtering is switched on in PrByDD alone; the other two profiles have 0.
    EXPECT_EQ(by[p + prof + "/Filtering/FilteringEnable"].number, std::string(prof) == "PrByDD" ? 1 : 0);
    EXPECT_EQ(by[p + prof + "/Scanner/ScannerMaxSizeToExtract"].number, 524288);
    EXPECT_EQ(by[p + prof + "/Antispam/AntispamExactlyScoreMax"].number, 2147483647);
    // The count has to be taken before the next line: operator[] adds a row for a path that is
    // missing, and the path would then always be found.
    EXPECT_EQ(by.count(p + prof + "/Antispam/AntispamBWL"), 1u);
    EXPECT_EQ(by[p + prof + "/Antispam/AntispamBWL"].text, "");
  }
  // The other 38 profile settings are equal in all three profiles.
  for (const auto& r : DefaultTree()) {
    // 8 is the length of "Default/". Only rows below the Default profile pass, and the same offset
    // then cuts off the profile part, leaving a name such as "Scanner/ScannerFlags".
    if (r.path.compare(0, p.size() + 8, p + "Default/") != 0) continue;
    std::string sub = r.path.substr(p.size() + 8);
    // These two differ between the profiles and are checked with their own values above.
    if (sub == "ProfilePriority" || sub == "Filtering/FilteringEnable") continue;
    for (const char* prof : {"PrByDD/", "PrByDS/"}) {
      const auto& o = by[p + prof + sub];
      EXPECT_EQ(o.kind, r.kind) << sub;
      EXPECT_EQ(o.number, r.number) << sub;
      EXPECT_EQ(o.text, r.text) << sub;
    }
  }
  // Sections: all Scanner/Antivirus rows of the three profiles before any Antispam row.
  auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  // pos gives the zero-based place in the tree, or order.size() for a path that is not there.
  EXPECT_LT(pos(p + "PrByDS/Antivirus/AntivirusSuspiciousAction"), pos(p + "Default/Antispam/AntispamEnable"));
  EXPECT_EQ(pos(p + "Default/Scanner/ScannerFlags"), 7);
  // The text holds backslashes, zeros and letters, ten characters in all, and not the two control
  // characters.
  EXPECT_EQ(by["/VXLScanAgentTest_1.0/Application Localization/eng/NewLine"].text, "\\0x0A\\0x0D");
  EXPECT_EQ(by["/VXLScanAgentTest_1.0/Application Localization/eng/FEFF"].text.size(), 7u);
  EXPECT_EQ(by["/VXLScanAgentTest_1.0/Application Localization/CurrentLocale"].kind, DefaultKind::NarrowString);
}

// Forty rules of four fields make 160 UInt32 rows, so of the 161 that CountsKindsAndUniquePaths
// expects, one lies outside the rules. The type and interval of a rule are worked out from its
// name and compared with the stored numbers.
TEST(DefaultTree, StatisticsRulesKeepTheirPatterns) {
  std::map<std::string, std::map<std::string, std::int64_t>> rules;  // rule path -> field -> value
  for (const auto& r : DefaultTree()) {
    std::size_t at = r.path.find("/Application Statistics/Rules/");
    if (at == std::string::npos) continue;
    EXPECT_EQ(r.kind, DefaultKind::UInt32);
    // The last slash parts the rule from its field: ".../SpeedRulesSet/Count/Type" becomes the
    // rule ".../SpeedRulesSet/Count" and the field "Type".
    std::size_t cut = r.path.rfind('/');
    rules[r.path.substr(0, cut)][r.path.substr(cut + 1)] = r.number;
  }
  ASSERT_EQ(rules.size(), 40u);
  // A string shorter than the prefix simply compares unequal. The suffix helper below needs its
  // size check, because s.size() - n is unsigned and would wrap for a short string.
  auto starts = [](const std::string& s, const char* p) { return s.compare(0, std::strlen(p), p) == 0; };
  auto ends = [](const std::string& s, const char* e) {
    std::size_t n = std::strlen(e);
    return s.size() >= n && s.compare(s.size() - n, n, e) == 0;
  };
  for (auto& [path, f] : rules) {
    // Checked before the fields are read, since reading a missing one with operator[] would add it
    // and change the size.
    ASSERT_EQ(f.size(), 4u) << path;
    std::string name = path.substr(path.rfind('/') + 1);
    // The start of the name decides the type. "Min" at the start stands for type 3, while "Min" at
    // the end, tested for the interval below, stands for 60.
    std::int64_t type = name == "Count" ? 1 : starts(name, "Sum") ? 0 : starts(name, "Avg") ? 2
                        : starts(name, "Min") ? 3 : 4;
    EXPECT_EQ(f["Type"], type) << path;
    // The end of the name gives the interval in seconds: 60 for a minute, 3600 for an hour, and
    // 86400, a day, for the remaining names.
    std::int64_t interval = name == "Count" ? 1 : ends(name, "Min") ? 60 : ends(name, "Hour") ? 3600 : 86400;
    EXPECT_EQ(f["Interval"], interval) << path;
    // With a rate, the interval is made of Rate windows: an interval of 3600 with a rate of 60
    // needs a window of 60. Without one, the window is the whole interval, except for Count, which
    // has 0.
    if (f["Rate"] != 0) {
      EXPECT_EQ(f["Window"] * f["Rate"], f["Interval"]) << path;
    } else {
      EXPECT_EQ(f["Window"], name == "Count" ? 0 : f["Interval"]) << path;
    }
  }
  // The three nine-rule sets are the same.
  const std::string agent = "/VXLScanAgentTest_1.0/Application Statistics/Rules/";
  const std::string queue = "/VexlorRequestsQueue_1.0/Application Statistics/Rules/CountRulesSet/";
  int queueRules = 0;
  // The lookups in the loop may add an entry for a missing rule. That is allowed while iterating,
  // as inserting into a std::map leaves its iterators and references valid; the new, empty entry
  // then fails the comparison.
  for (auto& [path, f] : rules) {
    if (path.compare(0, queue.size(), queue) != 0) continue;
    ++queueRules;
    std::string name = path.substr(queue.size());
    EXPECT_EQ(rules[agent + "SpeedRulesSet/" + name], f);
    EXPECT_EQ(rules[agent + "NotifCountRulesSet/" + name], f);
  }
  // Without this count the loop would also pass if no path had the queue prefix.
  EXPECT_EQ(queueRules, 9);
}

// The first argument heads the agent's paths and the second the queue's; no path may keep another
// application code.
TEST(DefaultTree, ApplicationCodesAreParameters) {
  auto tree = BuildDefaultTree("A_1.0", "Q_1.0");
  ASSERT_EQ(tree.size(), 331u);
  int queue = 0;
  for (const auto& r : tree) {
    // 7 is the length of "/A_1.0/" and of "/Q_1.0/", with both slashes, so a longer code that
    // merely begins the same does not match.
    ASSERT_TRUE(r.path.compare(0, 7, "/A_1.0/") == 0 || r.path.compare(0, 7, "/Q_1.0/") == 0) << r.path;
    queue += r.path.compare(0, 7, "/Q_1.0/") == 0;
  }
  // Nine queue rules with four fields each.
  EXPECT_EQ(queue, 36);
}

TEST(SettingPaths, XPathAndRefusedNames) {
  // The first part becomes the application element, the last the variable with its value, and
  // those between become groups. A slash in front is optional.
  EXPECT_EQ(PathToXPath("AppCode_1.0/Application Settings/LogLevel"),
            "vxl:vxl_app_settings[@kvd_name='AppCode_1.0']/vxl:kvd_group[@kvd_name='Application Settings']/"
            "vxl:kvd_variable[@kvd_name='LogLevel']/vxl:kvd_value");
  // Empty parts between slashes are dropped, so "/A//X" means the same as "A/X".
  EXPECT_EQ(PathToXPath("/A//X"), "vxl:vxl_app_settings[@kvd_name='A']/vxl:kvd_variable[@kvd_name='X']/vxl:kvd_value");
  // A slash at the end makes the last part a group, and the XPath then ends at the group with no
  // kvd_value step.
  EXPECT_EQ(PathToXPath("A/G/"), "vxl:vxl_app_settings[@kvd_name='A']/vxl:kvd_group[@kvd_name='G']");
  // A path needs an application and at least one more part. Names are set between single quotes in
  // the XPath, so quotes, brackets, "@", "=" and line breaks in them are refused, not escaped.
  for (const char* bad : {"AppCode_1.0", "AppCode_1.0/", "", "//", "A/b'c", "A/b]or[1", "A/@x", "A/x=y", "A/x\"y",
                          "A/x\ny"}) {
    EXPECT_EQ(ThrownText([&] { PathToXPath(bad); }), std::string("Setting path \"") + bad + "\" is not valid.");
  }
}

// Opening a path with no file succeeds with a new document that holds just the root; the file
// appears with Save.
TEST_F(XmlFile, MissingFileOpensNewAndSavesRoot) {
  std::string error;
  ASSERT_TRUE(xml.Open(file, &error)) << error;
  ASSERT_TRUE(xml.Save());
  std::string text = testkit::ReadFile(file);
  // 38 is the length of the XML declaration, which has to be the very start of the file.
  EXPECT_EQ(text.compare(0, 38, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"), 0) << text;
  EXPECT_NE(text.find("xsi:schemaLocation=\"urn:vxl VXLSettingsSetSchema.xsd\""), std::string::npos);
  EXPECT_NE(text.find("xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""), std::string::npos);
  EXPECT_NE(text.find("<vxl:vxl_settings_root"), std::string::npos);
  EXPECT_TRUE(SchemaValid(file));
}

TEST_F(XmlFile, CreatesMissingElementsIndentedAndShared) {
  std::string error;
  ASSERT_TRUE(xml.Open(file, &error));
  // One call creates the application, the group, the variable and its value element; the setter
  // then fills in the type and the text.
  xml.GetSingleSetting("AppCode_1.0/G/V").SetInt32(-5);
  ASSERT_TRUE(xml.Save());
  std::string text = testkit::ReadFile(file);
  // Each level is indented by one more tab, and a new variable gets the attribute "shared" without
  // being told.
  EXPECT_NE(text.find("\n\t<vxl:vxl_app_settings kvd_name=\"AppCode_1.0\">\n\t\t<vxl:kvd_group kvd_name=\"G\">\n"
                      "\t\t\t<vxl:kvd_variable kvd_name=\"V\" kvd_attribute=\"shared\">\n"
                      "\t\t\t\t<vxl:kvd_value kvd_type=\"int32\">-5</vxl:kvd_value>\n\t\t\t</vxl:kvd_variable>\n"
                      "\t\t</vxl:kvd_group>\n\t</vxl:vxl_app_settings>\n</vxl:vxl_settings_root>"),
            std::string::npos)
      << text;
  EXPECT_TRUE(SchemaValid(file));
  // Same variable by another spelling of the path; a second variable beside it.
  XmlSettings again{kSchema};
  ASSERT_TRUE(again.Open(file, &error)) << error;
  EXPECT_EQ(again.GetSingleSetting("/AppCode_1.0//G/V").GetType(), kInt32);
  again.GetSingleSetting("AppCode_1.0/X").SetBoolean(true);
  EXPECT_EQ(again.GetSingleSetting("AppCode_1.0/G/V").GetInt32(), -5);
  EXPECT_TRUE(again.GetSingleSetting("/AppCode_1.0//X").GetBoolean());
  // Exactly two paths show that the lookups with doubled slashes found the existing variables and
  // did not create others.
  EXPECT_EQ(again.CollectSettingPaths(), (std::vector<std::string>{"/AppCode_1.0/G/V", "/AppCode_1.0/X"}));
  // A new sibling goes on its own line, before the parent's closing tag.
  ASSERT_TRUE(again.Save());
  text = testkit::ReadFile(file);
  EXPECT_NE(text.find("\t\t</vxl:kvd_group>\n\t\t<vxl:kvd_variable kvd_name=\"X\" kvd_attribute=\"shared\">\n"
                      "\t\t\t<vxl:kvd_value kvd_type=\"boolean\">true</vxl:kvd_value>\n\t\t</vxl:kvd_variable>\n"
                      "\t</vxl:vxl_app_settings>\n</vxl:vxl_settings_root>"),
            std::string::npos)
      << text;
  // No line with just a tab may be left over from the indentation before the old closing tag.
  EXPECT_EQ(text.find("\n\t\n"), std::string::npos) << text;
}

// Writing a value replaces its type and text, here string by uint32, but leaves the variable's
// kvd_attribute alone; only SetAttributes changes that, and it throws for a value it does not
// support.
TEST_F(XmlFile, ExistingVariableKeepsItsAttribute) {
  Load(Doc("<vxl:vxl_app_settings kvd_name=\"A\"><vxl:kvd_variable kvd_name=\"V\" kvd_attribute=\"default\">"
           "<vxl:kvd_value kvd_type=\"string\">old</vxl:kvd_value></vxl:kvd_variable></vxl:vxl_app_settings>"));
  XmlSetting s = xml.GetSingleSetting("A/V");
  EXPECT_EQ(s.GetAttributes(), kAttrDefault);
  s.SetUInt32(4294967295u);
  EXPECT_EQ(xml.GetSingleSetting("A/V").GetType(), kUInt32);
  EXPECT_EQ(xml.GetSingleSetting("A/V").GetUInt32(), 4294967295u);
  EXPECT_EQ(xml.GetSingleSetting("A/V").GetAttributes(), kAttrDefault);
  EXPECT_EQ(ThrownText([&] { xml.GetSingleSetting("A/V").SetAttributes(1); }),
            "XML setting variable attribute does not supported.");
  xml.GetSingleSetting("A/V").SetAttributes(kAttrShared);
  EXPECT_EQ(xml.GetSingleSetting("A/V").GetAttributes(), kAttrShared);
}

// The schema checks the type names but not that the text fits the type, so Load accepts "yes" as a
// boolean and "12a" as an int32. Such texts are met only when the value is read.
TEST_F(XmlFile, ReadRulesOfTypesAndTexts) {
  Load(Doc("<vxl:vxl_app_settings kvd_name=\"A\">"
           "<vxl:kvd_variable kvd_name=\"b1\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"boolean\">True"
           "</vxl:kvd_value></vxl:kvd_variable>"
           "<vxl:kvd_variable kvd_name=\"b2\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"boolean\">yes"
           "</vxl:kvd_value></vxl:kvd_variable>"
           "<vxl:kvd_variable kvd_name=\"b3\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"boolean\">true"
           "</vxl:kvd_value></vxl:kvd_variable>"
           "<vxl:kvd_variable kvd_name=\"u\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"uint32\">-1"
           "</vxl:kvd_value></vxl:kvd_variable>"
           "<vxl:kvd_variable kvd_name=\"n\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"int32\">12a"
           "</vxl:kvd_value></vxl:kvd_variable>"
           "<vxl:kvd_variable kvd_name=\"s\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"string\">"
           "&lt;&amp;&gt; \xc3\xa4</vxl:kvd_value></vxl:kvd_variable>"
           "</vxl:vxl_app_settings>"));
  // A boolean other than the exact text "true" reads as false here and does not throw.
  EXPECT_FALSE(xml.GetSingleSetting("A/b1").GetBoolean());
  EXPECT_FALSE(xml.GetSingleSetting("A/b2").GetBoolean());
  EXPECT_TRUE(xml.GetSingleSetting("A/b3").GetBoolean());
  EXPECT_EQ(xml.GetSingleSetting("A/u").GetUInt32(), 4294967295u);
  // The getter has to match the stored type: a uint32 is not converted to int32, even where the
  // text "-1" would parse.
  EXPECT_EQ(ThrownText([&] { xml.GetSingleSetting("A/u").GetInt32(); }),
            "XML setting value can not be read. Path: A/u; HR = 0");
  // Here the type matches and the text does not, so the error comes from the number parser and has
  // no path in it.
  EXPECT_THROW(xml.GetSingleSetting("A/n").GetInt32(), BadLexicalCast);
  EXPECT_EQ(xml.GetSingleSetting("A/s").GetString(), "<&> \xc3\xa4");
  // Written text is escaped and survives a save.
  xml.GetSingleSetting("A/t").SetString("a<b>&'\"");
  ASSERT_TRUE(xml.Save());
  EXPECT_TRUE(SchemaValid(file));
  XmlSettings again{kSchema};
  std::string error;
  ASSERT_TRUE(again.Open(file, &error)) << error;
  EXPECT_EQ(again.GetSingleSetting("A/t").GetString(), "a<b>&'\"");
}

TEST_F(XmlFile, TypeNamesAreExact) {
  // The schema admits only the five names; a document built in memory can still hold another.
  std::string error;
  ASSERT_TRUE(xml.Open(file, &error));
  XmlSetting s = xml.GetSingleSetting("A/V");
  // The freshly created value element has no kvd_type until a setter runs, so its type cannot be
  // read yet.
  EXPECT_EQ(ThrownText([&] { s.GetType(); }), "XML setting value type can not be read. Path: A/V; HR = 1");
  s.SetInt32(1);
  // Written through libxml2 directly, past the setters, to get a type name that differs from a
  // supported one only in its case.
  xmlSetProp(s.node(), reinterpret_cast<const xmlChar*>("kvd_type"), reinterpret_cast<const xmlChar*>("Int32"));
  EXPECT_EQ(ThrownText([&] { s.GetType(); }),
            "XML setting value type does not supported. Path: A/V; Type: Int32; HR = 0");
  // A setting without a node can be constructed; it throws when it is used.
  XmlSetting none("A/none", nullptr);
  EXPECT_EQ(ThrownText([&] { none.SetInt32(1); }), "XML setting value can not be written. Path: A/none; HR = 0");
  EXPECT_EQ(ThrownText([&] { none.GetAttributes(); }), "XML setting variable can not be read.");
}

// Read back through a second XmlSettings, so the password has to survive the file and not just the
// memory. The characters that a path may not hold, such as "@", are allowed in a value.
TEST_F(XmlFile, PasswordIsWrittenAndReadBack) {
  std::string error;
  ASSERT_TRUE(xml.Open(file, &error));
  xml.GetSingleSetting("KVD_1.0/Security/Users/host/Password").SetPassword("p@ss w<rd");
  ASSERT_TRUE(xml.Save());
  EXPECT_TRUE(SchemaValid(file));
  XmlSettings again{kSchema};
  ASSERT_TRUE(again.Open(file, &error)) << error;
  XmlSetting s = again.GetSingleSetting("KVD_1.0/Security/Users/host/Password");
  EXPECT_EQ(s.GetType(), kPassword);
  EXPECT_EQ(s.GetPassword(), "p@ss w<rd");
}

TEST_F(XmlFile, GroupPathFindsOrCreatesTheGroup) {
  std::string error;
  ASSERT_TRUE(xml.Open(file, &error));
  XmlSetting g = xml.GetSingleSetting("A/G/H/");
  ASSERT_NE(g.node(), nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(g.node()->name), "kvd_group");
  // The second call returns the very same node, so the group was found and not created again.
  EXPECT_EQ(xml.GetSingleSetting("A/G/H/").node(), g.node());
  // A group with nothing in it is listed too, with a slash at its end.
  EXPECT_EQ(xml.CollectSettingPaths(), (std::vector<std::string>{"/A/G/H/"}));
  ASSERT_TRUE(xml.Save());
  EXPECT_TRUE(SchemaValid(file));
}

TEST_F(XmlFile, BadFilesGiveReasons) {
  struct Case {
    const char* what;
    std::string content;
    const char* reasonPart;
  };
  // Opens the variable without closing it; each case that uses it adds the closing tag.
  const std::string var = "<vxl:kvd_variable kvd_name=\"V\" kvd_attribute=\"shared\">";
  for (const Case& c : {
           Case{"unknown type", Doc("<vxl:vxl_app_settings kvd_name=\"A\">" + var +
                                    "<vxl:kvd_value kvd_type=\"Int32\">1</vxl:kvd_value></vxl:kvd_variable>"
                                    "</vxl:vxl_app_settings>"),
                "kvd_type"},
           Case{"unnamed group", Doc("<vxl:vxl_app_settings kvd_name=\"A\"><vxl:kvd_group>" + var +
                                     "<vxl:kvd_value kvd_type=\"int32\">1</vxl:kvd_value></vxl:kvd_variable>"
                                     "</vxl:kvd_group></vxl:vxl_app_settings>"),
                "kvd_name"},
           Case{"quote in a name", Doc("<vxl:vxl_app_settings kvd_name=\"A']|//*[@x='\"/>"), "kvd_name"},
           Case{"bad attribute", Doc("<vxl:vxl_app_settings kvd_name=\"A\"><vxl:kvd_variable kvd_name=\"V\" "
                                     "kvd_attribute=\"hidden\"/></vxl:vxl_app_settings>"),
                "kvd_attribute"},
           Case{"other namespace", "<vxl_settings_root/>", ""},
           Case{"not well formed", "<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\"><vxl:vxl_app_settings", ""},
           Case{"empty file", "", ""},
       }) {
    ASSERT_TRUE(testkit::WriteFile(file, c.content));
    // A new object for each case, so IsOpen below tells of this Open alone.
    XmlSettings doc{kSchema};
    std::string error;
    EXPECT_FALSE(doc.Open(file, &error)) << c.what;
    // 13 is the length of "Error code: -", minus sign included: the code has to be negative.
    EXPECT_EQ(error.compare(0, 13, "Error code: -"), 0) << c.what << ": " << error;
    EXPECT_NE(error.find("\r\nReason: "), std::string::npos) << error;
    EXPECT_NE(error.find("Line number: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.reasonPart), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(doc.IsOpen());
  }
}

// The constructor accepts a schema path that does not exist; the error comes from Open. The
// settings file is missing as well, but that alone would not make Open fail.
TEST_F(XmlFile, MissingSchemaCannotInitialize) {
  XmlSettings doc{root / "nowhere.xsd"};
  std::string error;
  EXPECT_FALSE(doc.Open(file, &error));
  EXPECT_EQ(error, "Can not initialize MSXML.");
}

TEST_F(XmlFile, FailedSaveKeepsTheOldFile) {
  std::string dir = root / "sub";
  ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::string f = dir + "/s.xml";
  XmlSettings doc{kSchema};
  std::string error;
  ASSERT_TRUE(doc.Open(f, &error));
  doc.GetSingleSetting("A/V").SetInt32(1);
  ASSERT_TRUE(doc.Save());
  std::string before = testkit::ReadFile(f);
  // Changes the document in memory only; the file still holds 1.
  doc.GetSingleSetting("A/V").SetInt32(2);
  // The temporary file beside it cannot be made: a folder stands in its place.
  const std::string tmp = f + ".tmp" + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  EXPECT_FALSE(doc.Save());
  EXPECT_EQ(testkit::ReadFile(f), before);
  ASSERT_EQ(::rmdir(tmp.c_str()), 0);
  // The failed Save did not lose the change: the same object now writes the value 2.
  EXPECT_TRUE(doc.Save());
  EXPECT_NE(testkit::ReadFile(f), before);
  XmlSettings lost{kSchema};
  // A missing folder does not stop Open, which treats the file as new; Save fails because it does
  // not create folders.
  ASSERT_TRUE(lost.Open(root / "no/such/folder/s.xml", &error));
  EXPECT_FALSE(lost.Save());
}

TEST_F(XmlFile, DefaultTreeRoundTrip) {
  std::string error;
  ASSERT_TRUE(xml.Open(file, &error));
  xml.WriteDefaults();
  ASSERT_TRUE(xml.Save());
  EXPECT_TRUE(SchemaValid(file));
  XmlSettings again{kSchema};
  ASSERT_TRUE(again.Open(file, &error)) << error;
  std::vector<std::string> paths = again.CollectSettingPaths();
  const auto& tree = DefaultTree();
  ASSERT_EQ(paths.size(), tree.size());
  std::set<std::string> expected;
  for (const auto& r : tree) expected.insert(r.path);
  // Compared as sets because the order may differ: the tree lists the Antivirus rows of the three
  // profiles before the Antispam rows, while the file keeps each profile together. With the equal
  // sizes above, this also rules out duplicates.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
  for (const auto& r : tree) {
    XmlSetting s = again.GetSingleSetting(r.path);
    EXPECT_EQ(s.GetAttributes(), kAttrShared);
    switch (r.kind) {
      case DefaultKind::Int32: EXPECT_EQ(s.GetInt32(), r.number) << r.path; break;
      case DefaultKind::UInt32: EXPECT_EQ(s.GetUInt32(), r.number) << r.path; break;
      case DefaultKind::Boolean: EXPECT_EQ(s.GetBoolean(), r.number != 0) << r.path; break;
      // Takes both string kinds, NarrowString and WideString, which are read back with the same
      // getter.
      default: EXPECT_EQ(s.GetString(), r.text) << r.path; break;
    }
  }
}

}  // namespace
