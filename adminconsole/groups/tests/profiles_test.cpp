// Profiles and groups against a real configuration store loaded with the
// default settings: the operations through one client, read back through a
// second one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include <Wt/WStandardItemModel.h>

#include "adminconsole/groups/groupmodel.h"
#include "adminconsole/groups/itemlist.h"
#include "adminconsole/groups/profilestable.h"
#include "adminconsole/groups/profilestore.h"
#include "confclient/confclient.h"
#include "msgbus/msgbus.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace ADMIN_WC;
using namespace std::chrono_literals;

namespace {

// Fixture that starts one store for the whole suite and opens two clients on it. The tests write
// through console_, either directly or through the operations under test, and check results
// through reader_, so an expectation holds only once the change has reached the store. Since the
// store outlives a single test, SetUp rebuilds its contents before each one, and tests can run in
// any order.
class ProfilesStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testkit::TempRoot();
    store_ = new testkit::Store(*root_);
    // A fatal assertion returns from this function at once, so the pointers assigned further down
    // stay null. Deleting them in TearDownTestSuite is then harmless.
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    console_ = new testkit::StoreConsole();
    ASSERT_TRUE(console_->Connect(*store_));
    reader_ = new testkit::StoreConsole();
    ASSERT_TRUE(reader_->Connect(*store_));
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: both clients go before the store they are connected to, and the
    // store goes before the temporary folder it was built on.
    delete reader_;
    delete console_;
    delete store_;
    delete root_;
  }
  // Every test starts from the default settings.
  void SetUp() override {
    // Drops the profiles and groups left by the previous test before the defaults are loaded. The
    // result is not checked, so a store that does not hold this tree yet does not fail the test.
    console_->sync()->RemoveGroup("/VexlorScanSrv_1.0/");
    testkit::Process::Options o;
    o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store_->Remote()},
             {"SETTINGSTOOL_PASSWORD", store_->password()},
             {"SETTINGSTOOL_LOG_DIR", root_->path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    // The load must have finished successfully before the test body runs, because the tests count
    // on Default being present with priority 0.
    ASSERT_EQ(p.Wait(120s), 0);
  }

  static std::string Read(const std::string& path) { return reader_->Value(path); }
  // Returns the child names in the order the store lists them. A failed call gives an empty
  // vector, just as an empty folder does. The names are copied into std::string before the list is
  // released.
  static std::vector<std::string> Groups(const std::string& path) {
    std::vector<std::string> names;
    QVN::MS::StringList* list = nullptr;
    if (reader_->sync()->GetGroupsList(path.c_str(), &list) == 0 && list) {
      for (std::uint32_t i = 0; i < list->GetCount(); ++i) names.push_back(list->GetItem(i));
      list->Release();
    }
    return names;
  }
  // For comparisons where the order of the store's listing does not matter. It takes a copy, so
  // the caller's vector keeps its order.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Keeps the order that List gives, so comparing with a Listing checks the sorting by descending
  // priority as well as the contents.
  static std::vector<std::pair<std::string, int>> Listed(ProfileOps& ops) {
    std::vector<ProfileEntry> e;
    EXPECT_TRUE(ops.List(&e));
    std::vector<std::pair<std::string, int>> out;
    for (auto& x : e) out.emplace_back(x.name, x.priority);
    return out;
  }
  // Writes the three variables of a group directly, without GroupOps, so a test can bind a group
  // to a profile independently of the group operations. A failed assertion here leaves this helper
  // but not the calling test.
  static void MakeGroup(const std::string& name, const std::string& profile) {
    ASSERT_EQ(console_->SetInt32(GroupPath(name) + "Type", 0), 0u);
    ASSERT_EQ(console_->SetString(GroupPath(name) + "Profile", profile), 0u);
    ASSERT_EQ(console_->SetString(GroupPath(name) + "ItemList", ""), 0u);
  }

  static testkit::TempRoot* root_;
  static testkit::Store* store_;
  static testkit::StoreConsole* console_;
  static testkit::StoreConsole* reader_;
};

testkit::TempRoot* ProfilesStore::root_;
testkit::Store* ProfilesStore::store_;
testkit::StoreConsole* ProfilesStore::console_;
testkit::StoreConsole* ProfilesStore::reader_;

using Listing = std::vector<std::pair<std::string, int>>;

TEST_F(ProfilesStore, DefaultsHoldDefaultAndAnEmptyGroupsFolder) {
  EXPECT_EQ(Groups(kProfilesPath), std::vector<std::string>{"Default"});
  EXPECT_EQ(Groups(kGroupsPath), std::vector<std::string>{});
  EXPECT_NE(Read(kUrlFilteringEnablePath), "-");
  EXPECT_EQ(Read(PriorityPath("Default")), "0");
}

