/*
 * Runs the localizer over the real wizard document and compares the texts and visibility that
 * result. The localizer takes its language, product name and mode from the settings behind
 * PluginData, while the error page and its button are chosen through SetErrorPage. The fixture
 * loads the document first; a test then adjusts the settings, builds the localizer and applies it
 * to the window or to a single element. The last test needs no document and asks directly which
 * case of a text applies.
 */
#include <gtest/gtest.h>

#include "htmlayout/dom.h"
#include "instwizard/localizer.h"
#include "instwizard/page_resources.h"
#include "instutils/paths.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

// Holds one freshly loaded wizard document for each test. The member order matters: data keeps a
// pointer to settings, so settings has to be constructed before it and destroyed after it.
struct Texts : ::testing::Test {
  testkit::TempRoot root;
  InstallSettings settings;
  PluginData data{&settings};
  htmlayout::Document doc;
  void SetUp() override {
    data.AddLanguageResource(u"ru", 143);
    data.AddLanguageResource(u"en", 134);
    settings.Set(u"instMode", u"install");
    settings.Set(u"productName", u"Vexlor for ROR eda ZAR");
    auto index = WizardIndexDocument();
    // A fatal failure here makes the framework skip the test body, so the tests can rely on a
    // loaded document.
    ASSERT_TRUE(index);
    ASSERT_TRUE(doc.Load(*index, "file:///gwsetup", LoadWizardResource));
  }
  std::string Text(const std::string& selector) {
    auto* e = doc.SelectFirst(selector);
    return e ? e->Text() : "<none>";
  }
};

}  // namespace

TEST_F(Texts, EnglishInstallModeAndItsCases) {
  // In place before the localizer is built; a later change of language goes through LoadLanguage.
  settings.Set(u"lang", u"en");
  PluginSetupLocalizer l(data);
  ASSERT_GT(l.size(), 100u);
  ASSERT_TRUE(HtmlayoutLocalizer::LocalizeWindow(&l, &doc));
  EXPECT_EQ(Text("vxlanchor[name=installation_titles]"), "Installing");
  EXPECT_EQ(Text("vxlanchor[name=complete_titles]"), "Installation complete");
  auto* removing = doc.SelectFirst("vxl[strID=INSTALLATION_TITLE_REMOVING]");
  // The mode is install, so the removal title stays in the document but is collapsed, taking no
  // room.
  EXPECT_EQ(removing->StyleAttribute("visibility").value_or(""), "collapse");
  // the id does not end with its case: shown, and its key is the id followed by the case
  auto* ready = doc.SelectFirst("vxl[strID=READY_TEXT1]");
  EXPECT_EQ(ready->StyleAttribute("visibility").value_or(""), "visible");
  EXPECT_EQ(ready->Text(), "Press Install to install Vexlor for ROR eda ZAR.");
  EXPECT_EQ(Text("vxlanchor[name=title_ancor]"), "Stop the firewall service");
  // the third entry of the group is the first that holds
  EXPECT_EQ(Text("vxlanchor[name=stop_exchange]"),
            "Stop the firewall service in the services console, then press Next.");
  EXPECT_EQ(Text("vxlanchor[name=reboot_text]"), "");  // none holds: unchanged
  EXPECT_EQ(doc.Select("#services_msc_link").size(), 4u);  // three in the group, one in the anchor
}

TEST_F(Texts, RussianAndTheErrorPage) {
  settings.Set(u"lang", u"ru");
  // This value and the next fill the placeholders of the free-space message, giving "/opt" and
  // "120" in its text.
  settings.Set(u"freeSpaceNotEnoughDiskName", u"/opt");
  settings.Set(u"freeSpaceNotEnoughRequiredSpace", u"120");
  PluginSetupLocalizer l(data);
  // The first name picks the title and text of the error page, the second picks its button.
  l.SetErrorPage("FREE_SPACE_ERROR", "CONTINUE");
  ASSERT_TRUE(HtmlayoutLocalizer::LocalizeWindow(&l, &doc));
  EXPECT_EQ(Text("#start_next vxl"), "Далее");
  EXPECT_EQ(Text("vxl[strID=START_TITLE]"), "Добро пожаловать в программу установки Vexlor for ROR eda ZAR");
  EXPECT_EQ(Text("#error_step_title"), "Недостаточно свободного места");
  EXPECT_EQ(Text("#error_step_text"), "На диске /opt нужно 120 МБ свободного места.");
  EXPECT_EQ(Text("#error_step_button"), "Продолжить");
  EXPECT_EQ(Text("div#vocabulary > div#exit_question vxl"), "Выйти из программы установки?");
  // back to English: every text again
  ASSERT_TRUE(l.LoadLanguage(u"en"));
  // The same document is localized a second time: texts already replaced by Russian ones must
  // still be found and changed.
  ASSERT_TRUE(HtmlayoutLocalizer::LocalizeWindow(&l, &doc));
  EXPECT_EQ(Text("#start_next vxl"), "Next");
}

