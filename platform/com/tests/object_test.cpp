// Objects in one process: DISPID tables behind IDispatch, argument conversions,
// class factories, apartments and the server command line.
#include "com/servicemodule.h"
#include "gtest/gtest.h"
#include "test_obj.h"
#include "testkit/testkit.h"

using vxl::com::ComObject;
using vxl::com::ComPtr;
using vxl::com::IidOf;

namespace {

// Exercises the in-process side of the layer without starting a server: each test builds its own
// object, factory or registration, drives it through the public calls and checks the exact result
// codes. Conv records what reaches it, so a test can compare the arguments sent through Invoke
// with the typed values that arrive. Objects and registrations are given back within each test,
// and several checks rely on the resulting counts.
enum Colour { kRed = 0, kBlue = 7 };

struct IConv : public IDispatch {
  STDMETHOD(Take)(Colour c, ULONG u, SHORT s, BSTR b) = 0;
};
}  // namespace
VXL_COM_INTERFACE(IConv, 0x11112222, 0x3333, 0x4444, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x88)
VXL_COM_DISPATCH(IConv, vxl::com::Member<&IConv::Take>(5, u"Take"))
namespace {

class Conv : public vxl::com::DualImpl<IConv> {
 public:
  // The three accepted ids give the same IConv pointer, and any other id gives null.
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IID_IDispatch || riid == IidOf<IConv>())
               ? static_cast<IConv*>(this) : nullptr;
  }
  STDMETHODIMP Take(Colour c, ULONG u, SHORT s, BSTR b) override {
    colour = c;
    unsigned_value = u;
    short_value = s;
    // Copied into a string of its own, so the text stays readable after the caller frees the BSTR.
    text = vxl::com::BstrToString(b);
    return S_OK;
  }
  Colour colour = kRed;
  ULONG unsigned_value = 0;
  SHORT short_value = 0;
  std::u16string text;
};

// Writes x through the 64-bit member whatever vt says; a narrower member then reads the low bytes
// on a little-endian machine, so -3 with VT_I2 reads back as -3.
VARIANT V(VARTYPE vt, LONGLONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = x;
  return v;
}

TEST(ComObjects, DispatchConvertsArgumentsAndRefusesWhatDoesNotFit) {
  auto* o = ComObject<Conv>::Create();
  BSTR s = vxl::com::BstrFromString(u"hi");
  // Each row bends one conversion. 4000000000 fits ULONG though not a signed 32-bit value, and
  // VT_EMPTY is accepted as text; 70000 exceeds the SHORT maximum of 32767 and 1 << 40 exceeds
  // ULONG, so both overflow. A number given as text, or text given as a number, is a type
  // mismatch.
  struct Case {
    VARIANT args[4];  // reverse order: text, short, unsigned, colour
    HRESULT expected;
  } cases[] = {
      {{V(VT_BSTR, 0), V(VT_I2, -3), V(VT_UI4, 4000000000ll), V(VT_I4, kBlue)}, S_OK},
      {{V(VT_EMPTY, 0), V(VT_UI1, 200), V(VT_I4, 5), V(VT_I2, kBlue)}, S_OK},
      {{V(VT_BSTR, 0), V(VT_I4, 70000), V(VT_UI4, 1), V(VT_I4, 0)}, DISP_E_OVERFLOW},
      {{V(VT_BSTR, 0), V(VT_I2, 1), V(VT_I8, 1ll << 40), V(VT_I4, 0)}, DISP_E_OVERFLOW},
      {{V(VT_I4, 1), V(VT_I2, 1), V(VT_UI4, 1), V(VT_I4, 0)}, DISP_E_TYPEMISMATCH},
      {{V(VT_BSTR, 0), V(VT_BSTR, 0), V(VT_UI4, 1), V(VT_I4, 0)}, DISP_E_TYPEMISMATCH},
  };
  for (auto& c : cases) {
    // Every text argument borrows the one string s. The variants are never cleared, so the single
    // SysFreeString at the end is the only free.
    for (auto& a : c.args)
      if (a.vt == VT_BSTR) a.bstrVal = s;
    DISPPARAMS p{c.args, nullptr, 4, 0};
    EXPECT_EQ(o->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), c.expected);
  }
  // The first row is sent again because the second row also succeeded and overwrote the recorded
  // values.
  DISPPARAMS p{cases[0].args, nullptr, 4, 0};
  ASSERT_EQ(o->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(o->colour, kBlue);
  EXPECT_EQ(o->unsigned_value, 4000000000u);
  EXPECT_EQ(o->short_value, -3);
  EXPECT_EQ(o->text, u"hi");
  DISPID named = 0;
  DISPPARAMS withNames{cases[0].args, &named, 4, 1};
  EXPECT_EQ(o->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &withNames, nullptr, nullptr, nullptr),
            DISP_E_NONAMEDARGS);
  // The table holds only DISPID 5, so 6 finds no member.
  EXPECT_EQ(o->Invoke(6, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  UINT n = 0;
  EXPECT_EQ(o->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  SysFreeString(s);
  EXPECT_EQ(o->Release(), 0u);
}

TEST(ComObjects, FactoryRefusesAggregationAndCountsTheModule) {
  auto* f = vxl::com::ClassFactory<TestObj>::Create();
  // Starts non-null so that the check below proves the refused call cleared it.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(f->CreateInstance(reinterpret_cast<IUnknown*>(f), IidOf<ITestObj>(), &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vxl::com::ModuleCanUnload(), S_OK);  // a factory alone does not hold the module
  ITestObj* o = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IidOf<ITestObj>(), reinterpret_cast<void**>(&o)), S_OK);
  // With the factory gone, only the object can make the next check answer S_FALSE.
  f->Release();
  EXPECT_EQ(vxl::com::ModuleCanUnload(), S_FALSE);
  void* q = nullptr;
  EXPECT_EQ(o->QueryInterface(IID_NULL, &q), E_NOINTERFACE);
  EXPECT_EQ(o->Release(), 0u);
  EXPECT_EQ(vxl::com::ModuleCanUnload(), S_OK);
}