TEST_F(ProfilesStore, CreateRemoveAndRenameProfiles) {
  SettingsAccess access(console_->sync(), 0);
  ProfileOps ops(access);
  // Each new profile gets the highest priority so far plus one. Default holds 0, so P1, P2 and P3
  // get 1, 2 and 3.
  for (const char* name : {"P1", "P2", "P3"}) {
    auto r = ops.CreateProfile(name);
    ASSERT_TRUE(r.ok) << name << " " << r.errorKey;
  }
  EXPECT_EQ(ops.GetMaxPriority(), 3);
  EXPECT_EQ(Listed(ops), (Listing{{"P3", 3}, {"P2", 2}, {"P1", 1}, {"Default", 0}}));
  // Creating profiles through ProfileOps also turns this switch on. It goes off again further
  // down, when Default is the one profile left.
  EXPECT_EQ(Read(kUseMultipleProfilesPath), "true");
  // The new profile is a copy of Default's whole tree.
  EXPECT_EQ(Read(ProfilePath("P2") + "Antispam/AntispamEnable"), Read(ProfilePath("Default") + "Antispam/AntispamEnable"));
  EXPECT_EQ(Read(ProfilePath("P2") + "UrlFilter/UrlFilteringMode"), "0");

  // One group on the profile about to be removed and one on a profile that stays, to show that
  // removal rebinds only the groups that used the removed profile.
  MakeGroup("g2", "P2");
  MakeGroup("g1", "P1");
  ASSERT_TRUE(ops.RemoveProfile("P2").ok);
  // Removal closes the gap in the priorities: P2 had 2, so P3 moves from 3 to 2, while P1, below
  // the gap, keeps 1.
  EXPECT_EQ(Listed(ops), (Listing{{"P3", 2}, {"P1", 1}, {"Default", 0}}));
  EXPECT_EQ(Read(GroupPath("g2") + "Profile"), "Default");
  EXPECT_EQ(Read(GroupPath("g1") + "Profile"), "P1");

  // The new name holds a space and a two-byte UTF-8 character, which must come back unchanged in
  // the listing and in the group that refers to the profile. Renaming keeps priority 1.
  ASSERT_TRUE(ops.RenameProfile("P1", "Neu \xc3\xa9 1").ok);
  EXPECT_EQ(Listed(ops), (Listing{{"P3", 2}, {"Neu \xc3\xa9 1", 1}, {"Default", 0}}));
  EXPECT_EQ(Read(GroupPath("g1") + "Profile"), "Neu \xc3\xa9 1");
  EXPECT_EQ(Read(GroupPath("g2") + "Profile"), "Default");

  ASSERT_TRUE(ops.RemoveProfile("P3").ok);
  // One profile besides Default is still there, so the switch stays on. Removing that one as well
  // turns it off.
  EXPECT_EQ(Read(kUseMultipleProfilesPath), "true");
  ASSERT_TRUE(ops.RemoveProfile("Neu \xc3\xa9 1").ok);
  EXPECT_EQ(Listed(ops), (Listing{{"Default", 0}}));
  EXPECT_EQ(Read(kUseMultipleProfilesPath), "false");
  EXPECT_EQ(Read(GroupPath("g1") + "Profile"), "Default");
}

TEST_F(ProfilesStore, RefusedProfileNamesWriteNothing) {
  SettingsAccess access(console_->sync(), 0);
  ProfileOps ops(access);
  ASSERT_TRUE(ops.CreateProfile("P1").ok);
  std::string big(64 * 1024, 'n');
  // The operations run while this array is being initialised, from top to bottom, so every result
  // is in before the loop looks at the first. Each call has to leave the store as it was, or the
  // later rows would start from a different state. The argument is filled in for the "already
  // exists" rows and empty for the others.
  struct Case {
    const char* what;
    OpResult result;
    const char* key;
    std::string arg;
  } cases[] = {
      {"create existing", ops.CreateProfile("P1"), "Profile already exists", "P1"},
      {"create Default", ops.CreateProfile("Default"), "Profile already exists", "Default"},
      {"create empty", ops.CreateProfile(""), "Unable create profile", ""},
      {"create a/b", ops.CreateProfile("a/b"), "Unable create profile", ""},
      {"rename Default", ops.RenameProfile("Default", "X"), "Unable complete operation", ""},
      {"rename onto existing", ops.RenameProfile("P1", "Default"), "Profile already exists", "Default"},
      {"rename to empty", ops.RenameProfile("P1", ""), "Unable complete operation", ""},
      {"rename to a/b", ops.RenameProfile("P1", "a/b"), "Unable complete operation", ""},
      {"remove Default", ops.RemoveProfile("Default"), "Unable remove profile", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.result.ok) << c.what;
    EXPECT_EQ(c.result.errorKey, c.key) << c.what;
    EXPECT_EQ(c.result.argument, c.arg) << c.what;
  }
  EXPECT_EQ(Sorted(Groups(kProfilesPath)), (std::vector<std::string>{"Default", "P1"}));
  // Taken as a path, "a/b" would put a profile below a folder "a". This checks that the refused
  // calls left no child there.
  EXPECT_EQ(Groups(kScanApp + "/Application Settings/Profiles/a/"), std::vector<std::string>{});
  EXPECT_EQ(Read(PriorityPath("Default")), "0");
  EXPECT_EQ(Read(PriorityPath("P1")), "1");
  // Names differing only in case are different profiles; long names too.
  ASSERT_TRUE(ops.CreateProfile("p1").ok);
  auto r = ops.CreateProfile(big);
  // Both outcomes are accepted for a name of 65536 bytes, but a refusal has to carry an error key.
  EXPECT_TRUE(r.ok || !r.errorKey.empty());
}

