// The compatibility check over a scripted product provider: the report lines, every
// outcome by mode, the removal of an earlier version (also one that stays), the family's
// plug-ins, unknown products and catalogues that cannot be used.
#include <gtest/gtest.h>

#include "doubles.h"
#include "instengine/compatibility_check.h"
#include "instutils/registry.h"
#include "instutils/setup_utils.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testdouble;

namespace {

using Strings = std::vector<std::string>;

ProductInfo Setup(const wstr& setup, const wstr& guid, const wstr& version = u"11.0.3.1") {
  ProductInfo p;
  p.setup = setup;
  p.compatibleVersion = u"9";
  p.params = {{u"ProductGUID", guid}, {u"UpgradeCode", u"{C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}"},
              {u"SetupVersion", version}};
  return p;
}
ProductInfo Arp(const wstr& guid) {
  ProductInfo p;
  p.guid = guid;
  return p;
}

const ProductInfo kIsa11 = Setup(u"Vexlor for ROR eda ZAR", u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}");
const ProductInfo kSharepoint = Setup(u"Vexlor for Microsoft Sharepoint", u"{10958539-7E96-408D-8CB6-7ABA4A0A2D1A}");
const ProductInfo kExchange = Setup(u"Vexlor for Microsoft Exchange", u"{AF5C3268-F03C-43A2-9C54-D5D3859190DF}");
const wstr kIsaOldGuid = u"{523917AB-665D-46BD-9C92-0AAD114A9AF0}";
const wstr kTmgOldGuid = u"{85067972-F331-418C-BFFB-F6B64D599BF3}";

// What the detection finds; an uninstaller run through the registry may take a product
// away (dropAfterRemoval) or leave it.
struct ScriptedProvider : IInfoProvider {
  std::vector<ProductInfo> products;
  std::set<wstr> custom;
  std::set<wstr> guidsSeen;
  std::string removedMarker;  // the file the seeded uninstaller writes
  bool dropAfterRemoval = true;
  std::vector<ProductInfo> Detect() override {
    std::vector<ProductInfo> out;
    bool removed = !removedMarker.empty() && std::ifstream(removedMarker).good();
    for (auto& p : products)
      if (!(removed && dropAfterRemoval && p.guid == kIsaOldGuid)) out.push_back(p);
    return out;
  }
  bool IsCustomDetected(const wstr& id) override { return custom.count(id) != 0; }
};

class CompatibilityCheckTest : public ::testing::Test {
 protected:
  CompatibilityCheckTest() {
    settings_.Set(u"compatibilityProductId", u"isa_11");
    settings_.Set(u"instMode", u"maintenance");
    SetInfoProviderFactory([this](const std::set<wstr>& guids) {
      provider_->guidsSeen = guids;
      return provider_;
    });
  }
  ~CompatibilityCheckTest() override { SetInfoProviderFactory(nullptr); }

  int Run() {
    CompatibilityProductsCheckFunction check(&data_);
    if (catalogue_) check.loadCatalogue = catalogue_;
    return check.Action();
  }
  void SeedUninstaller(const wstr& guid) {
    provider_->removedMarker = root_ / "uninstalled";
    ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kUninstallList + u"\\" + guid, u"UninstallString",
                               u"\"/bin/sh\" -c \"echo x > " + Utf8ToWide(provider_->removedMarker) + u"\"", false,
                               false),
              0);
  }

  testkit::TempRoot root_;
  InstallSettings settings_;
  PluginData data_{&settings_};
  RecordingGUI gui_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::function<std::shared_ptr<Compatibility::InfoKeeper>()> catalogue_;
};

}  // namespace

