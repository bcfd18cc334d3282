// fwtool and syncwait against the firewall stand-in: fwhost's administration class
// registered in a temporary root (fwhost --register), the configuration in its
// registry layer, and fwhost itself applying it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "firewall/fpcconfig.h"
#include "registry/registry.h"
#include "syncwait.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

namespace {

const std::u16string kConfig = vxl::fwx::kConfigKey;
const std::u16string kSetKey = kConfig + u"\\URLSets\\Vexlor Update URL Set";
const std::u16string kRuleKey = kConfig + u"\\CacheRules\\Vexlor Update Cache Rule";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class FirewallTools : public ::testing::Test {
 protected:
  void SetUp() override {
    firewall_ = root_.path() + "/opt/firewall";
    tools_ = root_.path() + "/opt/vxlgate";
    ASSERT_TRUE(testkit::InstallPrograms(firewall_, {"fwhost"}));
    ASSERT_TRUE(testkit::InstallPrograms(tools_, {"fwtool", "syncwait"}));
    Register();
    zones_ = root_.path() + "/zones";
    ASSERT_TRUE(vxl::MakeDirs(zones_));
    ASSERT_TRUE(testkit::WriteFile(zones_ + "/vxlzones.xml",
                                   "<zones><zone address=\"a\"/><zone address=\"b\"/><zone address=\"a\"/></zones>"));
  }
  void TearDown() override {
    StopFirewall();
    for (const char* f : {"/fwhost.log", "/fwtool.out", "/syncwait.out"}) {
      const std::string out = testkit::ReadFile(root_.path() + f);
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << f << ": " << out;
    }
  }

  void Register() {
    testkit::Process reg;
    ASSERT_TRUE(reg.Start(firewall_ + "/fwhost", {{"--register"}, {}, firewall_, root_.path() + "/register.log"}));
    ASSERT_EQ(reg.Wait(), 0) << reg.Output();
  }
  int Fwtool(const std::vector<std::string>& args) {
    testkit::Process p;
    EXPECT_TRUE(p.Start(tools_ + "/fwtool", {args, {}, tools_, root_.path() + "/fwtool.out"}));
    return p.Wait(std::chrono::seconds(60));
  }
  int Syncwait(const std::string& interval_ms = "1") {
    testkit::Process p;
    EXPECT_TRUE(p.Start(tools_ + "/syncwait",
                        {{}, {{"SYNCWAIT_INTERVAL_MS", interval_ms}}, tools_, root_.path() + "/syncwait.out"}));
    return p.Wait(std::chrono::seconds(120));
  }
  std::string FwtoolLog() { return testkit::ReadFile(tools_ + "/cache_rule_install.log"); }
  std::string SyncLog() { return testkit::ReadFile(tools_ + "/syncwait.log"); }
  void ClearLogs() {
    ::unlink((tools_ + "/cache_rule_install.log").c_str());
    ::unlink((tools_ + "/syncwait.log").c_str());
  }
  std::vector<std::u16string> Urls() {
    std::vector<std::u16string> v;
    vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, kSetKey, u"URLs", &v);
    return v;
  }
  bool SetExists() { return vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, kSetKey); }
  bool RuleExists() { return vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, kRuleKey); }

  void StartFirewall(std::vector<std::string> args = {}) {
    ASSERT_TRUE(testkit::WriteFile(firewall_ + "/fwhost.conf", "# no rules\nconfig-poll-ms 100\n"));
    args.push_back("--no-filters");
    ASSERT_TRUE(firewall_process_.Start(firewall_ + "/fwhost", {args, {}, firewall_, root_.path() + "/fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return FirewallLog().find(" applied (") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << FirewallLog();
  }
  void StopFirewall() {
    if (firewall_process_.Running()) firewall_process_.Stop(std::chrono::seconds(20));
  }
  std::string FirewallLog() { return testkit::ReadFile(root_.path() + "/fwhost.log"); }

  testkit::TempRoot root_;
  std::string firewall_, tools_, zones_;
  testkit::Process firewall_process_;
};

TEST_F(FirewallTools, InstallTwiceThenUninstallTwice) {
  ASSERT_EQ(Fwtool({"-i", zones_}), 0) << FwtoolLog();
  EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"http://a/*", u"http://b/*"}));
  std::u16string description;
  EXPECT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, kRuleKey, u"Description", &description), ERROR_SUCCESS);
  EXPECT_EQ(description, u"Responses will never be cached for Vexlor Update URL Set");
  DWORD store = 0, serve = 0;
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kRuleKey, u"NeverStore", &store);
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kRuleKey, u"NeverServeFromCache", &serve);
  EXPECT_EQ(store, 1u);
  EXPECT_EQ(serve, 1u);
  std::vector<std::u16string> refs;
  vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, kRuleKey, u"URLSets", &refs);
  EXPECT_EQ(refs, std::vector<std::u16string>{u"Vexlor Update URL Set"});
  const std::string log = FwtoolLog();
  EXPECT_EQ(Count(log, " added to Vexlor Update URL Set;"), 2u) << log;
  EXPECT_NE(log.find(" | a added to Vexlor Update URL Set;\n"), std::string::npos) << log;
  const std::regex stamped(R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2} \| .+)");
  for (const std::string& l : Lines(log)) EXPECT_TRUE(std::regex_match(l, stamped)) << l;
  EXPECT_NE(log.find("Install Vexlor Update Cache Rule complete successfully!"), std::string::npos);

  // Again: both are found, nothing changes.
  ClearLogs();
  ASSERT_EQ(Fwtool({"-i", zones_}), 0) << FwtoolLog();
  EXPECT_NE(FwtoolLog().find("Vexlor Update URL Set is found.."), std::string::npos);
  EXPECT_NE(FwtoolLog().find("Vexlor Update Cache Rule is found.."), std::string::npos);
  EXPECT_EQ(Count(FwtoolLog(), " added to "), 0u);
  EXPECT_EQ(Urls().size(), 2u);

  ClearLogs();
  ASSERT_EQ(Fwtool({"-u"}), 0) << FwtoolLog();
  EXPECT_FALSE(SetExists());
  EXPECT_FALSE(RuleExists());
  EXPECT_NE(FwtoolLog().find("Uninstall Vexlor Update Cache Rule complete successfully!"), std::string::npos);
  ClearLogs();
  ASSERT_EQ(Fwtool({"-u", "ignored"}), 0) << FwtoolLog();
  EXPECT_NE(FwtoolLog().find("Vexlor Update Cache Rule is NOT found.."), std::string::npos);
}

