// The settings tool against the store program on loopback: the default tree,
// the installation's default settings file and a refused login.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "confclient/confclient.h"
#include "default_tree.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace std::chrono_literals;
namespace MS = QVN::MS;

namespace {

class ToolAgainstStore : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  std::string toolDir = root / "Tools";
  // The store on its own defaults (root's built-in password, the tool's too).
  testkit::Store store{root, [] {
                         testkit::StoreOptions o;
                         o.password.clear();
                         o.tickMs = 0;
                         return o;
                       }()};
  int remotePort = store.remotePort();
  MS::Container* container = nullptr;
  MS::SyncClient* reader = nullptr;

  void SetUp() override {
    vxl::MakeDirs(toolDir);
    for (const char* f : {"VXLSettingsSetSchema.xsd", "default_settings.xml"})
      ASSERT_TRUE(testkit::CopyFile(std::string(VXL_SOURCE_DIR) + "/tools/settings/" + f, toolDir + "/" + f));
    ASSERT_TRUE(store.Start()) << store.Output();
    remotePort = store.remotePort();
  }

  void TearDown() override {
    if (reader) {
      reader->Disconnect();
      reader->Release();
    }
    if (container) container->Release();
    store.Stop();
  }

  int Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    testkit::Process::Options o;
    o.args = std::move(args);
    o.env = {{"KVD_REMOTE_ADDRESS", "0.0.0.0:" + std::to_string(remotePort)}, {"SETTINGSTOOL_LOG_DIR", toolDir}};
    for (auto& e : env) o.env[e.first] = e.second;
    o.cwd = toolDir;
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    int rc = p.Wait(60s);
    output = p.Output();
    return rc;
  }

  MS::Value* Get(const std::string& path) {
    if (!reader) {
      container = CreateContainer();
      QVN::IBase* out = nullptr;
      EXPECT_EQ(container->GetInterface(MS::IID_SyncClient, &out), 0u);
      reader = static_cast<MS::SyncClient*>(out);
      std::string address = "127.0.0.1:" + std::to_string(remotePort);
      EXPECT_EQ(reader->Connect(address.c_str(), "root", "kqzpt"), 0u);
    }
    MS::Value* v = nullptr;
    return reader->GetValue(path.c_str(), &v) == 0 ? v : nullptr;
  }

  std::string output;
};

TEST_F(ToolAgainstStore, DefaultTreeAndInstallationDefaults) {
  ASSERT_EQ(Run({"-g", "kvd"}), 0) << output;
  std::map<int, int> types;
  for (const settingstool::DefaultSetting& d : settingstool::DefaultTree()) {
    MS::Value* v = Get(d.path);
    ASSERT_NE(v, nullptr) << d.path;
    ++types[v->GetType()];
    EXPECT_EQ(v->GetAttributes() & 16u, 16u) << d.path;
    std::int32_t i = 0;
    std::uint32_t u = 0;
    std::uint8_t b = 0;
    const char* s = nullptr;
    switch (d.kind) {
      case settingstool::DefaultKind::Int32: EXPECT_EQ(v->GetInt32(&i), 0u); EXPECT_EQ(i, d.number); break;
      case settingstool::DefaultKind::UInt32: EXPECT_EQ(v->GetUInt32(&u), 0u); EXPECT_EQ(u, d.number); break;
      case settingstool::DefaultKind::Boolean: EXPECT_EQ(v->GetBoolean(&b), 0u); EXPECT_EQ(b, d.number); break;
      default:
        EXPECT_EQ(v->GetString(&s), 0u);
        EXPECT_EQ(std::string(s ? s : ""), d.text) << d.path;
    }
    v->Release();
  }
  EXPECT_EQ(types, (std::map<int, int>{{0, 90}, {2, 161}, {6, 63}, {7, 17}}));

  ASSERT_EQ(Run({"-l", "xml", "default_settings.xml"}), 0) << output;
  MS::Value* level = Get("/KVD_1.0/Settings/LogLevel");
  ASSERT_NE(level, nullptr);
  std::uint32_t u = 0;
  EXPECT_EQ(level->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 2u);
  level->Release();
  // The one defaults file holds every component's defaults, the hosting servers' among them.
  MS::Value* pool = Get("/VexlorRequestsQueue_1.0/Application Settings/ThreadPoolSize");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 4u);
  pool->Release();

  EXPECT_EQ(Run({"-g", "kvd"}, {{"SETTINGSTOOL_PASSWORD", "wrong"}}), 4);
}

}  // namespace
