// The settings tool as a program: its command line, exit codes and log,
// against a scripted store on loopback, and the store writer in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include <unistd.h>

#include "confclient/confclient.h"
#include "default_tree.h"
#include "fake_store.h"
#include "store_settings.h"
#include "testkit/testkit.h"

using namespace settingstool;
namespace K = QVN::KVD;
namespace MS = QVN::MS;

namespace {

const bool kSettings = [] {
  setenv("VXL_XFER_TICK_MS", "50", 1);
  setenv("VXL_XFER_TIMEOUT_TICKS", "100", 1);
  setenv("VXL_XFER_RECONNECT_MS", "200", 1);
  return true;
}();

const std::string kSchema = std::string(VXL_SOURCE_DIR) + "/tools/settings/VXLSettingsSetSchema.xsd";

struct Read {
  std::uint32_t rc = 0;
  int type = -1;
  std::uint32_t attributes = 0;
  std::int64_t number = 0;
  std::string text;
};

class SettingsTool : public ::testing::Test {
 protected:
  testkit::TempRoot root;
  int port = testkit::FreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<fakestore::FakeStore> store;
  MS::Container* container = nullptr;
  MS::SyncClient* reader = nullptr;

  void SetUp() override {
    ASSERT_TRUE(testkit::WriteFile(root / "VXLSettingsSetSchema.xsd", testkit::ReadFile(kSchema)));
    StartStore();
  }
  void TearDown() override { StopReader(); }

  void StartStore() {
    StopReader();
    store.reset();
    fakestore::FakeStore::Config c;
    c.user = "root";
    c.password = "kqzpt";
    store = std::make_unique<fakestore::FakeStore>(c);
    ASSERT_EQ(store->Start(address), 0u);
  }

  void StopReader() {
    if (reader) {
      reader->Disconnect();
      reader->Release();
      reader = nullptr;
    }
    if (container) container->Release();
    container = nullptr;
  }

  int Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    testkit::Process::Options o;
    o.args = std::move(args);
    o.env = {{"KVD_REMOTE_ADDRESS", "0.0.0.0:" + std::to_string(port)}, {"SETTINGSTOOL_LOG_DIR", root.path()}};
    for (auto& e : env) o.env[e.first] = e.second;
    o.cwd = root.path();
    o.output = root / "tool.out";
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    int rc = p.Wait(std::chrono::seconds(60));
    output = p.Output();
    return rc;
  }

  // Requests of one kind the store has received (the tool has ended when this is asked).
  std::size_t Seen(int code) {
    std::size_t n = 0;
    for (const std::string& r : store->Requests())
      if (!r.empty() && static_cast<unsigned char>(r[0]) == code) ++n;
    return n;
  }

  std::string Log() { return testkit::ReadFile(root / "vxl_settings_install.log"); }

  Read Get(const std::string& path) {
    if (!reader) {
      container = CreateContainer();
      QVN::IBase* out = nullptr;
      EXPECT_EQ(container->GetInterface(MS::IID_SyncClient, &out), 0u);
      reader = static_cast<MS::SyncClient*>(out);
      EXPECT_EQ(reader->Connect(address.c_str(), "root", "kqzpt"), 0u);
    }
    Read r;
    MS::Value* v = nullptr;
    r.rc = reader->GetValue(path.c_str(), &v);
    if (r.rc != 0) return r;
    r.type = v->GetType();
    r.attributes = v->GetAttributes();
    std::int32_t i = 0;
    std::uint32_t u = 0;
    std::uint8_t b = 0;
    const char* s = nullptr;
    if (v->GetInt32(&i) == 0) r.number = i;
    if (v->GetUInt32(&u) == 0) r.number = u;
    if (v->GetBoolean(&b) == 0) r.number = b;
    if (v->GetString(&s) == 0 || v->GetPassword(&s) == 0) r.text = s ? s : "";
    v->Release();
    return r;
  }