TEST_F(Texts, PlaceholderValuesAreEscapedInTheDocumentAndPlainInBoxes) {
  settings.Set(u"lang", u"en");
  // Markup in a setting must reach the page as characters. The document would otherwise gain an
  // img element with a script handler, which the test looks for below.
  settings.Set(u"productName", u"<img src=x onerror=alert(1)> & Co");
  PluginSetupLocalizer l(data);
  ASSERT_TRUE(HtmlayoutLocalizer::LocalizeWindow(&l, &doc));
  auto* title = doc.SelectFirst("vxl[strID=START_TITLE]");
  EXPECT_EQ(title->Text(), "Welcome to the setup of <img src=x onerror=alert(1)> & Co");
  EXPECT_TRUE(title->Select("img").empty());
  wstr box;
  ASSERT_TRUE(l.TranslateForMessageBox(u"WEB_INTERFACE_LNK_NAME", &box));
  // A message box shows text as it is, so here the same name must arrive without any escaping.
  EXPECT_EQ(box, u"<img src=x onerror=alert(1)> & Co web console");
}

TEST_F(Texts, DefaultsPlaceholdersAndMarks) {
  settings.Set(u"lang", u"en");
  PluginSetupLocalizer l(data);
  // Supplies the 224 that [SETUP_ERROR_CODE] turns into below.
  SetSetupError(224, u"settings");
  auto* p = doc.FindById("remove_save_settings");
  // an id the vocabulary lacks: the page's text with its placeholders filled
  ASSERT_TRUE(p->SetInnerHtml("<vxl strID=\"NOT_THERE\">[PRODUCTNAME] error [SETUP_ERROR_CODE]</vxl>"
                              "<vxl strID=\"ALSO_NOT\" text=\"&#8207;x\">old</vxl>"
                              "<vxl strID=\"EMPTY\" text=\"\">kept</vxl><vxl>no id</vxl>"));
  ASSERT_TRUE(HtmlayoutLocalizer::LocalizeElement(&l, p));
  auto v = p->Select("vxl");
  EXPECT_EQ(v[0]->Text(), "Vexlor for ROR eda ZAR error 224");
  // 8207 is 0x200F, the right-to-left mark: the entity in the attribute is decoded and not shown
  // literally.
  EXPECT_EQ(v[1]->Text(), "\u200fx");
  EXPECT_EQ(v[2]->Text(), "kept");
  EXPECT_EQ(v[3]->Text(), "no id");
  EXPECT_FALSE(HtmlayoutLocalizer::LocalizeElement(nullptr, p));
  EXPECT_FALSE(HtmlayoutLocalizer::LocalizeElement(&l, nullptr));
}

// Each row asks whether a text's case applies in the current state, here a removal with the
// INSTALL_FAIL page and the REPAIR button. The ERROR_STEP rows follow that page and button; the
// title and reboot rows follow the mode.
TEST(CaseTable, Conditions) {
  InstallSettings settings;
  PluginData data(&settings);
  PluginSetupLocalizer l(data);
  settings.Set(u"instMode", u"remove");
  l.SetErrorPage("INSTALL_FAIL", "REPAIR");
  struct Case {
    const char* base;
    const char* cs;
    bool result;
  } cases[] = {
      {"ANY", "EXCHANGE_SETUP", true},          {"ANY", "HQ_WEB_SETUP", false},
      {"ANY", "WIN_SETUP", false},              {"ERROR_STEP_TITLE", "INSTALL_FAIL", true},
      {"ERROR_STEP_TEXT", "FREE_SPACE_ERROR", false}, {"ERROR_STEP_BUTTON", "REPAIR", true},
      {"ERROR_STEP_BUTTON", "CONTINUE", false}, {"INSTALLATION_TITLE", "REMOVING", true},
      {"COMPLETE_TITLE", "INSTALLATION", false}, {"COMPLETE_REBOOT_TEXT", "ON_REMOVE", true},
      {"COMPLETE_REBOOT_TEXT", "ON_INSTALL_EXCHANGE", false}, {"SERVICE_OFF_TEXT", "ISA_FIREWALL", true},
      {"SERVICE_OFF_TEXT", "MS_EXCHANGE_TRANSPORT", false}, {"SERVICE_OFF_TITLE", "ISA_TITLE", true},
      {"READY_TEXT1", "1111", true},
  };
  for (const auto& c : cases) EXPECT_EQ(l.IsCaseApplicable(c.base, c.cs), c.result) << c.base << " " << c.cs;
  // The same localizer is asked again after the settings change, so the conditions must be worked
  // out at each call and not kept from construction.
  settings.Set(u"instMode", u"install");
  settings.Set(u"productName", u"Vexlor for Microsoft Exchange");
  EXPECT_TRUE(l.IsCaseApplicable("COMPLETE_REBOOT_TEXT", "ON_INSTALL_EXCHANGE"));
  // Mode alone is not enough: the product name selects Exchange and rules out SharePoint.
  EXPECT_FALSE(l.IsCaseApplicable("COMPLETE_REBOOT_TEXT", "ON_INSTALL_SHAREPOINT"));
}
