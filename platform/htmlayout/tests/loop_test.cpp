/*
 * Drives a GuiLoop on its own thread from the test thread and checks what its timers, posted tasks
 * and message boxes do. With a VirtualClock, time moves only through Advance, and Sync then lets
 * the test thread read what the callbacks changed; they run on another thread, which is why the
 * shared counters are atomic. Each test that starts a loop calls Quit before it joins the thread,
 * since Quit is what makes Run return.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "htmlayout/loop.h"

using namespace htmlayout;

TEST(GuiLoop, TimersFollowTheVirtualClock) {
  VirtualClock clock;
  GuiLoop loop(&clock);
  std::atomic<int> fast{0}, slow{0};
  std::thread gui([&] { EXPECT_EQ(loop.Run(), 3); });
  loop.SetTimer(31337, 300, [&] { ++fast; });
  loop.SetTimer(20002, 1000, [&] { ++slow; });
  loop.Sync();
  EXPECT_EQ(fast, 0);
  // Ten steps of 100 reach 1000: the 300 timer is due at 300, 600 and 900, the 1000 timer once.
  // The later jump to 2000 finds only the second timer still set.
  for (int i = 0; i < 10; ++i) {
    clock.Advance(100);
    loop.Sync();
  }
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(slow, 1);
  loop.KillTimer(31337);
  EXPECT_FALSE(loop.HasTimer(31337));
  clock.Advance(1000);
  loop.Sync();
  EXPECT_EQ(fast, 3);
  EXPECT_EQ(slow, 2);
  loop.Quit(3);
  gui.join();
}

TEST(GuiLoop, BoxOnTheLoopThreadRunsAModalTurnThatTakesOnlyTheAnswer) {
  VirtualClock clock;
  GuiLoop loop(&clock);
  std::atomic<int> ticks{0};
  std::atomic<bool> posted_ran{false};
  std::atomic<uint64_t> box_id{0};
  std::atomic<int> answer{0};
  // The id doubles as the signal that the box is open: the test thread spins until it is nonzero,
  // then answers by that id.
  loop.SetBoxListener([&](const std::optional<Box>& b) {
    if (b) box_id = b->id;
  });
  std::thread gui([&] { loop.Run(); });
  loop.SetTimer(1, 100, [&] { ++ticks; });
  loop.Post([&] { answer = loop.AskBox("Setup", "Exit?", MB_YESNO); });
  while (!box_id) std::this_thread::yield();
  loop.Post([&] { posted_ran = true; });
  clock.Advance(500);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(posted_ran);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(loop.Answer(box_id, IDOK));  // not one of its buttons
  EXPECT_FALSE(loop.Answer(box_id + 1, IDYES));
  EXPECT_TRUE(loop.Answer(box_id, IDNO));
  loop.Sync();
  EXPECT_EQ(answer, IDNO);
  EXPECT_TRUE(posted_ran);
  EXPECT_FALSE(loop.OpenBox());
  loop.Quit(0);
  gui.join();
}

TEST(GuiLoop, BoxFromAnotherThreadIsPostedAndWaitedFor) {
  GuiLoop loop;
  std::thread gui([&] { loop.Run(); });
  std::thread answerer([&] {
    for (;;) {
      if (auto b = loop.OpenBox()) {
        EXPECT_EQ(b->text, "Retry?");
        loop.Answer(b->id, IDRETRY);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(loop.AskBox("Setup", "Retry?", MB_RETRYCANCEL), IDRETRY);
  answerer.join();
  // a box left open when the loop ends gets its default
  std::thread late([&] { EXPECT_EQ(loop.AskBox("Setup", "Sure?", MB_YESNO), IDNO); });
  while (!loop.OpenBox()) std::this_thread::yield();
  loop.Quit(0);
  late.join();
  gui.join();
  EXPECT_EQ(loop.AskBox("Setup", "Gone", MB_OKCANCEL), IDCANCEL);
}

TEST(GuiLoop, DefaultAnswers) {
  EXPECT_EQ(DefaultAnswer(MB_OK), IDOK);
  EXPECT_EQ(DefaultAnswer(MB_YESNO), IDNO);
  EXPECT_EQ(DefaultAnswer(MB_YESNOCANCEL), IDCANCEL);
  EXPECT_EQ(DefaultAnswer(MB_RETRYCANCEL), IDCANCEL);
  EXPECT_EQ(DefaultAnswer(MB_YESNO | 0x100), IDNO);
}

TEST(GuiLoop, ATimerSetFromAnotherThreadWhileIdleFires) {
  GuiLoop loop;  // the steady clock
  std::thread gui([&] { loop.Run(); });
  loop.Sync();  // idle, no timers
  std::atomic<int> ticks{0};
  loop.SetTimer(20003, 5, [&] { ++ticks; });
  // The deadline keeps a timer that never fires from hanging the test; it then fails at the count
  // check instead.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ticks < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ticks, 2);
  loop.Quit(0);
  gui.join();
}