  // Every variable of the default tree, with its type, value and the attributes given.
  void ExpectDefaultTree(std::uint32_t attributes) {
    std::map<int, int> types;
    for (const DefaultSetting& d : DefaultTree()) {
      Read r = Get(d.path);
      ASSERT_EQ(r.rc, 0u) << d.path;
      ++types[r.type];
      EXPECT_EQ(r.attributes, attributes) << d.path;
      switch (d.kind) {
        case DefaultKind::Int32: EXPECT_EQ(r.type, 0); EXPECT_EQ(r.number, d.number) << d.path; break;
        case DefaultKind::UInt32: EXPECT_EQ(r.type, 2); EXPECT_EQ(r.number, d.number) << d.path; break;
        case DefaultKind::Boolean: EXPECT_EQ(r.type, 7); EXPECT_EQ(r.number, d.number) << d.path; break;
        default: EXPECT_EQ(r.type, 6); EXPECT_EQ(r.text, d.text) << d.path; break;
      }
    }
    EXPECT_EQ(types, (std::map<int, int>{{0, 90}, {2, 161}, {6, 63}, {7, 17}}));
  }

  std::string output;
};

TEST_F(SettingsTool, DefaultTreeIntoTheStore) {
  ASSERT_EQ(Run({"-g", "kvd"}), 0) << output;
  ExpectDefaultTree(16);
  EXPECT_EQ(Get("/VexlorRequestsQueue_1.0/Application Statistics/Rules/CountRulesSet/Count/Type").rc, 2u);
  EXPECT_EQ(Get("/VXLScanAgentTest_1.0/Application Localization/eng/NewLine").text, "\\0x0A\\0x0D");
  // A second run sets a changed value back.
  StopReader();
  ASSERT_EQ(Run({"-s", "kvd", "int", "default", "/VXLScanAgentTest_1.0/Application Settings/QuarantineAppCode", "9"}),
            0);
  EXPECT_EQ(Get("/VXLScanAgentTest_1.0/Application Settings/QuarantineAppCode").number, 9);
  ASSERT_EQ(Run({"-g", "kvd"}), 0) << output;
  EXPECT_EQ(Get("/VXLScanAgentTest_1.0/Application Settings/QuarantineAppCode").number, 0);
}

TEST_F(SettingsTool, RefusedWriteEndsTheTreeAndFails) {
  K::SetValueResponsePacket refused(8);
  ASSERT_TRUE(refused.Write());
  store->SetRawAnswer(K::SET_VALUE_REQUEST, refused.GetBuffer());
  EXPECT_EQ(Run({"-g", "kvd"}), 2);
  std::string log = Log();
  EXPECT_NE(log.find("Single setting value can not be written. Type: UInt32; Path: "
                     "/VXLScanAgentTest_1.0/Application Settings/MinimalSEVersion; RC = 8\n"),
            std::string::npos)
      << log;
  EXPECT_NE(output.find("MinimalSEVersion"), std::string::npos);
  EXPECT_EQ(Seen(K::SET_VALUE_REQUEST), 1u);
}

TEST_F(SettingsTool, OneSettingIntoTheStore) {
  const std::string path = "/App_1.0/Application Settings/V";
  struct Case {
    const char* type;
    const char* attribute;
    const char* value;
    int exit;
    int storedType;  // -1: nothing stored
    std::int64_t number;
    std::uint32_t attributes;
  };
  for (const Case& c : {
           Case{"uint", "shared", "-1", 0, 2, 4294967295ll, 16},
           Case{"int", "default", "+7", 0, 0, 7, 0},
           Case{"int", "shared", "007", 0, 0, 7, 16},
           Case{"int", "other", "-2147483648", 0, 0, -2147483648ll, 0},
           Case{"bool", "default", "True", 0, 7, 0, 0},
           Case{"bool", "default", "true", 0, 7, 1, 0},
           Case{"int", "default", "12a", 2, -1, 0, 0},
           Case{"int", "default", "2147483648", 2, -1, 0, 0},
           Case{"int", "default", " 7", 2, -1, 0, 0},
           Case{"int", "default", "-", 2, -1, 0, 0},
           Case{"uint", "default", "", 2, -1, 0, 0},
           Case{"long", "shared", "5", 3, -1, 0, 0},
       }) {
    StartStore();
    int rc = Run({"-s", "kvd", c.type, c.attribute, path, c.value});
    EXPECT_EQ(rc, c.exit) << c.type << " " << c.value << "\n" << output;
    Read r = Get(path);
    if (c.storedType < 0) {
      EXPECT_EQ(r.rc, 2u) << c.type << " " << c.value;
      EXPECT_EQ(Seen(K::SET_ATTRIBUTES_REQUEST), 0u) << c.type;
    } else {
      ASSERT_EQ(r.rc, 0u) << c.type << " " << c.value;
      EXPECT_EQ(r.type, c.storedType);
      EXPECT_EQ(r.number, c.number) << c.type << " " << c.value;
      EXPECT_EQ(r.attributes, c.attributes);
    }
  }
  std::string log = Log();
  EXPECT_NE(log.find("BEGIN FROM_CMD_TO_KVD\nPATH: " + path + "\nTYPE: uint\nVALUE: -1\nATTRIBUTE: shared\n"
                     "FROM_CMD_TO_KVD SUCCESSFUL COMPLETE\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bad lexical cast: source type value could not be interpreted as target"), std::string::npos);
}

