// Users and the root user's protection on a real store; the packet security
// context over a real transfer session on loopback.
#include <gtest/gtest.h>


#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "instance_fixture.h"
#include "kvdsecurity/security_manager.h"
#include "kvdstore/core_impl.h"
#include "testkit/testkit.h"
#include "xferlib/transfer.h"

using namespace QVN::KVD;

namespace {

// Limit given to the waits for work done on other threads, such as a new user's variables, which
// CreateConfigVariables makes on the store instance's queue thread after the group already exists.
constexpr auto kWait = std::chrono::seconds(30);
// Ends with a slash, so it is the users group's own path as it stands and the prefix of a user's
// path once a name is appended.
const std::string kUsers = "/KVD_1.0/Security/Users/";

// Gives each test its own store directory. A test can stop the store and start it again over the
// same files, or remove some of them in between, to see what a restart keeps and what it makes
// anew.
class KvdSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() + "/store";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  }
  // Starts a store with its security manager, as the service does.
  void StartStore(const std::string& defaultPassword = ServiceApplication::kDefaultUserPassword) {
    // The app comes first because the manager takes its core. userSetup is set before Start, so
    // that the running store has someone to make new users' variables, and Init comes last: it
    // returns false without a store instance.
    app = std::make_unique<kvdtest::App>(dir);
    app->defaultPassword = defaultPassword;
    security = std::make_unique<SecurityManager>(app.get(), app->store.core.get());
    app->userSetup = security.get();
    ASSERT_EQ(0u, app->Start());
    ASSERT_TRUE(security->Init());
  }
  // Undoes StartStore. The app's pointer to the manager is cleared before the manager is
  // destroyed, and the manager goes before the app, since it keeps raw pointers to the app and its
  // tree and takes itself off the users group in its destructor.
  void StopStore() {
    app->Stop();
    app->userSetup = nullptr;
    security.reset();
    app.reset();
  }
  void TearDown() override {
    if (app) StopStore();
  }
  // Reads the stored text directly, not through Authenticate, under the same shared lock that
  // Authenticate takes. A missing variable gives a marker text, so that it cannot pass for an
  // empty password.
  std::string Password(const std::string& user) {
    VariablePtr v = app->store.Find(kUsers + user + "/Password");
    if (!v) return "<missing>";
    std::string text;
    std::shared_lock<EntityMutex> l(v->GetLock());
    EXPECT_EQ(0u, v->GetPassword(text));
    return text;
  }
  VariablePtr Level(const std::string& user) { return app->store.Find(kUsers + user + "/UserLevel"); }
  std::uint32_t LevelValue(const std::string& user) {
    VariablePtr v = Level(user);
    // No test sets a level of 99, so a variable that is not there cannot be taken for a real
    // level, and a poll for level 1 simply goes on.
    std::uint32_t out = 99;
    if (v) {
      std::shared_lock<EntityMutex> l(v->GetLock());
      v->GetUInt32(out);
    }
    return out;
  }
  // The source decides what follows: OnChange ignores groups made by the store's own source and
  // posts the making of variables for others. Success here means only that the group exists;
  // Password and UserLevel come later.
  std::uint32_t CreateUser(const std::string& user) {
    TreeLock lock(app->store.core->GetLock());
    GroupPtr g;
    // As a management session would: its own source, not the store's.
    return app->store.core->CreateGroup(kUsers + user + "/", &g, lock, this, 0);
  }
  // Works for root too: OnChanging refuses a changed UserLevel of root but not a changed Password.
  std::uint32_t SetPassword(const std::string& user, const std::string& text) {
    return app->store.Set(kUsers + user + "/Password", VT_PASSWORD,
                          [&](Variable& v) { return v.SetPassword(text, this, 0); });
  }

  // Declared before the app and the manager, so destroyed after them: the directory outlives the
  // store that uses it.
  testkit::TempRoot root;
  std::string dir;
  std::unique_ptr<kvdtest::App> app;
  std::unique_ptr<SecurityManager> security;
};

