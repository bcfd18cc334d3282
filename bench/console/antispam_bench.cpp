// The administration console's anti-spam page of the Default profile with a black list of
// 10,000 entries, against a real store:
//  - opening the page (from the click on its tree entry until the list is shown) and Save
//    (after one entry was added, until the store holds the new list), against one store-client GetValue and one SetStringValue of the same text
//    in the same run;
//  - the web console's RSS for the session with the page open.
//
//   antispam_bench [entries] [rounds]      (10,000 and 5 unless given)
#include <memory>

#include "console_fixture.h"

using namespace consolebench;
using wttest::Client;

namespace {

// The whole list is a single string value in the store, with one entry on each line.
const std::string kList = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Antispam/AntispamBWL";

// Takes the number from the first digit on, so "w12" gives 12. The id must contain a digit, as
// substr throws without one.
long IdNumber(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }

// Returns the ids of the visible widgets of a kind, where an empty text matches any. They are
// sorted by number, since as plain text "w10" would come before "w9", and the callers pick widgets
// by their position in this order.
std::vector<std::string> All(Client& c, const std::string& kind, const std::string& text = "") {
  std::vector<std::string> out;
  for (auto& n : c.all(kind))
    if (c.visible(n.id) && (text.empty() || c.textOf(n.id) == text)) out.push_back(n.id);
  std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
  return out;
}

// A missing node or one without items counts as 0, so this can be polled while the page is still
// being built.
std::size_t Items(Client& c, const std::string& id) {
  auto n = c.node(id);
  return n && n->props.contains("items") ? n->props["items"].size() : 0;
}

// A tree entry of that text (not the one selected).
void ClickEntry(Client& c, const std::string& entry) {
  // The loop does not stop at a match, so the last one wins; item stays empty when no entry
  // qualifies.
  std::string item;
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == entry && c.visible(n.id) && n.props.value("cls", "").find("selected") == std::string::npos)
      item = n.id;
  c.click(item);
}

bool LoggedIn(Client& c, int port) {
  std::string err;
  return c.open(port, "/admin", &err) && Login(c, "zero", "pw-zero") &&
         c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 30s);
}

