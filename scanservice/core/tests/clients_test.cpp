// The quarantine and incidents clients against a real components host that
// holds the test components registered under their class ids.
#include <dlfcn.h>
#include <signal.h>

#include <functional>
#include <regex>
#include <thread>

#include "fixture.h"
#include "kept_profiles.h"
#include "scanservice/component_clients.h"
#include "support/hrx.h"
#include "support/mb_connector.h"

using namespace hostingtest;

namespace {

// Accepts any join (the clients only need the trace).
class AnySettings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase*) override { return true; }
  void Unbind() override {}
};

std::vector<std::string> Calls() {
  std::vector<std::string> out;
  std::string all = testkit::ReadFile(vxl::RootPath("var/scancomponents.log"));
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) break;
    out.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(SeedStore());
    void* h = ::dlopen(testkit::BuildFile("libvxlscantestcomponents.so").c_str(), RTLD_NOW);
    ASSERT_NE(h, nullptr) << ::dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(::dlsym(h, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    RegisterServer("comphost");
  }
  void TearDown() override {
    tvk::singleton<CMBConnectorImpl>::instance().Disconnect();
    StopServiceIfRunning(kHostService);
  }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
  AnySettings settings_;
};

TEST_F(Clients, QuarantineGetsTheBufferOrThePathWithItsArguments) {
  impl::CVXLQuarantine q;
  const char data[] = {'E', 'I', 0, '\x7f'};
  q.MoveBufferToQuarantine("VexlorScanSrv_1.0", u"a\u00e9.txt", u"src", u"dst", u"HTTP", u"EICAR", data, sizeof data);
  q.MoveFileToQuarantine("VexlorScanSrv_1.0", u"b.bin", u"s2", u"d2", u"FTP", u"V2", u"/tmp/x y");
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 2; }));
  EXPECT_EQ(Calls()[0], "quarantine VexlorScanSrv_1.0 | a\xc3\xa9.txt | src | dst | HTTP | EICAR | 0 | 4549007f");
  EXPECT_EQ(Calls()[1], "quarantine VexlorScanSrv_1.0 | b.bin | s2 | d2 | FTP | V2 | -1 | /tmp/x y");
  q.ReleaseAll();
}

