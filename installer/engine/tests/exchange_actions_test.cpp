// The mail-server plug-in's actions on a host without that server: the shell texts from
// the registry and the script files, the agent action without a shell (not critical,
// fail flag set), the information store through net.
#include <gtest/gtest.h>

#include "instengine/exchange_actions.h"
#include "instengine/factory.h"
#include "instutils/registry.h"
#include "instutils/settings.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace setup;

namespace {

class ExchangeActions : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.Set(param::PRODUCT_NAME, u"Vexlor for ROR eda ZAR");
    ASSERT_TRUE(testkit::InstallPrograms(root / "opt/kvd", {"net"}));
    settings_.Set(u"installdirKVD", Utf8ToWide(root / "opt/kvd"));
  }
  testkit::TempRoot root;
  InstallSettings settings_;
  PluginData data_{&settings_};
};

TEST_F(ExchangeActions, ShellTexts) {
  wstr version, folder;
  EXPECT_FALSE(FindExchangeSetup(&version, &folder));
  EXPECT_EQ(GetTransportServiceName(), u"");
  // nothing known: the old-shell form over "/bin/Exchange.ps1", both agents named
  EXPECT_EQ(BuildTransportAgentArguments(&data_, true),
            u"-PSConsoleFile \"/bin/exshell.psc1\" -command \"&{. '/bin/Exchange.ps1'; Enable-TransportAgent "
            u"'Vexlor AntiSpam Agent'; Enable-TransportAgent 'Vexlor AntiVirus Agent'; }\"");
  // the registry's folder (one trailing separator dropped) with the remote shell script
  std::string ex = root / "exchange";
  ASSERT_TRUE(vxl::MakeDirs(ex + "/bin"));
  ASSERT_TRUE(testkit::WriteFile(ex + "/bin/RemoteExchange.ps1", ""));
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup", u"MsiInstallPath",
                             Utf8ToWide(ex + "\\"), false, false),
            0);
  ASSERT_TRUE(FindExchangeSetup(&version, &folder));
  EXPECT_EQ(version, u"Exchange2010");
  EXPECT_EQ(folder, Utf8ToWide(ex));
  settings_.Set(u"isNoExitChecked", u"yes");
  EXPECT_EQ(BuildTransportAgentArguments(&data_, false),
            u"-noexit -command \"&{. '" + Utf8ToWide(ex) +
                u"/bin/RemoteExchange.ps1'; Connect-ExchangeServer -auto; Disable-Transportagent 'Vexlor AntiSpam "
                u"Agent'; Disable-Transportagent 'Vexlor AntiVirus Agent'; }\"");
  settings_.Set(u"exchangeInstallPath", u"/elsewhere");  // the setting wins
  EXPECT_EQ(GetPathToExchange(&data_), u"/elsewhere");
}

TEST_F(ExchangeActions, WithoutTheServerNothingFails) {
  auto agents = ClassFactory::Instance().MakeAction(u"DisableEnableTransportAgentAction", &data_);
  ASSERT_TRUE(agents);
  EXPECT_FALSE(CheckPowerShellFailFlag(&data_));
  EXPECT_EQ(agents->Install().status, FailedNotCritical);
  EXPECT_TRUE(CheckPowerShellFailFlag(&data_));
  EXPECT_TRUE(ResetPowerShellFailFlag(&data_));
  EXPECT_FALSE(CheckPowerShellFailFlag(&data_));
  auto cond = ClassFactory::Instance().MakeCondition(u"DisableEnableTransportAgentCondition", &data_);
  ASSERT_TRUE(cond);
  EXPECT_TRUE(cond->InstallTest());
  EXPECT_TRUE(cond->RemoveTest());
  // net ran to its end (the service is unknown to it): the run goes on
  auto store = ClassFactory::Instance().MakeAction(u"StartMSExchangeISServiceAction", &data_);
  EXPECT_EQ(store->Install().status, Completed);
  EXPECT_EQ(store->Uninstall().status, Completed);
}

}  // namespace
