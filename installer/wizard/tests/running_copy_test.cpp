// The running-copies check against a real second copy: a signed helper that holds the
// installer's single-instance mutex, as a running installer does.
#include <gtest/gtest.h>

#include "instengine/start_actions.h"
#include "instutils/trusted_mutex.h"
#include "instwizard/localizer.h"
#include "instwizard/system_checks.h"
#include "signing.h"
#include "testkit/testkit.h"
#include "win/named_mutex.h"

using namespace setup;

// Both passes must end with CanceledBySetup; they differ only in whether the user is shown a box.
TEST(RunningCopies, ASecondCopyHeldByAnotherProcessEndsTheRun) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "with the box");
    testkit::TempRoot root;
    std::string pinned = testsign::Pinned();
    ASSERT_TRUE(testsign::SignTrailer(testkit::BuildFile("instutils_mutex_helper"), root.path() + "/gwsetup",
                                      pinned + "/signer.crt", pinned + "/signer.key"));
    testkit::Process holder;
    testkit::ProcessOptions o;
    o.args = {WideToUtf8(kSetupMutexName)};
    ASSERT_TRUE(holder.Start(root.path() + "/gwsetup", o));
    // The check may only run once the helper has reported itself ready; started earlier, it could
    // find the mutex still free.
    ASSERT_TRUE(testkit::WaitFor([&] { return holder.Output().find("ready") != std::string::npos; }))
        << holder.Output();

    InstallSettings settings;
    PluginData data(&settings);
    data.AddLanguageResource(u"en", 134);
    settings.Set(u"lang", u"en");
    settings.Set(u"productName", u"Vexlor for ROR eda ZAR");
    settings.Set(u"silent", silent ? u"yes" : u"no");
    PluginSetupLocalizer localizer(data);
    // Only a pointer is stored. The localizer is declared after data and destroyed before it, so
    // the pointer is cleared below.
    data.localizer = &localizer;
    std::vector<std::pair<wstr, wstr>> boxes;
    // Takes the place of the real box and answers 1, which is IDOK; the expected button value 0 is
    // MB_OK.
    SetMessageBoxFunction([&](WindowHandle owner, const wstr& text, const wstr& caption, unsigned buttons) {
      EXPECT_EQ(owner, nullptr);
      EXPECT_EQ(buttons, 0u);
      boxes.emplace_back(text, caption);
      return 1;
    });
    DisableRunningDistribCopiesFunction check(&data);
    EXPECT_EQ(check.Action(), CanceledBySetup);
    // The lambda refers to boxes, a local of this pass, so it must not stay installed.
    SetMessageBoxFunction(nullptr);
    data.localizer = nullptr;
    if (silent) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].first, u"Setup is already running.");
      EXPECT_EQ(boxes[0].second, u"Vexlor for ROR eda ZAR");
    }
    // Ends the helper so that the next pass starts with its own copy.
    holder.Stop();
  }
}
