// Calls between processes: values by value, object references across three
// processes, callbacks, reference counts, a dead server, access control and
// bad input on the socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <cstring>

#include "com/callcount.h"
#include "com/kept_blocks.h"
#include "com/wire.h"
#include "gtest/gtest.h"
#include "test_obj.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using vxl::com::ComObject;
using vxl::com::ComPtr;
using vxl::com::IidOf;

namespace {

void RegisterServerClass(const CLSID& clsid, const std::string& program) {
  vxl::com::ClassRegistration r;
  r.clsid = clsid;
  r.description = u"Test server";
  std::string p = testkit::BuildFile(program);
  r.local_server_path = std::u16string(p.begin(), p.end());
  ASSERT_EQ(vxl::com::RegisterClassEntry(r), S_OK);
}

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    RegisterServerClass(CLSID_TestServer1, "comtestsrv1");
    RegisterServerClass(CLSID_TestServer2, "comtestsrv2");
  }
  void TearDown() override {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    vxl::com::ShutdownRemoting();
    CoUninitialize();
  }
  ComPtr<ITestObj> Create(const CLSID& clsid) {
    ComPtr<ITestObj> o;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IidOf<ITestObj>(), o.PutVoid()), S_OK);
    if (o) {
      ULONG pid = 0;
      if (o->Pid(&pid) == S_OK) pids_.push_back(static_cast<pid_t>(pid));
    }
    return o;
  }
  static ULONG Live(ITestObj* o) {
    ULONG n = 0;
    EXPECT_EQ(o->LiveObjects(&n), S_OK);
    return n;
  }

  testkit::TempRoot root_;
  std::vector<pid_t> pids_;
};

TEST_F(Remote, ValuesCrossByValue) {
  auto o = Create(CLSID_TestServer1);
  ASSERT_TRUE(o);
  // Odd byte lengths, inner zero bytes, empty and null strings keep their form.
  struct Case {
    BSTR in;
    bool null_out;
  } cases[] = {
      {vxl::com::BstrFromBytes(std::string("a\0bcdef", 7)), false},
      {vxl::com::BstrFromBytes(std::string()), false},
      {nullptr, true},
      {vxl::com::BstrFromString(u"\u00e9\u4e2d\U0001F600"), false},
  };
  for (auto& c : cases) {
    BSTR out = reinterpret_cast<BSTR>(0x1);
    ASSERT_EQ(o->Echo(c.in, &out), S_OK);
    EXPECT_EQ(out == nullptr, c.null_out);
    EXPECT_EQ(vxl::com::BstrBytes(out), vxl::com::BstrBytes(c.in));
    EXPECT_EQ(SysStringByteLen(out), SysStringByteLen(c.in));
    SysFreeString(out);
    SysFreeString(c.in);
  }
  // A VARIANT holding an array that holds an array.
  SAFEARRAY* inner = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  LONG i = 0;
  SafeArrayPutElement(inner, &i, &v);
  v.vt = VT_UI1;
  v.bVal = 200;
  i = 1;
  SafeArrayPutElement(inner, &i, &v);
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 5, 3);
  VARIANT e;
  VariantInit(&e);
  e.vt = VT_I8;
  e.llVal = -(1ll << 40);
  i = 5;
  SafeArrayPutElement(outer, &i, &e);
  e.vt = VT_BSTR;
  e.bstrVal = vxl::com::BstrFromBytes("xyz");
  i = 6;
  SafeArrayPutElement(outer, &i, &e);
  VariantClear(&e);
  e.vt = VT_ARRAY | VT_VARIANT;
  e.parray = inner;
  i = 7;
  SafeArrayPutElement(outer, &i, &e);
  VariantClear(&e);
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_ARRAY | VT_VARIANT;
  arg.parray = outer;
  VARIANT back;
  ASSERT_EQ(o->EchoVariant(arg, &back), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
  SAFEARRAY* b = back.parray;
  EXPECT_EQ(b->rgsabound[0].lLbound, 5);
  ASSERT_EQ(b->rgsabound[0].cElements, 3u);
  auto* el = static_cast<VARIANT*>(b->pvData);
  EXPECT_EQ(el[0].vt, VT_I8);
  EXPECT_EQ(el[0].llVal, -(1ll << 40));
  EXPECT_EQ(vxl::com::BstrBytes(el[1].bstrVal), "xyz");
  ASSERT_EQ(el[2].vt, VT_ARRAY | VT_VARIANT);
  auto* in2 = static_cast<VARIANT*>(el[2].parray->pvData);
  EXPECT_EQ(in2[0].boolVal, VARIANT_TRUE);
  EXPECT_EQ(in2[1].bVal, 200);
  VariantClear(&back);
  VariantClear(&arg);
}

