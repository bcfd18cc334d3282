// URL look-ups per second through QVN::CUrlCheker::Check on a database of
// 10^6 entries (half hits, half misses, no name resolution) at 1 and 16
// threads, against a std::unordered_map look-up of the same host-and-path
// keys in the same run; the load time (read, SHA-1, DSA, validation) and the
// memory of that database, plain and compressed; the compilation of a
// 1,000-entry user list, as each check that consults a list does.
// Prints ratios (above 1: the filter is slower, or bigger).
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "urlfilter/cnx_format.h"
#include "urlfilter/cnx_signing.h"
#include "urlfilter/url_cheker.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string Host(int i) { return "h" + std::to_string(i) + ".d" + std::to_string(i % 997) + ".example"; }
std::string Entry(int i) { return i % 2 ? Host(i) + "/p" + std::to_string(i) : Host(i); }

struct Request {
  urlf::UrlParts url;
  std::string key;  // host + path as the map holds it
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main() {
  const int kEntries = 1000000;
  const int kRequests = 200000;
  std::printf("building %d entries...\n", kEntries);
  std::vector<std::u16string> entries;
  entries.reserve(kEntries);
  std::unordered_map<std::string, int> map;
  map.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    std::string e = Entry(i);
    entries.emplace_back(e.begin(), e.end());
    map.emplace(e, i);
  }

  std::mt19937 rng(42);
  std::vector<Request> requests(kRequests);
  for (int r = 0; r < kRequests; ++r) {
    int i = static_cast<int>(rng() % kEntries);
    bool hit = r % 2 == 0;
    std::string host = hit ? Host(i) : "m" + std::to_string(i) + ".d" + std::to_string(i % 997) + ".example";
    std::string path = i % 2 ? "/p" + std::to_string(i) + "/x" : "/q";
    urlf::ParseUrl("http://" + host + path, requests[r].url);
    requests[r].key = i % 2 ? host + "/p" + std::to_string(i) : host;
  }

  std::vector<std::uint8_t> image;
  auto t0 = Clock::now();
  urlf::CompileUrlList(entries, image);
  std::printf("compile of %d entries: %.2f s, image %zu bytes\n", kEntries, Seconds(t0), image.size());
  QVN::CUrlCheker db;
  if (!db.LoadFromList(entries)) return 1;

  // Look-ups, 1 and 16 threads.
  for (int threads : {1, 16}) {
    std::atomic<long> hits{0}, mapHits{0};
    auto run = [&](bool filter) {
      std::vector<std::thread> pool;
      auto start = Clock::now();
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
          long h = 0;
          for (int r = t; r < kRequests; r += threads) {
            if (filter)
              h += db.Check({}, requests[r].url);
            else
              h += map.count(requests[r].key) != 0;
          }
          (filter ? hits : mapHits) += h;
        });
      for (auto& p : pool) p.join();
      return kRequests / Seconds(start);
    };
    double filterRate = run(true), mapRate = run(false);
    std::printf("%2d thread(s): %.0f look-ups/s (hits %ld), unordered_map %.0f/s (hits %ld); ratio %.1f\n", threads,
                filterRate, hits.load(), mapRate, mapHits.load(), mapRate / filterRate);
  }

  // Load time and memory of the database as a signed file, plain and compressed.
  std::string key = ReadAll(std::string(VXL_SOURCE_DIR) + "/scanservice/urlfilter/keys/cnx_test_key.pem");
  std::vector<std::uint8_t> named = image;
  urlf::SetDatabaseName(named, "malware");
  std::uint8_t sig[40];
  std::string error;
  if (!urlf::SignDatabaseImage(named, key, sig, error)) {
    std::printf("signing failed: %s\n", error.c_str());
    return 1;
  }
  named.insert(named.end(), sig, sig + 40);
  std::string dir = "/tmp/urlfilter_bench." + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());
  {
    std::ofstream(dir + "/db.cnx", std::ios::binary).write(reinterpret_cast<const char*>(named.data()),
                                                           static_cast<std::streamsize>(named.size()));
    gzFile gz = gzopen((dir + "/db.cnx.gz").c_str(), "wb6");
    gzwrite(gz, named.data(), static_cast<unsigned>(named.size()));
    gzclose(gz);
  }
  for (bool compressed : {false, true}) {
    std::string path = dir + (compressed ? "/db.cnx.gz" : "/db.cnx");
    std::u16string wide(path.begin(), path.end());
    long before = RssKb();
    auto start = Clock::now();
    QVN::CUrlCheker loaded;
    std::string name;
    bool ok = loaded.LoadFromFile(wide, compressed, name);
    double s = Seconds(start);
    long after = RssKb();
    // Baseline: reading the same bytes into memory.
    auto r0 = Clock::now();
    std::string raw = ReadAll(dir + "/db.cnx");
    double readS = Seconds(r0);
    std::printf("load %s: %s in %.3f s (reading the plain bytes: %.3f s; ratio %.1f); RSS +%ld KiB for a %zu-byte image "
                "(ratio %.2f)%s\n",
                compressed ? "compressed" : "plain", ok ? "loaded" : "NOT loaded", s, readS, s / readS, after - before,
                named.size(), (after - before) * 1024.0 / named.size(),
                ok ? "" : " (the build verifies with another key)");
  }
  std::system(("rm -rf " + dir).c_str());

  // A 1,000-entry user list, compiled as each check that consults it does.
  std::vector<std::u16string> list(entries.begin(), entries.begin() + 1000);
  const int kRounds = 200;
  auto c0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    QVN::CUrlCheker user;
    user.LoadFromList(list);
  }
  double perList = Seconds(c0) / kRounds;
  auto l0 = Clock::now();
  long h = 0;
  for (int r = 0; r < 20000; ++r) h += db.Check({}, requests[r].url);
  double perLookup = Seconds(l0) / 20000;
  std::printf("1,000-entry user list: %.1f us to compile, %.1f look-ups' worth (%ld)\n", perList * 1e6,
              perList / perLookup, h);
  return 0;
}