TEST(ComApartments, ActivationNeedsAnApartment) {
  testkit::TempRoot root;
  ComPtr<ITestObj> o;
  EXPECT_EQ(CoCreateInstance(CLSID_TestServer1, nullptr, CLSCTX_ALL, IidOf<ITestObj>(), o.PutVoid()),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE still counts as a successful initialization, hence the two CoUninitialize calls at the
  // end.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoCreateInstance(CLSID_TestServer1, nullptr, CLSCTX_ALL, IidOf<ITestObj>(), o.PutVoid()),
            REGDB_E_CLASSNOTREG);
  // A class object registered in this process serves it directly.
  auto* f = vxl::com::ClassFactory<TestObj>::Create();
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestServer1, f, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  // The activation below must work from the reference that the registration holds.
  f->Release();
  EXPECT_EQ(CoCreateInstance(CLSID_TestServer1, nullptr, CLSCTX_ALL, IidOf<ITestObj>(), o.PutVoid()), S_OK);
  o.Reset();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revocation.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  CoUninitialize();
  CoUninitialize();
}

// Switches match in any letter case but only as a whole word after a dash or slash, so
// "-RegServerX" gives nothing while "x-RegServer" matches. A registration switch wins over an
// earlier "-Service".
TEST(ComServerModule, CommandLineSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
    bool embedding;
  } cases[] = {
      {{"-RegServer"}, "RegServer", false},
      {{"/regserver"}, "RegServer", false},
      {{"-UNREGSERVER"}, "UnregServer", false},
      {{"-Service", "-UnregServerPerUser"}, "UnregServerPerUser", false},
      {{"-service"}, "Service", false},
      {{"RegServer"}, "", false},
      {{"-Embedding"}, "", true},
      {{"-RegServerX"}, "", false},
      {{"x-RegServer"}, "RegServer", false},
      {{}, "", false},
  };
  for (auto& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("prog")};
    for (auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    // Starts as the opposite of the expected value, so a parser that leaves it unset fails the
    // row.
    bool embedding = !c.embedding;
    EXPECT_EQ(vxl::com::ParseServerSwitch(static_cast<int>(argv.size()), argv.data(), &embedding),
              c.expected);
    EXPECT_EQ(embedding, c.embedding);
  }
}

TEST(ComRegistry, ClassEntriesAndProgIds) {
  testkit::TempRoot root;
  vxl::com::ClassRegistration r;
  r.clsid = CLSID_TestServer2;
  r.description = u"Test Class";
  r.prog_id = u"Test.Test.1";
  r.version_independent_prog_id = u"Test.Test";
  r.app_id = CLSID_TestServer1;
  r.app_name = u"Test";
  r.inproc_path = u"/opt/x/libtest.so";
  r.component = true;
  ASSERT_EQ(vxl::com::RegisterClassEntry(r), S_OK);
  CLSID c{};
  EXPECT_EQ(CLSIDFromProgID(u"Test.Test", &c), S_OK);
  EXPECT_EQ(c, CLSID_TestServer2);
  vxl::com::ClassInfo info;
  ASSERT_EQ(vxl::com::LookupClass(CLSID_TestServer2, &info), S_OK);
  EXPECT_EQ(info.inproc_path, "/opt/x/libtest.so");
  EXPECT_TRUE(info.component);
  // The service is stored under the app id, yet the lookup by class id below finds it: the class
  // entry links the two.
  ASSERT_EQ(vxl::com::SetLocalService(r.app_id, u"Svc", true), S_OK);
  ASSERT_EQ(vxl::com::LookupClass(CLSID_TestServer2, &info), S_OK);
  EXPECT_EQ(info.local_service, u"Svc");
  ASSERT_EQ(vxl::com::UnregisterClassEntry(r), S_OK);
  EXPECT_EQ(vxl::com::LookupClass(CLSID_TestServer2, &info), REGDB_E_CLASSNOTREG);
  // Unregistering must also remove the version-independent name, not just the class entry.
  EXPECT_EQ(CLSIDFromProgID(u"Test.Test", &c), CO_E_CLASSSTRING);
}

}  // namespace
