// The web filter in process: its exports and handlers over a scripted firewall context, a
// scripted scanning service and the real configuration store.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/activation.h"
#include "com/object.h"
#include "fake_context.h"
#include "records/data_info.h"
#include "registry/registry.h"
#include "scanner.h"
#include "settings.h"
#include "state_cache.h"
#include "support/singleton.h"
#include "testkit/alone.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "webgate.h"
#include "web/block_page.h"
#include "webgate_utils.h"
#include "win/utf8.h"

extern "C" {
BOOL GetFilterVersion(PHTTP_FILTER_VERSION pVer);
BOOL GetWPXFilterVersion(PHTTP_FILTER_VERSION pVer);
DWORD HttpFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType, LPVOID pvNotification);
DWORD HttpWPXFilterProc(PHTTP_FILTER_CONTEXT pfc, DWORD notificationType, LPVOID pvNotification);
BOOL TerminateFilter(DWORD dwFlags);
}

namespace {

const char kEicarMark[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";

// The scanning service as a script: the URL action by URL, infected when a body holds the
// mark; every call and its records kept.
class ScriptedScan : public vxl::com::DualImpl<IVXLScanService> {
 public:
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == vxl::com::IidOf<IVXLScanService>())
      return static_cast<IVXLScanService*>(this);
    return nullptr;
  }
  STDMETHODIMP CheckURL(BSTR url, VARIANT_BOOL unicode, BSTR remote, BSTR client, BSTR server, UINT* action) override {
    std::lock_guard<std::mutex> lk(mu);
    ++url_calls;
    last_url.assign(reinterpret_cast<const char*>(url), SysStringByteLen(url));
    last_unicode = unicode;
    last_remote = SysStringLen(remote);
    last_client = vxl::ToUtf8(std::u16string(client, SysStringLen(client)));
    last_server = vxl::ToUtf8(std::u16string(server, SysStringLen(server)));
    *action = last_url.find("blocked") != std::string::npos   ? 5
              : last_url.find("trusted") != std::string::npos ? 6
                                                              : 2;
    return S_OK;
  }
  STDMETHODIMP ProceedDataInBuff(BSTR data, BSTR* changed, BSTR scan, BSTR detail, UINT* executed, BSTR* result,
                                 BSTR* updated) override {
    std::lock_guard<std::mutex> lk(mu);
    const std::string body(reinterpret_cast<const char*>(data), SysStringByteLen(data));
    VXLCORE::LoadDataInfoFromBSTR(scan, last_scan);
    VXLCORE::LoadDataInfoFromBSTR(detail, last_detail);
    VXLCORE::ProceedResultInfo r;
    VXLCORE::UpdatedDataInfo u;
    const std::uint32_t mask = static_cast<std::uint32_t>(last_scan.GetValue<VXLCORE::sdpDataScanningType>());
    if (mask & VXLCORE::dstRememberedFinding) {
      // A remembered finding acted on again: nothing scanned.
      ++replays;
      last_finding = last_scan.IsPresent<VXLCORE::sdpRememberedFinding>()
                         ? last_scan.GetValue<VXLCORE::sdpRememberedFinding>()
                         : std::u16string();
      r.SetValue<VXLCORE::prpVirusResult>(QVN::Infected);
      *executed = mask;
    } else if (last_scan.GetValue<VXLCORE::sdpDataType>() == VXLCORE::dtvUrl) {
      // A URL check whose block does not apply: a blocked URL is let on, as the service does.
      ++url_calls;
      last_url = body;
      last_client = vxl::ToUtf8(last_scan.GetValue<VXLCORE::sdpDataDestination>());
      last_server = vxl::ToUtf8(last_scan.GetValue<VXLCORE::sdpDataSource>());
      const bool trusted = body.find("trusted") != std::string::npos;
      const bool blocked = body.find("blocked") != std::string::npos;
      r.SetValue<VXLCORE::prpUrlResult>(QVN::Clean);
      r.SetValue<VXLCORE::prpUrlAction>(trusted                                   ? QVN::Trust
                                        : blocked && !(mask & VXLCORE::dstUrlTrustOnly) ? QVN::Block
                                                                                        : QVN::Skip);
      *executed = VXLCORE::dstUrlCheck;
    } else {
      ++body_calls;
      const bool infected = body.find(kEicarMark) != std::string::npos;
      r.SetValue<VXLCORE::prpFilterResult>(QVN::Clean);
      r.SetValue<VXLCORE::prpVirusResult>(infected ? QVN::Infected : QVN::Clean);
      if (infected) u.SetValue<VXLCORE::udpFinding>(kFinding);
      *executed = 10;
    }
    *result = VXLCORE::SaveDataInfoToBSTR(r);
    *changed = SysAllocStringByteLen("changed", 7);  // never sent on
    *updated = VXLCORE::SaveDataInfoToBSTR(u);
    return S_OK;
  }
  STDMETHODIMP ProceedDataInFile(BSTR, BSTR*, BSTR, BSTR, UINT*, BSTR*, BSTR*) override { return E_NOTIMPL; }
  STDMETHODIMP CreateProceededObjectFromBuff(BSTR, BSTR, BSTR, IVXLProceededObject**) override { return E_NOTIMPL; }
  STDMETHODIMP CreateProceededObjectFromFile(BSTR, BSTR, BSTR, IVXLProceededObject**) override { return E_NOTIMPL; }
  STDMETHODIMP ProceedObjectSync(IVXLProceededObject*, IVXLProceedAsyncClient*, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP ProceedObjectAsync(IVXLProceededObject*, IVXLProceedAsyncClient*, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }

  std::mutex mu;  // the connections' threads call at once
  static constexpr const char16_t* kFinding = u"8;1;1;0;EICAR-Test-File";
  std::atomic<int> url_calls{0}, body_calls{0}, replays{0};
  std::u16string last_finding;
  std::string last_url, last_client, last_server;
  VARIANT_BOOL last_unicode = 7;
  UINT last_remote = 99;
  VXLCORE::ScanDataInfo last_scan;
  VXLCORE::DetailDataInfo last_detail;
};

const std::string kApp = "/webgate_1.0/Application Settings/";

std::string Response(const std::string& status, const std::string& body, const std::string& extra = std::string()) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

class WebgateFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("VXL_WEBGATE_TICK_MS", "100", 1);
    root_ = new testkit::TempRoot();
    store_ = new testkit::Store(*root_);
    // The store that is down is this fixture's, never one that runs on the default port.
    store_->Join();
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    webgate::SetModulePathForTests(path.substr(0, path.rfind('/')) + "/libwebgate.so");
    service_ = vxl::com::ComObject<ScriptedScan>::Create();
    service_->AddRef();
    webgate::SetScanServiceOverride(service_);
  }
  static void TearDownTestSuite() {
    TerminateFilter(0);
    webgate::SetScanServiceOverride(nullptr);
    delete store_;
    delete root_;
  }

  // The suite's store, started by the first test that needs it; each test's own
  // console connects to it and sets the settings every test starts from.
  void StartStore() {
    if (!store_->Running()) {
      ASSERT_TRUE(store_->Start()) << store_->Output();
      store_->Join();
    }
    ASSERT_TRUE(console_.Connect(*store_)) << store_->Output();
    // The scanning service's settings, which the filter follows from its connection on.
    console_.CreateGroups("/VexlorScanSrv_1.0/Application Settings/Profiles/Default/UrlFilter");
    Set(false, false, false, 600);
  }
  void Set(bool passCached, bool passUnchecked, bool enforce, std::uint32_t period) {
    ASSERT_EQ(console_.SetBoolean(kApp + "PassCached", passCached), 0u);
    ASSERT_EQ(console_.SetBoolean(kApp + "PassUnchecked", passUnchecked), 0u);
    ASSERT_EQ(console_.SetBoolean(kApp + "EnforceModeOn", enforce), 0u);
    ASSERT_EQ(console_.SetUInt32(kApp + "ResetCachePeriodInSec", period), 0u);
    // The filter reads through the bus: wait until it sees the values.
    if (Webgate().State() != 1) return;
    for (int i = 0; i < 200; ++i) {
      try {
        auto& st = webgate::Settings();
        if (st.PassCached() == passCached && st.PassUnchecked() == passUnchecked && st.EnforceModeOn() == enforce &&
            st.ResetCachePeriodInSec() == period)
          return;
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FAIL() << "the settings did not reach the filter";
  }
  // Connects the filter (the store must be up): events until one is handled.
  void Connect() {
    StartStore();
    FakeConnection c;
    for (int i = 0; i < 60 && Webgate().State() != 1; ++i) {
      HttpWPXFilterProc(&c.pfc, SF_NOTIFY_FIREWALL, nullptr);
      if (Webgate().State() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(Webgate().State(), 1);
  }

  static DWORD Wpx(FakeConnection& c, DWORD type) { return HttpWPXFilterProc(&c.pfc, type, nullptr); }
  static DWORD Piece(FakeConnection& c, std::string data, DWORD* left = nullptr) {
    HTTP_FILTER_RAW_DATA raw{&data[0], static_cast<DWORD>(data.size()), static_cast<DWORD>(data.size()), 0};
    const DWORD r = HttpFilterProc(&c.pfc, SF_NOTIFY_SEND_RAW_DATA, &raw);
    if (left) *left = raw.cbInData;
    return r;
  }
  static DWORD Eof(FakeConnection& c) { return HttpFilterProc(&c.pfc, SF_NOTIFY_END_OF_REQUEST, nullptr); }
  static void End(FakeConnection& c) { HttpFilterProc(&c.pfc, SF_NOTIFY_END_OF_NET_SESSION, nullptr); }

  // One GET through the whole exchange: request, forward, the response in one piece, its end.
  struct Outcome {
    DWORD request, piece, eof;
    DWORD left;
    std::string client;
  };
  Outcome Exchange(FakeConnection& c, const std::string& url, const std::string& response,
                   const std::string& client = "127.0.0.1", const std::string& method = "GET") {
    Outcome o{};
    c.Request(method, url, client);
    o.request = Wpx(c, WPX_NOTIFY_REQUEST);
    o.piece = o.eof = 0;
    o.left = 0xFFFFFFFF;
    if (o.request != SF_STATUS_REQ_NEXT_NOTIFICATION || (c.disabled & SF_NOTIFY_SEND_RAW_DATA)) return o;
    Wpx(c, WPX_NOTIFY_WEB_REQUEST);
    o.piece = Piece(c, response, &o.left);
    if (o.piece == SF_STATUS_REQ_NEXT_NOTIFICATION && !(c.disabled & SF_NOTIFY_END_OF_REQUEST)) o.eof = Eof(c);
    o.client = c.written;
    return o;
  }

  static testkit::TempRoot* root_;
  static testkit::Store* store_;
  static ScriptedScan* service_;
  testkit::StoreConsole console_;
};

testkit::TempRoot* WebgateFilter::root_ = nullptr;
testkit::Store* WebgateFilter::store_ = nullptr;
ScriptedScan* WebgateFilter::service_ = nullptr;

TEST(WebgateVersion, FlagsAndNullPointer) {
  HTTP_FILTER_VERSION v;
  std::memset(&v, 0x5A, sizeof v);
  ASSERT_TRUE(GetFilterVersion(&v));
  EXPECT_EQ(v.dwFilterVersion, 0x00070005u);
  EXPECT_EQ(v.dwFlags, 0x00100582u);
  EXPECT_EQ(static_cast<unsigned char>(v.lpszFilterDesc[0]), 0x5Au);
  ASSERT_TRUE(GetWPXFilterVersion(&v));
  EXPECT_EQ(v.dwFilterVersion, 0x00080000u);
  EXPECT_EQ(v.dwFlags, 0x00104202u);
  EXPECT_FALSE(GetFilterVersion(nullptr));
  EXPECT_FALSE(GetWPXFilterVersion(nullptr));
}

// The bus library is taken from the store's install folder, where an installation
// puts it, before the filters' own folder, which has none.
TEST(WebgateInstallDir, TheFirstRecordedFolderWithTheBusLibrary) {
  testkit::TempRoot root;
  const std::string store = root.path() + "/store", filters = root.path() + "/filters";
  ASSERT_EQ(::mkdir(store.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(filters.c_str(), 0755), 0);
  const std::u16string kStore = u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings";
  const std::u16string kFilters = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, kFilters, u"Installdir", vxl::FromUtf8(filters)));
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, kStore, u"Installdir", vxl::FromUtf8(store)));
  const std::u16string own = CVxlWebgate::InstallDir();
  EXPECT_NE(own, vxl::FromUtf8(store));  // neither holds the library yet
  EXPECT_NE(own, vxl::FromUtf8(filters));
  ASSERT_TRUE(testkit::WriteFile(filters + "/libmsgbus.so", "x"));
  EXPECT_EQ(CVxlWebgate::InstallDir(), vxl::FromUtf8(filters));
  ASSERT_TRUE(testkit::WriteFile(store + "/libmsgbus.so", "x"));
  EXPECT_EQ(CVxlWebgate::InstallDir(), vxl::FromUtf8(store));
}

