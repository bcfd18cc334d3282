// The directory calls against a slapd directory (testkit/slapd.h) loaded with
// the directory accessor's test LDIF, with a size limit of 5 entries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ldap/adsi.h"
#include "testkit/slapd.h"

namespace {

using vxl::com::ComPtr;

// The upper half 0x8007 marks a failure that carries a Win32 error code, and the lower half is
// that code: 0x052E is 1326, a failed logon.
const HRESULT kDown = static_cast<HRESULT>(0x8007203A);
const HRESULT kLogon = static_cast<HRESULT>(0x8007052E);
const HRESULT kNoObject = static_cast<HRESULT>(0x80072030);
const std::u16string kSuffix = u"dc=test,dc=example";

// Widens one char at a time, so it is right for ASCII only. The callers pass port numbers and
// account names.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The tests share one slapd, started before the first of them and deleted after the last, and the
// environment variables set here hold for the whole process. A test that changes a variable or
// restarts the server therefore has to leave things usable for the tests after it.
class Directory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new testkit::TempRoot();
    slapd_ = new testkit::Slapd();
    std::string error;
    testkit::SlapdOptions o;
    o.sizeLimit = 5;
    // The outcome is kept in ok_ and asserted in SetUp, so when the server does not start, each
    // test fails there before its body runs.
    ok_ = slapd_->Start(root_->path() + "/slapd", VXL_DIRECTORY_LDIF, &error, o);
    if (!ok_) std::fprintf(stderr, "%s\n", error.c_str());
    ::setenv("LDAPTLS_CACERT", slapd_->caFile().c_str(), 1);
    ::setenv("VXL_GC_PORT", std::to_string(slapd_->gcPort()).c_str(), 1);
    ::setenv("VXL_LDAP_PORT", std::to_string(slapd_->ldapPort()).c_str(), 1);
    ::setenv("VXL_LDAP_TIMEOUT_MS", "5000", 1);
    // User names that are no DN are looked up with this account. Its own name is a DN, so no
    // anonymous lookup is needed to find it first.
    vxl::ldap::SetResolutionAccount([] {
      return std::make_pair(std::u16string(u"cn=svc-reader,cn=Users,dc=test,dc=example"),
                            std::u16string(u"reader-secret"));
    });
  }
  static void TearDownTestSuite() {
    // The server goes before the root, because its folder lies below the root's path.
    delete slapd_;
    delete root_;
  }
  void SetUp() override { ASSERT_TRUE(ok_); }

  // The interface id is derived from the type of the out pointer, so the two cannot disagree.
  // Leaving out user and password passes null for both, which opens the path anonymously.
  template <class I>
  HRESULT Open(const std::u16string& path, ComPtr<I>* out, const char16_t* user = nullptr,
               const char16_t* password = nullptr) {
    return ADsOpenObject(path.c_str(), user, password, ADS_SECURE_AUTHENTICATION, vxl::com::IidOf<I>(),
                         out->PutVoid());
  }
  // The first value of every row, with the column's type.
  static std::vector<std::string> Rows(IDirectorySearch* s, const std::u16string& filter, const std::u16string& attr,
                                       DWORD* type = nullptr, HRESULT* result = nullptr) {
    std::vector<std::string> rows;
    // The search calls take mutable strings, hence the copies. names points into a, so a has to
    // live until the search is closed.
    std::u16string f = filter, a = attr;
    LPWSTR names[] = {&a[0]};
    ADS_SEARCH_HANDLE h = nullptr;
    HRESULT hr = s->ExecuteSearch(&f[0], names, 1, &h);
    // Stored before the early return, so that a caller can tell a failed search from one that
    // found nothing; both give an empty vector.
    if (result) *result = hr;
    if (FAILED(hr)) return rows;
    // Anything but S_OK ends the loop, so the end of the rows and an error while reading them look
    // the same to the caller.
    while (s->GetNextRow(h) == S_OK) {
      ADS_SEARCH_COLUMN col;
      // An entry for which the column cannot be read adds no element, so the result may be shorter
      // than the number of entries found.
      if (s->GetColumn(h, &a[0], &col) != S_OK) continue;
      if (type) *type = col.dwADsType;
      if (col.dwNumValues > 0) {
        // Octets are copied by length because they may hold zero bytes. The other types the tests
        // ask for are zero-terminated wide strings in the same union, so reading them all through
        // CaseIgnoreString works.
        if (col.dwADsType == ADSTYPE_OCTET_STRING) {
          rows.push_back(std::string(reinterpret_cast<char*>(col.pADsValues[0].OctetString.lpValue),
                                     col.pADsValues[0].OctetString.dwLength));
        } else {
          std::u16string t = col.pADsValues[0].CaseIgnoreString;
          rows.push_back(std::string(t.begin(), t.end()));
        }
      }
      // The values were copied into rows above, so nothing returned points into the freed column.
      s->FreeColumn(&col);
    }
    s->CloseSearchHandle(h);
    return rows;
  }
  // The path names no port; the server's ports were put into VXL_GC_PORT and VXL_LDAP_PORT when
  // the suite started.
  std::u16string Gc() { return u"GC://127.0.0.1"; }
  std::u16string Ldap() { return u"LDAP://127.0.0.1/"; }

  static testkit::TempRoot* root_;
  static testkit::Slapd* slapd_;
  static bool ok_;
};
testkit::TempRoot* Directory::root_ = nullptr;
testkit::Slapd* Directory::slapd_ = nullptr;
bool Directory::ok_ = false;

