// The wizard window in process: the page flow played by the scripted front end against the
// install module with recording actions, the error page, the wait for a busy updater, and
// the progress view on a virtual clock.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "doubles.h"
#include "instengine/install_module.h"
#include "instutils/registry.h"
#include "instwizard/localizer.h"
#include "instwizard/page_resources.h"
#include "instwizard/wizard_window.h"
#include "testkit/testkit.h"
#include "win/named_mutex.h"

using namespace setup;

namespace {

struct WizardBase : ::testing::Test {
  testkit::TempRoot root;
  InstallSettings settings;
  PluginData data{&settings};
  std::unique_ptr<PluginSetupLocalizer> localizer;
  std::atomic<bool> firewall{false}, captured{true};
  WizardHooks hooks;

  void SetUp() override {
    data.AddLanguageResource(u"ru", 143);
    data.AddLanguageResource(u"en", 134);
    settings.SetDefaults();
    for (auto [k, v] : std::initializer_list<std::pair<const char16_t*, const char16_t*>>{
             {u"instMode", u"install"}, {u"lang", u"en"}, {u"productName", u"Vexlor for ROR eda ZAR"},
             {u"isOldSettingsExist", u"no"}, {u"isInstallKVD", u"no"}, {u"isAnotherPlugins", u"no"},
             {u"isInstallPlugin", u"no"}, {u"isInstallExchPlg", u"no"}})
      settings.Set(k, v);
    localizer = std::make_unique<PluginSetupLocalizer>(data);
    data.localizer = localizer.get();
    hooks = DefaultWizardHooks();
    hooks.firewall_running = [this] { return firewall.load(); };
    hooks.updater_mutex_captured = [this] { return captured.load(); };
    hooks.start_updater_capture = [] {};
    hooks.open_url = [](const std::string&) {};
  }
  void TearDown() override { data.localizer = nullptr; }
  std::string S(const char16_t* key) { return WideToUtf8(settings.Get(key).AsString()); }
};

// --- whole runs through the scripted front end ---------------------------------------------

struct WizardRun : WizardBase {
  testdouble::Journal journal;
  testdouble::ScopedDoubles doubles{&journal};
  std::vector<std::string> pages;  // every page the window showed, in order
  std::mutex pages_mutex;
  int exit_code = -1;

  // Plays the script while this thread is the installer's logic, as gwsetup runs it.
  // Returns the run's result (-1 when the user left before deciding).
  int Play(const std::string& script, bool remove = false, std::function<void(PluginHTMLayoutGUI&)> checks = {}) {
    WizardRunOptions o;
    o.hooks = hooks;
    o.script_text = script;
    o.on_window = [this](PluginGUIWindow* w) {
      w->document().SetChangeListener([this, w] {
        std::string p = w->GetCurrentStep();
        std::lock_guard<std::mutex> lock(pages_mutex);
        if (!p.empty() && (pages.empty() || pages.back() != p)) pages.push_back(p);
      });
    };
    PluginHTMLayoutGUI gui(&data, MakeWizardRun(o));
    SetGUI(&gui);
    gui.Start();
    if (checks) checks(gui);
    int result = -1;
    if (remove) {
      settings.Set(u"instMode", u"remove");
      gui.GoToRemovePage();
    } else {
      gui.GoToStartPage();
    }
    if (gui.WaitForUserDecision()) {
      PluginInstallModule module(&data);
      result = module.Run();
      gui.SetInstallFinished(result == 0);
    }
    gui.Finish();
    SetGUI(nullptr);
    exit_code = gui.ExitCode();
    return result;
  }
  bool Saw(const std::string& page) {
    std::lock_guard<std::mutex> lock(pages_mutex);
    return std::find(pages.begin(), pages.end(), page) != pages.end();
  }
};

TEST_F(WizardRun, FreshInstallThroughTheReadyPageToComplete) {
  testdouble::LogReader log;
  int r = Play(
      "wait 01_start\n"
      "click start_next\n"  // disabled until the licence is accepted: refused, the script fails
      , false);
  EXPECT_EQ(r, -1) << "a script error closes the wizard as a cancel";
  EXPECT_TRUE(journal.calls.empty());

  pages.clear();
  r = Play(
      "wait 01_start\n"
      "check notify_user\n"
      "click license_link\n"
      "wait 02_license\n"
      "click license-ok-button\n"
      "wait 01_start\n"
      "click start_next\n"
      "wait 06_ready\n"
      "click ready_back\n"
      "wait 01_start\n"
      "click start_next\n"
      "wait 06_ready\n"
      "click ready_install\n"
      "wait 09_complete 30\n"
      "click complete_restart_later\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(pages, (std::vector<std::string>{"01_start", "02_license", "01_start", "06_ready", "01_start", "06_ready",
                                             "08_installation", "09_complete"}));
  // a fresh install: install both, update nothing; the choices hidden
  EXPECT_EQ(S(u"needInstallKVD"), "yes");
  EXPECT_EQ(S(u"needInstallPlugin"), "yes");
  EXPECT_EQ(S(u"needUpdatePlugin"), "no");
  EXPECT_EQ(S(u"needUpdateKVD"), "no");
  EXPECT_FALSE(journal.calls.empty());
  EXPECT_EQ(S(u"reboot"), "no");
  EXPECT_EQ(S(u"silent"), "yes");
}

