// The anti-spam lists' texts, the macro table and the check of notification texts.
#include <gtest/gtest.h>

#include <chrono>

#include <pugixml.hpp>

#include "adminconsole/policy/bwllists.h"
#include "testkit/testkit.h"
#include "adminconsole/policy/macros.h"
#include "adminconsole/policy/pagetables.h"
#include "adminconsole/policy/sitelist.h"

using namespace ADMIN_WC;
using V = std::vector<std::string>;

// The two forms differ in the end of the text. A black entry brings its own "\r\n", white entries
// have "\r\n" only between them, and the file form closes the last line as well. Black "alpha"
// alone is thus stored as "-alpha\r\n", but white "beta" alone as "+beta". Black entries come
// before white ones in both forms, and an empty entry or a leading blank is kept as it is.
TEST(BWLLists, StoredAndFileForms) {
  struct Case {
    V black, white;
    const char* stored;
    const char* file;
  } cases[] = {
      {{"alpha"}, {"beta", "gamma"}, "-alpha\r\n+beta\r\n+gamma", "-alpha\r\n+beta\r\n+gamma\r\n"},
      {{"alpha"}, {}, "-alpha\r\n", "-alpha\r\n"},
      {{}, {}, "", ""},
      {{}, {"beta"}, "+beta", "+beta\r\n"},
      {{"", " alpha"}, {"b\xc3\xa9ta"}, "-\r\n- alpha\r\n+b\xc3\xa9ta", "-\r\n- alpha\r\n+b\xc3\xa9ta\r\n"},
  };
  for (const auto& c : cases) {
    BWLLists l;
    for (const auto& e : c.black) EXPECT_TRUE(l.Add(BWLLists::BlackList, e));
    for (const auto& e : c.white) EXPECT_TRUE(l.Add(BWLLists::WhiteList, e));
    EXPECT_EQ(l.StoredForm(), c.stored);
    EXPECT_EQ(l.FileForm(), c.file);
    // Either form reads back as the same lists, in the same order.
    for (const std::string& text : {l.StoredForm(), l.FileForm()}) {
      // AddText adds to what the object already holds, so reading back takes a fresh one; on l
      // itself each entry would be listed already and the comparison would prove nothing.
      BWLLists r;
      r.AddText(text);
      EXPECT_EQ(r.Black(), c.black) << text;
      EXPECT_EQ(r.White(), c.white) << text;
    }
  }
}

// A line ends at "\n", "\r\n" or a lone "\r", and its first character picks the list. One byte
// order mark at the start is dropped; after a second one the line no longer begins with "-", so
// "alpha" is lost. An entry already on either list, letter case ignored, is skipped, so the first
// mention wins: "+alpha" then "-ALPHA" leaves only the white entry.
TEST(BWLLists, ReadsLines) {
  struct Case {
    std::string text;
    V black, white;
    // Counts non-empty lines, not entries taken. " -alpha", "alpha" and "*beta" give 3 with both
    // lists empty, and lines with a NUL or with broken UTF-8 (a cut sequence, a surrogate, an
    // overlong form) are counted but not listed. Blank lines do not count.
    std::size_t lines;
  } cases[] = {
      {"-alpha\n+beta\n", {"alpha"}, {"beta"}, 2},
      {"-alpha\r\n+beta\r\n", {"alpha"}, {"beta"}, 2},
      {"-alpha\r+beta\r", {"alpha"}, {"beta"}, 2},
      {"\n\n-alpha\r\n\r\n\r+beta\n\n", {"alpha"}, {"beta"}, 2},
      {"+alpha\n-ALPHA\n", {}, {"alpha"}, 2},
      {"-alpha\n+Alpha\n-alpha\n", {"alpha"}, {}, 3},
      {" -alpha\nalpha\n*beta\n", {}, {}, 3},
      {"- alpha\n", {" alpha"}, {}, 1},
      {"-\n-\n", {""}, {}, 2},
      {"\xEF\xBB\xBF-alpha\n+beta\n", {"alpha"}, {"beta"}, 2},
      {"\xEF\xBB\xBF\xEF\xBB\xBF-alpha\n+beta\n", {}, {"beta"}, 2},
      {std::string("-al\0pha\n+beta", 13), {}, {"beta"}, 2},
      {"-\xff\xfe\n-\xc3\n-\xed\xa0\x80\n-\xc0\xaf\n+ok\xe2\x82\xac", {}, {"ok\xe2\x82\xac"}, 5},
      {"", {}, {}, 0},
      {"\r\n\r\n", {}, {}, 0},
  };
  for (const auto& c : cases) {
    BWLLists l;
    EXPECT_EQ(l.AddText(c.text), c.lines) << c.text;
    EXPECT_EQ(l.Black(), c.black) << c.text;
    EXPECT_EQ(l.White(), c.white) << c.text;
  }
}

