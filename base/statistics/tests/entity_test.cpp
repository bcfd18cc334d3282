// The settings' aggregates, stepped by the test second by second and compared
// with a plain calculation over the per-second history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "entity.h"

namespace {

using namespace QVN::statman;

template <class T>
struct TypeCode;
template <> struct TypeCode<std::int32_t> { static constexpr int value = 0; };
template <> struct TypeCode<std::int64_t> { static constexpr int value = 1; };
template <> struct TypeCode<std::uint32_t> { static constexpr int value = 2; };
template <> struct TypeCode<std::uint64_t> { static constexpr int value = 3; };
template <> struct TypeCode<float> { static constexpr int value = 4; };
template <> struct TypeCode<double> { static constexpr int value = 5; };

template <class T>
T ValueOf(const StatisticsValue& v) {
  if constexpr (std::is_same_v<T, std::int32_t>) return v.GetInt32();
  else if constexpr (std::is_same_v<T, std::int64_t>) return v.GetInt64();
  else if constexpr (std::is_same_v<T, std::uint32_t>) return v.GetUInt32();
  else if constexpr (std::is_same_v<T, std::uint64_t>) return v.GetUInt64();
  else if constexpr (std::is_same_v<T, float>) return v.GetFloat();
  else return v.GetDouble();
}

// One setting driven by the test: Write per value, Step per second.
template <class T>
class Driven {
 public:
  Driven(int function, int interval, int rate, int window, const std::string& name = "s")
      : entity_(MakeEntity(nullptr, name, function, TypeCode<T>::value, interval, rate, window)) {}
  void Write(T v) {
    auto* e = static_cast<StatisticsEntityImpl<T>*>(entity_.get());
    e->Lock();
    e->SetCurrent(v);
    e->Write();
    e->Unlock();
  }
  // Returns whether this second reported, and the value.
  bool Step(T* out) {
    entity_->Lock();
    std::unique_ptr<ResultContainer> r(entity_->Tick());
    entity_->Unlock();
    if (!r) return false;
    EXPECT_EQ(TypeCode<T>::value, r->GetValue().GetType());
    EXPECT_STREQ(entity_->GetName().c_str(), r->GetValue().GetName());
    *out = ValueOf<T>(r->GetValue());
    return true;
  }
  void Reset() {
    entity_->Lock();
    entity_->Reset();
    entity_->Unlock();
  }

 private:
  std::unique_ptr<StatisticsEntity> entity_;
};

// What each setting reports after second t (1-based), from the history of the
// values written in each second, computed directly (wide sums, then the type).
template <class T>
struct Reference {
  using Wide = std::conditional_t<std::is_floating_point_v<T>, long double,
                                  std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;
  const std::vector<std::vector<T>>& seconds;  // seconds[0] is second 1

  Wide SumOf(std::size_t from, std::size_t to) const {  // seconds from..to, 1-based, inclusive
    Wide s = 0;
    for (std::size_t i = from; i <= to; ++i)
      for (T v : seconds[i - 1]) s += v;
    return s;
  }
  std::size_t CountOf(std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    for (std::size_t i = from; i <= to; ++i) n += seconds[i - 1].size();
    return n;
  }
  static std::size_t From(std::size_t t, std::uint64_t span) { return t > span ? t - span + 1 : 1; }
  static T Cast(Wide w) { return static_cast<T>(w); }
  static T Mean(Wide sum, std::uint64_t n) {
    if (n == 0) return Cast(sum);
    return Cast(sum / static_cast<Wide>(n));
  }

