// The administration console at /admin as the web console serves it, against a real store:
//  - what a logged-in console session costs the web console (RSS, threads, store
//    connections), against idle sessions of a bare layer application in the same run;
//  - open, log in, log out, session after session, against a direct store-client connect,
//    level read and disconnect as the same user; what the process holds before and after.
//
//   adminconsole_bench [sessions] [cycles]      (50 and 100 unless given)
#include <memory>

#include "console_fixture.h"

using namespace consolebench;

namespace {

// The log-out entry carries the name of the logged-in user, so this text has to match the user
// given to Login. Seeing it on the page is the sign used here that a log-in is complete.
const char kLogout[] = "Logout (zero)";

// Returns only once the log-out entry is visible, so a time taken around the call covers the page
// load, the dialog and the building of the page after it.
bool OpenLoggedIn(wttest::Client& c, int port) {
  std::string err;
  if (!c.open(port, "/admin", &err)) {
    std::cerr << "open: " << err << "\n";
    return false;
  }
  if (!Login(c, "zero", "pw-zero")) return false;
  return c.waitFor([&] { return !Shown(c, "text", kLogout).empty(); }, 30s);
}

// Needs a session whose log-out entry is already shown, because Shown gives an empty id otherwise.
// The click brings up a confirmation, and its Ok ends the session; a client that is gone or one
// that is closed both count as logged out.
bool Logout(wttest::Client& c) {
  c.click(Shown(c, "text", kLogout));
  if (!c.waitFor([&] { return !Shown(c, "button", "Ok").empty(); }, 15s)) return false;
  c.click(Shown(c, "button", "Ok"));
  return c.waitFor([&] { return c.gone() || c.closed(); }, 15s);
}

// Waits until the process is back to at most these store connections and threads.
void Settle(pid_t pid, const testkit::Store* store, const Sample& to) {
  // The result is ignored on purpose of measuring on: after 20 s the caller goes ahead with
  // whatever the process then holds. Both counts are upper bounds, so falling below the reference
  // also ends the wait.
  testkit::WaitFor([&] {
    const Sample s = Take(pid, store);
    return s.storeConnections <= to.storeConnections && s.threads <= to.threads;
  }, 20s, 100ms);
  // Memory is not part of the condition above, so it gets another half second before the caller
  // samples it.
  std::this_thread::sleep_for(500ms);
}

// Picks the value at index p * (n - 1), rounded to the nearest. With 100 values, p 0.99 gives
// 98.01 + 0.5, cut to index 98, the second largest; p 0.5 gives index 50. The vector is passed by
// value, so sorting leaves the caller's order alone.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

double Mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / v.size();
}

}  // namespace

