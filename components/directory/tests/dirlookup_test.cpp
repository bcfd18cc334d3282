// dirlookup in process against the store program and a slapd directory
// (directory.ldif): one table per method, the life cycle, the settings and a
// directory that restarts.
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "directory_fixture.h"

using namespace dirtest;
using namespace std::chrono_literals;

namespace {

// Both constants start with a comma, so a test puts just the object's own part in front:
// "cn=Sales" + kGroups is cn=Sales,cn=Groups,dc=test,dc=example.
const std::string kUsers = ",cn=Users," + kSuffix;
const std::string kGroups = ",cn=Groups," + kSuffix;

// The test directory's objectGUID n: a0+n, n fourteen times, 0f.
std::string Guid(int n) {
  // Room for two hex digits and the terminator, so n may go up to 95 (0xa0 + 95 = 0xff). Guid(1)
  // is "a1", fourteen times "01", then "0f": 32 digits. Guid(24) starts with "b8" and repeats
  // "18".
  char b[3];
  std::string s;
  std::snprintf(b, sizeof b, "%02x", 0xa0 + n);
  s += b;
  for (int i = 0; i < 14; ++i) {
    std::snprintf(b, sizeof b, "%02x", n);
    s += b;
  }
  return s + "0f";
}
// The same GUID as dashed text (first three groups little-endian).
std::string Dashed(int n) {
  // rev takes a position in hex digits and a length in bytes and puts the bytes in reverse order;
  // the last two groups are copied as they stand. Dashed(1) therefore gives
  // 010101a1-0101-0101-0101-01010101010f, with the leading a1 of Guid(1) at the end of the first
  // group.
  const std::string h = Guid(n);
  auto rev = [&](size_t at, size_t bytes) {
    std::string r;
    // The test comes before the decrement takes effect in the body, so the unsigned index runs
    // from bytes - 1 down to 0 and the loop ends without wrapping round.
    for (size_t i = bytes; i-- > 0;) r += h.substr(at + 2 * i, 2);
    return r;
  };
  return rev(0, 4) + "-" + rev(8, 2) + "-" + rev(12, 2) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

class Dirlookup : public DirectoryFixture {};

// Overriding Ldif is enough to load another directory: SetUp asks for the name after the object is
// fully constructed, so the virtual call reaches this class.
class DirlookupWithoutGroups : public DirectoryFixture {
 protected:
  const char* Ldif() const override { return "nogroups.ldif"; }
};

// Goes through Narrow, which cuts each UTF-16 unit to one char, so it suits ASCII texts. The BSTR
// still belongs to the caller, who has to free it.
std::string Text(BSTR b) { return Narrow(vxl::com::BstrToString(b)); }

TEST_F(Dirlookup, GetGroupList) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  BSTR list = nullptr;
  // The whole text is compared, so the order of the groups counts too. Nine groups stand here, but
  // splitting at ";" would give ten pieces, because "Odd;Group" is one name; a caller can't take
  // the list apart reliably by that character.
  ASSERT_EQ(a->GetGroupList(&list), S_OK);
  // Names as the directory holds them, ";" inside one included.
  EXPECT_EQ(Text(list), "Sales;Low;Mid;Top;Odd;Group;Outer;Slash/Group;CycleA;CycleB");
  SysFreeString(list);
}

TEST_F(DirlookupWithoutGroups, GetGroupListWithoutGroups) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  BSTR list = nullptr;
  // A directory without groups is a failure, not an empty list with S_OK. The out pointer stays
  // null, so there is nothing to free.
  EXPECT_EQ(a->GetGroupList(&list), E_ABORT);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(console_.WaitTraces(kApp, "Can not search group in AD.", 1).size(), 1u);
}