// Large strings go out from where they lie; what arrives must be whole and in
// its place among the small values around it, also when one message holds more
// such strings than one write takes.
TEST_F(Remote, LargeValuesArriveWholeAndInOrder) {
  auto o = Create(CLSID_TestServer1);
  ASSERT_TRUE(o);
  auto pattern = [](size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 131 + seed * 7) & 0xff);
    return s;
  };
  for (size_t n : {size_t(64 * 1024 - 1), size_t(64 * 1024), size_t(3 * 1024 * 1024 + 1)}) {
    std::string bytes = pattern(n, static_cast<int>(n));
    BSTR in = vxl::com::BstrFromBytes(bytes);
    BSTR out = nullptr;
    ASSERT_EQ(o->Echo(in, &out), S_OK) << n;
    EXPECT_TRUE(vxl::com::BstrBytes(out) == bytes) << n;
    SysFreeString(out);
    SysFreeString(in);
  }
  // 600 strings of 64 KiB with a number between each two.
  const LONG count = 1200;
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, count);
  for (LONG i = 0; i < count; ++i) {
    VARIANT v;
    VariantInit(&v);
    if (i % 2) {
      v.vt = VT_I4;
      v.lVal = i;
    } else {
      v.vt = VT_BSTR;
      v.bstrVal = vxl::com::BstrFromBytes(pattern(64 * 1024, i));
    }
    SafeArrayPutElement(sa, &i, &v);
    VariantClear(&v);
  }
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_ARRAY | VT_VARIANT;
  arg.parray = sa;
  VARIANT back;
  VariantInit(&back);
  ASSERT_EQ(o->EchoVariant(arg, &back), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(back.parray->rgsabound[0].cElements, static_cast<ULONG>(count));
  auto* el = static_cast<VARIANT*>(back.parray->pvData);
  int wrong = 0;
  for (LONG i = 0; i < count; ++i) {
    if (i % 2)
      wrong += !(el[i].vt == VT_I4 && el[i].lVal == i);
    else
      wrong += !(el[i].vt == VT_BSTR && vxl::com::BstrBytes(el[i].bstrVal) == pattern(64 * 1024, i));
  }
  EXPECT_EQ(wrong, 0);
  VariantClear(&back);
  VariantClear(&arg);
}

// Large values one after another, growing and shrinking, both ways: each
// arrives whole also when its frame's block is one an earlier value left, and
// this side keeps the freed blocks for the next one.
TEST_F(Remote, LargeValuesOneAfterAnotherArriveWholeInKeptBlocks) {
  auto o = Create(CLSID_TestServer1);
  ASSERT_TRUE(o);
  const size_t mib = size_t(1) << 20;
  int seed = 0;
  for (size_t n : {5 * mib, 12 * mib, 6 * mib, 4 * mib, 20 * mib + 3, 9 * mib}) {
    std::string bytes(n, '\0');
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<char>((k * 29 + seed) & 0xff);
    BSTR in = vxl::com::BstrFromBytes(bytes);
    BSTR out = nullptr;
    ASSERT_EQ(o->Echo(in, &out), S_OK) << n;
    EXPECT_TRUE(vxl::com::BstrBytes(out) == bytes) << n;
    SysFreeString(out);
    SysFreeString(in);
    EXPECT_GE(vxl::com::KeptLargeBlockBytes(), n) << n;
    ++seed;
  }
}

// Large strings among small values of one- and two-byte kinds (so that they
// lie at odd and even places of the message), one large string after another
// and one at the end: each arrives whole and every value in its place, in the
// call and in its reply.
TEST_F(Remote, LargeStringsAmongSmallValuesAtAnyPlace) {
  auto o = Create(CLSID_TestServer1);
  ASSERT_TRUE(o);
  auto pattern = [](size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 17 + seed) & 0xff);
    return s;
  };
  const size_t mib = 1u << 20;
  struct Item {
    VARTYPE vt;
    size_t bytes;  // for strings
  };
  const std::vector<std::vector<Item>> layouts = {
      {{VT_UI1, 0}, {VT_BSTR, mib + 1}, {VT_UI1, 0}, {VT_UI1, 0}, {VT_BSTR, 3 * mib}, {VT_I2, 0}},
      {{VT_BSTR, mib}, {VT_UI1, 0}, {VT_BSTR, 2 * mib + 3}},
      {{VT_I2, 0}, {VT_UI1, 0}, {VT_BSTR, 4 * mib - 1}},
      {{VT_BSTR, 2 * mib}, {VT_BSTR, mib}, {VT_I4, 0}},
  };
  int seed = 0;
  for (const auto& layout : layouts) {
    const LONG count = static_cast<LONG>(layout.size());
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, count);
    for (LONG i = 0; i < count; ++i) {
      VARIANT v;
      VariantInit(&v);
      v.vt = layout[i].vt;
      if (v.vt == VT_BSTR)
        v.bstrVal = vxl::com::BstrFromBytes(pattern(layout[i].bytes, seed + i));
      else if (v.vt == VT_UI1)
        v.bVal = static_cast<BYTE>(seed + i);
      else if (v.vt == VT_I2)
        v.iVal = static_cast<SHORT>(seed + i);
      else
        v.lVal = seed + i;
      SafeArrayPutElement(sa, &i, &v);
      VariantClear(&v);
    }
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_ARRAY | VT_VARIANT;
    arg.parray = sa;
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(o->EchoVariant(arg, &back), S_OK) << seed;
    ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
    ASSERT_EQ(back.parray->rgsabound[0].cElements, static_cast<ULONG>(count));
    auto* el = static_cast<VARIANT*>(back.parray->pvData);
    for (LONG i = 0; i < count; ++i) {
      ASSERT_EQ(el[i].vt, layout[i].vt) << seed << " " << i;
      if (el[i].vt == VT_BSTR) {
        EXPECT_TRUE(vxl::com::BstrBytes(el[i].bstrVal) == pattern(layout[i].bytes, seed + i)) << seed << " " << i;
      } else if (el[i].vt == VT_UI1) {
        EXPECT_EQ(el[i].bVal, static_cast<BYTE>(seed + i));
      } else if (el[i].vt == VT_I2) {
        EXPECT_EQ(el[i].iVal, static_cast<SHORT>(seed + i));
      } else {
        EXPECT_EQ(el[i].lVal, seed + i);
      }
    }
    VariantClear(&back);
    VariantClear(&arg);
    seed += 10;
  }
}

