/*
 * Checks HRESULT wrapping, system detection, COM access lists and request arrays in one process.
 * System detection is driven by plain fact records served through a fake provider, so one host can
 * play many Windows versions, and tests that use the registry create a temporary root before
 * touching it. Security tests walk the raw bytes of the lists and descriptors instead of relying
 * on the code that built them. Buffers and variants handed back by the calls belong to the test,
 * which releases them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "com/bstr.h"
#include "com/errorinfo.h"
#include "com/variant.h"
#include "registry/registry.h"
#include "support/com_security.h"
#include "support/hrx.h"
#include "support/request_container.h"
#include "support/system_info.h"
#include "testkit/testkit.h"

namespace {

// --- HRX --------------------------------------------------------------------------------

TEST(Hrx, SuccessCodesDoNotThrow) {
  // A success code is kept exactly as assigned: S_FALSE must read back as S_FALSE, not be folded
  // into S_OK.
  HRX hr;
  EXPECT_NO_THROW(hr = S_FALSE);
  EXPECT_EQ(S_FALSE, hr.Code());
  EXPECT_NO_THROW(hr = S_OK);
  EXPECT_EQ(nullptr, hr.ErrorInfo());
  EXPECT_NO_THROW({
    HRX h2(S_FALSE);
    (void)h2;
  });
}

TEST(Hrx, FailureThrowsWithTheThreadErrorObject) {
  // Empties this thread's error slot first, otherwise an object left by earlier code could make
  // the null check on ErrorInfo() fail.
  SetErrorInfo(0, nullptr);
  try {
    // This form runs the constructor, whereas the second half of the test assigns to an existing
    // holder; both paths have to throw.
    HRX hr = E_FAIL;
    FAIL() << "no throw";
  } catch (const HRXEx& e) {
    EXPECT_EQ(E_FAIL, e.Code());
    EXPECT_EQ(nullptr, e.ErrorInfo());
  }

  ASSERT_EQ(S_OK, vxl::com::SetThreadError(u"disk full", u"Scanner", IID_IErrorInfo));
  // Declared outside the try block so that the state left in the holder can be examined after the
  // assignment has thrown.
  HRX hr;
  try {
    hr = E_OUTOFMEMORY;
    FAIL() << "no throw";
  } catch (HRXEx& e) {
    EXPECT_EQ(E_OUTOFMEMORY, static_cast<HRESULT>(e));
    ASSERT_NE(nullptr, e.ErrorInfo());
    ASSERT_NE(nullptr, e.Description());
    EXPECT_EQ(u"disk full", std::u16string(e.Description()));
    HRXEx copy(e);  // copies share the error object and own their text
    EXPECT_EQ(e.ErrorInfo(), copy.ErrorInfo());
    EXPECT_EQ(u"disk full", std::u16string(copy.Description()));
  }
  // The thread's slot was emptied by the failure.
  IErrorInfo* left = nullptr;
  // GetErrorInfo answers S_FALSE when the slot is empty, so the failure took the object out of the
  // slot and a later failure cannot pick up this stale text.
  EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));
  EXPECT_EQ(nullptr, left);
  // The holder keeps the failure until a success clears it.
  EXPECT_EQ(E_OUTOFMEMORY, hr.Code());
  EXPECT_NE(nullptr, hr.ErrorInfo());
}

// Models a COM method body: HRXEx is caught at the boundary and turned back into its code, because
// a C++ exception must not cross a COM interface.
HRESULT ComMethod(HRESULT inner) {
  try {
    HRX hr = S_OK;
    hr = inner;
    return S_OK;
  } catch (const HRXEx& e) {
    return e.Code();
  }
}

TEST(Hrx, MethodBoundaryReturnsTheCode) {
  // S_FALSE does not throw, so control reaches the literal return of S_OK and the caller loses the
  // distinction.
  EXPECT_EQ(S_OK, ComMethod(S_FALSE));
  EXPECT_EQ(E_INVALIDARG, ComMethod(E_INVALIDARG));
}

// --- CSystemInfo ----------------------------------------------------------------------------

struct Facts {
  // The defaults describe a 6.1 server on AMD64, build 7601; tests change just the facts they care
  // about.
  DWORD platform = VER_PLATFORM_WIN32_NT, major = 6, minor = 1, build = 7601;
  BYTE product = VER_NT_SERVER;
  WORD suite = 0;
  WORD arch = PROCESSOR_ARCHITECTURE_AMD64;
  int r2 = 0;
  // Tells whether the version query accepts the larger, extended record; the next flag does the
  // same for the basic one. Clearing this one alone forces the basic-record path, clearing both
  // makes the query fail altogether.
  bool extended = true;
  bool basic = true;
  std::u16string sp = u"Service Pack 1";
};

class FakeFacts : public CSystemFacts {
 public:
  explicit FakeFacts(Facts f) : f_(std::move(f)) {}
  BOOL GetVersionExW(OSVERSIONINFOEXW* info) override {
    // The caller's size field selects the record, as in the Windows call, so it has to be filled
    // in before the query.
    bool ex = info->dwOSVersionInfoSize == kOsVersionInfoExSize;
    if (ex ? !f_.extended : !f_.basic) return FALSE;
    info->dwMajorVersion = f_.major;
    info->dwMinorVersion = f_.minor;
    info->dwBuildNumber = f_.build;
    info->dwPlatformId = f_.platform;
    // Copies the terminator too, at two bytes per unit: "Service Pack 1" has 14 units, so 30 bytes
    // are written. A test text has to fit the 128 units of szCSDVersion.
    std::memcpy(info->szCSDVersion, f_.sp.c_str(), (f_.sp.size() + 1) * 2);
    // Suite and product type lie beyond the end of the basic record, so they are filled in for the
    // extended size alone.
    if (ex) {
      info->wSuiteMask = f_.suite;
      info->wProductType = f_.product;
    }
    return TRUE;
  }
  void GetNativeSystemInfo(SYSTEM_INFO* info) override {
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = f_.arch;
  }
  // Metrics other than SM_SERVERR2 read as 0, which Windows also uses for "not set".
  int GetSystemMetrics(int index) override { return index == SM_SERVERR2 ? f_.r2 : 0; }

 private:
  Facts f_;
};

// Builds a new CSystemInfo for each call, which takes ownership of the fake, so nothing detected
// for one row carries over to the next.
int Kind(const Facts& f) { return CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(f))).OsKind(); }

// Fills in an NT-family record. The architecture defaults to Intel here, unlike the AMD64 default
// of Facts, so 64-bit rows must name theirs; build, service pack and both record flags keep the
// defaults.
Facts Nt(DWORD major, DWORD minor, BYTE product, WORD suite = 0, WORD arch = PROCESSOR_ARCHITECTURE_INTEL) {
  Facts f;
  f.major = major;
  f.minor = minor;
  f.product = product;
  f.suite = suite;
  f.arch = arch;
  return f;
}

TEST(SystemInfo, OsKindTable) {
  testkit::TempRoot root;
  const BYTE ws = VER_NT_WORKSTATION, srv = VER_NT_SERVER, dc = VER_NT_DOMAIN_CONTROLLER;
  const WORD x64 = PROCESSOR_ARCHITECTURE_AMD64, ia64 = PROCESSOR_ARCHITECTURE_IA64;
  struct Case {
    Facts f;
    int kind;
  };
  Facts win32s;
  // The version fields stay at 6.1 server on AMD64, which would give 66 on the NT platform;
  // expecting 71 shows that the platform decides before the version does.
  win32s.platform = VER_PLATFORM_WIN32s;
  // For the 4.x line the service pack text takes part in the choice: minor 0 gives 1 with an empty
  // text and 2 with " C". The leading blank belongs to the text.
  auto nine = [](DWORD minor, const char16_t* sp) {
    Facts f;
    f.platform = VER_PLATFORM_WIN32_WINDOWS;
    f.major = 4;
    f.minor = minor;
    f.sp = sp;
    return f;
  };
  // No extended record and a nonzero R2 metric give 30. The same version with the metric at 0
  // gives 20 in the registry fallback test.
  Facts r2 = Nt(5, 2, 0);
  r2.extended = false;
  r2.r2 = 1;
  // Neighbouring rows often differ in one fact, which pins the precedence. For a 5.2 server,
  // plain, enterprise and datacenter give 20, 21, 22 on Intel, 24, 25, 26 on IA64 and 27, 28, 29
  // on AMD64.
  std::vector<Case> cases = {
      {win32s, 71},
      {nine(0, u""), 1},
      {nine(0, u" C"), 2},
      {nine(10, u""), 3},
      {nine(10, u" A"), 4},
      {nine(90, u""), 5},
      {Nt(4, 0, ws), 8},
      {Nt(4, 0, srv, VER_SUITE_ENTERPRISE), 10},
      {Nt(4, 0, srv), 9},
      {Nt(5, 0, ws), 12},
      {Nt(5, 0, srv, VER_SUITE_DATACENTER), 14},
      {Nt(5, 0, srv, VER_SUITE_ENTERPRISE), 15},
      {Nt(5, 0, dc), 13},
      {Nt(5, 1, ws), 18},
      {Nt(5, 1, ws, VER_SUITE_PERSONAL), 17},
      {Nt(5, 1, ws, 0, x64), 16},
      {Nt(5, 2, ws, 0, x64), 19},
      {Nt(5, 2, ws, VER_SUITE_WH_SERVER), 53},
      {Nt(5, 2, srv, VER_SUITE_ENTERPRISE, x64), 28},
      {Nt(5, 2, srv, VER_SUITE_DATACENTER, x64), 29},
      {Nt(5, 2, srv, 0, x64), 27},
      {Nt(5, 2, srv, VER_SUITE_DATACENTER, ia64), 26},
      {Nt(5, 2, srv, VER_SUITE_ENTERPRISE, ia64), 25},
      {Nt(5, 2, srv, 0, ia64), 24},
      {Nt(5, 2, srv, VER_SUITE_DATACENTER), 22},
      {Nt(5, 2, srv, VER_SUITE_ENTERPRISE), 21},
      {Nt(5, 2, srv, VER_SUITE_BLADE), 23},
      {Nt(5, 2, srv), 20},
      {r2, 30},
      {Nt(6, 0, ws), 31},
      {Nt(6, 0, ws, VER_SUITE_PERSONAL), 36},
      {Nt(6, 0, srv, VER_SUITE_DATACENTER), 46},
      {Nt(6, 0, srv, VER_SUITE_ENTERPRISE), 42},
      {Nt(6, 0, srv), 49},
      {Nt(6, 1, ws, 0, x64), 54},
      {Nt(6, 1, srv, VER_SUITE_DATACENTER, x64), 64},
      {Nt(6, 1, srv, VER_SUITE_ENTERPRISE, x64), 65},
      {Nt(6, 1, srv, 0, x64), 66},
      {Nt(6, 2, ws, 0, x64), 67},
      {Nt(6, 2, srv, VER_SUITE_ENTERPRISE, x64), 68},
      {Nt(6, 3, ws, 0, x64), 69},
      {Nt(6, 3, srv, 0, x64), 70},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].kind, Kind(cases[i].f)) << "case " << i;
  Facts none;
  none.extended = none.basic = false;
  EXPECT_EQ(0, Kind(none));
}

TEST(SystemInfo, RegistryFallbackWithoutExtendedRecord) {
  testkit::TempRoot root;
  auto basic = [](DWORD major, DWORD minor) {
    Facts f = Nt(major, minor, 0);
    f.extended = false;
    return f;
  };
  // No ProductOptions key: the detection ends with the error, the kind so far stays.
  {
    CSystemInfo info(std::unique_ptr<CSystemFacts>(new FakeFacts(basic(5, 2))));
    EXPECT_EQ(20, info.OsKind());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, info.DetectionError());
    EXPECT_FALSE(info.ExtendedVersion());
    // The facts still carry "Service Pack 1", yet no text is produced once detection has ended
    // with an error.
    EXPECT_TRUE(info.ServicePackText().empty());
  }
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
  struct Case {
    const char16_t* type;
    DWORD major, minor;
    int kind;
  };
  // The product type is matched without regard to case, and its meaning depends on the version:
  // LANMANNT gives 9 on 4.0, 13 on 5.0 and 20 on 5.2. An unknown type is no error; it leaves the
  // general kind, here 6.
  for (auto c : {Case{u"WinNT", 4, 0, 8}, Case{u"LANMANNT", 5, 2, 20}, Case{u"lanmannt", 5, 0, 13},
                 Case{u"LanmanNT", 4, 0, 9}, Case{u"SERVERNT", 5, 2, 21}, Case{u"ServerNT", 5, 0, 15},
                 Case{u"SERVERNT", 4, 0, 10}, Case{u"Other", 4, 0, 6}}) {
    ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ProductType", c.type));
    CSystemInfo info(std::unique_ptr<CSystemFacts>(new FakeFacts(basic(c.major, c.minor))));
    EXPECT_EQ(c.kind, info.OsKind()) << vxl::reg::ToUtf8(c.type) << " " << c.major << "." << c.minor;
    EXPECT_EQ(0u, info.DetectionError());
  }
  // A value longer than 80 bytes is an error of its own.
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ProductType", std::u16string(60, u'X')));
  // Sixty two-byte units make at least 120 bytes. The kind stays at 11, the 5.0 value before a
  // product type refines it to 13 or 15 as in the rows above.
  CSystemInfo info(std::unique_ptr<CSystemFacts>(new FakeFacts(basic(5, 0))));
  EXPECT_EQ(ERROR_MORE_DATA, info.DetectionError());
  EXPECT_EQ(11, info.OsKind());
}

TEST(SystemInfo, ServicePackText) {
  testkit::TempRoot root;
  Facts f = Nt(5, 2, VER_NT_SERVER);
  f.sp = u"Service Pack 2";
  f.build = 3790;
  EXPECT_EQ(u"Service Pack 2 (Build 3790)\n", CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(f))).ServicePackText());
  Facts nt4 = Nt(4, 0, VER_NT_WORKSTATION);
  nt4.sp = u"Service Pack 6";
  nt4.build = 1381;
  EXPECT_EQ(u"Service Pack 6 (Build 1381)\n", CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(nt4))).ServicePackText());
  // The mere presence of this key turns "6" into "6a"; no value is needed. The plain text has to
  // be checked before the key is created.
  ASSERT_EQ(0, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009"));
  EXPECT_EQ(u"Service Pack 6a (Build 1381)\n", CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(nt4))).ServicePackText());
  Facts nine;
  nine.platform = VER_PLATFORM_WIN32_WINDOWS;
  nine.major = 4;
  EXPECT_TRUE(CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(nine))).ServicePackText().empty());
}

TEST(SystemInfo, ExchangeFlags) {
  struct Case {
    std::vector<std::u16string> keys;
    bool setup_dword;
    // Written to the registry only when setup_dword is set; otherwise the value is absent, which
    // differs from a stored 0.
    DWORD services_version;
    DWORD want;
  };
  const std::u16string v14 = u"Software\\Microsoft\\ExchangeServer\\v14";
  const std::u16string v8 = u"Software\\Microsoft\\Exchange\\v8.0";
  // The rows fix the precedence: a v8.0 key outranks the Setup value 65, and v14 outranks v8.0. In
  // the last row the hub role under v8.0 must not leak into the result, since roles are read from
  // the chosen version's key.
  std::vector<Case> cases = {
      {{}, false, 0, kExchangeNone},
      {{}, true, 60, kExchange2000},
      {{}, true, 65, kExchange2003},
      {{}, true, 70, kExchangeNone},
      {{v8, v8 + u"\\HubTransportRole"}, true, 65, kExchange2007 | kExchangeHubRole},
      {{v14, v14 + u"\\EdgeTransportRole", v14 + u"\\MailboxRole", v8, v8 + u"\\HubTransportRole"}, false, 0,
       kExchange2010 | kExchangeEdgeRole | kExchangeMailboxRole},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each row needs an empty registry; a v14 key surviving from an earlier row would outrank
    // whatever a later one sets up.
    testkit::TempRoot root;
    for (auto& k : cases[i].keys) ASSERT_EQ(0, vxl::reg::CreateKey(HKEY_LOCAL_MACHINE, k));
    if (cases[i].setup_dword) {
      ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\Setup", u"Services version",
                                      cases[i].services_version));
    }
    EXPECT_EQ(cases[i].want, CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(Facts()))).ExchangeFlags())
        << "case " << i;
  }
  // A version stored as text counts as missing.
  testkit::TempRoot root;
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\Setup", u"Services version", u"65"));
  EXPECT_EQ(kExchangeNone, CSystemInfo(std::unique_ptr<CSystemFacts>(new FakeFacts(Facts()))).ExchangeFlags());
}

TEST(SystemInfo, ProcessInstanceUsesInjectedFacts) {
  testkit::TempRoot root;
  // The facts are injected before the shared instance is requested. They match the table row for
  // kind 28, and a separately constructed object below is unaffected by them.
  CSystemInfo::SetFactsForInstance(std::unique_ptr<CSystemFacts>(new FakeFacts(Nt(5, 2, VER_NT_SERVER, VER_SUITE_ENTERPRISE, PROCESSOR_ARCHITECTURE_AMD64))));
  EXPECT_EQ(28, CSystemInfo::Instance().OsKind());
  EXPECT_EQ(&CSystemInfo::Instance(), &CSystemInfo::Instance());
  EXPECT_EQ(66, CSystemInfo().OsKind());  // the host's own facts
}

// --- CComSecurity -----------------------------------------------------------------------------

struct ParsedAce {
  DWORD mask;
  std::string sid;
};

// Walks an access list by hand. After the 8-byte list header, each entry has a 4-byte header, a
// 4-byte mask and then the SID. AceSize leads to the next entry: one for S-1-5-18 takes 8 + 12 =
// 20 bytes, so a second starts at offset 28. The list must be well formed, as AceCount and AceSize
// steer the walk.
std::vector<ParsedAce> Aces(const BYTE* acl_bytes) {
  ACL acl;
  std::memcpy(&acl, acl_bytes, sizeof acl);
  std::vector<ParsedAce> out;
  size_t off = sizeof(ACL);
  for (WORD i = 0; i < acl.AceCount; ++i) {
    ACE_HEADER h;
    // Copied out rather than cast, because an entry inside a byte buffer need not be aligned for
    // the structure.
    std::memcpy(&h, acl_bytes + off, sizeof h);
    EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, h.AceType);
    DWORD mask;
    std::memcpy(&mask, acl_bytes + off + 4, 4);
    out.push_back({mask, vxl::security::SidToString(const_cast<BYTE*>(acl_bytes + off + 8))});
    off += h.AceSize;
  }
  return out;
}

TEST(ComSecurity, PrincipalSidsOfWellKnownAccounts) {
  struct Case {
    const char16_t* name;
    const char* sid;
  };
  for (auto c : {Case{u"NT AUTHORITY\\SYSTEM", "S-1-5-18"}, Case{u"nt authority\\networkservice", "S-1-5-20"},
                 Case{u"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20"}, Case{u"BUILTIN\\Administrators", "S-1-5-32-544"},
                 Case{u"Everyone", "S-1-1-0"}}) {
    PSID sid = nullptr;
    ASSERT_EQ(0u, CComSecurity::GetPrincipalSid(c.name, &sid));
    EXPECT_EQ(c.sid, vxl::security::SidToString(sid));
    // The SID comes from the C heap and belongs to the caller; after the failed lookup below the
    // pointer is still null and there is nothing to free.
    std::free(sid);
  }
  PSID sid = nullptr;
  EXPECT_EQ(ERROR_NONE_MAPPED, CComSecurity::GetPrincipalSid(u"EVIL\\nobody", &sid));
  EXPECT_EQ(nullptr, sid);
}

TEST(ComSecurity, AllowAccountAppendsExecuteEntries) {
  CComSecurity sec;
  EXPECT_EQ(0, sec.Dacl()->AceCount);
  EXPECT_EQ(8, sec.Dacl()->AclSize);
  ASSERT_EQ(0u, sec.AllowAccount(u"NT AUTHORITY\\SYSTEM"));
  ASSERT_EQ(0u, sec.AllowAccount(u"NT AUTHORITY\\NETWORKSERVICE"));
  // A failed lookup must leave the list as it was; the count of two checked below depends on that.
  EXPECT_EQ(ERROR_NONE_MAPPED, sec.AllowAccount(u"nobody"));
  auto aces = Aces(reinterpret_cast<const BYTE*>(sec.Dacl()));
  ASSERT_EQ(2u, aces.size());
  EXPECT_EQ(COM_RIGHTS_EXECUTE, aces[0].mask);
  EXPECT_EQ("S-1-5-18", aces[0].sid);
  EXPECT_EQ("S-1-5-20", aces[1].sid);

  // CopyAcl appends in order, and refuses a list that does not fit or is damaged.
  std::vector<BYTE> big(256);
  PACL target = reinterpret_cast<PACL>(big.data());
  target->AclRevision = ACL_REVISION;
  // AclSize states the capacity of the target, not the bytes in use. The vector's zeroed memory
  // supplies the AceCount of 0 from which appending starts.
  target->AclSize = 256;
  ASSERT_EQ(0u, CComSecurity::CopyAcl(sec.Dacl(), target));
  EXPECT_EQ(2, target->AceCount);
  // Leaves 10 bytes after the list header, while the first entry needs 20.
  std::vector<BYTE> small(sizeof(ACL) + 10);
  PACL tiny = reinterpret_cast<PACL>(small.data());
  tiny->AclRevision = ACL_REVISION;
  tiny->AclSize = static_cast<WORD>(small.size());
  EXPECT_EQ(ERROR_ALLOTTED_SPACE_EXCEEDED, CComSecurity::CopyAcl(sec.Dacl(), tiny));
  // The damaged source is reported even though the tiny target could not hold its entries either,
  // so the source is validated before space is considered.
  target->AceCount = 40;  // entries beyond its size
  EXPECT_EQ(ERROR_INVALID_ACL, CComSecurity::CopyAcl(target, tiny));
}

TEST(ComSecurity, SelfRelativeDescriptorLayout) {
  EXPECT_EQ(E_INVALIDARG, CComSecurity::BuildSelfRelativeSD(nullptr, nullptr, nullptr));
  CComSecurity sec;
  ASSERT_EQ(0u, sec.AllowAccount(u"NT AUTHORITY\\SYSTEM"));
  // Has to come from malloc, since the call may replace it with a larger block; the test frees
  // whatever pointer it gets back.
  BYTE* buf = static_cast<BYTE*>(std::malloc(4));  // grown by the call
  DWORD len = 0;
  ASSERT_EQ(S_OK, CComSecurity::BuildSelfRelativeSD(sec.Dacl(), &buf, &len));
  SECURITY_DESCRIPTOR_RELATIVE h;
  ASSERT_GE(len, sizeof h);
  std::memcpy(&h, buf, sizeof h);
  EXPECT_EQ(1, h.Revision);
  EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT, h.Control);
  EXPECT_EQ(20u, h.Dacl);
  EXPECT_EQ(0u, h.Sacl);
  // The parts follow one another without gaps: 20 bytes of header, the access list, the owner SID,
  // then the group SID, whose end must equal the returned length.
  EXPECT_EQ(20u + sec.Dacl()->AclSize, h.Owner);
  std::string user = vxl::security::SidToString(buf + h.Owner);
  EXPECT_EQ(user, vxl::security::SidToString(buf + h.Group));
  PSID me = vxl::security::ProcessUserSid();
  EXPECT_EQ(vxl::security::SidToString(me), user);
  EXPECT_EQ(len, h.Group + vxl::security::SidLength(me));
  std::free(me);
  auto aces = Aces(buf + h.Dacl);
  ASSERT_EQ(1u, aces.size());
  EXPECT_EQ("S-1-5-18", aces[0].sid);
  std::free(buf);
}

TEST(ComSecurity, LaunchPermissionHoldsExecuteEntriesByOsKind) {
  testkit::TempRoot root;
  const std::u16string appid = u"{6A2B5C11-0000-4000-8000-000000000001}";
  struct Case {
    int kind;
    std::vector<std::string> sids;
  };
  // Kind 19 is a workstation in the table above and admits the system account alone; the server
  // kinds 20 and 66 add the network service. The comparison also fixes the order of the entries.
  for (auto c : {Case{19, {"S-1-5-18"}}, Case{20, {"S-1-5-18", "S-1-5-20"}}, Case{66, {"S-1-5-18", "S-1-5-20"}}}) {
    ASSERT_EQ(S_OK, vxl::security::WriteLaunchPermission(appid, c.kind));
    std::vector<BYTE> blob;
    DWORD type = 0;
    ASSERT_EQ(0, vxl::reg::GetBinary(HKEY_CLASSES_ROOT, u"AppID\\" + appid, u"LaunchPermission", &blob, &type));
    EXPECT_EQ(REG_BINARY, type);
    SECURITY_DESCRIPTOR_RELATIVE h;
    ASSERT_GE(blob.size(), sizeof h);
    std::memcpy(&h, blob.data(), sizeof h);
    auto aces = Aces(blob.data() + h.Dacl);
    std::vector<std::string> got;
    for (auto& a : aces) {
      EXPECT_EQ(COM_RIGHTS_EXECUTE, a.mask);
      got.push_back(a.sid);
    }
    EXPECT_EQ(c.sids, got) << "kind " << c.kind;
  }
  EXPECT_EQ(E_INVALIDARG, vxl::security::WriteLaunchPermission(u"..\\x", 20));
}

// --- request container ------------------------------------------------------------------------

TEST(RequestContainer, HoldsClassIdMethodAndArguments) {
  VARIANT c;
  VariantInit(&c);
  // An odd byte length survives the copy.
  BSTR clsid = SysAllocStringByteLen("{ABC-123}x\xff", 11);
  // Three arguments make five elements: the class id at 0, the method number at 1 and the
  // arguments at 2 to 4. That gives the upper bound of 4 checked below and makes a fourth Add
  // throw.
  CRequestContainer req(&c, clsid, 6, 3);
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_UI4;
  a.ulVal = 7;
  req.Add(a);
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = SysAllocString(u"text");
  req.Add(s);
  req.Add(a);
  try {
    req.Add(a);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ("Too much parameters!", e.what());
  }
  EXPECT_EQ(VT_ARRAY | VT_VARIANT, c.vt);
  LONG lb = -1, ub = -1;
  ASSERT_EQ(S_OK, SafeArrayGetLBound(c.parray, 1, &lb));
  ASSERT_EQ(S_OK, SafeArrayGetUBound(c.parray, 1, &ub));
  EXPECT_EQ(0, lb);
  EXPECT_EQ(4, ub);
  VARIANT e;
  VariantInit(&e);
  LONG i = 0;
  ASSERT_EQ(S_OK, SafeArrayGetElement(c.parray, &i, &e));
  ASSERT_EQ(VT_BSTR, e.vt);
  ASSERT_EQ(11u, SysStringByteLen(e.bstrVal));
  EXPECT_EQ(0, std::memcmp(e.bstrVal, clsid, 11));
  // SafeArrayGetElement hands out a copy, so the string in e is the test's to free before e is
  // reused.
  VariantClear(&e);
  i = 1;
  ASSERT_EQ(S_OK, SafeArrayGetElement(c.parray, &i, &e));
  EXPECT_EQ(VT_UI4, e.vt);
  EXPECT_EQ(6u, e.ulVal);
  i = 3;
  ASSERT_EQ(S_OK, SafeArrayGetElement(c.parray, &i, &e));
  ASSERT_EQ(VT_BSTR, e.vt);
  EXPECT_EQ(u"text", std::u16string(e.bstrVal));
  VariantClear(&e);
  VariantClear(&s);
  // Destroys the array with its own copies; the original text in s and the class id string are
  // released separately.
  VariantClear(&c);
  SysFreeString(clsid);
}

TEST(RequestContainer, InvalidContainerAndNonArrayStore) {
  try {
    CRequestContainer req(nullptr, nullptr, 1, 0);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ("Invalid container!", e.what());
  }
  VARIANT plain;
  VariantInit(&plain);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = 42;
  CRequestContainer::Store(&plain, 5, v);  // not an array: replaced by the copy
  EXPECT_EQ(VT_UI4, plain.vt);
  EXPECT_EQ(42u, plain.ulVal);
  // An array store out of range fails as a COM error.
  VARIANT c;
  VariantInit(&c);
  // With no arguments the array has just elements 0 and 1, so index 9 is out of range.
  CRequestContainer req(&c, nullptr, 1, 0);
  EXPECT_THROW(CRequestContainer::Store(&c, 9, v), HRXEx);
  VariantClear(&c);
}

}  // namespace
