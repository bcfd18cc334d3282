// The scanning service end to end, as the filters and the requests queue
// reach it: scansvc, comphost and reqqueue as services in a temporary root
// with the real store, the engine stand-in and spamd; this process is the
// client, reaching VXLScanService through the components host.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "records/data_info.h"
#include "service_world.h"
#include "testkit/alone.h"

using namespace scansvctest;
using namespace VXLCORE;
using componenttest::Bytes;
using enginetest::Eicar;
using enginetest::Gtube;
using vxl::com::ComPtr;

namespace {

std::string Str(BSTR b) { return std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)); }
std::string DecodeUtf16le(const std::string& bytes) {
  std::u16string w(bytes.size() / 2, u'\0');
  if (!w.empty()) std::memcpy(&w[0], bytes.data(), w.size() * 2);
  return vxl::ToUtf8(w);
}

template <class R>
CComBSTR Rec(const R& r) {
  return componenttest::RecordBytes(r);
}
template <class R>
R Load(BSTR b) {
  R r;
  LoadDataInfoFromBSTR(b, r);
  return r;
}

ScanDataInfo Info(int type, std::uint32_t mask) {
  ScanDataInfo info;
  info.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
  info.SetValue<sdpDataSource>(std::u16string(u"carol"));
  info.SetValue<sdpDataDestination>(std::u16string(u"carol"));
  info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(mask));
  return info;
}
DetailDataInfo Details() {
  DetailDataInfo d;
  d.SetValue<ddpFileName>(std::u16string(u"eicar.com"));
  d.SetValue<ddpMessageSubject>(std::u16string(u"hi"));
  d.SetValue<ddpUrlIsUnicode>(false);
  return d;
}

struct Outs {
  BSTR changed = nullptr;
  UINT executed = 0;
  BSTR result = nullptr;
  BSTR updated = nullptr;
  ~Outs() { Clear(); }
  void Clear() {
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
    changed = result = updated = nullptr;
    executed = 0;
  }
};

// The callback object of the tests, living in this process.
class Client : public vxl::com::DualImpl<IVXLProceedAsyncClient> {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLProceedAsyncClient>())
      return static_cast<IVXLProceedAsyncClient*>(this);
    return nullptr;
  }
  STDMETHODIMP OnProceedComplete(IVXLProceededObject* obj) override {
    UINT executed = 0;
    if (obj) obj->GetExecutedScanning(&executed);
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back("complete " + std::to_string(executed));
    return S_OK;
  }
  STDMETHODIMP OnProceedError(HRESULT hr) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back("error " + std::to_string(hr));
    return errorAnswer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  HRESULT errorAnswer = S_OK;
};

class ScanServiceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new ServiceWorld();
    started_ = world_->Start();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(started_) << world_->error();
    host_ = componenttest::CreateHost();
    ASSERT_TRUE(host_);
    ASSERT_EQ(componenttest::Activate(host_.Get(), CLSID_VXLScanService, &svc_), S_OK);
  }

  static ServiceWorld* world_;
  static bool started_;
  componenttest::ComThread com_;
  ComPtr<IVXLComponentsHost> host_;
  ComPtr<IVXLScanService> svc_;
};
ServiceWorld* ScanServiceE2E::world_ = nullptr;
bool ScanServiceE2E::started_ = false;

TEST_F(ScanServiceE2E, RunsAsAServiceAndTheStoreShowsItActive) {
  EXPECT_EQ(ServiceState(kScanService), SERVICE_RUNNING);
  EXPECT_TRUE(testkit::WaitFor(
      [] { return testkit::StoreValue(kApp + "Application Status/Active") == "true"; }, std::chrono::seconds(20)))
      << testkit::StoreValue(kApp + "Application Status/Active");
}

