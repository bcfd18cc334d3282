// ResolveProfile with 10,000 IP ranges, on a miss and on a hit, each as a
// ratio to a hand-written scan of the same pre-parsed ranges in the same run,
// and the memory of the profiles cache at 100,000 distinct end points.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "groups_resolver.h"
#include "membership_checkers.h"
#include "profiles_cache.h"

using Clock = std::chrono::steady_clock;
using namespace GroupsManagement;

namespace {

// Returns the mean time of one call in microseconds; n must be above zero. The index goes to f so
// that each call can use another input. 1,000 calls in 5 ms give 5.0.
template <class F>
double PerOp(int n, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// The ratio is ours divided by base, so 2.5 us against 10 us prints 0.25 and a value below 1 means
// faster than the scan.
void Report(const char* what, double ours, double base) {
  std::printf("%-44s %10.2f us   hand-written scan %10.2f us   ratio %7.2f\n", what, ours, base,
              base > 0 ? ours / base : 0.0);
}

// Skips the six characters of the key and lets atol pass the blanks before the number. Returns 0
// when the line is not found.
long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Widens byte by byte, which is right for ASCII only; the addresses and names built here are all
// ASCII.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Writes the highest byte first: (10 << 24) + 35 becomes 10.0.0.35.
std::string Ip(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

class Owner : public IProfilesOwner {
 public:
  std::int32_t GetProfilePriority(const std::string&) override { return 1; }
  std::uint32_t GetProfilesCacheDeep() override { return 5; }
};

}  // namespace

int main() {
  // 10,000 ranges of 16 addresses each in 10.0.0.0/8, one group each.
  const int kRanges = 10000;
  std::deque<group_info> groups;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parsed;
  for (int i = 0; i < kRanges; ++i) {
    const std::uint32_t lo = (10u << 24) + static_cast<std::uint32_t>(i) * 32;
    const std::uint32_t hi = lo + 15;
    group_info g;
    // Has to equal the number under which SetChecker registers the range checker below.
    g.type = 1;
    g.priority = i;
    g.profile = "P" + std::to_string(i);
    g.items = std::make_shared<const std::deque<std::u16string>>(std::deque<std::u16string>{W(Ip(lo) + "-" + Ip(hi))});
    groups.push_back(g);
    parsed.emplace_back(lo, hi);
  }
  CIPRangeGroupChecker ip;
  CGroupsResolver resolver;
  resolver.SetChecker(1, &ip);
  Owner owner;
  CGroupsCache cache;
  cache.init();
  cache.assign(groups);
  CProfilesCache profiles;
  profiles.init(&owner);

  // Does not stop at a match but visits all the ranges and keeps the last index found, so the base
  // costs about the same for every address. Returns -1 when nothing matches.
  auto scan = [&](std::uint32_t address) {
    int best = -1;
    for (std::size_t i = 0; i < parsed.size(); ++i)
      if (parsed[i].first <= address && address <= parsed[i].second) best = static_cast<int>(i);
    return best;
  };
  const int n = 50;
  volatile int sink = 0;  // keeps the scan from being optimised away
  double base = PerOp(n * 20, [&](int i) { sink = sink + scan((10u << 24) + static_cast<std::uint32_t>(i % n) * 32 + 3); });
  // Each of the 50 addresses is asked for once, so none repeats within the loop. This must run
  // before the hit loop, which looks up the same addresses in the same cache. The time includes
  // building the address text.
  double miss = PerOp(n, [&](int i) {
    ProfileChoice c{0, "Default"};
    resolver.ResolveProfileForDataEndpoint(W(Ip((10u << 24) + static_cast<std::uint32_t>(i) * 32 + 3)), c, cache,
                                           profiles, c);
  });
  Report("resolution on a miss, 10,000 ranges", miss, base);
  double hit = PerOp(n * 100, [&](int i) {
    ProfileChoice c{0, "Default"};
    profiles.find(W(Ip((10u << 24) + static_cast<std::uint32_t>(i % n) * 32 + 3)), c);
  });
  Report("resolution on a hit", hit, base);

  // The cache at 100,000 distinct end points.
  CProfilesCache big;
  big.init(&owner);
  // Read after init, so that the growth covers the entries and not the set-up of the cache.
  const long before = RssKb();
  for (std::uint32_t i = 0; i < 100000; ++i) big.cache(W("user" + std::to_string(i) + "@example.org"), ProfileChoice{1, "Mail"});
  const long after = RssKb();
  // Divides by the number of entries the cache reports, not by the loop count. A growth of 20,000
  // kB over 100,000 entries prints 205 bytes each.
  std::printf("profiles cache at %zu end points: %ld kB resident (%.0f bytes per entry)\n", big.size(), after - before,
              big.size() ? (after - before) * 1024.0 / big.size() : 0.0);
  return 0;
}