TEST_F(KvdSecurityTest, FirstStartCreatesRootAndARestartKeepsItsPassword) {
  StartStore();
  EXPECT_EQ("kqzpt", Password("root"));
  EXPECT_EQ(0u, LevelValue("root"));
  EXPECT_EQ(static_cast<std::uint32_t>(ATTR_SHARED), Level("root")->GetAttributes());
  EXPECT_EQ(0u, app->store.Find(kUsers + "root/Password")->GetAttributes());
  EXPECT_EQ(1, security->Authenticate("root", "kqzpt"));
  ASSERT_EQ(0u, SetPassword("root", "n3w-Secret"));
  EXPECT_EQ(0, security->Authenticate("root", "kqzpt"));
  EXPECT_EQ(1, security->Authenticate("root", "n3w-Secret"));
  StopStore();
  // Password is already in the database now, so CreateVariable does not return RC_OK and
  // CreateRootUser skips writing the default over it.
  StartStore();
  EXPECT_EQ("n3w-Secret", Password("root"));
  EXPECT_EQ(1, security->Authenticate("root", "n3w-Secret"));
  // No complaint about root's own variables at start.
  EXPECT_TRUE(app->StoredTraces("WHERE tracevalue LIKE '%Bullshit%'").empty());
}

TEST_F(KvdSecurityTest, TheBuiltInPasswordIsASettingAndItsUseIsWarnedAbout) {
  StartStore();
  auto warnings = app->StoredTraces("WHERE traceloglevel = 1 AND tracevalue LIKE 'SecurityManager:%'");
  // One warning comes from CreateRootUser, because the configured default is the built-in one, the
  // other from WarnOfBuiltInPasswords, because root's stored password is too.
  EXPECT_EQ(2u, warnings.size());
  StopStore();
  // Drops the first run's warnings so that only the next start's are counted. kvddb stays, and
  // root's password with it.
  std::filesystem::remove(dir + "/kvdtracedb");
  // Another default: root keeps the password it has; a new user gets neither.
  StartStore("Other-Default");
  ASSERT_EQ(0u, CreateUser("bob"));
  // The level is the last thing CreateConfigVariables writes, so once it reads 1 the password has
  // been set as well.
  ASSERT_TRUE(testkit::WaitFor([&] { return LevelValue("bob") == 1; }, kWait));
  EXPECT_NE("Other-Default", Password("bob"));
  EXPECT_NE("kqzpt", Password("bob"));
  EXPECT_EQ("kqzpt", Password("root"));
  // Only the root warning remains.
  EXPECT_EQ((std::vector<std::string>{"1 KVD_1.0 SecurityManager: User \"root\" still has the built-in default "
                                      "password."}),
            app->StoredTraces("WHERE traceloglevel = 1 AND tracevalue LIKE 'SecurityManager:%'"));
  // A user that has the built-in password (an earlier version gave it to new
  // users) is warned about as root is.
  ASSERT_EQ(0u, SetPassword("bob", "kqzpt"));
  StopStore();
  std::filesystem::remove(dir + "/kvdtracedb");
  StartStore("Other-Default");
  warnings = app->StoredTraces("WHERE traceloglevel = 1 AND tracevalue LIKE 'SecurityManager:%'");
  // The order in which the users are listed does not matter here, so both sides are compared
  // sorted.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ((std::vector<std::string>{"1 KVD_1.0 SecurityManager: User \"bob\" still has the built-in default "
                                      "password.",
                                      "1 KVD_1.0 SecurityManager: User \"root\" still has the built-in default "
                                      "password."}),
            warnings);
  StopStore();
  // Without kvddb root is made anew and does take the configured default. As that is not the
  // built-in password, neither warning is due.
  std::filesystem::remove(dir + "/kvddb");
  std::filesystem::remove(dir + "/kvdtracedb");
  StartStore("Fresh-Default");
  EXPECT_EQ("Fresh-Default", Password("root"));
  EXPECT_TRUE(app->StoredTraces("WHERE traceloglevel = 1 AND tracevalue LIKE 'SecurityManager:%'").empty());
}

