// The live trace filter and table on their own (no session: rows are built directly).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "explorer/traces.h"

using QVN::WC::TraceFilterImpl;
using QVN::WC::TraceRecord;
using QVN::WC::TracesView;

namespace {

TraceRecord Rec(std::int32_t level, const std::string& instance, const std::string& text, std::int64_t time = 0) {
  TraceRecord r;
  r.level = level;
  r.instance = instance;
  r.text = text;
  r.time = time;
  return r;
}

// The texts of a row's cells (the text cell's shown text), top row first.
std::vector<std::string> Row(TracesView& v, int index) {
  auto* body = static_cast<Wt::WContainerWidget*>(v.widget(1));
  auto* row = static_cast<Wt::WContainerWidget*>(body->widget(index));
  std::vector<std::string> out;
  for (int c = 0; c < row->count(); ++c) {
    Wt::WWidget* w = row->widget(c);
    if (auto* t = dynamic_cast<Wt::WText*>(w)) out.push_back(t->text().toUTF8());
    else if (auto* box = dynamic_cast<Wt::WContainerWidget*>(w))
      out.push_back(static_cast<Wt::WText*>(box->widget(0))->text().toUTF8());
    else if (auto* img = dynamic_cast<Wt::WImage*>(w)) out.push_back("icon:" + img->imageRef());
  }
  return out;
}

}  // namespace

TEST(TraceFilter, ListsAndTheirOrder) {
  TraceFilterImpl f;
  EXPECT_TRUE(f.Match("h", Rec(3, "any", "text")));
  f.AddLevel(0);
  f.AddInstance("App_1.0");
  EXPECT_TRUE(f.Match("h", Rec(0, "App_1.0", "x")));
  EXPECT_FALSE(f.Match("h", Rec(1, "App_1.0", "x")));
  EXPECT_FALSE(f.Match("h", Rec(0, "app_1.0", "x")));
  f.AddContent("disk");
  f.AddContent("net");
  f.AddContent("net");
  EXPECT_EQ(f.Contents().size(), 2u);
  EXPECT_TRUE(f.Match("h", Rec(0, "App_1.0", "the network is down")));
  EXPECT_FALSE(f.Match("h", Rec(0, "App_1.0", "all quiet")));
  f.AddNonContent("down");
  EXPECT_FALSE(f.Match("h", Rec(0, "App_1.0", "the network is down")));
  f.Levels().clear();
  f.Instances().clear();
  f.Contents().clear();
  f.NonContents().clear();
  EXPECT_TRUE(f.Match("h", Rec(-3, "", "")));
}

TEST(TracesTable, RowsTimesLevelsAndWidths) {
  TraceFilterImpl f;
  TracesView v(&f);
  EXPECT_EQ(v.TextColumnWidth(), 380);
  // 03:00:00 UTC on 2 January 1970 from a host at -5: Thursday 1 January, 22:00:00.
  v.AddTrace(Rec(5, "Inst", "0123456789", 24 * 3600 + 3 * 3600), -5, "hostA");
  auto r = Row(v, 0);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[0], "");  // a level outside the table: no icon, no name
  EXPECT_EQ(r[1], "Thu Jan  1 22:00:00 1970\n");
  EXPECT_EQ(r[2], "hostA");
  EXPECT_EQ(r[3], "Inst");
  EXPECT_EQ(r[4], "");
  EXPECT_EQ(r[5], "0123456789");
  EXPECT_EQ(v.TextColumnWidth(), 70);
  // Before 1970 after the offset: no time, the rest shown; markup stays text.
  v.AddTrace(Rec(2, "Inst", "<b>" + std::string(93, 'x') + "</b>", 3600), -5, "hostA");
  r = Row(v, 0);
  EXPECT_EQ(r[1], "");
  EXPECT_EQ(r[4], "Information");
  EXPECT_EQ(r[5], "<b>" + std::string(93, 'x') + "</b>");
  EXPECT_EQ(r[0].compare(0, 5, "icon:"), 0) << r[0];
  EXPECT_EQ(v.TextColumnWidth(), 700);
  // Two-byte letters count two each.
  v.AddTrace(Rec(0, "Inst", "\xC3\xBC"), 0, "hostA");
  EXPECT_EQ(v.TextColumnWidth(), 700);
  // Rejected records add nothing.
  f.AddLevel(1);
  v.AddTrace(Rec(0, "Inst", "rejected"), 0, "hostA");
  EXPECT_EQ(v.RowCount(), 3);
  f.Levels().clear();
  // 100 rows at most, the newest on top.
  for (int i = 0; i < 105; ++i) v.AddTrace(Rec(1, "Inst", "r" + std::to_string(i)), 0, "hostA");
  EXPECT_EQ(v.RowCount(), 100);
  EXPECT_EQ(Row(v, 0)[5], "r104");
  EXPECT_EQ(Row(v, 99)[5], "r5");
  // A double click on a text shows it in a read-only field; leaving the field shows the text.
  auto* body = static_cast<Wt::WContainerWidget*>(v.widget(1));
  auto* cell = static_cast<Wt::WContainerWidget*>(static_cast<Wt::WContainerWidget*>(body->widget(0))->widget(5));
  auto* shown = static_cast<Wt::WText*>(cell->widget(0));
  auto* field = static_cast<Wt::WLineEdit*>(cell->widget(1));
  EXPECT_TRUE(field->isHidden());
  EXPECT_TRUE(field->isReadOnly());
  shown->doubleClicked().emit(Wt::WMouseEvent());
  EXPECT_FALSE(field->isHidden());
  EXPECT_TRUE(shown->isHidden());
  EXPECT_EQ(field->text().toUTF8(), "r104");
  field->blurred().emit();
  EXPECT_TRUE(field->isHidden());
  EXPECT_FALSE(shown->isHidden());
  v.Clear();
  EXPECT_EQ(v.RowCount(), 0);
  EXPECT_EQ(v.TextColumnWidth(), 700);
}

