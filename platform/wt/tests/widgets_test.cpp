// The widget tree without a server: ownership, signals, states, texts and validators.
#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WValidator.h>
#include <Wt/WFormWidgets.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../src/internal.h"

using namespace Wt;

namespace {

// Checks widget behaviour in process, with an application built from a bare environment and no
// browser. Tests play the browser's part by emitting signals or passing field values straight to a
// widget, then read back its state or the JSON it would render. The deployment path is set before
// the application is constructed from the environment. Teardown destroys the application first and
// then clears the current instance, so the next test does not start with a stale pointer. Tests
// that need no widget tree use plain suites instead.
struct AppFixture : ::testing::Test {
  WEnvironment env;
  std::unique_ptr<WApplication> app;
  void SetUp() override {
    env.deploymentPath_ = "/gallery";
    app.reset(new WApplication(env));
  }
  void TearDown() override {
    app.reset();
    WApplication::setInstance(nullptr);
  }
};

}  // namespace

TEST_F(AppFixture, ParentsOwnChildrenAndSlotsEndWithTheirTarget) {
  auto* box = new WContainerWidget(app->root());
  auto* button = new WPushButton("Go", box);
  auto* target = new WText("t", app->root());
  int calls = 0;
  // Passing target as the context ties the slot's life to it; the lambda itself never uses target.
  button->clicked().connect(target, [&]() { ++calls; });
  button->clicked().emit(WMouseEvent());
  EXPECT_EQ(calls, 1);
  delete target;
  button->clicked().emit(WMouseEvent());
  EXPECT_EQ(calls, 1);  // the slot went with its target
  std::string id = button->id();
  EXPECT_EQ(app->findWidget(id), button);
  delete box;  // deletes the button too
  EXPECT_EQ(app->findWidget(id), nullptr);
}

// Each widget is deleted before the next is made, so an id taken from a memory address or a freed
// slot would soon repeat and fail the insert.
TEST_F(AppFixture, IdsAreNeverReused) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    auto* t = new WText("x", app->root());
    EXPECT_TRUE(ids.insert(t->id()).second);
    delete t;
  }
}

TEST_F(AppFixture, DisablingCascadesAndHidingHides) {
  auto* box = new WContainerWidget(app->root());
  auto* edit = new WLineEdit(box);
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_TRUE(edit->isVisible());
  box->disable();
  EXPECT_FALSE(edit->isEnabled());
  // isDisabled reports the widget's own flag, while isEnabled also takes the ancestors into
  // account; only the box was disabled here.
  EXPECT_FALSE(edit->isDisabled());
  box->enable();
  box->hide();
  EXPECT_TRUE(edit->isEnabled());
  EXPECT_FALSE(edit->isVisible());
  // Without a parent the widget is not on the page, so it counts as invisible though nobody hid
  // it, and the test has to delete it itself.
  auto* loose = new WText("not on the page");
  EXPECT_FALSE(loose->isVisible());
  delete loose;
}

TEST_F(AppFixture, CodeChangesFireNoUserSignal) {
  auto* combo = new WComboBox(app->root());
  auto* edit = new WLineEdit(app->root());
  auto* check = new WCheckBox("c", app->root());
  int fired = 0;
  combo->activated().connect([&](int) { ++fired; });
  combo->changed().connect([&] { ++fired; });
  edit->changed().connect([&] { ++fired; });
  check->changed().connect([&] { ++fired; });
  // The first item also moves the current index from -1 to 0, and that implicit change must stay
  // silent too.
  combo->addItem("a");
  combo->addItem("b");
  combo->setCurrentIndex(1);
  edit->setText("x");
  check->setChecked(true);
  EXPECT_EQ(fired, 0);
}

