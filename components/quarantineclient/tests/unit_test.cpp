// The quarantine client in process: names, additional data, errors, the
// decoding of delivered blocks, the per-thread slot and the shared copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "quarantineclient/qr_client.h"
#include "quarantineclient/quarantiner.h"
#include "qvn/local_time.h"

namespace {

using QVN::CQuarantiner;
using vexlor::qr_item_t;
using vexlor::qr_record_writer_t;

TEST(StoredName, Table) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"C:\\dir\\file.exe", u"file.exe"}, {u"a/b:c", u"c"},           {u"...hidden", u"hidden"},
      {u"dir\\", u"No Filename"},           {u"...", u"No Filename"},  {u"", u"No Filename"},
      {u"x*y?z\"w<v>u|t", u"t"},            {u"C:\\t\\a.exe", u"a.exe"}, {u"plain.txt", u"plain.txt"},
      {u"a.b.c", u"a.b.c"},
  };
  for (auto& c : cases) EXPECT_EQ(c.out, CQuarantiner::StoredName(c.in)) << CQuarantiner::Narrow(c.in);
}

TEST(AdditionalData, Appending) {
  std::string d;
  CQuarantiner::PrepareAdditionalData(d, std::string("x"));
  EXPECT_EQ("x", d);
  CQuarantiner::PrepareAdditionalData(d, std::string("y"));
  EXPECT_EQ("x\x01y", d);
  CQuarantiner::PrepareAdditionalData(d, std::string());
  EXPECT_EQ(std::string("x\x01y\x01"), d);

  std::string w;
  CQuarantiner::PrepareAdditionalData(w, std::u16string(u"a\u00e9\u4e2dz"));
  EXPECT_EQ("a??z", w);

  std::string e;
  CQuarantiner::PrepareAdditionalData(e, std::string());
  EXPECT_EQ("", e);
  CQuarantiner::PrepareAdditionalData(e, std::string("k"));
  EXPECT_EQ("k", e) << "an empty first part stays empty";

  std::string l;
  CQuarantiner::PrepareAdditionalData(l, std::list<std::string>{"src", "dst", "pop3"});
  EXPECT_EQ("src\x01" "dst\x01" "pop3", l);
}

TEST(Errors, TextsAndCatching) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0xE14A0001u, "QR_ERROR_BAD_RESTORE_FILE_NAME"}, {0xE14A0002u, "QR_ERROR_GET_ENGINE"},
      {0xE14A0003u, "QR_ERROR_VOLUME_NOT_WRITABLE"},   {0xE14A0004u, "QR_ERROR_FILE_TO_RESTORE_EXIST"},
      {0xE14A0005u, "QR_ERROR_WRONG_VERSION"},         {0xE14A0006u, "QR_ERROR_NO_FREE_SPACE"},
      {0xE14A0007u, "QR_ERROR_FILE_INFECTED"},         {0xE14A0008u, "QR_ERROR_UNSUPPORTED_VOLUME"},
      {0xE14A0009u, "QR_ERROR_SIZER_ERROR"},           {0xE14A000Au, "QR_ERROR_NO_FREE_SPACE"},
      {2, "File not found!"},                          {5, "Access is denied!"},
      {32, "The process cannot access the file because it is being used by another process!"},
      {1722, "Unknown error"},                         {0xE14A000Bu, "Unknown error"},
      {0xFFFFFFFFu, "Unknown error"},                  {0, "Unknown error"},
  };
  for (auto& c : cases) {
    try {
      throw QVN::CQuarantinerExImpl(c.code);
    } catch (const QVN::CQuarantinerEx& e) {
      EXPECT_EQ(c.code, e.Code());
      EXPECT_STREQ(c.text, e.Text());
    }
    try {
      throw QVN::CQuarantinerExImpl(c.code);
    } catch (const QVN::CCommonEx& e) {
      EXPECT_EQ(c.code, e.Code());
      EXPECT_STREQ(c.text, e.Text());
      EXPECT_EQ(std::string(c.text), e.GetErrorText());
    }
  }
}

TEST(Errors, ResultCodes) {
  struct Case {
    int32_t result;
    RPC_STATUS status;
    uint32_t code;
  } cases[] = {{0, 0, 0}, {0, 1722, 0}, {-1, 1722, 1722}, {-1, 5, 5}, {-1, 0, 0xFFFFFFFFu},
               {2, 0, 2}, {static_cast<int32_t>(0xE14A0004u), 0, 0xE14A0004u}};
  for (auto& c : cases) EXPECT_EQ(c.code, QVN::QuarantineResultCode(c.result, c.status)) << c.result << " " << c.status;
  EXPECT_STREQ("Unknown error", QVN::CQuarantinerExImpl(QVN::QuarantineResultCode(-1, 0)).Text());
}

TEST(Errors, CheckAndCopies) {
  QVN::CQuarantinerExImpl e(5u);
  EXPECT_THROW(e.Check(0), QVN::CQuarantinerEx) << "an empty accepted set raises for every code";
  e.Accepted().insert(0);
  EXPECT_NO_THROW(e.Check(0));
  try {
    e.Check(2);
    FAIL();
  } catch (const QVN::CCommonEx& x) {
    EXPECT_EQ(2u, x.Code());
    EXPECT_STREQ("File not found!", x.Text());
  }
  QVN::CQuarantinerExImpl copy(e);
  EXPECT_EQ(e.Code(), copy.Code());
  EXPECT_STREQ(e.Text(), copy.Text());
  EXPECT_NO_THROW(copy.Check(0)) << "the accepted codes are copied";
}