TEST_F(Remote, LateBoundCallsAndTheirErrors) {
  auto o = Create(CLSID_TestServer1);
  ASSERT_TRUE(o);
  ComPtr<IDispatch> d;
  ASSERT_EQ(o->QueryInterface(IID_IDispatch, d.PutVoid()), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(u"eCHo");
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
  name = const_cast<LPOLESTR>(u"NoSuchMethod");
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  BSTR out = nullptr;
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_BSTR | VT_BYREF;  // last argument first
  args[0].byref = &out;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = vxl::com::BstrFromBytes("abc");
  DISPPARAMS p{args, nullptr, 2, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(vxl::com::BstrBytes(out), "abc");
  SysFreeString(out);
  out = nullptr;
  EXPECT_EQ(d->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  DISPPARAMS one{&args[1], nullptr, 1, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  VARIANT wrong[2];
  VariantInit(&wrong[0]);
  VariantInit(&wrong[1]);
  wrong[0].vt = VT_BSTR | VT_BYREF;
  wrong[0].byref = &out;
  wrong[1].vt = VT_I4;
  wrong[1].lVal = 3;
  DISPPARAMS mismatch{wrong, nullptr, 2, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &mismatch, nullptr, nullptr, nullptr),
            DISP_E_TYPEMISMATCH);
  VariantClear(&args[1]);
}

TEST_F(Remote, ObjectPassedThroughASecondServerIsCalledByIt) {
  auto a = Create(CLSID_TestServer1);
  auto b = Create(CLSID_TestServer2);
  ASSERT_TRUE(a && b);
  ULONG pa = 0, pb = 0;
  a->Pid(&pa);
  b->Pid(&pb);
  ASSERT_NE(pa, pb);
  ComPtr<ITestObj> child;
  ASSERT_EQ(a->MakeChild(child.Put()), S_OK);
  EXPECT_EQ(Live(a.Get()), 2u);
  // The proxy goes to the second server, which talks to the first one itself.
  ASSERT_EQ(b->Hold(child.Get()), S_OK);
  child.Reset();
  ULONG held = 0;
  ASSERT_EQ(b->HeldPid(&held), S_OK);
  EXPECT_EQ(held, pa);
  EXPECT_EQ(Live(a.Get()), 2u);  // still held by the second server
  ULONG proxies = 0;
  b->Proxies(&proxies);
  EXPECT_EQ(proxies, 1u);
  // Handing it back to its own server gives that server the object itself.
  ASSERT_EQ(b->MakeChild(child.Put()), S_OK);
  ASSERT_EQ(a->Hold(child.Get()), S_OK);
  ASSERT_EQ(a->HeldPid(&held), S_OK);
  EXPECT_EQ(held, pb);
  ASSERT_EQ(a->Drop(), S_OK);
  child.Reset();
  ASSERT_EQ(b->Drop(), S_OK);
  EXPECT_TRUE(testkit::WaitFor([&] { return Live(a.Get()) == 1; }));
  EXPECT_TRUE(testkit::WaitFor([&] { return Live(b.Get()) == 1; }));
  EXPECT_TRUE(testkit::WaitFor([&] {
    ULONG n = 9;
    b->Proxies(&n);
    return n == 0;
  }));
  a.Reset();
  b.Reset();
  EXPECT_EQ(vxl::com::GetRemoteStats().proxies, 0u);
}

TEST_F(Remote, CallbackIntoTheCallerAndItsReferenceComesBack) {
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  auto* cb = ComObject<TestObj>::Create();
  BSTR out = nullptr;
  CComBSTR ping(u"ping");
  ASSERT_EQ(a->CallBack(cb, ping, &out), S_OK);
  EXPECT_EQ(vxl::com::BstrToString(out), u"ping");
  SysFreeString(out);
  EXPECT_EQ(cb->calls.load(), 1);
  // The server keeps it, calls it later, and lets it go.
  ASSERT_EQ(a->Hold(cb), S_OK);
  ULONG pid = 0;
  ASSERT_EQ(a->HeldPid(&pid), S_OK);
  EXPECT_EQ(pid, static_cast<ULONG>(::getpid()));
  EXPECT_EQ(vxl::com::GetRemoteStats().exported_objects, 1u);
  ASSERT_EQ(a->Drop(), S_OK);
  EXPECT_TRUE(testkit::WaitFor([] { return vxl::com::GetRemoteStats().exported_objects == 0; }));
  // The last remote reference is given back just after the export entry goes.
  EXPECT_TRUE(testkit::WaitFor([&] {
    cb->AddRef();
    return cb->Release() == 1;
  }));
  EXPECT_EQ(cb->Release(), 0u);
}

TEST_F(Remote, DeadServerAnswersTheDeadPeerError) {
  auto a = Create(CLSID_TestServer1);
  auto b = Create(CLSID_TestServer2);
  ASSERT_TRUE(a && b);
  void* q = nullptr;
  EXPECT_EQ(a->QueryInterface(IID_NULL, &q), E_NOINTERFACE);
  ULONG pid = 0;
  ASSERT_EQ(a->Pid(&pid), S_OK);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(testkit::WaitFor([&] { return a->QueryInterface(IID_NULL, &q) == vxl::com::kDeadPeer; }));
  BSTR out = nullptr;
  EXPECT_EQ(a->Echo(nullptr, &out), vxl::com::kDeadPeer);
  EXPECT_EQ(b->QueryInterface(IID_NULL, &q), E_NOINTERFACE);
  // A new activation starts the server again.
  auto again = Create(CLSID_TestServer1);
  ASSERT_TRUE(again);
  ULONG pid2 = 0;
  again->Pid(&pid2);
  EXPECT_NE(pid2, pid);
}

TEST_F(Remote, UnregisteredAndUnreachableClasses) {
  ComPtr<ITestObj> o;
  const CLSID none = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CoCreateInstance(none, nullptr, CLSCTX_ALL, IidOf<ITestObj>(), o.PutVoid()),
            REGDB_E_CLASSNOTREG);
  vxl::com::ClassRegistration r;
  r.clsid = none;
  r.local_server_path = u"/nonexistent/server";
  ASSERT_EQ(vxl::com::RegisterClassEntry(r), S_OK);
  EXPECT_EQ(CoCreateInstance(none, nullptr, CLSCTX_LOCAL_SERVER, IidOf<ITestObj>(), o.PutVoid()),
            CO_E_SERVER_EXEC_FAILURE);
  r.local_server_path.clear();
  r.inproc_path = u"relative/libx.so";  // modules load by absolute path only
  ASSERT_EQ(vxl::com::RegisterClassEntry(r), S_OK);
  EXPECT_EQ(CoCreateInstance(none, nullptr, CLSCTX_INPROC_SERVER, IidOf<ITestObj>(), o.PutVoid()),
            CO_E_DLLNOTFOUND);
}

// ---------------------------------------------------------------------------
// Raw sockets against a live server.

int RawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  struct timeval tv {10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void SendFrame(int fd, uint8_t kind, uint64_t call, const std::string& payload) {
  uint32_t len = static_cast<uint32_t>(9 + payload.size());
  std::string f(4, '\0');
  std::memcpy(&f[0], &len, 4);
  f += static_cast<char>(kind);
  f.append(reinterpret_cast<const char*>(&call), 8);
  f += payload;
  ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
}

// Reads frames until one of the kind arrives; its payload, or nullopt-like "" on EOF.
bool ReadFrame(int fd, uint8_t want, std::string* payload) {
  for (;;) {
    uint32_t len = 0;
    if (::recv(fd, &len, 4, MSG_WAITALL) != 4) return false;
    std::string body(len, '\0');
    if (::recv(fd, &body[0], len, MSG_WAITALL) != static_cast<ssize_t>(len)) return false;
    if (static_cast<uint8_t>(body[0]) == want) {
      *payload = body.substr(9);
      return true;
    }
  }
}

void Hello(int fd) {
  vxl::com::wire::Writer w;
  w.U32(1);
  w.U32(static_cast<uint32_t>(::getpid()));
  w.Str("");
  w.U64(1);
  SendFrame(fd, vxl::com::wire::kHello, 0, w.buf());
}

int32_t ReplyCode(const std::string& payload) {
  int32_t hr = 0;
  std::memcpy(&hr, payload.data(), 4);
  return hr;
}

// A callback object whose Echo can be held at a gate, counting how many calls
// are inside at once.
class GatedObj : public TestObj {
 public:
  STDMETHODIMP Echo(BSTR in, BSTR* out) override {
    const int now = ++inside;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return open_; });
    }
    --inside;
    return TestObj::Echo(in, out);
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
};

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

TEST_F(Remote, OverAThousandCallsWithCallbacksOnOneConnectionAreAllAnswered) {
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  ULONG pid = 0;
  ASSERT_EQ(a->Pid(&pid), S_OK);
  auto* cb = ComObject<GatedObj>::Create();
  cb->Close();
  // Every call makes a callback held at the gate until all calls are out: more
  // requests wait at the server than one connection may have served at once,
  // and the server must still read the callbacks' replies.
  constexpr int kCalls = 1100;
  std::atomic<int> started{0}, ok{0}, ended{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&] {
      ++started;
      CComBSTR in(u"storm");
      BSTR out = nullptr;
      if (a->CallBack(cb, in, &out) == S_OK && vxl::com::BstrToString(out) == u"storm") ++ok;
      SysFreeString(out);
      ++ended;
    });
  ASSERT_TRUE(testkit::WaitFor([&] { return started == kCalls && cb->inside > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // One connection has its share of the serving threads, not all of them.
  EXPECT_LE(cb->most.load(), static_cast<int>(vxl::com::ConnectionThreads()));
  EXPECT_LT(ThreadsOf(static_cast<pid_t>(pid)), 256);
  cb->Open();
  const bool all = testkit::WaitFor([&] { return ended == kCalls; }, std::chrono::seconds(60));
  if (!all) ::kill(static_cast<pid_t>(pid), SIGKILL);  // let the callers go
  for (auto& t : callers) t.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(ok.load(), kCalls);
  a.Reset();
  cb->Release();
}

TEST_F(Remote, LargeValuesBothWaysFromSeveralThreadsOnOneConnectionArriveWhole) {
  // Requests and replies of several megabytes cross at once on one connection, with
  // small calls among them: a side that writes a reply while the other writes a
  // request must go on reading it, or both would wait for ever.
  const unsigned timeout_before = vxl::com::CallTimeout();
  vxl::com::SetCallTimeout(60000);  // a call that is not read fails instead of hanging
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  ULONG pid = 0;
  ASSERT_EQ(a->Pid(&pid), S_OK);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        std::string bytes(size_t(6) << 20, static_cast<char>('a' + t));
        bytes[round] = static_cast<char>(round);
        BSTR in = vxl::com::BstrFromBytes(bytes);
        BSTR out = nullptr;
        if (a->Echo(in, &out) != S_OK || vxl::com::BstrBytes(out) != bytes) ++wrong;
        SysFreeString(out);
        SysFreeString(in);
        ULONG p = 0;
        if (a->Pid(&p) != S_OK || p != pid) ++wrong;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  vxl::com::SetCallTimeout(timeout_before);
}

TEST_F(Remote, AClientThatStopsAnsweringStallsOnlyItself) {
  // The second server gives up its calls after one second.
  testkit::Process second(testkit::BuildFile("comtestsrv2"),
                          {{"-Embedding"}, {{"VXL_COM_CALL_TIMEOUT_MS", "1000"}}, "", ""});
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return ::access(vxl::com::ClassEndpoint(CLSID_TestServer2).c_str(), F_OK) == 0; }));
  auto a = Create(CLSID_TestServer1);
  auto b = Create(CLSID_TestServer2);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->Hold(a.Get()), S_OK);  // the second server calls the first on its own connection
  ULONG pid_a = 0;
  ASSERT_EQ(a->Pid(&pid_a), S_OK);

  auto* hung = ComObject<GatedObj>::Create();
  hung->Close();
  constexpr int kCalls = 300;
  std::vector<HRESULT> results(kCalls, E_FAIL);
  std::atomic<int> ended{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i)
    callers.emplace_back([&, i] {
      CComBSTR in(u"x");
      BSTR out = nullptr;
      results[i] = a->CallBack(hung, in, &out);
      SysFreeString(out);
      ++ended;
    });
  const int share = static_cast<int>(vxl::com::ConnectionThreads());
  const bool all_inside = testkit::WaitFor([&] { return hung->inside == share; });
  EXPECT_TRUE(all_inside) << hung->inside << " of " << share << ", most " << hung->most;

  // While this client's callbacks hang, another client of the same server is served.
  std::atomic<bool> answered{false};
  ULONG held_pid = 0;
  HRESULT held = E_FAIL;
  std::thread other([&] {
    held = b->HeldPid(&held_pid);
    answered = true;
  });
  const bool served = testkit::WaitFor([&] { return answered.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(served);
  EXPECT_EQ(ended.load(), 0);
  // A callback into the hung client from the server with the short time-out fails alone.
  CComBSTR in(u"y");
  BSTR out = nullptr;
  EXPECT_EQ(b->CallBack(hung, in, &out), vxl::com::RPC_E_TIMEOUT);
  EXPECT_LE(hung->most.load(), share + 1);

  hung->Open();
  other.join();
  for (auto& t : callers) t.join();
  EXPECT_EQ(held, S_OK);
  EXPECT_EQ(held_pid, pid_a);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i], S_OK) << i;
  b->Drop();
  a.Reset();
  b.Reset();
  EXPECT_TRUE(testkit::WaitFor([] { return vxl::com::GetRemoteStats().exported_objects == 0; }));
  hung->Release();
}

