// The component shell: the exception table, narrow texts in BSTRs, a
// component module registered through its exports by vxlregmodule and
// activated in process, its interfaces and its life cycle without a store.
#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>

#include <stdlib.h>

#include <stdexcept>

#include "com/activation.h"
#include "gtest/gtest.h"
#include "qvn/common_ex.h"
#include "registry/registry.h"
#include "shell/component_shell.h"
#include "shell_test_module.h"
#include "support/hrx.h"
#include "testkit/testkit.h"

using vxl::com::ComPtr;
using vxl::com::IidOf;

namespace {

vxlshell::CaughtException Classify(const std::function<void()>& thrower, vxlshell::HrxRule rule) {
  try {
    thrower();
  } catch (...) {
    return vxlshell::ClassifyCurrentException(rule);
  }
  return {u"nothing thrown", S_OK};
}

TEST(ComponentShell, ExceptionTable) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    vxlshell::HrxRule rule;
    std::u16string text;
    HRESULT result;
  } cases[] = {
      {"common", [] { throw QVN::CCommonEx("store gone"); }, vxlshell::HrxRule::kOwnResult, u"store gone", E_FAIL},
      {"standard", [] { throw std::runtime_error("bad \xC3\xA9"); }, vxlshell::HrxRule::kOwnResult, u"bad \u00E9",
       E_FAIL},
      {"hrx own", [] { HRX hr = E_ABORT; }, vxlshell::HrxRule::kOwnResult, u"-2147467260", E_ABORT},
      {"hrx unknown", [] { HRX hr = E_ABORT; }, vxlshell::HrxRule::kUnknown, u"Unknown fatal error!", E_FAIL},
      {"int", [] { throw 5; }, vxlshell::HrxRule::kOwnResult, u"Unknown fatal error!", E_FAIL},
  };
  for (auto& c : cases) {
    auto got = Classify(c.thrower, c.rule);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.result, c.result) << c.name;
  }
  // A Boost exception gives its diagnostic text, which holds what() of the
  // standard exception it wraps.
  auto boosted = Classify([] { boost::throw_exception(std::logic_error("deep")); }, vxlshell::HrxRule::kOwnResult);
  EXPECT_EQ(boosted.result, E_FAIL);
  EXPECT_NE(boosted.text.find(u"deep"), std::u16string::npos);
}

TEST(ComponentShell, NarrowTextsInBstrs) {
  EXPECT_EQ(vxlshell::NarrowFromBstr(nullptr), "");
  BSTR b = vxlshell::BstrFromNarrow(std::string("Vexlor\0tail", 11));
  EXPECT_EQ(SysStringByteLen(b), 11u);
  EXPECT_EQ(vxlshell::NarrowFromBstr(b), "Vexlor");
  SysFreeString(b);
  b = vxlshell::BstrFromNarrow("odd");  // an odd byte length
  EXPECT_EQ(vxlshell::NarrowFromBstr(b), "odd");
  SysFreeString(b);
  EXPECT_EQ(vxlshell::WideFromBstr(nullptr), u"");
  b = SysAllocStringLen(u"ab\0c", 4);
  EXPECT_EQ(vxlshell::WideFromBstr(b), u"ab");
  SysFreeString(b);
}

class ShellModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // No store listens here: every connection of the bus is refused.
    ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(testkit::FreePort())).c_str(), 1);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    CoUninitialize();
    ::unsetenv("KVD_LOCAL_ADDRESS");
  }
  int RegModule(const std::vector<std::string>& args, std::string* output = nullptr) {
    testkit::Process::Options o;
    o.args = args;
    testkit::Process p(testkit::BuildFile("vxlregmodule"), o);
    const int rc = p.Wait(std::chrono::seconds(30));
    if (output) *output = p.Output();
    return rc;
  }
  testkit::TempRoot root_;
};