TEST(WebgateUtils, BlockPageAndServerVariables) {
  const std::string n = utils::make_block_notification(utils::ReasonText(Infected));
  EXPECT_EQ(std::string(utils::ReasonText(Infected)).size(), 124u);
  EXPECT_EQ(n.compare(0, 20, "Content-Length: 681\r"), 0) << n.substr(0, 40);
  EXPECT_EQ(n.size() - n.find("\r\n\r\n") - 4, 681u);

  FakeConnection c;
  c.vars["LONG"] = std::string(5000, 'x');
  c.vars["EMPTY"] = "";
  std::string out;
  EXPECT_TRUE(utils::get_server_variable(&c.pfc, "LONG", out));
  EXPECT_EQ(out.size(), 5000u);
  EXPECT_FALSE(utils::get_server_variable(&c.pfc, "EMPTY", out));
  EXPECT_FALSE(utils::get_server_variable(&c.pfc, "UNKNOWN", out));
  struct {
    const char* value;
    bool first;
  } arr[] = {{"1", false}, {"0", true}, {nullptr, true}};
  for (auto& a : arr) {
    if (a.value)
      c.vars["IS_INTRA_ARRAY_TRAFFIC"] = a.value;
    else
      c.vars.erase("IS_INTRA_ARRAY_TRAFFIC");
    EXPECT_EQ(utils::is_first_in_arr(&c.pfc), a.first) << (a.value ? a.value : "undefined");
  }
  c.vars["IS_INTRA_ARRAY_TRAFFIC"] = "10";
  EXPECT_FALSE(utils::is_first_in_arr(&c.pfc));
  utils::RequestInfo ri;
  for (const char* bad : {"//", "\\", "/", "\\\\"}) {
    c.vars["URL"] = bad;
    EXPECT_FALSE(utils::get_url(&c.pfc, ri)) << bad;
  }
  c.vars["URL"] = "/index.html";
  EXPECT_TRUE(utils::get_url(&c.pfc, ri));
  c.vars["LOGON_USER"] = "CORP\\alice";
  EXPECT_EQ(utils::get_user_name(&c.pfc, ri), "alice");
  c.vars["LOGON_USER"] = "alice\\";
  EXPECT_EQ(utils::get_user_name(&c.pfc, ri), "alice\\");
  EXPECT_EQ(webgate::HresultOfError(10054), -2147014842L);
  EXPECT_EQ(webgate::HresultOfError(5), -2147024891L);
}

