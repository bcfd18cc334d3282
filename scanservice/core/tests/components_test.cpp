// A request's incident through the real incidents registrator: the agent's
// client activates incidentlog in the components host, which queues the
// registration on the requests queue and writes it as a record of its own
// into the store's trace database.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "component_fixture.h"
#include "testkit/alone.h"
#include "request_fixture.h"
#include "store_setup.h"

using namespace scantest;
using namespace VXLCORE;
using enginetest::Eicar;

namespace {

const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

// The agent with the real components host, requests queue and incidents registrator
// behind it, against a real store.
class RealComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent starts once per process.
    alone_ = testkit::RunsAlone();
    if (!alone_) return;
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    ASSERT_TRUE(world_.Start(false)) << world_.error();
    ASSERT_TRUE(hostingtest::SeedStore());
    componenttest::RegisterServer("comphost");
    componenttest::RegisterServer("reqqueue");
    componenttest::RegisterModules({"libincidentlog.so"});
    com_.emplace();
    world_.agent().SetComponents("VexlorScanSrv_1.0", &world_.components_, &world_.components_,
                                 &world_.components_, &incidents());
  }
  void TearDown() override {
    if (!alone_) return;
    incidents().ReleaseAll();
    vxl::svc::StopService(kQueueService, 20000);
    componenttest::StopHost();
  }
  static impl::CVXLIncidentsRegistrator& incidents() {
    return tvk::singleton<impl::CVXLIncidentsRegistrator>::instance();
  }
  // The EICAR file from the source to mallory over the protocol; true when the agent
  // scanned it (and, with `replaced`, whether it gave data in its place).
  bool ScanEicar(const std::u16string& source, const std::u16string& protocol, UpdatedDataInfo& updated,
                 ProceedResultInfo& results, bool* replaced = nullptr) {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(source);
    info.SetValue<sdpDataDestination>(u"mallory");
    info.SetValue<sdpTransProtocolName>(protocol);
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
    DetailDataInfo details;
    details.SetValue<ddpFileName>(u"eicar.com");
    DataObject data;
    data.Data = eicar_.data();
    data.Size = eicar_.size();
    std::uint32_t executed = 0;
    const bool ok = world_.agent().ProceedData(data, info, details, executed, results, updated);
    EXPECT_EQ(executed, 8u);
    if (replaced) *replaced = !data.ChangedData.empty();
    return ok && executed == 8u;
  }
  // The incident record's start for an EICAR file from the source.
  static std::string Record(const std::string& source, const std::string& protocol) {
    return "<app>VexlorScanSrv_1.0</app><prf>Default</prf><nm>eicar.com</nm><sc>" + source +
           "</sc><ds>mallory</ds><prt>" + protocol + "</prt><thr>Eicar-Test-Signature</thr><act>0</act><dt>";
  }
  std::vector<ScanStore::Record> IncidentsOf(const std::string& text) {
    return world_.store_.Traces(text, "VexlorIncidentsRegistrator_1.0");
  }

  bool alone_ = false;
  RequestWorld world_;
  std::optional<componenttest::ComThread> com_;
  const std::string eicar_ = Eicar();
};

TEST_F(RealComponents, InfectedObjectIsRegisteredByIncidentlog) {
  if (!alone_) return;
  ProceedResultInfo results;
  UpdatedDataInfo updated;
  EXPECT_TRUE(ScanEicar(u"carol", u"HTTP", updated, results));
  std::vector<ScanStore::Record> found;
  testkit::WaitFor(
      [&] {
        found = IncidentsOf(Record("carol", "HTTP"));
        return !found.empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  EXPECT_EQ(found.size(), 1u);
}

// The components host goes away while the store is stopped (started again by the next
// activation, it cannot join the store until the store is back): an infected object still
// gets its action, its replacement notice and its event, and its incident is written once
// the store is back, in the order of the objects.
TEST_F(RealComponents, AnInfectedObjectIsActedOnAndItsIncidentWrittenWhenTheHostComesBackWithTheStore) {
  if (!alone_) return;
  {
    UpdatedDataInfo updated;
    ProceedResultInfo results;
    bool replaced = false;
    ASSERT_TRUE(ScanEicar(u"before", u"SMTP", updated, results, &replaced));
    ASSERT_TRUE(replaced);
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return !IncidentsOf(Record("before", "SMTP")).empty(); },
                               std::chrono::seconds(60)));

  componenttest::StopHost();
  ASSERT_EQ(world_.store_.program().Stop(), 0);
  world_.services_.Clear();
  for (const char* who : {"away1", "away2"}) {
    UpdatedDataInfo updated;
    ProceedResultInfo results;
    bool replaced = false;
    EXPECT_TRUE(ScanEicar(std::u16string(who, who + std::strlen(who)), u"SMTP", updated, results, &replaced)) << who;
    EXPECT_TRUE(replaced) << who;
    EXPECT_EQ(results.GetValue<prpVirusResult>(), QVN::Infected) << who;
    EXPECT_EQ(results.GetValue<prpVirusAction>(), QVN::MoveToQuarantine) << who;
    EXPECT_TRUE(updated.IsPresent<udpFileName>()) << who;
  }
  std::vector<int> events;
  for (auto& e : world_.services_.ScanEvents()) events.push_back(e.id);
  EXPECT_EQ(events, (std::vector<int>{10007, 10007}));

  // Started again, and the test's own console logs in again.
  ASSERT_TRUE(world_.store_.Start(false)) << world_.store_.Output();
  // Each written once, in the order of the objects.
  std::vector<ScanStore::Record> written;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        written = IncidentsOf("</nm><sc>away");
        return written.size() >= 2;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(300)));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].text.find(Record("away1", "SMTP")), 0u) << written[0].text;
  EXPECT_EQ(written[1].text.find(Record("away2", "SMTP")), 0u) << written[1].text;
}

}  // namespace