TEST_F(Directory, Locator) {
  PDOMAIN_CONTROLLER_INFOW info = nullptr;
  ::setenv("VXL_GC_SERVER", "127.0.0.1", 1);
  // The host from VXL_GC_SERVER comes back with two backslashes in front. The info block belongs
  // to the caller, who frees it.
  ASSERT_EQ(DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info), 0u);
  EXPECT_EQ(std::u16string(info->DomainControllerName), u"\\\\127.0.0.1");
  NetApiBufferFree(info);
  // 87 is ERROR_INVALID_PARAMETER: a computer name as first argument is refused, where null was
  // accepted.
  EXPECT_EQ(DsGetDcNameW(u"x", nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &info), 87u);
  ::unsetenv("VXL_GC_SERVER");
}

TEST_F(Directory, RootSearchesAndColumnTypes) {
  ComPtr<IADsContainer> root;
  ASSERT_EQ(Open(Gc(), &root), S_OK);
  CComBSTR contexts;
  ASSERT_EQ(root->get_NamingContexts(&contexts), S_OK);
  EXPECT_EQ(contexts.str(), kSuffix);
  ComPtr<IDirectorySearch> search;
  ASSERT_EQ(root->QueryInterface(vxl::com::IidOf<IDirectorySearch>(), search.PutVoid()), S_OK);
  void* none = nullptr;
  // On a live connection an unknown interface id gives the usual E_NOINTERFACE.
  // SearchObjectAcrossARestart relies on the same call to notice a lost connection.
  EXPECT_EQ(search->QueryInterface(GUID_NULL, &none), E_NOINTERFACE);
  // Each attribute is paired with the column type it must be reported as. The expected objectGUID
  // is 16 raw bytes, not text.
  struct Case {
    std::u16string attr;
    DWORD type;
    std::string first;
  } cases[] = {
      {u"distinguishedName", ADSTYPE_DN_STRING, "cn=Alice Able,cn=Users,dc=test,dc=example"},
      {u"employeeCode", ADSTYPE_CASE_EXACT_STRING, "E-1"},
      {u"displayName", ADSTYPE_CASE_IGNORE_STRING, "Alice A. Able"},
      {u"name", ADSTYPE_CASE_IGNORE_STRING, "Alice Able"},
      {u"countryTag", ADSTYPE_PRINTABLE_STRING, "DE"},
      {u"phoneCode", ADSTYPE_NUMERIC_STRING, "12345"},
      {u"objectGUID", ADSTYPE_OCTET_STRING, std::string("\xa1\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x0f", 16)},
  };
  for (const auto& c : cases) {
    DWORD type = 0;
    // The filter matches a single entry, so exactly one row is expected and its first value is the
    // one compared.
    auto rows = Rows(search.Get(), u"(sAMAccountName=alice)", c.attr, &type);
    ASSERT_EQ(rows.size(), 1u) << std::string(c.attr.begin(), c.attr.end());
    EXPECT_EQ(type, c.type) << std::string(c.attr.begin(), c.attr.end());
    EXPECT_EQ(rows[0], c.first);
  }
  // Nine groups, and the size limit of 5: the entries that came.
  HRESULT hr = E_FAIL;
  // The filter has no outer parentheses and is accepted all the same. Reaching the size limit is
  // not reported as a failure: hr starts as E_FAIL and must become S_OK although four groups are
  // left out.
  EXPECT_EQ(Rows(search.Get(), u"objectCategory=group", u"name", nullptr, &hr).size(), 5u);
  EXPECT_EQ(hr, S_OK);
  EXPECT_TRUE(Rows(search.Get(), u"(sAMAccountName=nobody)", u"name").empty());
  // memberOf follows the groups' member values.
  EXPECT_EQ(Rows(search.Get(), u"(&(objectCategory=Group)(memberOf=cn=Top,cn=Groups,dc=test,dc=example))",
                 u"distinguishedName"),
            std::vector<std::string>{"cn=Mid,cn=Groups,dc=test,dc=example"});
  // A broken filter fails cleanly.
  Rows(search.Get(), u"(&(cn=x)", u"name", nullptr, &hr);
  EXPECT_TRUE(FAILED(hr));
  ADS_SEARCH_COLUMN col;
  EXPECT_EQ(search->GetColumn(nullptr, nullptr, &col), E_ADS_INVALID_SEARCH_HANDLE);
}

