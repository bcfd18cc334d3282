// The scanning service's COM objects in process, over the real scan agent:
// the store with the default settings, the engine stand-in (EICAR through
// libclamav, GTUBE through a loopback spamd) and the URL filter; calls go
// through the vtables and through IDispatch with the DISPIDs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "request_fixture.h"
#include "service_objects.h"

using namespace scantest;
using namespace VXLCORE;
using enginetest::Eicar;
using enginetest::Gtube;
using vxl::com::ComPtr;

namespace {

// Drives the service objects through their COM interfaces against one shared agent, checking
// return codes, output ownership and the contents of the result records. The fixture calls the
// service once before the agent starts and keeps those answers, then starts the agent for the
// tests that follow. Small helpers turn strings and records into BSTRs and back, and marker values
// in the outputs reveal whether a call wrote to them. A recording client shows the order of the
// callbacks. The last tests look at the volume statistic and at one object shared between threads.
BSTR Bytes(const std::string& s) { return SysAllocStringByteLen(s.data(), static_cast<UINT>(s.size())); }
// Takes the length from the BSTR's byte count, so zero bytes inside the data survive; UTF-16 text
// held as bytes is full of them.
std::string Str(BSTR b) { return std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)); }

// Owns one BSTR and frees it at scope end. Copying is deleted because two owners would free the
// same string twice; a null member is fine, as SysFreeString ignores null.
struct Bstr {
  BSTR b = nullptr;
  Bstr() = default;
  explicit Bstr(BSTR x) : b(x) {}
  ~Bstr() { SysFreeString(b); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
};

// The caller owns the returned string; the tests wrap it in Bstr so that a failed assertion frees
// it too.
template <class R>
BSTR Record(const R& r) {
  return SaveDataInfoToBSTR(r);
}

// The mask selects the scans to run and comes back as the executed value: the tests use 8 for the
// virus scan and 4 for the spam scan.
ScanDataInfo Info(int type, std::uint32_t mask, const std::u16string& src = u"carol",
                  const std::u16string& dst = u"carol") {
  ScanDataInfo info;
  info.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
  info.SetValue<sdpDataSource>(src);
  info.SetValue<sdpDataDestination>(dst);
  info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(mask));
  return info;
}

// Both texts show up again in the expected results: the file name gains "_infected.txt" on a
// virus, and the subject gains a "***SPAM*** " prefix on spam.
DetailDataInfo Details(const std::u16string& name = u"eicar.com") {
  DetailDataInfo d;
  d.SetValue<ddpFileName>(name);
  d.SetValue<ddpMessageSubject>(std::u16string(u"hi"));
  d.SetValue<ddpUrlIsUnicode>(false);
  return d;
}

// Outputs of a data call, preset to markers so that untouched ones show.
struct Out {
  BSTR changed = reinterpret_cast<BSTR>(0x1);
  UINT executed = 0xABCD;
  BSTR result = reinterpret_cast<BSTR>(0x2);
  BSTR updated = reinterpret_cast<BSTR>(0x3);
  // True only if none of the four outputs was written. A call that fails must leave them so, since
  // a caller cannot know which of them to free.
  bool Untouched() const {
    return changed == reinterpret_cast<BSTR>(0x1) && executed == 0xABCD && result == reinterpret_cast<BSTR>(0x2) &&
           updated == reinterpret_cast<BSTR>(0x3);
  }
  // The markers are not real strings and must not reach SysFreeString, so only replaced pointers
  // are freed. Resetting to the markers makes the same Out ready for another Untouched check.
  void Clean() {
    if (changed != reinterpret_cast<BSTR>(0x1)) SysFreeString(changed);
    if (result != reinterpret_cast<BSTR>(0x2)) SysFreeString(result);
    if (updated != reinterpret_cast<BSTR>(0x3)) SysFreeString(updated);
    *this = Out();
  }
};

// Attach takes over the reference that CreateScanServiceFactory returned, without adding one. The
// factory is released on return, while the service object lives on through its own reference.
ComPtr<IVXLScanService> NewService() {
  IUnknown* f = nullptr;
  EXPECT_EQ(CreateScanServiceFactory(&f), S_OK);
  ComPtr<IClassFactory> factory;
  factory.Attach(static_cast<IClassFactory*>(f));
  ComPtr<IVXLScanService> svc;
  EXPECT_EQ(factory->CreateInstance(nullptr, vxl::com::IidOf<IVXLScanService>(), svc.PutVoid()), S_OK);
  return svc;
}

