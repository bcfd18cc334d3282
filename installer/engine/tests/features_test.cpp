// The feature list: the shipped resource (cross-checked with xmllint), editions,
// installed and new products, component changes and size deltas, documents that are
// missing, broken or name unknown things; the default settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "doubles.h"
#include "instengine/default_settings.h"
#include "instengine/features.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace setup::setupfeatures;
using namespace testdouble;

namespace {

using Strings = std::vector<std::string>;

Strings Names(const std::set<wstr>& set) {
  Strings out;
  for (auto& s : set) out.push_back(U8(s));
  return out;
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int XPathCount(const std::string& query) {
  std::string out = Run("xmllint --xpath \"count(" + query + ")\" '" VXL_TEST_FEATURES_XML "' 2>/dev/null");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

class FeaturesTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
};

const char* kSetup = "/root/setup[@name='Vexlor for ROR eda ZAR']";

}  // namespace

TEST_F(FeaturesTest, TheShippedListFromTheResource) {
  auto f = CreateFeaturesData(nullptr, [] { return ProductSet(); });
  ASSERT_EQ(f->components.size(), 7u);
  EXPECT_EQ(f->components.at(u"updater"), kInstallFolder);
  EXPECT_EQ(f->components.at(u"av-engine"), kInstallFolder);
  ASSERT_EQ(f->products.size(), 4u);
  const ProductRecord& setup = f->products.at(u"ISATMGSetup");
  EXPECT_EQ(setup.hqId, 509);
  EXPECT_EQ(setup.defaultPermission, 2);
  EXPECT_EQ(setup.permission, 2);
  EXPECT_EQ(setup.platform, 0);
  EXPECT_FALSE(setup.installed);
  EXPECT_EQ(Names(setup.components), (Strings{"isa-and-tmg-plugin-setup", "scan-engine", "updater"}));
  EXPECT_EQ(f->products.at(u"BasesForISATMGPlugin").hqId, 30);
  EXPECT_EQ(f->products.at(u"AntispamForISATMGPlugin").hqId, 55);
  EXPECT_EQ(Names(f->products.at(u"ParentalControlForISATMGPlugin").components),
            (Strings{"cnx-net-filter-http", "cnx-parental-control"}));
  ASSERT_EQ(f->features.size(), 1u);
  const FeatureRecord& feature = f->features.at(u"setup");
  EXPECT_FALSE(feature.visible);
  EXPECT_TRUE(feature.markedByDefault);
  EXPECT_TRUE(feature.marked);
  EXPECT_EQ(feature.products.size(), 4u);

  // The same queries through xmllint over the shipped file.
  EXPECT_EQ(XPathCount("/root/components/component"), static_cast<int>(f->components.size()));
  EXPECT_EQ(XPathCount(std::string(kSetup) + "/setup-products/product"), static_cast<int>(f->products.size()));
  EXPECT_EQ(XPathCount(std::string(kSetup) + "/setup-features/feature"), static_cast<int>(f->features.size()));
  EXPECT_EQ(XPathCount(std::string(kSetup) + "/setup-features/feature/product"),
            static_cast<int>(feature.products.size()));
  EXPECT_EQ(XPathCount("/root/components/component[@installpath]"), 1);
}

TEST_F(FeaturesTest, EditionsInstalledAndNewProducts) {
  const std::string xml = R"(<?xml version="1.0"?>
<root><components>
  <component name="a" installpath="allusersprofile"/><component name="c" installpath="commonfiles"/>
  <component name="d"/><component name="big"/>
</components>
<setup name="Other"><setup-products><product name="Elsewhere"/></setup-products></setup>
<setup name="Vexlor for ROR eda ZAR">
  <setup-products>
    <product name="WS" hqId="0x10" defaultPermission="optional"><ws_only/><component name="a"/></product>
    <product name="SRV" hqId="7" defaultPermission="forbidden"><srv_only/><component name="c"/><component name=""/></product>
    <product name="ANY"><component name="d"/><component name="big"/><component name="unknown"/></product>
    <product name="OLD"><component name="d"/><component name="gone"/></product>
    <product name="ANY" hqId="99"/>
  </setup-products>
  <setup-features>
    <feature name="f" markedByDefault="yes"><product name="WS"/><product name="SRV"/><product name="ANY"/>
      <product name="nosuch"/><product name=""/></feature>
    <feature name="unmarked" markedByDefault="Yes"><product name="OLD"/></feature>
    <feature name="f" markedByDefault="no"/>
  </setup-features>
</setup></root>)";
  std::map<wstr, uint64_t> sizes = {{u"a", 1}, {u"c", 10}, {u"d", 100}, {u"big", 5000000000ull}, {u"gone", 7},
                                    {u"unknown", 1000}};
  auto f = CreateFeaturesDataFromText(
      xml, [&](const wstr& c) { return sizes.count(c) ? sizes.at(c) : 0; },
      [] { return ProductSet{u"ANY", u"OLD", u"NotInTheList"}; });
  EXPECT_EQ(f->products.at(u"WS").hqId, 16);
  EXPECT_EQ(f->products.at(u"WS").defaultPermission, 1);
  EXPECT_EQ(f->products.at(u"SRV").defaultPermission, 0);
  EXPECT_EQ(f->products.at(u"ANY").hqId, 0) << "the first element of a name wins";
  EXPECT_EQ(Names(f->products.at(u"SRV").components), Strings{"c"});
  EXPECT_FALSE(f->features.at(u"unmarked").marked);
  EXPECT_TRUE(f->features.at(u"f").marked);
  EXPECT_FALSE(f->products.count(u"Elsewhere"));