TEST_F(WizardRun, UpdateChoicesAreKeptAndTheOldSettingsPageComesBetween) {
  settings.Set(u"isOldSettingsExist", u"yes");
  settings.Set(u"isInstallKVD", u"yes");
  settings.Set(u"applyExistingSettings", u"yes");
  settings.Set(u"kvddbUsername", u"admin");
  int r = Play(
      "wait 01_start\n"
      "check notify_user\n"
      "click start_next\n"
      "wait 05_old_settings\n"
      "type old_settings_username operator\n"
      "type old_settings_password s3cret\n"
      "click old_settings_next\n"
      "wait 06_ready\n"
      "check update_all\n"
      "click ready_back\n"
      "wait 05_old_settings\n"
      "click old_settings_back\n"
      "wait 01_start\n"
      "click start_next\n"
      "wait 05_old_settings\n"
      "click old_settings_next\n"
      "wait 06_ready\n"
      "click ready_exit\n"
      "answer no\n"
      "click ready_exit\n"
      "answer yes\n");
  EXPECT_EQ(r, -1) << "left with Yes";
  EXPECT_TRUE(journal.calls.empty());
  EXPECT_EQ(S(u"kvddbUsername"), "operator");
  EXPECT_EQ(S(u"kvddbPassword"), "s3cret");
  // the radio chosen on the first visit stands after back and forward
  EXPECT_EQ(S(u"needUpdateKVD"), "yes");
  EXPECT_EQ(S(u"needInstallPlugin"), "yes");
  EXPECT_EQ(S(u"needInstallKVD"), "no");
  EXPECT_EQ(S(u"needUpdatePlugin"), "no");
}

TEST_F(WizardRun, FirewallServicePageHoldsNextUntilTheServiceStops) {
  firewall = true;
  std::thread stopper;
  int r = Play(
      "wait 01_start\n"
      "check notify_user\n"
      "click start_next\n"
      "wait 02_service_off\n"
      "click service_off_back\n"
      "wait 01_start\n"
      "click start_next\n"
      "wait 02_service_off\n"
      "wait-enabled service_off_next 10\n"
      "click service_off_next\n"
      "wait 06_ready\n"
      "click ready_exit\n"
      "answer yes\n",
      false, [&](PluginHTMLayoutGUI&) {
        stopper = std::thread([this] {
          // the second visit of the service page: the user stops the service there
          testkit::WaitFor([this] {
            std::lock_guard<std::mutex> lock(pages_mutex);
            return std::count(pages.begin(), pages.end(), "02_service_off") >= 2;
          }, std::chrono::seconds(60));
          std::this_thread::sleep_for(std::chrono::milliseconds(1200));
          firewall = false;
        });
      });
  stopper.join();
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(Saw("02_service_off"));
  EXPECT_TRUE(Saw("06_ready"));
}

TEST_F(WizardRun, ErrorPagesAnswerTheLogic) {
  bool go_on = false, other = true;
  int r = Play(
      "wait error-step\n"
      "click error_step_button\n"
      "wait error-step\n"
      "click error-exit-button\n",
      false, [&](PluginHTMLayoutGUI& gui) {
        go_on = gui.ShowOldVersionError();
        other = gui.ShowAnotherAvFoundError();
      });
  EXPECT_TRUE(go_on) << "the go-on button answers true";
  EXPECT_FALSE(other) << "leaving the page answers false";
  EXPECT_EQ(r, -1);
}