TEST_F(ProfilesStore, ReadOnlyLevelChangesNothing) {
  // The starting state is made at level 0, which may write. The loop then repeats the operations
  // at levels that may not, and the checks after it show that nothing got through at any of them.
  SettingsAccess admin(console_->sync(), 0);
  ProfileOps adminOps(admin);
  ASSERT_TRUE(adminOps.CreateProfile("P1").ok);
  ASSERT_TRUE(adminOps.CreateProfile("P2").ok);
  MakeGroup("g1", "P1");
  for (std::int32_t level : {1, 7, -1}) {
    SettingsAccess access(console_->sync(), level);
    ProfileOps ops(access);
    GroupOps groups(access);
    EXPECT_FALSE(ops.CreateProfile("P2").ok);
    EXPECT_FALSE(ops.RenameProfile("P1", "P9").ok);
    EXPECT_FALSE(ops.RemoveProfile("P1").ok);
    EXPECT_FALSE(groups.CreateGroup("g2").ok);
    EXPECT_FALSE(groups.RenameGroup("g1", "g9").ok);
    EXPECT_FALSE(groups.RemoveGroup("g1").ok);
    Wt::WStandardItemModel model;
    InitProfileColumns(&model);
    ASSERT_TRUE(FillProfilesModel(&model, access));
    model.sort(kPriorityColumn, Wt::DescendingOrder);
    // Sorted by descending priority the rows are P2, P1, Default, so row 1 is P1 and moving it up
    // would swap it with P2. The refusal must also leave the model as it was, with P1 still at 1.
    EXPECT_FALSE(MoveProfile(&model, access, 1, true));
    EXPECT_EQ(ProfilePriorityAt(&model, 1), 1);
  }
  EXPECT_EQ(Sorted(Groups(kProfilesPath)), (std::vector<std::string>{"Default", "P1", "P2"}));
  EXPECT_EQ(Read(PriorityPath("P2")), "2");
  EXPECT_EQ(Groups(kGroupsPath), std::vector<std::string>{"g1"});
  EXPECT_EQ(Read(GroupPath("g1") + "Profile"), "P1");
  EXPECT_EQ(Read(PriorityPath("P1")), "1");
  EXPECT_EQ(Read(PriorityPath("Default")), "0");
}

TEST_F(ProfilesStore, GroupsCreateRenameRemove) {
  // Level 2 may write groups too, unlike the levels 1, 7 and -1 tried in the read-only test.
  SettingsAccess access(console_->sync(), 2);
  GroupOps ops(access);
  ASSERT_TRUE(ops.CreateGroup("Mail users").ok);
  EXPECT_EQ(Read(GroupPath("Mail users") + "Type"), "0");
  EXPECT_EQ(Read(GroupPath("Mail users") + "Profile"), "Default");
  EXPECT_EQ(Read(GroupPath("Mail users") + "ItemList"), "");
  auto again = ops.CreateGroup("Mail users");
  EXPECT_EQ(again.errorKey, "Group already exists");
  EXPECT_EQ(again.argument, "Mail users");
  EXPECT_EQ(ops.CreateGroup("").errorKey, "Unable create group");
  EXPECT_EQ(ops.CreateGroup("x/y").errorKey, "Unable create group");
  // Gives the group a list that differs from the empty one it was created with, so the check after
  // the rename can tell whether the stored items were carried over.
  ASSERT_EQ(console_->SetString(GroupPath("Mail users") + "ItemList", "a@b;c@d"), 0u);
  ASSERT_TRUE(ops.CreateGroup("Other").ok);
  EXPECT_EQ(ops.RenameGroup("Mail users", "Other").errorKey, "Group already exists");
  EXPECT_EQ(ops.RenameGroup("Mail users", "a/b").errorKey, "Unable complete operation");
  ASSERT_TRUE(ops.RenameGroup("Mail users", "Mail \xc3\xbcsers").ok);
  EXPECT_EQ(Read(GroupPath("Mail \xc3\xbcsers") + "ItemList"), "a@b;c@d");
  EXPECT_EQ(Sorted(Groups(kGroupsPath)), (std::vector<std::string>{"Mail \xc3\xbcsers", "Other"}));
  EXPECT_EQ(ops.RenameGroup("Missing", "New").errorKey, "Unable complete operation");
  // Still "Mail \xc3\xbcsers" and "Other": renaming a group that does not exist must not create
  // the new name.
  EXPECT_EQ(Groups(kGroupsPath).size(), 2u);
  ASSERT_TRUE(ops.RemoveGroup("Other").ok);
  EXPECT_EQ(Groups(kGroupsPath), std::vector<std::string>{"Mail \xc3\xbcsers"});
  EXPECT_EQ(ops.RemoveGroup("a/b").errorKey, "Unable remove group");
}