TEST_F(Remote, ALongCallHoldsUpNoOtherCallOrCallbackOfItsConnection) {
  const unsigned timeout_before = vxl::com::CallTimeout();
  vxl::com::SetCallTimeout(20000);  // a call that is not read fails instead of hanging
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  ULONG pid = 0;
  ASSERT_EQ(a->Pid(&pid), S_OK);
  auto* gate = ComObject<GatedObj>::Create();
  gate->Close();
  // On the same proxy (one connection): a call that sleeps in the server, and
  // one whose callback is held at the gate here.
  std::atomic<bool> slept{false}, gated{false};
  HRESULT sleep_hr = E_FAIL, gated_hr = E_FAIL;
  std::thread sleeper([&] {
    sleep_hr = a->Sleep(600000);
    slept = true;
  });
  std::thread held([&] {
    CComBSTR in(u"held");
    BSTR out = nullptr;
    gated_hr = a->CallBack(gate, in, &out);
    SysFreeString(out);
    gated = true;
  });
  ASSERT_TRUE(testkit::WaitFor([&] { return gate->inside == 1; }));
  auto* cb = ComObject<TestObj>::Create();
  for (int i = 0; i < 20; ++i) {
    ULONG p = 0;
    EXPECT_EQ(a->Pid(&p), S_OK);
    EXPECT_EQ(p, pid);
    CComBSTR in(u"free");
    BSTR out = nullptr;
    EXPECT_EQ(a->CallBack(cb, in, &out), S_OK);
    EXPECT_EQ(vxl::com::BstrToString(out), u"free");
    SysFreeString(out);
  }
  EXPECT_EQ(cb->calls.load(), 20);
  EXPECT_FALSE(slept.load());
  EXPECT_FALSE(gated.load());
  // A call that outlives its time-out fails alone; its late reply is dropped.
  vxl::com::SetCallTimeout(300);
  EXPECT_EQ(a->Sleep(1500), vxl::com::RPC_E_TIMEOUT);
  vxl::com::SetCallTimeout(20000);
  // Calls go on being answered until well past the late reply.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    ULONG p = 0;
    ASSERT_EQ(a->Pid(&p), S_OK);
    ASSERT_EQ(p, pid);
  }
  gate->Open();
  held.join();
  EXPECT_EQ(gated_hr, S_OK);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  sleeper.join();
  EXPECT_EQ(sleep_hr, vxl::com::kDeadPeer);
  vxl::com::SetCallTimeout(timeout_before);
  a.Reset();
  cb->Release();
  gate->Release();
}