// Copies into a real char16_t buffer because the byte string has no alignment guarantee. A
// trailing odd byte is dropped: 5 bytes give 2 units, and 4 bytes are copied. The plain copy
// relies on a little-endian host.
std::string DecodeUtf16le(const std::string& bytes) {
  std::u16string w(bytes.size() / 2, u'\0');
  std::memcpy(&w[0], bytes.data(), w.size() * 2);
  return vxl::ToUtf8(w);
}

// A client of the tests: records the calls and answers OnProceedError as set.
class Client : public vxl::com::DualImpl<IVXLProceedAsyncClient> {
 public:
  // The cast to the interface comes before the conversion to void*, so the caller receives the
  // address of the interface part and not that of the whole object.
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLProceedAsyncClient>())
      return static_cast<IVXLProceedAsyncClient*>(this);
    return nullptr;
  }
  STDMETHODIMP OnProceedComplete(IVXLProceededObject*) override {
    calls.push_back("complete");
    return S_OK;
  }
  // The answer steers the run: a success code lets it go on to the next stage, while a failure
  // code ends it and becomes the result of ProceedObjectSync.
  STDMETHODIMP OnProceedError(HRESULT hr) override {
    calls.push_back("error " + std::to_string(hr));
    return errorAnswer;
  }
  std::vector<std::string> calls;
  HRESULT errorAnswer = S_OK;
};

// The world is static because the agent can start only once per process, so all tests here share
// one agent and one store. Statistics written by one test are therefore visible to the later ones.
class Objects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new RequestWorld();
    // These values must be in the store before the agent initialises. The volume test polls the
    // matching ExecutionLoading_MaxForLastMin variable and gives it 20 seconds at most.
    world_->beforeInit = [](ScanStore& store) {
      const std::string rule = kApp + "Application Statistics/Rules/LoadingRulesSet/MaxForLastMin/";
      store.SetUInt32(rule + "Interval", 1);
      store.SetUInt32(rule + "Window", 1);
    };
    // Before the agent is up every call is turned away, writing nothing.
    {
      // Has to run before Start, as this state cannot be brought back later. The answers are kept
      // in static members and judged by a test of their own.
      ComPtr<IVXLScanService> svc = NewService();
      Out o;
      Bstr data(Bytes("x"));
      early_ = svc->ProceedDataInBuff(data.b, &o.changed, nullptr, nullptr, &o.executed, &o.result, &o.updated);
      earlyUntouched_ = o.Untouched();
      UINT action = 77;
      earlyUrl_ = svc->CheckURL(nullptr, 0, nullptr, nullptr, nullptr, &action);
      earlyUntouched_ = earlyUntouched_ && action == 77;
    }
    // Only recorded here; SetUp asserts it, so after a failed start each test stops with the
    // world's error instead of running without an agent.
    started_ = world_->Start(true);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << world_->error(); }

  static RequestWorld* world_;
  static bool started_;
  static HRESULT early_, earlyUrl_;
  static bool earlyUntouched_;
};
RequestWorld* Objects::world_ = nullptr;
bool Objects::started_ = false;
// Starts as S_OK, which is not the expected E_ABORT, so the test cannot pass if the early calls
// were never made.
HRESULT Objects::early_ = S_OK;
HRESULT Objects::earlyUrl_ = S_OK;
bool Objects::earlyUntouched_ = false;

TEST_F(Objects, CallsBeforeTheAgentIsUpAreAborted) {
  EXPECT_EQ(early_, E_ABORT);
  EXPECT_EQ(earlyUrl_, E_ABORT);
  EXPECT_TRUE(earlyUntouched_);
}