TEST_F(Clients, IncidentCarriesNarrowNamesActionAndLocalTime) {
  impl::CVXLIncidentsRegistrator r;
  r.RegisterIncident("VexlorScanSrv_1.0", "Mail", u"subject", u"from@x", u"to@y", u"SMTP", u"SpamScore: 7", 4);
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 1; }));
  const std::string line = Calls()[0];
  const std::string head = "incident VexlorScanSrv_1.0 | Mail | subject | from@x | to@y | SMTP | SpamScore: 7 | 4 | ";
  ASSERT_EQ(line.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(line.substr(head.size()),
                               std::regex("[0-9]{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2} "
                                          "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
      << line;
}

TEST(IncidentDateTime, SimpleTimeFormat) {
  std::tm t{};
  t.tm_year = 2014 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(impl::IncidentDateTime(t), u"2014-Feb-01 09:05:03");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(impl::IncidentDateTime(t), u"2014-Dec-31 23:05:03");
}

// A call the component refuses is logged at error level, the caller goes on, and the call
// waits: once the component takes calls again, the waiting ones arrive, in their order,
// before a new one.
TEST_F(Clients, RefusedCallsAreLoggedAtErrorLevelAndMadeAgainOnceTaken) {
  ASSERT_TRUE(tvk::singleton<CMBConnectorImpl>::instance().Connect("VexlorScanSrv_1.0", &settings_,
                                                                   std::u16string()));
  const std::string refuse = vxl::RootPath("var/scancomponents.refuse");
  ASSERT_TRUE(testkit::WriteFile(refuse, ""));
  impl::CVXLQuarantine q;
  impl::CVXLIncidentsRegistrator r;
  EXPECT_NO_THROW(q.MoveBufferToQuarantine("VexlorScanSrv_1.0", u"n", u"s", u"d", u"p", u"v", "x", 1));
  EXPECT_NO_THROW(r.RegisterIncident("VexlorScanSrv_1.0", "Default", u"first", u"s", u"d", u"p", u"t", 0));
  EXPECT_NO_THROW(r.RegisterIncident("VexlorScanSrv_1.0", "Default", u"second", u"s", u"d", u"p", u"t", 0));
  EXPECT_TRUE(store_.WaitTrace("VexlorScanSrv_1.0",
                        "impl::CVXLQuarantine::MoveBufferToQuarantine was refused by the component, HRESULT = "));
  EXPECT_TRUE(store_.WaitTrace("VexlorScanSrv_1.0",
                        "impl::CVXLIncidentsRegistrator::RegisterIncident was refused by the component, HRESULT = "));
  EXPECT_EQ(q.Waiting(), 1u);
  EXPECT_EQ(r.Waiting(), 2u);
  ASSERT_EQ(::unlink(refuse.c_str()), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return q.Waiting() == 0 && r.Waiting() == 0; }, std::chrono::seconds(20)));
  r.RegisterIncident("VexlorScanSrv_1.0", "Default", u"third", u"s", u"d", u"p", u"t", 0);
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 4; }));
  // The test component records the calls it refused too: each attempt of a call.
  std::vector<std::string> incidents;
  for (const std::string& c : Calls())
    if (c.rfind("incident ", 0) == 0 && (incidents.empty() || incidents.back() != c.substr(0, c.find(" | s |"))))
      incidents.push_back(c.substr(0, c.find(" | s |")));
  EXPECT_EQ(incidents, (std::vector<std::string>{"incident VexlorScanSrv_1.0 | Default | first",
                                                 "incident VexlorScanSrv_1.0 | Default | second",
                                                 "incident VexlorScanSrv_1.0 | Default | third"}));
  EXPECT_EQ(Calls()[0].rfind("quarantine VexlorScanSrv_1.0 | n | s | d | p | v | 0 | 78", 0), 0u) << Calls()[0];
}

TEST_F(Clients, KilledHostIsReactivatedAndTwoThreadsActivateOnceEach) {
  impl::CVXLIncidentsRegistrator r;
  auto call = [&] { r.RegisterIncident("A", "P", u"n", u"s", u"d", u"p", u"t", 2); };
  call();
  std::thread t([&] {
    ComThread com;
    call();
  });
  t.join();
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 2; }));
  const pid_t pid = ServicePid(kHostService);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_NO_THROW(call());
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 3; }));
  EXPECT_NE(ServicePid(kHostService), pid);
}

// No components host at all: the calls wait (the caller goes on) and are made, in their
// order, once the host is there; a file that cannot be read then is moved by its path.
TEST_F(Clients, WithoutAHostTheCallsWaitUntilItIsThere) {
  StopServiceIfRunning(kHostService);
  vxl::com::ClassRegistration host;
  host.clsid = CLSID_VXLComponentsHost;
  ASSERT_EQ(vxl::com::UnregisterClassEntry(host), S_OK);
  impl::CVXLQuarantine q;
  const std::string file = root_ / "held object";
  ASSERT_TRUE(testkit::WriteFile(file, "AB"));
  EXPECT_NO_THROW(q.MoveFileToQuarantine("A", u"one", u"s", u"d", u"p", u"v", u"/f"));
  EXPECT_NO_THROW(q.MoveFileToQuarantine("A", u"two", u"s", u"d", u"p", u"v",
                                         std::u16string(file.begin(), file.end())));
  ASSERT_EQ(::unlink(file.c_str()), 0);  // the request's file is gone before the host is there
  EXPECT_EQ(q.Waiting(), 2u);
  RegisterServer("comphost");
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(Calls()[0], "quarantine A | one | s | d | p | v | -1 | /f");
  EXPECT_EQ(Calls()[1], "quarantine A | two | s | d | p | v | 0 | 4142");
  EXPECT_EQ(q.Waiting(), 0u);
}

}  // namespace

