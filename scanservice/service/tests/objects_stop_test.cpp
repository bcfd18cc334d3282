// Prepared scan objects released on other threads while the agent stops: the
// last release writes the object's volume to the statistics that the stop
// unbinds. The agent starts once per process, so this test has a binary of its
// own; it runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "request_fixture.h"
#include "service_objects.h"

using namespace scantest;
using namespace VXLCORE;
using vxl::com::ComPtr;

namespace {

TEST(ObjectsAtStop, ReleasesWhileTheAgentStops) {
  RequestWorld world;
  ASSERT_TRUE(world.Start(false)) << world.error();
  IUnknown* f = nullptr;
  ASSERT_EQ(CreateScanServiceFactory(&f), S_OK);
  ComPtr<IClassFactory> factory;
  factory.Attach(static_cast<IClassFactory*>(f));
  ComPtr<IVXLScanService> svc;
  ASSERT_EQ(factory->CreateInstance(nullptr, vxl::com::IidOf<IVXLScanService>(), svc.PutVoid()), S_OK);

  ScanDataInfo info;
  info.SetValue<sdpDataType>(static_cast<DataTypeValue>(1));
  info.SetValue<sdpDataSource>(std::u16string(u"carol"));
  info.SetValue<sdpDataDestination>(std::u16string(u"carol"));
  info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
  DetailDataInfo details;
  details.SetValue<ddpFileName>(std::u16string(u"a.txt"));
  BSTR infoB = SaveDataInfoToBSTR(info);
  BSTR detailB = SaveDataInfoToBSTR(details);
  std::string bytes(4096, 'x');
  BSTR data = SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));

  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<IVXLProceededObject*>> objects(kThreads);
  for (auto& list : objects)
    for (int i = 0; i < kEach; ++i) {
      IVXLProceededObject* o = nullptr;
      ASSERT_EQ(svc->CreateProceededObjectFromBuff(data, infoB, detailB, &o), S_OK);
      list.push_back(o);
    }
  // The releases go on at a steady pace for the whole stop, the rest once it is over.
  std::atomic<int> released{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> threads;
  for (auto& list : objects)
    threads.emplace_back([&list, &released, &stopped] {
      for (IVXLProceededObject* o : list) {
        o->Release();
        ++released;
        if (!stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  while (released.load() < kThreads * 10) std::this_thread::yield();
  RequestWorld::agent().Shutdown();
  stopped = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), kThreads * kEach);
  // Stopped: no more prepared objects.
  IVXLProceededObject* late = nullptr;
  EXPECT_EQ(svc->CreateProceededObjectFromBuff(data, infoB, detailB, &late), E_ABORT);
  if (late) late->Release();
  SysFreeString(data);
  SysFreeString(infoB);
  SysFreeString(detailB);
}

}  // namespace
