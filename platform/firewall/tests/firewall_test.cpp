// The interface ids, record layouts and values that filters and the firewall share.
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "firewall/httpfilt.h"
#include "com/guid.h"
#include "gtest/gtest.h"

using vxl::com::GuidToString;
using vxl::com::IidOf;

namespace {

std::vector<IID> AllIds() {
  return {IidOf<IFWXIOBuffer>(),       IidOf<IFWXFirewall>(),        IidOf<IFWXSocket>(),
          IidOf<IFWXImpersonator>(),   IidOf<IFWXAuthenticatedUser>(), IidOf<IFWXFirewallAction>(),
          IidOf<IFWXSession>(),        IidOf<IFWXConnection>(),      IidOf<IFWXInstalledFilter>(),
          IidOf<IFWXFilter>(),         IidOf<IFWXSessionFilter>(),   IidOf<IFWXDataFilter>(),
          IidOf<IFWXIOCompletion>(),   IidOf<IFWXFilterAdmin>(),     CLSID_FWXFilterAdmin,
          FWX_PROTOCOL_POP3_OUTBOUND,  FWX_PROTOCOL_POP3_PUBLISHED};
}

// The protocol id a rule of the firewall host's shipped rules file names.
std::string RuleProtocol(const std::string& name) {
  std::ifstream in(VXL_TEST_FWHOST_RULES);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string rule, listen, upstream, protocol;
    if (words >> rule >> listen >> upstream >> protocol && rule == name) return protocol;
  }
  return std::string();
}

bool SingleBits(const std::vector<DWORD>& flags) {
  DWORD seen = 0;
  for (DWORD f : flags) {
    if (f == 0 || (f & (f - 1)) != 0 || (seen & f) != 0) return false;
    seen |= f;
  }
  return true;
}

}  // namespace

// The filters' POP3 protocol is the one the firewall host's rules name, and
// every id's text form reads back as the same id (the host and the installer
// keep ids as text).
TEST(FirewallInterfaces, FilterSideIdsAreTheFirewallsOwn) {
  const std::string pop3 = RuleProtocol("pop3");
  ASSERT_FALSE(pop3.empty()) << VXL_TEST_FWHOST_RULES;
  GUID read{};
  ASSERT_TRUE(vxl::com::GuidFromString(pop3, &read)) << pop3;
  EXPECT_EQ(read, FWX_PROTOCOL_POP3_OUTBOUND) << pop3;
  EXPECT_NE(read, FWX_PROTOCOL_POP3_PUBLISHED);
  for (const IID& id : AllIds()) {
    GUID back{};
    const std::string text = GuidToString(id);
    ASSERT_TRUE(vxl::com::GuidFromString(text, &back)) << text;
    EXPECT_EQ(back, id) << text;
  }
}

TEST(FirewallInterfaces, FirewallSideIdsAreDistinct) {
  const std::vector<IID> ids = AllIds();
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]) << i << " " << j;
}

// The event kinds and the sources combine into one mask without overlap; the
// data filter priorities run from the NAT side to the emulation; the failures
// a filter sees are the system's own codes as HRESULTs.
TEST(FirewallInterfaces, EventValuesAndMask) {
  EXPECT_TRUE(SingleBits({fwx_Connect_Tcp, fwx_Udp_Destination, fwx_Bind_Tcp, fwx_Bind_Udp, fwx_Listen,
                          fwx_AcceptedConnection, fwx_GetHostByName, fwx_GetHostByAddr, fwx_ConnectionTerminating,
                          fwx_EstablishedConnection, fwxSourceWSP, fwxSourceNAT}));
  const int order[] = {fwx_dfpc_NAT, fwx_dfpc_Internal, fwx_dfpc_PostTrust, fwx_dfpc_Middle,
                       fwx_dfpc_PreTrust, fwx_dfpc_External, fwx_dfpc_Emulation};
  for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) EXPECT_EQ(order[i], static_cast<int>(i));
  EXPECT_EQ(HRESULT_FROM_WIN32(10053), FWX_E_CONNECTION_ABORTED);  // WSAECONNABORTED
  EXPECT_EQ(HRESULT_FROM_WIN32(10054), FWX_E_CONNECTION_RESET);    // WSAECONNRESET
  EXPECT_EQ(HRESULT_FROM_WIN32(183), FWX_E_ALREADY_INSTALLED);     // ERROR_ALREADY_EXISTS
  EXPECT_TRUE(FAILED(FWX_E_CONNECTION_RESET));
  // The tag of an I/O operation is 64-bit: the framework's counters go past 2^32.
  EXPECT_EQ(sizeof(ULONG_PTR), 8u);
  EXPECT_EQ(sizeof(SOCKADDR_IN), 16u);
}

namespace {
// A buffer counting the calls that reach its one append slot.
struct CountingBuffer : IFWXIOBuffer {
  STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetBufferAndSize(BYTE**, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP Append(const void*, DWORD cb, DWORD* written) override {
    ++calls;
    *written = cb;
    return S_OK;
  }
  int calls = 0;
};
}  // namespace

TEST(FirewallInterfaces, RemoteAppendIsAppend) {
  CountingBuffer b;
  DWORD written = 0;
  EXPECT_EQ(b.RemoteAppend("abc", 3, &written), S_OK);
  EXPECT_EQ(b.Append("de", 2, &written), S_OK);
  EXPECT_EQ(b.calls, 2);
  EXPECT_EQ(written, 2u);
}

// The records the web filter is handed keep the firewall's layout; the
// notification bits combine without overlap and the answers are the
// firewall's sequence from "finished" on.
TEST(WebFilterStructures, LayoutAndCodes) {
  EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, pFilterContext), 24u);
  EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, WPXServerSupportFunction), 96u);
  EXPECT_EQ(offsetof(HTTP_FILTER_RAW_DATA, cbInData), 8u);
  EXPECT_TRUE(SingleBits({SF_NOTIFY_NONSECURE_PORT, SF_NOTIFY_END_OF_REQUEST, SF_NOTIFY_END_OF_NET_SESSION,
                          SF_NOTIFY_SEND_RAW_DATA, WPX_NOTIFY_WEB_REQUEST, WPX_NOTIFY_REQUEST, SF_NOTIFY_FIREWALL}));
  const DWORD answers[] = {SF_STATUS_REQ_FINISHED, SF_STATUS_REQ_FINISHED_KEEP_CONN, SF_STATUS_REQ_NEXT_NOTIFICATION,
                           SF_STATUS_REQ_HANDLED_NOTIFICATION, SF_STATUS_REQ_ERROR, SF_STATUS_REQ_READ_NEXT};
  for (size_t i = 0; i < sizeof answers / sizeof answers[0]; ++i) EXPECT_EQ(answers[i], SF_STATUS_REQ_FINISHED + i);
  // The two ways of switching notifications off are different requests.
  EXPECT_NE(static_cast<DWORD>(SF_REQ_DISABLE_NOTIFICATIONS), WPX_REQ_DISABLE_NOTIFICATIONS);
}