namespace {

void Answers(const std::string& lines) {
  ASSERT_TRUE(testkit::WriteFile(vxl::RootPath("var/scancomponents.answers"), lines));
}

TEST_F(Clients, FilterAnswersTrueOnlyForVariantTrue) {
  Answers("filter Mail -1\nfilter Web 1\nfilter Bad fail\n");
  impl::CVXLFilter f;
  VXLCORE::ScanDataInfo data;
  data.SetValue<VXLCORE::sdpDataSource>(u"alice");
  VXLCORE::DetailDataInfo details;
  std::string dataBytes, detailBytes;
  data.Save(dataBytes);
  details.Save(detailBytes);
  struct Case {
    const char* profile;
    bool filtered;
  } cases[] = {{"Mail", true}, {"Web", false}, {"Other", false}, {"Bad", false}};
  for (auto& c : cases) EXPECT_EQ(f.IsFiltered("VexlorScanSrv_1.0", c.profile, data, details), c.filtered) << c.profile;
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 4; }));
  EXPECT_EQ(Calls()[0], "filter VexlorScanSrv_1.0 | Mail | " + std::to_string(dataBytes.size()) + " | " +
                            std::to_string(detailBytes.size()));
}

TEST_F(Clients, ResolverGivesTheNarrowNameOrNothing) {
  Answers("resolve alice@x Mail\nresolve b\xc3\xb6 Gr\xc3\xbcn\n");
  impl::CVXLProfilesResolver r;
  std::string name = "old";
  EXPECT_TRUE(r.ResolveProfile("VexlorScanSrv_1.0", u"alice@x", name));
  EXPECT_EQ(name, "Mail");
  EXPECT_TRUE(r.ResolveProfile("VexlorScanSrv_1.0", u"b\u00f6", name));
  EXPECT_EQ(name, "Gr\xc3\xbcn");
  EXPECT_FALSE(r.ResolveProfile("VexlorScanSrv_1.0", u"nobody", name));
  EXPECT_EQ(name, "");
  ASSERT_TRUE(testkit::WaitFor([] { return Calls().size() >= 3; }));
  EXPECT_EQ(Calls()[0], "resolve VexlorScanSrv_1.0 | alice@x");
}

}  // namespace

