/*
 * Exercises the tree on a core without services: paths, creation, typed values, attributes,
 * listeners, removal and purging. CreateVariable makes the groups at once but returns an uncreated
 * variable; the first accepted setter creates it, Remove takes it out of lookup, and
 * PurgeRemovedEntities drops it from the tree while holders keep their pointer. Recorder logs the
 * question before a change and the notice after it, and can veto. Expected codes are 0 for
 * success, 1 for bad arguments, 2 for not found, 3 for already existing, 5 for a wrong type and 8
 * for a denied change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "kvdstore/core_impl.h"

using namespace QVN::KVD;

namespace {

// One notification. Paths are stored as text, so a record stays readable after its entity is gone;
// a change of /A/x heard at the root gives on "/" and changed "/A/x".
struct Call {
  std::uint32_t change;
  std::string on, changed;
  bool before;  // OnChanging
};

// A nonzero refuse is returned from OnChanging as a veto; the call is logged first, so refused
// attempts count too. Detach a recorder before it goes out of scope, because the fixture's core
// outlives the locals of a test body.
class Recorder : public Events {
 public:
  std::uint32_t refuse = 0;
  std::vector<Call> calls;
  std::uint32_t OnChanging(std::uint32_t c, Entity* on, Entity* changed, void*, std::uint8_t) override {
    calls.push_back({c, on->GetPath(), changed->GetPath(), true});
    return refuse;
  }
  void OnChange(std::uint32_t c, Entity* on, Entity* changed, void*, std::uint8_t) override {
    calls.push_back({c, on->GetPath(), changed->GetPath(), false});
  }
  std::size_t Count(bool before, std::uint32_t change) const {
    std::size_t n = 0;
    for (auto& c : calls) n += (c.before == before && c.change == change);
    return n;
  }
};

class KvdTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(core.Init(), 0u); }

  // Holds the tree lock only during creation, so setters run after its release. The pointer may
  // come back null; the reason is then in result.
  VariablePtr Make(const std::string& path, std::int32_t type = VT_UNSET, std::uint32_t attrs = 0,
                   std::uint32_t* result = nullptr) {
    TreeLock lock(core.GetLock());
    VariablePtr v;
    std::uint32_t r = core.CreateVariable(path, type, attrs, &v, lock, nullptr);
    if (result) *result = r;
    return v;
  }
  GroupPtr MakeGroup(const std::string& path, std::uint32_t* result = nullptr) {
    TreeLock lock(core.GetLock());
    GroupPtr g;
    std::uint32_t r = core.CreateGroup(path, &g, lock, nullptr, 0);
    if (result) *result = r;
    return g;
  }
  EntityPtr Find(const std::string& path, std::uint32_t* result = nullptr) {
    EntityPtr e;
    std::uint32_t r = core.FindEntity(path, &e);
    if (result) *result = r;
    return e;
  }
  // Reports the setter's code, not the one from Make. If Make yields no variable, result is left
  // as it was, so a preset such as 99 stays visible.
  VariablePtr SetI32(const std::string& path, std::int32_t value, std::uint32_t* result = nullptr) {
    VariablePtr v = Make(path, VT_INT32);
    if (!v) return v;
    std::uint32_t r = v->SetInt32(value, nullptr, 0);
    if (result) *result = r;
    return v;
  }

  CoreImpl core{nullptr};
};

TEST_F(KvdTreeTest, EmptyTreeHasOnlyTheRoot) {
  GroupPtr root = core.GetRootGroup();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetId(), 1u);
  EXPECT_EQ(root->GetName(), "");
  EXPECT_EQ(root->GetPath(), "/");
  EXPECT_TRUE(root->IsCreated());
  EXPECT_EQ(Find("/"), root);
  EntityList kids;
  EXPECT_EQ(root->GetChildren(kids), 0u);
  EXPECT_TRUE(kids.empty());
}

// Every slash splits, including the first and the last, and empty pieces are kept, so n slashes
// give n + 1 pieces: "/A//B/" has four slashes and five pieces.
TEST_F(KvdTreeTest, PathSplitting) {
  struct Case {
    std::string path;
    std::vector<std::string> pieces;
  } cases[] = {
      {"/", {"", ""}},
      {"/A/B/", {"", "A", "B", ""}},
      {"/A/x", {"", "A", "x"}},
      {"/x", {"", "x"}},
      {"/A//B/", {"", "A", "", "B", ""}},
      {"", {""}},
      {"abc", {"abc"}},
  };
  for (auto& c : cases) EXPECT_EQ(CoreImpl::SplitPath(c.path), c.pieces) << c.path;
}

TEST_F(KvdTreeTest, GroupPathsAndLookups) {
  struct Case {
    std::string create, expectedPath;
  } cases[] = {
      {"/A/B/", "/A/B/"},
      {"/A/B", "/A/"},  // the last piece of a group path is ignored
      {"/A//B/", "/A//B/"},
      {"/", "/"},
      {"/Ünïcødé/\"q'uote\"/", "/Ünïcødé/\"q'uote\"/"},
  };
  for (auto& c : cases) {
    std::uint32_t r = 99;
    GroupPtr g = MakeGroup(c.create, &r);
    // The cases share one tree, so a later one may meet groups made earlier: "/A/B" drops its last
    // piece and lands on the existing /A/, hence 3 is accepted beside 0.
    ASSERT_TRUE(r == 0 || r == 3) << c.create << " " << r;
    ASSERT_TRUE(g);
    EXPECT_EQ(g->GetPath(), c.expectedPath);
    EXPECT_EQ(Find(c.expectedPath), g) << c.expectedPath;
    EXPECT_TRUE(g->IsCreated());
  }
  // Exact paths: case matters.
  SetI32("/A/x", 1);
  SetI32("/a/x", 2);
  std::int32_t v1 = 0, v2 = 0;
  std::dynamic_pointer_cast<Variable>(Find("/A/x"))->GetInt32(v1);
  std::dynamic_pointer_cast<Variable>(Find("/a/x"))->GetInt32(v2);
  EXPECT_EQ(v1, 1);
  EXPECT_EQ(v2, 2);
  EXPECT_FALSE(Find("/A/X"));
  EXPECT_FALSE(Find("/A"));  // a group's path ends with "/"
}

TEST_F(KvdTreeTest, BadPathsAndNamesAreRefused) {
  struct Case {
    std::string path;
    std::uint32_t variable, group;  // results of the two path forms
  } cases[] = {
      {"", 1, 1},
      {"A/x", 1, 1},   // no leading "/"
      {"/A/", 1, 0},   // a variable needs a name
      {"/", 1, 0},
  };
  for (auto& c : cases) {
    std::uint32_t r = 99;
    Make(c.path, VT_INT32, 0, &r);
    EXPECT_EQ(r, c.variable) << c.path;
    // Result 0 for "/A/" also shows that the refused variable call just before left no group
    // behind, since an existing group answers 3. The root is the exception: it exists and answers
    // 0.
    MakeGroup(c.path, &r);
    EXPECT_EQ(r, c.group) << c.path;
  }
  // Missing out arguments.
  TreeLock lock(core.GetLock());
  EXPECT_EQ(core.CreateVariable("/x", VT_INT32, 0, nullptr, lock, nullptr), 1u);
  EXPECT_EQ(core.CreateGroup("/g/", nullptr, lock, nullptr, 0), 1u);
  EXPECT_EQ(core.FindEntity("/", nullptr), 1u);
  // Names with "/" cannot be made through a group either.
  GroupPtr g;
  VariablePtr v;
  EXPECT_EQ(core.GetRootGroup()->CreateGroup("a/b", g, lock, nullptr, 0, 1), 1u);
  EXPECT_EQ(core.GetRootGroup()->CreateVariable("a/b", v, VT_INT32, 0, lock, nullptr, 0), 1u);
  EXPECT_EQ(core.GetRootGroup()->CreateVariable("", v, VT_INT32, 0, lock, nullptr, 0), 1u);
}

TEST_F(KvdTreeTest, HugeNamesWork) {
  std::string name(200000, 'n');
  std::uint32_t r = 99;
  VariablePtr v = SetI32("/" + name + "/" + name, 5, &r);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(Find("/" + name + "/" + name), v);
  EXPECT_EQ(v->GetName().size(), name.size());
}

TEST_F(KvdTreeTest, CreateVariableMakesGroupsAtOnceAndTheVariableWithItsValue) {
  Recorder rec;
  core.GetRootGroup()->AddListener(&rec);
  std::uint32_t r = 99;
  VariablePtr v = Make("/A/B/x", VT_INT32, 0, &r);
  EXPECT_EQ(r, 0u);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetPath(), "/A/B/x");
  // One creation each for /A/ and /A/B/; the variable is not announced yet.
  EXPECT_EQ(rec.Count(true, CHANGE_CREATED), 2u);
  EXPECT_EQ(rec.Count(false, CHANGE_CREATED), 2u);
  EXPECT_FALSE(v->IsCreated());
  EXPECT_FALSE(Find("/A/B/x", &r));
  EXPECT_EQ(r, 2u);
  GroupPtr b = std::dynamic_pointer_cast<Group>(Find("/A/B/"));
  ASSERT_TRUE(b);
  EntityList kids;
  b->GetChildren(kids);
  EXPECT_TRUE(kids.empty());

  // The first value creates the variable: it becomes findable and listed, and the root hears a
  // third creation.
  EXPECT_EQ(v->SetInt32(7, nullptr, 0), 0u);
  EXPECT_TRUE(v->IsCreated());
  EXPECT_TRUE(v->IsInitialized());
  EXPECT_EQ(Find("/A/B/x"), v);
  b->GetChildren(kids);
  EXPECT_EQ(kids.size(), 1u);
  EXPECT_EQ(rec.Count(false, CHANGE_CREATED), 3u);
  EXPECT_EQ(rec.calls.back().changed, "/A/B/x");
  EXPECT_EQ(rec.calls.back().on, "/");
  core.GetRootGroup()->RemoveListener(&rec);
}

TEST_F(KvdTreeTest, CreateOnExistingEntities) {
  VariablePtr v = SetI32("/G/x", 1);
  std::uint32_t r = 99;
  // A repeated request returns the same entity with code 3 and still applies the requested
  // attributes.
  VariablePtr again = Make("/G/x", VT_INT32, ATTR_SHARED, &r);
  EXPECT_EQ(r, 3u);
  EXPECT_EQ(again, v);
  EXPECT_EQ(v->GetAttributes(), static_cast<std::uint32_t>(ATTR_SHARED));
  Make("/G/", VT_INT32, 0, &r);
  EXPECT_EQ(r, 1u);
  MakeGroup("/G/x/", &r);  // a variable where a group is asked for
  EXPECT_EQ(r, 5u);
  MakeGroup("/H/", &r);
  EXPECT_EQ(r, 0u);
  MakeGroup("/H/", &r);
  EXPECT_EQ(r, 3u);
  // A group where a variable is asked for.
  MakeGroup("/K/y/", &r);
  Make("/K/y", VT_INT32, 0, &r);
  EXPECT_EQ(r, 5u);
}

TEST_F(KvdTreeTest, AskingForAVariableKeepsItsProtection) {
  VariablePtr v = SetI32("/P/locked", 1);
  {
    std::unique_lock<EntityMutex> l(v->GetLock());
    std::uint32_t prev = 0;
    ASSERT_EQ(v->SetAttributes(ATTR_READONLY | ATTR_SYSTEM | ATTR_SHARED, &prev, nullptr, 0), 0u);
  }
  std::uint32_t r = 0;
  // Asking with default attributes drops ATTR_SHARED but leaves ATTR_READONLY and ATTR_SYSTEM, so
  // a caller that just wants the variable cannot unprotect it by accident.
  Make("/P/locked", VT_INT32, ATTR_DEFAULT, &r);
  EXPECT_EQ(r, 3u);
  EXPECT_EQ(v->GetAttributes(), static_cast<std::uint32_t>(ATTR_READONLY | ATTR_SYSTEM));
  // An explicit attribute change still lifts it.
  std::unique_lock<EntityMutex> l(v->GetLock());
  std::uint32_t prev = 0;
  EXPECT_EQ(v->SetAttributes(ATTR_DEFAULT, &prev, nullptr, 0), 0u);
  EXPECT_EQ(prev, static_cast<std::uint32_t>(ATTR_READONLY | ATTR_SYSTEM));
  EXPECT_EQ(v->GetAttributes(), 0u);
}

TEST_F(KvdTreeTest, TypeRules) {
  // Each setter against a variable of type Int32: only SetInt32 passes.
  VariablePtr v = SetI32("/T/i", 3);
  // Wrapped as functions so that one loop can run them and name the failing one; the value must
  // still be 3 afterwards.
  std::vector<std::pair<const char*, std::function<std::uint32_t()>>> setters = {
      {"UInt32", [&] { return v->SetUInt32(1, nullptr, 0); }},
      {"Int64", [&] { return v->SetInt64(1, nullptr, 0); }},
      {"UInt64", [&] { return v->SetUInt64(1, nullptr, 0); }},
      {"Float", [&] { return v->SetFloat(1, nullptr, 0); }},
      {"Double", [&] { return v->SetDouble(1, nullptr, 0); }},
      {"String", [&] { return v->SetString("1", nullptr, 0); }},
      {"Binary", [&] { return v->SetBinary("1", nullptr, 0); }},
      {"Time", [&] { return v->SetTime(1, nullptr, 0); }},
      {"Boolean", [&] { return v->SetBoolean(1, nullptr, 0); }},
      {"Password", [&] { return v->SetPassword("1", nullptr, 0); }},
  };
  for (auto& s : setters) EXPECT_EQ(s.second(), 5u) << s.first;
  std::int32_t i = 0;
  EXPECT_EQ(v->GetInt32(i), 0u);
  EXPECT_EQ(i, 3);
  std::uint32_t u = 0;
  EXPECT_EQ(v->GetUInt32(u), 5u);
  std::string s;
  EXPECT_EQ(v->GetPassword(s), 5u);
  EXPECT_EQ(v->GetValueType(), VT_INT32);

  // A variable without type takes the type of its first setter.
  VariablePtr w = Make("/T/free");
  EXPECT_EQ(w->GetValueType(), VT_UNSET);
  EXPECT_EQ(w->SetUInt32(9, nullptr, 0), 0u);
  EXPECT_EQ(w->GetValueType(), VT_UINT32);
  EXPECT_EQ(w->GetUInt32(u), 0u);
  EXPECT_EQ(u, 9u);
}

TEST_F(KvdTreeTest, ChangesCommitOnlyWhenTheValueDiffers) {
  VariablePtr v = SetI32("/C/i", 1);
  Recorder rec;
  v->AddListener(&rec);
  v->AddListener(&rec);  // once only
  // Equal to the stored value, so neither OnChanging nor OnChange runs. The double registration
  // above must not double the counts below.
  EXPECT_EQ(v->SetInt32(1, nullptr, 0), 0u);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(v->SetInt32(2, nullptr, 0), 0u);
  EXPECT_EQ(rec.Count(true, CHANGE_CHANGED), 1u);
  EXPECT_EQ(rec.Count(false, CHANGE_CHANGED), 1u);
  EXPECT_EQ(v->GetPreviousInt32(), 1);
  v->RemoveListener(&rec);

  Recorder frec;
  VariablePtr f = Make("/C/f", VT_FLOAT);
  // NaN compares unequal to itself, so storing it again counts as a change. This first call
  // creates the variable before the listener is attached, which leaves two changes to count.
  f->SetFloat(std::nanf(""), nullptr, 0);
  f->AddListener(&frec);
  f->SetFloat(std::nanf(""), nullptr, 0);
  f->SetFloat(std::nanf(""), nullptr, 0);
  EXPECT_EQ(frec.Count(false, CHANGE_CHANGED), 2u);
  f->RemoveListener(&frec);
}

TEST_F(KvdTreeTest, RefusalAtTheRootStopsEverything) {
  VariablePtr v = SetI32("/R/x", 1);
  Recorder refuser;
  // The listener sits at the root, above the entities tested here, and its code comes back from
  // the refused call as 8.
  refuser.refuse = RC_ACCESS_DENIED;
  core.GetRootGroup()->AddListener(&refuser);

  EXPECT_EQ(v->SetInt32(2, nullptr, 0), 8u);
  std::int32_t i = 0;
  v->GetInt32(i);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(v->GetValueType(), VT_INT32);

  std::uint32_t r = 0;
  // /R/ exists already and a variable is not announced until it gets a value, so nothing is asked
  // here; the veto strikes at SetInt32.
  VariablePtr n = Make("/R/new", VT_INT32, 0, &r);
  EXPECT_EQ(r, 0u);  // made by name; creation comes with the value
  EXPECT_EQ(n->SetInt32(5, nullptr, 0), 8u);
  EXPECT_FALSE(n->IsCreated());
  EXPECT_EQ(n->GetValueType(), VT_INT32);

  // A group has no value to wait for, so its creation is put to the listeners at once.
  MakeGroup("/Q/", &r);
  EXPECT_EQ(r, 8u);
  EXPECT_FALSE(Find("/Q/"));

  EXPECT_EQ(v->Remove(nullptr, 0, 0), 8u);
  EXPECT_TRUE(v->IsCreated());
  {
    std::uint32_t prev;
    EXPECT_EQ(v->SetAttributes(ATTR_HIDDEN, &prev, nullptr, 0), 8u);
    EXPECT_EQ(v->GetAttributes(), 0u);
  }
  core.GetRootGroup()->RemoveListener(&refuser);
}

TEST_F(KvdTreeTest, RemovalOfAGroupAsksTheWholeSubtree) {
  VariablePtr deep = SetI32("/X/Y/Z/v", 1);
  SetI32("/X/w", 1);
  Recorder refuser;
  refuser.refuse = 6;
  // Listens on the deepest variable alone: its veto must stop the removal of /X/ three levels
  // above and leave the subtree whole.
  deep->AddListener(&refuser);
  EntityPtr x = Find("/X/");
  EXPECT_EQ(x->Remove(nullptr, 0, 0), 6u);
  EXPECT_TRUE(x->IsCreated());
  EXPECT_TRUE(deep->IsCreated());
  deep->RemoveListener(&refuser);

  Recorder rec;
  core.GetRootGroup()->AddListener(&rec);
  EXPECT_EQ(x->Remove(nullptr, 0, 1), 0u);
  EXPECT_FALSE(x->IsCreated());
  EXPECT_FALSE(deep->IsCreated());
  EXPECT_EQ(deep->GetValueType(), VT_UNSET);
  std::uint32_t r = 0;
  Find("/X/Y/Z/v", &r);
  EXPECT_EQ(r, 2u);
  // The root hears one removal, for /X/, though the entities below it went too.
  EXPECT_EQ(rec.Count(false, CHANGE_REMOVED), 1u);
  EXPECT_EQ(rec.calls.back().changed, "/X/");
  EntityList kids;
  core.GetRootGroup()->GetChildren(kids);
  EXPECT_TRUE(kids.empty());
  core.GetRootGroup()->RemoveListener(&rec);
  // A removed entity is not removed twice.
  EXPECT_EQ(x->Remove(nullptr, 0, 0), 2u);
}

TEST_F(KvdTreeTest, HiddenVariablesAreFoundButNotListed) {
  // Hiding affects the listing: lookup by path and reading still work, while GetChildren returns
  // just "plain".
  VariablePtr v = Make("/H/secret", VT_INT32, ATTR_HIDDEN);
  v->SetInt32(4, nullptr, 0);
  SetI32("/H/plain", 1);
  EXPECT_EQ(Find("/H/secret"), v);
  std::int32_t i = 0;
  EXPECT_EQ(v->GetInt32(i), 0u);
  EXPECT_EQ(i, 4);
  EntityList kids;
  std::dynamic_pointer_cast<Group>(Find("/H/"))->GetChildren(kids);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids.front()->GetName(), "plain");
}

TEST_F(KvdTreeTest, SetAttributes) {
  VariablePtr v = SetI32("/S/x", 1);
  Recorder rec;
  v->AddListener(&rec);
  // Preset to 77 to show that prev is written even when the attributes are equal.
  std::uint32_t prev = 77;
  EXPECT_EQ(v->SetAttributes(0, &prev, nullptr, 0), 0u);  // equal: no veto round
  EXPECT_EQ(prev, 0u);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(v->SetAttributes(ATTR_SHARED, &prev, nullptr, 0), 0u);
  EXPECT_EQ(rec.Count(true, CHANGE_CHANGED), 1u);
  EXPECT_EQ(v->GetAttributes(), static_cast<std::uint32_t>(ATTR_SHARED));
  EXPECT_EQ(v->GetPreviousAttributes(), 0u);
  v->RemoveListener(&rec);

  VariablePtr n = Make("/S/uncreated", VT_INT32);
  // On an uncreated variable the call answers 8, yet the new attributes are in place.
  EXPECT_EQ(n->SetAttributes(ATTR_HIDDEN, &prev, nullptr, 0), 8u);
  EXPECT_EQ(n->GetAttributes(), static_cast<std::uint32_t>(ATTR_HIDDEN));
}

TEST_F(KvdTreeTest, OwnerListenerHearsBelowAndItsOwnCreation) {
  GroupPtr g = MakeGroup("/O/");
  Recorder owner;
  VariablePtr v = Make("/O/v", VT_INT32);
  // Attached between Make and the first setter, because the creation happens in SetInt32 and would
  // be missed later.
  v->SetOwnerListener(&owner);
  v->SetInt32(1, nullptr, 0);
  EXPECT_EQ(owner.Count(false, CHANGE_CREATED), 1u);
  v->SetInt32(2, nullptr, 0);
  EXPECT_EQ(owner.Count(false, CHANGE_CHANGED), 0u);  // not its own value changes
  v->Remove(nullptr, 0, 0);
  EXPECT_EQ(owner.Count(false, CHANGE_REMOVED), 0u);  // nor its own removal
  v->SetOwnerListener(nullptr);

  Recorder gowner;
  // A group's owner listener hears what happens below it: /O/w is created by the first call and
  // changed by the second.
  g->SetOwnerListener(&gowner);
  SetI32("/O/w", 1);
  SetI32("/O/w", 2);
  EXPECT_EQ(gowner.Count(false, CHANGE_CREATED), 1u);
  EXPECT_EQ(gowner.Count(false, CHANGE_CHANGED), 1u);
  g->SetOwnerListener(nullptr);
}

TEST_F(KvdTreeTest, PurgeFreesRemovedEntitiesButHoldersKeepThem) {
  VariablePtr v = SetI32("/D/x", 1);
  std::uint64_t oldId = v->GetId();
  // Held by the tree alone: the returned pointer is a temporary. No value is set, so the variable
  // stays uncreated.
  std::weak_ptr<Variable> weakUnheld = Make("/D/never", VT_INT32);
  ASSERT_EQ(v->Remove(nullptr, 0, 0), 0u);
  // Counted after Remove, with the removed /D/x still included; the purge then drops it and the
  // uncreated /D/never, hence minus 2, while /D/ stays.
  std::size_t before = core.EntityCount();
  {
    boost::unique_lock<TreeMutex> l(core.GetLock());
    core.PurgeRemovedEntities();
  }
  EXPECT_EQ(core.EntityCount(), before - 2);
  EXPECT_TRUE(weakUnheld.expired());
  // The held variable is still usable, but no longer part of the tree.
  EXPECT_EQ(v->GetPath(), "/D/x");
  // A held pointer outlives the purge but cannot bring the entity back, so the name gets a fresh
  // entity with a higher id.
  EXPECT_EQ(v->SetInt32(3, nullptr, 0), 2u);
  VariablePtr fresh = SetI32("/D/x", 5);
  EXPECT_NE(fresh, v);
  EXPECT_GT(fresh->GetId(), oldId);
  EXPECT_EQ(Find("/D/x"), fresh);
  EXPECT_TRUE(Find("/D/"));
}

TEST_F(KvdTreeTest, RemovedNameIsReplacedByANewEntity) {
  VariablePtr v = SetI32("/N/x", 1);
  v->Remove(nullptr, 0, 0);
  // No purge has run in between, yet the name is free again: a removed entity does not block its
  // successor.
  VariablePtr w = SetI32("/N/x", 2);
  EXPECT_NE(v, w);
  EXPECT_EQ(w->GetId(), core.GetLastId());
  EXPECT_EQ(Find("/N/x"), w);
}

TEST(KvdVocabulary, TextsAndVersions) {
  EXPECT_STREQ(StoreResultText(0), "Ok!");
  EXPECT_STREQ(StoreResultText(5), "Type mismath!");
  EXPECT_STREQ(StoreResultText(9), "Skipped!");
  EXPECT_STREQ(StoreResultText(10), "Invalid operation!");
  Version v(1, 2, 3, 4);
  Version copy = v;
  // Starts from other numbers so that "1.2" can come only from the assignment.
  Version other(9, 9, 9, 9);
  other = copy;
  EXPECT_EQ(other.GetMajorMinorString(), "1.2");
  EXPECT_EQ(copy.GetFullString(), "1.2.3.4");
  EXPECT_EQ(copy.GetRevisionString(), "1.2.3");
  EXPECT_EQ(copy.GetMajorMinorString(), "1.2");
  EXPECT_EQ(copy.GetBuild(), 4u);
}

}  // namespace