TEST_F(CompatibilityCheckTest, NothingInstalled) {
  LogReader log;
  EXPECT_EQ(Run(), Completed);
  EXPECT_EQ(U8(settings_[u"instMode"].AsString()), "install");
  EXPECT_TRUE(gui_.pages.empty());
  EXPECT_EQ(log.Lines("MODULE_FUNCTION"),
            (Strings{"INFO {MODULE_FUNCTION}: CompatibilityProductsCheckFunction::Action started.",
                     "INFO {MODULE_FUNCTION}: Current product (isa_11) not detected.",
                     "INFO {MODULE_FUNCTION}: Compatible products not found.",
                     "INFO {MODULE_FUNCTION}: Switch products not found.",
                     "INFO {MODULE_FUNCTION}: Previous products not found.",
                     "INFO {MODULE_FUNCTION}: Newer products not found.",
                     "INFO {MODULE_FUNCTION}: Incompatible products not found.",
                     "INFO {MODULE_FUNCTION}: Unknown products not found.",
                     "INFO {MODULE_FUNCTION}: CompatibilityProductsCheckFunction::Action completed with (0) result."}));
  EXPECT_EQ(provider_->guidsSeen.size(), 4u);
}

TEST_F(CompatibilityCheckTest, OutcomesByMode) {
  struct Case {
    const char* what;
    const char16_t* mode;
    std::vector<ProductInfo> products;
    std::set<wstr> custom;
    int result;
    Strings pages;
    const char* modeAfter;
  };
  const Case cases[] = {
      {"product and an incompatible one, install", u"install", {kIsa11}, {u"agent_hq_old"}, CanceledBySetup,
       {"INCOMPATIBLE_PLUG_INSTALLED"}, "install"},
      {"old agent, install", u"install", {}, {u"agent_hq_old"}, CanceledBySetup, {"INCOMPATIBLE_PLUG_INSTALLED"},
       "install"},
      {"remove with incompatible and earlier, product there", u"remove", {kIsa11, Arp(kTmgOldGuid)},
       {u"agent_tqs_old"}, Completed, {}, "remove"},
      {"remove with incompatible and earlier, product missing", u"remove", {Arp(kTmgOldGuid)}, {u"agent_tqs_old"},
       Completed, {}, "install"},
      {"the product again outside removal", u"maintenance", {kIsa11}, {}, CanceledBySetup,
       {"ANOTHER_VERSION_PRODUCT_ERROR"}, "maintenance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gui_.pages.clear();
    settings_.Set(u"instMode", c.mode);
    settings_.Set(u"incompatibleProductName", u"unset");
    provider_->products = c.products;
    provider_->custom = c.custom;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(gui_.pages, c.pages);
    EXPECT_EQ(U8(settings_[u"instMode"].AsString()), c.modeAfter);
    if (!c.pages.empty() && c.pages[0] == "INCOMPATIBLE_PLUG_INSTALLED") {
      EXPECT_EQ(U8(settings_[u"incompatibleProductName"].AsString()), "");
    }
  }
}

TEST_F(CompatibilityCheckTest, EarlierVersions) {
  struct Case {
    const char* what;
    bool answer, seed, drop;
    int result;
  };
  const Case cases[] = {
      {"removed", true, true, true, Completed},
      {"uninstaller ran but the product stays", true, true, false, Failed},
      {"no uninstall string", true, false, true, Failed},
      {"declined", false, true, true, CanceledByUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((root_ / "uninstalled").c_str());
    gui_.pages.clear();
    gui_.errorAnswer = c.answer;
    settings_.Set(u"instMode", u"maintenance");
    provider_ = std::make_shared<ScriptedProvider>();
    provider_->products = {Arp(kTmgOldGuid), Arp(kIsaOldGuid)};
    provider_->dropAfterRemoval = c.drop;
    if (c.seed) SeedUninstaller(kIsaOldGuid);
    LogReader log;
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(gui_.pages, Strings{"OLD_VERSION_ERROR"});
    Strings t = log.Texts("MODULE_FUNCTION");
    EXPECT_NE(std::find(t.begin(), t.end(), "Previous product(s) detected: isa_old, tmg_old"), t.end());
    EXPECT_NE(std::find(t.begin(), t.end(), "productId: isa_old; productGuid: " + U8(kIsaOldGuid) + ";"), t.end());
    EXPECT_EQ(std::ifstream(provider_->removedMarker).good(), c.answer && c.seed);
    RegistryDeleteTree(HKEY_LOCAL_MACHINE, kUninstallList + u"\\" + kIsaOldGuid, false);
  }
}

TEST_F(CompatibilityCheckTest, FamilyPluginsAndUnknownProducts) {
  ProductInfo unknown;
  unknown.setup = u"Something Else";
  unknown.compatibleVersion = u"9";
  ProductInfo bare;
  bare.params = {{u"productGUID", u"{X}"}};
  provider_->products = {kSharepoint, kExchange, unknown, bare};
  LogReader log;
  EXPECT_EQ(Run(), Completed);
  EXPECT_EQ(U8(settings_[u"isInstallSPPlg"].AsString()), "yes");
  EXPECT_EQ(U8(settings_[u"isInstallExchPlg"].AsString()), "yes");
  EXPECT_EQ(U8(settings_[u"isInstallISAPlg"].AsString()), "");
  EXPECT_EQ(U8(settings_[u"isAnotherPlugins"].AsString()), "yes");
  EXPECT_EQ(U8(settings_[u"instMode"].AsString()), "install");
  Strings lines = log.Lines("MODULE_FUNCTION");
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("INFO {MODULE_FUNCTION}: Compatible product(s) detected: exchange_11_separate, sharepoint_11"));
  EXPECT_TRUE(has("WARNING {MODULE_FUNCTION}: 2 unknown product(s) detected:"));
  EXPECT_TRUE(has("WARNING {MODULE_FUNCTION}:     [ setup: \"Something Else\"; compatible version: \"9\"; ]"));
  EXPECT_TRUE(has("WARNING {MODULE_FUNCTION}:     [ guid: \"{X}\"; ]"));

  // The current product's report lists its values.
  provider_->products = {kIsa11};
  settings_.Set(u"instMode", u"remove");
  LogReader second;
  EXPECT_EQ(Run(), Completed);
  Strings t = second.Texts("MODULE_FUNCTION");
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[1], "Current product (isa_11) detected:");
  EXPECT_EQ(t[2], "    ProductGUID = {91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}");
  EXPECT_EQ(t[4], "    UpgradeCode = {C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}");
}