namespace {

// The resolver's settings of the scanning service's application, as the
// default settings hold them, with a cleanup pass every 3 s.
void SeedResolverSettings(const testkit::Store& store, std::uint32_t depth) {
  const std::string s = "/VexlorScanSrv_1.0/Application Settings/";
  testkit::StoreConsole c;
  ASSERT_TRUE(c.Connect(store));
  ASSERT_EQ(c.SetBoolean(s + "UseMultipleProfiles", true), 0u);
  ASSERT_EQ(c.SetString(s + "DefaultProfileName", "Default"), 0u);
  ASSERT_EQ(c.SetUInt32(s + "ProfilesCacheDeep", depth), 0u);
  ASSERT_EQ(c.SetUInt32(s + "ProfilesCacheCleanupPeriodInSec", 1), 0u);
  ASSERT_EQ(c.SetInt32(s + "Profiles/Default/ProfilePriority", 0), 0u);
  ASSERT_EQ(c.SetInt32(s + "Groups/Office/Type", 0), 0u);
  ASSERT_EQ(c.SetString(s + "Groups/Office/Profile", "Mail"), 0u);
  ASSERT_EQ(c.SetString(s + "Groups/Office/ItemList", "alice"), 0u);
}

// Resolves alice's end point; the answer, or "<failed>".
std::string Resolve(impl::CVXLProfilesResolver& r) {
  std::string name;
  return r.ResolveProfile("VexlorScanSrv_1.0", u"alice", name) ? name : "<failed>";
}

// Resolves until two resolutions in a row give `answer` with one call to the
// resolver between them at most: the answer is kept again.
bool KeptAgain(impl::CVXLProfilesResolver& r, const std::string& answer) {
  return testkit::WaitFor(
      [&] {
        const std::size_t before = Calls().size();
        if (Resolve(r) != answer || Resolve(r) != answer) return false;
        return Calls().size() <= before + 1;
      },
      std::chrono::seconds(30));
}

class KeptAnswers : public Clients {
 protected:
  void Bind(std::uint32_t depth) {
    SeedResolverSettings(store_, depth);
    ASSERT_TRUE(tvk::singleton<CMBConnectorImpl>::instance().Connect("VexlorScanSrv_1.0", &settings_,
                                                                     std::u16string()));
    ASSERT_TRUE(tvk::singleton<CMBConnectorImpl>::instance().RegisterContainer(
        "VexlorScanSrv_1.0", resolver_.KeptAnswers("VexlorScanSrv_1.0")));
  }
  void TearDown() override {
    Clients::TearDown();
    resolver_.ReleaseAll();
  }
  std::chrono::steady_clock::duration LifetimeAfterHits(std::uint32_t depth);
  impl::CVXLProfilesResolver resolver_;
};

TEST_F(KeptAnswers, AKnownEndPointCostsNoCallAndOtherApplicationsAreAsked) {
  Answers("resolve alice Mail\nresolve bob Web\n");
  Bind(10);
  EXPECT_EQ(Resolve(resolver_), "Mail");
  const std::size_t calls = Calls().size();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Resolve(resolver_), "Mail");
  EXPECT_EQ(Calls().size(), calls);
  // Another application's answers are the resolver's to give each time; so is a failure.
  std::string name;
  EXPECT_TRUE(resolver_.ResolveProfile("OtherApp_1.0", u"alice", name));
  EXPECT_TRUE(resolver_.ResolveProfile("OtherApp_1.0", u"alice", name));
  EXPECT_FALSE(resolver_.ResolveProfile("VexlorScanSrv_1.0", u"nobody", name));
  EXPECT_FALSE(resolver_.ResolveProfile("VexlorScanSrv_1.0", u"nobody", name));
  EXPECT_EQ(Calls().size(), calls + 4);
}

TEST_F(KeptAnswers, AStoreChangeTheResolverReloadsOnDropsThem) {
  Answers("resolve alice Mail\n");
  Bind(10);
  ASSERT_TRUE(KeptAgain(resolver_, "Mail"));
  const std::string s = "/VexlorScanSrv_1.0/Application Settings/";
  struct Change {
    const char* what;
    std::function<std::uint32_t(testkit::StoreConsole&)> make;
  } changes[] = {
      {"a group's items", [&](testkit::StoreConsole& c) { return c.SetString(s + "Groups/Office/ItemList", "alice;carol"); }},
      {"a new group", [&](testkit::StoreConsole& c) { return c.SetString(s + "Groups/Lab/ItemList", "dave"); }},
      {"a profile's setting", [&](testkit::StoreConsole& c) { return c.SetInt32(s + "Profiles/Mail/ProfilePriority", 3); }},
      {"the default profile", [&](testkit::StoreConsole& c) { return c.SetString(s + "DefaultProfileName", "Web"); }},
      {"the multiple profiles switch", [&](testkit::StoreConsole& c) { return c.SetBoolean(s + "UseMultipleProfiles", false); }},
  };
  testkit::StoreConsole c;
  ASSERT_TRUE(c.Connect(store_));
  std::string answer = "Mail";
  for (auto& change : changes) {
    // The resolver would answer otherwise after its reload.
    answer = answer == "Mail" ? "Web" : "Mail";
    Answers("resolve alice " + answer + "\n");
    ASSERT_EQ(change.make(c), 0u) << change.what;
    EXPECT_TRUE(testkit::WaitFor([&] { return Resolve(resolver_) == answer; })) << change.what;
    // Asked on every resolution until the resolver's reload is surely done, then kept again.
    const auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(KeptAgain(resolver_, answer)) << change.what;
    EXPECT_GE(std::chrono::steady_clock::now() - changed, std::chrono::seconds(3)) << change.what;
  }
}

