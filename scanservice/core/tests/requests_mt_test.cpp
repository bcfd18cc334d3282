// Requests from 16 threads through both stages while a profile comes and
// goes in the store: the engine stand-in, the store with the default
// settings, components recording nothing. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "request_fixture.h"

using namespace scantest;
using namespace VXLCORE;
using enginetest::Eicar;

namespace {

struct Outcome {
  bool ok = false;
  std::uint32_t executed = 0;
  std::int32_t virus = -1, filter = -1;
};

Outcome Request(std::int32_t type, std::uint32_t mask, const std::string& bytes, const char16_t* src,
            const char16_t* dst) {
  ScanDataInfo info;
  info.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
  info.SetValue<sdpDataSource>(src);
  info.SetValue<sdpDataDestination>(dst);
  info.SetValue<sdpTransProtocolName>(u"HTTP");
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(mask));
  DetailDataInfo details;
  details.SetValue<ddpFileName>(u"object.bin");
  details.SetValue<ddpMessageSubject>(u"hi");
  DataObject data;
  data.Data = bytes.data();
  data.Size = bytes.size();
  ProceedResultInfo results;
  UpdatedDataInfo updated;
  Outcome out;
  out.ok = RequestWorld::agent().ProceedData(data, info, details, out.executed, results, updated);
  if (results.IsPresent<prpVirusResult>()) out.virus = results.GetValue<prpVirusResult>();
  if (results.IsPresent<prpFilterResult>()) out.filter = results.GetValue<prpFilterResult>();
  return out;
}

TEST(ConcurrentRequests, SixteenThreadsWhileAProfileComesAndGoes) {
  RequestWorld world;
  ASSERT_TRUE(world.Start(false)) << world.error();
  world.components_.recording = false;
  world.components_.matches = {"Web"};
  world.components_.resolved["dave"] = "Flux";
  const std::string clean = "just some harmless text", eicar = Eicar();

  std::atomic<bool> done{false};
  std::atomic<int> cycles{0};
  std::thread churn([&] {
    while (!done) {
      world.store_.CopyGroup(kProfiles + "Default/", kProfiles + "Flux/");
      world.store_.RemoveGroup(kProfiles + "Flux/");
      ++cycles;
    }
  });
  std::atomic<int> failures{0}, runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        switch ((t + i) % 4) {
          case 0: {  // clean file of the default profile: filter (off) and virus
            Outcome o = Request(dtvFile, 10, clean, u"carol", u"carol");
            if (!o.ok || o.executed != 8 || o.virus != 0) ++failures;
            break;
          }
          case 1: {  // infected file
            Outcome o = Request(dtvFile, 8, eicar, u"carol", u"carol");
            if (!o.ok || o.executed != 8 || o.virus != 1) ++failures;
            break;
          }
          case 2: {  // the destination's rule matches: no virus check
            Outcome o = Request(dtvFile, 10, eicar, u"alice", u"bob");
            if (!o.ok || o.executed != 2 || o.filter != 7) ++failures;
            break;
          }
          default: {  // the profile that comes and goes (or the default one meanwhile)
            Outcome o = Request(dtvFile, 8, eicar, u"dave", u"dave");
            (void)o;
            break;
          }
        }
        ++runs;
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  churn.join();
  EXPECT_EQ(runs, 16 * 12);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(cycles, 0);
}

}  // namespace