TEST_F(CompatibilityCheckTest, CataloguesThatCannotBeUsed) {
  auto keeper = [](const std::string& xml) {
    return [xml] { return std::make_shared<Compatibility::InfoKeeper>(std::vector<uint8_t>(xml.begin(), xml.end())); };
  };
  struct Case {
    const char* what;
    std::function<std::shared_ptr<Compatibility::InfoKeeper>()> load;
  } cases[] = {
      {"missing", [] { return std::shared_ptr<Compatibility::InfoKeeper>(); }},
      {"does not parse", keeper("<root")},
      {"a pattern that does not compile",
       keeper("<root><products-info><product id=\"a\"><detect-info><param name=\"v\" regexp=\"(11\"/>"
              "</detect-info></product></products-info></root>")},
  };
  ProductInfo withValue = kIsa11;
  withValue.params[u"v"] = u"11";
  provider_->products = {withValue};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    catalogue_ = c.load;
    LogReader log;
    EXPECT_EQ(Run(), Failed);
    Strings lines = log.Lines("MODULE_FUNCTION");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR {MODULE_FUNCTION}: CreateInfoKeeper failed."), lines.end());
  }
}

TEST_F(CompatibilityCheckTest, CompatibleWinsOverEarlier) {
  const std::string xml =
      "<root><products-info><product id=\"cur\"><detect-info><setup value=\"cur\"/></detect-info></product>"
      "<product id=\"both\"><detect-info><setup value=\"both\"/></detect-info></product></products-info>"
      "<relations-info><product id=\"cur\"><compatible-list><product id=\"both\"/></compatible-list>"
      "<prev-list><product id=\"both\"/></prev-list></product></relations-info></root>";
  catalogue_ = [xml] { return std::make_shared<Compatibility::InfoKeeper>(std::vector<uint8_t>(xml.begin(), xml.end())); };
  settings_.Set(u"compatibilityProductId", u"cur");
  ProductInfo both;
  both.setup = u"both";
  provider_->products = {both};
  EXPECT_EQ(Run(), Completed);
  EXPECT_TRUE(gui_.pages.empty());
}

TEST_F(CompatibilityCheckTest, RunsAsTheSecondCheck) {
  auto f = ClassFactory::Instance().MakeFunction(u"CompatibilityProductsCheckFunction", &data_);
  ASSERT_TRUE(f);
  EXPECT_EQ(U8(f->GetName()), "CompatibilityProductsCheckFunction");
}