TEST_F(FirewallTools, PartsPresentAndCommandLineErrors) {
  // The set there, the rule missing: the rule refers to the set, whose URLs stay.
  ASSERT_EQ(Fwtool({"-i", zones_}), 0);
  ASSERT_EQ(vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kRuleKey), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, kSetKey, u"URLs", {u"http://kept/*"}), ERROR_SUCCESS);
  ASSERT_EQ(Fwtool({"-i", zones_}), 0) << FwtoolLog();
  EXPECT_TRUE(RuleExists());
  EXPECT_EQ(Urls(), std::vector<std::u16string>{u"http://kept/*"});
  // The rule there, the set missing: the set is made and filled, the rule left.
  ASSERT_EQ(vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kSetKey), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kRuleKey, u"Description", u"changed by hand"), ERROR_SUCCESS);
  ASSERT_EQ(Fwtool({"-i", zones_}), 0) << FwtoolLog();
  EXPECT_EQ(Urls(), (std::vector<std::u16string>{u"http://a/*", u"http://b/*"}));
  std::u16string description;
  vxl::reg::GetString(HKEY_LOCAL_MACHINE, kRuleKey, u"Description", &description);
  EXPECT_EQ(description, u"changed by hand");
  // -u with only the set: nothing is removed.
  ASSERT_EQ(vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kRuleKey), ERROR_SUCCESS);
  ASSERT_EQ(Fwtool({"-u"}), 0);
  EXPECT_TRUE(SetExists());
  ASSERT_EQ(vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kSetKey), ERROR_SUCCESS);

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string empty = root_.path() + "/empty";
  ASSERT_TRUE(vxl::MakeDirs(empty));
  ASSERT_TRUE(testkit::WriteFile(empty + "/readme.txt", "nothing"));
  const Case cases[] = {
      {{"-i", zones_, "more"}, "Error. Too much cmd parameters: 3"},
      {{"-I", zones_}, "Error. Unknown cmd parameter: -I"},
      {{}, "Error. Unknown cmd parameter: " + tools_ + "/fwtool"},
      {{"-i", empty}, "Error. File vxlzones.xml is not parsed: Vexlor Update Cache Rule is not created."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClearLogs();
    EXPECT_EQ(Fwtool(c.args), 1);
    const std::vector<std::string> lines = Lines(FwtoolLog());
    ASSERT_EQ(lines.size(), 1u) << FwtoolLog();
    EXPECT_EQ(lines[0].substr(lines[0].find(" | ") + 3), c.line);
  }
  EXPECT_FALSE(SetExists());
}