TEST_F(Directory, EntriesByDnAndGuid) {
  // A slash after the one that ends the host belongs to the DN. Plain and braced GUIDs list the
  // bytes in order, while the dashed form reverses the first group, so 080808a8 stands for a8 08
  // 08 08. A GUID that is too short is a bad path; a well-formed one that matches nothing is a
  // missing object.
  struct Case {
    std::u16string path;
    HRESULT hr;
  } cases[] = {
      {Ldap() + u"cn=Slash/Name,cn=Users," + kSuffix, S_OK},
      {Ldap() + u"cn=Semi\\;Colon,cn=Users," + kSuffix, S_OK},
      {Ldap() + u"<GUID=a808080808080808080808080808080f>", S_OK},
      {Ldap() + u"<GUID={a808080808080808080808080808080f}>", S_OK},
      {Ldap() + u"<GUID=080808a8-0808-0808-0808-08080808080f>", S_OK},
      {Ldap() + u"<GUID=ffffffffffffffffffffffffffffffff>", kNoObject},
      {Ldap() + u"<GUID=a80808080808080808080808080808>", E_ADS_BAD_PATHNAME},
      {Ldap() + u"cn=Nobody,cn=Users," + kSuffix, kNoObject},
      {u"LDAP://", E_ADS_BAD_PATHNAME},
  };
  for (const auto& c : cases) {
    ComPtr<IADs> o;
    EXPECT_EQ(Open(c.path, &o), c.hr) << std::string(c.path.begin(), c.path.end());
    if (c.hr != S_OK) continue;
    VARIANT v;
    VariantInit(&v);
    CComBSTR attr(u"distinguishedName");
    ASSERT_EQ(o->Get(attr, &v), S_OK);
    ASSERT_EQ(v.vt, VT_BSTR);
    VariantClear(&v);
  }
  ComPtr<IADs> alice;
  // The entry opened by GUID returns the same undashed digits from get_GUID, so the text can be
  // used in a path again.
  ASSERT_EQ(Open(Ldap() + u"<GUID=a101010101010101010101010101010f>", &alice), S_OK);
  CComBSTR guid;
  ASSERT_EQ(alice->get_GUID(&guid), S_OK);
  EXPECT_EQ(guid.str(), u"a101010101010101010101010101010f");
  VARIANT v;
  VariantInit(&v);
  CComBSTR description(u"description"), missing(u"manager"), octets(u"objectGUID"), memberOf(u"memberOf");
  ASSERT_EQ(alice->Get(description, &v), S_OK);
  // Two values arrive as an array of variants, whereas a single value, like memberOf below,
  // arrives as a plain BSTR. Callers have to check vt before reading.
  ASSERT_EQ(v.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(v.parray->rgsabound[0].cElements, 2u);
  VariantClear(&v);
  // An absent attribute and one that Get does not convert, such as the binary objectGUID, fail
  // with different codes.
  EXPECT_EQ(alice->Get(missing, &v), E_ADS_PROPERTY_NOT_FOUND);
  EXPECT_EQ(alice->Get(octets, &v), E_ADS_CANT_CONVERT_DATATYPE);
  ASSERT_EQ(alice->Get(memberOf, &v), S_OK);
  EXPECT_EQ(vxl::com::BstrToString(v.bstrVal), u"cn=Top,cn=Groups," + kSuffix);
  VariantClear(&v);
}

TEST_F(Directory, Binds) {
  const std::u16string bob = u"cn=Bob Baker,cn=Users," + kSuffix;
  struct Case {
    std::u16string user, password;
    HRESULT hr;
  } cases[] = {
      {bob, u"bob-secret", S_OK},
      {bob, u"wrong", kLogon},
      {bob, u"", kLogon},  // an unauthenticated bind is no login
      {u"bob@test.example", u"bob-secret", S_OK},
      {u"TEST\\bob", u"bob-secret", S_OK},
      {u"bob", u"bob-secret", S_OK},
      {u"bob", u"wrong", kLogon},
      {u"nobody", u"x", kLogon},
      {u"st*r", u"x", kLogon},  // no wildcard match
      {u"", u"ignored", S_OK},  // anonymous
  };
  for (const auto& c : cases) {
    ComPtr<IADsContainer> o;
    // An empty user becomes a null pointer, which makes the bind anonymous; the password in that
    // row has no effect.
    EXPECT_EQ(Open(Gc(), &o, c.user.empty() ? nullptr : c.user.c_str(), c.password.c_str()), c.hr)
        << std::string(c.user.begin(), c.user.end());
  }
  // A password goes only over TLS: an untrusted server certificate ends the bind.
  const std::string ca = slapd_->caFile();
  ::setenv("LDAPTLS_CACERT", "/dev/null", 1);
  ComPtr<IADsContainer> o;
  EXPECT_TRUE(FAILED(Open(Gc(), &o, bob.c_str(), u"bob-secret")));
  ::setenv("LDAPTLS_CACERT", ca.c_str(), 1);
  // The directory refuses password binds without TLS: these went over StartTLS.
  EXPECT_EQ(Open(Gc(), &o, bob.c_str(), u"bob-secret"), S_OK);
  // This OID names the StartTLS extended operation, so the server's own log confirms that it was
  // requested.
  EXPECT_GT(slapd_->CountLog("EXT oid=1.3.6.1.4.1.1466.20037"), 0u);
}

TEST_F(Directory, NothingListening) {
  const int port = testkit::FreePort();
  ComPtr<IADsContainer> o;
  EXPECT_EQ(Open(u"GC://127.0.0.1:" + W(std::to_string(port)), &o), kDown);
}

// Answers the bind, then closes the connection at the next request.
TEST_F(Directory, ServerClosesAfterTheBind) {
  const int port = testkit::FreePort();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  // Open blocks until it is answered, so the server side needs a thread of its own.
  std::thread server([s] {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) return;
    unsigned char buf[512];
    const ssize_t n = ::read(c, buf, sizeof buf);
    // A reply must repeat the message ID of its request, taken here from the fifth byte, so at
    // least five bytes must have arrived.
    if (n >= 5) {
      const unsigned char reply[] = {0x30, 0x0c, 0x02, 0x01, buf[4], 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
      (void)::write(c, reply, sizeof reply);
      (void)::read(c, buf, sizeof buf);
    }
    ::close(c);
  });
  ComPtr<IADsContainer> o;
  // The bind itself was answered with success, so kDown shows that Open sends another request
  // after it and reports the loss.
  EXPECT_EQ(Open(u"GC://127.0.0.1:" + W(std::to_string(port)), &o), kDown);
  // The thread accepts on s, so it is joined before s is closed.
  server.join();
  ::close(s);
}

// Accepts and never answers: the bind ends with the operation time-out.
TEST_F(Directory, SilentServer) {
  const int port = testkit::FreePort();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // There is no accept call: the kernel completes connections from the backlog, so the client
  // connects and then waits for an answer.
  ASSERT_EQ(::listen(s, 4), 0);
  ::setenv("VXL_LDAP_TIMEOUT_MS", "500", 1);
  const auto t0 = std::chrono::steady_clock::now();
  ComPtr<IADsContainer> o;
  EXPECT_TRUE(FAILED(Open(u"GC://127.0.0.1:" + W(std::to_string(port)), &o)));
  // The bound is ten times the 500 ms set above and equals the suite's usual time-out, so ignoring
  // the shorter setting would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::setenv("VXL_LDAP_TIMEOUT_MS", "5000", 1);
  ::close(s);
}

TEST_F(Directory, SearchObjectAcrossARestart) {
  ComPtr<IDirectorySearch> search;
  ASSERT_EQ(Open(Gc(), &search), S_OK);
  EXPECT_EQ(Rows(search.Get(), u"(sAMAccountName=bob)", u"name").size(), 1u);
  void* p = nullptr;
  EXPECT_EQ(search->QueryInterface(GUID_NULL, &p), E_NOINTERFACE);
  std::string error;
  ASSERT_TRUE(slapd_->Restart(&error)) << error;
  // The closed connection shows at the probe; a new bind works.
  EXPECT_TRUE(testkit::WaitFor([&] { return search->QueryInterface(GUID_NULL, &p) == kDown; }));
  // The old object does not reconnect; after a lost connection the caller has to open a new one.
  ComPtr<IDirectorySearch> renewed;
  ASSERT_EQ(Open(Gc(), &renewed), S_OK);
  EXPECT_EQ(Rows(renewed.Get(), u"(sAMAccountName=bob)", u"name").size(), 1u);
}

TEST_F(Directory, OneSearchObjectForEightThreads) {
  ComPtr<IDirectorySearch> search;
  ASSERT_EQ(Open(Gc(), &search), S_OK);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Neighbouring threads ask for different users, so a row delivered to the wrong thread
        // would show as a mismatch.
        const std::u16string who = t % 2 ? u"bob" : u"carol";
        auto rows = Rows(search.Get(), u"(sAMAccountName=" + who + u")", u"sAMAccountName");
        if (rows.size() == 1 && W(rows[0]) == who) ++good;
      }
    });
  }
  // The threads use search and good by reference, so all must end before those go out of scope.
  // Eight threads with 20 searches each give 160.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