TEST_F(SettingsTool, PasswordNeverReachesTheLog) {
  const std::string path = "/KVD_1.0/Shared/Password";
  ASSERT_EQ(Run({"-s", "kvd", "pwd", "default", path, "Sup3r-secret"}), 0) << output;
  Read r = Get(path);
  ASSERT_EQ(r.rc, 0u);
  EXPECT_EQ(r.type, 10);
  EXPECT_EQ(r.text, "Sup3r-secret");
  std::string log = Log();
  EXPECT_NE(log.find("TYPE: pwd\nVALUE: \n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Sup3r-secret"), std::string::npos);
  EXPECT_EQ(output.find("Sup3r-secret"), std::string::npos);
}

TEST_F(SettingsTool, LoginIsCheckedAndConfigurable) {
  EXPECT_EQ(Run({"-g", "kvd"}, {{"SETTINGSTOOL_PASSWORD", "wrong"}}), 4);
  EXPECT_EQ(Get("/VXLScanAgentTest_1.0/Application Settings/MinimalSEVersion").rc, 2u);
  EXPECT_EQ(Run({"-s", "kvd", "int", "default", "/A/V", "1"}, {{"SETTINGSTOOL_USER", "admin"}}), 4);
  // Another login through the options.
  StopReader();
  store.reset();
  fakestore::FakeStore::Config c;
  c.user = "installer";
  c.password = "other";
  store = std::make_unique<fakestore::FakeStore>(c);
  ASSERT_EQ(store->Start(address), 0u);
  EXPECT_EQ(Run({"-s", "kvd", "int", "default", "/A/V", "1"},
                {{"SETTINGSTOOL_USER", "installer"}, {"SETTINGSTOOL_PASSWORD", "other"}}),
            0);
  // Import with a wrong password on the command line: refused before the file is opened.
  EXPECT_EQ(Run({"-l", "xml", root / "missing.xml", "installer", "bad"}), 4);
  EXPECT_EQ(Log().find("bad"), std::string::npos);
  // No store at all.
  store.reset();
  EXPECT_EQ(Run({"-g", "kvd"}), 4);
}

TEST_F(SettingsTool, CommandLineMustFit) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-g"}, {"-g", "kvd", "x"}, {"-g", "KVD"}, {"-G", "kvd"}, {"-g", "xml"}, {"-s", "kvd", "int"},
           {"-s", "xml", "f", "int", "default", "/A/V"}, {"-l", "kvd", "f"}, {"-l", "xml", "f", "u"}}) {
    EXPECT_EQ(Run(args), 3) << args.size();
  }
  std::string log = Log();
  // Only the import's parser line is logged.
  EXPECT_EQ(log, "Parse_command_line FROM_XML_TO_KVD argc: 4\n");
  EXPECT_TRUE(store->Requests().empty());
}

TEST_F(SettingsTool, UnwritableLogFolderChangesNothing) {
  const std::string file = root / "x.xml";
  EXPECT_EQ(Run({"-s", "xml", file, "int", "shared", "/A/V", "1"}, {{"SETTINGSTOOL_LOG_DIR", root / "no/such"}}), 0);
  EXPECT_EQ(Run({"-s", "xml", file, "int", "shared", "/A/V", "x"}, {{"SETTINGSTOOL_LOG_DIR", root / "no/such"}}), 2);
  EXPECT_NE(testkit::ReadFile(file).find(">1</vxl:kvd_value>"), std::string::npos);
  EXPECT_NE(::access((root / "vxl_settings_install.log").c_str(), F_OK), 0);
}

TEST_F(SettingsTool, DefaultsThroughXmlGiveTheSameStore) {
  const std::string file = root / "defaults.xml";
  ASSERT_EQ(Run({"-g", "xml", file}), 0) << output;
  std::string cmd = "xmllint --noout --schema '" + kSchema + "' '" + file + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(Run({"-l", "xml", file}), 0) << output;
  ExpectDefaultTree(16);
  EXPECT_NE(Log().find("Parse_command_line FROM_XML_TO_KVD argc: 3\n"), std::string::npos);
  // The file written a second time over itself stays the same.
  std::string first = testkit::ReadFile(file);
  ASSERT_EQ(Run({"-g", "xml", file}), 0);
  EXPECT_EQ(testkit::ReadFile(file), first);
}

