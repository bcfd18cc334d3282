// The settings tool's writes into a store on loopback, each with its ratio to
// raw synchronous Int32 sets of the store client measured in the same run:
//   - the default tree (331 variables) over one connection;
//   - the import of an XML settings file of 10,000 variables (file parsing,
//     schema check, path lookups and the store writes together).
// The store side is the scripted one until the store program exists.
#include <chrono>
#include <cstdio>
#include <string>

#include "confclient/confclient.h"
#include "fake_store.h"
#include "store_settings.h"
#include "testkit/testkit.h"
#include "xml_settings.h"

using Clock = std::chrono::steady_clock;
using namespace settingstool;

namespace {

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  testkit::TempRoot root;
  const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  fakestore::FakeStore::Config config;
  config.user = "root";
  config.password = "kqzpt";
  fakestore::FakeStore store(config);
  if (store.Start(address) != 0) {
    std::fprintf(stderr, "scripted store did not start\n");
    return 1;
  }

  StoreSettings settings;
  StoreConnector connector;
  if (!connector.Connect(&settings, address, "root", "kqzpt")) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }

  // Baseline: raw sets through the client, one variable each.
  QVN::MS::Container* c = CreateContainer();
  QVN::IBase* out = nullptr;
  c->GetInterface(QVN::MS::IID_SyncClient, &out);
  auto* raw = static_cast<QVN::MS::SyncClient*>(out);
  raw->Connect(address.c_str(), "root", "kqzpt");
  const int kRaw = 3000;
  auto t0 = Clock::now();
  for (int i = 0; i < kRaw; ++i)
    raw->SetInt32Value(("/Bench_1.0/Raw/V" + std::to_string(i)).c_str(), i, kAttrShared);
  const double rawRate = kRaw / Seconds(t0);
  raw->Disconnect();
  raw->Release();
  c->Release();
  std::printf("raw client sets: %.0f per second (baseline 1.00)\n", rawRate);

  // The default tree, a few rounds over the same connection.
  const int kRounds = 5;
  t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    if (!settings.WriteDefaults()) return 1;
  const double treeRate = kRounds * 331 / Seconds(t0);
  std::printf("default tree writes: %.0f variables per second, %.2f x baseline (%.1f ms per tree)\n", treeRate,
              treeRate / rawRate, 1000.0 * 331 / treeRate);

  // An XML file of 10,000 variables in 100 groups, imported.
  const std::string schema = std::string(VXL_SOURCE_DIR) + "/tools/settings/VXLSettingsSetSchema.xsd";
  const std::string file = root / "big.xml";
  {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<vxl:vxl_settings_root xmlns:vxl=\"urn:vxl\">\n"
                      "<vxl:vxl_app_settings kvd_name=\"Bench_1.0\">\n";
    for (int g = 0; g < 100; ++g) {
      xml += "<vxl:kvd_group kvd_name=\"G" + std::to_string(g) + "\">\n";
      for (int v = 0; v < 100; ++v)
        xml += "<vxl:kvd_variable kvd_name=\"V" + std::to_string(v) +
               "\" kvd_attribute=\"shared\"><vxl:kvd_value kvd_type=\"uint32\">" + std::to_string(g * 100 + v) +
               "</vxl:kvd_value></vxl:kvd_variable>\n";
      xml += "</vxl:kvd_group>\n";
    }
    xml += "</vxl:vxl_app_settings>\n</vxl:vxl_settings_root>\n";
    testkit::WriteFile(file, xml);
  }
  t0 = Clock::now();
  XmlSettings doc(schema);
  std::string error;
  if (!doc.Open(file, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  bool ok = doc.ApplyToStore(settings, [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); });
  const double importRate = 10000 / Seconds(t0);
  if (!ok) return 1;
  std::printf("XML import of 10,000 variables: %.0f variables per second, %.2f x baseline (%.2f s)\n", importRate,
              importRate / rawRate, 10000 / importRate);
  connector.Disconnect();
  return 0;
}