TEST(LocalTime, FixedZones) {
  struct Case {
    const char* tz;
    uint64_t t;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "01.01.1970 00:00:00"},
      {"UTC0", 1700000000, "14.11.2023 22:13:20"},
      {"XXX-3", 0, "01.01.1970 03:00:00"},
      {"XXX+5", 1700000000, "14.11.2023 17:13:20"},
      {"XXX-5:30", 0, "01.01.1970 05:00:00"},  // whole hours only
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(c.text, QVN::LocalTimeText(c.t)) << c.tz;
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// --- delivered blocks -----------------------------------------------------------

qr_item_t Item(const std::string& id, uint32_t app, const std::string& data, uint64_t time = 1700000000) {
  qr_item_t i;
  std::memcpy(i.id, id.data(), std::min<size_t>(id.size(), 64));
  i.data = data;
  i.numbers[3] = time;
  i.numbers[4] = 42;
  i.application = app;
  return i;
}

struct Recorder : QVN::CQuarantineClient {
  Recorder() : CQuarantineClient(1000) {}
  std::vector<std::string> items, strings;
  int32_t stop_after = -1;
  int32_t on_item(const qr_item_t& item) override {
    items.push_back(item.identifier());
    CQuarantineClient::on_item(item);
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
    b.resize(b.size() - 20);  // the second record cut
    cases.push_back({"cut mid-record", b, 1, 1, true, 1223});
  }
  {
    qr_record_writer_t w;
    w.item(Item("aaaa", 7, "x"));
    w.u32(vexlor::kQrRecordItem).text(std::string(64, 'b'));  // a 64-byte identifier field
    w.bytes().resize(w.bytes().size() + 200, 0);
    cases.push_back({"64-byte identifier stops", w.bytes(), 1, 1, false, 0});
  }
  {
    qr_record_writer_t w;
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
    w.u32(vexlor::kQrRecordString).text(std::string("hello")).item(Item("ffff", 7, "f"));
    cases.push_back({"strings and entries, no end yet", w.bytes(), 0, 1, false, 0});
  }
  {
    std::vector<uint8_t> b{1, 0};
    cases.push_back({"two bytes", b, 1, 0, true, 1223});
  }
  {
    qr_record_writer_t w;
    w.u32(vexlor::kQrRecordItem).u32(0xFFFFFFF0u);  // a length far beyond the block
    cases.push_back({"huge length", w.bytes(), 1, 0, true, 1223});
  }
  for (auto& c : cases) {
    Recorder r;
    r.set_application(7);
    r.target().bindings().clear();
    int32_t got = r.target().deliver(c.block.data(), static_cast<uint32_t>(c.block.size()));
    EXPECT_EQ(c.delivered != 0, got != 0) << c.name;
    EXPECT_EQ(c.items, r.items.size()) << c.name;
    EXPECT_EQ(c.end_seen, r.target().end_seen()) << c.name;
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
  int32_t on_string(const char*) override { return ++strings, 0; }
  int32_t on_item(const qr_item_t&) override { return ++items, 0; }
  int32_t on_wstring(const char16_t*, uint64_t) override { return ++wstrings, 0; }
  int32_t on_item_status(const qr_item_t&, uint32_t) override { return ++statuses, 7; }
};

TEST(CallbackEntry, PerThreadSlot) {
  namespace e = vexlor::qr_callback_entry;
  qr_item_t item;
  EXPECT_EQ(1, e::on_string("x")) << "no client on this thread";
  EXPECT_EQ(1, e::on_item(&item));
  std::vector<std::thread> threads;
  std::vector<SlotClient> clients(8);
  for (auto& c : clients) {
    threads.emplace_back([&c, &item] {
      auto* old = e::exchange(&c);
      for (int i = 0; i < 1000; ++i) {
        e::on_string("s");
        e::on_item(&item);
        e::on_wstring(u"w", 1);
        if (e::on_item_status(&item, 3) != 7) break;
      }
      e::exchange(old);
      EXPECT_EQ(1, e::on_string("after"));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& c : clients) {
    EXPECT_EQ(1000, c.strings);
    EXPECT_EQ(1000, c.items);
    EXPECT_EQ(1000, c.wstrings);
    EXPECT_EQ(1000, c.statuses);
  }
  EXPECT_EQ(nullptr, e::current());
}

// --- copies -----------------------------------------------------------------------

TEST(Quarantiner, CopiesShareOneImplementation) {
  static_assert(sizeof(CQuarantiner) == 2 * sizeof(void*), "the vtable pointer and one pointer");
  CQuarantiner a;
  a.SetApplication(static_cast<VexlorScan_app_t_>(7));
  CQuarantiner b(a);
  b.SetApplication(static_cast<VexlorScan_app_t_>(9));
  EXPECT_EQ(9u, a.Application());
  {
    CQuarantiner c;
    c = b;
    EXPECT_EQ(9u, c.Application());
    c = c;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&a] {
      for (int k = 0; k < 2000; ++k) {
        CQuarantiner x(a);
        CQuarantiner y;
        y = x;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(9u, b.Application());
  EXPECT_EQ(GetQuarantiner(), GetQuarantiner());
  EXPECT_EQ(0u, GetQuarantiner()->Application());
}

}  // namespace