// With the product's resolver in the components host: a group's change reaches the
// kept answers once the resolver has reloaded its own cache, and no older answer is
// kept after it.
class KeptRealAnswers : public KeptAnswers {
 protected:
  void SetUp() override {
    KeptAnswers::SetUp();
    testkit::Process::Options o;
    o.args = {testkit::BuildFile("libprofilemap.so")};
    testkit::Process p(testkit::BuildFile("vxlregmodule"), o);
    ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Output();
  }
};

TEST_F(KeptRealAnswers, AGroupChangeReachesThemAfterTheResolversReload) {
  testkit::StoreConsole c;
  ASSERT_TRUE(c.Connect(store_));
  const std::string s = "/VexlorScanSrv_1.0/Application Settings/";
  ASSERT_EQ(c.SetInt32(s + "Profiles/Mail/ProfilePriority", 5), 0u);
  Bind(10);
  ASSERT_TRUE(testkit::WaitFor([&] { return Resolve(resolver_) == "Mail"; }));
  ASSERT_EQ(c.SetString(s + "Groups/Office/ItemList", "bob"), 0u);
  // The resolver answers from its cache until its reload, then the default profile.
  EXPECT_TRUE(testkit::WaitFor([&] { return Resolve(resolver_) == "Default"; }, std::chrono::seconds(30)));
  ASSERT_TRUE(KeptAgain(resolver_, "Default"));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Resolve(resolver_), "Default");
  // And back: the group holds alice again.
  ASSERT_EQ(c.SetString(s + "Groups/Office/ItemList", "carol;alice"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return Resolve(resolver_) == "Mail"; }, std::chrono::seconds(30)));
  ASSERT_TRUE(KeptAgain(resolver_, "Mail"));
}

// How long an answer hit three times outlives its last hit, for ProfilesCacheDeep `depth`
// (cleanup passes every 3 s).
std::chrono::steady_clock::duration KeptAnswers::LifetimeAfterHits(std::uint32_t depth) {
  Bind(depth);
  auto* kept = static_cast<impl::CKeptProfiles*>(resolver_.KeptAnswers("VexlorScanSrv_1.0"));
  std::string name;
  auto hit = std::chrono::steady_clock::now();
  // Kept and hit between two passes.
  EXPECT_TRUE(testkit::WaitFor([&] {
    kept->Keep("VexlorScanSrv_1.0", u"bob", "Web", kept->Generation());
    bool hits = true;
    for (int i = 0; i < 3; ++i) hits = kept->Find("VexlorScanSrv_1.0", u"bob", name) && hits;
    hit = std::chrono::steady_clock::now();
    return hits;
  }));
  EXPECT_EQ(name, "Web");
  EXPECT_TRUE(testkit::WaitFor([&] { return kept->Size() == 0; }, std::chrono::seconds(30)));
  const auto lifetime = std::chrono::steady_clock::now() - hit;
  // An empty name is not kept.
  kept->Keep("VexlorScanSrv_1.0", u"carol", "", kept->Generation());
  EXPECT_EQ(kept->Size(), 0u);
  return lifetime;
}

TEST_F(KeptAnswers, HitsAreNotCountedAtDepthZero) {
  // The answer goes at the next pass.
  EXPECT_LT(LifetimeAfterHits(0), std::chrono::seconds(6));
}

TEST_F(KeptAnswers, EachHitUpToTheDepthBuysOnePassMore) {
  // Two passes more, then it goes at the third.
  EXPECT_GE(LifetimeAfterHits(2), std::chrono::seconds(6));
}

}  // namespace