TEST_F(AppFixture, ComboBoxClampsAndFindsText) {
  auto* combo = new WComboBox(app->root());
  EXPECT_EQ(combo->currentIndex(), -1);
  // With no items there is nothing to clamp to, so the index stays -1. With two items, 7 becomes 1
  // and -5 becomes 0, not -1.
  combo->setCurrentIndex(3);
  EXPECT_EQ(combo->currentIndex(), -1);
  combo->addItem("Alpha");
  combo->addItem("beta");
  EXPECT_EQ(combo->currentIndex(), 0);
  combo->setCurrentIndex(7);
  EXPECT_EQ(combo->currentIndex(), 1);
  combo->setCurrentIndex(-5);
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_EQ(combo->findText("ALPHA", MatchStringExactly), 0);
  EXPECT_EQ(combo->findText("ALPHA", MatchStringExactly | MatchCaseSensitive), -1);
  EXPECT_EQ(combo->findText("Alph", MatchStringExactly), -1);  // whole texts only
  // The default flags respect case; the ALPHA lookup above matched because its flags left out
  // MatchCaseSensitive.
  EXPECT_EQ(combo->findText("Beta"), -1);
  EXPECT_EQ(combo->findText("beta"), 1);
}

TEST(Validators, IntWithSixtyFourBitBoundsAndPerlPatterns) {
  WIntValidator v(INT64_MIN, INT64_MAX);
  EXPECT_EQ(v.validate("-9223372036854775808"), WValidator::Valid);
  EXPECT_EQ(v.validate("9223372036854775807"), WValidator::Valid);
  // One above INT64_MAX: the overflow has to be rejected, not wrapped or clamped into range.
  EXPECT_EQ(v.validate("9223372036854775808"), WValidator::Invalid);
  EXPECT_EQ(v.validate("12a"), WValidator::Invalid);
  EXPECT_EQ(v.validate("-"), WValidator::Invalid);
  WIntValidator small(0, 100);
  EXPECT_EQ(small.validate("101"), WValidator::Invalid);
  // Empty input passes until the field is mandatory, and then gets its own result, so callers can
  // tell a missing value from a wrong one.
  EXPECT_EQ(small.validate(""), WValidator::Valid);
  small.setMandatory(true);
  EXPECT_EQ(small.validate(""), WValidator::InvalidEmpty);

  // \A and \Z are Perl anchors that the standard library's default ECMAScript grammar lacks. They
  // tie the match to the whole text, so a second line after a good address fails.
  WRegExpValidator re("\\A[0-9]{1,3}(\\.[0-9]{1,3}){3}\\Z");
  EXPECT_EQ(re.validate("10.0.0.5"), WValidator::Valid);
  EXPECT_EQ(re.validate("10.0.0"), WValidator::Invalid);
  EXPECT_EQ(re.validate("10.0.0.5\nx"), WValidator::Invalid);
  // A pattern that does not compile makes the validator refuse the input instead of throwing.
  WRegExpValidator bad("([");
  EXPECT_EQ(bad.validate("x"), WValidator::Invalid);
}

// Validation does not block or alter the value: 42 lies outside 0 to 9, yet it stays in the field
// and only the rendered "inv" flag shows the problem.
TEST_F(AppFixture, ValidatorOnlyMarksTheField) {
  auto* edit = new WLineEdit(app->root());
  edit->setValidator(new WIntValidator(0, 9));
  edit->setText("42");
  Json p;
  edit->renderProps(p);
  EXPECT_TRUE(p.value("inv", false));
  EXPECT_EQ(edit->text().toUTF8(), "42");
  EXPECT_EQ(edit->validate(), WValidator::Invalid);
}