  struct Case {
    bool server;
    Strings marked, fresh;
    int64_t delta0, delta1, delta2;
  } cases[] = {
      // "unknown" has no component entry: it counts against the install folder.
      {true, {"ANY", "SRV"}, {"SRV"}, 0, 10, -7},
      {false, {"ANY", "WS"}, {"WS"}, 1, 0, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    f->isServer = [&] { return c.server; };
    EXPECT_EQ(Names(f->GetMarkedProducts()), c.marked);
    EXPECT_EQ(Names(f->GetInstalledProducts()), (Strings{"ANY", "OLD"}));
    EXPECT_EQ(Names(f->GetNewProducts()), c.fresh);
    EXPECT_EQ(f->GetSizeDelta(kAllUsersProfile), c.delta0);
    EXPECT_EQ(f->GetSizeDelta(kCommonFiles), c.delta1);
    EXPECT_EQ(f->GetSizeDelta(kInstallFolder), c.delta2);
    auto changes = f->GetComponentChanges(kInstallFolder);
    EXPECT_EQ(Names(changes.first), Strings{});
    EXPECT_EQ(Names(changes.second), Strings{"gone"}) << "a component of both a marked and an installed product stays";
  }
  EXPECT_EQ(Names(f->GetComponentsOfProducts({u"ANY", u"nosuch"}, kInstallFolder)), (Strings{"big", "d", "unknown"}));
  f->componentSize = nullptr;
  EXPECT_EQ(f->GetSizeDelta(kInstallFolder), 0);
}

TEST_F(FeaturesTest, BrokenMissingAndUnknownDocuments) {
  struct Case {
    const char* what;
    std::string xml;
    size_t components, products, features;
  } cases[] = {
      {"empty", "", 0, 0, 0},
      {"garbage", "\x01\x02<<>>", 0, 0, 0},
      {"unclosed", "<root><components><component name=\"a\"/>", 0, 0, 0},
      {"unknown setup", "<root><components><component name=\"a\"/></components><setup name=\"X\"><setup-products>"
                        "<product name=\"P\"/></setup-products></setup></root>", 1, 0, 0},
      {"no root", "<other><components><component name=\"a\"/></components></other>", 0, 0, 0},
      {"setup name differs in case", "<root><setup name=\"vexlor for ROR eda ZAR\"><setup-products><product name=\"P\"/>"
                                     "</setup-products></setup></root>", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = CreateFeaturesDataFromText(c.xml, nullptr, [] { return ProductSet{u"P"}; });
    EXPECT_EQ(f->components.size(), c.components);
    EXPECT_EQ(f->products.size(), c.products);
    EXPECT_EQ(f->features.size(), c.features);
    f->isServer = [] { return true; };
    EXPECT_TRUE(f->GetMarkedProducts().empty());
    EXPECT_EQ(f->GetSizeDelta(kInstallFolder), 0);
  }
}

TEST_F(FeaturesTest, TheSystemEditionIsAServerHere) { EXPECT_TRUE(IsServerEdition()); }

TEST_F(FeaturesTest, DefaultSettings) {
  InstallSettings s;
  PluginData d(&s);
  unsetenv("VXL_SETUP_STORE_PASSWORD");
  SetDefaultInstallSettings(d);
  auto all = s.GetAll();
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(U8(all[u"productName"]), "Vexlor for ROR eda ZAR");
  EXPECT_EQ(U8(all[u"installDirFolderName"]), "Vexlor for ROR eda ZAR");
  EXPECT_EQ(U8(all[u"zoneVersion"]), "90");
  EXPECT_EQ(U8(all[u"zoneRevision"]), "9");
  EXPECT_EQ(U8(all[u"applyExistingSettings"]), "yes");
  EXPECT_EQ(U8(all[u"isNoExitChecked"]), "no");
  EXPECT_EQ(U8(all[u"compatibilityProductId"]), "isa_11");
  // no password asked for and none kept: a random one, made for this installation
  const std::string made = U8(all[u"kvddbPassword"]);
  EXPECT_EQ(made.size(), 24u);
  EXPECT_EQ(made.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(U8(MadeStorePassword()), made);
  EXPECT_EQ(U8(all[u"prevInstalldir"]), "");
  EXPECT_EQ(all[u"installdir"], GetPathToInstallDir(false, u"Vexlor for ROR eda ZAR", s));
  EXPECT_NE(U8(all[u"installdir"]).find("Vexlor for ROR eda ZAR"), std::string::npos);
  EXPECT_EQ(all[u"setupVersion"], GetModuleFileVersion());

  LogReader log;
  d.DumpInstallSettings();
  Strings t = log.Texts("POST_INSTALL_API");
  EXPECT_NE(std::find(t.begin(), t.end(), "kvddbPassword = ********"), t.end());
  for (auto& line : t) EXPECT_EQ(line.find(made), std::string::npos) << line;

  setenv("VXL_SETUP_STORE_PASSWORD", "from-the-build", 1);
  SetDefaultInstallSettings(s);
  EXPECT_EQ(U8(s[u"kvddbPassword"].AsString()), "from-the-build");
  EXPECT_TRUE(MadeStorePassword().empty());
  unsetenv("VXL_SETUP_STORE_PASSWORD");
}

// The first installation's password is kept in a file of the runtime root that only root
// reads; later runs take it from there, and each first run makes another.
TEST_F(FeaturesTest, TheStorePasswordIsRandomAndKeptForRootOnly) {
  unsetenv("VXL_SETUP_STORE_PASSWORD");
  InstallSettings a, b;
  SetDefaultInstallSettings(a);
  SetDefaultInstallSettings(b);
  const wstr first = a[u"kvddbPassword"].AsString();
  EXPECT_NE(first, b[u"kvddbPassword"].AsString());
  EXPECT_NE(U8(first), "kqzpt");
  const std::string file = root_ / "var/lib/Vexlor/kvd-root-password";
  EXPECT_EQ(U8(StorePasswordFile()), file);

  ASSERT_TRUE(WriteStorePasswordFile(first));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testkit::ReadFile(file), U8(first) + "\n");
  EXPECT_FALSE(WriteStorePasswordFile(u"another")) << "an existing file is not written over";

  InstallSettings again;
  SetDefaultInstallSettings(again);
  EXPECT_EQ(again[u"kvddbPassword"].AsString(), first);
  EXPECT_TRUE(MadeStorePassword().empty());

  // a link in its place is not followed: a new one is made
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(testkit::WriteFile(root_ / "elsewhere", "planted\n"));
  ASSERT_EQ(::symlink((root_ / "elsewhere").c_str(), file.c_str()), 0);
  InstallSettings linked;
  SetDefaultInstallSettings(linked);
  EXPECT_NE(U8(linked[u"kvddbPassword"].AsString()), "planted");

  // a plain file is read only when it is root's own with mode 0600: one another account
  // put there (the probe's, in a root below /tmp), or that others may read, is not
  ASSERT_EQ(::unlink(file.c_str()), 0);
  int uid = -1, gid = -1;
  const bool other = ::geteuid() == 0 && testkit::AccountIds("nobody", &uid, &gid);
  const struct {
    unsigned mode;
    bool nobodys;
    bool read;
  } cases[] = {{0600, false, true}, {0644, false, false}, {0640, false, false}, {0400, false, false},
               {0600, true, false}};
  for (const auto& c : cases) {
    if (c.nobodys && !other) continue;
    ASSERT_TRUE(testkit::WriteFile(file, "planted\n"));
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.nobodys) { ASSERT_EQ(::chown(file.c_str(), uid, gid), 0); }
    InstallSettings planted;
    SetDefaultInstallSettings(planted);
    EXPECT_EQ(U8(planted[u"kvddbPassword"].AsString()) == "planted", c.read) << c.mode << " " << c.nobodys;
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }
}