  T Expected(int function, unsigned rate, unsigned window, std::size_t t) const {
    const std::uint64_t span = rate ? std::uint64_t(rate) * window : window;
    switch (function) {
      case Counter:
        return Cast(SumOf(1, t));
      case Sum:
        return Cast(window ? SumOf(From(t, span), t) : SumOf(1, t));
      case Average:
        if (rate) {
          std::uint64_t secs = window ? std::min<std::uint64_t>(t, span) : t;
          std::uint64_t n = (secs + rate - 1) / rate;
          return Mean(window ? SumOf(From(t, span), t) : SumOf(1, t), n);
        }
        if (window) return Mean(SumOf(From(t, window), t), CountOf(From(t, window), t));
        return Mean(SumOf(1, t), CountOf(1, t));
      case Maximum:
      case Minimum: {
        const bool max = function == Maximum;
        bool any = false;
        Wide best = 0;
        auto take = [&](Wide v) {
          if (!any || (max ? v > best : v < best)) best = v;
          any = true;
        };
        if (!rate) {
          for (std::size_t i = window ? From(t, window) : 1; i <= t; ++i)
            for (T v : seconds[i - 1]) take(v);
        } else if (!window) {
          for (std::size_t end = rate; end <= t; end += rate) take(SumOf(end - rate + 1, end));
        } else {
          std::size_t oldest = From(t, span);
          // Complete groups of `rate` seconds, newest first, within the window.
          for (std::size_t end = t; end + 1 >= oldest + rate; end -= rate)
            take(SumOf(end - rate + 1, end));
        }
        return any ? Cast(best) : T(0);
      }
    }
    return T(0);
  }
};

template <class T>
std::vector<std::vector<T>> History(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<T>> h(n);
  for (auto& s : h) {
    int writes = rng() % 4 == 0 ? 0 : 1 + rng() % 4;  // some quiet seconds
    for (int i = 0; i < writes; ++i) {
      long long v = static_cast<long long>(rng() % 1000);
      if (std::is_signed_v<T> && rng() % 2) v = -v;
      s.push_back(static_cast<T>(v));
    }
  }
  return h;
}

template <class T>
class EntityAggregates : public ::testing::Test {};
using ValueTypes = ::testing::Types<std::int32_t, std::int64_t, std::uint32_t, std::uint64_t, float, double>;
TYPED_TEST_SUITE(EntityAggregates, ValueTypes);

// Every function with every shape of rate and window, reporting every second
// and every few seconds, against the reference.
TYPED_TEST(EntityAggregates, MatchReferenceForEveryFunctionRateAndWindow) {
  using T = TypeParam;
  const std::size_t seconds = 70;
  const auto history = History<T>(seconds, 17);
  const Reference<T> ref{history};
  struct Shape {
    unsigned rate, window;
  } shapes[] = {{0, 0}, {0, 1}, {0, 5}, {1, 0}, {3, 0}, {1, 1}, {1, 7}, {3, 4}, {5, 1}, {60, 1}};
  for (int function : {Sum, Counter, Average, Minimum, Maximum}) {
    for (const Shape& sh : shapes) {
      for (int interval : {1, 4}) {
        SCOPED_TRACE("function " + std::to_string(function) + " rate " + std::to_string(sh.rate) +
                     " window " + std::to_string(sh.window) + " interval " + std::to_string(interval));
        Driven<T> d(function, interval, sh.rate, sh.window);
        T last{};
        for (std::size_t t = 1; t <= seconds; ++t) {
          for (T v : history[t - 1]) d.Write(v);
          T got{};
          bool reported = d.Step(&got);
          if (t % interval == 0 || t == 1) {
            ASSERT_TRUE(reported) << "second " << t;
          }
          if (reported) last = got;
          // Reported or not, what was reported last is the value of this second.
          T want = ref.Expected(function, sh.rate, sh.window, t);
          if constexpr (std::is_floating_point_v<T>) {
            ASSERT_NEAR(want, last, 1e-3 * (1 + std::abs(static_cast<double>(want)))) << "second " << t;
          } else {
            ASSERT_EQ(want, last) << "second " << t;
          }
        }
      }
    }
  }
}

// The five settings the store gives each of its counters, over three minutes: each
// reports in its rhythm and in every second its value changed, so that the value last
// reported is the second's at every second.
TEST(EntityStoreSettings, CounterSumAvgMaxMinOverThreeMinutes) {
  using T = std::uint64_t;
  const auto history = History<T>(180, 5);
  const Reference<T> ref{history};
  struct S {
    const char* name;
    int function, interval, rate, window;
  } settings[] = {{"Counter", Counter, 60, 0, 0},
                  {"Sum", Sum, 60, 60, 1},
                  {"Avg", Average, 60, 1, 60},
                  {"Max", Maximum, 60, 1, 60},
                  {"Min", Minimum, 60, 1, 60}};
  for (const S& s : settings) {
    SCOPED_TRACE(s.name);
    Driven<T> d(s.function, s.interval, s.rate, s.window, s.name);
    T last = 0, previous = 0;
    for (std::size_t t = 1; t <= 180; ++t) {
      for (T v : history[t - 1]) d.Write(v);
      T got;
      const bool reported = d.Step(&got);
      const T want = ref.Expected(s.function, s.rate, s.window, t);
      if (t % 60 == 0 || t == 1 || want != previous) {
        EXPECT_TRUE(reported) << "second " << t;
      }
      if (reported) last = got;
      EXPECT_EQ(want, last) << "second " << t;
      previous = want;
    }
  }
}

// Thirty writes of 2 in the first half of a minute: the average per second over the
// minute falls as the seconds pass, and is 1 at the minute's end.
TEST(EntityEdges, StoreAverageOfThirtyWritesOverAMinuteIsOne) {
  Driven<std::int32_t> avg(Average, 60, 1, 60, "Avg");
  std::int32_t got = -1;
  for (int t = 1; t <= 60; ++t) {
    if (t <= 30) avg.Write(2);
    std::int32_t v;
    if (avg.Step(&v)) got = v;
    if (t == 30) {
      EXPECT_EQ(2, got);
    }
  }
  EXPECT_EQ(1, got);
}

TEST(EntityEdges, StoreSumReportsExactlyTheLastMinute) {
  Driven<std::uint32_t> sum(Sum, 60, 60, 1, "Sum");
  std::uint32_t got = 0;
  for (std::uint32_t t = 1; t <= 120; ++t) {
    sum.Write(t);  // second t writes t
    if (sum.Step(&got) && t == 60) {
      EXPECT_EQ(60u * 61 / 2, got);
    }
  }
  std::uint32_t expected = 0;
  for (std::uint32_t t = 61; t <= 120; ++t) expected += t;
  EXPECT_EQ(expected, got);
}

// A counter reports its running total in its rhythm and whenever it moved; a quiet
// counter only in its rhythm (and at its first second).
TEST(EntityEdges, CounterReportsRunningTotalWhenItMovesAndEveryIntervalWhateverRateAndWindow) {
  for (auto rw : {std::pair<int, int>{0, 0}, {5, 3}, {0, 9}}) {
    Driven<std::int64_t> c(Counter, 60, rw.first, rw.second);
    std::vector<std::pair<int, std::int64_t>> reports;
    for (int t = 1; t <= 180; ++t) {
      if (t == 30 || t == 31 || t == 150) c.Write(1);
      std::int64_t v;
      if (c.Step(&v)) reports.push_back({t, v});
    }
    EXPECT_EQ((std::vector<std::pair<int, std::int64_t>>{{1, 0}, {30, 1}, {31, 2}, {60, 2}, {120, 2}, {150, 3}, {180, 3}}),
              reports);
  }
}

// The minute's, the hour's and the day's settings of the statistics rules move in the
// same second as the per-second counter: a block counted in "Count" is in every period's
// sum at once, however far the period's own rhythm is; a quiet setting reports nothing
// between its regular reports.
TEST(EntityEdges, EveryPeriodMovesInTheSecondTheCountMoves) {
  struct Rule {
    const char* name;
    int function, interval, rate, window;
  } rules[] = {{"Count", Counter, 1, 0, 0},
               {"SumForMin", Sum, 60, 60, 1},
               {"SumForHour", Sum, 3600, 3600, 1},
               {"SumForDay", Sum, 86400, 86400, 1},
               {"MaxPerMinForHour", Maximum, 3600, 60, 60},
               {"AvgPerHourForDay", Average, 86400, 3600, 24}};
  std::vector<std::unique_ptr<Driven<std::uint32_t>>> d;
  for (const Rule& r : rules) d.emplace_back(new Driven<std::uint32_t>(r.function, r.interval, r.rate, r.window, r.name));
  std::vector<std::uint32_t> last(d.size(), 0);
  std::vector<int> reports(d.size(), 0);
  const std::vector<int> blocks = {5, 59, 61, 1800, 3599, 3700};  // the seconds of a block each
  int counted = 0;
  for (int t = 1; t <= 7200; ++t) {
    const bool block = std::find(blocks.begin(), blocks.end(), t) != blocks.end();
    if (block) ++counted;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (block) d[i]->Write(1);
      std::uint32_t v;
      if (d[i]->Step(&v)) {
        last[i] = v;
        ++reports[i];
      }
    }
    SCOPED_TRACE("second " + std::to_string(t));
    ASSERT_EQ(std::uint32_t(counted), last[0]);
    // Within the first minute, hour and day every sum is the count.
    if (t < 60) {
      ASSERT_EQ(last[0], last[1]);
    }
    if (t < 3600) {
      ASSERT_EQ(last[0], last[2]);
    }
    ASSERT_EQ(last[0], last[3]);
    if (block && t >= 60) {
      ASSERT_GE(last[4], 1u) << "the busiest minute of the hour";
    }
  }
  // The hour's sum lets the blocks older than an hour go, second by second.
  EXPECT_EQ(1u, last[2]) << "only the block of second 3700 lies in the last hour";
  // Quiet seconds add no reports: one at the start, one per change, the rhythm's, and until
  // the first regular report one a minute.
  EXPECT_LT(reports[2], 1 + 2 * int(blocks.size()) + 3 + 3600 / 60);
  EXPECT_LT(reports[3], 1 + int(blocks.size()) + 2 + 7200 / 60);
}