// AddText appends in the order of the text and leaves sorting to SortBoth. In the second text
// "-alpha" is skipped because the white list has "Alpha", and "-Beta" because "beta" is there;
// "-delta" and "+chi" are added, and the sort then puts both lists in order.
TEST(BWLLists, ImportMergesAndSorts) {
  BWLLists l;
  l.AddText("-zeta\r\n-beta\r\n+omega\r\n+Alpha");
  EXPECT_EQ(l.Black(), (V{"zeta", "beta"}));  // stored order kept
  l.AddText("-alpha\n-Beta\n-delta\n+chi\n");
  l.SortBoth();
  EXPECT_EQ(l.Black(), (V{"beta", "delta", "zeta"}));
  EXPECT_EQ(l.White(), (V{"Alpha", "chi", "omega"}));
}

TEST(BWLLists, RemoveFreesEntries) {
  BWLLists l;
  l.AddText("-a\n-b\n-c\n+d\n");
  // Rows may come unsorted, repeated or out of range. Rows 2 and 0 take out "c" and "a", the
  // second 2 removes nothing more, and 7 and -1 are ignored, which leaves "b".
  l.Remove(BWLLists::BlackList, {2, 0, 2, 7, -1});
  EXPECT_EQ(l.Black(), (V{"b"}));
  EXPECT_FALSE(l.Contains("A"));
  EXPECT_TRUE(l.Contains("D"));
  // Removal must also free the name in the lookup that Contains and Add share. Otherwise "A" would
  // still count as listed here and could not move to the white list. Once it is there, the black
  // list refuses "a", since one name can be on one list only.
  EXPECT_TRUE(l.Add(BWLLists::WhiteList, "A"));
  EXPECT_FALSE(l.Add(BWLLists::BlackList, "a"));
  l.Clear();
  EXPECT_TRUE(l.Black().empty() && l.White().empty() && !l.Contains("a"));
}

TEST(BWLLists, EditsAppliedToListsChangedMeanwhile) {
  struct Case {
    const char *base, *mine, *stored;
    V black, white;
  } cases[] = {
      // Two sessions each add an entry: both stay.
      {"-a\r\n", "-a\r\n-b\r\n", "-a\r\n-c\r\n", {"a", "b", "c"}, {}},
      // A removal here and an addition there.
      {"-a\r\n-b\r\n", "-b\r\n", "-a\r\n-b\r\n+w", {"b"}, {"w"}},
      // Removed there, untouched here: stays removed.
      {"-a\r\n-b\r\n", "-a\r\n-b\r\n", "-b\r\n", {"b"}, {}},
      // Added here but put on the other list there (letter case ignored): the store's stays.
      {"", "-X\r\n", "+x", {}, {"x"}},
      // Moved here from the white to the black list.
      {"+m", "-m\r\n", "+m\r\n+n", {"m"}, {"n"}},
      // Both removed the same entry, and both added the same one.
      {"-a\r\n", "-d\r\n", "-D\r\n", {"D"}, {}},
  };
  for (const auto& c : cases) {
    BWLLists base, mine, stored;
    base.AddText(c.base);
    mine.AddText(c.mine);
    stored.AddText(c.stored);
    // What changed from base to mine is replayed on stored. With base "a", mine "a, b" and stored
    // "a, c", the change is "add b", giving a, b, c; b stands between the stored entries, so the
    // result is not a plain append. With base "a", mine "d" and stored "D", the removal finds
    // nothing left to remove and the addition finds "D", whose spelling stays.
    const BWLLists out = BWLLists::Merged(base, mine, stored);
    EXPECT_EQ(out.Black(), c.black) << c.base << " | " << c.mine << " | " << c.stored;
    EXPECT_EQ(out.White(), c.white) << c.base << " | " << c.mine << " | " << c.stored;
  }
}