TEST_F(ProfilesStore, SharedPriorityListsTheFirstOnly) {
  SettingsAccess access(console_->sync(), 0);
  ProfileOps ops(access);
  ASSERT_TRUE(ops.CreateProfile("P1").ok);
  ASSERT_TRUE(ops.CreateProfile("P2").ok);
  // The operations give out distinct priorities, so the clash is written directly: P1 and P2 now
  // both hold 1.
  ASSERT_EQ(console_->SetInt32(PriorityPath("P2"), 1), 0u);
  // Which of the two is listed depends on the order in which the store returns the groups, so the
  // expected name is taken from that order rather than fixed.
  std::string first;
  for (const auto& name : Groups(kProfilesPath))
    if (first.empty() && (name == "P1" || name == "P2")) first = name;
  EXPECT_EQ(Listed(ops), (Listing{{first, 1}, {"Default", 0}}));
  // The highest priority is 1, although there are two profiles besides Default.
  EXPECT_EQ(ops.GetMaxPriority(), 1);
}

TEST_F(ProfilesStore, TableRowsAndArrows) {
  SettingsAccess access(console_->sync(), 0);
  ProfileOps ops(access);
  for (const char* name : {"P1", "P2", "P3"}) ASSERT_TRUE(ops.CreateProfile(name).ok);
  // Turns filtering on for P2 alone, so its row must show "+" while P1's shows "-".
  ASSERT_EQ(console_->SetBoolean(ProfilePath("P2") + "Filtering/FilteringEnable", true), 0u);
  Wt::WStandardItemModel model;
  InitProfileColumns(&model);
  ASSERT_EQ(model.columnCount(), 4);
  ASSERT_TRUE(FillProfilesModel(&model, access));
  model.sort(kPriorityColumn, Wt::DescendingOrder);
  // Reads the model by reference on each call, so it gives the rows in their present order,
  // including any reordering done by the calls under test.
  auto rows = [&] {
    Listing out;
    for (int r = 0; r < model.rowCount(); ++r) out.emplace_back(ProfileNameAt(&model, r), ProfilePriorityAt(&model, r));
    return out;
  };
  ASSERT_EQ(rows(), (Listing{{"P3", 3}, {"P2", 2}, {"P1", 1}, {"Default", 0}}));
  EXPECT_EQ(Wt::asString(model.data(1, kFilteringColumn, Wt::EditRole)).toUTF8(), "+");
  EXPECT_EQ(Wt::asString(model.data(2, kFilteringColumn, Wt::EditRole)).toUTF8(), "-");

  // The cases build on each other: a row number refers to the order left by the case before. The
  // first changes P3=3, P2=2 into P2=3, P3=2. Later, row 2 is P1 with 1, and moving it up gives
  // P1=2, P3=1.
  struct Arrow {
    const char* what;
    int row;
    bool up;
    Listing after;
  } arrows[] = {
      {"down on 3 swaps with 2", 0, false, {{"P2", 3}, {"P3", 2}, {"P1", 1}, {"Default", 0}}},
      {"up on the top row", 0, true, {{"P2", 3}, {"P3", 2}, {"P1", 1}, {"Default", 0}}},
      {"up on priority 0", 3, true, {{"P2", 3}, {"P3", 2}, {"P1", 1}, {"Default", 0}}},
      {"down on priority 1", 2, false, {{"P2", 3}, {"P3", 2}, {"P1", 1}, {"Default", 0}}},
      {"up on 1 swaps with 2", 2, true, {{"P2", 3}, {"P1", 2}, {"P3", 1}, {"Default", 0}}},
      {"no selection", -1, true, {{"P2", 3}, {"P1", 2}, {"P3", 1}, {"Default", 0}}},
  };
  for (const auto& a : arrows) {
    // A move that has nowhere to go still returns true. That covers the top row going up, Default
    // at priority 0, priority 1 going down, which would displace Default, and row -1 for no
    // selection.
    EXPECT_TRUE(MoveProfile(&model, access, a.row, a.up)) << a.what;
    EXPECT_EQ(rows(), a.after) << a.what;
    // The model and the store must agree after each step, also after those that change nothing.
    for (const auto& [name, priority] : a.after) EXPECT_EQ(Read(PriorityPath(name)), std::to_string(priority)) << a.what;
  }

  // Row updates as the tree sends them.
  OnProfileCreated(&model, access, "P4", 4);  // not in the store: the "Default" row's flags
  EXPECT_EQ(ProfileNameAt(&model, 0), "P4");
  EXPECT_EQ(Wt::asString(model.data(0, kAntispamColumn, Wt::EditRole)).toUTF8(), "+");
  EXPECT_EQ(Wt::asString(model.data(0, kFilteringColumn, Wt::EditRole)).toUTF8(), "-");
  OnProfileRenamed(&model, "Q1", "p1");  // case-sensitive: no row
  // The new name comes before the old one. The row keeps its priority and place, and only the name
  // changes from P1 to Q1.
  OnProfileRenamed(&model, "Q1", "P1");
  OnProfileRemoved(&model, "missing");
  EXPECT_EQ(rows(), (Listing{{"P4", 4}, {"P2", 3}, {"Q1", 2}, {"P3", 1}, {"Default", 0}}));
  OnProfileRemoved(&model, "Q1");
  // The model closes the gap as the store does: with Q1 at 2 gone, P4 goes from 4 to 3 and P2 from
  // 3 to 2, while P3 keeps 1.
  EXPECT_EQ(rows(), (Listing{{"P4", 3}, {"P2", 2}, {"P3", 1}, {"Default", 0}}));
  OnProfileRemoved(&model, "P4");
  EXPECT_EQ(rows(), (Listing{{"P2", 2}, {"P3", 1}, {"Default", 0}}));
  // A profile made from a "Default" with filtering on shows it on at once.
  ASSERT_EQ(console_->SetBoolean(ProfilePath("Default") + "Filtering/FilteringEnable", true), 0u);
  // The row updates above changed the model alone. In the store the arrows left P2=3, P1=2 and
  // P3=1, so P5 is created with 4, the priority handed to the model next.
  ASSERT_TRUE(ops.CreateProfile("P5").ok);
  OnProfileCreated(&model, access, "P5", 4);
  EXPECT_EQ(ProfileNameAt(&model, 0), "P5");
  EXPECT_EQ(Wt::asString(model.data(0, kFilteringColumn, Wt::EditRole)).toUTF8(), "+");
}

