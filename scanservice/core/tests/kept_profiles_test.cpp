// The resolver's kept answers bound to a real store with the default
// settings: resolutions from eight threads while the store reports changes
// below "Groups" and the binding is made again. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kept_profiles.h"
#include "scan_store.h"
#include "support/mb_connector.h"

using namespace scantest;

namespace {

class AnySettings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase*) override { return true; }
  void Unbind() override {}
};

TEST(KeptProfilesThreads, EightResolversWhileTheStoreChangesAndTheBindingComesAndGoes) {
  testkit::TempRoot root;
  ScanStore store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  AnySettings settings;
  CMBConnectorImpl& connector = tvk::singleton<CMBConnectorImpl>::instance();
  ASSERT_TRUE(connector.Connect("VexlorScanSrv_1.0", &settings, std::u16string()));
  impl::CKeptProfiles kept;
  kept.SetApplication("VexlorScanSrv_1.0");
  ASSERT_TRUE(connector.RegisterContainer("VexlorScanSrv_1.0", &kept));

  std::atomic<bool> done{false};
  std::atomic<long> hits{0}, wrong{0};
  std::vector<std::thread> resolvers;
  for (int t = 0; t < 8; ++t)
    resolvers.emplace_back([&, t] {
      const std::u16string point = t % 2 ? u"alice" : u"bob";
      const std::string profile = t % 2 ? "Mail" : "Web";
      while (!done) {
        std::string name;
        if (kept.Find("VexlorScanSrv_1.0", point, name)) {
          ++hits;
          if (name != profile) ++wrong;
        } else {
          kept.Keep("VexlorScanSrv_1.0", point, profile, kept.Generation());
        }
      }
    });
  // Both end points kept and found before the changes begin.
  ASSERT_TRUE(testkit::WaitFor([&] { return hits.load() > 100 && kept.Size() == 2; }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(store.SetString(kSettings + "Groups/Office/ItemList", "alice;" + std::to_string(i)), 0u);
    if (i % 5 == 4) {
      kept.Unbind();
      ASSERT_TRUE(connector.RegisterContainer("VexlorScanSrv_1.0", &kept));
    }
  }
  done = true;
  for (auto& t : resolvers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  connector.Disconnect();
  EXPECT_EQ(kept.Size(), 0u);
}

}  // namespace