TEST(WebgateCache, StatesCapAndReset) {
  utils::CStateCache cache;
  EXPECT_EQ(cache.get_state("u", "c"), Unchecked);
  cache.set_state("u", "c", Clear);
  cache.set_state("u", "c", Clear);
  EXPECT_EQ(cache.Size(), 1u);
  cache.set_state("u", "c", Infected);
  EXPECT_EQ(cache.get_state("u", "c"), Infected);
  EXPECT_EQ(cache.get_state("u", "d"), Unchecked);
  cache.SetMaxEntries(3);
  cache.set_state("u", "d", Clear);
  cache.set_state("v", "c", Clear);
  EXPECT_EQ(cache.Size(), 3u);
  cache.set_state("w", "c", Clear);  // full: emptied first
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.get_state("u", "c"), Unchecked);
  EXPECT_EQ(cache.get_state("w", "c"), Clear);
}

// In a process of its own: the filter has not connected before.
TEST_F(WebgateFilter, StoreDownCouldNotCheckThenConnects) {
  if (!testkit::RunsAlone()) return;
  FakeConnection c;
  // A GET it would check cannot be checked: the "could not check" reply, never a pass.
  c.Request("GET", "http://origin.test/a.html");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(c.written, http::BlockReply(http::kReasonInternal));
  EXPECT_EQ(c.wpx_disabled, 0x4200u);
  EXPECT_EQ(service_->url_calls.load(), 0);
  // So does any other method whose answer would be checked.
  c.Request("POST", "http://origin.test/form");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(c.written, http::BlockReply(http::kReasonInternal));
  // A tunnel passes, as it does when connected.
  c.Request("CONNECT", "origin.test:443");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(c.disabled, 0u);
  Connect();
  EXPECT_EQ(Wpx(c, 0x100000), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(Wpx(c, 0x12345), SF_STATUS_REQ_ERROR);
  EXPECT_EQ(HttpFilterProc(&c.pfc, 0x12345, nullptr), SF_STATUS_REQ_ERROR);
  EXPECT_EQ(HttpWPXFilterProc(nullptr, WPX_NOTIFY_REQUEST, nullptr), SF_STATUS_REQ_ERROR);
}

TEST_F(WebgateFilter, DecisionTable) {
  Connect();
  const std::string clean(3000, 'c');
  const std::string infected = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + kEicarMark + "!$H+H*";
  struct Row {
    const char* name;
    bool passCached, passUnchecked;
    std::string url;
    std::string response;
    DWORD request, piece, eof;
    bool clientHasResponse;  // what the client got is the response byte for byte
    const char* blockReason;  // a block page (status text or engine reply) with this reason
    std::int32_t cached;
  } rows[] = {
      {"URL trusted: passes unscanned", false, false, "http://origin.test/trusted/a", "", SF_STATUS_REQ_NEXT_NOTIFICATION,
       0, 0, false, nullptr, Trusted},
      {"URL blocked: policy page", false, false, "http://origin.test/blocked/a", "", SF_STATUS_REQ_FINISHED, 0, 0, false,
       http::kReasonPolicy, Filtered},
      {"clean body passes and is not remembered", false, false, "http://origin.test/clean", Response("200 OK", clean),
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, true, nullptr,
       Unchecked},
      {"infected body: engine's block reply", false, false, "http://origin.test/eicar", Response("200 OK", infected),
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_FINISHED, 0, false, http::kReasonThreat, Infected},
      // The filter took the request's Range out: a 206 is a slice nobody asked for.
      {"206 holding a threat: could not be checked", false, false, "http://origin.test/range",
       Response("206 Partial Content", infected, "Content-Range: bytes 0-67/100\r\n"), SF_STATUS_REQ_NEXT_NOTIFICATION,
       SF_STATUS_REQ_FINISHED, 0, false, http::kReasonCorrupted, Unchecked},
      {"clean 206: could not be checked", false, false, "http://origin.test/range2",
       Response("206 Partial Content", clean, "Content-Range: bytes 0-2999/9000\r\n"), SF_STATUS_REQ_NEXT_NOTIFICATION,
       SF_STATUS_REQ_FINISHED, 0, false, http::kReasonCorrupted, Unchecked},
      {"206 holding a threat, PassUnchecked true: scanned, engine's block reply", false, true,
       "http://origin.test/range3", Response("206 Partial Content", infected, "Content-Range: bytes 0-67/100\r\n"),
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_FINISHED, 0, false, http::kReasonThreat, Infected},
      {"clean 206, PassUnchecked true: scanned, passes, not cached as clear", false, true, "http://origin.test/range4",
       Response("206 Partial Content", clean, "Content-Range: bytes 0-2999/9000\r\n"), SF_STATUS_REQ_NEXT_NOTIFICATION,
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, true, nullptr, Unchecked},
      {"from the firewall's cache with PassCached: not remembered", true, false, "http://origin.test/cached",
       Response("200 OK", infected), SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, 0, false, nullptr,
       Unchecked},
      {"unknown content coding: could not be checked, not remembered", false, false, "http://origin.test/coded",
       Response("200 OK", clean, "Content-Encoding: snappy\r\n"), SF_STATUS_REQ_NEXT_NOTIFICATION,
       SF_STATUS_REQ_FINISHED, 0, false, http::kReasonCorrupted, Unchecked},
      {"unknown content coding, PassUnchecked true: scanned as it is, passes", false, true, "http://origin.test/coded2",
       Response("200 OK", clean, "Content-Encoding: snappy\r\n"), SF_STATUS_REQ_NEXT_NOTIFICATION,
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, true, nullptr, Unchecked},
      {"not HTTP, PassUnchecked false: fails", false, false, "http://origin.test/nothttp", "SSH-2.0-x\r\n\r\nxxxxxxxx",
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_ERROR, 0, false, nullptr, Unchecked},
      {"not HTTP, PassUnchecked true: the piece passes once", false, true, "http://origin.test/nothttp2",
       "SSH-2.0-x\r\n\r\nxxxxxxxx", SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, 0, false, nullptr,
       Unchecked},
      {"407 with Proxy-Authenticate passes unchanged", false, false, "http://origin.test/auth",
       "HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Basic\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       SF_STATUS_REQ_NEXT_NOTIFICATION, SF_STATUS_REQ_NEXT_NOTIFICATION, 0, false, nullptr, Unchecked},
      {"Proxy-Authenticate in a failing 200 does not pass", false, false, "http://origin.test/auth2",
       "HTTP/1.1 200 OK\r\nProxy-Authenticate: Basic\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", SF_STATUS_REQ_NEXT_NOTIFICATION,
       SF_STATUS_REQ_ERROR, 0, false, nullptr, Unchecked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Set(row.passCached, row.passUnchecked, false, 600);
    FakeConnection c;
    c.Request("GET", row.url);
    ASSERT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), row.request);
    if (row.request == SF_STATUS_REQ_FINISHED || (c.disabled & SF_NOTIFY_SEND_RAW_DATA)) {
      if (row.blockReason) {
        EXPECT_EQ(c.status, std::string("403 Forbidden.") + row.blockReason);
        EXPECT_NE(c.headers.find(row.blockReason), std::string::npos);
      }
    } else {
      const bool passCachedRow = row.passCached;
      if (!passCachedRow) { EXPECT_EQ(Wpx(c, WPX_NOTIFY_WEB_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION); }
      DWORD left = 0;
      EXPECT_EQ(Piece(c, row.response, &left), row.piece);
      if (row.piece == SF_STATUS_REQ_NEXT_NOTIFICATION && !(c.disabled & SF_NOTIFY_END_OF_REQUEST)) {
        EXPECT_EQ(Eof(c), row.eof);
      }
      if (row.clientHasResponse) { EXPECT_EQ(c.written, row.response); }
      if (row.blockReason) {
        EXPECT_EQ(c.written.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << c.written.substr(0, 60);
        EXPECT_NE(c.written.find(row.blockReason), std::string::npos);
      }
      if (!row.clientHasResponse && !row.blockReason && row.piece == SF_STATUS_REQ_NEXT_NOTIFICATION) {
        // Passed by its byte count alone: the piece goes on once.
        EXPECT_EQ(left, row.response.size());
        EXPECT_TRUE(c.written.empty());
      }
    }
    EXPECT_EQ(tvk::singleton<utils::CStateCache>::instance().get_state(row.url, "127.0.0.1"), row.cached);
    End(c);
  }
  // The cache decides the next GET only on a finding: an infected URL's page comes with
  // the status text and the reason, without a URL check or a scan, and the scanning service
  // acts on the remembered finding again (its incident and counts), named as the scan was.
  // A URL that passed clean is checked again and its next answer scanned: the one that now
  // carries a threat is blocked.
  Set(false, false, false, 600);
  FakeConnection c;
  int calls = service_->url_calls.load(), scans = service_->body_calls.load();
  const int replays = service_->replays.load();
  c.Request("GET", "http://origin.test/eicar");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(c.status, std::string("403 Forbidden.") + http::kReasonThreat);
  EXPECT_EQ(c.headers.compare(0, 20, "Content-Length: 681\r"), 0);
  EXPECT_EQ(service_->url_calls.load(), calls);
  EXPECT_EQ(service_->body_calls.load(), scans);
  EXPECT_EQ(service_->replays.load(), replays + 1);
  {
    std::lock_guard<std::mutex> lk(service_->mu);
    EXPECT_EQ(vxl::ToUtf8(service_->last_finding), vxl::ToUtf8(ScriptedScan::kFinding));
    EXPECT_EQ(vxl::ToUtf8(service_->last_scan.GetValue<VXLCORE::sdpDataSource>()), "origin.test");
    EXPECT_EQ(vxl::ToUtf8(service_->last_scan.GetValue<VXLCORE::sdpDataDestination>()), "127.0.0.1");
    EXPECT_EQ(vxl::ToUtf8(service_->last_detail.GetValue<VXLCORE::ddpFileName>()), "eicar");
  }
  calls = service_->url_calls.load();
  scans = service_->body_calls.load();
  c.ClearOutput();
  Outcome again = Exchange(c, "http://origin.test/clean", Response("200 OK", infected));
  EXPECT_EQ(again.request, SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(again.piece, SF_STATUS_REQ_FINISHED);
  EXPECT_NE(again.client.find(http::kReasonThreat), std::string::npos) << again.client.substr(0, 100);
  EXPECT_EQ(service_->url_calls.load(), calls + 1);
  EXPECT_EQ(service_->body_calls.load(), scans + 1);
  EXPECT_EQ(tvk::singleton<utils::CStateCache>::instance().get_state("http://origin.test/clean", "127.0.0.1"), Infected);
  End(c);
}

TEST_F(WebgateFilter, ScanRecordsAndUrlBytes) {
  Connect();
  Set(false, false, false, 600);
  FakeConnection c;
  c.vars["LOGON_USER"] = "CORP\\bob";
  const std::string url = "http://origin.test/r\xC3\xA9sum\xE9.bin";
  Outcome o = Exchange(c, url, Response("200 OK", std::string(100, 'z')), "127.0.0.9");
  EXPECT_EQ(o.eof, SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(service_->last_url, url);
  EXPECT_EQ(service_->last_unicode, VARIANT_FALSE);
  EXPECT_EQ(service_->last_remote, 0u);
  EXPECT_EQ(service_->last_client, "127.0.0.9;bob");
  EXPECT_EQ(service_->last_server, "origin.test");
  const auto& s = service_->last_scan;
  EXPECT_EQ(s.GetValue<VXLCORE::sdpDataType>(), VXLCORE::dtvFile);
  EXPECT_EQ(s.GetValue<VXLCORE::sdpDataSource>(), u"origin.test");
  EXPECT_EQ(s.GetValue<VXLCORE::sdpDataDestination>(), u"127.0.0.9;bob");
  EXPECT_EQ(s.GetValue<VXLCORE::sdpTransProtocolName>(), u"HTTP");
  EXPECT_EQ(static_cast<int>(s.GetValue<VXLCORE::sdpDataScanningType>()), 26);
  EXPECT_EQ(service_->last_detail.GetValue<VXLCORE::ddpFileSize>(), 100u);
  EXPECT_EQ(service_->last_detail.GetPresence(), 6u);
  EXPECT_EQ(o.client, Response("200 OK", std::string(100, 'z')));  // changed data is not used
  End(c);
}

TEST_F(WebgateFilter, AbortAndFailures) {
  Connect();
  Set(false, false, false, 600);
  // (the service's own failures, E_ABORT and E_FAIL, are played by the scripted scanning
  // service through fwhost: webgate_proxy_test)
  FakeConnection c;
  Outcome o = Exchange(c, "http://origin.test/after", Response("200 OK", std::string(50, 'c')));
  EXPECT_EQ(o.client, Response("200 OK", std::string(50, 'c')));
  // A GET announcing a body ends at its head: the response is not held for good.
  c.Request("GET", "http://origin.test/with-body", "127.0.0.1", "Content-Length: 10\r\n");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  Wpx(c, WPX_NOTIFY_WEB_REQUEST);
  EXPECT_EQ(Piece(c, Response("200 OK", std::string(40, 'd'))), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(Eof(c), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(c.written, Response("200 OK", std::string(40, 'd')));
  // Earlier pieces held back, then a failure: the connection is reset.
  Set(false, true, false, 600);
  c.Request("GET", "http://origin.test/gap");
  Wpx(c, WPX_NOTIFY_REQUEST);
  Wpx(c, WPX_NOTIFY_WEB_REQUEST);
  EXPECT_EQ(Piece(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(Piece(c, "zz-not-a-chunk\r\n"), SF_STATUS_REQ_ERROR);
  // A client gone mid-response: logged, nothing fails.
  c.write_error = 10054;
  Outcome g = Exchange(c, "http://origin.test/gone", Response("200 OK", std::string(50, 'e')));
  EXPECT_EQ(g.eof, SF_STATUS_REQ_NEXT_NOTIFICATION);
  c.write_error = 0;
  End(c);
}

TEST_F(WebgateFilter, EnforceModeAndOtherRequests) {
  Connect();
  Set(false, false, true, 600);
  FakeConnection c;
  c.Request("POST", "http://origin.test/blocked/form");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_FINISHED);
  EXPECT_TRUE(c.status.empty());  // no page
  EXPECT_EQ(service_->last_server, "HTTPS through Web Proxy");
  c.Request("POST", "http://origin.test/form");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(c.disabled, 0u);  // its answer is checked
  c.Request("GET", "http://origin.test/blocked/intra");
  c.vars["IS_INTRA_ARRAY_TRAFFIC"] = "1";
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_FINISHED);
  EXPECT_TRUE(c.status.empty());
  Set(false, false, false, 600);
  c.Request("POST", "http://origin.test/blocked/form");
  c.vars.erase("IS_INTRA_ARRAY_TRAFFIC");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  End(c);
}

// The answer to every method is checked, not only a GET's; a URL block applies to the
// others only in enforce mode, and no cache entry is read or written for them. A tunnel
// passes unscanned.
TEST_F(WebgateFilter, EveryMethodsAnswerIsChecked) {
  Connect();
  Set(false, false, false, 600);
  const std::string infected = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + kEicarMark + "!$H+H*";
  const std::string clean(500, 'm');
  const struct {
    const char* method;
    std::string url, response;
    bool blocked, scanned;
  } rows[] = {
      {"OPTIONS", "http://origin.test/m/options", Response("200 OK", infected), true, true},
      {"DELETE", "http://origin.test/m/delete", Response("200 OK", infected), true, true},
      {"PROPFIND", "http://origin.test/m/propfind", Response("207 Multi-Status", infected), true, true},
      {"POST", "http://origin.test/m/post", Response("200 OK", infected), true, true},
      {"PUT", "http://origin.test/m/put", Response("201 Created", infected), true, true},
      {"PATCH", "http://origin.test/m/patch", Response("200 OK", infected), true, true},
      {"POST", "http://origin.test/blocked/m/post", Response("200 OK", clean), false, true},
      {"POST", "http://origin.test/blocked/m/post2", Response("200 OK", infected), true, true},
      {"HEAD", "http://origin.test/m/head", "HTTP/1.1 200 OK\r\nContent-Length: 68\r\n\r\n", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.url);
    FakeConnection c;
    const int scans = service_->body_calls.load();
    Outcome o = Exchange(c, row.url, row.response, "127.0.0.1", row.method);
    EXPECT_EQ(o.request, SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(o.piece == SF_STATUS_REQ_FINISHED, row.blocked);
    if (row.blocked) {
      EXPECT_NE(o.client.find(http::kReasonThreat), std::string::npos) << o.client.substr(0, 100);
    } else {
      EXPECT_EQ(o.client, row.response);
    }
    EXPECT_EQ(service_->body_calls.load() > scans, row.scanned);
    EXPECT_EQ(tvk::singleton<utils::CStateCache>::instance().get_state(row.url, "127.0.0.1"), Unchecked);
    End(c);
  }
  FakeConnection t;
  t.Request("CONNECT", "origin.test:443");
  EXPECT_EQ(Wpx(t, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(t.disabled & 0x480u, 0x480u);
  EXPECT_EQ(t.pfc.pFilterContext, nullptr);
}

TEST_F(WebgateFilter, CacheResetEverySecondAndTermination) {
  Connect();
  auto& cache = tvk::singleton<utils::CStateCache>::instance();
  cache.set_state("http://origin.test/reset", "127.0.0.1", Clear);
  // The stored period (600 at connect) is read once; the tick here is 100 ms, so a reset
  // comes only after 600 ticks: the entry is still there after a few.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cache.get_state("http://origin.test/reset", "127.0.0.1"), Clear);
  // Listener of period 1 on a fresh cache: emptied each tick.
  Set(false, false, false, 1);
  for (int i = 0; i < 100; ++i) {
    try {
      if (webgate::Settings().ResetCachePeriodInSec() == 1) break;
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  utils::CStateCache quick;
  quick.init();
  quick.set_state("u", "c", Clear);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gone = quick.get_state("u", "c") == Unchecked;
  }
  EXPECT_TRUE(gone);
  quick.free();
  quick.set_state("u", "c", Clear);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(quick.get_state("u", "c"), Clear);
}

// A change of the scanning service's settings (a profile's URL lists here) empties the
// verdict cache within moments: the verdicts were given under the settings before it.
TEST_F(WebgateFilter, ScanningSettingsChangeEmptiesTheCache) {
  Connect();
  auto& cache = tvk::singleton<utils::CStateCache>::instance();
  const std::string url = "http://origin.test/blocked/by-policy";
  const std::string lists = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/UrlFilter/";
  ASSERT_TRUE(testkit::WaitFor([&] {
    cache.set_state(url, "127.0.0.1", Filtered);
    return cache.get_state(url, "127.0.0.1") == Filtered;
  }));
  ASSERT_EQ(console_.SetString(lists + "UrlUserWhiteList", "origin.test"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return cache.get_state(url, "127.0.0.1") == Unchecked; }, std::chrono::seconds(10)));
  // After the quiet ticks (100 ms each here) verdicts are kept again; another change
  // (URL filtering as a whole) empties it again.
  ASSERT_TRUE(testkit::WaitFor([&] {
    cache.set_state(url, "127.0.0.1", Filtered);
    return cache.get_state(url, "127.0.0.1") == Filtered;
  }));
  ASSERT_EQ(console_.SetBoolean("/VexlorScanSrv_1.0/Application Settings/UrlFilteringEnable", false), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return cache.get_state(url, "127.0.0.1") == Unchecked; }, std::chrono::seconds(10)));
  // The suite's store as it was, and the cache past its quiet ticks again, for the cases after
  // this one (a probe URL that no other case asks for).
  ASSERT_EQ(console_.RemoveVariable(lists + "UrlUserWhiteList"), 0u);
  ASSERT_EQ(console_.RemoveVariable("/VexlorScanSrv_1.0/Application Settings/UrlFilteringEnable"), 0u);
  // Both removals empty the cache again: it counts as past its quiet ticks once it has kept
  // a verdict for longer than they last (ten ticks of 100 ms here).
  const std::string probe = "http://origin.test/after-the-settings-change";
  auto keeping = std::chrono::steady_clock::now();
  EXPECT_TRUE(testkit::WaitFor([&] {
    cache.set_state(probe, "127.0.0.1", Filtered);
    const auto now = std::chrono::steady_clock::now();
    if (cache.get_state(probe, "127.0.0.1") != Filtered) keeping = now;
    return now - keeping > std::chrono::milliseconds(1500);
  }, std::chrono::seconds(20)));
}

// Connections on threads of their own at once, as the proxy runs them: shared and own URLs,
// clean and infected, each through the whole exchange; the verdicts land in the cache.
TEST_F(WebgateFilter, ConnectionsInParallel) {
  Connect();
  Set(false, false, false, 600);
  const std::string clean(2000, 'p');
  const std::string infected = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + kEicarMark + "!$H+H*";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      FakeConnection c;
      for (int i = 0; i < 20; ++i) {
        const bool bad = i % 4 == 3;
        const std::string url = "http://origin.test/par/" + std::to_string(bad ? 0 : i % 5) + (bad ? "/eicar" : "") +
                                (i % 2 ? "" : "/own" + std::to_string(t));
        c.ClearOutput();
        Outcome o = Exchange(c, url, Response("200 OK", bad ? infected : clean), "127.0.0." + std::to_string(t % 2 + 1));
        const bool blocked = o.request == SF_STATUS_REQ_FINISHED || o.piece == SF_STATUS_REQ_FINISHED;
        if (blocked != bad) ++wrong;
        if (!bad && o.client != Response("200 OK", clean) && !(c.disabled & SF_NOTIFY_SEND_RAW_DATA)) ++wrong;
      }
      End(c);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto& cache = tvk::singleton<utils::CStateCache>::instance();
  EXPECT_EQ(cache.get_state("http://origin.test/par/0/eicar", "127.0.0.1"), Infected);
  // A body that passed is scanned again the next time: it is never remembered as clear.
  EXPECT_EQ(cache.get_state("http://origin.test/par/1", "127.0.0.2"), Unchecked);
}

// In a process of its own: the filter cannot connect again in a process after this.
TEST_F(WebgateFilter, ZTerminate) {
  if (!testkit::RunsAlone()) return;
  Connect();
  EXPECT_TRUE(TerminateFilter(0));
  EXPECT_EQ(Webgate().State(), 2);
  FakeConnection c;
  c.Request("GET", "http://origin.test/blocked/after");
  EXPECT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(c.disabled, 0u);
  EXPECT_TRUE(TerminateFilter(0));
}

}  // namespace

namespace {
// Without a scanning service (no components host): the checks fail; the body scan's failure
// blocks with the "could not check" page.
TEST_F(WebgateFilter, NoScanningService) {
  Connect();
  Set(false, false, false, 600);
  webgate::SetScanServiceOverride(nullptr);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  FakeConnection c;
  Outcome o = Exchange(c, "http://origin.test/noservice", Response("200 OK", std::string(5000, 'n')));
  // The URL check fails: the engine's "could not check" reply, at the request.
  EXPECT_EQ(o.request, SF_STATUS_REQ_FINISHED);
  EXPECT_EQ(c.written.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << c.written.substr(0, 100);
  EXPECT_NE(c.written.find(http::kReasonInternal), std::string::npos) << c.written.substr(0, 300);
  EXPECT_EQ(tvk::singleton<utils::CStateCache>::instance().get_state("http://origin.test/noservice", "127.0.0.1"),
            Unchecked);
  End(c);
  CoUninitialize();
  webgate::SetScanServiceOverride(service_);
}
}  // namespace

namespace {
// HTTP switched (101) where "PassUnchecked" lets what cannot be checked pass: the engine's
// output and the rest of the piece reach the client once; later pieces pass on their own.
TEST_F(WebgateFilter, ProtocolSwitchPassesOnce) {
  Connect();
  Set(false, true, false, 600);
  FakeConnection c;
  c.Request("GET", "http://origin.test/socket", "127.0.0.1", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
  ASSERT_EQ(Wpx(c, WPX_NOTIFY_REQUEST), SF_STATUS_REQ_NEXT_NOTIFICATION);
  Wpx(c, WPX_NOTIFY_WEB_REQUEST);
  const std::string piece = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello";
  DWORD left = 0;
  EXPECT_EQ(Piece(c, piece, &left), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(c.written.size() + left, piece.size()) << c.written.size() << " + " << left;
  EXPECT_EQ(c.disabled & 0x480u, 0x480u);
  End(c);
}
}  // namespace
