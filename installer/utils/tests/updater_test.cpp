// The updater mutex, the child-process wrappers and the updater runner against script
// updaters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "helpers.h"
#include "instutils/updater.h"
#include "instutils/winapi_helper.h"
#include "testkit/testkit.h"
#include "win/named_mutex.h"

using namespace setup;
using namespace setup::SetupUtils;
using namespace vexlor_setup_winapi_helper;
using testutil::Count;
using testutil::LogText;

namespace {

// A small stand-in of the engine's progress parser: the stage from the last operation
// line, the numbers from the last progress line.
bool TestParser(const wstr& text, UpdaterProgress* r) {
  std::istringstream in(WideToUtf8(text));
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    any = true;
    if (line.rfind("operation=update", 0) == 0) r->stage = 2;
    if (line.rfind("operation=download", 0) == 0) r->stage = 1;
    if (line.find("components_total=") != std::string::npos) {
      unsigned a, b, c, d;
      if (std::sscanf(line.c_str(), "components_total=%u;component_current=%u;total_steps=%u;current_step=%u", &a,
                      &b, &c, &d) == 4) {
        r->numbers[0] = b;
        r->numbers[1] = a;
        r->numbers[2] = d;
        r->numbers[3] = c;
      }
    }
  }
  return any;
}

class Recorder : public CalculateCompletePercentUpdaterCallback {
 public:
  void OnProgress(uint32_t a, uint32_t b, uint32_t c, uint32_t d, bool dl, bool up, bool post, int stage) override {
    percents.push_back(CalculatePercent(a, b, c, d, dl, up, post, stage));
  }
  std::vector<float> percents;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VXL_SETUP_TIME_SCALE", "0.01", 1);
    SetUpdaterProgressParser(TestParser);
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string p = root_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
    return p;
  }
  testkit::TempRoot root_;
};

}  // namespace

TEST(UpdaterPercent, Table) {
  CalculateCompletePercentUpdaterCallback cb;
  EXPECT_FLOAT_EQ(cb.CalculatePercent(2, 4, 1, 2, false, true, false, 2), 25.0f);
  EXPECT_FLOAT_EQ(cb.CalculatePercent(2, 4, 1, 2, false, true, true, 2), 12.5f);
  // Neither update nor post-update: the component range over the whole bar.
  EXPECT_FLOAT_EQ(cb.CalculatePercent(3, 4, 1, 1, false, false, false, 2), 50.0f);
  EXPECT_FLOAT_EQ(cb.CalculatePercent(1, 2, 2, 2, true, false, false, 1), 62.5f);
  float zero = cb.CalculatePercent(1, 0, 1, 0, false, true, true, 3);
  EXPECT_TRUE(std::isfinite(zero));
  auto sub = std::static_pointer_cast<CalculateCompletePercentUpdaterCallback>(cb.CreateSubCallback(50, 100));
  EXPECT_FLOAT_EQ(sub->CalculatePercent(2, 4, 1, 2, false, true, false, 2), 62.5f);
}

TEST_F(UpdaterTest, ScriptUpdaterProgressExitCodeAndMutex) {
  std::string lock = vxl::MutexLockPath(kUpdaterMutexName);
  auto handler = UpdaterMutexHandler::Instance();
  handler->StartCapture();
  ASSERT_TRUE(testkit::WaitFor([&] { return handler->IsCaptured(); }));
  std::string marker = root_ / "mutex";
  std::string updater = Script("upd", "echo operation=update\n"
                                      "echo 'components_total=4;component_current=2;total_steps=2;current_step=1'\n"
                                      "if flock -n '" + lock + "' true; then echo free >> '" + marker + "'; fi\n"
                                      "echo \"$1|$2\" >> '" + marker + "'\n"
                                      "exit 5\n");
  for (bool post : {false, true}) {
    Recorder r;
    int code = ExecuteUpdater(Utf8ToWide(updater), post ? u"--one \"two words\"" : u"--disable-postupdate x", &r);
    EXPECT_EQ(code, 5);
    ASSERT_FALSE(r.percents.empty());
    EXPECT_FLOAT_EQ(r.percents.back(), post ? 12.5f : 25.0f);
    // The installer holds the mutex again.
    EXPECT_TRUE(testkit::WaitFor([&] { return handler->IsCaptured(); }));
  }
  EXPECT_EQ(testkit::ReadFile(marker), "free\n--disable-postupdate|x\nfree\n--one|two words\n");
  std::string log = LogText();
  EXPECT_NE(log.find("{UPDATER_THREAD}: cmd line: \"" + updater + "\" --disable-postupdate x"), std::string::npos);
  EXPECT_EQ(Count(log, "{UPDATER_THREAD}: Updater exit code: 5"), 2u);
  EXPECT_GE(Count(log, "Updater mutex released."), 2u);
}