TEST_F(SettingsTool, ImportCarriesTypesAttributesAndPasswords) {
  const std::string file = root / "s.xml";
  ASSERT_TRUE(testkit::WriteFile(
      file,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\">\n"
      "<vxl:vxl_app_settings kvd_name=\"A_1.0\">\n"
      " <vxl:kvd_group kvd_name=\"Empty\"/>\n"
      " <vxl:kvd_group kvd_name=\"G\">\n"
      "  <vxl:kvd_variable kvd_name=\"D\" kvd_attribute=\"default\"><vxl:kvd_value kvd_type=\"int32\">-3"
      "</vxl:kvd_value></vxl:kvd_variable>\n"
      "  <vxl:kvd_variable kvd_name=\"NoValue\" kvd_attribute=\"shared\"/>\n"
      "  <vxl:kvd_variable kvd_name=\"P\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"password\">pa ss"
      "</vxl:kvd_value></vxl:kvd_variable>\n"
      "  <vxl:kvd_variable kvd_name=\"S\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"string\">"
      "\xc3\xa4&amp;</vxl:kvd_value></vxl:kvd_variable>\n"
      " </vxl:kvd_group>\n"
      "</vxl:vxl_app_settings>\n</vxl:vxl_settings_root>\n"));
  ASSERT_EQ(Run({"-l", "xml", file, "root", "kqzpt"}), 0) << output;
  Read d = Get("/A_1.0/G/D");
  EXPECT_EQ(d.type, 0);
  EXPECT_EQ(d.number, -3);
  EXPECT_EQ(d.attributes, 0u);
  Read p = Get("/A_1.0/G/P");
  EXPECT_EQ(p.type, 10);
  EXPECT_EQ(p.text, "pa ss");
  EXPECT_EQ(p.attributes, 16u);
  EXPECT_EQ(Get("/A_1.0/G/S").text, "\xc3\xa4&");
  EXPECT_EQ(Get("/A_1.0/G/NoValue").rc, 2u);
  EXPECT_EQ(Get("/A_1.0/Empty").rc, 2u);
  EXPECT_EQ(Seen(K::CREATE_GROUP_REQUEST), 0u);
}

TEST_F(SettingsTool, ImportFailures) {
  const std::string file = root / "bad.xml";
  // A bad number stops the import at that variable; the ones before it stay.
  ASSERT_TRUE(testkit::WriteFile(
      file, "<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\"><vxl:vxl_app_settings kvd_name=\"A\">"
            "<vxl:kvd_variable kvd_name=\"one\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"int32\">1"
            "</vxl:kvd_value></vxl:kvd_variable>"
            "<vxl:kvd_variable kvd_name=\"two\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"int32\">2x"
            "</vxl:kvd_value></vxl:kvd_variable>"
            "<vxl:kvd_variable kvd_name=\"three\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"int32\">3"
            "</vxl:kvd_value></vxl:kvd_variable></vxl:vxl_app_settings></vxl:vxl_settings_root>"));
  EXPECT_EQ(Run({"-l", "xml", file}), 5);
  EXPECT_NE(Log().find("bad lexical cast: source type value could not be interpreted as target\n"),
            std::string::npos);
  EXPECT_EQ(Get("/A/one").number, 1);
  EXPECT_EQ(Get("/A/two").rc, 2u);
  EXPECT_EQ(Get("/A/three").rc, 2u);

  // A schema violation is refused before anything is written.
  ASSERT_TRUE(testkit::WriteFile(
      file, "<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\"><vxl:vxl_app_settings kvd_name=\"B\">"
            "<vxl:kvd_variable kvd_name=\"x\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"long\">1"
            "</vxl:kvd_value></vxl:kvd_variable></vxl:vxl_app_settings></vxl:vxl_settings_root>"));
  EXPECT_EQ(Run({"-l", "xml", file}), 6);
  EXPECT_NE(Log().find("Error code: -"), std::string::npos);
  EXPECT_NE(output.find("Line number: 1"), std::string::npos) << output;
  EXPECT_EQ(Get("/B/x").rc, 2u);

  // Malformed, and a schema the tool cannot load.
  ASSERT_TRUE(testkit::WriteFile(file, "<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\">"));
  EXPECT_EQ(Run({"-l", "xml", file}), 6);
  ASSERT_EQ(::unlink((root / "VXLSettingsSetSchema.xsd").c_str()), 0);
  EXPECT_EQ(Run({"-g", "xml", root / "x.xml"}), 6);
  EXPECT_NE(Log().find("Can not initialize MSXML.\n"), std::string::npos);
}