// The reason is null for an entry that can be listed. CR, LF and NUL are refused because an entry
// is one line of the text forms; "a\rb" would be read back as two lines. The entry with the NUL is
// built with its length 3, as a plain literal would end at "a".
TEST(BWLLists, RefusedEntries) {
  struct Case {
    std::string entry;
    bool refused;
  } cases[] = {{"user@example.com", false}, {"", false}, {" a b ", false}, {"a\rb", true},
               {"a\nb", true},              {"a\r\n", true}, {std::string("a\0b", 3), true}};
  for (const auto& c : cases) EXPECT_EQ(RefusedEntryReason(c.entry) != nullptr, c.refused) << c.entry;
}

// The second import finds its 100000 names listed already: they count as lines but add no entry.
// If each name were looked up by scanning the lists, that pass would take billions of comparisons,
// so a slow lookup shows here as a very long run.
TEST(BWLLists, LargeImportIsLinear) {
  std::string text;
  // Odd numbers go to the black list and even ones to the white list, 50000 each, and no name
  // repeats.
  for (int i = 0; i < 100000; ++i) text += (i % 2 ? "-user" : "+user") + std::to_string(i) + "@example.com\n";
  BWLLists l;
  EXPECT_EQ(l.AddText(text), 100000u);
  EXPECT_EQ(l.AddText(text), 100000u);  // all listed already
  EXPECT_EQ(l.Black().size() + l.White().size(), 100000u);
  BWLLists r;
  r.AddText(l.StoredForm());
  EXPECT_EQ(r.Black(), l.Black());
  EXPECT_EQ(r.White(), l.White());
}

TEST(Macros, Masks) {
  auto names = [](std::uint32_t mask) {
    V out;
    for (const MacroDef* m : MacrosOf(mask)) out.push_back(m->text);
    return out;
  };
  EXPECT_EQ(MacroTable().size(), 16u);
  EXPECT_EQ(names(0xFFFF).size(), 16u);
  EXPECT_EQ(names(0xFFFF).front(), "%ApplicationName%");
  EXPECT_EQ(names(0xFFFF).back(), "%UpdateDateTime%");
  // The table runs from the highest bit down: place 0 has 0x8000, place 15 has 0x0001. The masks
  // rely on this order, so a macro inserted in the middle would shift the meaning of each bit
  // after it.
  for (std::size_t i = 0; i < MacroTable().size(); ++i) EXPECT_EQ(MacroTable()[i].bit, 0x8000u >> i);
  struct Case {
    const char* type;
    V macros;
  } cases[] = {
      {"Filtered messages", {"%ApplicationName%", "%DataType%", "%ScanAction%", "%DataSource%",
                             "%DataDestination%", "%TransProtocolName%", "%MessageSubject%", "%NewLine%"}},
      {"Filtered files", {"%ApplicationName%", "%DataType%", "%ScanAction%", "%DataSource%",
                          "%DataDestination%", "%TransProtocolName%", "%FileName%", "%NewLine%"}},
      {"Spam", {"%ApplicationName%", "%DataType%", "%ScanAction%", "%DataSource%", "%DataDestination%",
                "%TransProtocolName%", "%MessageSubject%", "%SpamScore%", "%SpamDetails%", "%NewLine%"}},
      {"Infected", {"%ApplicationName%", "%DataType%", "%ScanResult%", "%ScanAction%", "%DataSource%",
                    "%DataDestination%", "%TransProtocolName%", "%FileName%", "%MessageSubject%", "%Viruses%",
                    "%NewLine%"}},
      {"Update", {"%ApplicationName%", "%NewLine%", "%UpdateDetails%"}},
      {"BadBases", {"%ApplicationName%", "%NewLine%", "%UpdateDateTime%"}},
      {"Office control", {"%ApplicationName%", "%DataType%", "%ScanAction%", "%DataSource%",
                          "%DataDestination%", "%TransProtocolName%", "%UrlCategory%", "%NewLine%"}},
  };
  ASSERT_EQ(NotificationTypes().size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    // The key is a C string, so its text is compared and not its address.
    EXPECT_STREQ(NotificationTypes()[i].key, cases[i].type);
    EXPECT_EQ(names(NotificationTypes()[i].mask), cases[i].macros) << cases[i].type;
  }
}

