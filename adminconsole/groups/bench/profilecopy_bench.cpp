// Creating a profile from a "Default" of 1,000 variables in nested groups (ten groups of
// ten groups of ten variables) through the console's profile operation, against the same
// reads and writes made directly through a store client: list the variables and groups of
// each group, read each value, create each group and write each value under the new name.
// Both run in the same process against the same store, taking turns; ratio = ours / direct.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "adminconsole/groups/profilestore.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ADMIN_WC;

double Ms(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The direct copy: the same store calls, written out by hand.
bool DirectCopy(QVN::MS::SyncClient* sync, const std::string& from, const std::string& to) {
  QVN::MS::StringList* vars = nullptr;
  if (sync->GetVariablesList(from.c_str(), &vars) != 0) return false;
  if (sync->CreateGroup(to.c_str()) != 0) return false;
  for (std::uint32_t i = 0; vars && i < vars->GetCount(); ++i) {
    const std::string name = vars->GetItem(i);
    QVN::MS::Value* v = nullptr;
    if (sync->GetValue((from + name).c_str(), &v) != 0 || !v) return false;
    std::int32_t x = 0;
    v->GetInt32(&x);
    const std::uint32_t attrs = v->GetAttributes();
    v->Release();
    if (sync->SetInt32Value((to + name).c_str(), x, attrs) != 0) return false;
  }
  if (vars) vars->Release();
  QVN::MS::StringList* groups = nullptr;
  if (sync->GetGroupsList(from.c_str(), &groups) != 0) return false;
  bool ok = true;
  for (std::uint32_t i = 0; ok && groups && i < groups->GetCount(); ++i) {
    const std::string child = groups->GetItem(i);
    ok = DirectCopy(sync, from + child + "/", to + child + "/");
  }
  if (groups) groups->Release();
  return ok;
}

}  // namespace

int main() {
  testkit::TempRoot root;
  testkit::Store store(root);
  if (!store.Start()) {
    std::fprintf(stderr, "the store did not start\n%s\n", store.Output().c_str());
    return 1;
  }
  testkit::StoreConsole rc;
  if (!rc.Connect(store)) return 1;
  int written = 0;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 10; ++b)
      for (int c = 0; c < 10; ++c) {
        const std::string path = ProfilePath(kDefaultProfile) + "Area" + std::to_string(a) + "/Part" +
                                 std::to_string(b) + "/Value" + std::to_string(c);
        if (rc.SetInt32(path, a * 100 + b * 10 + c) == 0) ++written;
      }
  rc.SetInt32(PriorityPath(kDefaultProfile), 0);
  std::printf("Default holds %d variables in 110 groups\n", written + 1);

  SettingsAccess access(rc.sync(), 0);
  ProfileOps ops(access);
  double bestOurs = 1e30, bestDirect = 1e30;
  for (int run = 0; run < 5; ++run) {
    const std::string ours = "Copy" + std::to_string(run), direct = "Direct" + std::to_string(run);
    bool ok = true;
    const double o = Ms([&] { ok = ops.CreateProfile(ours).ok; });
    bool dok = true;
    const double d = Ms([&] { dok = DirectCopy(rc.sync(), ProfilePath(kDefaultProfile), ProfilePath(direct)); });
    if (!ok || !dok) {
      std::fprintf(stderr, "a copy failed (ours %d, direct %d)\n", ok, dok);
      return 1;
    }
    bestOurs = std::min(bestOurs, o);
    bestDirect = std::min(bestDirect, d);
    rc.sync()->RemoveGroup(ProfilePath(ours).c_str());
    rc.sync()->RemoveGroup(ProfilePath(direct).c_str());
  }
  std::printf("create profile (copy of Default, priority, flag): %.1f ms; direct store calls: %.1f ms; ratio %.2f\n",
              bestOurs, bestDirect, bestOurs / bestDirect);
  return 0;
}