// A new user gets a random password, which nobody knows, so that it logs in
// only once a level-0 user has given it one, and the lowest level.
TEST_F(KvdSecurityTest, ANewUserGetsItsVariablesButNoKnownPassword) {
  StartStore("Root-Default");
  ASSERT_EQ(0u, CreateUser("alice"));
  ASSERT_EQ(0u, CreateUser("bob"));
  ASSERT_TRUE(testkit::WaitFor([&] { return Level("alice") != nullptr && Level("bob") != nullptr; }, kWait));
  EXPECT_EQ(1u, LevelValue("alice"));
  EXPECT_EQ(static_cast<std::uint32_t>(ATTR_SHARED), Level("alice")->GetAttributes());
  const std::string made = Password("alice");
  // 32 random bytes at two hex digits each; a byte 0xAF, for example, becomes "af".
  EXPECT_EQ(64u, made.size());
  EXPECT_NE(made, Password("bob"));
  for (const char* guess : {"kqzpt", "Root-Default", ""})
    EXPECT_EQ(0, security->Authenticate("alice", guess)) << guess;
  ASSERT_EQ(0u, SetPassword("alice", "alice-own"));
  EXPECT_EQ(1, security->Authenticate("alice", "alice-own"));
  // Other users' variables are theirs to change and remove.
  EXPECT_EQ(0u, app->store.Set(kUsers + "alice/UserLevel", VT_UINT32,
                               [&](Variable& v) { return v.SetUInt32(2, this, 0); }));
  EXPECT_EQ(0u, app->store.Remove(kUsers + "alice/UserLevel"));
  EXPECT_TRUE(SecurityManager::IsHostUser("host"));
  EXPECT_FALSE(SecurityManager::IsHostUser("Host"));
}

TEST_F(KvdSecurityTest, AGroupDeeperBelowTheUsersIsReported) {
  StartStore();
  // OnChange posts only the bare name "inner", which CreateConfigVariables then looks up directly
  // below the users group, where it is not found.
  ASSERT_EQ(0u, CreateUser("carol/inner"));
  EXPECT_TRUE(app->WaitTrace("0 KVD_1.0 SecurityManager::CreateConfigVariables(): Cannot get \"inner\" group "
                              "from users group."));
}

TEST_F(KvdSecurityTest, RootIsProtected) {
  StartStore();
  struct Case {
    const char* what;
    std::function<std::uint32_t()> change;
    std::uint32_t result;
  };
  // The cases run in order against one store, so each refusal must leave the tree whole for the
  // next. The only permitted change, root's password, comes last.
  const Case cases[] = {
      {"remove root", [&] { return app->store.Remove(kUsers + "root/"); }, RC_ACCESS_DENIED},
      {"remove its Password", [&] { return app->store.Remove(kUsers + "root/Password"); }, RC_ACCESS_DENIED},
      {"remove its UserLevel", [&] { return app->store.Remove(kUsers + "root/UserLevel"); }, RC_ACCESS_DENIED},
      {"raise its level",
       [&] {
         return app->store.Set(kUsers + "root/UserLevel", VT_UINT32,
                               [&](Variable& v) { return v.SetUInt32(1, this, 0); });
       },
       RC_ACCESS_DENIED},
      {"remove the users group", [&] { return app->store.Remove(kUsers); }, RC_ACCESS_DENIED},
      {"remove the security group", [&] { return app->store.Remove("/KVD_1.0/Security/"); }, RC_ACCESS_DENIED},
      {"change its password", [&] { return SetPassword("root", "changed"); }, RC_OK},
  };
  for (auto& c : cases) EXPECT_EQ(c.result, c.change()) << c.what;
  EXPECT_EQ(0u, LevelValue("root"));
  EXPECT_EQ("changed", Password("root"));
}

TEST_F(KvdSecurityTest, AuthenticationIsExact) {
  StartStore();
  ASSERT_EQ(0u, CreateUser("dave"));
  ASSERT_TRUE(testkit::WaitFor([&] { return Level("dave") != nullptr; }, kWait));
  ASSERT_EQ(0u, CreateUser("nopass"));
  // Password must exist before it can be removed; removing it earlier would race with the queue
  // thread that makes it.
  ASSERT_TRUE(testkit::WaitFor([&] { return Level("nopass") != nullptr; }, kWait));
  ASSERT_EQ(0u, app->store.Remove(kUsers + "nopass/Password"));
  ASSERT_EQ(0u, SetPassword("dave", "kqzpt"));
  struct Case {
    const char* user;
    const char* password;
    int ok;
  };
  // For "nopass" Authenticate returns 0 before comparing anything, so a missing password does not
  // match an empty one.
  const Case cases[] = {{"dave", "kqzpt", 1},  {"dave", "KQZPT", 0},  {"dave", "kqzp", 0},    {"dave", "kqzpt ", 0},
                        {"dave", "", 0},       {"Dave", "kqzpt", 0},  {"nobody", "kqzpt", 0}, {"nopass", "", 0},
                        {"nopass", "kqzpt", 0}};
  for (auto& c : cases) EXPECT_EQ(c.ok, security->Authenticate(c.user, c.password)) << c.user << "/" << c.password;
}