// A setting of the hour or the day reports its running aggregate from its first second on,
// and its regular reports stay what they were.
TEST(EntityEdges, LongIntervalsReportTheRunningValueFromTheStart) {
  struct Case {
    const char* name;
    int function, interval, rate, window;
    std::vector<std::pair<int, std::uint64_t>> reports;  // second, value (writes of 1 each second)
  } cases[] = {
      {"sum for the hour", Sum, 3600, 3600, 1, {{1, 1}, {60, 60}, {120, 120}, {3540, 3540}, {3600, 3600}, {7200, 3600}}},
      {"sum for the day", Sum, 86400, 86400, 1, {{1, 1}, {60, 60}, {7200, 7200}}},
      {"average per minute for the hour", Average, 3600, 60, 60, {{1, 1}, {60, 60}, {120, 60}, {3600, 60}}},
      {"a minute's sum", Sum, 60, 60, 1, {{1, 1}, {30, 30}, {60, 60}, {120, 60}}},
      {"a counter of ninety seconds", Counter, 90, 0, 0, {{1, 1}, {60, 60}, {90, 90}, {180, 180}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Driven<std::uint64_t> d(k.function, k.interval, k.rate, k.window);
    std::vector<std::pair<int, std::uint64_t>> got;
    const int last = k.reports.back().first;
    for (int t = 1; t <= last; ++t) {
      d.Write(1);
      std::uint64_t v = 0;
      if (d.Step(&v)) got.emplace_back(t, v);
    }
    for (const auto& r : k.reports)
      EXPECT_NE(std::find(got.begin(), got.end(), r), got.end()) << r.first << " " << r.second;
  }
}

TEST(EntityEdges, ZeroIntervalAndUnknownFunctionNeverReport) {
  Driven<std::uint32_t> zero(Sum, 0, 0, 0);
  Driven<std::uint32_t> unknown(7, 1, 0, 0);
  Driven<std::uint32_t> negative(-1, 1, 2, 2);
  for (int t = 0; t < 100; ++t) {
    zero.Write(1);
    unknown.Write(1);
    negative.Write(1);
    std::uint32_t v;
    EXPECT_FALSE(zero.Step(&v));
    EXPECT_FALSE(unknown.Step(&v));
    EXPECT_FALSE(negative.Step(&v));
  }
}

TEST(EntityEdges, MaximumWithTenSecondWindowForgetsAValueInSecondEleven) {
  Driven<std::int32_t> max(Maximum, 1, 0, 10);
  max.Write(50);
  for (int t = 1; t <= 12; ++t) {
    if (t > 1) max.Write(5);
    std::int32_t v = 0;
    ASSERT_TRUE(max.Step(&v));
    EXPECT_EQ(t <= 10 ? 50 : 5, v) << "second " << t;
  }
}

TEST(EntityEdges, ResetRestartsWindowedSumWithoutNegativeTotals) {
  Driven<std::uint32_t> sum(Sum, 1, 0, 5);
  std::uint32_t v = 0;
  for (int t = 0; t < 8; ++t) {
    sum.Write(100);
    sum.Step(&v);
  }
  EXPECT_EQ(500u, v);
  sum.Reset();
  sum.Write(3);
  ASSERT_TRUE(sum.Step(&v));
  EXPECT_EQ(3u, v);
  for (int t = 0; t < 10; ++t) {
    ASSERT_TRUE(sum.Step(&v));
    EXPECT_EQ(t < 4 ? 3u : 0u, v) << t;  // the 3 leaves the window, nothing else
  }
  // Reset keeps the reporting rhythm.
  Driven<std::uint32_t> every3(Counter, 3, 0, 0);
  every3.Step(&v);
  every3.Reset();
  EXPECT_FALSE(every3.Step(&v));
  EXPECT_TRUE(every3.Step(&v));
}

TEST(EntityEdges, SignedAndUnsignedArithmetic) {
  std::int32_t i = 0;
  Driven<std::int32_t> avg(Average, 1, 0, 0);
  avg.Write(-4);
  avg.Write(-2);
  ASSERT_TRUE(avg.Step(&i));
  EXPECT_EQ(-3, i);

  Driven<std::int32_t> trunc(Average, 1, 0, 0);
  trunc.Write(-7);
  trunc.Write(0);
  ASSERT_TRUE(trunc.Step(&i));
  EXPECT_EQ(-3, i);  // truncates towards zero

  std::uint32_t u = 0;
  Driven<std::uint32_t> max(Maximum, 1, 0, 0);
  max.Write(4294967295u);
  max.Write(1);
  ASSERT_TRUE(max.Step(&u));
  EXPECT_EQ(4294967295u, u);

  Driven<std::uint32_t> min(Minimum, 1, 0, 0);
  min.Write(4294967295u);
  min.Write(1);
  ASSERT_TRUE(min.Step(&u));
  EXPECT_EQ(1u, u);

  Driven<std::uint32_t> usum(Sum, 1, 0, 0);
  usum.Write(4294967295u);
  usum.Write(2);
  ASSERT_TRUE(usum.Step(&u));
  EXPECT_EQ(1u, u);  // wraps at 32 bits

  Driven<std::int32_t> isum(Counter, 1, 0, 0);
  isum.Write(std::numeric_limits<std::int32_t>::max());
  isum.Write(1);
  ASSERT_TRUE(isum.Step(&i));
  EXPECT_EQ(std::numeric_limits<std::int32_t>::min(), i);

  // The most negative value divided by its count of one.
  Driven<std::int64_t> big(Average, 1, 0, 0);
  big.Write(std::numeric_limits<std::int64_t>::min());
  std::int64_t l = 0;
  ASSERT_TRUE(big.Step(&l));
  EXPECT_EQ(std::numeric_limits<std::int64_t>::min(), l);

  Driven<std::int32_t> smin(Minimum, 1, 2, 2);  // two-second totals of negatives
  smin.Write(-5);
  smin.Step(&i);
  smin.Write(-6);
  ASSERT_TRUE(smin.Step(&i));
  EXPECT_EQ(-11, i);
}

TEST(EntityEdges, AverageWithRateAndNoWindowDividesBySecondsSinceStart) {
  Driven<std::uint32_t> avg(Average, 1, 2, 0);
  std::uint32_t v = 0;
  avg.Write(10);
  ASSERT_TRUE(avg.Step(&v));  // one second: one (partial) period
  EXPECT_EQ(10u, v);
  avg.Write(10);
  ASSERT_TRUE(avg.Step(&v));
  EXPECT_EQ(20u, v);
  ASSERT_TRUE(avg.Step(&v));  // three seconds: two periods
  EXPECT_EQ(10u, v);
}

TEST(EntityEdges, LargeWindowsCostNothingUpFront) {
  // Negative numbers from a caller become huge windows; nothing is allocated for them.
  Driven<double> huge(Maximum, 1, -1, -1);
  Driven<double> huge2(Sum, 1, 0, -1);
  double d = 0;
  for (int t = 0; t < 5; ++t) {
    huge.Write(t);
    huge2.Write(t);
    huge.Step(&d);
    ASSERT_TRUE(huge2.Step(&d));
  }
  EXPECT_EQ(10.0, d);
}

TEST(EntityEdges, FifoKeepsOrderAcrossWrapAndGrowthLikeADeque) {
  // Random pushes and pops, so that the block grows while its contents wrap
  // around its end; every step compared with a std::deque.
  std::mt19937 random(7);
  Fifo<std::uint64_t> fifo;
  std::deque<std::uint64_t> model;
  std::uint64_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    if (model.empty() || random() % 5 < 3) {
      fifo.push_back(next);
      model.push_back(next++);
    } else {
      fifo.pop_front();
      model.pop_front();
    }
    if (step % 97 == 0 && random() % 4 == 0) {
      fifo.clear();
      model.clear();
    }
    ASSERT_EQ(fifo.size(), model.size());
    ASSERT_EQ(fifo.empty(), model.empty());
    if (!model.empty()) { ASSERT_EQ(fifo.front(), model.front()); }
    if (step % 101 == 0) {
      ASSERT_TRUE(std::equal(fifo.begin(), fifo.end(), model.begin(), model.end()));
      ASSERT_TRUE(std::equal(fifo.rbegin(), fifo.rend(), model.rbegin(), model.rend()));
    }
  }
}

}  // namespace