TEST_F(Remote, TheProbeForNoInterfaceTakesNoTurnAndSeesAnEndedServerAtOnce) {
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  void* q = nullptr;
  const std::uint64_t sent = vxl::com::RequestsSent();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a->QueryInterface(IID_NULL, &q), E_NOINTERFACE);
  EXPECT_EQ(vxl::com::RequestsSent(), sent);
  EXPECT_EQ(q, nullptr);
  ULONG pid = 0;
  ASSERT_EQ(a->Pid(&pid), S_OK);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Once every thread of the process has ended (its descriptors closed with the
  // last one), the very next probe knows.
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::ifstream in(proc + "/status");
    std::string line;
    bool zombie = false;
    int threads = -1;
    while (std::getline(in, line)) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("Threads:", 0) == 0) threads = std::atoi(line.c_str() + 8);
    }
    return !in.is_open() || (zombie && threads <= 1);
  }));
  EXPECT_EQ(a->QueryInterface(IID_NULL, &q), vxl::com::kDeadPeer);
}

TEST_F(Remote, TheEndOfAServerIsNoticedWhileNoCallIsOut) {
  auto b = Create(CLSID_TestServer2);
  ASSERT_TRUE(b);
  ULONG pid = 0;
  ASSERT_EQ(b->Pid(&pid), S_OK);
  auto* held = ComObject<TestObj>::Create();
  ASSERT_EQ(b->Hold(held), S_OK);
  EXPECT_EQ(vxl::com::GetRemoteStats().exported_objects, 1u);
  const size_t connections = vxl::com::GetRemoteStats().connections;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Nothing is called: the end of the connection alone gives back its references.
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto s = vxl::com::GetRemoteStats();
    return s.exported_objects == 0 && s.connections < connections;
  }));
  EXPECT_TRUE(testkit::WaitFor([&] {
    held->AddRef();
    return held->Release() == 1;
  }));
  EXPECT_EQ(held->Release(), 0u);
  void* q = nullptr;
  EXPECT_EQ(b->QueryInterface(IID_NULL, &q), vxl::com::kDeadPeer);
}