// An application on the bus that refuses, in the store's changing round, the
// changes below the profiles folder that its predicates name.
class ProfilesVeto : public QVN::MB::GroupEventsListener {
 public:
  // Both predicates start out refusing nothing, so a test sets just the one it needs. Calling an
  // empty std::function would throw inside the listener callback.
  std::function<bool(const std::string& name)> refuseRemoving = [](const std::string&) { return false; };
  std::function<bool(const std::string& path)> refuseChanging = [](const std::string&) { return false; };
  // Counts the refusals, so a test can tell that an operation failed because of this listener.
  // Atomic because callbacks raise it while the test body reads it.
  std::atomic<int> refused{0};

  // Returning false refuses the change. The predicate gets the full path of the variable, whereas
  // the one for removals gets just the group's name.
  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable* v, QVN::MB::Value*) override {
    return Answer(!refuseChanging(v->GetPath()));
  }
  void OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override {}
  // Creation is let through without asking a predicate, so the vetoes act on value changes and
  // removals alone.
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) override {}
  bool OnRemovingGroup(QVN::MB::Group*, QVN::MB::Group* removed) override {
    return Answer(!refuseRemoving(removed->GetName()));
  }
  void OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override {}

  ::testing::AssertionResult Join() {
    container_ = CreateMBContainer();
    if (!container_) return ::testing::AssertionFailure() << "no container";
    // Each interface goes into its member as soon as it is obtained, so after an early return the
    // destructor releases exactly what was reached.
    QVN::IBase* b = nullptr;
    if (container_->GetInterface(QVN::MB::IID_Instance, &b) != 0) return ::testing::AssertionFailure() << "instance";
    instance_ = static_cast<QVN::MB::Instance*>(b);
    std::uint32_t r = instance_->Register("ProfilesVeto", 1, 0, 0, 0);
    if (r != 0) return ::testing::AssertionFailure() << "register: " << r;
    if (container_->GetInterface(QVN::MB::IID_DataBaseManager, &b) != 0)
      return ::testing::AssertionFailure() << "database manager";
    db_ = static_cast<QVN::MB::DataBaseManager*>(b);
    QVN::MB::Group* g = nullptr;
    if ((r = db_->GetRootGroup(&g)) != 0) return ::testing::AssertionFailure() << "root: " << r;
    for (const char* name : {"VexlorScanSrv_1.0", "Application Settings", "Profiles"}) {
      QVN::MB::Group* child = nullptr;
      r = g->GetGroup(name, &child);
      // The parent is released once the child has been asked for, whether or not that worked. On
      // failure no reference is left here, and group_ is still null, so the destructor skips it.
      g->Release();
      if (r != 0) return ::testing::AssertionFailure() << name << ": " << r;
      g = child;
    }
    // Hands the last reference of the walk, the Profiles folder, over to group_. The destructor
    // releases it.
    group_ = g;
    if ((r = group_->AddListener(this)) != 0) return ::testing::AssertionFailure() << "listener: " << r;
    return ::testing::AssertionSuccess();
  }
  // Undoes Join from the end backwards. The listener is taken off first, so that no callback
  // reaches an object being destroyed, and the instance is unregistered before its release.
  ~ProfilesVeto() override {
    if (group_) {
      group_->RemoveListener(this);
      group_->Release();
    }
    if (db_) db_->Release();
    if (instance_) {
      instance_->Unregister();
      instance_->Release();
    }
    if (container_) container_->Release();
  }

 private:
  // Takes the decision as "accept", the opposite sense of the predicates: a predicate that returns
  // true arrives here as false, is counted and is passed on as the refusal.
  bool Answer(bool accept) {
    if (!accept) ++refused;
    return accept;
  }
  QVN::MB::Container* container_ = nullptr;
  QVN::MB::Instance* instance_ = nullptr;
  QVN::MB::DataBaseManager* db_ = nullptr;
  QVN::MB::Group* group_ = nullptr;
};

