// The interface ids, record layouts and values that filters and the firewall share.
#include <cstddef>
#include <cstring>

#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "firewall/httpfilt.h"
#include "gtest/gtest.h"

using vxl::com::GuidToString;
using vxl::com::IidOf;

TEST(FirewallInterfaces, FilterSideIdsAreTheFirewallsOwn) {
  EXPECT_EQ(GuidToString(IidOf<IFWXFilter>()), "{FC5F4665-0110-40F9-8188-5A62A29462DE}");
  EXPECT_EQ(GuidToString(IidOf<IFWXSessionFilter>()), "{0CF075B1-A8F6-11D0-A7F1-0000F8750B21}");
  EXPECT_EQ(GuidToString(IidOf<IFWXDataFilter>()), "{0CF075BA-A8F6-11D0-A7F1-0000F8750B21}");
  EXPECT_EQ(GuidToString(IidOf<IFWXIOCompletion>()), "{0CF075B4-A8F6-11D0-A7F1-0000F8750B21}");
  EXPECT_EQ(GuidToString(IidOf<IFWXFilterAdmin>()), "{52B0BF15-962F-4937-8C37-E4C640C27E8F}");
  EXPECT_EQ(GuidToString(CLSID_FWXFilterAdmin), "{EC7DD7CF-D037-420A-AFEC-E5BCDD68DC6D}");
  EXPECT_EQ(GuidToString(FWX_PROTOCOL_POP3_OUTBOUND), "{0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}");
  EXPECT_EQ(GuidToString(FWX_PROTOCOL_POP3_PUBLISHED), "{B7DF2692-E3FC-4C2E-8A28-96604A59275B}");
}

TEST(FirewallInterfaces, FirewallSideIdsAreDistinct) {
  const IID ids[] = {IidOf<IFWXIOBuffer>(),      IidOf<IFWXFirewall>(),     IidOf<IFWXSocket>(),
                     IidOf<IFWXImpersonator>(),  IidOf<IFWXAuthenticatedUser>(),
                     IidOf<IFWXFirewallAction>(), IidOf<IFWXSession>(),    IidOf<IFWXConnection>(),
                     IidOf<IFWXInstalledFilter>(), IidOf<IFWXFilter>(),    IidOf<IFWXDataFilter>()};
  for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i)
    for (size_t j = i + 1; j < sizeof ids / sizeof ids[0]; ++j) EXPECT_NE(ids[i], ids[j]) << i << " " << j;
}

TEST(FirewallInterfaces, EventValuesAndMask) {
  EXPECT_EQ(fwx_Connect_Tcp | fwx_Udp_Destination | fwx_AcceptedConnection | fwxSourceWSP | fwxSourceNAT,
            0xC0000023u);
  EXPECT_EQ(fwx_EstablishedConnection, 512u);
  EXPECT_EQ(fwx_dfpc_Middle, 3u);
  EXPECT_EQ(fwx_dfpc_External, 5u);
  EXPECT_EQ(static_cast<DWORD>(FWX_E_CONNECTION_RESET), 0x80072746u);
  EXPECT_EQ(static_cast<DWORD>(FWX_E_CONNECTION_ABORTED), 0x80072745u);
  EXPECT_EQ(HRESULT_FROM_WIN32(183), FWX_E_ALREADY_INSTALLED);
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

TEST(WebFilterStructures, LayoutAndCodes) {
  EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, pFilterContext), 24u);
  EXPECT_EQ(offsetof(HTTP_FILTER_CONTEXT, WPXServerSupportFunction), 96u);
  EXPECT_EQ(offsetof(HTTP_FILTER_RAW_DATA, cbInData), 8u);
  EXPECT_EQ(SF_STATUS_REQ_NEXT_NOTIFICATION, 0x8000002u);
  EXPECT_EQ(SF_STATUS_REQ_ERROR, 0x8000004u);
  EXPECT_EQ(SF_STATUS_REQ_FINISHED, 0x8000000u);
  EXPECT_EQ(SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION |
                SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_FIREWALL,
            0x00100582u);
  EXPECT_EQ(SF_NOTIFY_NONSECURE_PORT | WPX_NOTIFY_WEB_REQUEST | WPX_NOTIFY_REQUEST | SF_NOTIFY_FIREWALL,
            0x00104202u);
  EXPECT_EQ(static_cast<DWORD>(SF_REQ_DISABLE_NOTIFICATIONS), 8u);
  EXPECT_EQ(WPX_REQ_DISABLE_NOTIFICATIONS, 0x1000u);
}
