// The filter-administration class, loaded in process through the COM layer from
// its registration, over the registry of a private runtime root.
#include <dlfcn.h>

#include "admin/registration.h"
#include "com/activation.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "gtest/gtest.h"
#include "registry/registry.h"
#include "testkit/testkit.h"

using vxl::com::ComPtr;
using vxl::com::IidOf;

namespace {

const CLSID kFilter = {0x8E6A812F, 0xBD1C, 0x44F8, {0x8C, 0xB9, 0x47, 0x0F, 0x1E, 0xF0, 0xBE, 0x95}};
// The order matters: the tests read the protocols back by index, so index 1 has to be the
// published one.
const GUID kProtocols[] = {FWX_PROTOCOL_POP3_OUTBOUND, FWX_PROTOCOL_POP3_PUBLISHED};

// The operation in a vtable slot (QueryInterface is slot 0), as a caller that
// knows the operations only by their order reaches them.
template <class Fn, class I>
Fn Slot(I* obj, int slot) {
  // The object starts with a pointer to its function table, so reading it as a void*** and
  // dereferencing once gives the array of entries. QueryInterface, AddRef and Release take slots 0
  // to 2, so slot 3 is the interface's first own operation. The result is a plain function, so the
  // caller passes the object itself as the first argument.
  return reinterpret_cast<Fn>((*reinterpret_cast<void***>(obj))[slot]);
}

class FilterAdminTest : public ::testing::Test {
 protected:
  // The class has to be registered before CoCreateInstance looks it up by its class id. root_ is a
  // member, so it is already built when this writes to the registry.
  void SetUp() override {
    ASSERT_EQ(fwhost::RegisterAdminClass(testkit::BuildFile("libfwxadmin.so")), S_OK);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER,
                               IidOf<IFWXFilterAdmin>(), admin_.PutVoid()),
              S_OK);
  }
  void TearDown() override {
    // The reference goes before CoUninitialize, which may unload the library whose code the
    // release runs; left to the member's destructor, it would be dropped only after TearDown.
    admin_.Reset();
    CoUninitialize();
  }
  HRESULT Install() {
    return admin_->InstallFilter(kFilter, u"Test Filter", u"Enables testing", u"Tests, Ltd.", u"11.00", 0,
                                 kProtocols, 2);
  }
  testkit::TempRoot root_;
  ComPtr<IFWXFilterAdmin> admin_;
};

TEST_F(FilterAdminTest, InstallsOnceAndKeepsTheRegistrationInTheRegistry) {
  ASSERT_EQ(Install(), S_OK);
  // 0x800700B7 is the HRESULT of Win32 error 183 (0xB7), ERROR_ALREADY_EXISTS. The cast makes the
  // signed HRESULT comparable with the unsigned literal.
  EXPECT_EQ(static_cast<DWORD>(Install()), 0x800700B7u);

  const std::u16string key = std::u16string(vxl::fwx::kFiltersKey) + u"\\{8E6A812F-BD1C-44F8-8CB9-470F1EF0BE95}";
  std::u16string name;
  ASSERT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Name", &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"Test Filter");
  std::vector<std::u16string> protocols;
  ASSERT_EQ(vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, key, u"Protocols", &protocols), ERROR_SUCCESS);
  EXPECT_EQ(protocols, (std::vector<std::u16string>{u"{0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}",
                                                    u"{B7DF2692-E3FC-4C2E-8A28-96604A59275B}"}));

  ULONG count = 0;
  ASSERT_EQ(admin_->GetFilterCount(&count), S_OK);
  // One, not two: the refused second install added nothing.
  EXPECT_EQ(count, 1u);
  CLSID first{};
  ASSERT_EQ(admin_->GetFilterClassId(0, &first), S_OK);
  EXPECT_EQ(first, kFilter);
  // Indexes start at 0, so with one filter installed 1 is the first out of range.
  EXPECT_EQ(admin_->GetFilterClassId(1, &first), E_INVALIDARG);
  ASSERT_EQ(admin_->GetProtocolCount(kFilter, &count), S_OK);
  EXPECT_EQ(count, 2u);
  GUID second{};
  ASSERT_EQ(admin_->GetProtocol(kFilter, 1, &second), S_OK);
  EXPECT_EQ(second, FWX_PROTOCOL_POP3_PUBLISHED);
}