TEST_F(ScanServiceE2E, CheckUrlAsTheFiltersCallIt) {
  struct Case {
    const char* name;
    std::string url;
    VARIANT_BOOL unicode;
    std::size_t ipBytes;
    UINT action;
  };
  const Case cases[] = {
      {"blocked, 16-byte address", "http://bad.example/", 0, 16, 5},
      {"allowed, 15-byte address ignored", "http://good.example/", 0, 15, 2},
      {"bIsUnicode 1 is narrow, 28-byte address", "http://bad.example/", 1, 28, 5},
      {"wide", "http://bad.example/", VARIANT_TRUE, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CComBSTR url = c.unicode == VARIANT_TRUE ? CComBSTR(vxl::FromUtf8(c.url)) : Bytes(c.url);
    std::string ip(c.ipBytes, '\0');
    if (c.ipBytes) ip[0] = 2;
    CComBSTR remote = Bytes(ip);
    CComBSTR client(u"bob");
    CComBSTR server(u"alice");
    UINT action = 99;
    EXPECT_EQ(svc_->CheckURL(url, c.unicode, remote, client, server, &action), S_OK);
    EXPECT_EQ(action, c.action);
  }
}

TEST_F(ScanServiceE2E, DataInBuffAndInFile) {
  CComBSTR detail = Rec(Details());
  Outs o;
  {
    SCOPED_TRACE("clean body: nothing changed");
    CComBSTR data = Bytes("just some harmless text");
    EXPECT_EQ(svc_->ProceedDataInBuff(data, &o.changed, Rec(Info(1, 8)), detail, &o.executed, &o.result, &o.updated),
              S_OK);
    EXPECT_EQ(o.executed, 8u);
    EXPECT_EQ(o.changed, nullptr);
    EXPECT_EQ(Load<ProceedResultInfo>(o.result).GetValue<prpVirusResult>(), 0);
    o.Clear();
  }
  {
    SCOPED_TRACE("EICAR");
    CComBSTR data = Bytes(Eicar());
    EXPECT_EQ(svc_->ProceedDataInBuff(data, &o.changed, Rec(Info(1, 8)), detail, &o.executed, &o.result, &o.updated),
              S_OK);
    const auto r = Load<ProceedResultInfo>(o.result);
    EXPECT_EQ(r.GetValue<prpVirusResult>(), 1);
    EXPECT_EQ(r.GetValue<prpVirusAction>(), 0);
    EXPECT_EQ(vxl::ToUtf8(Load<UpdatedDataInfo>(o.updated).GetValue<udpFileName>()), "eicar.com_infected.txt");
    EXPECT_NE(DecodeUtf16le(Str(o.changed)).find("eicar.com was infected with a virus"), std::string::npos);
    o.Clear();
  }
  {
    SCOPED_TRACE("GTUBE mail");
    CComBSTR data = Bytes("Subject: hi\r\n\r\n" + Gtube() + "\r\n");
    EXPECT_EQ(svc_->ProceedDataInBuff(data, &o.changed, Rec(Info(2, 4)), detail, &o.executed, &o.result, &o.updated),
              S_OK);
    EXPECT_EQ(o.executed, 4u);
    EXPECT_EQ(Load<ProceedResultInfo>(o.result).GetValue<prpSpamResult>(), 6);
    const auto u = Load<UpdatedDataInfo>(o.updated);
    EXPECT_EQ(vxl::ToUtf8(u.GetValue<udpMessageSubject>()), "***SPAM*** hi");
    EXPECT_FALSE(u.GetValue<udpSpamScore>().empty());
    o.Clear();
  }
  {
    SCOPED_TRACE("empty buffer");
    EXPECT_EQ(svc_->ProceedDataInBuff(nullptr, &o.changed, Rec(Info(1, 8)), detail, &o.executed, &o.result,
                                      &o.updated),
              S_OK);
    EXPECT_EQ(o.executed, 8u);
    o.Clear();
  }
  {
    SCOPED_TRACE("malformed record");
    CComBSTR data = Bytes("x");
    EXPECT_EQ(svc_->ProceedDataInBuff(data, &o.changed, Bytes("\xff\xff\xff\x7f"), detail, &o.executed, &o.result,
                                      &o.updated),
              E_FAIL);
    EXPECT_FALSE(world_->store_.WaitTraces("input stream error").empty());
    o.Clear();
  }
  {
    SCOPED_TRACE("EICAR file");
    const std::string file = world_->root_ / "eicar.com";
    testkit::WriteFile(file, Eicar());
    CComBSTR path(vxl::FromUtf8(file));
    EXPECT_EQ(svc_->ProceedDataInFile(path, &o.changed, Rec(Info(1, 8)), detail, &o.executed, &o.result, &o.updated),
              S_OK);
    EXPECT_EQ(Load<ProceedResultInfo>(o.result).GetValue<prpVirusResult>(), 1);
    o.Clear();
  }
  {
    SCOPED_TRACE("loading statistics in whole kilobytes");
    const std::string path = kApp + "Application Statistics/Variables/ExecutionLoading_MaxForLastMin";
    for (std::size_t size : {std::size_t(1023), std::size_t(1024)}) {
      CComBSTR data = Bytes(std::string(size, 'x'));
      EXPECT_EQ(svc_->ProceedDataInBuff(data, &o.changed, Rec(Info(1, 8)), detail, &o.executed, &o.result,
                                        &o.updated),
                S_OK);
      o.Clear();
    }
    EXPECT_TRUE(testkit::WaitFor([&] { return world_->store_.Number(path) == 1; }, std::chrono::seconds(20)))
        << world_->store_.Number(path);
  }
}

TEST_F(ScanServiceE2E, ProceededObjectsSyncAndAsync) {
  CComBSTR info = Rec(Info(1, 8));
  CComBSTR detail = Rec(Details());
  CComBSTR data = Bytes(Eicar());
  ComPtr<IVXLProceededObject> obj;
  ASSERT_EQ(svc_->CreateProceededObjectFromBuff(data, info, detail, obj.Put()), S_OK);
  EXPECT_EQ(obj->DoScan(), S_OK);
  UINT executed = 0;
  EXPECT_EQ(obj->GetExecutedScanning(&executed), S_OK);
  EXPECT_EQ(executed, 8u);
  EXPECT_EQ(obj->DoAction(), S_OK);
  BSTR changed = nullptr;
  EXPECT_EQ(obj->GetChangedData(&changed), S_OK);
  EXPECT_NE(DecodeUtf16le(Str(changed)).find("eicar.com was infected"), std::string::npos);
  SysFreeString(changed);
  BSTR result = nullptr;
  EXPECT_EQ(obj->GetResultInfo(&result), S_OK);
  EXPECT_EQ(Load<ProceedResultInfo>(result).GetValue<prpVirusResult>(), 1);
  SysFreeString(result);
  ULONGLONG id1 = 0, id2 = 0;
  EXPECT_EQ(obj->GetObjectID(&id1), S_OK);
  EXPECT_EQ(obj->GetObjectID(&id2), S_OK);
  EXPECT_EQ(id1, id2);
  EXPECT_NE(id1, 0u);

  // A broken object: its stages fail.
  ComPtr<IVXLProceededObject> broken;
  ASSERT_EQ(svc_->CreateProceededObjectFromBuff(data, Bytes("\x05"), detail, broken.Put()), S_OK);
  EXPECT_EQ(broken->DoScan(), E_FAIL);

  // Sync with the callback object here: scan only; an error callback that goes on, one that stops.
  const std::string fail = "error " + std::to_string(E_FAIL);
  struct Case {
    const char* name;
    IVXLProceededObject* object;
    VARIANT_BOOL scanOnly;
    HRESULT answer, result;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"scan only", obj.Get(), VARIANT_TRUE, S_OK, S_OK, {"complete 8"}},
      {"error goes on", broken.Get(), VARIANT_FALSE, S_OK, S_OK, {fail, fail, "complete 0"}},
      {"error stops", broken.Get(), VARIANT_FALSE, E_UNEXPECTED, E_UNEXPECTED, {fail}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* client = vxl::com::ComObject<Client>::Create();
    client->errorAnswer = c.answer;
    EXPECT_EQ(svc_->ProceedObjectSync(c.object, client, c.scanOnly), c.result);
    EXPECT_EQ(client->Calls(), c.calls);
    client->Release();
  }

  // Async: returns at once; the run that reqqueue starts in scansvc reports here.
  ComPtr<IVXLProceededObject> later;
  ASSERT_EQ(svc_->CreateProceededObjectFromBuff(data, info, detail, later.Put()), S_OK);
  auto* client = vxl::com::ComObject<Client>::Create();
  EXPECT_EQ(svc_->ProceedObjectAsync(later.Get(), client, VARIANT_FALSE), S_OK);
  EXPECT_TRUE(testkit::WaitFor([&] { return !client->Calls().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(client->Calls(), std::vector<std::string>{"complete 8"});
  changed = nullptr;
  EXPECT_EQ(later->GetChangedData(&changed), S_OK);
  EXPECT_NE(changed, nullptr);  // the action stage ran
  SysFreeString(changed);
  client->Release();
}

TEST_F(ScanServiceE2E, OnlyAdmittedPeersAndNotARegularFile) {
  // A FIFO is refused without being opened.
  const std::string fifo = world_->root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Outs o;
  CComBSTR path(vxl::FromUtf8(fifo));
  EXPECT_EQ(svc_->ProceedDataInFile(path, &o.changed, Rec(Info(1, 8)), Rec(Details()), &o.executed, &o.result,
                                    &o.updated),
            E_FAIL);
  ComPtr<IVXLProceededObject> obj;
  EXPECT_EQ(svc_->CreateProceededObjectFromFile(path, Rec(Info(1, 8)), Rec(Details()), obj.Put()), E_FAIL);
  // Unknown DISPIDs through IDispatch.
  ComPtr<IDispatch> disp;
  ASSERT_EQ(svc_->QueryInterface(IID_IDispatch, disp.PutVoid()), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_NE(disp->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
}

TEST_F(ScanServiceE2E, KilledHostIsStartedAgainByTheNextActivation) {
  // The components host killed: the next activation starts it again.
  const std::string pidText = testkit::ReadFile(vxl::svc::PidFilePath(componenttest::kHostService));
  const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  svc_ = ComPtr<IVXLScanService>();
  host_ = ComPtr<IVXLComponentsHost>();
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        host_ = componenttest::CreateHost();
        return host_ && componenttest::Activate(host_.Get(), CLSID_VXLScanService, &svc_) == S_OK;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)));
  ASSERT_TRUE(svc_);
  UINT action = 0;
  EXPECT_EQ(svc_->CheckURL(Bytes("http://bad.example/"), 0, nullptr, nullptr, nullptr, &action), S_OK);
  EXPECT_EQ(action, 5u);
}

// A callback client that died: the service's callback call meets the dead
// peer, whose error ends the call (logged), and the service goes on serving.
TEST_F(ScanServiceE2E, ADeadCallbackClientsErrorEndsItsCall) {
  testkit::Process::Options o;
  o.args = {"die", "host"};
  testkit::Process client(testkit::BuildFile("scansvc_testclient"), o);
  ASSERT_EQ(client.Wait(std::chrono::seconds(60)), 0) << client.Output();
  const std::string dead = std::to_string(static_cast<long>(vxl::com::kDeadPeer));
  EXPECT_FALSE(world_->store_.WaitTraces(dead).empty()) << dead;
  UINT action = 0;
  EXPECT_EQ(svc_->CheckURL(Bytes("http://bad.example/"), 0, nullptr, nullptr, nullptr, &action), S_OK);
  EXPECT_EQ(action, 5u);
}

// Last: the stop reaches the event log after the start.
TEST_F(ScanServiceE2E, ZStopIsLoggedAfterTheStart) {
  // It stops the suite's service: in a run of the whole program it goes to a process
  // (and a service) of its own, so that the tests after it still find theirs running.
  if (!testkit::RunsAlone()) return;
  svc_ = ComPtr<IVXLScanService>();
  ASSERT_TRUE(vxl::svc::StopService(kScanService, 30000));
  const std::string log = EventLog();
  const std::size_t started = log.find("Service started");
  const std::size_t stopped = log.rfind("Service stopped");
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(started, stopped);
}

}  // namespace

namespace {

// Held while a scansvc of this root runs (its single-instance lock).
bool ScansvcRunning() {
  const std::string path = vxl::RootPath("var/run/com/Vexlor_for_QRS_Scanning_Service.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Without its LocalService value scansvc runs as a plain local server when
// activated, and ends 5 s after its last object goes.
TEST(ScanServiceActivation, EndsFiveSecondsAfterItsLastObject) {
  ServiceWorld world;
  ASSERT_TRUE(world.Prepare()) << world.error();
  ASSERT_EQ(vxl::com::SetLocalService(APPID_VXLScanService, kScanService, false), S_OK);
  componenttest::ComThread com;
  ComPtr<IVXLScanService> svc;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLScanService, nullptr, CLSCTX_LOCAL_SERVER, vxl::com::IidOf<IVXLScanService>(),
                             svc.PutVoid()),
            S_OK);
  HRESULT hr = E_ABORT;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        UINT action = 0;
        hr = svc->CheckURL(Bytes("http://bad.example/"), 0, nullptr, nullptr, nullptr, &action);
        return hr != E_ABORT;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50)));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(ServiceState(kScanService), SERVICE_STOPPED);  // not the service
  ASSERT_TRUE(ScansvcRunning());
  svc = ComPtr<IVXLScanService>();
  const auto released = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(ScansvcRunning());
  EXPECT_TRUE(testkit::WaitFor([] { return !ScansvcRunning(); }, std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::seconds(5));
}

// A client killed while its call runs in the service (inside its callback):
// the service releases what the client held, so the plain local server ends
// after its idle period, as with no client at all.
TEST(ScanServiceActivation, AClientKilledDuringItsCallLeavesNothingBehind) {
  ServiceWorld world;
  ASSERT_TRUE(world.Prepare()) << world.error();
  ASSERT_EQ(vxl::com::SetLocalService(APPID_VXLScanService, kScanService, false), S_OK);
  testkit::Process::Options o;
  o.args = {"hang", "direct"};
  testkit::Process client(testkit::BuildFile("scansvc_testclient"), o);
  ASSERT_TRUE(testkit::WaitFor([&] { return client.Output().find("in callback") != std::string::npos; },
                               std::chrono::seconds(90), std::chrono::milliseconds(50)))
      << client.Output();
  ASSERT_TRUE(ScansvcRunning());
  client.Signal(SIGKILL);
  client.Wait(std::chrono::seconds(10));
  EXPECT_TRUE(testkit::WaitFor([] { return !ScansvcRunning(); }, std::chrono::seconds(30)));
  // It ended as a server does, not by a crash.
  EXPECT_EQ(CountEvents("Service stopped"), 1u) << EventLog();
}

// The engine stand-in killed. The engine client starts "VexlorEngine" again by
// itself when a scan fails (and scans once more), so a killed engine that can be
// started costs one slow scan; one that cannot (its service disabled) fails the
// scan with VXL_E_ENGINE_UNAVAILABLE (the engine does not answer, so the caller can
// name it), and scans work again once it is started.
TEST(ScanServiceEngine, KilledStandInFailsScansUntilItIsBack) {
  ServiceWorld world;
  ASSERT_TRUE(world.Prepare()) << world.error();
  // Short waits for the engine in scansvc: the transient-error retries and the
  // pause between the questions of the wait. Put back afterwards: a scanning service
  // started later by this program (the suite's, an activation's) would wait 1.5 s only.
  testkit::ScopedEnv timeout("VXL_ENGINE_TIMEOUT_MS", "1500");
  testkit::ScopedEnv pause("VXL_ENGINE_WAIT_PAUSE_MS", "100");
  ASSERT_TRUE(world.StartScanService()) << world.error();
  componenttest::ComThread com;
  ComPtr<IVXLComponentsHost> host = componenttest::CreateHost();
  ComPtr<IVXLScanService> svc;
  ASSERT_TRUE(host);
  ASSERT_EQ(componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc), S_OK);
  CComBSTR detail = Rec(Details());
  auto scan = [&](int* virus) {
    Outs o;
    CComBSTR data = Bytes(Eicar());
    const HRESULT hr =
        svc->ProceedDataInBuff(data, &o.changed, Rec(Info(1, 8)), detail, &o.executed, &o.result, &o.updated);
    if (virus) *virus = hr == S_OK ? Load<ProceedResultInfo>(o.result).GetValue<prpVirusResult>() : -1;
    return hr;
  };
  auto enginePid = [] {
    return static_cast<pid_t>(std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str()));
  };
  int virus = -1;
  ASSERT_EQ(scan(&virus), S_OK);
  EXPECT_EQ(virus, 1);

  {
    SCOPED_TRACE("killed, started again by the engine client");
    const pid_t first = enginePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_EQ(scan(&virus), S_OK);
    EXPECT_EQ(virus, 1);
    EXPECT_NE(enginePid(), first);
    EXPECT_EQ(ServiceState(u"VexlorEngine"), SERVICE_RUNNING);
  }
  {
    SCOPED_TRACE("killed and not startable: the engine is named as not available");
    const std::u16string key = vxl::svc::ConfigKey(u"VexlorEngine");
    DWORD start = 0;
    ASSERT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Start", &start), ERROR_SUCCESS);
    ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", SERVICE_DISABLED), ERROR_SUCCESS);
    const pid_t second = enginePid();
    ASSERT_GT(second, 0);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    EXPECT_EQ(scan(nullptr), VXL_E_ENGINE_UNAVAILABLE);
    EXPECT_EQ(scan(nullptr), VXL_E_ENGINE_UNAVAILABLE);
    EXPECT_NE(ServiceState(u"VexlorEngine"), SERVICE_RUNNING);
    SCOPED_TRACE("started again: scans work");
    ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", start), ERROR_SUCCESS);
    ASSERT_TRUE(world.stand_.StartService()) << world.stand_.ServiceLog();
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(testkit::WaitFor([&] { return (hr = scan(&virus)) == S_OK; }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(200)));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(virus, 1);
  }
}

}  // namespace