TEST_F(ShellModule, RegisteredThroughItsExports) {
  const std::string module = testkit::BuildFile("libvxlshelltestmodule.so");
  std::string out;
  ASSERT_EQ(RegModule({module}, &out), 0) << out;
  vxl::com::ClassInfo info;
  ASSERT_EQ(vxl::com::LookupClass(CLSID_VXLShellTest, &info), S_OK);
  EXPECT_TRUE(info.component);
  EXPECT_EQ(info.inproc_path, module);
  const std::u16string key = u"CLSID\\" + vxl::com::GuidToWString(CLSID_VXLShellTest);
  std::u16string v;
  ASSERT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, key + u"\\InprocServer32", u"ThreadingModel", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"Free");
  ASSERT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, key, u"AppID", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, vxl::com::GuidToWString(APPID_VXLShellTest));
  ASSERT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, u"AppID\\" + v, u"", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"shelltest");
  ASSERT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, u"AppID\\libvxlshelltestmodule.so", u"AppID", &v), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, key + u"\\TypeLib", u"", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, vxl::com::GuidToWString(LIBID_VXLShellTestLib));
  ASSERT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, u"VXLShellTest.VXLShellTest\\CurVer", u"", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"VXLShellTest.VXLShellTest.1");

  // -u removes the class again.
  ASSERT_EQ(RegModule({"-u", module}, &out), 0) << out;
  EXPECT_EQ(vxl::com::LookupClass(CLSID_VXLShellTest, &info), REGDB_E_CLASSNOTREG);
}

TEST_F(ShellModule, RegistrationProgramFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 1},
      {{"-x", "a.so"}, 1},
      {{root_ / "missing.so"}, 2},
      {{testkit::BuildFile("libvxlcom.so")}, 3},  // no DllRegisterServer
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_EQ(RegModule(c.args, &out), c.code) << out;
  }
}

TEST_F(ShellModule, InterfacesAndLifeCycleWithoutAStore) {
  ASSERT_EQ(RegModule({testkit::BuildFile("libvxlshelltestmodule.so")}), 0);
  ComPtr<IVXLComponent> component;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLShellTest, nullptr, CLSCTX_INPROC_SERVER, IidOf<IVXLComponent>(),
                             component.PutVoid()),
            S_OK);
  // IDispatch is the component's own interface, so its DISPIDs answer.
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(component->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
  ComPtr<IVXLShellTest> own;
  ASSERT_EQ(component->QueryInterface(IidOf<IVXLShellTest>(), own.PutVoid()), S_OK);
  EXPECT_EQ(static_cast<void*>(dispatch.Get()), static_cast<void*>(static_cast<IDispatch*>(own.Get())));
  UINT count = 0;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(component->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ISupportErrorInfo> info;
  ASSERT_EQ(component->QueryInterface(IID_ISupportErrorInfo, info.PutVoid()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IidOf<IVXLShellTest>()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(IidOf<IVXLComponent>()), S_FALSE);
  ComPtr<IUnknown> none;
  EXPECT_EQ(component->QueryInterface(IID_IClassFactory, none.PutVoid()), E_NOINTERFACE);

  // Not running: the plain 87, no failure.
  CComBSTR text(u"abc");
  LONG n = -1;
  EXPECT_EQ(own->Count(text, &n), vxlshell::kNotRunning);
  // No bus: Initialize answers the failure form of 87 and stays at 0, so a
  // second call tries again; ShutDown of a component that never ran does nothing.
  EXPECT_EQ(component->Initialize(), vxlshell::kConnectFailed);
  EXPECT_EQ(component->Initialize(), vxlshell::kConnectFailed);
  EXPECT_EQ(own->Count(text, &n), vxlshell::kNotRunning);
  EXPECT_EQ(component->ShutDown(), S_OK);
  EXPECT_EQ(component->Initialize(), vxlshell::kConnectFailed);

  // Late-bound: DISPID 1 of the own interface.
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  LONG out = -1;
  args[0].vt = VT_I4 | VT_BYREF;
  args[0].byref = &out;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = text;
  DISPPARAMS params{args, nullptr, 2, 0};
  EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            vxlshell::kNotRunning);
}

}  // namespace
