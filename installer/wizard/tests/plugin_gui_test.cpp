/*
 * Exercises the hand-over between the setup logic on one thread and the wizard on another. The
 * logic requests a page and blocks until the wizard answers; the wizard answers the page it has
 * and, in the same call, waits for the next one. An empty step tells the wizard to end. The tests
 * use GuiHandOver directly and then through PluginHTMLayoutGUI, with a scripted function in place
 * of the real window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "instwizard/plugin_gui.h"

using namespace setup;
using namespace std::chrono_literals;

// The first AnswerStepAndWaitNext call answers "step1" itself and never returns it, whichever side
// arrives first. That is why the list of shown pages starts with the error page.
TEST(HandOver, Step1IsTakenWhicheverThreadComesFirst) {
  for (bool gui_first : {true, false}) {
    SCOPED_TRACE(gui_first ? "wizard first" : "logic first");
    GuiHandOver h;
    std::vector<wstr> shown;
    std::atomic<bool> started{false};
    auto gui = [&] {
      for (;;) {
        wstr step = h.AnswerStepAndWaitNext();
        if (step.empty()) return;
        shown.push_back(step);
      }
    };
    std::thread wizard, logic;
    if (gui_first) {
      wizard = std::thread(gui);
      // Gives the other thread time to reach its wait first; the branch below does the same with
      // the roles exchanged.
      std::this_thread::sleep_for(20ms);
      h.RequestStepAndWait(u"step1");
    } else {
      logic = std::thread([&] {
        started = true;
        h.RequestStepAndWait(u"step1");
      });
      while (!started) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);
      wizard = std::thread(gui);
      logic.join();
    }
    h.RequestStepAndWait(u"ADMIN_PRIV_ERROR");  // answered when the wizard takes the next step
    // Posting does not wait for an answer. The empty step makes the wizard's loop return, without
    // which the join would block for ever.
    h.PostStep(u"");
    wizard.join();
    EXPECT_EQ(shown, (std::vector<wstr>{u"ADMIN_PRIV_ERROR"}));
  }
}

namespace {

// A wizard that plays the pages: error pages answered go-on or not, the start page decided.
struct Wizard {
  // Changed by the tests between requests, while the wizard thread is waiting for its next step.
  bool go_on = true;
  bool install = true;
  std::vector<wstr> shown;
  // Read by the test thread to learn that the wizard has come back to its wait, hence atomic.
  std::atomic<bool> waiting{false};
  int Run(PluginData*, GuiHandOver& h) {
    for (;;) {
      waiting = true;
      wstr step = h.AnswerStepAndWaitNext();
      waiting = false;
      // 7 and 0 tell the two ways out apart: an empty step here, the finished complete page below.
      if (step.empty()) return 7;
      shown.push_back(step);
      if (step == u"01_start") h.SetDecision(install);
      else h.SetErrorAnswer(go_on);
      if (step == u"09_complete") {
        // The last page has no successor, so it is answered without waiting for another step.
        h.AnswerOnly();
        return 0;
      }
    }
  }
};

}  // namespace

TEST(PluginGUI, ErrorPagesDecisionAndFinishWhileTheWizardWaits) {
  InstallSettings settings;
  PluginData data(&settings);
  Wizard w;
  PluginHTMLayoutGUI gui(&data, [&](PluginData* c, GuiHandOver& h) { return w.Run(c, h); });
  ASSERT_TRUE(gui.Start());
  EXPECT_TRUE(gui.ShowOldVersionError());  // go-on pressed
  EXPECT_TRUE(gui.ShowAnotherAvFoundError());
  w.go_on = false;
  EXPECT_FALSE(gui.ShowOldSetupVersionError());
  EXPECT_TRUE(gui.ShowAdminPrivError());  // always true
  EXPECT_TRUE(gui.ShowFreeSpaceError(u"/opt", 1234.5678));
  EXPECT_EQ(settings[u"freeSpaceNotEnoughDiskName"].AsString(), u"/opt");
  // The size is stored as text and shortened: 1234.5678 becomes "1234.57".
  EXPECT_EQ(settings[u"freeSpaceNotEnoughRequiredSpace"].AsString(), u"1234.57");
  EXPECT_TRUE(gui.GoToStartPage());
  EXPECT_TRUE(gui.WaitForUserDecision());
  while (!w.waiting) std::this_thread::yield();
  gui.Finish();  // the install did not run: the empty step closes the waiting wizard
  EXPECT_EQ(gui.ExitCode(), 7);
  EXPECT_EQ(w.shown, (std::vector<wstr>{u"OLD_VERSION_ERROR", u"ANOTHER_AV_FOUND_ERROR", u"OLD_SETUP_VERSION_ERROR",
                                        u"ADMIN_PRIV_ERROR", u"FREE_SPACE_ERROR", u"01_start"}));
}

TEST(PluginGUI, ProgressAndFinishAfterTheLastPage) {
  InstallSettings settings;
  PluginData data(&settings);
  Wizard w;
  PluginHTMLayoutGUI gui(&data, [&](PluginData* c, GuiHandOver& h) { return w.Run(c, h); });
  ASSERT_TRUE(gui.Start());
  gui.SetStageList({0, 2, 5});
  gui.SetProgress(2, 10.f, 50.f, 30, 1);
  ActionResult r;
  r.status = Failed;
  r.errorCode = 206;
  r.errorText = u"unpack";
  gui.SetStageState(2, r);
  GuiHandOver& h = gui.HandOver();
  EXPECT_EQ(h.CopyStageList(), (std::vector<int32_t>{0, 2, 5}));
  EXPECT_EQ(h.Progress().to, 50.f);
  EXPECT_EQ(h.ReadStageState(2).b, 206);
  EXPECT_EQ(h.ReadStageState(3).text, u"");  // created empty
  h.RequestCancel();
  EXPECT_TRUE(gui.IsCancelRequested());
  GuiHandOver fresh;
  // Once cancelling is disabled a later request is ignored. This takes a new object, since the one
  // above already carries a request.
  fresh.DisableCancel();
  fresh.RequestCancel();
  EXPECT_FALSE(fresh.IsCancelRequested());
  gui.SetInstallFinished(true);
  gui.HandOver().PostStep(u"09_complete");  // the complete page, which the user closes
  gui.Finish();                            // no empty step: the thread has ended
  EXPECT_EQ(gui.ExitCode(), 0);
  EXPECT_EQ(w.shown.back(), u"09_complete");
}

TEST(PluginGUI, AClosedWizardReleasesTheLogic) {
  InstallSettings settings;
  PluginData data(&settings);
  PluginHTMLayoutGUI gui(&data, [](PluginData*, GuiHandOver& h) {
    // Answers the first step and returns with the error page, which is then never answered because
    // the function ends.
    h.AnswerStepAndWaitNext();  // shows the error page, then the user closes the window
    return 0;
  });
  ASSERT_TRUE(gui.Start());
  // False comes from the wizard's end and not from a button; both calls have to return instead of
  // waiting for a thread that has gone.
  EXPECT_FALSE(gui.ShowOldVersionError());
  EXPECT_FALSE(gui.WaitForUserDecision());
  gui.Finish();
}
