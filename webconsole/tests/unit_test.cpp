// The console's pieces without a store: list splitting, the command line, the plug-in
// loader and file rule, options and environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "split.h"
#include "testkit/testkit.h"

using namespace QVN::WC;
using List = std::vector<std::string>;

TEST(SplitList, Cases) {
  struct Case {
    std::string input;
    const char* seps;
    List before;
    bool drop;
    List after;
  } cases[] = {
      {"one  two", " ", {}, false, {"one", "", "two"}},
      {"one  two", " ", {}, true, {"one", "two"}},
      {"\"quoted text\"", "\"", {}, true, {"quoted text"}},
      {"", " ", {"a", "b", "c"}, false, {"a", "b", "c"}},
      {"   ", " ", {"x"}, true, {}},
      {",a,", ",", {}, false, {"", "a", ""}},
      {"no nul here", "", {"kept"}, false, {"kept"}},
      {std::string("name\0value!", 11), "", {"kept"}, false, {"kept", "name", "value"}},
      {std::string("name\0", 5), "", {}, false, {"name", ""}},
      {"a b", "", {"", "x"}, true, {"x"}},
      // The list texts of the console's pages: separators are a set of characters.
      {"a;b", ";", {}, true, {"a", "b"}},
      {"a;;b;", ";", {}, false, {"a", "", "b", ""}},
      {"a;;b;", ";", {}, true, {"a", "b"}},
      {"-alpha\r\n+beta", "\r\n", {}, false, {"-alpha", "", "+beta"}},
      {"-alpha\r\n+beta", "\r\n", {}, true, {"-alpha", "+beta"}},
      {"-alpha\n+beta", "\r\n", {}, true, {"-alpha", "+beta"}},
      {"-alpha\r+beta", "\r\n", {}, true, {"-alpha", "+beta"}},
      {"", ";", {}, true, {}},
      {"\r\n\n\r", "\r\n", {}, true, {}},
      {" one whole text ", ";", {}, true, {" one whole text "}},
      {"a/b.c", "/.", {}, true, {"a", "b", "c"}},
  };
  for (auto& c : cases) {
    List l = c.before;
    int n = SplitList(c.input, c.seps, l, c.drop);
    EXPECT_EQ(l, c.after) << c.input;
    EXPECT_EQ(n, static_cast<int>(c.after.size()));
  }
}

TEST(CommandLine, QuotesStayWholeAndOptionsSplitAtBlanks) {
  EXPECT_EQ(SplitCommandLine(""), List({""}));
  EXPECT_EQ(SplitCommandLine("-a 10.0.0.5 -p 8443"), List({"", "-a", "10.0.0.5", "-p", "8443"}));
  EXPECT_EQ(SplitCommandLine("--address 10.0.0.5 --port 8443"),
            List({"", "--address", "10.0.0.5", "--port", "8443"}));
  EXPECT_EQ(SplitCommandLine("-a \"my host\""), List({"", "-a", "my host"}));
  // A piece after a closing quote that does not begin with "-" stays one argument.
  EXPECT_EQ(SplitCommandLine("-a \"x\" -p 8443"), List({"", "-a", "x", " -p 8443"}));
}

TEST(Options, AddressAndPort) {
  struct Case {
    List args;
    std::string address, port;
  } cases[] = {
      {{}, "0.0.0.0", "2080"},
      {{"a", "10.0.0.5", "p", "8443"}, "10.0.0.5", "8443"},
      {{"address", "10.0.0.5", "port", "8443"}, "10.0.0.5", "8443"},
      {{"x", "y"}, "0.0.0.0", "2080"},
  };
  for (auto& c : cases) {
    ServiceApp app;
    for (size_t i = 0; i + 1 < c.args.size(); i += 2) EXPECT_TRUE(app.SetParameter(c.args[i], c.args[i + 1]));
    EXPECT_EQ(app.address(), c.address);
    EXPECT_EQ(app.port(), c.port);
  }
}

TEST(Settings, PluginFileRule) {
  struct Case {
    const char* name;
    bool plugin;
  } cases[] = {{"libvxlwcappmain.so", true}, {"libVxlWcAppStats.so", true}, {"libvxlwcapp.so", false},
               {"LIBVXLWCAPPTEST.SO", true}, {"libvxlwcappx.so.1", false}, {"vxlwcappmain.so", false},
               {"libvxlwcapp-x.so", false}, {"libvxlwcapp_x.so", true}};
  for (auto& c : cases) EXPECT_EQ(Settings::IsPluginName(c.name), c.plugin) << c.name;
}

TEST(Settings, FindPluginsListsFilesOnlyWithTheirCase) {
  testkit::TempRoot root;
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  for (const char* f : {"libvxlwcappmain.so", "libVxlWcAppStats.so", "libvxlwcapp.so", "other.so"})
    testkit::WriteFile(root.path() + "/" + f, "x");
  ::mkdir((root.path() + "/libvxlwcappdir.so").c_str(), 0700);
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  ServiceApp app;
  app.GetSettings()->FindPlugins();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(app.GetSettings()->GetPlugins(),
            std::set<std::string>({"./libVxlWcAppStats.so", "./libvxlwcappmain.so"}));
}

TEST(Settings, LocalAddressFromTheEnvironment) {
  struct Case {
    const char* env;
    std::string address;
  } cases[] = {{nullptr, "127.0.0.1:2056"}, {"0.0.0.0:3056", "127.0.0.1:3056"}, {"10.0.0.7:2056", "10.0.0.7:2056"}};
  for (auto& c : cases) {
    if (c.env) setenv("KVD_REMOTE_ADDRESS", c.env, 1);
    else unsetenv("KVD_REMOTE_ADDRESS");
    EXPECT_EQ(Settings::LocalAddressFromEnvironment(), c.address);
  }
  unsetenv("KVD_REMOTE_ADDRESS");
  EXPECT_EQ(ServiceApp::ConnectPauseMs(), 1000);
  setenv("KVD_WC_CONNECT_PAUSE_MS", "20", 1);
  EXPECT_EQ(ServiceApp::ConnectPauseMs(), 20);
  unsetenv("KVD_WC_CONNECT_PAUSE_MS");
}

TEST(Loader, SuffixRuleOneLibraryAndExports) {
  const std::string plugin = std::string(VXL_WC_PLUGIN_DIR) + "/libvxlwcapptest.so";
  QVN::CDynamicLibraryLoader empty;
  EXPECT_EQ(empty.GetProc("CreateApplication"), nullptr);
  for (const char* bad : {"lib.SO", "x.so.1", "x", "so", ""}) EXPECT_FALSE(empty.Load(bad)) << bad;
  EXPECT_EQ(empty.GetProc("CreateApplication"), nullptr);
  QVN::CDynamicLibraryLoader l;
  ASSERT_TRUE(l.Load(plugin));
  EXPECT_NE(l.GetProc("CreateApplication"), nullptr);
  EXPECT_EQ(l.GetProc("NoSuchExport"), nullptr);
  EXPECT_FALSE(l.Load(plugin));  // one library per loader
  EXPECT_NE(l.GetProc("GetEntryPointName"), nullptr);
}

TEST(MBManager, DisconnectWithoutConnectDoesNothing) {
  ServiceApp app;
  app.GetMBManager()->Disconnect();
  EXPECT_EQ(app.GetMBManager()->GetDataBaseManager(), nullptr);
}