int main(int argc, char** argv) {
  // BareServer::Start runs this same program with "--bare", a directory and a port file, which
  // makes argc 4. This must come before everything else, or the child would start a benchmark of
  // its own.
  if (argc == 4 && std::string(argv[1]) == "--bare") return ServeBare(argv[2], argv[3]);
  // atoi gives 0 for text that is no number, and max lifts that to 1, so the divisions by sessions
  // and cycles below never divide by zero.
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int cycles = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;

  SeededStore seeded;
  if (!seeded.Start()) return 1;
  testkit::Store& store = *seeded.store;
  const pid_t storePid = store.process().pid();
  WebConsole wc;
  // Install chooses the directory and the port that Start uses, so the order matters.
  if (!wc.Install(seeded.root.path() + "/WebConsole") || !wc.Start(store)) {
    std::cerr << "web console did not start\n";
    return 1;
  }
  const pid_t pid = wc.proc.pid();
  BareServer bare;
  if (!bare.Start(Self(), seeded.root.path() + "/bare")) {
    std::cerr << "bare server did not start\n";
    return 1;
  }

  // The first session joins the bus and loads what the process keeps: not counted.
  {
    wttest::Client c;
    if (!OpenLoggedIn(c, wc.port) || !Logout(c)) {
      std::cerr << "first log-in failed\n" << wc.proc.Output();
      return 1;
    }
    // The bare server also gets a first session outside the count, so its one-time costs are not
    // charged to the sessions measured later.
    wttest::Client b;
    if (!b.open(bare.port, "/bare")) return 1;
    b.close();
  }
  // Both servers drop a session 1 s after it loses its connection, so 2 s lets the warm-up
  // sessions end before the baseline is taken.
  std::this_thread::sleep_for(2s);

  std::printf("== %d logged-in console sessions against %d idle bare sessions\n", sessions, sessions);
  const Sample before = Take(pid, &store);
  const Sample storeBefore = Take(storePid, nullptr);
  {
    // The clients stay in the vector so that all the sessions are open at once when the sample is
    // taken.
    std::vector<std::unique_ptr<wttest::Client>> clients;
    std::vector<double> logins;
    for (int i = 0; i < sessions; ++i) {
      clients.emplace_back(new wttest::Client());
      const auto t0 = Clock::now();
      if (!OpenLoggedIn(*clients.back(), wc.port)) {
        std::cerr << "session " << i << " not logged in\n";
        return 1;
      }
      logins.push_back(Ms(Clock::now() - t0));
    }
    std::this_thread::sleep_for(2s);
    const Sample after = Take(pid, &store);
    const Sample storeAfter = Take(storePid, nullptr);

    // The bare server is a process of its own, so the console sessions still open at this point do
    // not enter its counts.
    const Sample bareBefore = Take(bare.pid, nullptr);
    std::vector<std::unique_ptr<wttest::Client>> idle;
    for (int i = 0; i < sessions; ++i) {
      idle.emplace_back(new wttest::Client());
      if (!idle.back()->open(bare.port, "/bare")) {
        std::cerr << "bare session " << i << " not opened\n";
        return 1;
      }
    }
    std::this_thread::sleep_for(2s);
    const Sample bareAfter = Take(bare.pid, nullptr);

    // Growth divided by sessions: from 100,000 kB to 150,000 kB with 50 sessions is 1,000 kB each.
    // The cast to double comes before the division, so fractions such as 0.04 threads are kept.
    const double rss = double(after.rssKb - before.rssKb) / sessions;
    const double bareRss = double(bareAfter.rssKb - bareBefore.rssKb) / sessions;
    const double threads = double(after.threads - before.threads) / sessions;
    const double bareThreads = double(bareAfter.threads - bareBefore.threads) / sessions;
    std::printf("webconsole before: %s\nwebconsole after:  %s\n", Show(before).c_str(), Show(after).c_str());
    std::printf("bare before: %s\nbare after:  %s\n", Show(bareBefore).c_str(), Show(bareAfter).c_str());
    std::printf("per console session: %.0f kB RSS, %.2f threads, %.2f store connections\n", rss, threads,
                double(after.storeConnections - before.storeConnections) / sessions);
    std::printf("per bare session:    %.0f kB RSS, %.2f threads\n", bareRss, bareThreads);
    // A bare growth of zero or less has no meaningful ratio, and 0.0 is printed for it.
    std::printf("RSS ratio: %.1fx the bare session (%+.0f kB each)\n", bareRss > 0 ? rss / bareRss : 0.0, rss - bareRss);
    std::printf("store per console session: %.0f kB RSS, %.2f threads\n",
                double(storeAfter.rssKb - storeBefore.rssKb) / sessions,
                double(storeAfter.threads - storeBefore.threads) / sessions);
    std::printf("log-in (open to tree) p50 %.1f ms, p99 %.1f ms\n", Pct(logins, 0.5), Pct(logins, 0.99));
    for (auto& c : clients) c->close();
    for (auto& c : idle) c->close();
  }
  // Waits for the level from before the first counted session; otherwise sessions still ending
  // would be part of the baseline for the cycles.
  Settle(pid, &store, before);

  std::printf("\n== %d cycles of open, log in, log out against a direct connect, level read, disconnect\n", cycles);
  const Sample cycBefore = Take(pid, &store);
  std::vector<double> total, open, login, logout;
  for (int i = 0; i < cycles; ++i) {
    wttest::Client c;
    const auto t0 = Clock::now();
    std::string err;
    if (!c.open(wc.port, "/admin", &err)) {
      std::cerr << "cycle " << i << ": " << err << "\n";
      return 1;
    }
    const auto t1 = Clock::now();
    // The same steps as OpenLoggedIn, written out so that opening the page and logging in get
    // separate times.
    if (!Login(c, "zero", "pw-zero") || !c.waitFor([&] { return !Shown(c, "text", kLogout).empty(); }, 30s)) {
      std::cerr << "cycle " << i << ": not logged in\n";
      return 1;
    }
    const auto t2 = Clock::now();
    if (!Logout(c)) {
      std::cerr << "cycle " << i << ": not logged out\n";
      return 1;
    }
    const auto t3 = Clock::now();
    // The parts share their boundary times, so in each cycle open, log-in and log-out add up to
    // the total. Their medians, printed later, need not add up.
    open.push_back(Ms(t1 - t0));
    login.push_back(Ms(t2 - t1));
    logout.push_back(Ms(t3 - t2));
    total.push_back(Ms(t3 - t0));
  }
  // Taken twice: right after the last log-out, and again once settled. The difference is what was
  // still being wound down, and only the settled sample is used for the growth per cycle.
  const Sample cycEnd = Take(pid, &store);
  Settle(pid, &store, cycBefore);
  const Sample cycAfter = Take(pid, &store);

  std::vector<double> direct;
  {
    testkit::StoreConsole sc;
    const std::string level = std::string(kUsers) + "zero/UserLevel";
    for (int i = 0; i < cycles; ++i) {
      const auto t0 = Clock::now();
      if (sc.Connect(store.Remote(), "zero", "pw-zero") != 0) {
        std::cerr << "direct connect failed\n";
        return 1;
      }
      QVN::MS::Value* v = nullptr;
      // A value that was read has to be released by the caller; the release and the disconnect
      // both fall within the measured time.
      if (sc.sync()->GetValue(level.c_str(), &v) != 0 || !v) {
        std::cerr << "level not read\n";
        return 1;
      }
      v->Release();
      sc.Disconnect();
      direct.push_back(Ms(Clock::now() - t0));
    }
  }
  std::vector<double> bareCycle;
  for (int i = 0; i < cycles; ++i) {
    const auto t0 = Clock::now();
    wttest::Client c;
    if (!c.open(bare.port, "/bare")) return 1;
    c.close();
    bareCycle.push_back(Ms(Clock::now() - t0));
  }

  std::printf("console cycle: mean %.1f ms, p50 %.1f ms, p99 %.1f ms (open %.1f, log-in %.1f, log-out %.1f p50)\n",
              Mean(total), Pct(total, 0.5), Pct(total, 0.99), Pct(open, 0.5), Pct(login, 0.5), Pct(logout, 0.5));
  std::printf("direct connect+level+disconnect: mean %.2f ms, p50 %.2f ms, p99 %.2f ms\n", Mean(direct),
              Pct(direct, 0.5), Pct(direct, 0.99));
  std::printf("bare layer page open+close: mean %.1f ms, p50 %.1f ms\n", Mean(bareCycle), Pct(bareCycle, 0.5));
  std::printf("cycle ratio: %.1fx the direct store session (p50)\n",
              Pct(direct, 0.5) > 0 ? Pct(total, 0.5) / Pct(direct, 0.5) : 0.0);
  std::printf("webconsole before the cycles: %s\nright after the last:         %s\nsettled:                      %s\n",
              Show(cycBefore).c_str(), Show(cycEnd).c_str(), Show(cycAfter).c_str());
  // Compares two settled states, so 300 kB more after 100 cycles prints as +3.0 kB a cycle. The
  // sign is always printed, because the process may also have shrunk.
  std::printf("RSS growth over %d cycles: %+ld kB (%+.1f kB a cycle)\n", cycles, cycAfter.rssKb - cycBefore.rssKb,
              double(cycAfter.rssKb - cycBefore.rssKb) / cycles);
  return 0;
}