TEST_F(FilterAdminTest, OperationsByTheirOrder) {
  // 1: install, 2: uninstall, 8: the filter's object; on it 13 and 14.
  using InstallFn = HRESULT (*)(IFWXFilterAdmin*, REFCLSID, LPCOLESTR, LPCOLESTR, LPCOLESTR, LPCOLESTR, DWORD,
                                const GUID*, ULONG);
  using UninstallFn = HRESULT (*)(IFWXFilterAdmin*, REFCLSID);
  using GetFilterFn = HRESULT (*)(IFWXFilterAdmin*, REFCLSID, IFWXInstalledFilter**);
  using SaveFn = HRESULT (*)(IFWXInstalledFilter*, LONG, LONG);
  using RefreshFn = HRESULT (*)(IFWXInstalledFilter*);
  // The numbers in the comment above count the interface's own operations from 1, so the slot is
  // the number plus 2: install 1 is slot 3, uninstall 2 is slot 4, GetFilter 8 is slot 10. On the
  // filter's object 13 and 14 are used as slots just as they stand.
  IFWXFilterAdmin* a = admin_.Get();
  ASSERT_EQ(Slot<InstallFn>(a, 3)(a, kFilter, u"Test Filter", u"d", u"v", u"1", 0, kProtocols, 2), S_OK);
  ComPtr<IFWXInstalledFilter> f;
  ASSERT_EQ(Slot<GetFilterFn>(a, 10)(a, kFilter, f.Put()), S_OK);
  ASSERT_EQ(Slot<SaveFn>(f.Get(), 13)(f.Get(), 0, -1), S_OK);
  ASSERT_EQ(Slot<RefreshFn>(f.Get(), 14)(f.Get()), S_OK);

  // Start values that differ from the expected ones, so an output that is never written fails the
  // checks below. Save got 0 and -1, which differ too, so swapped arguments would show.
  LONG reset = 7, reload = 7;
  ULONG saves = 0, refreshes = 0;
  ASSERT_EQ(f->GetLastSave(&reset, &reload, &saves), S_OK);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(reload, -1);
  EXPECT_EQ(saves, 1u);
  ASSERT_EQ(f->get_RefreshCount(&refreshes), S_OK);
  EXPECT_EQ(refreshes, 1u);
  CComBSTR name;
  ASSERT_EQ(f->get_Name(&name), S_OK);
  EXPECT_EQ(name.str(), u"Test Filter");
  DWORD reserved = 9;
  ASSERT_EQ(f->get_Reserved(&reserved), S_OK);
  EXPECT_EQ(reserved, 0u);

  ASSERT_EQ(Slot<UninstallFn>(a, 4)(a, kFilter), S_OK);
  BOOL installed = TRUE;
  ASSERT_EQ(admin_->IsFilterInstalled(kFilter, &installed), S_OK);
  EXPECT_FALSE(installed);
  // The object of a removed filter has nothing left to record into.
  EXPECT_EQ(f->Save(0, -1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(FilterAdminTest, UninstallOfAnUnknownFilterSucceedsAndBadCallsAreRefused) {
  EXPECT_EQ(admin_->UninstallFilter(kFilter), S_OK);
  ComPtr<IFWXInstalledFilter> f;
  EXPECT_EQ(admin_->GetFilter(kFilter, f.Put()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(f);
  // A count of 2 with a null array is refused, while a null array with a count of 0 is accepted
  // further down.
  EXPECT_EQ(admin_->InstallFilter(kFilter, u"n", u"d", u"v", u"1", 0, nullptr, 2), E_POINTER);
  EXPECT_EQ(admin_->InstallFilter(GUID_NULL, u"n", u"d", u"v", u"1", 0, kProtocols, 2), E_INVALIDARG);
  ULONG count = 9;
  ASSERT_EQ(admin_->GetFilterCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // Installed again after removal, with null texts and no protocols.
  ASSERT_EQ(admin_->InstallFilter(kFilter, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0), S_OK);
  ASSERT_EQ(admin_->GetProtocolCount(kFilter, &count), S_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(admin_->GetFilter(kFilter, f.Put()), S_OK);
  CComBSTR vendor;
  ASSERT_EQ(f->get_Vendor(&vendor), S_OK);
  EXPECT_EQ(vendor.str(), u"");
}

TEST_F(FilterAdminTest, ModuleCanUnloadWhenNoObjectIsLeft) {
  ComPtr<IFWXInstalledFilter> f;
  ASSERT_EQ(Install(), S_OK);
  ASSERT_EQ(admin_->GetFilter(kFilter, f.Put()), S_OK);
  // RTLD_NOLOAD gives a handle only if the library is already loaded, here by CoCreateInstance.
  // The handle also holds a reference, so the code stays mapped for the last can_unload call,
  // after both objects are gone; dlclose gives it back.
  void* h = dlopen(testkit::BuildFile("libfwxadmin.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"));
  ASSERT_NE(can_unload, nullptr);
  EXPECT_EQ(can_unload(), S_FALSE);
  f.Reset();
  admin_.Reset();
  EXPECT_EQ(can_unload(), S_OK);
  dlclose(h);
}

}  // namespace