TEST_F(FirewallTools, FirewallFailuresEndTheRunWithTheirCode) {
  // A value that is not an address never reaches the set.
  ASSERT_TRUE(testkit::WriteFile(zones_ + "/vxlzones.xml", "address=\"*\" address=\"good.example:8080\""));
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kConfig, u"FailOperation", u"CacheRules.Save"), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"FailResult", 0x80004005u), ERROR_SUCCESS);
  EXPECT_EQ(Fwtool({"-i", zones_}), 1);
  const std::string log = FwtoolLog();
  EXPECT_NE(log.find(" | * is not an address, skipped.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Vexlor Update Cache Rule installation. Error: -2147467259"), std::string::npos) << log;
  EXPECT_EQ(Urls(), std::vector<std::u16string>{u"http://good.example:8080/*"});  // kept
  EXPECT_FALSE(RuleExists());
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kConfig, u"FailOperation", u""), ERROR_SUCCESS);

  // The class unregistered.
  testkit::Process unreg;
  ASSERT_TRUE(unreg.Start(firewall_ + "/fwhost", {{"--unregister"}, {}, firewall_, root_.path() + "/unreg.log"}));
  ASSERT_EQ(unreg.Wait(), 0);
  ClearLogs();
  EXPECT_EQ(Fwtool({"-u"}), 1);
  EXPECT_NE(FwtoolLog().find("Vexlor Update Cache Rule installation. Error: -2147221164"), std::string::npos)
      << FwtoolLog();
  EXPECT_EQ(Syncwait(), 1);
  const std::vector<std::string> lines = Lines(SyncLog());
  ASSERT_EQ(lines.size(), 3u) << SyncLog();
  EXPECT_NE(lines[1].find(" | Can not create instance of IFPC. Error: -2147221164"), std::string::npos);
}

TEST_F(FirewallTools, SyncwaitStatuses) {
  EXPECT_STREQ(syncwait::StatusName(7), "UnknownStatus");
  EXPECT_STREQ(syncwait::StatusName(3), "StatusError");

  // The Standard Edition: three lines.
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, vxl::fwx::kHostKey, u"Edition", u"Standard"), ERROR_SUCCESS);
  EXPECT_EQ(Syncwait(), 0);
  std::vector<std::string> lines = Lines(SyncLog());
  ASSERT_EQ(lines.size(), 3u) << SyncLog();
  EXPECT_NE(lines[0].find(" | BEGIN WAITING FOR SYNCHRONIZE CONFIG"), std::string::npos);
  EXPECT_NE(lines[1].find(" | Standard Edition. Waiting is not required."), std::string::npos);
  EXPECT_NE(lines[2].find(" | WAITING FOR SYNCHRONIZE CONFIG IS COMPLETE"), std::string::npos);
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, vxl::fwx::kHostKey, u"Edition", u"Enterprise"), ERROR_SUCCESS);

  // fwhost not running: the whole budget, then the completion line alone.
  ClearLogs();
  EXPECT_EQ(Syncwait(), 1);
  const std::string all = SyncLog();
  EXPECT_EQ(Count(all, "Current distribution status: StatusNotSynced"), 300u);
  EXPECT_EQ(Count(all, "Wait for synced status..."), 300u);
  EXPECT_EQ(Count(all, "Waiting is complete."), 0u);
  EXPECT_NE(Lines(all).back().find("WAITING FOR SYNCHRONIZE CONFIG IS COMPLETE"), std::string::npos);

  // Started before fwhost: it ends once fwhost has applied the configuration.
  ClearLogs();
  ASSERT_EQ(Fwtool({"-i", zones_}), 0);
  testkit::Process waiter;
  ASSERT_TRUE(waiter.Start(tools_ + "/syncwait",
                           {{}, {{"SYNCWAIT_INTERVAL_MS", "100"}}, tools_, root_.path() + "/syncwait.out"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return Count(SyncLog(), "StatusNotSynced") >= 2; }));
  StartFirewall();
  EXPECT_EQ(waiter.Wait(std::chrono::seconds(60)), 0);
  lines = Lines(SyncLog());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[lines.size() - 3].find(" | Current distribution status: StatusSynced"), std::string::npos)
      << SyncLog();
  EXPECT_NE(lines[lines.size() - 2].find(" | Waiting is complete."), std::string::npos);

  // A malformed URL in the stored configuration: StatusError, and fwhost says why.
  ClearLogs();
  ASSERT_EQ(vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, kSetKey, u"URLs", {u"http://a/*", u"ftp:/x y"}),
            ERROR_SUCCESS);
  DWORD generation = 0;
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", &generation);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", generation + 1), ERROR_SUCCESS);
  ASSERT_TRUE(testkit::WaitFor([&] { return FirewallLog().find("not applied") != std::string::npos; }))
      << FirewallLog();
  EXPECT_EQ(Syncwait(), 1);
  EXPECT_NE(SyncLog().find("Current distribution status: StatusError"), std::string::npos) << SyncLog();
  EXPECT_TRUE(firewall_process_.Running());

  // Mended: synced again.
  ASSERT_EQ(vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, kSetKey, u"URLs", {u"http://a/*"}), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", generation + 2), ERROR_SUCCESS);
  ClearLogs();
  EXPECT_EQ(Syncwait("100"), 0) << SyncLog();
}

