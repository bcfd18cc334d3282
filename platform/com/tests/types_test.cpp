/*
 * Checks the COM value types through their public calls: GUID text, BSTR memory, the counting of
 * references, VARIANT copies, safe arrays and the per-thread error object. Most tests build a
 * value, copy or hand it over, then release one side to show who owns what. The large-block test
 * depends on process-wide state: a count of kept bytes, and an idle time put into the environment
 * during static initialization, before a test runs. It therefore waits for the count to reach zero
 * before it measures.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/bstr.h"
#include "com/errorinfo.h"
#include "com/kept_blocks.h"
#include "testkit/testkit.h"
#include "com/guid.h"
#include "com/unknown.h"
#include "com/variant.h"

namespace {

// All sixteen bytes differ, so a swapped byte or field changes the text, and the hex letters let
// the tests tell upper from lower case.
constexpr GUID kSample = {0x1A2B3C4D, 0x5E6F, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}};

TEST(ComGuid, TextFormIsBracedUpperCaseAndParsesBack) {
  EXPECT_EQ(vxl::com::GuidToString(kSample), "{1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F90}");
  GUID g{};
  ASSERT_TRUE(vxl::com::GuidFromString(std::string("{1a2b3c4d-5e6f-0718-293a-4b5c6d7e8f90}"), &g));
  EXPECT_EQ(g, kSample);
  // The text has 38 characters: 32 digits, 4 hyphens and 2 braces. With the terminator that makes
  // 39, which is also the count returned.
  OLECHAR buf[39];
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F90}");
  // One place too few answers 0. The buffer is parsed again just below, so the refused call must
  // leave the earlier text intact.
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
  CLSID c{};
  EXPECT_EQ(CLSIDFromString(buf, &c), S_OK);
  EXPECT_EQ(c, kSample);
}

TEST(ComGuid, RejectsMalformedText) {
  const char* bad[] = {"",
                       "1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F90",
                       "{1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F9}",
                       "{1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F900}",
                       "{1A2B3C4D-5E6F-0718-293A+4B5C6D7E8F90}",
                       "{1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F9G}",
                       "(1A2B3C4D-5E6F-0718-293A-4B5C6D7E8F90)"};
  for (const char* t : bad) {
    // The output starts with a known value because a refused text must leave it unchanged.
    GUID g = kSample;
    EXPECT_FALSE(vxl::com::GuidFromString(std::string(t), &g)) << t;
    EXPECT_EQ(g, kSample) << t;
  }
  // The same bad text gives two different errors: a null output is reported as a bad argument, and
  // only with a real output does the text itself get the blame.
  EXPECT_EQ(CLSIDFromString(u"{nonsense}", nullptr), E_INVALIDARG);
  GUID g;
  EXPECT_EQ(CLSIDFromString(u"{nonsense}", &g), CO_E_CLASSSTRING);
}

TEST(ComGuid, NewGuidsDifferAndOrder) {
  GUID a = vxl::com::NewGuid(), b = vxl::com::NewGuid();
  EXPECT_NE(a, b);
  // Exactly one of the two comparisons may hold for unequal values, as ordered containers require.
  EXPECT_TRUE((a < b) != (b < a));
  EXPECT_EQ(std::hash<GUID>()(kSample), std::hash<GUID>()(kSample));
}

TEST(ComBstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"abc");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(SysStringByteLen(b), 6u);
  // The four bytes before the first character hold the length in bytes without the terminator: 3
  // characters of 2 bytes give 6.
  DWORD prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(b[3], 0);
  SysFreeString(b);
}

TEST(ComBstr, OddByteLengthsKeepEveryByte) {
  // The zero in the middle would end a copy that looks for a terminator. Five bytes are two whole
  // characters and one byte over, so the character count rounds down to 2.
  const char bytes[] = {'\x01', '\0', '\xff', '\x7f', '\x02'};
  BSTR b = SysAllocStringByteLen(bytes, 5);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 5u);
  EXPECT_EQ(SysStringLen(b), 2u);
  EXPECT_EQ(std::memcmp(b, bytes, 5), 0);
  const char* raw = reinterpret_cast<const char*>(b);
  // Both terminator bytes must be there even though they start at an odd offset.
  EXPECT_EQ(raw[5], 0);
  EXPECT_EQ(raw[6], 0);
  EXPECT_EQ(vxl::com::BstrBytes(b), std::string(bytes, 5));
  SysFreeString(b);

  BSTR z = SysAllocStringByteLen(nullptr, 3);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(vxl::com::BstrBytes(z), std::string(3, '\0'));
  SysFreeString(z);
}

// A string made within a larger heap block keeps its bytes where they are and,
// freed, frees that block (the address checker sees a wrong free as a fault).
TEST(ComBstr, MadeInPlaceOwnsItsBlock) {
  // The offset is the room left for the header before the text. 10 is even but no multiple of 4,
  // so only the alignment of a character may be demanded.
  for (size_t at : {size_t(8), size_t(10), size_t(64)}) {
    const UINT len = 5;
    // The block needs the offset, the text and 2 bytes for the terminator, which BstrInPlace
    // writes itself, as the checks of block[at + len] show.
    auto* block = static_cast<char*>(std::malloc(at + len + 2));
    std::memcpy(block + at, "a\0bcd", len);
    BSTR b = vxl::com::BstrInPlace(block, at, len);
    ASSERT_EQ(reinterpret_cast<char*>(b), block + at) << at;
    EXPECT_EQ(SysStringByteLen(b), len);
    EXPECT_EQ(vxl::com::BstrBytes(b), std::string("a\0bcd", len));
    EXPECT_EQ(block[at + len], 0);
    EXPECT_EQ(block[at + len + 1], 0);
    BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(b), len);
    EXPECT_EQ(vxl::com::BstrBytes(copy), vxl::com::BstrBytes(b));
    SysFreeString(copy);
    // This also frees the malloc block, so a std::free here would be a second one. After a
    // refusal, as below, the caller still owns the block and frees it.
    SysFreeString(b);
  }
  // An odd place (characters would be misaligned) or no room for the header: refused.
  char* block = static_cast<char*>(std::malloc(32));
  EXPECT_EQ(vxl::com::BstrInPlace(block, 9, 4), nullptr);
  EXPECT_EQ(vxl::com::BstrInPlace(block, 6, 4), nullptr);
  std::free(block);
}

// Kept large blocks are given back after three idle seconds in this test, not
// two (read once, at the first block kept): the steps between two checks of what
// is kept must not let it go idle, also on a slow, loaded machine.
const bool kKeepIdle = [] { return ::setenv("VXL_COM_KEEP_IDLE_MS", "3000", 1) == 0; }();
// The limit for waiting until nothing is kept, twenty times the idle time set above, so a loaded
// machine does not fail the test.
constexpr std::chrono::seconds kTrimmed(60);

size_t Kept() { return vxl::com::KeptLargeBlockBytes(); }

// A freed large string's block is kept for the next large value (its pages are
// not made anew), whatever that value's size, and given back once idle.
TEST(ComBstr, LargeBlocksAreKeptForTheNextLargeValueAndGivenBackWhenIdle) {
  ASSERT_TRUE(kKeepIdle);
  // Earlier users of large strings in this process may have left blocks behind, and the exact zero
  // counts below need a clean start.
  ASSERT_TRUE(testkit::WaitFor([] { return Kept() == 0; }, kTrimmed));
  const UINT mib = 1u << 20;
  BSTR a = SysAllocStringByteLen(nullptr, 8 * mib);
  ASSERT_NE(a, nullptr);
  // Filling the block gives the later check for zeros its meaning: the next string reuses this
  // memory, so the zeros must have been written anew.
  std::memset(a, 'a', 8 * mib);
  SysFreeString(a);
  EXPECT_GE(Kept(), size_t(8) * mib);
  // A smaller one takes that block, its bytes as asked (zeros here).
  BSTR b = SysAllocStringByteLen(nullptr, 6 * mib);
  ASSERT_NE(b, nullptr);
  // The same address shows the reuse, and the count back at 0 shows that a block in use no longer
  // counts as kept.
  EXPECT_EQ(static_cast<void*>(b), static_cast<void*>(a));
  EXPECT_EQ(Kept(), 0u);
  EXPECT_EQ(SysStringByteLen(b), 6 * mib);
  EXPECT_EQ(vxl::com::BstrBytes(b), std::string(6 * mib, '\0'));
  SysFreeString(b);
  // A larger one grows it.
  std::string bytes(12 * mib, '\0');
  // k * 7 alone repeats every 256 bytes, which would make all 4096-byte pages alike. The k / 4099
  // term shifts the pattern from page to page, so a misplaced page is noticed.
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + k / 4099);
  BSTR c = vxl::com::BstrFromBytes(bytes);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Kept(), 0u);
  // Compared as a plain truth value, so a failure does not print two strings of 12 MiB.
  EXPECT_TRUE(vxl::com::BstrBytes(c) == bytes);
  SysFreeString(c);
  // At most four are kept, of together no more than 64 MiB, none over 64 MiB, none below 4 MiB.
  std::vector<BSTR> many;
  // All six live at once and so need six blocks; freeing them then offers more than the four that
  // may be kept.
  for (int i = 0; i < 6; ++i) many.push_back(SysAllocStringByteLen(nullptr, 5 * mib));
  for (BSTR s : many) SysFreeString(s);
  // One of the five-MiB strings may sit in the 12 MiB block freed above, so the upper bound allows
  // that size for each, plus 4096 bytes for overhead. The lower bound is four blocks of 5 MiB.
  EXPECT_LE(Kept(), size_t(4) * (12 * mib + 4096));
  EXPECT_GE(Kept(), size_t(4) * 5 * mib);
  many.clear();
  // Three of these make 90 MiB, over the total of 64 MiB, so not all of them can stay. At least
  // one must.
  for (int i = 0; i < 3; ++i) many.push_back(SysAllocStringByteLen(nullptr, 30 * mib));
  for (BSTR s : many) SysFreeString(s);
  EXPECT_LE(Kept(), size_t(64) * mib);
  EXPECT_GE(Kept(), size_t(30) * mib);
  const size_t before = Kept();
  // 80 MiB lies above the largest size kept and 2 MiB below the smallest, so neither may change
  // the count.
  SysFreeString(SysAllocStringByteLen(nullptr, 80 * mib));
  SysFreeString(SysAllocStringByteLen(nullptr, 2 * mib));
  EXPECT_EQ(Kept(), before);
  // Idle: all of them go back to the system.
  EXPECT_TRUE(testkit::WaitFor([] { return Kept() == 0; }, kTrimmed));
  // And the next one is kept again.
  SysFreeString(SysAllocStringByteLen(nullptr, 5 * mib));
  EXPECT_GE(Kept(), size_t(5) * mib);
  EXPECT_TRUE(testkit::WaitFor([] { return Kept() == 0; }, kTrimmed));
}

TEST(ComBstr, NullReadsAsEmpty) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(vxl::com::BstrToString(nullptr), u"");
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  // A length of zero still allocates: an empty string is a real block with a terminator, distinct
  // from null, and has to be freed.
  BSTR e = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SysStringLen(e), 0u);
  EXPECT_EQ(e[0], 0);
  SysFreeString(e);
  // Header and terminator on top of this length would not fit in 32 bits. The request must fail,
  // not wrap round to a small block.
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(ComBstr, EmbeddedZerosAndReallocation) {
  std::u16string s(u"a\0b", 3);
  BSTR b = vxl::com::BstrFromString(s);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(vxl::com::BstrToString(b), s);
  // The call takes the address of the pointer because the string may move; the old pointer value
  // must not be used afterwards.
  EXPECT_TRUE(SysReAllocString(&b, u"longer text"));
  EXPECT_EQ(vxl::com::BstrToString(b), u"longer text");
  SysFreeString(b);

  CComBSTR one(u"x");
  CComBSTR two = one;
  // Each object frees its own string when it goes, so a copy that shared the pointer would be
  // freed twice.
  EXPECT_NE(one.m_str, two.m_str);
  EXPECT_EQ(two.str(), u"x");
}

// A counted object for the interface tests.
class Counted final : public IDispatch {
 public:
  // The creator holds the first reference. The counter lives outside the object, so a test can
  // still read it once the object is gone.
  explicit Counted(int* deleted) : deleted_(deleted) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because refs_ no longer exists after the delete, yet the
    // count has to be returned.
    ULONG n = --refs_;
    if (n == 0) {
      ++*deleted_;
      delete this;
    }
    return n;
  }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                      UINT*) override {
    return E_NOTIMPL;
  }
  ULONG refs() const { return refs_; }

 private:
  ULONG refs_ = 1;
  int* deleted_;
};

TEST(ComUnknown, QueryInterfaceAndReferenceCounts) {
  int deleted = 0;
  auto* o = new Counted(&deleted);
  void* p = nullptr;
  EXPECT_EQ(o->QueryInterface(IID_IErrorInfo, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(o->QueryInterface(IID_IUnknown, &p), S_OK);
  // One reference from the creation and one from QueryInterface; both must be released before the
  // object goes.
  EXPECT_EQ(o->refs(), 2u);
  static_cast<IUnknown*>(p)->Release();
  o->Release();
  EXPECT_EQ(deleted, 1);
}

TEST(ComVariant, ClearAndCopyOwnTheirValues) {
  // Both are initialized first because VariantCopy clears its destination, and a random type there
  // would make it free a random pointer.
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  EXPECT_EQ(a.vt, VT_EMPTY);

  a.vt = VT_BSTR;
  a.bstrVal = SysAllocStringByteLen("abc", 3);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.vt, VT_BSTR);
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(SysStringByteLen(b.bstrVal), 3u);
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);

  a.vt = VT_BOOL;
  a.boolVal = VARIANT_TRUE;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);  // frees b's string first
  EXPECT_EQ(b.vt, VT_BOOL);
  // VARIANT_TRUE is -1, all bits set, and not 1; the copy must keep that exact value.
  EXPECT_EQ(b.boolVal, -1);

  a.vt = VT_UI4;
  a.ulVal = 0xFFFFFFFFu;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.ulVal, 0xFFFFFFFFu);
  a.vt = VT_I4;
  a.lVal = -5;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.lVal, -5);

  int deleted = 0;
  auto* o = new Counted(&deleted);
  a.vt = VT_DISPATCH;
  // The variant takes over the creator's reference without an AddRef. The copy adds the second, so
  // clearing both variants deletes the object once.
  a.pdispVal = o;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(o->refs(), 2u);
  VariantClear(&b);
  VariantClear(&a);
  EXPECT_EQ(deleted, 1);

  a.vt = 0x0FFF;
  EXPECT_EQ(VariantCopy(&b, &a), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(&a), DISP_E_BADVARTYPE);
}

TEST(ComSafeArray, VariantVectorPutGetBoundsDestroy) {
  // Three elements from lower bound 0 have the indexes 0 to 2.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 1u);
  LONG lo = -1, hi = -1;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  // Dimensions are counted from 1, so 2 is already outside a vector.
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), DISP_E_BADINDEX);

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"element");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  // The array holds its own copy of the string; reading the element after this clear proves it.
  VariantClear(&v);

  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(vxl::com::BstrToString(out.bstrVal), u"element");
  VariantClear(&out);
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);

  // 3 is the first index past the end and -1 the last before the start. Both put and get must
  // refuse them.
  for (LONG bad : {-1, 3, 1000}) {
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &out), DISP_E_BADINDEX);
  }

  // A variant holding the array copies it deeply.
  VARIANT arr, copy;
  VariantInit(&arr);
  VariantInit(&copy);
  arr.vt = VT_ARRAY | VT_VARIANT;
  // From here arr owns the array, and the VariantClear at the end destroys it; no separate destroy
  // may succeed before that.
  arr.parray = psa;
  ASSERT_EQ(VariantCopy(&copy, &arr), S_OK);
  EXPECT_NE(copy.parray, psa);
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &out), S_OK);
  EXPECT_EQ(vxl::com::BstrToString(out.bstrVal), u"element");
  VariantClear(&out);
  VariantClear(&copy);

  SafeArrayLock(psa);
  // A locked array refuses and stays whole, which is why it can still be cleared through arr after
  // the unlock.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(psa);
  EXPECT_EQ(VariantClear(&arr), S_OK);

  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0, 3), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu), nullptr);
  // An array without elements is valid: its upper bound is lower bound plus count minus 1, here
  // -1.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  EXPECT_EQ(hi, -1);
  SafeArrayDestroy(empty);
}

TEST(ComErrorInfo, PerThreadSlotHandsOverOnce) {
  EXPECT_EQ(vxl::com::SetThreadError(u"Something failed.", u"Source.Name", kSample), S_OK);

  std::thread other([] {
    // Starts as a non-null value, so the check shows that the call itself writes null when the
    // thread has no error.
    IErrorInfo* e = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &e), S_FALSE);
    EXPECT_EQ(e, nullptr);
    vxl::com::SetThreadError(u"left behind", u"", GUID_NULL);  // released at thread end
  });
  other.join();

  IErrorInfo* e = nullptr;
  // Reading empties the slot and passes the reference to the caller, so the second read below
  // answers S_FALSE.
  ASSERT_EQ(GetErrorInfo(0, &e), S_OK);
  ASSERT_NE(e, nullptr);
  BSTR d = nullptr, s = nullptr;
  GUID g{};
  e->GetDescription(&d);
  e->GetSource(&s);
  e->GetGUID(&g);
  EXPECT_EQ(vxl::com::BstrToString(d), u"Something failed.");
  EXPECT_EQ(vxl::com::BstrToString(s), u"Source.Name");
  EXPECT_EQ(g, kSample);
  SysFreeString(d);
  SysFreeString(s);
  e->Release();

  IErrorInfo* again = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);

  ICreateErrorInfo* c = nullptr;
  ASSERT_EQ(CreateErrorInfo(&c), S_OK);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
  c->Release();
  SetErrorInfo(0, info);
  // The slot holds a reference of its own, so the caller still gives up the one it got from
  // QueryInterface.
  info->Release();
  SetErrorInfo(0, nullptr);  // clears and releases
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
}

}  // namespace