TEST_F(Remote, AnActivationWhileTheServerEndsIsServedByTheNextOne) {
  // The first server, once its classes are off, waits for the gate, still holding its
  // instance lock; the gate opens only when the copy the activation starts is running.
  const std::string gate = root_ / "gate", started = root_ / "started";
  testkit::Process first(testkit::BuildFile("comtestsrv1"),
                         {{"-Embedding"}, {{"VXL_TEST_REVOKE_GATE", gate}}, "", ""});
  const std::string path = vxl::com::ClassEndpoint(CLSID_TestServer1);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; }));
  {
    ComPtr<ITestObj> o;
    ASSERT_EQ(CoCreateInstance(CLSID_TestServer1, nullptr, CLSCTX_LOCAL_SERVER, IidOf<ITestObj>(), o.PutVoid()),
              S_OK);
  }  // released: the idle period starts
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(path.c_str(), F_OK) != 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(first.Running());
  testkit::ScopedEnv mark("VXL_TEST_STARTED_MARK", started);  // for the copy started next
  auto next = std::async(std::launch::async, [&] { return Create(CLSID_TestServer1); });
  EXPECT_TRUE(testkit::WaitFor([&] { return ::access(started.c_str(), F_OK) == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(first.Running());
  ASSERT_TRUE(testkit::WriteFile(gate, "go"));
  ComPtr<ITestObj> o = next.get();
  ASSERT_TRUE(o);
  ULONG pid = 0;
  ASSERT_EQ(o->Pid(&pid), S_OK);
  EXPECT_NE(static_cast<pid_t>(pid), first.pid());
  EXPECT_EQ(first.Wait(), 0);
}

// Objects too big for one frame go in several, both ways, and arrive whole; the
// sizes just around one frame and one of 100 MiB, in a call and in its reply.
TEST_F(Remote, ObjectsBeyondOneFrameCrossByValueBothWays) {
  auto o = Create(CLSID_TestServer1);
  ASSERT_TRUE(o);
  const size_t frame = vxl::com::wire::kMaxFrame;
  for (size_t n : {frame - 64, frame, frame + 1, size_t(100) << 20}) {
    std::string bytes(n, '\0');
    for (size_t k = 0; k < n; k += 4096) bytes[k] = static_cast<char>(k / 4096 * 31 + n);
    bytes[n - 1] = 'z';
    BSTR in = vxl::com::BstrFromBytes(bytes);
    BSTR out = nullptr;
    ASSERT_EQ(o->Echo(in, &out), S_OK) << n;
    EXPECT_TRUE(vxl::com::BstrBytes(out) == bytes) << n;
    SysFreeString(out);
    SysFreeString(in);
  }
  // A reply of several frames built by the server (70 MiB from 1 MiB).
  std::u16string mib(512 * 1024, u'r');
  CComBSTR in(mib.c_str());
  BSTR out = nullptr;
  ASSERT_EQ(o->Repeat(in, 70, &out), S_OK);
  ASSERT_EQ(SysStringByteLen(out), 70u << 20);
  EXPECT_EQ(out[0], u'r');
  EXPECT_EQ(out[(35u << 20) - 1], u'r');
  SysFreeString(out);
  ULONG pid = 0;
  EXPECT_EQ(o->Pid(&pid), S_OK);  // the connection goes on as before
}

TEST_F(Remote, ACallThatCannotBeSentGivesBackTheReferencesItTook) {
  testkit::ScopedEnv limit("VXL_COM_MAX_MESSAGE_MB", "80");
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  auto* cb = ComObject<TestObj>::Create();
  // The callback object is written before the text that takes the call over the message limit.
  std::u16string big(45u << 20, u'x');  // 90 MiB
  CComBSTR in(big.c_str());
  BSTR out = nullptr;
  EXPECT_EQ(a->CallBack(cb, in, &out), E_OUTOFMEMORY);
  EXPECT_EQ(vxl::com::GetRemoteStats().exported_objects, 0u);
  EXPECT_EQ(cb->Release(), 0u);
}

TEST_F(Remote, AReplyOverTheMessageLimitFailsItsCallAlone) {
  testkit::ScopedEnv limit("VXL_COM_MAX_MESSAGE_MB", "80");  // the server started below has it too
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  std::u16string mib(512 * 1024, u'r');  // 1 MiB
  CComBSTR in(mib.c_str());
  BSTR out = nullptr;
  EXPECT_EQ(a->Repeat(in, 70, &out), S_OK);
  EXPECT_EQ(SysStringByteLen(out), 70u * 1024 * 1024);
  SysFreeString(out);
  out = nullptr;
  EXPECT_EQ(a->Repeat(in, 90, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
  ULONG pid = 0;
  EXPECT_EQ(a->Pid(&pid), S_OK);  // the connection lives on
}

TEST_F(Remote, BadFramesGetErrorsAndTheServerLivesOn) {
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  const std::string path = vxl::com::ClassEndpoint(CLSID_TestServer1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);  // not writable by others

  int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  Hello(fd);
  using namespace vxl::com::wire;
  struct Case {
    const char* what;
    std::function<void(Writer&)> body;
  } cases[] = {
      {"unknown object", [](Writer& w) { w.U64(999); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(1); w.U16(1); w.U32(0); }},
      {"truncated arguments", [](Writer& w) { w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(1); w.U16(1); w.U32(2); w.U16(VT_BSTR); }},
      {"huge array", [](Writer& w) {
         w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(2); w.U16(1); w.U32(1);
         w.U16(VT_ARRAY | VT_VARIANT); w.U8(1); w.I32(0); w.U32(0x7FFFFFFF); }},
      {"BSTR longer than the frame", [](Writer& w) {
         w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(1); w.U16(1); w.U32(1);
         w.U16(VT_BSTR); w.U8(1); w.U32(1000000); }},
      {"by-reference inside an array", [](Writer& w) {
         w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(2); w.U16(1); w.U32(1);
         w.U16(VT_ARRAY | VT_VARIANT); w.U8(1); w.I32(0); w.U32(1); w.U16(VT_BYREF | VT_I4); w.I32(5); }},
      {"reference to a socket outside the layer's folder", [](Writer& w) {
         w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(4); w.U16(1); w.U32(1);
         w.U16(VT_UNKNOWN); w.U8(1); w.Str(vxl::com::RunDir() + "/../../../tmp/x.sock"); w.U64(5); w.U64(7); }},
      {"unknown type", [](Writer& w) { w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(1); w.U16(1); w.U32(1); w.U16(0x0FFF); }},
      {"deep nesting", [](Writer& w) {
         w.U64(1); w.Guid(vxl::com::IidOf<ITestObj>()); w.I32(2); w.U16(1); w.U32(1);
         for (int i = 0; i < 20; ++i) { w.U16(VT_ARRAY | VT_VARIANT); w.U8(1); w.I32(0); w.U32(1); }
         w.U16(VT_I4); w.I32(1); }},
  };
  uint64_t call = 10;
  for (auto& c : cases) {
    Writer w;
    c.body(w);
    SendFrame(fd, kCall, ++call, w.buf());
    std::string reply;
    ASSERT_TRUE(ReadFrame(fd, kReply, &reply)) << c.what;
    EXPECT_TRUE(FAILED(ReplyCode(reply))) << c.what;
  }
  // A frame longer than any the server takes ends the connection.
  uint32_t huge = 0xFFFFFFFFu;
  ::send(fd, &huge, 4, MSG_NOSIGNAL);
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);

  // A client that goes away in the middle of a call: the server finishes it and
  // gives back what the connection held.
  fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  Hello(fd);
  Writer act;
  act.Guid(CLSID_TestServer1);
  act.Guid(vxl::com::IidOf<ITestObj>());
  SendFrame(fd, kActivate, 1, act.buf());
  std::string reply;
  ASSERT_TRUE(ReadFrame(fd, kReply, &reply));
  ASSERT_EQ(ReplyCode(reply), S_OK);
  EXPECT_EQ(Live(a.Get()), 2u);
  Reader r(reply.data() + 4, reply.size() - 4);
  uint8_t present = 0;
  std::string ep;
  uint64_t object = 0;
  ASSERT_TRUE(r.U8(&present) && r.Str(&ep) && r.U64(&object));
  Writer sleep;
  sleep.U64(object);
  sleep.Guid(vxl::com::IidOf<ITestObj>());
  sleep.I32(10);
  sleep.U16(1);
  sleep.U32(1);
  sleep.U16(VT_UI4);
  sleep.U32(300);
  SendFrame(fd, kCall, 2, sleep.buf());
  ::close(fd);
  EXPECT_TRUE(testkit::WaitFor([&] { return Live(a.Get()) == 1; }));
  BSTR out = nullptr;
  EXPECT_EQ(a->Echo(nullptr, &out), S_OK);
}

// Messages of several frames that lie or stop: the server drops that connection
// at once (or when the peer goes), takes no memory for bytes that never came, and
// serves everyone else on.
TEST_F(Remote, ALyingOrCutMessageOfSeveralFramesEndsItsConnectionAlone) {
  auto a = Create(CLSID_TestServer1);
  ASSERT_TRUE(a);
  const std::string path = vxl::com::ClassEndpoint(CLSID_TestServer1);
  using namespace vxl::com::wire;
  const std::string chunk(1 << 20, 'p');
  // The first frame of a message: its kind and size, then bytes.
  auto first = [](uint64_t size, const std::string& bytes) {
    std::string b(1, static_cast<char>(kCall));
    b.append(reinterpret_cast<const char*>(&size), 8);
    return b + bytes;
  };
  const uint64_t big = 3ull << 30;
  // The server may end the connection while we still send: no assertion on the send.
  auto put = [](int fd, uint8_t kind, uint64_t call, const std::string& payload) {
    uint32_t len = static_cast<uint32_t>(9 + payload.size());
    std::string f(reinterpret_cast<const char*>(&len), 4);
    f += static_cast<char>(kind);
    f.append(reinterpret_cast<const char*>(&call), 8);
    f += payload;
    (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  };
  // True when the server ends the connection (its hello read past), false when
  // it is still open after the socket's 10 s.
  auto ended = [](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k > 0) continue;
      return k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  };
  struct Case {
    const char* what;
    std::function<void(int)> send;
  } cases[] = {
      {"a size over the limit", [&](int fd) { put(fd, kPart, 5, first(100ull << 30, chunk)); }},
      {"a size that fits one frame", [&](int fd) { put(fd, kPart, 5, first(chunk.size(), chunk)); }},
      {"a first frame without its size", [&](int fd) { put(fd, kPart, 5, std::string(3, 'x')); }},
      {"another call's frame within", [&](int fd) {
         put(fd, kPart, 5, first(big, chunk));
         put(fd, kPart, 6, chunk); }},
      {"another kind within", [&](int fd) {
         put(fd, kPart, 5, first(big, chunk));
         put(fd, kCall, 5, chunk); }},
      {"bytes beyond the size", [&](int fd) {
         put(fd, kPart, 5, first(kMaxFrame + 10, chunk));
         put(fd, kPart, 5, std::string(kMaxFrame - 100, 'q')); }},
  };
  for (auto& c : cases) {
    int fd = RawConnect(path);
    ASSERT_GE(fd, 0) << c.what;
    Hello(fd);
    c.send(fd);
    EXPECT_TRUE(ended(fd)) << c.what;
    ::close(fd);
    ULONG pid = 0;
    EXPECT_EQ(a->Pid(&pid), S_OK) << c.what;
  }
  // A message of 3 GiB of which 8 MiB come: the server waits for the rest while
  // it serves the others, and holds no more than what came.
  int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  Hello(fd);
  put(fd, kPart, 5, first(big, chunk));
  for (int i = 0; i < 7; ++i) put(fd, kPart, 5, chunk);
  ULONG pid = 0;
  ASSERT_EQ(a->Pid(&pid), S_OK);
  auto rss = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
    return -1L;
  };
  EXPECT_LT(rss(), 1024) << "MB";
  ::close(fd);  // cut: the connection ends, the server goes on
  BSTR out = nullptr;
  EXPECT_EQ(a->Echo(nullptr, &out), S_OK);
  EXPECT_EQ(a->Pid(&pid), S_OK);
}

TEST(ServerSwitches, RegistrationWorksWhileAServerRuns) {
  testkit::TempRoot root;
  const std::string prog = testkit::BuildFile("comtestsrv1");
  testkit::Process srv(prog, {{"-Embedding"}, {}, "", ""});
  const std::string path = vxl::com::ClassEndpoint(CLSID_TestServer1);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; }));
  vxl::com::ClassInfo info;
  // The switches take no instance lock: their work is done and their result is the exit code.
  testkit::Process reg(prog, {{"-RegServer"}, {}, "", ""});
  EXPECT_EQ(reg.Wait(), 0);
  EXPECT_EQ(vxl::com::LookupClass(CLSID_TestServer1, &info), S_OK);
  EXPECT_EQ(info.local_server_path, prog);
  testkit::Process unreg(prog, {{"-UnregServer"}, {}, "", ""});
  EXPECT_EQ(unreg.Wait(), 0);
  EXPECT_EQ(vxl::com::LookupClass(CLSID_TestServer1, &info), REGDB_E_CLASSNOTREG);
  // A second server run still finds the instance lock taken and, once its wait
  // for the first is over, does nothing.
  testkit::Process second(prog, {{"-Embedding"}, {{"VXL_TEST_INSTANCE_WAIT_MS", "200"}}, "", ""});
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(srv.Running());
  srv.Stop();
}