TEST_F(WizardRun, RemovalWaitsForTheBusyUpdater) {
  captured = false;  // the updater holds its mutex
  testdouble::LogReader log;
  std::thread releaser([this] {
    testkit::WaitFor([this] { return Saw("03_waiting"); }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    captured = true;  // the updater has ended
  });
  int r = Play(
      "wait 03_remove\n"
      "click remove_delete\n"
      "wait 03_waiting\n"
      "wait-enabled waiting_cancel_button\n"
      "wait 09_complete 30\n",
      true);
  releaser.join();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(S(u"instMode"), "remove");
  EXPECT_EQ(S(u"needUninstallPlugin"), "yes");
  EXPECT_EQ(S(u"needUninstallKVD"), "yes");
  EXPECT_TRUE(Saw("03_waiting"));
  EXPECT_TRUE(Saw("08_installation"));
  auto texts = log.Texts("GUI");
  auto at = std::find(texts.begin(), texts.end(), "updater is not running");
  ASSERT_NE(at, texts.end()) << testing::PrintToString(log.Lines());
  ASSERT_NE(at + 1, texts.end());
  EXPECT_EQ(*(at + 1), "it's remove mode");
}

TEST_F(WizardRun, CancelDuringTheRunShowsTheCanceledPage) {
  // the action at work when the user cancels
  journal.hooks["UnpackKVDQRSStuffAction.Install"] = [] {
    testkit::WaitFor([] { return GetGUI() && GetGUI()->IsCancelRequested(); }, std::chrono::seconds(60));
  };
  int r = Play(
      "wait 01_start\n"
      "check notify_user\n"
      "click start_next\n"
      "wait 06_ready\n"
      "click ready_install\n"
      "wait 08_installation\n"
      "click installation_cancel\n"
      "wait error-step 30\n");
  EXPECT_EQ(r, 3);
  EXPECT_TRUE(Saw("error-step"));
}

TEST_F(WizardRun, AFailedRunEndsAScriptWaitingForTheCompletePage) {
  journal.results["UnpackKVDQRSStuffAction.Install"] = setup::Failed;
  auto started = std::chrono::steady_clock::now();
  int r = Play(
      "wait 01_start\n"
      "check notify_user\n"
      "click start_next\n"
      "wait 06_ready\n"
      "click ready_install\n"
      "wait 09_complete 600\n"
      "click complete_restart_later\n");
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(Saw("error-step"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "no wait for a page that cannot come";
}

// The real updater mutex held by another process (flock) keeps the wizard on the waiting page.
TEST_F(WizardBase, ARealBusyUpdaterShowsTheWaitingPage) {
  std::string lock = vxl::MutexLockPath(u"Global\\VexlorUpdater_WatchDogEvent");
  testkit::Process holder;
  ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + lock + "')\"").c_str()), 0);
  ASSERT_TRUE(holder.Start("/usr/bin/flock", {{lock, "sleep", "30"}, {}, "", ""}));
  ASSERT_TRUE(testkit::WaitFor([&] { return std::system(("flock -n '" + lock + "' true").c_str()) != 0; }));
  WizardHooks real = DefaultWizardHooks();
  GuiHandOver h;
  PluginGUIWindow w(&data, &h, nullptr, real);
  w.Init();
  settings.Set(u"instMode", u"remove");
  w.GoToStep("03_remove");
  w.document().UserClick(w.FindElement("remove_delete"));
  EXPECT_EQ(w.GetCurrentStep(), "03_waiting");
  EXPECT_TRUE(w.FindElement("waiting_cancel_button")->IsEnabled());
  EXPECT_TRUE(w.loop().HasTimer(kWaitTimer));
  holder.Stop();
}

// --- the error page ---------------------------------------------------------------------

struct Window : WizardBase {
  GuiHandOver hand_over;
  htmlayout::VirtualClock clock;
  std::unique_ptr<PluginGUIWindow> w;
  void SetUp() override {
    WizardBase::SetUp();
    w = std::make_unique<PluginGUIWindow>(&data, &hand_over, &clock, hooks);
    ASSERT_TRUE(w->Init());
  }
  bool Shown(const char* id) {
    auto* e = w->FindElement(id);
    return e && e->IsShown();
  }
  std::string Text(const char* id) {
    auto* e = w->FindElement(id);
    return e ? e->Text() : "<none>";
  }
};

