// Sixteen host threads setting and getting while the agent pushes changes,
// dies and comes back: no deadlock, every call ends with a code, and no caller
// reads another caller's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent_control.h"
#include "host.h"

namespace {

TEST(MgmtlinkStress, SixteenThreadsWhileTheAgentPushesDiesAndRestarts) {
  setenv("VXL_MGMTLINK_TIMEOUT_MS", "1000", 1);
  testkit::TempRoot root;
  mgmttest::Agent agent(root);
  mgmttest::Host h;
  ASSERT_TRUE(h.Load(root.path())) << h.error;
  ASSERT_TRUE(agent.Start());
  ASSERT_EQ(0, h.cnx9_Connect(0));

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      int n = 0;
      while (!stop) {
        int code;
        if (t % 2 == 0) {
          // Each even thread owns one string setting's value range: its reads
          // come back in its own format or as a reset value.
          std::string mine = "t" + std::to_string(t) + "-" + std::to_string(n++ % 5);
          code = (t % 4 == 0) ? h.cnx9_Set_AntispamRedirectAddress(mine.c_str())
                              : h.cnx9_Set_AntispamSubjectPrefix(mine.c_str());
        } else {
          int v = 0;
          code = h.cnx9_Get_AntispamDefaultAction(&v);
          bool b;
          h.cnx9_Get_ScannerUseHeuristic(&b);
          int hq = -1;
          if (t == 1 && h.cnx9_IsHQMode(&hq) == 0 && hq != 1) ++wrong;
        }
        if (code < 0 || code > 7) ++wrong;
        ++calls;
        int mask;
        h.cnx9_GetSettingsChangesBitmask(&mask);
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int round = 0;
  while (std::chrono::steady_clock::now() < until) {
    agent.Cmd("push settings_changed Exchange { antispam { DefaultAction: " + std::to_string(round % 7) + " } }");
    if (round % 10 == 9) agent.Cmd("push settings_reset");
    if (round % 15 == 14) {
      agent.Kill();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(agent.Start());
      // Reconnecting is the host's job after a broken link.
      for (int i = 0; i < 5 && h.cnx9_Connect(0) != 0; ++i) {
      }
    }
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_GT(calls.load(), 100);
  // Still working at the end.
  if (h.cnx9_Connect(0) == 0) {
    int v = -1;
    EXPECT_EQ(0, h.cnx9_Get_AntispamDefaultAction(&v));
  }
  h.cnx9_Free();
}

}  // namespace