// For an even count this is the upper of the two middle values: index 2 of 4.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  SeededStore seeded;
  if (!seeded.Start()) return 1;
  testkit::Store& store = *seeded.store;
  testkit::StoreConsole rc;
  if (!rc.Connect(store)) return 1;
  std::string text;
  for (int i = 0; i < entries; ++i) {
    char e[48];
    std::snprintf(e, sizeof e, "-sender%05d@spam%d.example\r\n", i, i % 97);
    text += e;
  }
  if (rc.SetString(kList, text) != 0 ||
      rc.SetBoolean("/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Antispam/AntispamBWLEnable", true) != 0) {
    std::cerr << "list not stored\n";
    return 1;
  }
  WebConsole wc;
  // The 5 s replace the default of 1 s because this is also the WebSocket's idle time, and the
  // long list can keep the page busy with one event for longer than a second.
  if (!wc.Install(seeded.root.path() + "/WebConsole", 5) || !wc.Start(store)) return 1;
  const pid_t pid = wc.proc.pid();
  {
    // The first session joins the bus for the process: not counted.
    Client c;
    if (!LoggedIn(c, wc.port)) return 1;
  }
  // The condition is never true, which makes this a plain pause of 7 s, longer than the 5 s
  // disconnect time set above.
  testkit::WaitFor([] { return false; }, 7s);  // that session ends
  const Sample before = Take(pid, &store);

  Client c;
  if (!LoggedIn(c, wc.port)) {
    std::cerr << "not logged in\n";
    return 1;
  }
  // Opening counts as done when the first selection box holds at least all the stored entries, not
  // when the page merely appears.
  auto open = [&]() {
    ClickEntry(c, "Antispam");
    return c.waitFor([&] {
      auto lists = All(c, "selectionbox");
      return !lists.empty() && Items(c, lists[0]) >= static_cast<std::size_t>(entries);
    }, 60s);
  };
  // With line buffering each result line comes out as soon as it is printed, also into a file or
  // pipe. It has to be set before the first output to stdout.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("== anti-spam page with %d black-list entries (%zu bytes stored), %d rounds\n", entries, text.size(),
              rounds);
  std::vector<double> opens, saveStored, opensBytes;
  for (int r = 0; r < rounds; ++r) {
    // ClickEntry passes over the selected entry, so from the second round on another page has to
    // be opened first. The wait for its text makes sure that it really replaced the anti-spam
    // page.
    if (r > 0) {
      ClickEntry(c, "Statistics");
      if (!c.waitFor([&] { return !Shown(c, "text", "Infected objects").empty(); }, 30s)) return 1;
    }
    // The client's count is a running total, so the bytes of one opening are the difference around
    // it.
    const std::uint64_t b0 = c.bytesReceived();
    const auto t0 = Clock::now();
    if (!open()) {
      std::cerr << "page not shown\n";
      return 1;
    }
    opens.push_back(Ms(Clock::now() - t0));
    opensBytes.push_back(double(c.bytesReceived() - b0));
  }
  const Sample opened = Take(pid, &store);
  for (int r = 0; r < rounds; ++r) {
    auto edits = All(c, "lineedit");
    auto adds = All(c, "button", "Add");
    auto lists = All(c, "selectionbox");
    // The new entry goes into the third visible line edit, so at least three must be there before
    // edits[2] is used.
    if (edits.size() < 3 || adds.empty() || lists.empty()) {
      std::cerr << "page widgets not found\n";
      return 1;
    }
    const std::size_t had = Items(c, lists[0]);
    // The round number makes each entry new, so the search in the store cannot be satisfied by an
    // entry from an earlier round.
    const std::string entry = "added" + std::to_string(r) + "@example.com";
    c.type(edits[2], entry);
    c.click(adds[0]);
    // The entry must have reached the list on the page before Save is clicked, and this wait also
    // keeps the adding out of the measured time.
    if (!c.waitFor([&] { return Items(c, lists[0]) == had + 1; }, 30s)) return 1;
    const auto t0 = Clock::now();
    c.click(Shown(c, "button", "Save"));
    // The store is read over a separate connection, so the time ends when the new list can be read
    // back and includes that reading.
    if (!testkit::WaitFor([&] { return rc.Value(kList).find(entry) != std::string::npos; }, 30s, 1ms)) {
      std::cerr << "save not stored\n";
      return 1;
    }
    saveStored.push_back(Ms(Clock::now() - t0));
  }

  std::vector<double> gets, sets;
  const std::string stored = rc.Value(kList);
  testkit::StoreConsole bare;
  // Connects as the user of the web session, so both sides of the comparison work under the same
  // account.
  if (bare.Connect(store.Remote(), "zero", "pw-zero") != 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    QVN::MS::Value* v = nullptr;
    if (bare.sync()->GetValue(kList.c_str(), &v) != 0 || !v) return 1;
    const char* s = nullptr;
    v->GetString(&s);
    // The text is copied before the value is released, and the copy is part of the measured read.
    // Writing the same text back leaves the list's content as it was.
    const std::string copy = s ? s : "";
    v->Release();
    gets.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    if (bare.sync()->SetStringValue(kList.c_str(), copy.c_str(), 0) != 0) return 1;
    sets.push_back(Ms(Clock::now() - t0));
  }
  std::printf("open: %.0f ms (update %.0f bytes), direct GetValue %.2f ms: %.0fx\n", Median(opens),
              Median(opensBytes), Median(gets), Median(opens) / Median(gets));
  std::printf("save: stored after %.0f ms (the store read back every 1 ms); direct SetStringValue %.2f ms: %.0fx\n",
              Median(saveStored), Median(sets), Median(saveStored) / Median(sets));
  std::printf("stored list after the saves: %zu bytes\n", stored.size());
  std::printf("webconsole before the session: %s\nwith the page open:           %s\nsession: %+ld kB RSS\n",
              Show(before).c_str(), Show(opened).c_str(), opened.rssKb - before.rssKb);
  return 0;
}
