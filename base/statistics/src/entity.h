// Settings of a statistics variable: each turns the written values into one
// aggregate (sum, counter, average, minimum or maximum), optionally over a
// sliding window and optionally per rate period, and reports it every
// `interval` seconds from the once-a-second step. One whose interval is longer
// than a second also reports at its first second and in every second in which
// its running aggregate changed: every period moves with the per-second counts.
#pragma once

#include <cstdint>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "value.h"

namespace QVN {
namespace statman {

// A FIFO in one block that holds no more room than its entries need (the
// next power of two); an empty one holds none. Iterates oldest first.
template <class V>
class Fifo {
 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = V;
    using difference_type = std::ptrdiff_t;
    using pointer = const V*;
    using reference = const V&;
    const_iterator() = default;
    const_iterator(const Fifo* f, std::size_t i) : f_(f), i_(i) {}
    reference operator*() const { return (*f_)[i_]; }
    pointer operator->() const { return &(*f_)[i_]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { const_iterator t = *this; ++i_; return t; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { const_iterator t = *this; --i_; return t; }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const Fifo* f_ = nullptr;
    std::size_t i_ = 0;
  };
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  const V& front() const { return buf_[head_]; }
  const V& operator[](std::size_t i) const { return buf_[(head_ + i) & (cap_ - 1)]; }
  void push_back(const V& v) {
    if (n_ == cap_) Grow();
    buf_[(head_ + n_) & (cap_ - 1)] = v;
    ++n_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (cap_ - 1);
    if (--n_ == 0) head_ = 0;
  }
  void clear() {
    buf_.reset();
    cap_ = head_ = n_ = 0;
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, n_); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

 private:
  void Grow() {
    const std::size_t cap = cap_ == 0 ? 1 : cap_ * 2;
    std::unique_ptr<V[]> buf(new V[cap]);
    for (std::size_t i = 0; i < n_; ++i) buf[i] = (*this)[i];
    buf_ = std::move(buf);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<V[]> buf_;
  std::size_t cap_ = 0;  // a power of two, or 0
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

// A bounded FIFO: appending to a full ring drops its oldest entry; capacity 0
// keeps nothing. Storage grows with the entries actually held, so a large
// window costs memory only as seconds pass.
template <class V>
class Ring {
 public:
  explicit Ring(std::uint64_t capacity) : m_capacity(capacity) {}
  void PushBack(const V& v) {
    if (m_capacity == 0) return;
    if (m_items.size() >= m_capacity) m_items.pop_front();
    m_items.push_back(v);
  }
  bool Empty() const { return m_items.empty(); }
  std::uint64_t Size() const { return m_items.size(); }
  const V& Front() const { return m_items.front(); }
  void Clear() { m_items.clear(); }
  // Newest first.
  typename Fifo<V>::const_reverse_iterator rbegin() const { return m_items.rbegin(); }
  typename Fifo<V>::const_reverse_iterator rend() const { return m_items.rend(); }
  typename Fifo<V>::const_iterator begin() const { return m_items.begin(); }
  typename Fifo<V>::const_iterator end() const { return m_items.end(); }

 private:
  std::uint64_t m_capacity;
  Fifo<V> m_items;
};

class StatisticsEntity {
 public:
  virtual ~StatisticsEntity() = default;
  virtual const std::string& GetName() const = 0;
  // Applies the value set by the variable's write.
  virtual void Write() = 0;
  // The once-a-second step: a new result container when this second reports.
  virtual ResultContainer* Tick() = 0;
  virtual int GetFunction() const = 0;
  virtual int GetValueType() const = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual void Reset() = 0;
};

namespace arith {

// Integer sums wrap at the type's width; floating sums are plain.
template <class T>
T Add(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  } else {
    return a + b;
  }
}
template <class T>
T Sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  } else {
    return a - b;
  }
}
// a / n with n > 0: signed for signed types, unsigned for unsigned ones
// (truncating), floating for floating ones. The count never turns negative and
// the signed division cannot overflow.
template <class T>
T Div(T a, std::uint64_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    return a / static_cast<T>(n);
  } else if constexpr (std::is_signed_v<T>) {
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return 0;
    return static_cast<T>(static_cast<std::int64_t>(a) / static_cast<std::int64_t>(n));
  } else {
    return static_cast<T>(static_cast<std::uint64_t>(a) / n);
  }
}

}  // namespace arith

template <class T>
class StatisticsEntityImpl : public StatisticsEntity {
 public:
  StatisticsEntityImpl(StatisticsVariable* variable, const std::string& name, int function,
                       int type, std::uint32_t interval, std::uint32_t rate, std::uint32_t window)
      : m_variable(variable),
        m_name(name),
        m_function(function),
        m_type(type),
        m_interval(interval),
        m_rate(rate),
        m_window(window),
        m_windowSeconds(rate != 0 ? std::uint64_t(rate) * window : window),
        m_countRing(rate != 0 || function == Counter ? 1 : window),
        m_sumRing(rate != 0 ? std::uint64_t(rate) * window : 1) {
    m_value = StatisticsValueImpl(name);
  }