// End to end: fwhost's web proxy with its cache in front of two nginx origins, one of
// them in the zones file. fwtool's rule makes every request reach the zoned origin, also
// for a file cached before; the other origin is still served from the cache.
TEST_F(FirewallTools, UpdateOriginIsNeverCachedWhileTheRuleStands) {
  const std::string www = root_.path() + "/www", d = root_.path() + "/nginx";
  ASSERT_TRUE(vxl::MakeDirs(www) && vxl::MakeDirs(d));
  ASSERT_TRUE(testkit::WriteFile(www + "/file.txt", std::string(4000, 'u')));
  const int zoned = testkit::FreePort(), other = testkit::FreePort(), proxy = testkit::FreePort();
  std::string conf = "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
                     "error_log " + d + "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                     "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px; fastcgi_temp_path " +
                     d + "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d + "/sc;\n"
                     "  types { text/plain txt; }\n";
  for (int port : {zoned, other})
    conf += "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + www + "; access_log " + d + "/" +
            std::to_string(port) + ".log; }\n";
  conf += "}\n";
  ASSERT_TRUE(testkit::WriteFile(d + "/nginx.conf", conf));
  testkit::Process nginx;
  testkit::Process::Options o;
  o.args = {"-p", d, "-c", d + "/nginx.conf"};
  ASSERT_TRUE(nginx.Start("/usr/sbin/nginx", o));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(zoned) && testkit::PortOpen(other); }))
      << nginx.Output();
  StartFirewall({"--web-proxy", "127.0.0.1:" + std::to_string(proxy) + ",cache"});
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(proxy); })) << FirewallLog();
  ASSERT_TRUE(testkit::WriteFile(zones_ + "/vxlzones.xml",
                                 "<zones><zone address=\"127.0.0.1:" + std::to_string(zoned) + "\"/></zones>"));

  auto hits = [&](int port) { return Count(testkit::ReadFile(d + "/" + std::to_string(port) + ".log"), "GET "); };
  auto get = [&](int port) {
    testkit::Process curl;
    EXPECT_TRUE(curl.Start("/usr/bin/curl",
                           {{"-s", "--max-time", "20", "-o", root_.path() + "/body.bin", "-x",
                             "http://127.0.0.1:" + std::to_string(proxy),
                             "http://127.0.0.1:" + std::to_string(port) + "/file.txt"},
                            {{"no_proxy", ""}, {"NO_PROXY", ""}},
                            "",
                            root_.path() + "/curl.log"}));
    EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(testkit::ReadFile(root_.path() + "/body.bin"), std::string(4000, 'u'));
  };
  auto twice = [&](int port) {
    get(port);
    get(port);
  };
  twice(zoned);
  twice(other);
  EXPECT_EQ(hits(zoned), 1u);
  EXPECT_EQ(hits(other), 1u);

  ASSERT_EQ(Fwtool({"-i", zones_}), 0) << FwtoolLog();
  ASSERT_EQ(Syncwait("100"), 0) << SyncLog();
  twice(zoned);
  twice(other);
  EXPECT_EQ(hits(zoned), 3u);  // the copy cached before is not served
  EXPECT_EQ(hits(other), 1u);

  // A stored configuration fwhost cannot load keeps the rules it had.
  std::vector<std::u16string> urls = Urls();
  ASSERT_EQ(vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, kSetKey, u"URLs", {u"not a url"}), ERROR_SUCCESS);
  DWORD generation = 0;
  vxl::reg::GetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", &generation);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, kConfig, u"Generation", generation + 1), ERROR_SUCCESS);
  ASSERT_TRUE(testkit::WaitFor([&] { return FirewallLog().find("not applied") != std::string::npos; }))
      << FirewallLog();
  twice(zoned);
  EXPECT_EQ(hits(zoned), 5u);
  ASSERT_EQ(vxl::reg::SetMultiString(HKEY_LOCAL_MACHINE, kSetKey, u"URLs", urls), ERROR_SUCCESS);

  ASSERT_EQ(Fwtool({"-u"}), 0) << FwtoolLog();
  ASSERT_EQ(Syncwait("100"), 0) << SyncLog();
  twice(zoned);
  EXPECT_EQ(hits(zoned), 6u);
  EXPECT_TRUE(firewall_process_.Running());
  nginx.Stop(std::chrono::seconds(10));
}

}  // namespace