TEST(KvdSamePasswordTest, ComparesLengthAndBytes) {
  EXPECT_TRUE(SamePassword("", ""));
  EXPECT_TRUE(SamePassword("abc", "abc"));
  EXPECT_FALSE(SamePassword("abc", "abd"));
  // The shorter text is padded with zero bytes, so "abc" and "abc\0" show no differing byte; only
  // the length check that starts diff at 1 tells them apart.
  EXPECT_FALSE(SamePassword("abc", std::string("abc\0", 4)));
  EXPECT_FALSE(SamePassword("", "a"));
}

// A real transfer session: the client encrypts for the server, the server's
// worker decrypts with its own key; the context holds a reference to its
// connection, which can be set and dropped.
TEST(KvdSecurityContextTest, EncryptsAndDecryptsOverATransferSession) {
  using namespace QVN::TRANSFERLIB;
  struct Events : ServerEvents, ServerWorkerEvents, ClientEvents {
    void OnConnect(Server*, ServerWorker* w) override {
      w->SetEvents(this, nullptr);
      // Takes a reference for the test before the pointer is published to its thread; the Release
      // near the end gives it back.
      w->AddRef();
      worker.store(w);
    }
    void OnDisconnect(Server*, ServerWorker*, std::uint32_t) override {}
    bool OnAuthorize(ServerWorker*, const char*, const char*, const char*, std::uint32_t) override { return true; }
    void OnRequest(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {}
    void OnResponse(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, std::uint32_t) override {}
    void OnSimpleData(Connection*, const char*, std::uint32_t, const char*) override {}
    void OnStateChanged(Client*, std::uint32_t s, std::uint32_t) override { state.store(s); }
    std::atomic<ServerWorker*> worker{nullptr};
    std::atomic<std::uint32_t> state{0};
  } events;
  Factory* factory = CreateFactory(Settings());
  ASSERT_NE(nullptr, factory);
  Server* server = nullptr;
  Client* client = nullptr;
  ASSERT_EQ(0u, factory->CreateServer("KVD", &events, &server, nullptr));
  ASSERT_EQ(0u, factory->CreateClient("console", &events, &client, nullptr));
  const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  ASSERT_EQ(0u, server->Start(address.c_str()));
  ASSERT_EQ(0u, client->Connect(address.c_str()));
  // Both ends must be ready: the client's handshake done and the server's worker known. The state
  // may already have moved past Handshaked, hence the >=.
  ASSERT_TRUE(testkit::WaitFor([&] { return events.state.load() >= Handshaked && events.worker.load(); }, kWait));
  {
    // The contexts hold references to their connections, so this scope ends them before the
    // connections are released below.
    SecurityContextImpl clientSide(client);
    SecurityContextImpl serverSide(events.worker.load());
    std::string data = "root's password";
    ASSERT_EQ(0u, clientSide.Encrypt(data));
    EXPECT_NE("root's password", data);
    ASSERT_EQ(0u, serverSide.Decrypt(data));
    EXPECT_EQ("root's password", data);
    std::string junk = "not a cipher text";
    EXPECT_NE(0u, serverSide.Decrypt(junk));
    // A failed Decrypt leaves its input as it was, so the caller still has the original bytes.
    EXPECT_EQ("not a cipher text", junk);

    // A context whose connection is dropped refuses and leaves the bytes;
    // given a connection again, it works with that one.
    SecurityContextImpl later;
    std::string plain = "root's password";
    EXPECT_EQ(1u, later.Encrypt(plain));
    EXPECT_EQ("root's password", plain);
    later.Set(client);
    ASSERT_EQ(0u, later.Encrypt(plain));
    ASSERT_EQ(0u, serverSide.Decrypt(plain));
    EXPECT_EQ("root's password", plain);
    later.Set(nullptr);
    EXPECT_EQ(1u, later.Encrypt(plain));
    EXPECT_EQ("root's password", plain);
  }
  SecurityContextImpl none(nullptr);
  std::string d = "x";
  EXPECT_NE(0u, none.Encrypt(d));
  // The client and the worker's extra reference go before the server stops, and the factory that
  // made both ends is released last.
  client->Disconnect();
  client->Release();
  events.worker.load()->Release();
  server->Stop();
  server->Release();
  factory->Release();
}

}  // namespace
