/*
 * Four threads set, look up and remove variables in one tree while a fifth purges removed
 * entities; afterwards a store opened again on the same file must show what the tree held at the
 * end. Holder listens at the root group and keeps the last changed entity, to show that it
 * outlives a purge. Snapshot turns each store into a map of text, so the two can be compared
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>

#include "store_fixture.h"

using namespace QVN::KVD;

namespace {

// Counts what it hears and keeps the last changed variable alive, as a subscriber would.
class Holder : public Events {
 public:
  // Several writer threads may report changes at the same time, so the count is atomic and m
  // guards kept.
  std::atomic<int> heard{0};
  std::mutex m;
  EntityPtr kept;
  std::uint32_t OnChanging(std::uint32_t, Entity*, Entity*, void*, std::uint8_t) override { return 0; }
  void OnChange(std::uint32_t, Entity*, Entity* changed, void*, std::uint8_t) override {
    heard.fetch_add(1);
    std::lock_guard<std::mutex> g(m);
    kept = changed->shared_from_this();
  }
};

// The variables the test's threads write, each with its value as text.
std::map<std::string, std::string> Snapshot(kvdtest::Store& s, int names) {
  std::map<std::string, std::string> out;
  for (int g = 0; g < 3; ++g)
    for (int n = 0; n < names; ++n) {
      const std::string path = "/M/G" + std::to_string(g) + "/v" + std::to_string(n);
      // A variable that is not found gets no entry, so comparing two maps also compares which
      // variables exist.
      if (VariablePtr v = s.Find(path)) {
        std::shared_lock<EntityMutex> l(v->GetLock());
        std::int64_t x = 0;
        out[path] = v->GetInt64(x) == 0 ? "int " + std::to_string(x) : "unreadable";
      }
      if (VariablePtr p = s.Find(path + "p")) {
        std::shared_lock<EntityMutex> l(p->GetLock());
        std::string text;
        out[path + "p"] = p->GetPassword(text) == 0 ? "password " + text : "unreadable";
      }
    }
  return out;
}

TEST(KvdConcurrency, MixedSetGetRemoveAndPurge) {
  testkit::TempRoot root;
  const std::string file = root / "kvddb";
  const int kThreads = 4, kRounds = 300, kNames = 16;
  std::map<std::string, std::string> at_end;
  {
    kvdtest::Store s(file, 5, 4);
    ASSERT_EQ(s.Start(), 0u);
    Holder holder;
    s.core->GetRootGroup()->AddListener(&holder);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // The numbers make threads collide on purpose. Thread 0 in round 4 gets group 1, number
          // 28 % 16 = 12 and operation 0, so it sets "/M/G1/v12"; thread 1 in round 13 gets the
          // same path with operation 14 % 4 = 2 and removes it.
          std::string path = "/M/G" + std::to_string(i % 3) + "/v" + std::to_string((i * 7 + t) % kNames);
          switch ((i + t) % 4) {
            case 0:
              s.Set(path, VT_UNSET, [&](Variable& v) {
                std::uint32_t r = v.SetInt64(i, nullptr, 0);
                return r == 5 ? 0 : r;
              });
              break;
            case 1: {
              VariablePtr v = s.Find(path);
              if (v) {
                std::shared_lock<EntityMutex> l(v->GetLock());
                std::int64_t x;
                v->GetInt64(x);
                std::string p;
                v->GetPassword(p);
              }
              break;
            }
            case 2: s.Remove(path); break;
            case 3:
              s.Set(path + "p", VT_PASSWORD, [&](Variable& v) { return v.SetPassword("pw" + std::to_string(i), nullptr, 0); });
              break;
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop.load()) {
        {
          boost::unique_lock<TreeMutex> l(s.core->GetLock());
          s.core->PurgeRemovedEntities();
        }
        // Sleeps after the tree lock is released, so the writers can go on between two purges.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Only the writers are joined here; the purging thread, last in the list, runs until stop is
    // set, and so through all their work.
    for (int t = 0; t < kThreads; ++t) threads[t].join();
    stop = true;
    threads.back().join();
    EXPECT_GT(holder.heard.load(), 0);
    {
      // What the subscriber kept is still usable after a purge.
      boost::unique_lock<TreeMutex> l(s.core->GetLock());
      s.core->PurgeRemovedEntities();
    }
    {
      std::lock_guard<std::mutex> g(holder.m);
      ASSERT_TRUE(holder.kept);
      EXPECT_FALSE(holder.kept->GetPath().empty());
    }
    // holder is destroyed before s, so it has to leave the listeners first.
    s.core->GetRootGroup()->RemoveListener(&holder);
    at_end = Snapshot(s, kNames);
    EXPECT_EQ(s.Stop(), 0u);
  }
  // The file holds what the tree held at the end: the same variables with the
  // same values.
  kvdtest::Store before(file);
  ASSERT_EQ(before.Start(), 0u);
  const std::map<std::string, std::string> stored = Snapshot(before, kNames);
  EXPECT_EQ(stored, at_end);
  // Two empty maps would be equal as well, so at least one integer must have survived. Each other
  // entry has to be a password, which also rules out "unreadable".
  std::size_t numbers = 0;
  for (const auto& e : stored) {
    if (e.second.rfind("int ", 0) == 0) ++numbers;
    else EXPECT_EQ(e.second.rfind("password pw", 0), 0u) << e.first << ": " << e.second;
  }
  EXPECT_GT(numbers, 0u);
  EXPECT_EQ(before.Stop(), 0u);
}

}  // namespace