// Both orders hold the same types, but reading takes "Spam" before "Infected" and saving takes
// them the other way round. The argument true adds "Office control" at the end; with false it is
// left out.
TEST(Macros, ReadAndSaveOrders) {
  auto keys = [](const std::vector<const NotificationType*>& types) {
    V out;
    for (const auto* t : types) out.push_back(t->key);
    return out;
  };
  EXPECT_EQ(keys(NotificationReadOrder(false)),
            (V{"Filtered messages", "Filtered files", "Spam", "Infected", "Update", "BadBases"}));
  EXPECT_EQ(keys(NotificationSaveOrder(false)),
            (V{"Filtered messages", "Filtered files", "Infected", "Spam", "Update", "BadBases"}));
  EXPECT_EQ(keys(NotificationReadOrder(true)).back(), "Office control");
  EXPECT_EQ(keys(NotificationSaveOrder(true)),
            (V{"Filtered messages", "Filtered files", "Infected", "Spam", "Update", "BadBases",
               "Office control"}));
}

// Names between two percent signs are checked against the mask, with letter case counting, and a
// name reported once is not repeated. 0x8007 has the bits of places 0, 13, 14 and 15:
// %ApplicationName%, %NewLine%, %UpdateDetails% and %UpdateDateTime%. %FEFF% passes although it is
// none of the table's sixteen names. An unpaired sign is reported by its offset: after the 17
// characters of %ApplicationName%, the sign in " 50% off" is at 20.
TEST(Macros, TemplateCheck) {
  struct Case {
    const char* text;
    std::uint32_t mask;
    V unknown;
    std::vector<std::size_t> unpaired;
  } cases[] = {
      {"", 0x8007, {}, {}},
      {"%ApplicationName% updated%NewLine%%UpdateDetails%", 0x8007, {}, {}},
      {"%Viruses% at %UpdateDateTime%", 0x8007, {"Viruses"}, {}},
      {"%FEFF%%Viruses%%Viruses%%Bogus%", 0xFE44, {"Bogus"}, {}},
      {"100%% sure", 0x8007, {}, {}},
      {"50% off", 0x8007, {}, {2}},
      {"%ApplicationName% 50% off", 0x8007, {}, {20}},
      {"a %b% c % d", 0xFFFF, {"b"}, {8}},
      {"%NewLine", 0xFFFF, {}, {0}},
      {"%ApplicationName%", 0x0000, {"ApplicationName"}, {}},
      {"%applicationname%", 0xFFFF, {"applicationname"}, {}},
  };
  for (const auto& c : cases) {
    TemplateProblems p = CheckTemplate(c.text, c.mask);
    EXPECT_EQ(p.unknownNames, c.unknown) << c.text;
    EXPECT_EQ(p.unpaired, c.unpaired) << c.text;
    EXPECT_EQ(p.empty(), c.unknown.empty() && c.unpaired.empty());
  }
  // The run has 1048576 signs, an even number, so they pair off into empty names, which are
  // accepted just as "%%" is in "100%% sure".
  std::string big(1 << 20, '%');
  big += "x";
  auto p = CheckTemplate(big, 0xFFFF);
  EXPECT_TRUE(p.unknownNames.empty());
  EXPECT_TRUE(p.unpaired.empty());  // an even run of percent signs is all pairs
}