  const std::string& GetName() const override { return m_name; }
  int GetFunction() const override { return m_function; }
  int GetValueType() const override { return m_type; }
  void Lock() override { m_mutex.lock(); }
  void Unlock() override { m_mutex.unlock(); }

  void SetCurrent(T v) { m_current = v; }

  void Write() override {
    if (m_function != Counter) {
      if (m_window == 0)
        ++m_totalCount;
      else
        ++m_secondCount;
    }
    switch (m_function) {
      case Sum:
      case Average:
        m_secondSum = arith::Add(m_secondSum, m_current);
        break;
      case Counter:
        m_accumulator = arith::Add(m_accumulator, m_current);
        break;
      case Maximum:
      case Minimum:
        if (m_rate != 0) {
          m_secondSum = arith::Add(m_secondSum, m_current);
        } else if (m_window != 0) {
          m_valueQueue.push_back(m_current);
        } else if (m_first || Better(m_current, m_accumulator)) {
          m_accumulator = m_current;
          m_first = false;
        }
        break;
      default:
        break;
    }
  }

  ResultContainer* Tick() override {
    if (m_reportPhase == m_interval) m_reportPhase = 0;
    ++m_reportPhase;
    ++m_secondsSinceStart;
    if (m_function != Counter) {
      if (!m_windowFull) {
        if (m_elapsed < m_windowSeconds)
          ++m_elapsed;
        else
          m_windowFull = true;
      }
      if (m_rate == 0) {
        m_totalCount += m_secondCount;
        if (m_window != 0) {
          if (m_windowFull && !m_countRing.Empty()) {
            std::uint32_t oldest = m_countRing.Front();
            m_totalCount -= oldest;
            if (m_function == Minimum || m_function == Maximum) DropValues(oldest);
          }
          m_countRing.PushBack(m_secondCount);
        }
        m_secondCount = 0;
      }
    }
    if (!Compute()) return nullptr;
    return MakeResult();
  }

  void Reset() override {
    m_countRing.Clear();
    m_sumRing.Clear();
    m_valueQueue.clear();
    m_totalCount = 0;
    m_secondCount = 0;
    m_elapsed = 0;
    m_secondsSinceStart = 0;
    m_accumulator = 0;
    m_secondSum = 0;
    m_result = 0;
    m_first = true;
    m_windowFull = false;
    // A reset comes from the store, which holds 0 then: 0 counts as reported.
    m_reported = true;
    m_lastReported = 0;
  }

  bool IsWindowFull() const { return m_windowFull; }

 protected:
  // Writes m_result into the record's field of the variable's type.
  virtual ResultContainer* MakeResult() = 0;

  bool Compute() {
    ++m_ratePhase;
    bool known = true;
    switch (m_function) {
      case Sum:
      case Average:
        SecondSum();
        break;
      case Counter:
        break;
      case Maximum:
      case Minimum:
        SecondExtreme();
        break;
      default:
        known = false;
        break;
    }
    bool reports = known && m_reportPhase == m_interval;
    if (reports) m_reportedOnce = true;
    if (known && m_interval > 1) {
      // A setting of a longer interval also reports its running aggregate at its first
      // second and in every second in which that changed, so that the minute's, the
      // hour's and the day's values move in the same second as the per-second counters.
      // A quiet setting reports nothing between its regular reports.
      ResultStep();
      if (!m_reported || !Same(m_result, m_lastReported)) reports = true;
      // Until its first regular report, one of a longer interval than a minute reports once
      // a minute also when it stands still: a report the store did not get (it was not
      // there yet) is not missing for an hour or a day.
      if (!m_reportedOnce && m_interval > kRepeatSeconds && m_secondsSinceStart % kRepeatSeconds == 0)
        reports = true;
    } else if (reports) {
      ResultStep();
    }
    if (reports) {
      m_lastReported = m_result;
      m_reported = true;
    }
    if (m_ratePhase == m_rate) m_ratePhase = 0;
    return reports;
  }

  ResultContainer* Build() { return new ResultContainer(m_value, m_variable); }

  T m_result = 0;
  StatisticsValueImpl m_value;

 private:
  static bool Same(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      if (a != a && b != b) return true;  // both not a number
    }
    return a == b;
  }

  // "Greater" for a maximum, "smaller" for a minimum.
  bool Better(T candidate, T best) const {
    return m_function == Maximum ? candidate > best : candidate < best;
  }

  void DropValues(std::uint64_t n) {
    while (n-- > 0 && !m_valueQueue.empty()) m_valueQueue.pop_front();
  }