TEST_F(Window, ErrorPageVariants) {
  w->GoToStep("FREE_SPACE_ERROR");
  EXPECT_EQ(w->GetCurrentStep(), "error-step");
  EXPECT_EQ(Text("error_step_title"), "Not enough free space");
  EXPECT_FALSE(Shown("error_step_button"));
  EXPECT_TRUE(Shown("error-exit-button"));
  EXPECT_FALSE(Shown("error-reboot-button"));
  EXPECT_FALSE(Shown("install_error_reminder_text"));

  w->GoToStep("OLD_VERSION_ERROR");
  EXPECT_EQ(Text("error_step_title"), "An earlier version is installed");
  EXPECT_TRUE(Shown("error_step_button"));
  EXPECT_EQ(Text("error_step_button"), "Upgrade");

  // a rolled-back run with the reboot key: restart offered instead of exit, the install reminder
  settings.Set(u"execType", u"rollback");
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Settings\\av-service\\reboot_key", u"x", u"1", false, false), 0);
  w->GoToStep("INSTALL_FAIL");
  EXPECT_FALSE(Shown("error-exit-button"));
  EXPECT_TRUE(Shown("error-reboot-button"));
  EXPECT_TRUE(Shown("error-recall-button"));
  EXPECT_TRUE(Shown("error_step_restart_text"));
  EXPECT_TRUE(Shown("install_error_reminder_text"));
  EXPECT_FALSE(Shown("uninstall_error_reminder_text"));
  // after a cancel the reminders stay hidden
  hand_over.RequestCancel();
  w->GoToStep("INSTALLATION_CANCELED");
  EXPECT_FALSE(Shown("install_error_reminder_text"));
  // an unknown step shows no page
  w->GoToStep("no_such_page");
  EXPECT_EQ(w->GetCurrentStep(), "");
}

TEST_F(Window, LanguageChoiceRelocalizesAndLoadsTheRussianLicence) {
  w->GoToStep("01_start");
  auto* button = w->document().SelectFirst("div#01_start button.language_select");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->SelectFirst("caption")->Text(), "English");
  EXPECT_EQ(button->Select("popup li").size(), 2u);
  std::string english = Text("start_next");
  ASSERT_TRUE(w->document().UserChoose(button, "ru"));
  EXPECT_EQ(S(u"lang"), "ru");
  EXPECT_NE(Text("start_next"), english);
  auto ru = LoadWizardResource("license_ru.html");
  ASSERT_TRUE(ru);
  EXPECT_EQ(w->FindElement("license_text")->InnerHtml().substr(0, 40),
            [&] {
              htmlayout::Document d;
              d.Load("<div id=\"x\"/>", "", nullptr);
              d.FindById("x")->SetInnerHtml(*ru);
              return d.FindById("x")->InnerHtml().substr(0, 40);
            }());
  for (auto* other : w->document().Select("button.language_select")) EXPECT_EQ(other->AttributeOr("value"), "ru");
}

// --- the progress view ------------------------------------------------------------------

struct Progress : Window {
  void Tick() {
    clock.Advance(300);
    w->UpdateInstallationProgress();
  }
  std::vector<htmlayout::Element*> Rows() { return w->document().Select("div#installation_rows > dl"); }
  std::string RowText(size_t i) { return Rows()[i]->SelectFirst("dd > span")->Text(); }
  std::string RowClass(size_t i) { return Rows()[i]->AttributeOr("class"); }
  void SetUp() override {
    Window::SetUp();
    clock.Advance(1000);
    w->GoToStep("08_installation");
  }
};

TEST_F(Progress, PercentClimbsCreepsAndNeverShowsAHundred) {
  hand_over.SetStageList({1, 2, 4, 5});
  Tick();  // before the first report: stage 0 with 0 to 1
  EXPECT_EQ(RowClass(0), "hflow active");
  EXPECT_EQ(RowText(0), "0%");
  EXPECT_EQ(Rows()[0]->SelectFirst("dt")->Text(), "Preparing the program");
  EXPECT_FALSE(Rows()[4]->IsShown()) << "four stages: the fifth row collapsed";

  hand_over.SetProgress({0, 40, 50, 0, 0});
  Tick();
  EXPECT_EQ(RowText(0), "1%");
  for (int i = 0; i < 45; ++i) Tick();
  EXPECT_EQ(RowText(0), "40%") << "one point a tick up to the report, no further without an estimate";
  hand_over.SetProgress({0, 40, 50, 3000, 0});
  Tick();  // mean 300 ms, 3 s estimate: a = 10, b = 20, k = 50: 90, brought back to 50
  EXPECT_EQ(RowText(0), "50%");
  hand_over.SetProgress({0, 99.5f, 100, 0, 0});
  for (int i = 0; i < 60; ++i) Tick();
  EXPECT_EQ(RowText(0), "99%");
}

