// The quarantine client in process: names, additional data, errors and the
// shared copies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "quarantineclient/engine_quarantine.h"
#include "quarantineclient/quarantiner.h"
#include "qvn/local_time.h"

namespace {

using QVN::CQuarantiner;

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

// Parts are joined by byte 1, placed before a new part when the block already holds something.
TEST(AdditionalData, Appending) {
  std::string d;
  CQuarantiner::PrepareAdditionalData(d, std::string("x"));
  EXPECT_EQ("x", d);
  CQuarantiner::PrepareAdditionalData(d, std::string("y"));
  EXPECT_EQ("x\x01y", d);
  // An empty part still gets its separator when the block is not empty, so the block ends in byte
  // 1.
  CQuarantiner::PrepareAdditionalData(d, std::string());
  EXPECT_EQ(std::string("x\x01y\x01"), d);

  std::string w;
  CQuarantiner::PrepareAdditionalData(w, std::u16string(u"a\u00e9\u4e2dz"));
  // The two characters outside ASCII each become one question mark, so the length stays four.
  EXPECT_EQ("a??z", w);

  std::string e;
  CQuarantiner::PrepareAdditionalData(e, std::string());
  EXPECT_EQ("", e);
  // The separator depends on the block being non-empty, not on the number of calls. The empty
  // first part therefore leaves no trace, and the result is "k" without a leading byte 1.
  CQuarantiner::PrepareAdditionalData(e, std::string("k"));
  EXPECT_EQ("k", e) << "an empty first part stays empty";

  std::string l;
  CQuarantiner::PrepareAdditionalData(l, std::list<std::string>{"src", "dst", "pop3"});
  // The literals are split because "d" is a hex digit and would extend the \x01 escape.
  EXPECT_EQ("src\x01" "dst\x01" "pop3", l);
}

// Two codes, 0xE14A0006 and 0xE14A000A, share one text, and codes without a text of their own, 0
// among them, give "Unknown error".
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
    // The same exception is thrown twice, as callers may catch it by either type; code and text
    // must agree both ways.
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

// Result 0 is success even with status 1722 beside it. Result -1 hands over to the status, and
// with status 0 it becomes 0xFFFFFFFF, so a failure never turns into 0. Other results pass through
// with their bits unchanged.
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
  // Success has to be put into the accepted set explicitly; until then even code 0 raises.
  EXPECT_THROW(e.Check(0), QVN::CQuarantinerEx) << "an empty accepted set raises for every code";
  e.Accepted().insert(0);
  EXPECT_NO_THROW(e.Check(0));
  try {
    e.Check(2);
    FAIL();
  } catch (const QVN::CCommonEx& x) {
    // The exception carries the code that was checked, 2, and not the 5 its source was built with.
    EXPECT_EQ(2u, x.Code());
    EXPECT_STREQ("File not found!", x.Text());
  }
  QVN::CQuarantinerExImpl copy(e);
  EXPECT_EQ(e.Code(), copy.Code());
  EXPECT_STREQ(e.Text(), copy.Text());
  EXPECT_NO_THROW(copy.Check(0)) << "the accepted codes are copied";
}

// The zone sign counts westward: "XXX+5" turns 22:13:20 into 17:13:20, and "XXX-3" moves midnight
// to 03:00. The half hour of "XXX-5:30" is dropped.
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
  // The value is copied because setenv in the loop may invalidate the pointer from getenv.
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

// --- copies -----------------------------------------------------------------------

TEST(Quarantiner, CopiesShareOneImplementation) {
  static_assert(sizeof(CQuarantiner) == 2 * sizeof(void*), "the vtable pointer and one pointer");
  CQuarantiner a;
  a.SetApplication(static_cast<VexlorScan_app_t_>(7));
  CQuarantiner b(a);
  b.SetApplication(static_cast<VexlorScan_app_t_>(9));
  // The change made through b is visible through a, since a copy refers to the same
  // implementation.
  EXPECT_EQ(9u, a.Application());
  {
    CQuarantiner c;
    c = b;
    EXPECT_EQ(9u, c.Application());
    // Self-assignment must not release the shared implementation; c then goes out of scope while a
    // and b still use it.
    c = c;
  }
  std::vector<std::thread> threads;
  // Eight threads make 2000 rounds each of copying, assigning and destroying. A lost update of the
  // sharing count could free the implementation early, while a and b still need it for the check
  // after the join.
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
  // Repeated calls return the same pointer, and its application is 0 because nothing here has set
  // one.
  EXPECT_EQ(GetQuarantiner(), GetQuarantiner());
  EXPECT_EQ(0u, GetQuarantiner()->Application());
}

}  // namespace