TEST_F(Dirlookup, GetAttrByGUID) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  // The value column is compared for rows of type VT_BSTR. The first three rows name one object in
  // three spellings: bare hex, hex in braces, and dashed text in braces. A malformed GUID ends
  // like an unknown one, with S_FALSE and an empty VARIANT, so a caller can't tell the two apart.
  struct Case {
    std::string guid, attribute;
    HRESULT hr;
    VARTYPE vt;
    std::string value;
  } cases[] = {
      {Guid(1), "displayName", S_OK, VT_BSTR, "Alice A. Able"},
      {"{" + Guid(1) + "}", "displayName", S_OK, VT_BSTR, "Alice A. Able"},
      {"{" + Dashed(1) + "}", "displayName", S_OK, VT_BSTR, "Alice A. Able"},
      {Guid(24), "distinguishedName", S_OK, VT_BSTR, "cn=Odd\\3BGroup" + kGroups},
      {Guid(26), "distinguishedName", S_OK, VT_BSTR, "cn=Slash/Group" + kGroups},
      {Guid(1), "description", S_OK, VT_ARRAY | VT_VARIANT, ""},
      {Guid(1), "manager", S_FALSE, VT_EMPTY, ""},                       // no value
      {"ffffffffffffffffffffffffffffffff", "displayName", S_FALSE, VT_EMPTY, ""},  // no object
      {Guid(1).substr(2), "displayName", S_FALSE, VT_EMPTY, ""},         // wrong length
      {"zz" + Guid(1).substr(2), "displayName", S_FALSE, VT_EMPTY, ""},  // no hex
      {"", "displayName", S_FALSE, VT_EMPTY, ""},
      {"{}", "displayName", S_FALSE, VT_EMPTY, ""},
  };
  for (const auto& c : cases) {
    // A fresh VARIANT for each row: a value left from the row before would hide a call that sets
    // nothing, and the VT_EMPTY rows would prove nothing.
    VARIANT v;
    VariantInit(&v);
    // The inner Wide turns the char text into UTF-16, the outer one makes it the BSTR argument.
    EXPECT_EQ(a->GetAttrByGUID(componenttest::Wide(Wide(c.guid)), componenttest::Wide(Wide(c.attribute)), &v), c.hr)
        << c.guid << " " << c.attribute;
    EXPECT_EQ(v.vt, c.vt) << c.guid << " " << c.attribute;
    if (v.vt == VT_BSTR) { EXPECT_EQ(Text(v.bstrVal), c.value); }
    // Alice's description has two values, so the result is an array of VARIANTs instead of one
    // BSTR. A caller has to look at vt before it reads the value.
    if (v.vt == (VT_ARRAY | VT_VARIANT)) { EXPECT_EQ(v.parray->rgsabound[0].cElements, 2u); }
    VariantClear(&v);
  }
  // Null BSTRs count as empty.
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(a->GetAttrByGUID(nullptr, nullptr, &v), S_FALSE);
  EXPECT_GE(console_.WaitTraces(kApp, "Can not open IADs object. Object GUID: ffffffff", 1).size(), 1u);
}