  void SecondSum() {
    m_accumulator = arith::Add(m_accumulator, m_secondSum);
    if (m_window != 0) {
      if (m_rate != 0) {
        if (m_sumRing.Size() >= m_windowSeconds && !m_sumRing.Empty())
          m_accumulator = arith::Sub(m_accumulator, m_sumRing.Front());
        m_sumRing.PushBack(m_secondSum);
      } else {
        if (m_valueQueue.size() >= m_window) {
          m_accumulator = arith::Sub(m_accumulator, m_valueQueue.front());
          m_valueQueue.pop_front();
        }
        m_valueQueue.push_back(m_secondSum);
      }
    }
    m_secondSum = 0;
  }

  void SecondExtreme() {
    if (m_window == 0) {
      if (m_rate != 0 && m_ratePhase == m_rate) {
        if (m_first || Better(m_secondSum, m_accumulator)) {
          m_accumulator = m_secondSum;
          m_first = false;
        }
        m_secondSum = 0;
      }
      return;
    }
    if (m_rate != 0) {
      m_sumRing.PushBack(m_secondSum);
      m_secondSum = 0;
      m_accumulator = 0;
      // Groups of `rate` consecutive seconds, newest first; an incomplete oldest
      // group does not count.
      bool any = false;
      T group = 0;
      std::uint32_t inGroup = 0;
      for (auto it = m_sumRing.rbegin(); it != m_sumRing.rend(); ++it) {
        group = arith::Add(group, *it);
        if (++inGroup == m_rate) {
          if (!any || Better(group, m_accumulator)) m_accumulator = group;
          any = true;
          group = 0;
          inGroup = 0;
        }
      }
      return;
    }
    m_secondSum = 0;
    m_accumulator = 0;
    bool any = false;
    for (const T& v : m_valueQueue) {
      if (!any || Better(v, m_accumulator)) m_accumulator = v;
      any = true;
    }
  }

  void ResultStep() {
    if (m_function != Average) {
      m_result = m_accumulator;
      return;
    }
    std::uint64_t n;
    if (m_rate != 0) {
      // Periods elapsed, rounded up: within the window, or since the start
      // when there is no window.
      std::uint64_t seconds = m_window != 0 ? m_elapsed : m_secondsSinceStart;
      n = (seconds + m_rate - 1) / m_rate;
    } else if (m_window != 0) {
      n = 0;
      for (std::uint32_t c : m_countRing) n += c;
    } else {
      n = m_totalCount;
    }
    m_result = n == 0 ? m_accumulator : arith::Div(m_accumulator, n);
  }

  static constexpr std::uint64_t kRepeatSeconds = 60;

  StatisticsVariable* m_variable;
  std::string m_name;
  int m_function;
  int m_type;
  std::uint32_t m_interval;
  std::uint32_t m_rate;
  std::uint32_t m_window;
  std::uint32_t m_totalCount = 0;
  std::uint32_t m_secondCount = 0;
  std::uint32_t m_reportPhase = 0;
  std::uint64_t m_windowSeconds;
  std::uint64_t m_elapsed = 0;
  std::uint64_t m_secondsSinceStart = 0;
  std::uint32_t m_ratePhase = 0;
  bool m_first = true;
  bool m_windowFull = false;
  bool m_reported = false;  // m_lastReported holds the last value reported
  bool m_reportedOnce = false;  // the first report of the interval's rhythm came
  T m_lastReported = 0;
  T m_current = 0;
  T m_accumulator = 0;
  T m_secondSum = 0;
  Ring<std::uint32_t> m_countRing;
  std::mutex m_mutex;
  Fifo<T> m_valueQueue;
  Ring<T> m_sumRing;
};

#define VXL_STATISTICS_ENTITY(Class, Type)                                            \
  class Class final : public StatisticsEntityImpl<Type> {                             \
   public:                                                                            \
    using StatisticsEntityImpl<Type>::StatisticsEntityImpl;                           \
                                                                                      \
   protected:                                                                         \
    ResultContainer* MakeResult() override {                                          \
      m_value.Set(m_result);                                                          \
      return Build();                                                                 \
    }                                                                                 \
  };

VXL_STATISTICS_ENTITY(StatisticsEntityInt32, std::int32_t)
VXL_STATISTICS_ENTITY(StatisticsEntityUInt32, std::uint32_t)
VXL_STATISTICS_ENTITY(StatisticsEntityInt64, std::int64_t)
VXL_STATISTICS_ENTITY(StatisticsEntityUInt64, std::uint64_t)
VXL_STATISTICS_ENTITY(StatisticsEntityFloat, float)
VXL_STATISTICS_ENTITY(StatisticsEntityDouble, double)
#undef VXL_STATISTICS_ENTITY

// The setting object for a variable of `type` (0 to 5), or null for any other type.
std::unique_ptr<StatisticsEntity> MakeEntity(StatisticsVariable* variable, const std::string& name,
                                             int function, int type, std::uint32_t interval,
                                             std::uint32_t rate, std::uint32_t window);

}  // namespace statman
}  // namespace QVN
