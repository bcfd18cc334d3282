/*
 * Drives the store against real SQLite files and checks what reaches them: schema, exact values,
 * removals, batches, password records, a full file system and damaged files. Most tests fill a
 * Store, stop it so that its queued changes are written, and then look at the file with Query or a
 * new Store. The two numbers after the file name multiply to the batch period in milliseconds, so
 * 10 and 20 mean 200 ms.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "store_fixture.h"

using namespace QVN::KVD;
using kvdtest::Query;
using kvdtest::Store;

namespace {

class KvdDataBaseTest : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  // Has to follow root, because members are initialised in the order of their declaration.
  std::string file = root / "kvddb";
};

TEST_F(KvdDataBaseTest, EmptyFileGivesTheRootAndTheSchema) {
  {
    Store s(file);
    ASSERT_EQ(s.Start(), 0u);
    EXPECT_EQ(s.core->GetRootGroup()->GetId(), 1u);
    EXPECT_EQ(s.Stop(), 0u);
  }
  // Query joins the columns with bars: id 1, parent 0, type 1, an empty name between two bars, and
  // value id 0 since a group has no value.
  EXPECT_EQ(Query(file, "SELECT mainid, mainparentid, mainetype, mainname, mainvalueid FROM maintable;"),
            std::vector<std::string>{"1|0|1||0"});
  // SQLite keeps the text of each CREATE TABLE statement, so a changed type, column order or
  // spacing fails this comparison. The list is alphabetical to fit the ORDER BY below.
  std::vector<std::string> expected = {
      "CREATE TABLE bintable(bintableid UNSIGNED BIGINT PRIMARY KEY ASC, bintablebin BLOB)",
      "CREATE TABLE maintable(mainid UNSIGNED BIGINT PRIMARY KEY ASC, mainparentid UNSIGNED BIGINT, mainetype "
      "TINYINT, mainname CHAR(255), mainvalueid UNSIGNED BIGINT)",
      "CREATE TABLE passtable(passtableid UNSIGNED BIGINT PRIMARY KEY ASC, passtablebin BLOB)",
      "CREATE TABLE strtable(strtableid UNSIGNED BIGINT PRIMARY KEY ASC, strtablestring TEXT)",
      "CREATE TABLE valuestable(valueid UNSIGNED BIGINT PRIMARY KEY ASC, valueattr UNSIGNED MEDIUMINT, valuedtype "
      "UNSIGNED TINYINT, valueint32 MEDIUMINT, valueuint32 UNSIGNED MEDIUMINT, valueint64 BIGINT, valueuint64 "
      "UNSIGNED BIGINT, valuefloat FLOAT, valuedouble DOUBLE PRECISION, valuebool BOOLEAN, valuetime DATETIME, "
      "valuestringid UNSIGNED BIGINT, valuebinid UNSIGNED BIGINT, valuepassid UNSIGNED BIGINT)",
  };
  EXPECT_EQ(Query(file, "SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name;"), expected);
}

// Every value type, with the values that are easy to lose on the way to the file.
TEST_F(KvdDataBaseTest, RestartKeepsEveryValueExactly) {
  // The quotes, the semicolon and the SQL words would break a statement that had names pasted into
  // it. The slash in the middle makes this two nested groups.
  const std::string quote = "/Q'uo\"te; DROP TABLE maintable;--/Ünïcødé ✓";
  const std::string longText(300000, 'L');
  std::string binary;
  // 7 is odd, so i * 7 cut to a byte runs through all 256 values, zero included, before it
  // repeats.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7));
  // Short decimal text would lose digits of the first value or the tiny denormal one, and infinity
  // and negative zero need care of their own.
  const float fnums[] = {0.1234567f, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::infinity(), -0.0f};
  const double dnums[] = {0.1234567, 1.0 / 3.0, std::numeric_limits<double>::denorm_min(), -1e308,
                          -std::numeric_limits<double>::infinity(), -0.0};
  {
    Store s(file);
    ASSERT_EQ(s.Start(), 0u);
    auto ok = [](std::uint32_t r) { EXPECT_EQ(r, 0u); };
    ok(s.Set("/V/i32", VT_INT32, [](Variable& v) { return v.SetInt32(std::numeric_limits<std::int32_t>::min(), nullptr, 0); }));
    ok(s.Set("/V/u32", VT_UINT32, [](Variable& v) { return v.SetUInt32(4294967295u, nullptr, 0); }));
    ok(s.Set("/V/i64", VT_INT64, [](Variable& v) { return v.SetInt64(std::numeric_limits<std::int64_t>::min(), nullptr, 0); }));
    // SQLite integers are signed 64-bit, so this value and the next lie above the largest one it
    // can hold as a plain positive number.
    ok(s.Set("/V/u64", VT_UINT64, [](Variable& v) { return v.SetUInt64(18446744073709551615ull, nullptr, 0); }));
    ok(s.Set("/V/u64b", VT_UINT64, [](Variable& v) { return v.SetUInt64((1ull << 63) + 12345, nullptr, 0); }));
    for (int i = 0; i < 5; ++i)
      ok(s.Set("/V/f" + std::to_string(i), VT_FLOAT, [&](Variable& v) { return v.SetFloat(fnums[i], nullptr, 0); }));
    ok(s.Set("/V/fnan", VT_FLOAT, [](Variable& v) { return v.SetFloat(std::nanf(""), nullptr, 0); }));
    for (int i = 0; i < 6; ++i)
      ok(s.Set("/V/d" + std::to_string(i), VT_DOUBLE, [&](Variable& v) { return v.SetDouble(dnums[i], nullptr, 0); }));
    ok(s.Set("/V/dnan", VT_DOUBLE, [](Variable& v) { return v.SetDouble(-std::nan(""), nullptr, 0); }));
    // The explicit length keeps the zero in the middle; a plain literal would end there.
    ok(s.Set("/V/str", VT_STRING, [](Variable& v) { return v.SetString(std::string("a\0b", 3), nullptr, 0); }));
    ok(s.Set("/V/long", VT_STRING, [&](Variable& v) { return v.SetString(longText, nullptr, 0); }));
    ok(s.Set("/V/bool", VT_BOOLEAN, [](Variable& v) { return v.SetBoolean(1, nullptr, 0); }));
    ok(s.Set("/V/time", VT_TIME, [](Variable& v) { return v.SetTime(~0ull - 1, nullptr, 0); }));
    ok(s.Set("/V/bin", VT_BINARY, [&](Variable& v) { return v.SetBinary(binary, nullptr, 0); }));
    ok(s.Set("/V/pass", VT_PASSWORD, [](Variable& v) { return v.SetPassword("s3cr3t", nullptr, 0); }));
    // The variable's own name also holds both kinds of quote, so variable names are covered as
    // well as group names.
    ok(s.Set(quote + "/name'\"", VT_INT32, [](Variable& v) { return v.SetInt32(42, nullptr, 0); }));
    ok(s.Set("/V/" + std::string(100000, 'N'), VT_INT32, [](Variable& v) { return v.SetInt32(100000, nullptr, 0); }));
    ok(s.Set("/V/stat", VT_INT32, [](Variable& v) { return v.SetInt32(9, nullptr, 0); }, ATTR_STATISTICS));
    ok(s.Set("/V/attrs", VT_INT32, [](Variable& v) { return v.SetInt32(1, nullptr, 0); }, ATTR_HIDDEN | ATTR_SHARED));
    // Changed values: the last one counts.
    ok(s.Set("/V/i32", VT_INT32, [](Variable& v) { return v.SetInt32(-7, nullptr, 0); }));
    ok(s.Set("/V/str", VT_STRING, [](Variable& v) { return v.SetString(std::string("x\0y\0", 4), nullptr, 0); }));
    ok(s.Set("/V/d1", VT_DOUBLE, [](Variable& v) { return v.SetDouble(2.0 / 3.0, nullptr, 0); }));
    ok(s.Set("/V/u64b", VT_UINT64, [](Variable& v) { return v.SetUInt64(~0ull - 5, nullptr, 0); }));
    EXPECT_EQ(s.Stop(), 0u);
  }
  // The plain password must not be found inside a stored record.
  EXPECT_EQ(Query(file, "SELECT count(*) FROM passtable WHERE instr(passtablebin, 's3cr3t') > 0;"),
            std::vector<std::string>{"0"});
  Store s(file);
  ASSERT_EQ(s.Start(), 0u);
  auto get = [&](const std::string& p) {
    // The ASSERT macros return without a value, so a lambda that returns one has to use EXPECT.
    VariablePtr v = s.Find(p);
    EXPECT_TRUE(v) << p;
    return v;
  };
  std::int32_t i32;
  get("/V/i32")->GetInt32(i32);
  EXPECT_EQ(i32, -7);
  std::uint32_t u32;
  get("/V/u32")->GetUInt32(u32);
  EXPECT_EQ(u32, 4294967295u);
  std::int64_t i64;
  get("/V/i64")->GetInt64(i64);
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  std::uint64_t u64;
  get("/V/u64")->GetUInt64(u64);
  EXPECT_EQ(u64, 18446744073709551615ull);
  get("/V/u64b")->GetUInt64(u64);
  EXPECT_EQ(u64, ~0ull - 5);
  for (int i = 0; i < 5; ++i) {
    float f = 0;
    ASSERT_EQ(get("/V/f" + std::to_string(i))->GetFloat(f), 0u);
    // Compares the bytes, because == would take -0.0 for 0.0 and let a lost sign pass.
    EXPECT_EQ(std::memcmp(&f, &fnums[i], sizeof f), 0) << i << " " << f;
  }
  float fn = 0;
  get("/V/fnan")->GetFloat(fn);
  // NaN is unequal even to itself, so only its being NaN is checked, not its bits.
  EXPECT_TRUE(std::isnan(fn));
  for (int i = 0; i < 6; ++i) {
    // "/V/d1" was set a second time before the stop, so index 1 expects 2/3 and not the value in
    // dnums.
    double d = 0, want = i == 1 ? 2.0 / 3.0 : dnums[i];
    ASSERT_EQ(get("/V/d" + std::to_string(i))->GetDouble(d), 0u);
    EXPECT_EQ(std::memcmp(&d, &want, sizeof d), 0) << i << " " << d;
  }
  double dn = 0;
  get("/V/dnan")->GetDouble(dn);
  EXPECT_TRUE(std::isnan(dn));
  std::string str;
  get("/V/str")->GetString(str);
  EXPECT_EQ(str, std::string("x\0y\0", 4));
  get("/V/long")->GetString(str);
  EXPECT_EQ(str, longText);
  std::uint8_t b = 0;
  get("/V/bool")->GetBoolean(b);
  EXPECT_EQ(b, 1);
  std::uint64_t t;
  get("/V/time")->GetTime(t);
  EXPECT_EQ(t, ~0ull - 1);
  get("/V/bin")->GetBinary(str);
  EXPECT_EQ(str, binary);
  ASSERT_EQ(get("/V/pass")->GetPassword(str), 0u);
  EXPECT_EQ(str, "s3cr3t");
  get(quote + "/name'\"")->GetInt32(i32);
  EXPECT_EQ(i32, 42);
  get("/V/" + std::string(100000, 'N'))->GetInt32(i32);
  EXPECT_EQ(i32, 100000);
  EXPECT_FALSE(s.Find("/V/stat"));  // Statistics variables are never stored
  EXPECT_EQ(get("/V/attrs")->GetAttributes(), static_cast<std::uint32_t>(ATTR_HIDDEN | ATTR_SHARED));
  // New entities continue after the highest stored id.
  std::uint64_t last = s.core->GetLastId();
  // Group V was loaded from the file, so this set creates one entity alone and uses up one id.
  s.Set("/V/new", VT_INT32, [](Variable& v) { return v.SetInt32(1, nullptr, 0); });
  EXPECT_EQ(get("/V/new")->GetId(), last + 1);
  EXPECT_EQ(s.Stop(), 0u);
}

TEST_F(KvdDataBaseTest, RemovalAndStatisticsLeaveNoRows) {
  {
    Store s(file);
    ASSERT_EQ(s.Start(), 0u);
    s.Set("/R/s", VT_STRING, [](Variable& v) { return v.SetString("text", nullptr, 0); });
    s.Set("/R/b", VT_BINARY, [](Variable& v) { return v.SetBinary("bytes", nullptr, 0); });
    s.Set("/R/p", VT_PASSWORD, [](Variable& v) { return v.SetPassword("pw", nullptr, 0); });
    s.Set("/R/i", VT_INT32, [](Variable& v) { return v.SetInt32(1, nullptr, 0); });
    s.Set("/K/gains", VT_INT32, [](Variable& v) { return v.SetInt32(1, nullptr, 0); });
    EXPECT_EQ(s.Stop(), 0u);
  }
  {
    Store s(file);
    ASSERT_EQ(s.Start(), 0u);
    {
      boost::shared_lock<TreeMutex> l(s.core->GetLock());
      EntityPtr g;
      ASSERT_EQ(s.core->FindEntity("/R/", &g), 0u);
      // Removing the group must take its four variables along, with the rows that the string, the
      // binary and the password had in their own tables.
      EXPECT_EQ(g->Remove(nullptr, 0, 0), 0u);
    }
    VariablePtr v = s.Find("/K/gains");
    {
      std::unique_lock<EntityMutex> l(v->GetLock());
      std::uint32_t prev;
      // The variable was stored by the first run, so making it a statistics variable has to take
      // existing rows out of the file.
      EXPECT_EQ(v->SetAttributes(ATTR_STATISTICS, &prev, nullptr, 0), 0u);
      EXPECT_EQ(v->SetAttributes(0, &prev, nullptr, 0), 0u);  // cleared again: stays unstored
    }
    EXPECT_EQ(s.Stop(), 0u);
  }
  for (const char* table : {"strtable", "bintable", "passtable", "valuestable"})
    EXPECT_EQ(Query(file, std::string("SELECT count(*) FROM ") + table + ";"), std::vector<std::string>{"0"})
        << table;
  // What remains is the root with its empty name and group K, which lost its only variable but was
  // not removed itself.
  EXPECT_EQ(Query(file, "SELECT mainname FROM maintable ORDER BY mainid;"),
            (std::vector<std::string>{"", "K"}));
}

TEST_F(KvdDataBaseTest, WritesWaitForTheBatchAndCloseFlushesThem) {
  Store s(file, 20, 1000000);  // a period that never ends in this test
  ASSERT_EQ(s.Start(), 0u);
  for (int i = 0; i < 50; ++i)
    s.Set("/B/v" + std::to_string(i), VT_INT32, [&](Variable& v) { return v.SetInt32(i, nullptr, 0); });
  EXPECT_EQ(s.db->PendingCount(), 51u + 1u);  // root, group B, 50 variables
  // The tables exist already while the rows are still queued, so the query answers 0.
  EXPECT_EQ(Query(file, "SELECT count(*) FROM maintable;"), std::vector<std::string>{"0"});
  EXPECT_EQ(s.Stop(), 0u);
  EXPECT_EQ(Query(file, "SELECT count(*) FROM maintable;"), std::vector<std::string>{"52"});
  // Value ids are counted apart from entity ids: the root and group B have no value, so the
  // fiftieth variable, which holds 49, has value id 50.
  EXPECT_EQ(Query(file, "SELECT valueint32 FROM valuestable WHERE valueid = 50;"), std::vector<std::string>{"49"});
}

TEST_F(KvdDataBaseTest, ABatchIsOneTransaction) {
  // Sets that straddle the end of a period rightly land in two batches. So each try
  // starts just after a batch, and a try counts only when all 400 sets are still
  // queued together afterwards; a slow machine (sanitizers) may need another try.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Each try has a file of its own, so rows from an earlier try cannot be counted.
    std::string f = file + "." + std::to_string(attempt);
    Store s(f, 10, 20);  // a batch every 200 ms
    ASSERT_EQ(s.Start(), 0u);
    std::uint64_t before = s.db->GetCommittedBatches();
    ASSERT_TRUE(testkit::WaitFor([&] { return s.db->GetCommittedBatches() > before; },
                                 std::chrono::seconds(20), std::chrono::milliseconds(1)));
    for (int i = 0; i < 400; ++i)
      s.Set("/A/v" + std::to_string(i), VT_INT32, [&](Variable& v) { return v.SetInt32(i, nullptr, 0); });
    // A lower count means that a batch ran between the sets, and this try says nothing about a
    // single transaction.
    if (s.db->PendingCount() != 401u) {  // group A and 400 variables
      EXPECT_EQ(s.Stop(), 0u);
      continue;
    }
    // A reader sees none of the rows or all of them, never a part.
    std::set<std::string> seen;
    ASSERT_TRUE(testkit::WaitFor([&] {
      auto rows = Query(f, "SELECT count(*) FROM valuestable;");
      // A poll that gives no row is not recorded, only tried again.
      if (rows.size() == 1) seen.insert(rows[0]);
      return rows == std::vector<std::string>{"400"};
    }, std::chrono::seconds(20), std::chrono::milliseconds(1)));
    // A number in between would mean that part of a batch was visible before its end. The short
    // polling interval gives such a state a chance to be seen.
    for (auto& n : seen) EXPECT_TRUE(n == "0" || n == "400") << n;
    EXPECT_EQ(s.Stop(), 0u);
    return;
  }
  GTEST_SKIP() << "400 sets never fitted into one period on this machine";
}

TEST_F(KvdDataBaseTest, PasswordKeyComesFromTheSettings) {
  // Starts from the built-in material and replaces the seed and the salt, so the other fields keep
  // their values.
  PasswordKeyMaterial own = PasswordKeyMaterial::BuiltIn();
  own.seed = "this installation's own seed";
  own.salt = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    Store s(file, 20, 1000000, own);
    ASSERT_EQ(s.Start(), 0u);
    s.Set("/K/p", VT_PASSWORD, [](Variable& v) { return v.SetPassword("only-ours", nullptr, 0); });
    s.Set("/K/q", VT_PASSWORD, [](Variable& v) { return v.SetPassword("second", nullptr, 0); });
    EXPECT_EQ(s.Stop(), 0u);
  }
  {
    Store s(file, 20, 1000000, own);
    ASSERT_EQ(s.Start(), 0u);
    std::string text;
    EXPECT_EQ(s.Find("/K/p")->GetPassword(text), 0u);
    EXPECT_EQ(text, "only-ours");
    EXPECT_EQ(s.Stop(), 0u);
  }
  {
    Store s(file);  // the built-in key does not open these records
    ASSERT_EQ(s.Start(), 0u);
    std::string text;
    std::uint32_t r = s.Find("/K/p")->GetPassword(text);
    // A wrong key nearly always makes the fields unreadable, but the bytes could parse by chance.
    // So an error or a different text will do; only the right password fails the test.
    EXPECT_TRUE(r != 0 || text != "only-ours");
    EXPECT_EQ(s.Stop(), 0u);
  }
  // A damaged record fails cleanly.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Two bytes are fewer than the five a field header needs, so no key can open the record and
    // the answer is 6.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE passtable SET passtablebin = x'0102';", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  Store s(file, 20, 1000000, own);
  ASSERT_EQ(s.Start(), 0u);
  // Starts filled, to show that a failed call empties the text.
  std::string text = "x";
  EXPECT_EQ(s.Find("/K/p")->GetPassword(text), 6u);
  EXPECT_EQ(text, "");
  EXPECT_EQ(s.Stop(), 0u);
}

TEST_F(KvdDataBaseTest, BatchesRunEveryPeriodAlsoWhenEmpty) {
  Store s(file, 10, 3);
  ASSERT_EQ(s.Start(), 0u);
  s.Set("/P/x", VT_INT32, [](Variable& v) { return v.SetInt32(1, nullptr, 0); });
  ASSERT_TRUE(testkit::WaitFor([&] { return Query(file, "SELECT count(*) FROM valuestable;") == std::vector<std::string>{"1"}; },
                               std::chrono::seconds(20)));
  std::uint64_t n = s.db->GetCommittedBatches();
  // Nothing is queued now, so the count can grow only if periods without changes are counted too.
  ASSERT_TRUE(testkit::WaitFor([&] { return s.db->GetCommittedBatches() >= n + 3; }, std::chrono::seconds(20)));
  // Several changes within one period: each is one update, in order.
  for (int i = 2; i <= 5; ++i) s.Set("/P/x", VT_INT32, [&](Variable& v) { return v.SetInt32(i, nullptr, 0); });
  // The value has to settle at 5. If the updates ran out of order, an earlier number would stay
  // and the wait would run out.
  ASSERT_TRUE(testkit::WaitFor([&] { return Query(file, "SELECT valueint32 FROM valuestable;") == std::vector<std::string>{"5"}; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(s.db->GetFailureCount(), 0u);
  EXPECT_EQ(s.Stop(), 0u);
}

TEST_F(KvdDataBaseTest, TimersPurgeTheTreeAndCompactTheFile) {
  Store s(file, 10, 2, PasswordKeyMaterial::BuiltIn(), 5, 3);
  ASSERT_EQ(s.Start(), 0u);
  for (int i = 0; i < 300; ++i)
    s.Set("/T/v" + std::to_string(i), VT_BINARY, [](Variable& v) { return v.SetBinary(std::string(4000, 'b'), nullptr, 0); });
  ASSERT_TRUE(testkit::WaitFor([&] { return Query(file, "SELECT count(*) FROM bintable;") == std::vector<std::string>{"300"}; },
                               std::chrono::seconds(20)));
  // 300 values of 4000 bytes make this at least 1,200,000, so the limit of a quarter further down
  // cannot be met while the rows still take up their space.
  const std::size_t full = testkit::ReadFile(file).size();
  // A weak pointer does not keep the variable alive, so it expires as soon as the store lets go of
  // it.
  std::weak_ptr<Variable> removed = s.Find("/T/v0");
  {
    boost::shared_lock<TreeMutex> l(s.core->GetLock());
    // g and the tree lock both end with this block. Held any longer, g would keep the group alive
    // and the lock could hold up the purge that the test waits for.
    EntityPtr g;
    ASSERT_EQ(s.core->FindEntity("/T/", &g), 0u);
    ASSERT_EQ(g->Remove(nullptr, 0, 0), 0u);
  }
  // The purge frees the removed entities; the compaction gives the space back.
  EXPECT_TRUE(testkit::WaitFor([&] { return removed.expired(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(file).size() < full / 4; }, std::chrono::seconds(20)));
  EXPECT_EQ(s.db->GetFailureCount(), 0u);
  EXPECT_EQ(s.Stop(), 0u);
}

TEST_F(KvdDataBaseTest, FailedStatementsAreLoggedAndReported) {
  Store s(file);
  ASSERT_EQ(s.Start(), 0u);
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    // Dropped through a second connection while the store is running, so the store has no part in
    // it and meets the missing table when it writes the string.
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE strtable;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  s.Set("/E/s", VT_STRING, [](Variable& v) { return v.SetString("lost", nullptr, 0); });
  // Setting a value only queues it, so the failure comes to light when the batch is written, at
  // the latest here.
  EXPECT_EQ(s.Stop(), 7u);
  EXPECT_GT(s.db->GetFailureCount(), 0u);
  EXPECT_TRUE(s.services.HasLine("statement failed: no such table: strtable"));
}

// Fills the folder's file system to its last byte with one file.
void FillUp(const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string piece(4096, 'f');
  // Whole pieces go first for speed, then single bytes fill what is left. Each loop ends at the
  // first write that stores nothing.
  while (::write(fd, piece.data(), piece.size()) > 0) {
  }
  for (char c = 'f'; ::write(fd, &c, 1) == 1;) {
  }
  ::close(fd);
}

// The database's folder runs out of room (a small tmpfs filled to its last byte): the
// changes answered 0 meanwhile are neither written in part nor dropped, but kept in their
// order and written once there is room again, so a restart finds every one of them; a stop
// while there is still no room says how many it could not write.
TEST_F(KvdDataBaseTest, ChangesWithoutRoomAreKeptUntilThereIsRoom) {
  const std::string small = root / "small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  // Mounting needs rights that a test run may not have, so the test is skipped then and does not
  // fail. One megabyte is quick to fill.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  // Unmounts also when an ASSERT leaves the test early. It is declared before the stores, so it
  // runs after they are closed, and before the fixture's folder goes. MNT_DETACH works even if
  // something in the folder is still open.
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string f = small + "/kvddb", filler = small + "/filler";
  // The pattern "v%" fits v0 to v19 but neither "count" nor the group F.
  auto rows = [&](const std::string& like) {
    return Query(f, "SELECT count(*) FROM maintable WHERE mainname LIKE '" + like + "';");
  };
  auto one = [](const char* n) { return std::vector<std::string>{n}; };
  {
    Store s(f, 10, 5);  // a batch every 50 ms
    ASSERT_EQ(s.Start(), 0u);
    EXPECT_EQ(s.Set("/F/count", VT_INT32, [](Variable& v) { return v.SetInt32(1, nullptr, 0); }), 0u);
    // The first value has to be in the file before the room is taken away, so that the later set
    // of 2 is a change to a stored row.
    ASSERT_TRUE(testkit::WaitFor([&] { return rows("count") == one("1"); }, std::chrono::seconds(20)));
    FillUp(filler);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(s.Set("/F/v" + std::to_string(i), VT_STRING,
                      [&](Variable& v) { return v.SetString("value " + std::to_string(i), nullptr, 0); }),
                0u);
    EXPECT_EQ(s.Set("/F/count", VT_INT32, [](Variable& v) { return v.SetInt32(2, nullptr, 0); }), 0u);
    ASSERT_TRUE(testkit::WaitFor([&] { return s.services.HasLine("changes are kept and written once the file has room"); },
                                 std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few more periods without room
    // The twenty strings and the second value of count make 21 changes. More is allowed, since the
    // test does not fix how many entries one set makes.
    EXPECT_GE(s.db->HeldCount(), 21u);
    EXPECT_EQ(rows("v%"), one("0")) << "nothing of the batch is in the file";
    // FillUp has closed the file, so removing its name frees the room at once.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(testkit::WaitFor([&] { return rows("v%") == one("20"); }, std::chrono::seconds(20)));
    EXPECT_EQ(s.db->HeldCount(), 0u);
    EXPECT_TRUE(s.services.HasLine("kept for want of room are written"));
    EXPECT_EQ(s.Stop(), 0u);
  }
  {
    Store s(f);
    ASSERT_EQ(s.Start(), 0u);
    // 0 is neither of the values that were set, so a read that fills in nothing cannot pass for
    // one of them.
    std::int32_t n = 0;
    ASSERT_TRUE(s.Find("/F/count"));
    EXPECT_EQ(s.Find("/F/count")->GetInt32(n), 0u);
    EXPECT_EQ(n, 2) << "the later value, written after the earlier one";
    for (int i = 0; i < 20; ++i) {
      auto v = s.Find("/F/v" + std::to_string(i));
      ASSERT_TRUE(v) << i;
      std::string text;
      EXPECT_EQ(v->GetString(text), 0u);
      EXPECT_EQ(text, "value " + std::to_string(i));
    }
    // no room at the stop either: it tries for a while, then says what it could not write
    FillUp(filler);
    s.Set("/G/late", VT_INT32, [](Variable& v) { return v.SetInt32(3, nullptr, 0); });
    // The set before it went only into the queue; the stop is where the caller learns that it
    // could not be written.
    EXPECT_EQ(s.Stop(), 7u);
    EXPECT_TRUE(s.services.HasLine("changes of the settings could not be written to"));
  }
  ::unlink(filler.c_str());
  // The change that the stop gave up on is missing as a whole, and the twenty rows from before are
  // untouched.
  EXPECT_EQ(rows("late"), one("0"));
  EXPECT_EQ(rows("v%"), one("20")) << "the file is whole";
}

TEST_F(KvdDataBaseTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  // A valid file with enough rows to span many pages.
  {
    Store s(file);
    ASSERT_EQ(s.Start(), 0u);
    for (int i = 0; i < 400; ++i)
      s.Set("/F/v" + std::to_string(i), VT_STRING, [&](Variable& v) { return v.SetString(std::string(200, 'a' + i % 26), nullptr, 0); });
    ASSERT_EQ(s.Stop(), 0u);
  }
  const std::string good = testkit::ReadFile(file);
  // Makes sure that the cuts below fall inside the file: the damaged stretch ends at 4096 + 8192 =
  // 12288.
  ASSERT_GT(good.size(), 40000u);
  // The cases go from no SQLite header at all, through half a file and a bare 100-byte header, to
  // a file of the right length whose beginning is good and whose damage lies further in.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", std::string(8192, '\x5A')},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 100)},
      {"damaged pages", good.substr(0, 4096) + std::string(8192, '\x01') + good.substr(4096 + 8192)},
  };
  for (auto& c : cases) {
    testkit::WriteFile(file, c.bytes);
    {
      Store s(file);
      EXPECT_EQ(s.Start(), 7u) << c.name;
      // A failed start must leave no root group, so a damaged file cannot be mistaken for an empty
      // store.
      EXPECT_FALSE(s.core->GetRootGroup()) << c.name;
      s.Stop();
      EXPECT_TRUE(s.services.HasLine("DataBase::")) << c.name;
    }
    // Compared byte by byte after the stop, so neither the failed start nor the closing may have
    // written to the file.
    EXPECT_EQ(testkit::ReadFile(file), c.bytes) << c.name;
  }
  {
    // Here the folder is missing, so the failure comes from opening the file and not from its
    // content, and the log has to say so.
    Store s(root / "no/such/folder/kvddb");
    EXPECT_EQ(s.Start(), 7u);
    s.Stop();
    EXPECT_TRUE(s.services.HasLine("cannot open"));
  }
  // A second Open on an open file is refused too.
  testkit::WriteFile(file, good);
  Store s(file);
  ASSERT_EQ(s.Start(), 0u);
  // The refusal must not disturb the connection that is already open, which the clean stop after
  // it confirms.
  EXPECT_EQ(s.db->Open(), 7u);
  EXPECT_EQ(s.Stop(), 0u);
}

}  // namespace
