/*
 * Checks the wizard's pages as resources and as one assembled document. First come the rules that
 * turn a URI into a resource name and type, then the page files on disk, which are passed to
 * xmllint. The remaining tests load the index document through LoadWizardResource and examine its
 * blocks, the ids other code depends on, and the acceptance box that controls the Next button.
 * Renaming a page or an id, or adding one twice, is meant to fail here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <map>

#include "htmlayout/dom.h"
#include "instwizard/page_resources.h"
#include "instwizard/script.h"

using namespace setup;

// The folder part is dropped and the extension becomes an upper-case type. HTML pages, with or
// without an extension, have an empty type and the html flag instead:
// "a/b/06_ready-to-install.HTML" gives the name "06_ready-to-install". Web addresses, an empty URI
// and a URI ending in a slash name no resource.
TEST(PageResources, UrisNameResourcesWithoutCase) {
  struct Case {
    const char* uri;
    bool found;
    bool html;
    const char* type;
    const char* name;
  } cases[] = {
      {"images/logo.png", true, false, "PNG", "logo"},
      {"vocabulary", true, true, "", "vocabulary"},
      {"01_start.html", true, true, "", "01_start"},
      {"settings.CSS", true, false, "CSS", "settings"},
      {"a/b/06_ready-to-install.HTML", true, true, "", "06_ready-to-install"},
      {"https://example.org/x.css", false, false, "", ""},
      {"HTTP://example.org/x.css", false, false, "", ""},
      {"", false, false, "", ""},
      {"images/", false, false, "", ""},
  };
  for (const auto& c : cases) {
    ResourceRef ref;
    EXPECT_EQ(ResourceOfUri(c.uri, ref), c.found) << c.uri;
    // The reference is only compared when a resource was found; after a refusal its content is not
    // checked.
    if (!c.found) continue;
    EXPECT_EQ(ref.html, c.html) << c.uri;
    EXPECT_EQ(ref.type, c.type) << c.uri;
    EXPECT_EQ(ref.name, c.name) << c.uri;
  }
  ResourceRef ref;
  // A plain name of 260 characters is refused although nothing else about it is wrong.
  EXPECT_FALSE(ResourceOfUri(std::string(260, 'a'), ref));
  EXPECT_TRUE(LoadWizardResource("images/LOGO.png").has_value());
  EXPECT_TRUE(LoadWizardResource("Vocabulary").has_value());
  EXPECT_TRUE(LoadWizardResource("settings.css").has_value());
  // This page has no resource; its block in the assembled document is therefore expected to be
  // empty further down.
  EXPECT_FALSE(LoadWizardResource("10_disable_selfprotection.html").has_value());
  // The type is part of the lookup: settings exists as CSS, and asking for it as PNG must fail.
  EXPECT_FALSE(LoadWizardResource("settings.png").has_value());
}

TEST(PageResources, EveryPageIsWellFormed) {
  DIR* d = opendir(VXL_TEST_PAGES_DIR);
  ASSERT_NE(d, nullptr);
  int pages = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Needs at least one character before ".html". The size test must come first: for a name
    // shorter than five characters size() - 5 would wrap round and substr would throw.
    if (n.size() < 6 || n.substr(n.size() - 5) != ".html") continue;
    ++pages;
    // a fragment may hold several roots: wrap it
    std::string cmd = "{ printf '<r>'; cat '" + std::string(VXL_TEST_PAGES_DIR) + "/" + n +
                      "'; printf '</r>'; } | xmllint --noout - 2>&1";
    // The shell returns the status of the last command in the pipe, so 0 means that xmllint ran
    // and accepted the page.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << n;
  }
  closedir(d);
  // A fixed count, so that a page added or lost, or an empty folder, does not go unnoticed. It has
  // to be changed together with the set of pages.
  EXPECT_EQ(pages, 17);
}

namespace {

// Loads the whole wizard anew for each test, so clicks made by one cannot affect another. Linked
// pages and styles come from LoadWizardResource and not from the file path given as the base.
struct Pages : ::testing::Test {
  htmlayout::Document doc;
  void SetUp() override {
    auto index = WizardIndexDocument();
    ASSERT_TRUE(index);
    ASSERT_TRUE(doc.Load(*index, "file:///opt/vexlor/gwsetup", LoadWizardResource));
  }
  // Goes through all elements because FindById returns a single one and would hide a duplicate id.
  int Count(const std::string& id) {
    int n = 0;
    for (htmlayout::Element* e : doc.Select("*"))
      if (e->Attribute("id") && *e->Attribute("id") == id) ++n;
    return n;
  }
};

}  // namespace

TEST_F(Pages, FirstPageShownOthersHiddenVocabularyNever) {
  EXPECT_EQ(ShownPage(doc), "01_start");
  std::vector<std::string> blocks;
  for (htmlayout::Element* e : doc.Select("body#installer > div")) {
    blocks.push_back(e->Id());
    // Exactly one block may be visible at the start; this covers the others as well as the first
    // page.
    EXPECT_EQ(e->IsShown(), e->Id() == "01_start") << e->Id();
  }
  // The order is that of the document, not of the numbers: 03_waiting and 03_remove come before
  // 02_license, and 10 comes before 09.
  EXPECT_EQ(blocks, (std::vector<std::string>{"01_start", "02_service_off", "03_waiting", "03_remove", "02_license",
                                              "05_old_settings", "06_ready", "07_options", "08_installation",
                                              "10_disable_selfprotection", "09_complete", "error-step"}));
  EXPECT_TRUE(doc.FindById("10_disable_selfprotection")->Children().empty());
  ASSERT_NE(doc.FindById("vocabulary"), nullptr);
  EXPECT_FALSE(doc.FindById("vocabulary")->IsShown());
  // The question lies inside the vocabulary block and must not be visible either, though its text
  // has to be there for lookup.
  EXPECT_FALSE(doc.FindById("exit_question")->IsShown());
  auto q = doc.SelectFirst("div#vocabulary > div#exit_question vxl");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->AttributeOr("strID"), "EXIT_QUESTION");
  EXPECT_NE(doc.SelectFirst("div#setup_languages_list > div#russian_language vxl"), nullptr);
  EXPECT_EQ(doc.Select("div#install_items_list > div").size(), 10u);
}

TEST_F(Pages, ElementsCodeLooksUpExistOnce) {
  // Each id must occur exactly once: with none a lookup finds nothing, and with two it could reach
  // the wrong element.
  for (const char* id :
       {"logo", "notify_user", "license_link", "start_next", "start_exit", "license_text", "license-print-button",
        "license-ok-button", "service_off_back", "service_off_next", "service_off_exit", "remove_save_settings",
        "remove_save_settings_checkbox", "remove_delete", "remove_cancel", "waiting_cancel_button",
        "old_settings_apply", "old_settings_remove", "old_settings_username", "old_settings_password",
        "old_settings_back", "old_settings_next", "old_settings_exit", "install_property", "connection_point",
        "platform", "update_all", "ready_antispam_agent_only", "off_plugin", "ready_settings_link", "ready_back",
        "ready_install", "ready_exit", "options_transport_checkbox", "options_vsapi_checkbox",
        "options_outgoing_messages_checkbox", "options_proactive_scan_checkbox", "options_background_scan_checkbox",
        "options_noexit_checkbox", "vsapi_advanced", "noexit_param", "options_ok", "options_cancel",
        "installation_title", "installation_rows", "installation_cancel", "complete_reboot_text",
        "complete_powershell_fail_attention", "complete_restart_now", "complete_restart_later", "complete_exit",
        "error_step_title", "error_step_text", "error_step_button", "error_reminders", "install_error_reminder_text",
        "uninstall_error_reminder_text", "error_step_restart_text", "error-exit-button", "error-reboot-button",
        "error-recall-button"})
    EXPECT_EQ(Count(id), 1) << id;
  // The exception to the rule above: the id is repeated in a group of alternative texts.
  // Localizing the page adds a fourth, which the localizer tests count.
  EXPECT_EQ(Count("services_msc_link"), 3);
  EXPECT_EQ(doc.Select("button.language_select").size(), 4u);  // start, service, remove and error pages
  EXPECT_EQ(doc.Select("vxlgroup[name=errors_title] vxl").size(), 21u);
  EXPECT_EQ(doc.FindById("old_settings_password")->Kind(), htmlayout::WidgetKind::Password);
  EXPECT_EQ(doc.FindById("installation_rows")->AttributeOr("class"), "step-by-step");
}

TEST_F(Pages, TheAcceptanceBoxEnablesNext) {
  htmlayout::Element* next = doc.FindById("start_next");
  EXPECT_FALSE(next->IsEnabled());
  // Clicks go through the document as a user's would, so the page's own behaviour has to switch
  // the button: on with the first click, off again with the second.
  doc.UserClick(doc.FindById("notify_user"));
  EXPECT_TRUE(next->IsEnabled());
  doc.UserClick(doc.FindById("notify_user"));
  EXPECT_FALSE(next->IsEnabled());
}
