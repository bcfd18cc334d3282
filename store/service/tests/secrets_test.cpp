// The store's secrets on disk: its databases, their journals and archives and
// the secret of its password key are its own account's alone (mode 0600), and
// the password records cannot be read with the key material built into the
// program, while a database written under that material still is.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kvdstore/password.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;
using QVN::KVD::DecryptPassword;
using QVN::KVD::EncryptPassword;
using QVN::KVD::PasswordKeyMaterial;

namespace {

// Every password record of a settings database.
std::vector<std::string> PasswordRecords(const std::string& db) {
  std::vector<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT passtablebin FROM passtable;", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

bool ReplaceRecords(const std::string& db, const std::string& record) {
  sqlite3* h = nullptr;
  bool ok = sqlite3_open(db.c_str(), &h) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(h, "UPDATE passtable SET passtablebin = ?;", -1, &st, nullptr) == SQLITE_OK &&
       sqlite3_bind_blob(st, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return ok;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000;
}

int Login(const testkit::Store& store, const std::string& password) {
  testkit::Process::Options o;
  o.args = {"login", store.Remote(), "root", password};
  testkit::Process p(testkit::BuildFile("vxl_storectl"), o);
  return p.Wait(90s);
}

TEST(StoreSecrets, FilesAreTheStoresAloneAndRecordsNeedTheInstallationsKey) {
  testkit::TempRoot root;
  testkit::Store store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_EQ(store.Stop(), 0) << store.Output();
  const std::string dir = store.dir();
  for (const char* name : {"kvddb", "kvdtracedb", "kvdsecret"}) EXPECT_EQ(Mode(dir + "/" + name), 0600u) << name;

  // The probe's attack: root's record read with the program's built-in key.
  const auto records = PasswordRecords(dir + "/kvddb");
  ASSERT_FALSE(records.empty());
  PasswordKeyMaterial installation;
  std::string why;
  ASSERT_TRUE(PasswordKeyMaterial::FromSecretFile(dir + "/kvdsecret", &installation, &why)) << why;
  for (const std::string& r : records) {
    std::string text;
    EXPECT_NE(DecryptPassword(PasswordKeyMaterial::BuiltIn(), r, text), 0u);
    EXPECT_EQ(text, "");
    ASSERT_EQ(DecryptPassword(installation, r, text), 0u);
    EXPECT_EQ(text, store.password());
  }

  // Files of an earlier run (or copied in) with wider modes are narrowed at
  // the next start; archives of the trace database too.
  const std::string archive = dir + "/20260101000000.kvdtracedb.7z";
  std::ofstream(archive) << "old archive";
  for (const char* name : {"kvddb", "kvdtracedb", "kvdsecret", "20260101000000.kvdtracedb.7z"})
    ASSERT_EQ(::chmod((dir + "/" + name).c_str(), 0644), 0) << name;
  ASSERT_TRUE(store.Start()) << store.Output();
  for (const char* name : {"kvddb", "kvdtracedb", "kvdsecret", "20260101000000.kvdtracedb.7z"})
    EXPECT_EQ(Mode(dir + "/" + name), 0600u) << name;
  EXPECT_EQ(Login(store, store.password()), 0);
  ASSERT_EQ(store.Stop(), 0);
}

// A database written before the installation had its own key: its records
// are still read (root logs in with its password), and the store makes the
// installation's secret at that start.
TEST(StoreSecrets, ADatabaseWrittenUnderTheBuiltInKeyStaysReadable) {
  testkit::TempRoot root;
  testkit::Store store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_EQ(store.Stop(), 0) << store.Output();
  const std::string dir = store.dir();
  std::string old;
  ASSERT_TRUE(EncryptPassword(PasswordKeyMaterial::BuiltIn(), "older-password", old));
  ASSERT_TRUE(ReplaceRecords(dir + "/kvddb", old));
  ASSERT_EQ(::unlink((dir + "/kvdsecret").c_str()), 0);
  ASSERT_TRUE(store.Start()) << store.Output();
  EXPECT_EQ(Mode(dir + "/kvdsecret"), 0600u);
  EXPECT_EQ(Login(store, "older-password"), 0) << store.Output();
  EXPECT_NE(Login(store, store.password()), 0);
  ASSERT_EQ(store.Stop(), 0);
}

// A secret file that is damaged is never replaced (the records written under
// it would be lost): the store does not start and says why.
TEST(StoreSecrets, ADamagedSecretStopsTheStartAndIsKept) {
  testkit::TempRoot root;
  testkit::Store store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_EQ(store.Stop(), 0);
  const std::string secret = store.dir() + "/kvdsecret";
  std::ofstream(secret, std::ios::trunc) << "short";
  ASSERT_TRUE(store.StartWith({"-d", "-la", store.Address(), "-ra", store.Remote()}));
  EXPECT_NE(store.Wait(60s), 0);
  EXPECT_NE(store.Output().find("the password key cannot be read: " + secret.substr(secret.rfind('/') + 1) +
                                " does not hold a secret of 40 bytes."),
            std::string::npos)
      << store.Output();
  EXPECT_EQ(testkit::ReadFile(secret), "short");
}

// Another account cannot read the store's files (the probe read kvddb as nobody).
TEST(StoreSecrets, AnotherAccountCannotReadTheStoresFiles) {
  int uid = -1, gid = -1;
  if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid, &gid))
    GTEST_SKIP() << "needs root and the account nobody";
  testkit::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  testkit::Store store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  for (const char* name : {"kvddb", "kvdtracedb", "kvdsecret"}) {
    testkit::Process::Options o;
    o.args = {store.dir() + "/" + name};
    o.uid = uid;
    o.gid = gid;
    o.cwd = "/";
    testkit::Process cat("/bin/cat", o);
    EXPECT_NE(cat.Wait(30s), 0) << name;
  }
  ASSERT_EQ(store.Stop(), 0);
}

}  // namespace
