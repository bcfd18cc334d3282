// The engine quarantine client in process: the decoding of delivered blocks and
// the per-thread slot of the callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/qr_client.h"

namespace {

using vexlor::qr_item_t;
using vexlor::qr_record_writer_t;

// --- delivered blocks -----------------------------------------------------------

qr_item_t Item(const std::string& id, uint32_t app, const std::string& data, uint64_t time = 1700000000) {
  qr_item_t i;
  // At most 64 characters are copied, so a longer identifier is cut here instead of running past
  // the field.
  std::memcpy(i.id, id.data(), std::min<size_t>(id.size(), 64));
  i.data = data;
  i.numbers[3] = time;
  i.numbers[4] = 42;
  i.application = app;
  return i;
}

// Keeps what deliver decodes, in order of arrival. With stop_after at -1 the count never matches
// and each entry is answered with 0, to go on.
struct Recorder : vexlor::qr_client_t {
  Recorder() : qr_client_t(1000) {}
  std::vector<std::string> items, strings;
  int32_t stop_after = -1;
  int32_t on_item(const qr_item_t& item) override {
    items.push_back(item.identifier());
    // The entry is stored before the count is compared, so stop_after = 2 still records the second
    // entry and then stops.
    return static_cast<int32_t>(items.size()) == stop_after ? 1 : 0;
  }
  int32_t on_string(const char* s) override {
    strings.push_back(s);
    return 0;
  }
};

TEST(Deliver, Table) {
  auto two_and_end = [] {
    qr_record_writer_t w;
    w.item(Item("aaaa", 7, "a.exe\x01v\x01s")).item(Item("bbbb", 7, "b.exe")).end(0);
    return w.bytes();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int32_t delivered;   // deliver's answer: 0 goes on
    size_t items;
    bool end_seen;
    int32_t status;
  };
  std::vector<Case> cases;
  cases.push_back({"two entries and an end record", two_and_end(), 1, 2, true, 0});
  {
    auto b = two_and_end();
    // Taking 20 bytes off reaches past the end record into the second entry. The first entry is
    // still delivered, and running out of bytes counts as an end with status 1223.
    b.resize(b.size() - 20);  // the second record cut
    cases.push_back({"cut mid-record", b, 1, 1, true, 1223});
  }
  {
    qr_record_writer_t w;
    w.item(Item("aaaa", 7, "x"));
    w.u32(vexlor::kQrRecordItem).text(std::string(64, 'b'));  // a 64-byte identifier field
    // The zero padding leaves plenty of bytes after the identifier, so the stop comes from its
    // length. A shortage of bytes would have set end_seen and 1223, as in the cut block.
    w.bytes().resize(w.bytes().size() + 200, 0);
    cases.push_back({"64-byte identifier stops", w.bytes(), 1, 1, false, 0});
  }
  {
    qr_record_writer_t w;
    // Both 77 and 1234 are read as kinds and passed over, which puts the decoder exactly on the
    // entry that follows.
    w.u32(77).u32(1234).item(Item("cccc", 7, "c")).end(5);
    cases.push_back({"unknown kinds skipped 4 bytes at a time", w.bytes(), 1, 1, true, 5});
  }
  {
    qr_record_writer_t w;
    w.item(Item("dddd", 7, "d")).u32(vexlor::kQrRecordParam).u32(1).u32(1).text(std::string("v"));
    w.item(Item("eeee", 7, "e"));
    cases.push_back({"0xFFFE ends it (nothing bound)", w.bytes(), 1, 1, false, 0});
  }
  {
    qr_record_writer_t w;
    // Here the block is used up between two records, so the answer is 0: more may come.
    w.u32(vexlor::kQrRecordString).text(std::string("hello")).item(Item("ffff", 7, "f"));
    cases.push_back({"strings and entries, no end yet", w.bytes(), 0, 1, false, 0});
  }
  {
    std::vector<uint8_t> b{1, 0};
    cases.push_back({"two bytes", b, 1, 0, true, 1223});
  }
  {
    qr_record_writer_t w;
    // Added to a 32-bit offset this length would wrap round to a small number, so the decoder has
    // to compare it with what is left of the block.
    w.u32(vexlor::kQrRecordItem).u32(0xFFFFFFF0u);  // a length far beyond the block
    cases.push_back({"huge length", w.bytes(), 1, 0, true, 1223});
  }
  for (auto& c : cases) {
    Recorder r;
    // With no parameter bound, the 0xFFFE row has nothing to store its value in.
    r.target().bindings().clear();
    int32_t got = r.target().deliver(c.block.data(), static_cast<uint32_t>(c.block.size()));
    EXPECT_EQ(c.delivered != 0, got != 0) << c.name;
    EXPECT_EQ(c.items, r.items.size()) << c.name;
    EXPECT_EQ(c.end_seen, r.target().end_seen()) << c.name;
    // The status means something only once an end was seen; in the other rows the 0 is a filler.
    if (c.end_seen) {
      EXPECT_EQ(c.status, r.target().bindings().result()) << c.name;
    }
  }
}

TEST(Deliver, StopsWhenTheHandlerSaysSo) {
  qr_record_writer_t w;
  w.item(Item("aaaa", 7, "a")).item(Item("bbbb", 7, "b")).item(Item("cccc", 7, "c")).end(0);
  Recorder r;
  r.stop_after = 2;
  EXPECT_NE(0, r.target().deliver(w.bytes().data(), static_cast<uint32_t>(w.bytes().size())));
  EXPECT_EQ(2u, r.items.size());
  EXPECT_FALSE(r.target().end_seen());
}

// --- the per-thread slot --------------------------------------------------------

struct SlotClient : vexlor::if_quarantine_cb_t {
  int strings = 0, items = 0, wstrings = 0, statuses = 0;
  // The comma operator counts the call first and then answers 0.
  int32_t on_string(const char*) override { return ++strings, 0; }
  int32_t on_item(const qr_item_t&) override { return ++items, 0; }
  int32_t on_wstring(const char16_t*, uint64_t) override { return ++wstrings, 0; }
  // 7 is neither the 0 of a handler that goes on nor the 1 of an empty slot, so getting it back
  // proves that the handler's own answer is passed through.
  int32_t on_item_status(const qr_item_t&, uint32_t) override { return ++statuses, 7; }
};

TEST(CallbackEntry, PerThreadSlot) {
  namespace e = vexlor::qr_callback_entry;
  qr_item_t item;
  EXPECT_EQ(1, e::on_string("x")) << "no client on this thread";
  EXPECT_EQ(1, e::on_item(&item));
  std::vector<std::thread> threads;
  // All eight clients exist before the first thread starts, so the references the threads hold
  // stay valid.
  std::vector<SlotClient> clients(8);
  for (auto& c : clients) {
    threads.emplace_back([&c, &item] {
      // exchange puts this thread's client in the slot and returns what was there, to be put back
      // at the end.
      auto* old = e::exchange(&c);
      for (int i = 0; i < 1000; ++i) {
        e::on_string("s");
        e::on_item(&item);
        e::on_wstring(u"w", 1);
        // A wrong answer leaves the loop early and shows up below as counts short of 1000.
        if (e::on_item_status(&item, 3) != 7) break;
      }
      e::exchange(old);
      EXPECT_EQ(1, e::on_string("after"));
    });
  }
  // The counters are plain integers, so they are read only after the threads have ended.
  for (auto& t : threads) t.join();
  for (auto& c : clients) {
    EXPECT_EQ(1000, c.strings);
    EXPECT_EQ(1000, c.items);
    EXPECT_EQ(1000, c.wstrings);
    EXPECT_EQ(1000, c.statuses);
  }
  // The main thread never set a slot, and the other threads' exchanges must not have filled it.
  EXPECT_EQ(nullptr, e::current());
}

}  // namespace