TEST_F(Dirlookup, GetObjectGUID) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  // The first seven rows reach the same object by one attribute each. The rows with metacharacters
  // come in pairs that tell a literal match from a pattern: "st*r" finds the object of that name,
  // while "s*" finds nothing, though as a wildcard it would match that same object. "p(x" would
  // unbalance a filter if it went in unescaped.
  struct Case {
    std::string key;
    HRESULT hr;
    std::string guid;
  } cases[] = {
      // The seven key attributes of Alice.
      {"alice.mail@test.example", S_OK, Guid(1)},   // proxyAddresses as smtp:
      {"Alice Able", S_OK, Guid(1)},                // name
      {"alice a. able", S_OK, Guid(1)},             // displayName, case ignored
      {"aable", S_OK, Guid(1)},                     // mailNickname
      {"alice", S_OK, Guid(1)},                     // sAMAccountName
      {"/o=Test/ou=First/cn=Recipients/cn=alice", S_OK, Guid(1)},  // legacyExchangeDN
      {"a.able@test.example", S_OK, Guid(1)},       // userPrincipalName
      // Filter metacharacters match only literally.
      {"st*r", S_OK, Guid(5)},
      {"s*", E_ABORT, ""},
      {"*", E_ABORT, ""},
      {"p(x)", S_OK, Guid(6)},
      {"p(x", E_ABORT, ""},
      {"semi;colon", S_OK, Guid(7)},
      {"slash/name", S_OK, Guid(8)},
      {"Odd;Group", S_OK, Guid(24)},
      {"a\\29", E_ABORT, ""},
      {"nobody", E_ABORT, ""},
      {"", E_ABORT, ""},
  };
  for (const auto& c : cases) {
    // Starts as null so that SysFreeString below is harmless for the rows that fail; it does
    // nothing on null.
    BSTR out = nullptr;
    EXPECT_EQ(a->GetObjectGUID(componenttest::Wide(Wide(c.key)), &out), c.hr) << c.key;
    if (c.hr == S_OK) { EXPECT_EQ(Text(out), c.guid) << c.key; }
    SysFreeString(out);
  }
  // Nothing found: the debug record, then E_ABORT as signed decimal at level 0.
  auto records = console_.WaitTraces(kApp, "-2147467260", 1);
  // This has to be an ASSERT: the next check reads records[0], which an empty result doesn't have.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, 0);
  EXPECT_FALSE(console_.WaitTraces(kApp, "Can not search in AD. Attribute: nobody", 1).empty());
  // The GUID read back binds the same object.
  BSTR g = nullptr;
  // Round trip: the text GetObjectGUID returns goes unchanged into GetAttrByGUID, so the two
  // methods must agree on the form of a GUID. The key holds a ";" to show that such a name
  // survives both ways.
  ASSERT_EQ(a->GetObjectGUID(componenttest::Wide(u"semi;colon"), &g), S_OK);
  VARIANT v;
  VariantInit(&v);
  ASSERT_EQ(a->GetAttrByGUID(g, componenttest::Wide(u"sAMAccountName"), &v), S_OK);
  EXPECT_EQ(Text(v.bstrVal), "semi;colon");
  VariantClear(&v);
  SysFreeString(g);
  EXPECT_EQ(a->GetObjectGUID(nullptr, &g), E_ABORT);
}