// Connects to the endpoint as another account (a forked child that drops to the uid)
// and tells whether the server kept the connection (true) or closed it at once.
int ConnectAs(uid_t uid, const std::string& path) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    struct timeval tv {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    ::_exit(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}
// 0: kept, 1: closed at once, 2: connect refused, 3: could not take the uid.

TEST(RemoteAccess, AListedAccountIsAdmittedAndAnUnlistedOneRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  testkit::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // let the other accounts reach the sockets
  testkit::Process srv(testkit::BuildFile("comtestsrv1"), {{"-Embedding"}, {{"VXL_COM_ALLOWED_UIDS", "0,65534"}}, "", ""});
  const std::string path = vxl::com::ClassEndpoint(CLSID_TestServer1);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; }));
  EXPECT_EQ(ConnectAs(65534, path), 0);
  EXPECT_EQ(ConnectAs(65533, path), 1);
  srv.Stop();
}

TEST(RemoteAccess, PeerWithAForeignUidIsRefused) {
  testkit::TempRoot root;
  // The server admits only uid 12345: this process (root) is refused.
  testkit::Process srv(testkit::BuildFile("comtestsrv1"),
                       {{"-Embedding"}, {{"VXL_COM_ALLOWED_UIDS", "12345"}}, "", ""});
  const std::string path = vxl::com::ClassEndpoint(CLSID_TestServer1);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; }));
  int fd = RawConnect(path);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // closed without a word
  ::close(fd);
  srv.Stop();
}

}  // namespace