TEST_F(Objects, CheckUrlBlockedAllowedAndNarrowWhenNotVariantTrue) {
  ComPtr<IVXLScanService> svc = NewService();
  struct Case {
    const char* name;
    std::string url;
    VARIANT_BOOL unicode;
    std::size_t ipBytes;
    UINT action;
  };
  // The length of the remote address varies (16, 15, 28 and 0 bytes), yet the action follows the
  // URL alone: 5 for bad.example, 2 for good.example.
  const Case cases[] = {
      {"blocked narrow", "http://bad.example/", 0, 16, 5},
      {"allowed narrow", "http://good.example/", 0, 15, 2},
      {"1 is narrow too", "http://bad.example/", 1, 28, 5},
      {"wide", "http://bad.example/", VARIANT_TRUE, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bstr url;
    if (c.unicode == VARIANT_TRUE) {
      url.b = vxl::com::BstrFromString(vxl::FromUtf8(c.url));
    } else {
      // An odd byte length: the URL is read within it.
      url.b = Bytes(c.url + std::string(1, '\0') + "z");
    }
    std::string ip(c.ipBytes, '\0');
    if (c.ipBytes) ip[0] = 2;
    Bstr remote(c.ipBytes ? Bytes(ip) : nullptr);
    Bstr client(vxl::com::BstrFromString(u"bob"));
    Bstr server(vxl::com::BstrFromString(u"alice"));
    UINT action = 99;
    EXPECT_EQ(svc->CheckURL(url.b, c.unicode, remote.b, client.b, server.b, &action), S_OK);
    EXPECT_EQ(action, c.action);
  }
  // The same through IDispatch, DISPID 1.
  ComPtr<IDispatch> disp;
  ASSERT_EQ(svc->QueryInterface(IID_IDispatch, disp.PutVoid()), S_OK);
  Bstr url(Bytes("http://bad.example/"));
  UINT action = 0;
  // IDispatch takes arguments in reverse order: args[5] is the first parameter, the URL, and
  // args[0] the last, the output pointer. The three between stay VT_EMPTY and the call still
  // succeeds. The array is not cleared, because the URL string belongs to the Bstr above.
  VARIANT args[6];
  for (auto& a : args) VariantInit(&a);
  args[5].vt = VT_BSTR;
  args[5].bstrVal = url.b;
  args[4].vt = VT_BOOL;
  args[4].boolVal = VARIANT_FALSE;
  args[0].vt = VT_UI4 | VT_BYREF;
  args[0].byref = &action;
  DISPPARAMS p{args, nullptr, 6, 0};
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(action, 5u);
  EXPECT_EQ(disp->Invoke(42, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST_F(Objects, DataInBuffCleanEicarGtubeEmptyAndMalformed) {
  ComPtr<IVXLScanService> svc = NewService();
  Bstr detail(Record(Details()));
  {
    SCOPED_TRACE("clean");
    Bstr info(Record(Info(1, 8)));
    Bstr data(Bytes("just some harmless text"));
    Out o;
    EXPECT_EQ(svc->ProceedDataInBuff(data.b, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), S_OK);
    EXPECT_EQ(o.executed, 8u);
    EXPECT_EQ(o.changed, reinterpret_cast<BSTR>(0x1));  // nothing changed: left as passed
    ProceedResultInfo r;
    LoadDataInfoFromBSTR(o.result, r);
    EXPECT_EQ(r.GetValue<prpVirusResult>(), 0);
    o.Clean();
  }
  {
    SCOPED_TRACE("EICAR");
    Bstr info(Record(Info(1, 8)));
    Bstr data(Bytes(Eicar()));
    Out o;
    o.changed = SysAllocString(u"old");  // freed and replaced
    EXPECT_EQ(svc->ProceedDataInBuff(data.b, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), S_OK);
    EXPECT_EQ(o.executed, 8u);
    ProceedResultInfo r;
    LoadDataInfoFromBSTR(o.result, r);
    EXPECT_EQ(r.GetValue<prpVirusResult>(), 1);
    EXPECT_EQ(r.GetValue<prpVirusAction>(), 0);  // the default profile's action on an infected object
    UpdatedDataInfo u;
    LoadDataInfoFromBSTR(o.updated, u);
    EXPECT_EQ(vxl::ToUtf8(u.GetValue<udpFileName>()), "eicar.com_infected.txt");
    // The replacement text is UTF-16 packed into a byte string, so it is taken out as bytes first
    // and decoded after that.
    const std::string body = DecodeUtf16le(Str(o.changed));
    EXPECT_NE(body.find("eicar.com was infected with a virus"), std::string::npos) << body;
    o.Clean();
  }
  {
    SCOPED_TRACE("GTUBE");
    // Another data type and mask than in the virus cases, so only the spam scan is asked for and
    // the executed value is 4.
    Bstr info(Record(Info(2, 4)));
    Bstr data(Bytes("Subject: hi\r\n\r\n" + Gtube() + "\r\n"));
    Out o;
    EXPECT_EQ(svc->ProceedDataInBuff(data.b, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), S_OK);
    EXPECT_EQ(o.executed, 4u);
    ProceedResultInfo r;
    LoadDataInfoFromBSTR(o.result, r);
    EXPECT_EQ(r.GetValue<prpSpamResult>(), 6);
    UpdatedDataInfo u;
    LoadDataInfoFromBSTR(o.updated, u);
    EXPECT_EQ(vxl::ToUtf8(u.GetValue<udpMessageSubject>()), "***SPAM*** hi");
    EXPECT_TRUE(u.IsPresent<udpSpamScore>());
    o.Clean();
  }
  {
    SCOPED_TRACE("empty buffer");
    Bstr info(Record(Info(1, 8)));
    Out o;
    // A null BSTR stands for an empty string by COM convention, so it is scanned like other data
    // and not refused.
    EXPECT_EQ(svc->ProceedDataInBuff(nullptr, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), S_OK);
    EXPECT_EQ(o.executed, 8u);
    o.Clean();
  }
  {
    SCOPED_TRACE("malformed record");
    Bstr info(Bytes("\xff\xff\xff\x7f"));
    Bstr data(Bytes("x"));
    Out o;
    EXPECT_EQ(svc->ProceedDataInBuff(data.b, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), E_FAIL);
    EXPECT_TRUE(o.Untouched());
    // The record is still malformed here, yet the answer is E_POINTER and not E_FAIL: the pointer
    // check comes before the records are read.
    EXPECT_EQ(svc->ProceedDataInBuff(data.b, nullptr, info.b, detail.b, &o.executed, &o.result, &o.updated),
              E_POINTER);
  }
}

TEST_F(Objects, DataInFileEicarAndNotARegularFile) {
  ComPtr<IVXLScanService> svc = NewService();
  Bstr info(Record(Info(1, 8)));
  Bstr detail(Record(Details()));
  const std::string file = world_->root_ / "eicar.com";
  testkit::WriteFile(file, Eicar());
  Bstr path(vxl::com::BstrFromString(vxl::FromUtf8(file)));
  Out o;
  o.changed = nullptr;
  EXPECT_EQ(svc->ProceedDataInFile(path.b, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), S_OK);
  ProceedResultInfo r;
  LoadDataInfoFromBSTR(o.result, r);
  EXPECT_EQ(r.GetValue<prpVirusResult>(), 1);
  // The changed body comes back as bytes, for a file too.
  EXPECT_NE(DecodeUtf16le(Str(o.changed)).find("Eicar-Test-Signature"), std::string::npos);
  // Also puts the markers back, which the Untouched checks in the loop below depend on.
  o.Clean();
  // A FIFO is never opened (it would hang the worker), a folder neither.
  const std::string fifo = world_->root_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Joining with an empty name gives the root path with a trailing slash, which names the folder
  // itself.
  for (const std::string& p : {fifo, std::string(world_->root_ / "")}) {
    Bstr b(vxl::com::BstrFromString(vxl::FromUtf8(p)));
    EXPECT_EQ(svc->ProceedDataInFile(b.b, &o.changed, info.b, detail.b, &o.executed, &o.result, &o.updated), E_FAIL);
    EXPECT_TRUE(o.Untouched());
    ComPtr<IVXLProceededObject> obj;
    // A file that cannot be taken fails at creation, unlike a malformed record, which still yields
    // an object.
    EXPECT_EQ(svc->CreateProceededObjectFromFile(b.b, info.b, detail.b, obj.Put()), E_FAIL);
  }
}

TEST_F(Objects, ProceededObjectStagesGettersBrokenAndIds) {
  ComPtr<IVXLScanService> svc = NewService();
  Bstr info(Record(Info(1, 8)));
  Bstr detail(Record(Details()));
  Bstr data(Bytes(Eicar()));
  ComPtr<IVXLProceededObject> obj;
  ASSERT_EQ(svc->CreateProceededObjectFromBuff(data.b, info.b, detail.b, obj.Put()), S_OK);
  // Preset to a value other than 0, so the 0 read before any scan is known to have been written by
  // the getter.
  UINT executed = 7;
  EXPECT_EQ(obj->GetExecutedScanning(&executed), S_OK);
  EXPECT_EQ(executed, 0u);
  BSTR changed = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(obj->GetChangedData(&changed), S_OK);
  EXPECT_EQ(changed, reinterpret_cast<BSTR>(0x1));
  BSTR result = nullptr;
  // Before the scan the getter still returns a well-formed record, only without fields; callers
  // can parse it at any stage.
  EXPECT_EQ(obj->GetResultInfo(&result), S_OK);
  ProceedResultInfo empty;
  LoadDataInfoFromBSTR(result, empty);
  EXPECT_FALSE(empty.IsPresent<prpVirusResult>());
  SysFreeString(result);
  EXPECT_EQ(obj->DoScan(), S_OK);
  EXPECT_EQ(obj->GetExecutedScanning(&executed), S_OK);
  EXPECT_EQ(executed, 8u);
  EXPECT_EQ(obj->DoAction(), S_OK);
  // Back to null, because a string is expected this time and the marker is nothing that could be
  // freed.
  changed = nullptr;
  EXPECT_EQ(obj->GetChangedData(&changed), S_OK);
  EXPECT_NE(DecodeUtf16le(Str(changed)).find("eicar.com was infected with a virus"), std::string::npos);
  SysFreeString(changed);
  BSTR updated = nullptr;
  EXPECT_EQ(obj->GetUpdatedDataInfo(&updated), S_OK);
  UpdatedDataInfo u;
  LoadDataInfoFromBSTR(updated, u);
  EXPECT_TRUE(u.IsPresent<udpViruses>());
  SysFreeString(updated);
  EXPECT_EQ(obj->GetResultInfo(nullptr), E_POINTER);

  // Ids: the same twice, another for another object.
  ULONGLONG id1 = 0, id2 = 0, other = 0;
  EXPECT_EQ(obj->GetObjectID(&id1), S_OK);
  EXPECT_EQ(obj->GetObjectID(&id2), S_OK);
  EXPECT_EQ(id1, id2);
  ComPtr<IVXLProceededObject> second;
  ASSERT_EQ(svc->CreateProceededObjectFromBuff(data.b, info.b, detail.b, second.Put()), S_OK);
  EXPECT_EQ(second->GetObjectID(&other), S_OK);
  EXPECT_NE(id1, other);

  // A broken object: made all the same, its stages fail, its getters answer.
  Bstr bad(Bytes("\x05"));
  ComPtr<IVXLProceededObject> broken;
  ASSERT_EQ(svc->CreateProceededObjectFromBuff(data.b, bad.b, detail.b, broken.Put()), S_OK);
  EXPECT_EQ(broken->DoScan(), E_FAIL);
  EXPECT_EQ(broken->DoAction(), E_FAIL);
  EXPECT_EQ(broken->GetExecutedScanning(&executed), S_OK);
  EXPECT_EQ(executed, 0u);
}

TEST_F(Objects, ProceedObjectSyncScanOnlyAndErrorCallbacks) {
  ComPtr<IVXLScanService> svc = NewService();
  Bstr info(Record(Info(1, 8)));
  Bstr detail(Record(Details()));
  Bstr data(Bytes(Eicar()));
  Bstr bad(Bytes("\x05"));
  struct Case {
    const char* name;
    bool broken;
    // Any value other than zero means scan only, unlike the flag of CheckURL, where 1 does not
    // count as true.
    VARIANT_BOOL scanOnly;
    HRESULT answer;
    HRESULT result;
    std::vector<std::string> calls;
    // Whether a replacement body exists afterwards. The scan-only rows expect none although the
    // data is infected, as the body comes from the action stage.
    bool changed;
  };
  const std::string fail = "error " + std::to_string(E_FAIL);
  // In the fourth row the scan fails, the client answers S_OK, the action fails too, the client
  // answers S_OK again, and completion is reported with S_OK as the result. In the last row the
  // first answer is E_UNEXPECTED, so neither the action nor the completion follows.
  const Case cases[] = {
      {"full run", false, VARIANT_FALSE, S_OK, S_OK, {"complete"}, true},
      {"scan only", false, VARIANT_TRUE, S_OK, S_OK, {"complete"}, false},
      {"1 is scan only", false, 1, S_OK, S_OK, {"complete"}, false},
      {"error callback goes on", true, VARIANT_FALSE, S_OK, S_OK, {fail, fail, "complete"}, false},
      {"error callback stops", true, VARIANT_FALSE, E_UNEXPECTED, E_UNEXPECTED, {fail}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<IVXLProceededObject> obj;
    ASSERT_EQ(svc->CreateProceededObjectFromBuff(data.b, c.broken ? bad.b : info.b, detail.b, obj.Put()), S_OK);
    // The test keeps a reference of its own, so the recorded calls can still be read after the run
    // has ended.
    auto* client = vxl::com::ComObject<Client>::Create();
    client->errorAnswer = c.answer;
    EXPECT_EQ(svc->ProceedObjectSync(obj.Get(), client, c.scanOnly), c.result);
    EXPECT_EQ(client->calls, c.calls);
    BSTR changed = nullptr;
    EXPECT_EQ(obj->GetChangedData(&changed), S_OK);
    EXPECT_EQ(changed != nullptr, c.changed);
    SysFreeString(changed);
    client->Release();
  }
  EXPECT_EQ(svc->ProceedObjectSync(nullptr, nullptr, 0), E_POINTER);
}

TEST_F(Objects, VolumeOfAProceededObjectInWholeKilobytes) {
  ComPtr<IVXLScanService> svc = NewService();
  const std::string path = kApp + "Application Statistics/Variables/ExecutionLoading_MaxForLastMin";
  Bstr info(Record(Info(1, 8)));
  Bstr detail(Record(Details()));
  // Kilobytes are rounded down per object: 1023 / 1024 gives 0 and 3072 / 1024 gives 3, so the
  // statistic is expected to reach exactly 3. The objects of the earlier tests stay below 1024
  // bytes and add nothing.
  for (std::size_t size : {std::size_t(1023), std::size_t(1024 * 3)}) {
    Bstr data(Bytes(std::string(size, 'x')));
    ComPtr<IVXLProceededObject> obj;
    ASSERT_EQ(svc->CreateProceededObjectFromBuff(data.b, info.b, detail.b, obj.Put()), S_OK);
    EXPECT_EQ(obj->DoScan(), S_OK);
  }
  // The figure reaches the store some time after the scan, so it is polled and not read once.
  EXPECT_TRUE(testkit::WaitFor([&] { return world_->store_.Number(path) == 3; }, std::chrono::seconds(20)))
      << world_->store_.Number(path);
}

}  // namespace

namespace {

// One proceeded object driven from several threads at once, as a caller may
// use it while its queued run drives it: the methods take turns, so every
// result read is a whole record.
TEST_F(Objects, ProceededObjectUsedFromSeveralThreadsAtOnce) {
  ComPtr<IVXLScanService> svc = NewService();
  Bstr info(Record(Info(1, 8)));
  Bstr detail(Record(Details()));
  Bstr data(Bytes(Eicar()));
  ComPtr<IVXLProceededObject> obj;
  ASSERT_EQ(svc->CreateProceededObjectFromBuff(data.b, info.b, detail.b, obj.Put()), S_OK);
  // The workers only count failures, and the one check is made after they have been joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Six threads share three roles, two threads each: 0 and 3 scan, 1 and 4 act, 2 and 5
        // read. Nothing orders them, so an action may come before the first scan and must still
        // succeed.
        if (t % 3 == 0) {
          if (obj->DoScan() != S_OK) ++bad;
        } else if (t % 3 == 1) {
          if (obj->DoAction() != S_OK) ++bad;
        } else {
          BSTR r = nullptr;
          if (obj->GetResultInfo(&r) != S_OK) ++bad;
          // Loading throws on a malformed record, and an exception that left the thread function
          // would end the whole process; here it counts as one failure.
          try {
            ProceedResultInfo record;
            LoadDataInfoFromBSTR(r, record);
          } catch (...) {
            ++bad;
          }
          SysFreeString(r);
          // Must start as null: while no action has run the getter leaves it alone, and freeing
          // null does nothing.
          BSTR changed = nullptr;
          obj->GetChangedData(&changed);
          SysFreeString(changed);
        }
      }
    });
  }
  // Joining comes first because the threads use the object, the counter and the loop's
  // surroundings by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
