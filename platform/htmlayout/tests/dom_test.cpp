/*
 * Tests the document tree from loading to user events, using a small installer page held in
 * strings. The fixture loads kIndex, whose includes are answered from a map in memory, and records
 * the addresses asked for, the events and the log lines. Tests then act on the tree through the
 * selector and id lookups and compare those records. The selector syntax errors and the refused
 * documents are tested without the fixture.
 */
#include <gtest/gtest.h>

#include <map>

#include "htmlayout/dom.h"
#include "htmlayout/selector.h"

using namespace htmlayout;

namespace {

// The three includes cover three outcomes: a page the loader has, one it answers with nullopt, and
// a network address.
const char* kIndex = R"(<html><head><link rel="stylesheet" href="settings.css"/></head>
<body id="installer">
  <div id="p1" class="vflow visible"><include src="page1.html"/></div>
  <div id="p2" class="vflow hidden"><include src="missing.html"/></div>
  <div id="p3" class="vflow hidden"><include src="https://example.org/x.html"/></div>
</body></html>)";

// A fragment with several roots. The master-01 and master-02 classes pair a checkbox with an
// element of class sub-master-01 or sub-master-02: the first pair switches enabling, the second
// visibility.
const char* kPage1 = R"(<p class="intro lead" lang="en ru">Hello&nbsp;<b>world</b></p>
<label><input type="checkbox" id="accept" class="master-01"/>I agree <a id="lic">licence</a></label>
<div class="actions"><div class="buttons r-float">
  <button id="next" class="sub-master-01">Next</button>
  <button id="exit" class="cancel">Exit</button>
</div></div>
<div id="opts"><input type="checkbox" id="adv" class="master-02"/><div id="advblock" class="sub-master-02">more</div></div>
<input type="radio" name="settings" id="apply"/><input type="radio" name="settings" id="remove"/>
<input type="password" id="pw"/><include src="inner.html"/>
<button type="selector" id="lang" class="language_select"><caption>English</caption><popup><li value="en">English</li><li value="ru">Russian</li></popup></button>)";

struct KitDocument : ::testing::Test {
  Document doc;
  std::vector<std::string> asked;
  std::vector<BehaviorEvent> events;
  std::vector<std::string> logs;
  void SetUp() override {
    SetLogSink([this](const std::string& l) { logs.push_back(l); });
    std::map<std::string, std::string> files{{"page1.html", kPage1}, {"inner.html", "<span id=\"inner\">in</span>"}};
    // The map is captured by copy, so the loader does not depend on a local of SetUp.
    ASSERT_TRUE(doc.Load(kIndex, "file:///opt/setup", [this, files](const std::string& uri) -> std::optional<std::string> {
      asked.push_back(uri);
      auto it = files.find(uri);
      if (it == files.end()) return std::nullopt;
      return it->second;
    }));
    // Set after loading, so events starts empty and holds what the test itself causes.
    doc.SetEventHandler([this](const BehaviorEvent& e) { events.push_back(e); });
  }
  // The sink captures the fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { SetLogSink(nullptr); }
  // Elements without an id show up as their tag, which lets the table compare order and repeats as
  // well.
  std::vector<std::string> Ids(const std::string& sel) {
    std::vector<std::string> out;
    for (Element* e : doc.Select(sel)) out.push_back(e->Id().empty() ? e->Tag() : e->Id());
    return out;
  }
};

}  // namespace

TEST_F(KitDocument, IncludesLoadThroughTheCallbackAndNeverFromTheNetwork) {
  EXPECT_NE(doc.FindById("inner"), nullptr);  // nested include
  EXPECT_TRUE(doc.FindById("p2")->Children().empty());
  EXPECT_TRUE(doc.FindById("p3")->Children().empty());
  // The network include must be refused before the loader is even asked, not merely left empty by
  // it.
  for (const auto& a : asked) EXPECT_EQ(a.find("https:"), std::string::npos) << a;
  EXPECT_EQ(doc.Select("include").size(), 0u);
  EXPECT_FALSE(doc.LoadResource("http://example.org/a.css"));
  // The scheme check must ignore case.
  EXPECT_FALSE(doc.LoadResource("HTTPS://example.org/a.css"));
  // Neither a missing page nor a refused address writes a log line.
  EXPECT_TRUE(logs.empty());
}