// SetList cuts at ";", trims blanks and tabs, drops empty parts and keeps the order. GetList joins
// with ";" and puts none at the end, so ";a.example;;b.example;" comes back as
// "a.example;b.example". Masks and query parts stay as they are.
TEST(SiteList, ReadsAndWritesListTexts) {
  struct Case {
    const char* stored;
    V entries;
    const char* written;
  } cases[] = {
      {"", {}, ""},
      {";;;", {}, ""},
      {";a.example;;b.example;", {"a.example", "b.example"}, "a.example;b.example"},
      {" b.example \t; a.example", {"b.example", "a.example"}, "b.example;a.example"},  // stored order
      {"  ;\t;", {}, ""},
      {"casino*;*.bet/path?x=1", {"casino*", "*.bet/path?x=1"}, "casino*;*.bet/path?x=1"},
  };
  for (const auto& c : cases) {
    SiteList l;
    l.SetList(c.stored);
    EXPECT_EQ(l.Entries(), c.entries) << c.stored;
    EXPECT_EQ(l.GetList(), c.written) << c.stored;
  }
}

// Only an Add that succeeds sorts the list; a blank text or an entry already there returns false
// and leaves the order alone. Capitals sort before small letters, so "Zeta.example" comes first
// and "zeta.example" last, as two different entries.
TEST(SiteList, AddsTrimmedSortedAndCaseSensitive) {
  SiteList l;
  l.SetList("zeta.example;alpha.example");
  EXPECT_FALSE(l.Add("   "));
  EXPECT_FALSE(l.Add(" zeta.example "));
  EXPECT_EQ(l.Entries(), (V{"zeta.example", "alpha.example"}));  // nothing added, order kept
  EXPECT_TRUE(l.Add(" Zeta.example\t"));
  EXPECT_EQ(l.Entries(), (V{"Zeta.example", "alpha.example", "zeta.example"}));
  // Two entries typed with ";" between them are one entry until the text is read again.
  EXPECT_TRUE(l.Add("b.example;c.example"));
  EXPECT_EQ(l.Entries().size(), 4u);
  SiteList again;
  again.SetList(l.GetList());
  EXPECT_EQ(again.Entries(), (V{"Zeta.example", "alpha.example", "b.example", "c.example", "zeta.example"}));
  // Rows 4 and 0 are the two spellings of zeta; the repeated 0, the 9 and the -3 remove nothing.
  again.Remove({4, 0, 0, 9, -3});
  EXPECT_EQ(again.Entries(), (V{"alpha.example", "b.example", "c.example"}));
}

TEST(SiteList, TenThousandEntries) {
  SiteList l;
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "site" + std::to_string(i) + ".example;";
  l.SetList(text);
  EXPECT_EQ(l.Entries().size(), 10000u);
  // The text ends with ";" and GetList writes none there, so it is added before comparing.
  EXPECT_EQ(l.GetList() + ";", text);
  EXPECT_TRUE(l.Add("new.example"));
  EXPECT_EQ(l.Entries().size(), 10001u);
}