TEST_F(ProfilesStore, RefusedRenameAndRemovalBindTheGroupsBack) {
  SettingsAccess access(console_->sync(), 0);
  ProfileOps ops(access);
  ASSERT_TRUE(ops.CreateProfile("P1").ok);
  ASSERT_TRUE(ops.CreateProfile("P2").ok);
  MakeGroup("g1", "P1");
  MakeGroup("g2", "P2");
  // A local object, so it leaves the bus when the test ends. A veto still in place could refuse
  // the removal with which SetUp begins the next test.
  ProfilesVeto veto;
  ASSERT_TRUE(veto.Join());
  veto.refuseRemoving = [](const std::string& name) { return name == "P1" || name == "P2"; };

  // Only removals are refused, so the rename gets as far as removing the old P1 and has to be
  // undone from there: g1 is bound to P1 again, no P9 stays behind and P1 keeps priority 1.
  auto renamed = ops.RenameProfile("P1", "P9");
  EXPECT_FALSE(renamed.ok);
  EXPECT_EQ(renamed.errorKey, "Unable complete operation");
  EXPECT_GE(veto.refused.load(), 1);
  EXPECT_EQ(Read(GroupPath("g1") + "Profile"), "P1");
  EXPECT_EQ(Sorted(Groups(kProfilesPath)), (std::vector<std::string>{"Default", "P1", "P2"}));
  EXPECT_EQ(Read(PriorityPath("P1")), "1");

  auto removed = ops.RemoveProfile("P2");
  EXPECT_FALSE(removed.ok);
  EXPECT_EQ(removed.errorKey, "Unable remove profile");
  // Removing a profile moves its groups to Default. Once the removal is refused, g2 must be back
  // on P2, and neither the priorities nor the switch may have changed.
  EXPECT_EQ(Read(GroupPath("g2") + "Profile"), "P2");
  EXPECT_EQ(Read(PriorityPath("P2")), "2");
  EXPECT_EQ(Read(kUseMultipleProfilesPath), "true");
  EXPECT_EQ(Listed(ops), (Listing{{"P2", 2}, {"P1", 1}, {"Default", 0}}));
}

TEST_F(ProfilesStore, RefusedSecondArrowWritePutsTheFirstBack) {
  SettingsAccess access(console_->sync(), 0);
  ProfileOps ops(access);
  ASSERT_TRUE(ops.CreateProfile("P1").ok);
  ASSERT_TRUE(ops.CreateProfile("P2").ok);
  Wt::WStandardItemModel model;
  InitProfileColumns(&model);
  ASSERT_TRUE(FillProfilesModel(&model, access));
  model.sort(kPriorityColumn, Wt::DescendingOrder);
  // Row 1 must be P1, with P2 above it, for the move up to write both priorities.
  ASSERT_EQ(ProfileNameAt(&model, 1), "P1");
  ProfilesVeto veto;
  ASSERT_TRUE(veto.Join());
  std::atomic<int> p2Writes{0};
  veto.refuseChanging = [&](const std::string& path) {
    // The counter goes up only when the path matches, as && stops before it otherwise. The first
    // write to P2's priority is refused; the next makes the counter 2 and passes, which lets the
    // retry below succeed.
    return path.find("/Profiles/P2/ProfilePriority") != std::string::npos && ++p2Writes == 1;
  };
  // Up on P1: its write goes in, P2's is refused, P1's goes back.
  EXPECT_FALSE(MoveProfile(&model, access, 1, true));
  EXPECT_GE(veto.refused.load(), 1);
  EXPECT_EQ(Read(PriorityPath("P1")), "1");
  EXPECT_EQ(Read(PriorityPath("P2")), "2");
  // The model must follow the store: as the swap was undone, P1 is still in row 1 with priority 1.
  EXPECT_EQ(ProfileNameAt(&model, 1), "P1");
  EXPECT_EQ(ProfilePriorityAt(&model, 1), 1);
  // Accepted the next time.
  EXPECT_TRUE(MoveProfile(&model, access, 1, true));
  EXPECT_EQ(Read(PriorityPath("P1")), "2");
  EXPECT_EQ(Read(PriorityPath("P2")), "1");
  EXPECT_EQ(ProfileNameAt(&model, 0), "P1");
}

// Directory answers as a table; an outage answers every question with a failure.
class TableDirectory : public DirectoryNames {
 public:
  std::map<std::string, std::string> names;  // GUID -> name
  bool down = false;
  // Counted before the outage check, so questions that fail count too. Tests use it to prove that
  // an operation did not ask the directory at all.
  int calls = 0;
  long NameOfGuid(const std::string& guid, std::string* name) override {
    ++calls;
    if (down) return static_cast<long>(0x8007203A);
    auto it = names.find(guid);
    // Not found is the positive value 1, distinct from 0 for success and from the failure code of
    // an outage.
    if (it == names.end()) return 1;
    *name = it->second;
    return 0;
  }
  long GuidOfName(const std::string& name, std::string* guid) override {
    ++calls;
    if (down) return static_cast<long>(0x8007203A);
    // Searches by value in GUID order, so if two entries shared a name, the one with the lower
    // GUID would be returned.
    for (auto& [g, n] : names)
      if (n == name) {
        *guid = g;
        return 0;
      }
    return 1;
  }
  bool IsGCAccessible() override { return !down; }
};

