// The client pool, without an engine: clients are made (their first call fails)
// and handed out one caller at a time. The pool is one per process, so each case
// runs in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/engine_manager.h"
#include "testkit/alone.h"
#include "testkit/testkit.h"

using namespace QVN;

namespace {

TEST(Pool, ClientsGoOneAtATimeAndComeBackInOrder) {
  if (!testkit::RunsAlone()) return;
  testkit::TempRoot root;
  // The first count fills the pool; later ones change nothing.
  auto a = std::make_unique<CScanEngineManager>(4);
  ASSERT_TRUE(a->HasClient());
  EXPECT_EQ(4u, tvk::singleton<CRpcClientFactory>::instance().size());
  EXPECT_NE(0, a->client()->scan().status());  // no engine: its first call failed
  auto b = std::make_unique<CScanEngineManager>();
  auto c = std::make_unique<CScanEngineManager>(16);
  auto d = std::make_unique<CScanEngineManager>();
  EXPECT_EQ(4u, tvk::singleton<CRpcClientFactory>::instance().size());
  EXPECT_EQ(4u, tvk::singleton<CRpcClientFactory>::instance().in_use());
  std::set<CScanEngineManagerImpl*> distinct{a->client(), b->client(), c->client(), d->client()};
  EXPECT_EQ(4u, distinct.size());

  std::atomic<CScanEngineManagerImpl*> fifth{nullptr};
  std::thread waiter([&] {
    CScanEngineManager e;
    fifth = e.client();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(nullptr, fifth.load());  // still waiting
  CScanEngineManagerImpl* returned = b->client();
  b->client()->on_result(1, 0x5, 0);
  b.reset();  // gives its client back, its per-scan state emptied
  waiter.join();
  EXPECT_EQ(returned, fifth.load());
  EXPECT_EQ(0u, returned->result_bits());
  // First in, first out: the next taker gets the client that came back first.
  CScanEngineManagerImpl* first_back = c->client();
  c.reset();
  d.reset();
  CScanEngineManager f;
  EXPECT_EQ(returned, f.client());
  CScanEngineManager g;
  EXPECT_EQ(first_back, g.client());
}

TEST(Pool, AfterShutdownHandlesHaveNoClient) {
  if (!testkit::RunsAlone()) return;
  {
    CScanEngineManager h;
    ASSERT_TRUE(h.HasClient());
    h.ShutdownPool();
    EXPECT_FALSE(h.HasClient());
  }
  CScanEngineManager later;
  EXPECT_FALSE(later.HasClient());
  try {
    later.GetScanResult();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ("CScanEngineManager::GetScanResult has no RPC Client!", e.what());
  }
  try {
    later.GetObjects();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(" CScanEngineManager::GetObjects has no RPC Client!", e.what());
  }
  EXPECT_THROW(later.WaitForSE(0), std::exception);
  EXPECT_THROW(later.StartService(), std::exception);
  EXPECT_THROW(later.get_virus_info(), std::exception);
}

}  // namespace