// A load of large mails over one connection, as the mail filters of one firewall host send
// them: their checks (spamd's on a 2 MB message is a slow one) take the one turn left to
// objects that are not small (two turns, "ScanWorkers"), the others wait in the service's
// queue, and those beyond the connection's serving threads (three here) in the connection's
// own. A small mail sent after them all is checked while they still wait: the waits in the
// service's queue hold no serving thread of the connection, and the last free turn is the
// small one's. Every large mail is checked all the same.
TEST(ScanServiceTurns, ASmallMailIsCheckedWhileLargeOnesWaitForTheirTurns) {
  ServiceWorld world;
  ASSERT_TRUE(world.Prepare()) << world.error();
  {
    testkit::ScopedEnv serving("VXL_COM_CONNECTION_THREADS", "3");
    ASSERT_TRUE(world.StartScanService()) << world.error();
  }
  world.store_.SetUInt32(kSettings + "ScanWorkers", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // read once a second
  componenttest::ComThread com;
  ComPtr<IVXLComponentsHost> host = componenttest::CreateHost();
  ComPtr<IVXLScanService> svc;
  ASSERT_TRUE(host);
  ASSERT_EQ(componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc), S_OK);
  auto mailInfo = [](const char16_t* sender) {
    ScanDataInfo info = Info(2, 4);
    info.SetValue<sdpDataSource>(std::u16string(sender));
    return info;
  };
  std::string large = "From: load@example.com\r\nSubject: large\r\n\r\n";
  for (unsigned line = 0; large.size() < (2u << 20); ++line)
    large += "Line " + std::to_string(line * 2654435761u) + " of the large message, its words plain.\r\n";
  constexpr int kLarge = 6;
  std::atomic<int> largeDone{0};
  std::vector<HRESULT> largeHr(kLarge, E_FAIL);
  std::vector<int> largeSpam(kLarge, -1);
  std::thread senders[kLarge];
  for (int i = 0; i < kLarge; ++i) {
    senders[i] = std::thread([&, i] {
      componenttest::ComThread inThread;
      CComBSTR data = Bytes(large);
      CComBSTR detail = Rec(Details());
      Outs o;
      largeHr[i] = svc->ProceedDataInBuff(data, &o.changed, Rec(mailInfo(u"load@example.com")), detail, &o.executed,
                                          &o.result, &o.updated);
      if (largeHr[i] == S_OK && (o.executed & 4u))
        largeSpam[i] = Load<ProceedResultInfo>(o.result).GetValue<prpSpamResult>();
      ++largeDone;
    });
  }
  // All of them sent (and the first one's check begun) before the small one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int doneBefore = largeDone.load();
  Outs o;
  CComBSTR small = Bytes("From: alice@example.org\r\nSubject: small\r\n\r\nHello Bob\r\n");
  EXPECT_EQ(svc->ProceedDataInBuff(small, &o.changed, Rec(mailInfo(u"alice@example.org")), Rec(Details()),
                                   &o.executed, &o.result, &o.updated),
            S_OK);
  const int doneAfter = largeDone.load();
  EXPECT_EQ(o.executed & 4u, 4u);
  if (o.executed & 4u) {
    EXPECT_GE(Load<ProceedResultInfo>(o.result).GetValue<prpSpamResult>(), 0);
  }
  // At most the check that ran already ended meanwhile: the small one went first.
  EXPECT_LE(doneAfter, doneBefore + 1) << doneBefore << " large checks had ended before the small one, "
                                       << doneAfter << " after it";
  for (auto& t : senders) t.join();
  for (int i = 0; i < kLarge; ++i) {
    EXPECT_EQ(largeHr[i], S_OK) << i;
    EXPECT_GE(largeSpam[i], 0) << i;  // a verdict: the check was made
  }
}