TEST(TracesTable, ABatchKeepsTheNewestThatPass) {
  TraceFilterImpl f;
  f.AddNonContent("skip");
  TracesView v(&f);
  std::vector<QVN::WC::TraceItem> items;
  for (int i = 0; i < 300; ++i) {
    QVN::WC::TraceItem it;
    it.record = Rec(1, "Inst", (i % 2 ? "skip " : "keep ") + std::to_string(i));
    it.host = "h";
    items.push_back(it);
  }
  std::vector<const QVN::WC::TraceItem*> batch;
  for (auto& i : items) batch.push_back(&i);
  v.AddTraces(batch);
  EXPECT_EQ(v.RowCount(), 100);
  EXPECT_EQ(Row(v, 0)[5], "keep 298");
  EXPECT_EQ(Row(v, 99)[5], "keep 100");
}

TEST(TraceFeedTest, WithoutASessionRecordsAreDroppedNotKept) {
  TracesView v(nullptr);
  auto feed = std::make_shared<QVN::WC::TraceFeed>(&v, 10);
  std::vector<QVN::WC::TraceItem> items(25);
  feed->Push(items);
  EXPECT_EQ(feed->dropped(), 25u);
  EXPECT_EQ(v.RowCount(), 0);
}

TEST(LoadTraceTimes, EnteredHostTimeLessTheOffsetAndDates) {
  using QVN::WC::LoadTraceDialog;
  // 2 January 1970 03:00:00 entered on a host at +3 is 00:00:00 UTC that day.
  EXPECT_EQ(LoadTraceDialog::FilterTime(Wt::WDate(1970, 1, 2), "3", "0", "0", 3), 86400u);
  EXPECT_EQ(LoadTraceDialog::FilterTime(Wt::WDate(1970, 1, 2), "3", "0", "0", -5), 86400u + 8 * 3600);
  EXPECT_EQ(LoadTraceDialog::FilterTime(Wt::WDate(1970, 1, 2), "x", "", "7", 0), 86407u);  // no number: 0
  EXPECT_EQ(LoadTraceDialog::FilterTime(Wt::WDate(), "1", "2", "3", 0), 0u);
  EXPECT_EQ(LoadTraceDialog::FilterTime(Wt::WDate(1970, 1, 1), "0", "0", "0", 3), 0u);  // not before 1970
  // Dates of the pickers' format.
  EXPECT_EQ(Wt::WDate::fromString("05.03.2024", "dd.MM.yyyy"), Wt::WDate(2024, 3, 5));
  EXPECT_FALSE(Wt::WDate::fromString("31.02.2024", "dd.MM.yyyy").isValid());
  EXPECT_FALSE(Wt::WDate::fromString("5.3.2024", "dd.MM.yyyy").isValid());
  EXPECT_FALSE(Wt::WDate::fromString("05.03.2024x", "dd.MM.yyyy").isValid());
  EXPECT_EQ(Wt::WDate(2024, 2, 29).toString("dd.MM.yyyy").toUTF8(), "29.02.2024");
  EXPECT_EQ(Wt::WDate(1970, 1, 1).dayOfWeek(), 4);
  EXPECT_EQ(Wt::WDate(2024, 1, 31).addMonths(1), Wt::WDate(2024, 2, 29));
  EXPECT_EQ(Wt::WDate::fromDays(Wt::WDate(2000, 3, 1).toDays() - 1), Wt::WDate(2000, 2, 29));
}