TEST(Texts, PlainIsLiteralAndXhtmlIsWhitelisted) {
  struct Case {
    std::string in, expect;
  } cases[] = {
      {"<b>bold</b>", R"([{"a":{},"c":["bold"],"tag":"b"}])"},
      {"<script>alert(1)</script>x", R"(["x"])"},
      {"<img src=\"javascript:alert(1)\" onerror=\"x()\">", R"([{"a":{"src":"#"},"tag":"img"}])"},
      {"<a href='https://e.example/' onclick='x'>l</a>", R"([{"a":{"href":"https://e.example/"},"c":["l"],"tag":"a"}])"},
      {"a &lt;b&gt; &amp; &#65;&#x42;", R"(["a <b> & AB"])"},
      {"<blink>t</blink>", R"(["t"])"},
      {"<!-- c --><i>i", R"([{"a":{},"c":["i"],"tag":"i"}])"},
      {"<", R"(["<"])"},
  };
  // Comparing dumped JSON checks the structure as well as the text. A script element goes together
  // with its content, while an unknown tag such as blink goes but leaves its text. An unclosed
  // element is closed at the end, and a lone "<" stays literal.
  for (auto& c : cases) EXPECT_EQ(internal::sanitizeXhtml(c.in).dump(), c.expect) << c.in;
  WEnvironment env;
  WApplication app(env);
  auto* t = new WText("<b>x</b>", PlainText, app.root());
  Json p;
  t->renderProps(p);
  EXPECT_EQ(p["t"], "<b>x</b>");
  // There is no fixture teardown here, so the instance is cleared by hand.
  WApplication::setInstance(nullptr);
}

TEST(Texts, StringLiteralEncoderIsSafeInScript) {
  EXPECT_EQ(jsStringLiteral("a'b"), "'a\\x27b'");
  // An HTML parser ends a script block at the closing tag even inside a string literal, so the
  // angle brackets must be escaped.
  EXPECT_EQ(jsStringLiteral("</script>"), "'\\x3c/script\\x3e'");
  // The input is x, a backslash, a newline and y: the backslash is doubled and the newline becomes
  // \x0a.
  EXPECT_EQ(jsStringLiteral("x\\\ny"), "'x\\\\\\x0ay'");
  // U+2028 counted as a line terminator inside older JavaScript string literals, so it cannot go
  // out raw.
  EXPECT_EQ(jsStringLiteral("\xE2\x80\xA8"), "'\\u2028'");
}

TEST(Texts, ArgumentsAreSubstitutedOnceEach) {
  // A placeholder inside an argument's own text stays as it is.
  WString s = WString("{1} then {2}, {3} and {1}").arg("{2}").arg("b{1}");
  // The first argument fills both {1} places. Its own text "{2}" is not expanded by the second
  // argument, and {3} stays because no third one was given.
  EXPECT_EQ(s.toUTF8(), "{2} then b{1}, {3} and {2}");
  // Numbering starts at 1; empty braces, letters and a number too large for an int are ordinary
  // text.
  EXPECT_EQ(WString("{0}{}{x}{12345678901}").arg("a").toUTF8(), "{0}{}{x}{12345678901}");
  EXPECT_EQ(WString("no place").arg("a").toUTF8(), "no place");
  EXPECT_EQ(WString("{1}").toUTF8(), "{1}");
}

TEST(Texts, AcceptLanguageAndCookies) {
  // A tag without a q value weighs 1, so de-DE beats de at 0.9; the result is in lower case.
  EXPECT_EQ(parseAcceptLanguage("de-DE,de;q=0.9,en;q=0.8"), "de-de");
  EXPECT_EQ(parseAcceptLanguage("en;q=0.5, fr;q=0.9"), "fr");
  EXPECT_EQ(parseAcceptLanguage("*;q=1, <x>;q=1"), "");
  EXPECT_EQ(parseAcceptLanguage(";;;,,q=,"), "");
  // The first of two equal names wins, quotes around a value are removed, and entries without "="
  // or without a name are dropped, which leaves two.
  auto c = parseCookies("a=1; b=\"two\"; bad; =x; a=3");
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c["a"], "1");
  EXPECT_EQ(c["b"], "two");
}

TEST_F(AppFixture, UpdatesCarryOnlyWhatChanged) {
  auto* t = new WText("one", PlainText, app->root());
  Json snap = app->snapshot();
  EXPECT_EQ(snap["t"], "snap");
  // The snapshot already carries the whole state, so nothing is pending after it; takeUpdate
  // likewise empties what it returns.
  EXPECT_TRUE(app->takeUpdate().is_null());
  t->setText("two");
  auto* added = new WPushButton("b", app->root());
  Json u = app->takeUpdate();
  ASSERT_TRUE(u.is_object());
  std::string d = u.dump();
  EXPECT_NE(d.find("\"two\""), std::string::npos);
  EXPECT_NE(d.find(added->id()), std::string::npos);
  EXPECT_TRUE(app->takeUpdate().is_null());
}

TEST_F(AppFixture, DialogExecReturnsAtOnceAndMessageBoxHasButtons) {
  auto* d = new WDialog("Title");
  bool ran = false;
  // exec only stores the callback and shows the dialog; code that needs the result belongs in the
  // callback, not after this call.
  d->exec([&](WDialog::DialogCode) { ran = true; });
  EXPECT_TRUE(d->isVisible());
  EXPECT_FALSE(ran);  // no nested loop: nothing ran yet
  auto* box = new WMessageBox("Error", "Broken", Critical, Ok | Cancel);
  EXPECT_NE(box->button(Ok), nullptr);
  EXPECT_NE(box->button(Cancel), nullptr);
  EXPECT_EQ(box->button(Yes), nullptr);
  delete box;
  delete d;
}

#include <Wt/WLayout.h>

TEST_F(AppFixture, LayoutsPlaceChildrenWithSpansStretchAndResizableBorders) {
  auto* box = new WContainerWidget(app->root());
  auto* grid = new WGridLayout();
  auto* a = new WText("a");
  auto* b = new WText("b");
  grid->addWidget(a, 0, 0);
  // Row 1, column 0, spanning one row and two columns; it is the second cell added, hence cells[1]
  // with "cs" 2 below.
  grid->addWidget(b, 1, 0, 1, 2);
  auto* inner = new WVBoxLayout();
  auto* c = new WText("c");
  inner->addWidget(c, 1);
  inner->setResizable(0);
  grid->addLayout(inner, 0, 1);
  grid->setColumnStretch(1, 1);
  grid->setColumnResizable(0);
  // The widgets were created without a parent; installing the layout is what puts them under the
  // box.
  box->setLayout(grid);
  EXPECT_EQ(a->parentWidget(), box);
  EXPECT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(grid->columnCount(), 2);
  EXPECT_TRUE(c->isVisible());
  Json p;
  box->renderProps(p);
  EXPECT_EQ(p["lay"]["type"], "grid");
  EXPECT_EQ(p["lay"]["cells"][1]["cs"], 2);
  EXPECT_EQ(p["lay"]["colStretch"][1], 1);
  EXPECT_EQ(p["lay"]["colResizable"][0], true);
  Json q;
  // A nested layout gets a container of its own, so c's parent renders the "vbox" and not the
  // outer box.
  static_cast<WContainerWidget*>(c->parentWidget())->renderProps(q);
  EXPECT_EQ(q["lay"]["type"], "vbox");
  EXPECT_EQ(q["lay"]["items"][0]["r"], true);
  delete box;  // the layout goes with its container
}

TEST_F(AppFixture, SelectionBoxModes) {
  auto* box = new WSelectionBox(app->root());
  for (const char* t : {"a", "b", "c", "d"}) box->addItem(t);
  using J = nlohmann::json;
  struct Case {
    SelectionMode mode;
    J field;
    bool accepted;
  } cases[] = {
      {SingleSelection, 2, true},          {SingleSelection, -1, true},
      {SingleSelection, 4, false},         {SingleSelection, J::array({0, 2}), false},
      {ExtendedSelection, J::array({0, 2}), true}, {ExtendedSelection, J::array(), true},
      {ExtendedSelection, 1, true},        {ExtendedSelection, J::array({0, 0}), false},
      {ExtendedSelection, J::array({4}), false},   {ExtendedSelection, J::array({-1}), false},
      {ExtendedSelection, J::array({"0"}), false}, {ExtendedSelection, J::array({0, 1, 2, 3, 0}), false},
      {NoSelection, 1, false},             {NoSelection, J::array({1}), false},
  };
  // The box has four items, so 4 is one past the end. A refused array has a duplicate, a bad index
  // or a non-number, or comes in the wrong mode; -1 is accepted in single mode as no choice.
  for (const auto& k : cases) {
    box->setSelectionMode(k.mode);
    EXPECT_EQ(box->acceptsField(k.field), k.accepted) << k.mode << " " << k.field.dump();
  }

  box->setSelectionMode(ExtendedSelection);
  // The order the client sends does not matter: the selection is a set, and the current index is
  // its lowest row.
  box->setFieldFromClient(J::array({3, 0, 2}));
  EXPECT_EQ(box->selectedIndexes(), (std::set<int>{0, 2, 3}));
  EXPECT_EQ(box->currentIndex(), 0);
  J props;
  box->renderProps(props);
  EXPECT_TRUE(props.value("multi", false));
  EXPECT_EQ(props["sel"], J::array({0, 2, 3}));
  // Removing a row moves the selection of the rows after it.
  box->removeItem(0);
  // Row 0 leaves the selection with its item, and 2 and 3 slide to 1 and 2, so the same texts stay
  // selected.
  EXPECT_EQ(box->selectedIndexes(), (std::set<int>{1, 2}));
  EXPECT_EQ(box->currentIndex(), 1);
  EXPECT_EQ(box->itemText(1), WString("c"));
  // Out-of-range rows are dropped here, unlike in the combo box, where setCurrentIndex clamps
  // them.
  box->setSelectedIndexes({0, 7, -2});
  EXPECT_EQ(box->selectedIndexes(), (std::set<int>{0}));
  box->clearSelection();
  EXPECT_TRUE(box->selectedIndexes().empty());
  EXPECT_EQ(box->currentIndex(), -1);

  // A single selection keeps the lowest row; no selection keeps none and takes no change.
  box->setSelectedIndexes({1, 2});
  box->setSelectionMode(SingleSelection);
  EXPECT_EQ(box->selectedIndexes(), (std::set<int>{1}));
  box->setSelectionMode(NoSelection);
  box->setCurrentIndex(1);
  EXPECT_EQ(box->currentIndex(), -1);
  EXPECT_FALSE(box->handleEvent("change", J(), false));
}

TEST_F(AppFixture, RadioButtonsOfAGroup) {
  auto* group = new WButtonGroup(app->root());
  WRadioButton* r[3];
  for (int i = 0; i < 3; ++i) {
    r[i] = new WRadioButton(std::to_string(i), app->root());
    group->addButton(r[i], i);
  }
  EXPECT_EQ(group->checkedId(), -1);
  r[1]->setChecked(true);
  EXPECT_EQ(group->checkedId(), 1);
  // What the browser sends: the button it checked, and maybe the one it unchecked.
  r[2]->setFieldFromClient(nlohmann::json(true));
  // The late uncheck of the old button must not clear the new choice; checking r[2] has already
  // moved the group.
  r[1]->setFieldFromClient(nlohmann::json(false));
  EXPECT_EQ(group->checkedId(), 2);
  EXPECT_FALSE(r[1]->isChecked());
  nlohmann::json p;
  r[0]->renderProps(p);
  // Browsers make radio buttons exclusive by shared name, so each button renders its group's name.
  EXPECT_EQ(p["radio"], group->name());
  group->setCheckedButton(nullptr);
  EXPECT_EQ(group->checkedButton(), nullptr);
  // A deleted button has to leave its group, because checking another one afterwards works through
  // the remaining members.
  delete r[0];
  r[1]->setChecked(true);
  EXPECT_EQ(group->checkedId(), 1);
}
