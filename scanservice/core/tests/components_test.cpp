// A request's incident through the real incidents registrator: the agent's
// client activates incidentlog in the components host, which queues the
// registration on the requests queue and writes it as a record of its own
// into the store's trace database.
#include <gtest/gtest.h>

#include <cstring>

#include "component_fixture.h"
#include "testkit/alone.h"
#include "request_fixture.h"
#include "store_setup.h"

using namespace scantest;
using namespace VXLCORE;
using enginetest::Eicar;

namespace {

const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

TEST(RealComponents, InfectedObjectIsRegisteredByIncidentlog) {
  // The agent starts once per process.
  if (!testkit::RunsAlone()) return;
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

// The components host goes away while the store is stopped (started again by the next
// activation, it cannot join the store until the store is back): an infected object still
// gets its action, its replacement notice and its event, and its incident is written once
// the store is back, in the order of the objects.
TEST(RealComponents, AnInfectedObjectIsActedOnAndItsIncidentWrittenWhenTheHostComesBackWithTheStore) {
  // The agent starts once per process.
  if (!testkit::RunsAlone()) return;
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
  auto scan = [&](const std::u16string& source, UpdatedDataInfo& updated, ProceedResultInfo& results) {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(source);
    info.SetValue<sdpDataDestination>(u"mallory");
    info.SetValue<sdpTransProtocolName>(u"SMTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
    DetailDataInfo details;
    details.SetValue<ddpFileName>(u"eicar.com");
    DataObject data;
    data.Data = eicar.data();
    data.Size = eicar.size();
    std::uint32_t executed = 0;
    const bool ok = world.agent().ProceedData(data, info, details, executed, results, updated);
    return ok && executed == 8u && !data.ChangedData.empty();
  };
  auto record = [](const std::string& source) {
    return "<app>VexlorScanSrv_1.0</app><prf>Default</prf><nm>eicar.com</nm><sc>" + source +
           "</sc><ds>mallory</ds><prt>SMTP</prt><thr>Eicar-Test-Signature</thr><act>0</act><dt>";
  };
  {
    UpdatedDataInfo updated;
    ProceedResultInfo results;
    ASSERT_TRUE(scan(u"before", updated, results));
  }
  auto incidentsOf = [&](const std::string& text) {
    return world.store_.Traces(text, "VexlorIncidentsRegistrator_1.0");
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return !incidentsOf(record("before")).empty(); }, std::chrono::seconds(60)));

  componenttest::StopHost();
  ASSERT_EQ(world.store_.program().Stop(), 0);
  world.services_.Clear();
  for (const char* who : {"away1", "away2"}) {
    UpdatedDataInfo updated;
    ProceedResultInfo results;
    EXPECT_TRUE(scan(std::u16string(who, who + std::strlen(who)), updated, results)) << who;
    EXPECT_EQ(results.GetValue<prpVirusResult>(), QVN::Infected) << who;
    EXPECT_EQ(results.GetValue<prpVirusAction>(), QVN::MoveToQuarantine) << who;
    EXPECT_TRUE(updated.IsPresent<udpFileName>()) << who;
  }
  std::vector<int> events;
  for (auto& e : world.services_.ScanEvents()) events.push_back(e.id);
  EXPECT_EQ(events, (std::vector<int>{10007, 10007}));

  // Started again, and the test's own console logs in again.
  ASSERT_TRUE(world.store_.Start(false)) << world.store_.Output();
  // Each written once, in the order of the objects.
  std::vector<ScanStore::Record> written;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        written = incidentsOf("</nm><sc>away");
        return written.size() >= 2;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(300)));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].text.find(record("away1")), 0u) << written[0].text;
  EXPECT_EQ(written[1].text.find(record("away2")), 0u) << written[1].text;

  incidents.ReleaseAll();
  vxl::svc::StopService(kQueueService, 20000);
  componenttest::StopHost();
}

}  // namespace