TEST_F(SettingsTool, OneSettingIntoXml) {
  const std::string file = root / "one.xml";
  ASSERT_EQ(Run({"-s", "xml", file, "uint", "default", "/A_1.0/G/U", "-1"}), 0) << output;
  ASSERT_EQ(Run({"-s", "xml", file, "pwd", "shared", "/A_1.0/G/P", "hidden value"}), 0) << output;
  ASSERT_EQ(Run({"-s", "xml", file, "str", "shared", "/A_1.0/G/S", "a<b"}), 0) << output;
  EXPECT_EQ(Run({"-s", "xml", file, "int", "shared", "/A_1.0/G/I", "x"}), 2);
  std::string before = testkit::ReadFile(file);
  EXPECT_EQ(Run({"-s", "xml", file, "long", "shared", "/A_1.0/G/L", "5"}), 3);
  EXPECT_EQ(Run({"-s", "xml", file, "int", "shared", "/A_1.0/G']|//*['/L", "5"}), 2);
  EXPECT_EQ(testkit::ReadFile(file), before);
  EXPECT_EQ(before.find("kvd_name=\"I\""), std::string::npos);
  EXPECT_NE(Log().find("Setting path \"/A_1.0/G']|//*['/L\" is not valid."), std::string::npos);
  EXPECT_EQ(Log().find("hidden value"), std::string::npos);
  EXPECT_NE(Log().find("BEGIN FROM_CMD_TO_XML\nXML: " + file + "\nPATH: /A_1.0/G/U\nTYPE: uint\nVALUE: -1\n"
                       "ATTRIBUTE: default\nFROM_CMD_TO_XML SUCCESSFUL COMPLETE\n"),
            std::string::npos);
  // The file goes into the store with the password readable.
  ASSERT_EQ(Run({"-l", "xml", file}), 0) << output;
  Read u = Get("/A_1.0/G/U");
  EXPECT_EQ(u.number, 4294967295ll);
  EXPECT_EQ(u.attributes, 0u);
  Read p = Get("/A_1.0/G/P");
  EXPECT_EQ(p.type, 10);
  EXPECT_EQ(p.text, "hidden value");
  EXPECT_EQ(Get("/A_1.0/G/S").text, "a<b");
  // A file that cannot be saved does not end with success.
  EXPECT_EQ(Run({"-s", "xml", root / "no/such/dir/x.xml", "int", "shared", "/A/V", "1"}), 6);
  EXPECT_EQ(Run({"-g", "xml", root / "no/such/dir/x.xml"}), 6);
}

TEST_F(SettingsTool, WriterWithoutClientAndAttributeRules) {
  StoreSettings settings;
  EXPECT_FALSE(settings.WriteDefaults());
  try {
    settings.GetSingleSetting("/A/V").SetInt32(1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Single setting value can not be written. Type: Int32; Path: /A/V; RC = 0");
  }
  StoreConnector connector;
  EXPECT_FALSE(connector.Connect(&settings, address, "root", "wrong"));
  connector.Disconnect();
  EXPECT_FALSE(connector.Connected());
  ASSERT_TRUE(connector.Connect(&settings, address, "root", "kqzpt"));
  StoreSetting s = settings.GetSingleSetting("/A/V");
  // No such variable yet: refused, but later writes through the accessor carry 0.
  EXPECT_THROW(s.SetAttributes(0), std::runtime_error);
  s.SetInt32(5);
  EXPECT_EQ(Get("/A/V").attributes, 0u);
  settings.GetSingleSetting("/A/W").SetBoolean(true);
  EXPECT_EQ(Get("/A/W").attributes, 16u);
  EXPECT_EQ(Get("/A/W").number, 1);
  try {
    settings.GetSingleSetting("/A/missing").SetAttributes(16);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Single setting attributes can not be written. Path: /A/missing; RC = 2; ATTR = 16");
  }
  connector.Disconnect();
  EXPECT_FALSE(settings.HasClient());
}

}  // namespace