// A stored code is turned into a place in the list of choices and back. A code outside the six,
// such as 0, 3 or -1, is shown as the first choice, and converting it back gives 2 instead of the
// stored number. A place outside 0..5 also gives 2.
TEST(PageTables, SpamActions) {
  struct Case {
    std::int32_t stored;
    int index;
    std::int32_t written;
  } cases[] = {{2, 0, 2}, {4, 1, 4}, {8, 2, 8}, {7, 3, 7}, {5, 4, 5}, {1, 5, 1},
               {0, 0, 2}, {3, 0, 2}, {6, 0, 2}, {9, 0, 2}, {-1, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(SpamActionToIndex(c.stored), c.index) << c.stored;
    EXPECT_EQ(SpamIndexToAction(SpamActionToIndex(c.stored)), c.written) << c.stored;
  }
  for (int bad : {-1, 6, 1000}) EXPECT_EQ(SpamIndexToAction(bad), 2);
  V labels;
  for (const auto& a : SpamActions()) labels.push_back(a.label);
  // The installation's "Delete" of certain spam is a choice like the others: once changed,
  // it can be chosen again.
  EXPECT_EQ(labels, (V{"Pass through", "Add prefix to subject", "Move to junk", "Redirect", "Block", "Delete"}));
  V vars;
  for (const auto& c : SpamClasses()) vars.push_back(std::string(c.label) + "=" + c.variable);
  EXPECT_EQ(vars, (V{"Certainly spam=AntispamExactlyAction", "Probably spam=AntispamProbablyAction",
                     "Unlikely spam=AntispamDefaultAction"}));
}

// Fourteen categories for 2 columns of 7 rows: if no cell is used twice, the grid is full. The
// range check comes first because the column and row then index seen.
TEST(PageTables, UrlCategoriesFillTheGrid) {
  ASSERT_EQ(UrlCategories().size(), 14u);
  EXPECT_STREQ(UrlCategories()[5].variable, "UrlCatPiracyEnable");  // read sixth, shown last on the right
  bool seen[2][7] = {};
  for (const auto& c : UrlCategories()) {
    ASSERT_TRUE(c.column >= 0 && c.column < 2 && c.row >= 0 && c.row < 7) << c.label;
    EXPECT_FALSE(seen[c.column][c.row]) << c.label;
    seen[c.column][c.row] = true;
  }
}

// The name lies between the first "Profiles/" and the suffix at the end, so a profile may itself
// be called "Profiles/Antispam". "Profiles/Antispam" gives an empty name, since one slash cannot
// serve both parts, and so does a path that lacks either part.
TEST(PageTables, ProfileNameFromPath) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* name;
  } cases[] = {
      {"Profiles/Mail/Antispam", "/Antispam", "Mail"},
      {"host/Profiles/Web traffic/UrlFilter", "/UrlFilter", "Web traffic"},
      {"Profiles/Profiles/Antispam/Antispam", "/Antispam", "Profiles/Antispam"},
      {"Profiles/Antispam", "/Antispam", ""},
      {"Mail/Antispam", "/Antispam", ""},
      {"Profiles/Mail", "/Antispam", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileNameFromPath(c.path, c.suffix), c.name) << c.path;
}