TEST_F(Progress, RowsCompleteGoingForwardAndRollBackGoingBackward) {
  hand_over.SetStageList({1, 2, 3, 4, 5, 6});  // six stages, five rows
  Tick();
  EXPECT_EQ(Rows().size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(Rows()[i]->IsShown());
  hand_over.SetProgress({1, 0, 10, 0, 0});
  Tick();
  hand_over.StoreStageState(1, {0, 0, u""});
  hand_over.StoreStageState(2, {1, 900, u"failed"});
  hand_over.SetProgress({3, 0, 10, 0, 0});  // two rows on
  Tick();
  EXPECT_EQ(RowClass(0), "hflow finished");
  EXPECT_EQ(RowText(0), "done");
  EXPECT_EQ(RowClass(1), "hflow finished");
  EXPECT_EQ(RowText(1), "failed");
  EXPECT_EQ(RowClass(2), "hflow active");
  EXPECT_EQ(RowText(2), "0%");
  std::string title = Text("installation_title");

  hand_over.SetProgress({1, 0, 10, 0, 1});  // rolling back to the first stage
  Tick();
  EXPECT_EQ(RowClass(2), "hflow");
  EXPECT_EQ(RowText(2), "");
  EXPECT_EQ(RowClass(1), "hflow");
  EXPECT_EQ(RowClass(0), "hflow active");
  EXPECT_EQ(RowText(0), "");
  EXPECT_EQ(Text("installation_title"), "Undoing the changes");
  EXPECT_NE(title, "Undoing the changes");
}

TEST_F(Progress, TheEndOfTheRunPicksTheLastPage) {
  struct Case {
    const char16_t* mode;
    bool success, cancel;
    const char* page;
    const char* title;
  } cases[] = {{u"install", true, false, "09_complete", nullptr},
               {u"install", false, true, "error-step", "Installation cancelled"},
               {u"install", false, false, "error-step", "Installation failed"},
               {u"change", false, false, "error-step", "Removal failed"}};
  for (const Case& c : cases) {
    GuiHandOver h;
    PluginGUIWindow win(&data, &h, &clock, hooks);
    win.Init();
    settings.Set(u"instMode", c.mode);
    h.SetStageList({1});
    ASSERT_TRUE(win.StartUpdateGUITimer());
    EXPECT_FALSE(win.StartUpdateGUITimer()) << "already running";
    if (c.cancel) h.RequestCancel();
    h.SetFinished(c.success);
    win.UpdateInstallationProgress();
    EXPECT_EQ(win.GetCurrentStep(), c.page);
    EXPECT_FALSE(win.loop().HasTimer(kProgressTimer));
    if (c.title) {
      EXPECT_EQ(win.FindElement("error_step_title")->Text(), c.title);
    }
  }
}

TEST_F(Progress, ARunOverBeforeTheFirstUpdateShowsTheInstallationPageThenTheLastOnly) {
  // The logic thread runs from the decision on; a short run can end before the first
  // progress update. The pages go forward, and no tick is left to show the end again.
  for (bool remove : {false, true}) {
    GuiHandOver h;
    PluginGUIWindow win(&data, &h, &clock, hooks);
    ASSERT_TRUE(win.Init());
    settings.Set(u"instMode", remove ? u"remove" : u"install");
    std::vector<std::string> shown;
    win.document().SetChangeListener([&] {
      std::string p = win.GetCurrentStep();
      if (!p.empty() && (shown.empty() || shown.back() != p)) shown.push_back(p);
    });
    h.SetStageList({1});
    h.SetFinished(true);
    remove ? win.StartUninstallProcess() : win.StartInstallProcess();
    EXPECT_EQ(shown, (std::vector<std::string>{"08_installation", "09_complete"})) << remove;
    EXPECT_FALSE(win.loop().HasTimer(kProgressTimer)) << remove;
    EXPECT_TRUE(win.StartUpdateGUITimer()) << "the timer was marked stopped";
  }
}

TEST_F(Progress, CancelOnceThenDisabled) {
  hand_over.SetStageList({1});
  Tick();
  auto* cancel = w->FindElement("installation_cancel");
  ASSERT_TRUE(w->document().UserClick(cancel));
  EXPECT_TRUE(hand_over.IsCancelRequested());
  EXPECT_FALSE(cancel->IsEnabled());

  GuiHandOver h;
  PluginGUIWindow win(&data, &h, &clock, hooks);
  h.SetStageList({1});
  win.GoToStep("08_installation");
  h.DisableCancel();
  win.UpdateInstallationProgress();
  EXPECT_FALSE(win.FindElement("installation_cancel")->IsEnabled());
  h.RequestCancel();
  EXPECT_FALSE(h.IsCancelRequested());
}

}  // namespace