TEST_F(UpdaterTest, EmptyPathRunInFlightAndFailedStart) {
  auto handler = UpdaterMutexHandler::Instance();  // the start-up keeps one for the whole run
  EXPECT_EQ(ExecuteUpdater(u"", u"", nullptr), 888);
  EXPECT_NE(LogText().find("{UPDATER_THREAD}: Updater is not defined."), std::string::npos);
  std::string slow = Script("slow", "sleep 1\nexit 3\n");
  int first = -1;
  std::thread t([&] { first = ExecuteUpdater(Utf8ToWide(slow), u"", nullptr); });
  ASSERT_TRUE(testkit::WaitFor([] { return LogText().find("cmd line:") != std::string::npos; }));
  EXPECT_EQ(ExecuteUpdater(Utf8ToWide(slow), u"", nullptr), 888);
  t.join();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(ExecuteUpdater(u"/no/such/updater", u"", nullptr), 888);
  std::string log = LogText();
  EXPECT_NE(log.find("{UPDATER_THREAD}: exception!"), std::string::npos);
  EXPECT_NE(log.find("{UPDATER_THREAD}: func: winapi_subprocess_t::create::CreateProcess"), std::string::npos);
  EXPECT_NE(log.find("{UPDATER_THREAD}: code: 2"), std::string::npos);
  // The capture runs again after the failure.
  EXPECT_TRUE(testkit::WaitFor([&] { return handler->IsCaptured(); }));
}

TEST_F(UpdaterTest, HeldMutexIsCapturedOnceFree) {
  testkit::ProcessOptions o;
  o.args = {WideToUtf8(kUpdaterMutexName)};
  testkit::Process holder(testkit::BuildFile("instutils_mutex_helper"), o);
  ASSERT_TRUE(testkit::WaitFor([&] { return holder.Output().find("ready 0") != std::string::npos; }));
  auto handler = UpdaterMutexHandler::Instance();
  EXPECT_TRUE(handler->StartCapture());
  EXPECT_FALSE(handler->StartCapture());
  usleep(200000);
  EXPECT_FALSE(handler->IsCaptured());
  holder.Stop();
  ASSERT_TRUE(testkit::WaitFor([&] { return handler->IsCaptured(); }));
  std::string log = LogText();
  EXPECT_EQ(Count(log, "{UpdaterMutexHandler}: Updater mutex capturing process started..."), 1u);
  EXPECT_EQ(Count(log, "{UpdaterMutexHandler}: Updater mutex created."), 1u);
  EXPECT_FALSE(handler->StartCapture());  // the finished thread still counts
  handler->StopCaptureAndRelease();
  EXPECT_FALSE(handler->IsCaptured());
  EXPECT_NE(LogText().find("Updater mutex released."), std::string::npos);
  EXPECT_TRUE(handler->StartCapture());
  EXPECT_EQ(UpdaterMutexHandler::Instance(), handler);
}

TEST_F(UpdaterTest, PipesAndSubprocess) {
  winapi_subprocess_t none(u"", u"/bin/true");
  EXPECT_EQ(none.exit_code(), 0u);
  winapi_subprocess_t child(u"", u"/bin/sh -c \"head -c 5000 /dev/zero; read x; exit 7\"");
  child.set_pipes(u"in", u"out");
  child.create();
  pid_t pid = child.pid();
  child.create();
  EXPECT_EQ(child.pid(), pid);
  std::vector<char> buf;
  size_t got = 0;
  while (got < 5000) {
    ASSERT_TRUE(child.output_pipe()->read_data(&buf));
    EXPECT_LE(buf.size(), 4096u);
    got += buf.size();
  }
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(child.exit_code(), winapi_subprocess_t::STILL_ACTIVE);
  // A pending read ends through the cancel event.
  std::thread canceller([&] {
    usleep(100000);
    child.output_pipe()->cancel();
  });
  EXPECT_FALSE(child.output_pipe()->read_data(&buf));
  EXPECT_TRUE(buf.empty());
  canceller.join();
  ASSERT_EQ(write(child.input_pipe()->client_end(), "\n", 1), 1);
  ASSERT_TRUE(testkit::WaitFor([&] { return child.ended(); }));
  EXPECT_EQ(child.exit_code(), 7u);
  try {
    winapi_subprocess_t bad(u"", u"/no/such");
    bad.create();
    FAIL();
  } catch (const winapi_exception_t& e) {
    EXPECT_EQ(e.code, 2u);
    EXPECT_EQ(e.context, "winapi_subprocess_t::create::CreateProcess");
    EXPECT_STREQ(e.what(), "The system cannot find the file specified.\r\n");
  }
}
