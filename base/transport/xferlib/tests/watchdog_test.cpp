/*
 * Drives a watchdog by counted calls instead of a clock, so an expiry can be pinned to an exact
 * tick. A recorder passed in as the handler keeps timeouts in the order they arrive, and a helper
 * advances the outgoing and incoming watches together. The keep-alive countdown does not move with
 * those ticks, so its value is read by calling CheckKeepAlive directly. The tests compare the
 * recorded timeouts, the entry counts and the countdown values.
 */
#include "watchdog.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using QVN::TRANSFERLIB::TimePacketWatchDog;
using QVN::TRANSFERLIB::TimePacketWatchDogHandler;

namespace {

struct Recorder : TimePacketWatchDogHandler {
  std::vector<std::tuple<bool, std::uint64_t, int, std::string>> expired;
  int keepalives = 0;
  void OnOutgoingPacketTimeout(std::uint64_t s, std::int32_t t, const std::string& x) override {
    expired.emplace_back(true, s, t, x);
  }
  void OnIncomingPacketTimeout(std::uint64_t s, std::int32_t t, const std::string& x) override {
    expired.emplace_back(false, s, t, x);
  }
  void OnCheckKeepAlive() override { ++keepalives; }
};

// Outgoing watches are checked first, so when both kinds expire on the same tick the outgoing
// timeout is recorded at index 0 and the incoming one at index 1.
void Tick(TimePacketWatchDog& w, int n) {
  for (int i = 0; i < n; ++i) {
    w.CheckOutgoingPackets();
    w.CheckIncomingPackets();
  }
}

}  // namespace

TEST(XferWatchDog, WatchExpiresExactlyOnceOnTheLastTick) {
  Recorder r;
  TimePacketWatchDog w(&r);
  w.AddOutgoingPacket(7, 4, "me");
  w.AddIncomingPacket(9, 6, "peer");
  Tick(w, 59);
  EXPECT_TRUE(r.expired.empty());
  Tick(w, 1);
  ASSERT_EQ(r.expired.size(), 2u);
  EXPECT_EQ(r.expired[0], std::make_tuple(true, 7ull, 4, std::string("me")));
  EXPECT_EQ(r.expired[1], std::make_tuple(false, 9ull, 6, std::string("peer")));
  Tick(w, 200);
  EXPECT_EQ(r.expired.size(), 2u);
  EXPECT_EQ(w.OutgoingCount() + w.IncomingCount(), 0u);
}

TEST(XferWatchDog, AddAgainAndRefreshRestartTheCount) {
  Recorder r;
  TimePacketWatchDog w(&r, 3, 60);
  // The limit is 3 ticks. The run is 2 ticks, replace, 2 ticks, refresh, 2 ticks, then 1: without
  // the restarts the watch would expire on tick 3, with them on tick 7.
  w.AddOutgoingPacket(1, 4, "a");
  Tick(w, 2);
  w.AddOutgoingPacket(1, 4, "b");  // replaces, one entry
  EXPECT_EQ(w.OutgoingCount(), 1u);
  Tick(w, 2);
  EXPECT_TRUE(w.RefreshOutgoingPacket(1));
  EXPECT_FALSE(w.RefreshOutgoingPacket(2));
  Tick(w, 2);
  EXPECT_TRUE(r.expired.empty());
  Tick(w, 1);
  ASSERT_EQ(r.expired.size(), 1u);
  EXPECT_EQ(std::get<3>(r.expired[0]), "b");
}

TEST(XferWatchDog, RestartOnlyTouchesExistingWatchesAndIsNoActivity) {
  Recorder r;
  TimePacketWatchDog w(&r, 3, 60);
  EXPECT_FALSE(w.RestartOutgoingPacket(9));
  EXPECT_EQ(w.OutgoingCount(), 0u);
  w.AddOutgoingPacket(9, 4, "");
  w.CheckKeepAlive();
  Tick(w, 2);
  EXPECT_TRUE(w.RestartOutgoingPacket(9));
  // The earlier call took the countdown to 59, so 58 here shows that the restart left it alone; a
  // refresh would have made this 59 again.
  EXPECT_EQ(w.CheckKeepAlive(), 58);
  Tick(w, 2);
  EXPECT_TRUE(r.expired.empty());
  Tick(w, 1);
  EXPECT_EQ(r.expired.size(), 1u);
}

TEST(XferWatchDog, RemoveAndClearReportNothing) {
  Recorder r;
  TimePacketWatchDog w(&r, 2, 60);
  w.AddOutgoingPacket(1, 4, "");
  w.AddOutgoingPacket(2, 7, "");
  w.AddIncomingPacket(3, 5, "");
  w.RemoveOutgoingPacket(1);
  w.RemoveOutgoingPacket(42);  // unknown: harmless
  w.Clear();
  Tick(w, 5);
  EXPECT_TRUE(r.expired.empty());
}

TEST(XferWatchDog, KeepAliveCountsDownAndEveryRefreshOrRemoveRestartsIt) {
  Recorder r;
  TimePacketWatchDog w(&r);
  for (int expect = 59; expect >= 0; --expect) EXPECT_EQ(w.CheckKeepAlive(), expect);
  EXPECT_EQ(w.CheckKeepAlive(), 59);
  w.CheckKeepAlive();
  w.RemoveIncomingPacket(12345);  // unknown key still counts as activity
  EXPECT_EQ(w.CheckKeepAlive(), 59);
  w.CheckKeepAlive();
  w.RefreshOutgoingPacket(1);
  EXPECT_EQ(w.CheckKeepAlive(), 59);
  w.CheckKeepAlive();
  w.AddOutgoingPacket(5, 4, "");  // adding is not activity
  EXPECT_EQ(w.CheckKeepAlive(), 57);
}

TEST(XferWatchDog, TakeOutgoingHandsBackWaitingRequestsAndEmptiesBothMaps) {
  Recorder r;
  TimePacketWatchDog w(&r);
  w.AddOutgoingPacket(30, 4, "me");
  w.AddOutgoingPacket(10, 4, "me");
  w.AddOutgoingPacket(20, 7, "");
  w.AddIncomingPacket(40, 6, "x");
  // Only type 4 is handed back, ordered by sequence and not by insertion. The type 7 request and
  // the incoming watch are dropped without a timeout.
  auto taken = w.TakeOutgoing(4);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].seq, 10u);
  EXPECT_EQ(taken[1].seq, 30u);
  EXPECT_EQ(w.OutgoingCount() + w.IncomingCount(), 0u);
  Tick(w, 100);
  EXPECT_TRUE(r.expired.empty());
}
