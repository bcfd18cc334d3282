// The directory accessor's test set-up: the store program, a slapd directory
// loaded with an LDIF of this folder, the accessor's settings in the store
// (the service account svc-reader by its account name) and the module
// registered in the test's runtime root. The accessor runs in process or in
// the components host; both find the directory through VXL_GC_SERVER and
// the ports in VXL_GC_PORT and VXL_LDAP_PORT.
#pragma once

#include <cstdlib>
#include <string>

#include "component_fixture.h"
#include "profiles/ad_accessor.h"
#include "testkit/slapd.h"
#include "testkit/store.h"

namespace dirtest {

using vxl::com::ComPtr;

inline const std::string kApp = "VexlorADAccessor_1.0";
inline const std::string kSettings = "/" + kApp + "/Application Settings/";
inline const std::string kSuffix = "dc=test,dc=example";
inline const HRESULT kLogonFailure = static_cast<HRESULT>(0x8007052E);

inline std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class DirectoryFixture : public ::testing::Test {
 protected:
  virtual const char* Ldif() const { return "directory.ldif"; }

  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    ASSERT_EQ(console_.SetUInt32("/" + kApp + "/Settings/LogLevel", 3), 0u);
    ASSERT_EQ(console_.SetString(kSettings + "ADAccUserName", "svcreader"), 0u);
    ASSERT_EQ(SetPassword(kSettings + "ADAccPassword", "reader-secret"), 0u);
    ASSERT_EQ(console_.SetUInt32(kSettings + "ADCacheResetTimeout", 3600), 0u);
    ASSERT_EQ(console_.SetString(kSettings + "ADCacheLibPath", ""), 0u);
    ASSERT_EQ(console_.SetString(kSettings + "ADCacheDBPath", ""), 0u);
    std::string error;
    ASSERT_TRUE(slapd_.Start(root_ / "slapd", std::string(VXL_DIRECTORY_TESTS) + "/" + Ldif(), &error)) << error;
    ::setenv("VXL_GC_SERVER", "127.0.0.1", 1);
    ::setenv("VXL_GC_PORT", std::to_string(slapd_.gcPort()).c_str(), 1);
    ::setenv("VXL_LDAP_PORT", std::to_string(slapd_.ldapPort()).c_str(), 1);
    ::setenv("LDAPTLS_CACERT", slapd_.caFile().c_str(), 1);
    ::setenv("VXL_LDAP_TIMEOUT_MS", "5000", 1);
    componenttest::RegisterModules({"libdirlookup.so"});
  }
  // The accessor's shut-down forgets the global catalog it found (a process-wide
  // one): the next test finds its own.
  void TearDown() override {
    if (component_) component_->ShutDown();
    component_.Reset();
  }

  std::uint32_t SetPassword(const std::string& path, const std::string& value) {
    console_.CreateGroups(path);
    return console_.sync()->SetPasswordValue(path.c_str(), value.c_str(), 0);
  }

  // The accessor in this process, not initialized yet.
  ComPtr<IVXLComponent> Component() {
    ComPtr<IVXLComponent> c;
    EXPECT_EQ(CoCreateInstance(CLSID_VXLADAccessor, nullptr, CLSCTX_INPROC_SERVER, vxl::com::IidOf<IVXLComponent>(),
                               c.PutVoid()),
              S_OK);
    return c;
  }
  // The accessor in this process, initialized.
  ComPtr<IVXLADAccessor> Accessor() {
    ComPtr<IVXLADAccessor> a;
    component_ = Component();
    if (!component_) return a;
    EXPECT_EQ(component_->Initialize(), S_OK);
    EXPECT_EQ(component_->QueryInterface(vxl::com::IidOf<IVXLADAccessor>(), a.PutVoid()), S_OK);
    return a;
  }

  std::size_t Count(const std::string& text) { return console_.Traces(kApp, text).size(); }
  // Searches slapd answered so far.
  std::size_t Searches() const { return slapd_.CountLog(" SRCH base="); }

  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  testkit::Slapd slapd_;
  componenttest::ComThread com_;
  ComPtr<IVXLComponent> component_;
};

}  // namespace dirtest
