// A request's incident through the real incidents registrator: the agent's
// client activates incidentlog in the components host, which queues the
// registration on the requests queue and writes it as a record of its own
// into the store's trace database.
#include <gtest/gtest.h>

#include "component_fixture.h"
#include "request_fixture.h"
#include "store_setup.h"

using namespace scantest;
using namespace VXLCORE;
using enginetest::Eicar;

namespace {

const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

TEST(RealComponents, InfectedObjectIsRegisteredByIncidentlog) {
  ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
  RequestWorld world;
  ASSERT_TRUE(world.Start(false)) << world.error();
  ASSERT_TRUE(hostingtest::SeedStore());
  componenttest::RegisterServer("comphost");
  componenttest::RegisterServer("reqqueue");
  componenttest::RegisterModules({"libincidentlog.so"});
  componenttest::ComThread com;
  impl::CVXLIncidentsRegistrator& incidents = tvk::singleton<impl::CVXLIncidentsRegistrator>::instance();
  world.agent().SetComponents("VexlorScanSrv_1.0", &world.components_, &world.components_, &world.components_,
                              &incidents);

  const std::string eicar = Eicar();
  ScanDataInfo info;
  info.SetValue<sdpDataType>(dtvFile);
  info.SetValue<sdpDataSource>(u"carol");
  info.SetValue<sdpDataDestination>(u"mallory");
  info.SetValue<sdpTransProtocolName>(u"HTTP");
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
  DetailDataInfo details;
  details.SetValue<ddpFileName>(u"eicar.com");
  DataObject data;
  data.Data = eicar.data();
  data.Size = eicar.size();
  std::uint32_t executed = 0;
  ProceedResultInfo results;
  UpdatedDataInfo updated;
  EXPECT_TRUE(world.agent().ProceedData(data, info, details, executed, results, updated));
  EXPECT_EQ(executed, 8u);
  const std::string record =
      "<app>VexlorScanSrv_1.0</app><prf>Default</prf><nm>eicar.com</nm><sc>carol</sc><ds>mallory</ds>"
      "<prt>HTTP</prt><thr>Eicar-Test-Signature</thr><act>0</act><dt>";
  std::vector<ScanStore::Record> found;
  testkit::WaitFor(
      [&] {
        found = world.store_.Traces(record, "VexlorIncidentsRegistrator_1.0");
        return !found.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  EXPECT_EQ(found.size(), 1u);

  incidents.ReleaseAll();
  vxl::svc::StopService(kQueueService, 20000);
  componenttest::StopHost();
}

}  // namespace