// Store-client threads flood a session's feed while it drains, then the session ends
// under the flood: no wait on the session, the table bounded, nothing left behind.
#include <Wt/WServer.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "testkit/testkit.h"
#include "wttest/client.h"

namespace {
std::atomic<QVN::WC::TraceFeed*> g_feed{nullptr};
std::shared_ptr<QVN::WC::TraceFeed> g_keep;
std::mutex g_keepMutex;

class FeedApp : public Wt::WApplication {
 public:
  explicit FeedApp(const Wt::WEnvironment& env) : Wt::WApplication(env) {
    view = new TracesView(&filter, root());
    auto* bind = new Wt::WPushButton("Bind", root());
    bind->clicked().connect(this, [this]() {
      auto f = std::make_shared<QVN::WC::TraceFeed>(view, 500);
      f->Bind(sessionId());
      std::lock_guard<std::mutex> g(g_keepMutex);
      g_keep = f;
      g_feed = f.get();
    });
  }
  TraceFilterImpl filter;
  TracesView* view;
};
}  // namespace

TEST(TraceFeedTest, FloodFromManyThreadsWhileTheSessionDrainsAndEnds) {
  testkit::TempRoot root;
  const std::string cert = wttest::makeCertificate(root.path());
  ::mkdir((root.path() + "/docroot").c_str(), 0700);
  std::vector<std::string> args = {"", "--docroot", root.path() + "/docroot", "--https-address", "127.0.0.1",
                                   "--https-port", "0", "--ssl-certificate", cert, "--ssl-private-key", cert};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  Wt::WServer server;
  server.setServerConfiguration(static_cast<int>(argv.size()), argv.data());
  server.addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) { return new FeedApp(env); }, "/feed");
  ASSERT_TRUE(server.start());
  wttest::Client c;
  ASSERT_TRUE(c.open(server.httpPort(), "/feed"));
  c.click(c.find("button", "Bind"));
  ASSERT_TRUE(testkit::WaitFor([] { return g_feed.load() != nullptr; }));
  std::shared_ptr<QVN::WC::TraceFeed> feed;
  {
    std::lock_guard<std::mutex> g(g_keepMutex);
    feed = g_keep;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t)
    pushers.emplace_back([&, t]() {
      for (int i = 0; !stop; ++i) {
        std::vector<QVN::WC::TraceItem> items(10);
        for (auto& it : items) {
          it.record.text = "t" + std::to_string(t) + " " + std::to_string(i);
          it.host = "h";
        }
        feed->Push(std::move(items));
      }
    });
  // Rows arrive, at most 100.
  auto rows = [&]() {
    for (auto& n : c.all("container"))
      if (n.props.value("cls", "") == "wc-traces-body") return n.kids.size();
    return size_t(0);
  };
  EXPECT_TRUE(c.waitFor([&] { return rows() == 100; }, std::chrono::seconds(20)));
  // The session ends while the flood goes on; later records are dropped.
  c.click(c.find("button", "Bind"));  // a second feed replaces the first: harmless
  c.close();
  server.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t before = feed->dropped();
  // The pushers go on and their records are dropped (on a loaded machine they may not run
  // for a while: the growth is waited for).
  EXPECT_TRUE(testkit::WaitFor([&] { return feed->dropped() > before; }, std::chrono::seconds(30)))
      << before << " " << feed->dropped();
  stop = true;
  for (auto& p : pushers) p.join();
  std::lock_guard<std::mutex> g(g_keepMutex);
  g_keep.reset();
}