// The expected lists are in document order. "div > button" finds lang because the nodes of
// page1.html take the place of the include directly under p1. "[lang=ru]" finds nothing because
// the whole value is "en ru", while "~=" matches one word of it.
TEST_F(KitDocument, SelectorTable) {
  struct Case {
    const char* selector;
    std::vector<std::string> ids;
  } cases[] = {
      {"body#installer > div", {"p1", "p2", "p3"}},
      {"body#installer > div#p2", {"p2"}},
      {"div#p1 *", {"p", "b", "label", "accept", "lic", "div", "div", "next", "exit", "opts", "adv", "advblock",
                    "apply", "remove", "pw", "inner", "lang", "caption", "popup", "li", "li"}},
      {"button.cancel", {"exit"}},
      {"p.intro.lead", {"p"}},
      {"[type=radio]", {"apply", "remove"}},
      {"input[name=\"settings\"]", {"apply", "remove"}},
      {"[lang~=\"ru\"]", {"p"}},
      {"[lang=ru]", {}},
      {"button.language_select popup li", {"li", "li"}},
      {"div > button", {"next", "exit", "lang"}},
      {"body > button", {}},
      {"#opts > .sub-master-02", {"advblock"}},
      {"*#inner", {"inner"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(c.selector), c.ids) << c.selector;
}

TEST(Selectors, OtherFormsAreParseErrors) {
  for (const char* bad : {"", " ", "a,b", "a + b", "a ~ b", "a:hover", "[a]", "[a=", "[a=\"x]", "#", ".", "a >",
                          "> a", "a >> b", "[a^=b]", "::before"})
    EXPECT_THROW(Selector s(bad), SelectorError) << bad;
  // Blanks at both ends are allowed, and tag names are not checked against a list.
  EXPECT_NO_THROW(Selector(" div#vocabulary > div#exit_question vxl "));
}

TEST_F(KitDocument, TextsAndFragments) {
  Element* p = doc.SelectFirst("p");
  // The text of nested elements is joined in, and the entity has become the character itself.
  EXPECT_EQ(p->Text(), "Hello\u00a0world");
  Element* lic = doc.FindById("lic");
  EXPECT_TRUE(lic->SetInnerHtml("&rlm;<b>x</b> &amp; y"));
  EXPECT_EQ(lic->Text(), "\u200fx & y");
  // Written back, the mark stays a plain character, while the ampersand is escaped again.
  EXPECT_EQ(lic->InnerHtml(), "\u200f<b>x</b> &amp; y");
  // Markup that fails to parse returns false and is shown as literal text instead, with one log
  // line that names the element.
  EXPECT_FALSE(lic->SetInnerHtml("<b>open"));
  EXPECT_EQ(lic->Text(), "<b>open");
  EXPECT_EQ(lic->InnerHtml(), "&lt;b&gt;open");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("lic"), std::string::npos);
  EXPECT_FALSE(lic->SetInnerHtml("&bogus;"));
  EXPECT_EQ(EscapeHtml("<a href=\"x\">&"), "&lt;a href=&quot;x&quot;&gt;&amp;");
  Element* li = doc.FindById("lang")->SelectFirst("popup")->AppendElement("li");
  li->SetAttribute("value", "fr");
  li->SetText("French");
  // Two items from the page plus the appended one: new elements are found without a reload.
  EXPECT_EQ(doc.Select("button.language_select popup li").size(), 3u);
}

TEST_F(KitDocument, MasterRulesRunAfterEveryStateChange) {
  Element* next = doc.FindById("next");
  Element* accept = doc.FindById("accept");
  EXPECT_FALSE(next->IsEnabled());  // disabled from the start
  EXPECT_TRUE(doc.UserClick(accept));
  EXPECT_TRUE(next->IsEnabled());
  // The first argument sets state bits and the second clears them, so this unchecks the box.
  accept->SetState(0, STATE_CHECKED);  // program-made: rules run, nothing dispatched
  EXPECT_FALSE(next->IsEnabled());
  Element* block = doc.FindById("advblock");
  EXPECT_FALSE(block->IsShown());
  // For a checkbox, the value "yes" checks it, and the rule then shows the block.
  doc.FindById("adv")->SetValue("yes");
  EXPECT_TRUE(block->IsShown());
  // the reverse pair
  accept->SetAttribute("class", "master-01-2");
  // The class was changed directly, so the rules are run by hand. With the "-2" form the pair is
  // reversed: accept is unchecked, and next becomes enabled.
  doc.ApplyRules();
  EXPECT_TRUE(next->IsEnabled());
}

TEST_F(KitDocument, UserEventsAreDispatchedAndProgramEventsAreNot) {
  doc.RaiseSynthesized(BUTTON_STATE_CHANGED, doc.FindById("accept"));
  doc.FindById("accept")->SetValue("yes");
  // Synthesized events and values set by the program must not reach the handler; otherwise they
  // would also appear in the list compared below.
  EXPECT_TRUE(events.empty());
  doc.UserClick(doc.FindById("exit"));
  doc.UserClick(doc.FindById("lic"));
  doc.UserClick(doc.FindById("apply"));
  doc.UserClick(doc.FindById("remove"));
  // Both radio buttons share the name "settings", so choosing one clears the other.
  EXPECT_FALSE(doc.FindById("apply")->IsChecked());
  EXPECT_TRUE(doc.FindById("remove")->IsChecked());
  doc.UserSetValue(doc.FindById("pw"), "s3cret");
  EXPECT_TRUE(doc.UserChoose(doc.FindById("lang"), "ru"));
  // A value that is not in the list and a click on a plain span are both refused, and neither adds
  // an event.
  EXPECT_FALSE(doc.UserChoose(doc.FindById("lang"), "xx"));
  EXPECT_FALSE(doc.UserClick(doc.FindById("inner")));
  std::vector<std::pair<int, std::string>> got;
  for (const auto& e : events) {
    EXPECT_EQ(e.reason, BY_USER);
    got.emplace_back(e.cmd, e.target->Id());
  }
  // Order counts: a radio button reports its click before its state change. The button cleared by
  // the choice reports nothing, so the click on remove adds two entries and not three.
  std::vector<std::pair<int, std::string>> want{
      {BUTTON_CLICK, "exit"},           {HYPERLINK_CLICK, "lic"},       {BUTTON_CLICK, "apply"},
      {BUTTON_STATE_CHANGED, "apply"},  {BUTTON_CLICK, "remove"},       {BUTTON_STATE_CHANGED, "remove"},
      {EDIT_VALUE_CHANGED, "pw"},       {BUTTON_STATE_CHANGED, "lang"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(doc.FindById("lang")->Value(), "ru");
  // Choosing "ru" also copies the text of that list item into the caption.
  EXPECT_EQ(doc.FindById("lang")->SelectFirst("caption")->Text(), "Russian");
  // the password is a value, never markup
  EXPECT_EQ(doc.FindById("pw")->Value(), "s3cret");
  EXPECT_EQ(doc.Root()->OuterHtml().find("s3cret"), std::string::npos);
}

TEST_F(KitDocument, VisibilityAndState) {
  EXPECT_TRUE(doc.FindById("exit")->IsShown());
  EXPECT_FALSE(doc.FindById("p2")->IsShown());
  Element* exit = doc.FindById("exit");
  // The inline style hides the element although its classes and ancestors do not.
  exit->SetStyleAttribute("visibility", "collapse");
  EXPECT_FALSE(exit->IsShown());
  EXPECT_EQ(exit->StyleAttribute("visibility").value_or(""), "collapse");
  exit->SetStyleAttribute("visibility", "visible");
  EXPECT_TRUE(exit->IsShown());
  doc.FindById("p1")->SetState(STATE_DISABLED, 0);
  // Disabling an ancestor is enough to disable the button; its own state was not touched.
  EXPECT_FALSE(exit->IsEnabled());
  doc.FindById("p1")->RemoveClass("visible");
  doc.FindById("p1")->AddClass("hidden");
  // Removing and adding classes keeps the rest in order and leaves no stray blanks.
  EXPECT_EQ(doc.FindById("p1")->AttributeOr("class"), "vflow hidden");
  EXPECT_FALSE(exit->IsShown());
}

TEST(DocumentLoad, BadMarkupIsRefused) {
  std::vector<std::string> logs;
  SetLogSink([&](const std::string& l) { logs.push_back(l); });
  // Covers an unclosed tag, a mismatched one, empty input, an unknown entity and text without a
  // root element.
  for (const char* bad : {"<html>", "<a></b>", "", "<a>&nope;</a>", "text only"}) {
    Document d;
    EXPECT_FALSE(d.Load(bad, "", nullptr)) << bad;
    EXPECT_EQ(d.Root(), nullptr);
  }
  // an include of itself ends at the depth limit
  Document d;
  // Each loaded copy includes itself again, so the loader alone would never let this finish.
  // Reaching the limit does not make the load fail.
  EXPECT_TRUE(d.Load("<r><include src=\"self\"/></r>", "", [](const std::string&) {
    return std::optional<std::string>("<i><include src=\"self\"/></i>");
  }));
  EXPECT_FALSE(logs.empty());
  // The sink refers to the local logs, so it must be gone before the test returns.
  SetLogSink(nullptr);
}