TEST_F(Dirlookup, IsObjectInGroup) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  VARIANT_BOOL yes = 0;
  // Binds the search object first.
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"bob"), componenttest::Wide(Wide("cn=Sales" + kGroups)), &yes), S_OK);
  // Membership counts through nested groups. Carol is in Low, Low leads to Mid and Mid to Top, so
  // she is in all three, while Dave is in none. The CycleA row needs a walk that ends although
  // groups contain each other. An unknown object or group is answered with VARIANT_FALSE and S_OK,
  // not with an error.
  struct Case {
    std::string key, group;
    VARIANT_BOOL answer;
  } cases[] = {
      {"bob", "cn=Sales" + kGroups, VARIANT_TRUE},            // direct
      {"carol", "cn=Mid" + kGroups, VARIANT_TRUE},            // two levels down
      {"carol@test.example", "cn=Top" + kGroups, VARIANT_TRUE},  // three
      {"alice", "cn=Top" + kGroups, VARIANT_TRUE},
      {"dave", "cn=Top" + kGroups, VARIANT_FALSE},            // no member
      {"erin", "cn=Outer" + kGroups, VARIANT_TRUE},           // through a group whose DN holds ";"
      {"erin", "cn=Odd\\3BGroup" + kGroups, VARIANT_TRUE},
      {"slash/name", "cn=Slash/Group" + kGroups, VARIANT_TRUE},
      {"dave", "cn=CycleA" + kGroups, VARIANT_FALSE},         // the cycle ends
      {"bob", "cn=CycleB" + kGroups, VARIANT_TRUE},
      {"Mid", "cn=Top" + kGroups, VARIANT_TRUE},              // a group is an object too
      {"*", "cn=Sales" + kGroups, VARIANT_FALSE},
      {"st*r", "cn=Sales" + kGroups, VARIANT_TRUE},
      {"bob", "cn=Nowhere" + kGroups, VARIANT_FALSE},
      {"bob", "*", VARIANT_FALSE},
      {"", "", VARIANT_FALSE},
  };
  for (const auto& c : cases) {
    // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that leaves the answer
    // untouched fails the comparison below.
    VARIANT_BOOL answer = 7;
    EXPECT_EQ(a->IsObjectInGroup(componenttest::Wide(Wide(c.key)), componenttest::Wide(Wide(c.group)), &answer), S_OK)
        << c.key << " in " << c.group;
    EXPECT_EQ(answer, c.answer) << c.key << " in " << c.group;
  }
  // A direct member costs one search; a non-member of Low two (its direct
  // test and its subgroups).
  std::size_t before = Searches();
  // The cost is measured after the table has run, so that setting up the search object, done by
  // the first call of this test, isn't counted.
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"bob"), componenttest::Wide(Wide("cn=Sales" + kGroups)), &yes), S_OK);
  EXPECT_TRUE(testkit::WaitFor([&] { return Searches() >= before + 1; }));
  // Waiting for before + 1 shows that the search came; the pause then gives a surplus search time
  // to reach the log before the exact comparison. Without it a second search could slip by unseen.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Searches(), before + 1);
  before = Searches();
  // Dave isn't a direct member of Low, so the walk has to ask for Low's subgroups as well. It
  // finds none and stops there, which makes two searches.
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"dave"), componenttest::Wide(Wide("cn=Low" + kGroups)), &yes), S_OK);
  EXPECT_TRUE(testkit::WaitFor([&] { return Searches() >= before + 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Searches(), before + 2);
  // A missing answer pointer is reported as E_POINTER, whereas the empty key and group in the
  // table's last row are a plain VARIANT_FALSE.
  EXPECT_EQ(a->IsObjectInGroup(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(Dirlookup, SimpleResolveObject) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  // The result is one BSTR, so an attribute must have a value that can be given as text. No
  // object, no value and a value of the wrong type all end in E_ABORT; the records checked after
  // the loop tell the last from the first.
  struct Case {
    std::string key, attribute;
    HRESULT hr;
    std::string value;
  } cases[] = {
      {"bob", "displayName", S_OK, "Bob Baker"},
      {"bob@test.example", "distinguishedName", S_OK, "cn=Bob Baker" + kUsers},
      {"carol", "memberOf", S_OK, "cn=Low" + kGroups},
      {"carol", "mailNickname", E_ABORT, ""},   // no value
      {"alice", "objectGUID", E_ABORT, ""},     // an octet string
      {"nobody", "displayName", E_ABORT, ""},
  };
  for (const auto& c : cases) {
    BSTR out = nullptr;
    EXPECT_EQ(a->SimpleResolveObject(componenttest::Wide(Wide(c.key)), componenttest::Wide(Wide(c.attribute)), &out),
              c.hr)
        << c.key << " " << c.attribute;
    if (c.hr == S_OK) { EXPECT_EQ(Text(out), c.value); }
    SysFreeString(out);
  }
  // Comes from the row that asks for objectGUID: 8 is ADSTYPE_OCTET_STRING, a type this method
  // doesn't turn into text.
  EXPECT_FALSE(console_.WaitTraces(kApp, "Unexpected ADsType: 8", 1).empty());
  EXPECT_FALSE(console_.WaitTraces(kApp, "Can not search in AD. Attribute: nobody", 1).empty());
}

TEST_F(Dirlookup, CheckLogin) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  struct Case {
    std::u16string user, password;
    HRESULT hr;
    VARIANT_BOOL answer;
  } cases[] = {
      {Wide("cn=Bob Baker" + kUsers), u"bob-secret", S_OK, VARIANT_TRUE},
      {u"bob@test.example", u"bob-secret", S_OK, VARIANT_TRUE},
      {u"TEST\\bob", u"bob-secret", S_OK, VARIANT_TRUE},
      {u"bob", u"wrong", kLogonFailure, VARIANT_FALSE},
      {u"nobody", u"bob-secret", kLogonFailure, VARIANT_FALSE},
      {u"bob", u"", kLogonFailure, VARIANT_FALSE},
      {u"", u"bob-secret", kLogonFailure, VARIANT_FALSE},
      {u"", u"", kLogonFailure, VARIANT_FALSE},
  };
  for (const auto& c : cases) {
    VARIANT_BOOL answer = 7;
    EXPECT_EQ(a->CheckLogin(componenttest::Wide(c.user), componenttest::Wide(c.password), &answer), c.hr)
        << Narrow(c.user);
    EXPECT_EQ(answer, c.answer) << Narrow(c.user);
  }
  // Empty texts are refused before any bind.
  const std::string bobBinds = "BIND dn=\"cn=Bob Baker" + kUsers + "\"";
  // Taken after the table, whose first row already binds under this name; the check below compares
  // against this count, not against zero.
  const std::size_t binds = slapd_.CountLog(bobBinds);
  VARIANT_BOOL answer = 7;
  // In LDAP a simple bind with a name and an empty password is an unauthenticated bind, which a
  // server may answer with success. Passing it on could report a login without a password as good,
  // so the refusal has to come before the directory is asked.
  EXPECT_EQ(a->CheckLogin(componenttest::Wide(Wide("cn=Bob Baker" + kUsers)), componenttest::Wide(u""), &answer),
            kLogonFailure);
  // Gives a bind that should not have happened time to show up in slapd's log before the counts
  // are compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slapd_.CountLog(bobBinds), binds);
  EXPECT_EQ(a->CheckLogin(nullptr, nullptr, &answer), kLogonFailure);
  EXPECT_EQ(answer, VARIANT_FALSE);
  // The number is kLogonFailure, 0x8007052E, written as a signed decimal.
  EXPECT_FALSE(console_.WaitTraces(kApp, "-2147023570", 1).empty());
  // No password reaches a record.
  EXPECT_TRUE(console_.Traces(kApp, "bob-secret").empty());
  EXPECT_TRUE(console_.Traces(kApp, "reader-secret").empty());
}

TEST_F(Dirlookup, IsGCAccessibleAndARestart) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  VARIANT_BOOL yes = 0;
  ASSERT_EQ(a->IsGCAccessible(&yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"carol"), componenttest::Wide(Wide("cn=Top" + kGroups)), &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  // With the directory gone the methods differ: IsGCAccessible and IsObjectInGroup still return
  // S_OK and say VARIANT_FALSE, while GetGroupList returns E_ABORT. A caller of IsObjectInGroup
  // thus can't tell an outage from a missing membership.
  slapd_.Stop();
  ASSERT_EQ(a->IsGCAccessible(&yes), S_OK);
  EXPECT_EQ(yes, VARIANT_FALSE);
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"carol"), componenttest::Wide(Wide("cn=Top" + kGroups)), &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_FALSE);
  BSTR list = nullptr;
  EXPECT_EQ(a->GetGroupList(&list), E_ABORT);
  std::string error;
  ASSERT_TRUE(slapd_.Resume(&error)) << error;
  // The first call after the restart succeeds.
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"carol"), componenttest::Wide(Wide("cn=Top" + kGroups)), &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  // Unlike the stop above, no call is made during this outage, so the accessor has had no chance
  // to notice it. The next call must still succeed at its first try.
  ASSERT_TRUE(slapd_.Restart(&error)) << error;
  ASSERT_EQ(a->IsObjectInGroup(componenttest::Wide(u"carol"), componenttest::Wide(Wide("cn=Top" + kGroups)), &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  ASSERT_EQ(a->IsGCAccessible(&yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
}

TEST_F(Dirlookup, AccountSettingAppliesAtTheNextBind) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  VARIANT_BOOL yes = 0;
  ASSERT_EQ(a->IsGCAccessible(&yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  // method=128 is how slapd logs a simple bind. The account is stored by its account name, yet the
  // bind is logged under the full distinguished name.
  EXPECT_GT(slapd_.CountLog("BIND dn=\"cn=svc-reader" + kUsers + "\" method=128"), 0u);
  // Name and password are two separate writes, so a bind in between may pair the new name with the
  // old password. That is why the check below repeats its call for up to ten seconds instead of
  // trying once.
  ASSERT_EQ(console_.SetString(kSettings + "ADAccUserName", "cn=Bob Baker" + kUsers), 0u);
  ASSERT_EQ(SetPassword(kSettings + "ADAccPassword", "bob-secret"), 0u);
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        // The call is made for its bind, and its result is ignored: what counts is that slapd's
        // log shows the new account.
        a->IsGCAccessible(&yes);
        return slapd_.CountLog("BIND dn=\"cn=Bob Baker" + kUsers + "\" method=128") > 0;
      },
      10s, 100ms));
  // Here the answer itself is watched: with a wrong password IsGCAccessible turns to
  // VARIANT_FALSE, which shows that the new value is in use without a new accessor being made.
  ASSERT_EQ(SetPassword(kSettings + "ADAccPassword", "wrong"), 0u);
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        a->IsGCAccessible(&yes);
        return yes == VARIANT_FALSE;
      },
      10s, 100ms));
  // A missing account setting: the reader's exception, E_FAIL.
  ASSERT_EQ(console_.RemoveVariable(kSettings + "ADAccPassword"), 0u);
  // A setting that is missing is an error of the call (E_FAIL), whereas a wrong password above was
  // an answer with S_OK.
  EXPECT_TRUE(testkit::WaitFor([&] { return a->IsGCAccessible(&yes) == E_FAIL; }, 10s, 100ms));
  EXPECT_FALSE(console_.WaitTraces(kApp, "Single setting value", 1).empty());
}