TEST_F(ProfilesStore, GroupModelLoadsAndSaves) {
  SettingsAccess access(console_->sync(), 0);
  TableDirectory dir;
  ASSERT_TRUE(ProfileOps(access).CreateProfile("P1").ok);
  // Each row gives the stored type and list, what the model should show, and what a save should
  // write back. The widget index is not the stored type: type 1, the IP ranges, has index 2. Type
  // 5 is unknown, so it gives a warning, is shown with index 0 and is saved as type 0.
  struct Case {
    const char* what;
    std::int32_t type;
    const char* stored;
    std::vector<std::string> items;
    std::int32_t index;
    bool warned;
    const char* written;
    const char* writtenType;
  } cases[] = {
      {"empty pieces", 0, "a;;b;", {"a", "b"}, 0, false, "a;b", "0"},
      {"string order", 0, "b;a", {"a", "b"}, 0, false, "a;b", "0"},
      {"twice", 0, "a;b;a", {"a", "b"}, 0, false, "a;b", "0"},
      {"empty", 0, "", {}, 0, false, "", "0"},
      {"ip range", 1, "10.0.0.9;10.0.0.1-10.0.0.5", {"10.0.0.1-10.0.0.5", "10.0.0.9"}, 2, false,
       "10.0.0.1-10.0.0.5;10.0.0.9", "1"},
      {"unknown kind", 5, "x@y", {"x@y"}, 0, true, "x@y", "0"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(console_->SetInt32(GroupPath("g") + "Type", c.type), 0u);
    ASSERT_EQ(console_->SetString(GroupPath("g") + "Profile", "P1"), 0u);
    ASSERT_EQ(console_->SetString(GroupPath("g") + "ItemList", c.stored), 0u);
    GroupWidgetModel model(access, &dir);
    model.ChangeCurrentGroupName("g");
    model.InitProfileBoxData();
    EXPECT_EQ(model.GetCurrentProfile(), "P1") << c.what;
    // Default and P1.
    EXPECT_EQ(model.GetProfilesBoxSize(), 2) << c.what;
    auto message = model.InitGroupBoxData();
    EXPECT_EQ(message.has_value(), c.warned) << c.what;
    if (c.warned) {
      EXPECT_EQ(*message, "Unexpected group type GroupWidgetModel::InitGroupBoxData");
    }
    // Loading splits at semicolons, drops empty pieces and duplicates, and sorts: "a;b;a" becomes
    // a, b and is saved as "a;b".
    EXPECT_EQ(model.Items(), c.items) << c.what;
    EXPECT_EQ(model.GetGroupWidgetIndex(), c.index) << c.what;
    EXPECT_TRUE(model.OnSave(model.GetGroupWidgetIndex(), model.ProfileForSave("P1"))) << c.what;
    EXPECT_EQ(Read(GroupPath("g") + "ItemList"), c.written) << c.what;
    EXPECT_EQ(Read(GroupPath("g") + "Type"), c.writtenType) << c.what;
    EXPECT_EQ(Read(GroupPath("g") + "Profile"), "P1") << c.what;
  }
  // String and IP groups are loaded and saved without asking the directory.
  EXPECT_EQ(dir.calls, 0);

  // A stored profile that is not listed is written back as it was.
  ASSERT_EQ(console_->SetString(GroupPath("g") + "Profile", "Gone"), 0u);
  GroupWidgetModel model(access, &dir);
  model.ChangeCurrentGroupName("g");
  model.InitProfileBoxData();
  model.InitGroupBoxData();
  // With nothing chosen in the box, the stored name is kept, so saving does not silently move the
  // group to another profile.
  EXPECT_EQ(model.ProfileForSave(""), "Gone");
  EXPECT_TRUE(model.OnSave(0, model.ProfileForSave("")));
  EXPECT_EQ(Read(GroupPath("g") + "Profile"), "Gone");
  // Edits, filters and a read-only save.
  EXPECT_TRUE(model.AddGroup("Example@Mail.org"));
  EXPECT_FALSE(model.AddGroup("Example@Mail.org"));
  EXPECT_EQ(model.ApplyFilter("ex*"), (std::optional<std::vector<std::string>>{{"Example@Mail.org"}}));
  EXPECT_EQ(model.ApplyFilter("x\\"), std::nullopt);
  std::optional<std::string> message;
  // An index that stands for no known kind still saves, as type 0, and reports it through the
  // message. The list is written in byte order, where "E" comes before "x".
  EXPECT_TRUE(model.OnSave(7, "P1", &message));
  EXPECT_EQ(message, std::optional<std::string>("Unexpected group type GroupWidget::OnSave"));
  EXPECT_EQ(Read(GroupPath("g") + "Type"), "0");
  EXPECT_EQ(Read(GroupPath("g") + "ItemList"), "Example@Mail.org;x@y");
  SettingsAccess reader(console_->sync(), 1);
  GroupWidgetModel readOnly(reader, &dir);
  readOnly.ChangeCurrentGroupName("g");
  readOnly.InitGroupBoxData();
  // Empties the list in memory, so a save that got through at this level would show up as an empty
  // ItemList in the store.
  readOnly.ClearGroupList();
  EXPECT_FALSE(readOnly.OnSave(0, "Default"));
  EXPECT_EQ(Read(GroupPath("g") + "ItemList"), "Example@Mail.org;x@y");

  // Bad input from another client: a kind stored as text, a missing profile, a long list.
  ASSERT_EQ(console_->RemoveVariable(GroupPath("g") + "Type"), 0u);
  ASSERT_EQ(console_->SetString(GroupPath("g") + "Type", "1"), 0u);
  ASSERT_EQ(console_->RemoveVariable(GroupPath("g") + "Profile"), 0u);
  std::string big;
  // The list ends with a semicolon, so it has one empty piece at the end. The count expected below
  // is therefore 10000 and not 10001.
  for (int i = 0; i < 10000; ++i) big += "u" + std::to_string(i) + "@x;";
  ASSERT_EQ(console_->SetString(GroupPath("g") + "ItemList", big), 0u);
  GroupWidgetModel odd(access, &dir);
  odd.ChangeCurrentGroupName("g");
  odd.InitProfileBoxData();
  EXPECT_EQ(odd.GetCurrentProfile(), "");
  // A Type that cannot be read as an integer gives no items and no warning, unlike an integer of
  // unknown kind.
  EXPECT_FALSE(odd.InitGroupBoxData().has_value());
  EXPECT_TRUE(odd.Items().empty());
  ASSERT_EQ(console_->RemoveVariable(GroupPath("g") + "Type"), 0u);
  ASSERT_EQ(console_->SetInt32(GroupPath("g") + "Type", 0), 0u);
  // The same model is pointed at the group again and reloaded. With an integer Type back in place,
  // the whole list appears.
  odd.ChangeCurrentGroupName("g");
  odd.InitGroupBoxData();
  EXPECT_EQ(odd.Items().size(), 10000u);
}

TEST_F(ProfilesStore, DirectoryItemsKeepTheirGuids) {
  SettingsAccess access(console_->sync(), 0);
  TableDirectory dir;
  dir.names = {{"guid-1", "Sales"}, {"guid-2", "Low"}, {"guid-3", "Mid"}};
  ASSERT_EQ(console_->SetInt32(GroupPath("ad") + "Type", 2), 0u);
  ASSERT_EQ(console_->SetString(GroupPath("ad") + "Profile", "Default"), 0u);
  ASSERT_EQ(console_->SetString(GroupPath("ad") + "ItemList", "guid-2;guid-gone;guid-1"), 0u);
  GroupWidgetModel model(access, &dir);
  model.ChangeCurrentGroupName("ad");
  model.InitGroupBoxData();
  EXPECT_EQ(model.GetGroupWidgetIndex(), kADListGroup);
  // What does not resolve shows its GUID.
  EXPECT_EQ(model.Items(), (std::vector<std::string>{"Low", "Sales", "guid-gone"}));
  // A profile-only save asks nothing and loses nothing, even with the directory down.
  dir.down = true;
  dir.calls = 0;
  // The GUIDs found while loading are remembered, so unchanged items can be written without a
  // lookup. They are stored in the order shown: Low, Sales, guid-gone.
  EXPECT_TRUE(model.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(dir.calls, 0);
  EXPECT_EQ(Read(GroupPath("ad") + "ItemList"), "guid-2;guid-1;guid-gone");
  // An item added since loading needs the directory: down, nothing is written.
  EXPECT_TRUE(model.AddGroup("Mid"));
  // Changes the profile behind the model's back as a marker: a failed save that had written
  // Default before giving up would have replaced "Other".
  ASSERT_EQ(console_->SetString(GroupPath("ad") + "Profile", "Other"), 0u);
  EXPECT_FALSE(model.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(Read(GroupPath("ad") + "ItemList"), "guid-2;guid-1;guid-gone");
  EXPECT_EQ(Read(GroupPath("ad") + "Profile"), "Other");
  EXPECT_FALSE(model.IsGCAccessible());
  // Not found ends the save the same way.
  dir.down = false;
  EXPECT_TRUE(model.AddGroup("Nobody"));
  EXPECT_FALSE(model.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(Read(GroupPath("ad") + "Profile"), "Other");
  // Takes out the one name that cannot be resolved. "Mid" is still waiting from before and now
  // gets guid-3, which lands between Low and Sales.
  model.RemoveGroup("Nobody");
  EXPECT_TRUE(model.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(Read(GroupPath("ad") + "ItemList"), "guid-2;guid-3;guid-1;guid-gone");
  EXPECT_EQ(Read(GroupPath("ad") + "Type"), "2");
  // An unresolved item is removed by the GUID it is shown as.
  model.RemoveGroup("guid-gone");
  EXPECT_TRUE(model.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(Read(GroupPath("ad") + "ItemList"), "guid-2;guid-3;guid-1");
}

}  // namespace