TEST(BWLLists, ImportsSpoolFiles) {
  testkit::TempRoot root;
  struct Case {
    // The binary case has its length given because of the NULs, and its first literal ends after
    // "\x7f" so that the "E" is not read as another hex digit. The 14 bytes stop before the last
    // "\n", so the second line is ended by the end of the file and still counts.
    std::string bytes;
    V black, white;
    std::size_t lines;
  } cases[] = {
      {"-alpha\n+beta\n", {"alpha"}, {"beta"}, 2},
      {"\xEF\xBB\xBF-alpha\r\n+beta\r\n\r\nunmarked\r\n", {"alpha"}, {"beta"}, 3},
      {std::string("\x7f" "ELF\0\0\x01-x\0\n-\xff\xfe\n", 14), {}, {}, 2},
      {"", {}, {}, 0},
  };
  for (const auto& c : cases) {
    std::string path = root.path() + "/spool";
    testkit::WriteFile(path, c.bytes);
    BWLLists l;
    // 99 is a count no case yields, so the checks below show that ImportBWLFile sets it, to 0 as
    // well.
    std::size_t lines = 99;
    EXPECT_TRUE(ImportBWLFile(path, l, &lines));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(l.Black(), c.black);
    EXPECT_EQ(l.White(), c.white);
  }
  BWLLists l;
  l.AddText("-kept");
  std::size_t lines = 99;
  EXPECT_FALSE(ImportBWLFile(root.path() + "/missing", l, &lines));
  EXPECT_FALSE(ImportBWLFile(root.path(), l, &lines));  // a folder reads as nothing
  EXPECT_EQ(lines, 0u);
  EXPECT_EQ(l.Black(), (V{"kept"}));
  // Kilobytes are rounded down: 3000000 / 1024 is 2929.69, which gives 2929, and 1023 bytes give
  // 0.
  EXPECT_EQ(KilobytesOf(3000000), 2929);
  EXPECT_EQ(KilobytesOf(1048576), 1024);
  EXPECT_EQ(KilobytesOf(1023), 0);
}

TEST(Macros, TemplatesCheckedPerType) {
  std::vector<std::pair<const NotificationType*, std::string>> texts;
  for (const NotificationType* t : NotificationSaveOrder(true)) texts.push_back({t, "%ApplicationName%: %Viruses%"});
  // Of the seven types only "Infected" offers %Viruses%; "Update" also gets an unpaired sign.
  texts[4].second += " 100%";
  auto found = CheckTemplates(texts);
  V keys;
  for (const auto& f : found) keys.push_back(f.type->key);
  EXPECT_EQ(keys, (V{"Filtered messages", "Filtered files", "Spam", "Update", "BadBases", "Office control"}));
  for (const auto& f : found) EXPECT_EQ(f.problems.unknownNames, (V{"Viruses"})) << f.type->key;
  // Index 3 of the findings is "Update": "Infected" has no problem and drops out, so "Update",
  // fifth among the texts, comes fourth. The sign is the last character of its text, hence size()
  // - 1.
  EXPECT_EQ(found[3].problems.unpaired, (std::vector<std::size_t>{texts[4].second.size() - 1}));
  EXPECT_TRUE(CheckTemplates({}).empty());
}

// The texts the system installs name only the fields their own type fills (what the page
// offers it and checks at Save): a Save of the installed texts warns of nothing.
TEST(TemplateCheck, InstalledTextsNameOnlyTheirTypesFields) {
  pugi::xml_document doc;
  const std::string path = std::string(VXL_SOURCE_DIR) + "/tools/settings/default_settings.xml";
  ASSERT_TRUE(doc.load_file(path.c_str())) << path;
  for (const NotificationType* t : NotificationSaveOrder(true)) {
    // local-name() matches the element whatever namespace the settings file declares for it.
    const std::string query = std::string("//*[local-name()='kvd_variable'][@kvd_name='") + t->textVar + "']";
    pugi::xpath_node_set found = doc.select_nodes(query.c_str());
    // A variable name that finds nothing must fail here, as the loop below would otherwise pass
    // without checking a text. The empty-text check serves the same end: an empty text has no
    // problems.
    ASSERT_FALSE(found.empty()) << t->textVar;
    for (const pugi::xpath_node& n : found) {
      // The text sits in an element inside the variable, so the value is taken from the first
      // child and not from the variable itself.
      const std::string text = n.node().first_child().child_value();
      ASSERT_FALSE(text.empty()) << t->textVar;
      TemplateProblems p = CheckTemplate(text, t->mask);
      EXPECT_TRUE(p.empty()) << t->key << ": " << text << " names "
                             << (p.unknownNames.empty() ? std::string("an unpaired sign") : p.unknownNames[0]);
    }
  }
}