TEST_F(Dirlookup, LifeCycle) {
  // Without a cache setting Initialize fails and stays at 0; once it is
  // there, a later Initialize connects again and runs.
  ASSERT_EQ(console_.RemoveVariable(kSettings + "ADCacheResetTimeout"), 0u);
  // Made through Component, not Accessor, so nothing is initialized yet and component_ stays
  // empty: TearDown won't shut this object down, and the test does it itself.
  auto c = Component();
  ASSERT_TRUE(c);
  ComPtr<IVXLADAccessor> a;
  ASSERT_EQ(c->QueryInterface(vxl::com::IidOf<IVXLADAccessor>(), a.PutVoid()), S_OK);
  VARIANT_BOOL yes = 0;
  // 87 is returned as a plain Win32 code. Being positive it passes SUCCEEDED(), so a caller has to
  // compare with S_OK to notice that the accessor isn't running.
  EXPECT_EQ(a->IsGCAccessible(&yes), 87);
  EXPECT_EQ(c->Initialize(), E_FAIL);
  EXPECT_EQ(a->IsGCAccessible(&yes), 87);
  ASSERT_EQ(console_.SetUInt32(kSettings + "ADCacheResetTimeout", 3600), 0u);
  EXPECT_EQ(c->Initialize(), S_OK);
  // Initialize on a running accessor changes nothing and succeeds; ShutDown may be repeated in the
  // same way further down.
  EXPECT_EQ(c->Initialize(), S_OK);
  ASSERT_EQ(a->IsGCAccessible(&yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  EXPECT_EQ(c->ShutDown(), S_OK);
  EXPECT_EQ(c->ShutDown(), S_OK);
  BSTR b = nullptr;
  VARIANT v;
  VariantInit(&v);
  // After ShutDown the state is tested before the arguments: the null key that gives E_ABORT on a
  // running accessor gives 87 here, and so does every other method of the table tests.
  EXPECT_EQ(a->GetGroupList(&b), 87);
  EXPECT_EQ(a->GetAttrByGUID(nullptr, nullptr, &v), 87);
  EXPECT_EQ(a->GetObjectGUID(nullptr, &b), 87);
  EXPECT_EQ(a->IsObjectInGroup(nullptr, nullptr, &yes), 87);
  EXPECT_EQ(a->SimpleResolveObject(nullptr, nullptr, &b), 87);
  EXPECT_EQ(a->CheckLogin(nullptr, nullptr, &yes), 87);
  EXPECT_EQ(a->IsGCAccessible(&yes), 87);
  // Shutting down is final for this object: a failed Initialize could be repeated above, but after
  // ShutDown it is refused. A caller who needs the accessor again has to create a new one.
  EXPECT_EQ(c->Initialize(), E_ABORT);
  // The interfaces of the shell.
  UINT n = 0;
  EXPECT_EQ(a->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  ComPtr<ISupportErrorInfo> sei;
  ASSERT_EQ(c->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid()), S_OK);
  // Rich error information is promised for the accessor's own interface, not for the life cycle
  // interface IVXLComponent.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(vxl::com::IidOf<IVXLADAccessor>()), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(vxl::com::IidOf<IVXLComponent>()), S_FALSE);
}

TEST_F(Dirlookup, WithoutApplicationSettings) {
  // SetUp wrote this setting; taking it away before the component exists makes Initialize fail,
  // just as the missing time-out does in LifeCycle.
  ASSERT_EQ(console_.RemoveVariable(kSettings + "ADCacheDBPath"), 0u);
  auto c = Component();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Initialize(), E_FAIL);
  // Without a bus to reach: the failure form of 87.
  testkit::ScopedEnv nowhere("KVD_LOCAL_ADDRESS", "127.0.0.1:" + std::to_string(testkit::FreePort()));
  auto d = Component();
  // 0x80070057 carries 87 (0x57) in its low word. Unlike the bare 87 of a call on a stopped
  // accessor, this form is negative and fails SUCCEEDED().
  EXPECT_EQ(d->Initialize(), static_cast<HRESULT>(0x80070057));
}

// No global catalog server anywhere (the run command's case): the locator's
// 1355 at level 0, searches find nothing, binds fail.
TEST_F(Dirlookup, WithoutAGlobalCatalogServer) {
  // SetUp pointed the variable at the local slapd, so it is taken away before the accessor is
  // made. The slapd still runs, and the last line of the test checks that it got no search at all.
  testkit::ScopedEnv none("VXL_GC_SERVER", nullptr);
  auto a = Accessor();
  ASSERT_TRUE(a);
  VARIANT_BOOL yes = 7;
  EXPECT_EQ(a->IsGCAccessible(&yes), S_OK);
  EXPECT_EQ(yes, VARIANT_FALSE);
  BSTR b = nullptr;
  EXPECT_EQ(a->GetGroupList(&b), E_ABORT);
  EXPECT_EQ(a->SimpleResolveObject(componenttest::Wide(u"bob"), componenttest::Wide(u"name"), &b), E_ABORT);
  EXPECT_EQ(a->IsObjectInGroup(componenttest::Wide(u"bob"), componenttest::Wide(Wide("cn=Sales" + kGroups)), &yes),
            S_OK);
  EXPECT_EQ(yes, VARIANT_FALSE);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(a->GetAttrByGUID(componenttest::Wide(Wide(Guid(1))), componenttest::Wide(u"name"), &v), S_FALSE);
  // A different code from kLogonFailure: here no server was found to ask, so it says nothing about
  // the password.
  EXPECT_EQ(a->CheckLogin(componenttest::Wide(u"bob"), componenttest::Wide(u"bob-secret"), &yes),
            static_cast<HRESULT>(0x80005000));
  EXPECT_EQ(yes, VARIANT_FALSE);
  // The number is 0x8007054B as a signed decimal, whose low word is 1355.
  auto records = console_.WaitTraces(kApp, "-2147023541", 1);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, 0);
  EXPECT_EQ(slapd_.CountLog(" SRCH "), 0u);
}

// Through the components host, by late binding as the console's callers do.
TEST_F(Dirlookup, ThroughTheComponentsHost) {
  // The server has to be registered before CreateHost can start or find it by its class.
  componenttest::RegisterServer("comphost");
  HRESULT hr = S_OK;
  auto host = componenttest::CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<IVXLADAccessor> a;
  ASSERT_EQ(componenttest::Activate(host.Get(), CLSID_VXLADAccessor, &a), S_OK);
  VARIANT_BOOL yes = 0;
  EXPECT_EQ(a->IsObjectInGroup(componenttest::Wide(u"carol"), componenttest::Wide(Wide("cn=Top" + kGroups)), &yes), S_OK);
  EXPECT_EQ(yes, VARIANT_TRUE);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(a->GetAttrByGUID(componenttest::Wide(Wide(Guid(1))), componenttest::Wide(u"description"), &v), S_OK);
  // The two-valued attribute shows that an array of VARIANTs also survives the way between two
  // processes.
  EXPECT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  VariantClear(&v);
  // The accessor goes first, then the host object, and the process is stopped last, so that both
  // releases still find a living server.
  a.Reset();
  host.Reset();
  componenttest::StopHost();
}

}  // namespace
