/*
 * Tests the two library loaders, their exception classes and the IPC handle. The loader tests use
 * a small real library whose exported function returns 42, and the handle test uses stub callbacks
 * that record their calls in globals. Error cases check both the code and the text, and they catch
 * through different exception types to show that a handler for a base also receives the derived
 * error.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/dynamic_library.h"

using namespace QVN;

namespace {

// A relative name, so the library must lie in the folder of the test executable.
const char kLib[] = "libvxlloadertest.so";

TEST(QuietLoader, LoadsByNameFromTheInstallFolderOnly) {
  CDynamicLibraryLoader l;
  EXPECT_EQ(nullptr, l.GetSymbol("VxlLoaderTestAnswer"));  // nothing loaded
  EXPECT_FALSE(l.Load("libvxlloadertest"));               // no ".so"
  EXPECT_FALSE(l.Load("libvxlloadertest.SO"));            // the ending is compared as it stands
  EXPECT_FALSE(l.Load("libno-such-library.so"));
  ASSERT_TRUE(l.Load(kLib));
  auto f = reinterpret_cast<int (*)()>(l.GetSymbol("VxlLoaderTestAnswer"));
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(42, f());
  EXPECT_EQ(nullptr, l.GetSymbol("NoSuchExport"));
  EXPECT_FALSE(l.Load(kLib));  // a second load keeps the first module
  EXPECT_NE(nullptr, l.GetSymbol("VxlLoaderTestAnswer"));
  l.Unload();
  EXPECT_EQ(nullptr, l.GetSymbol("VxlLoaderTestAnswer"));
  // Unloading twice is allowed; the second call finds no module and does nothing.
  l.Unload();
  ASSERT_TRUE(l.Load(LibraryLoadPath(kLib)));  // an absolute path as it stands
  EXPECT_EQ('/', LibraryLoadPath(kLib)[0]);
}

TEST(ThrowingLoader, ErrorsCarryTheirCodeAndText) {
  CDynamicLibrary l;
  EXPECT_FALSE(l.IsLoaded());
  try {
    l.GetSymbol("VxlLoaderTestAnswer");
    // Reached only if nothing was thrown; FAIL records the failure and leaves the test.
    FAIL();
  } catch (const CDynamicLibraryEx& e) {
    EXPECT_EQ(2, e.GetErrorCode());
    EXPECT_EQ("Dynamic library is not loaded!", e.GetErrorText());
  }
  try {
    l.Load("libno-such-library.so");
    FAIL();
  } catch (const CCommonEx& e) {
    EXPECT_EQ(1, e.GetErrorCode());
    EXPECT_EQ("Can't load dynamic library!", e.GetErrorText());
  }
  l.Load(kLib);
  EXPECT_TRUE(l.IsLoaded());
  EXPECT_NE(nullptr, l.GetSymbol("VxlLoaderTestAnswer"));
  try {
    l.GetSymbol("NoSuchExport");
    FAIL();
  } catch (const CCommonExImpl<CDynamicLibraryExImpl>& e) {
    EXPECT_EQ(3, e.GetErrorCode());
    EXPECT_EQ("Can't get procedure's address!", e.GetErrorText());
  }
}

TEST(Exceptions, UnknownCodesAndRaise) {
  CDynamicLibraryExImpl zero;
  EXPECT_EQ("Unknown error", zero.GetErrorText());
  // No text is registered for code 9, so the fallback text is returned, as it is for the default
  // code above.
  CIPCHandleExImpl other(9);
  EXPECT_EQ("Unknown error", other.GetErrorText());
  CIPCHandleExImpl copy = CIPCHandleExImpl(1);
  EXPECT_EQ("Can't create IPC handle!", copy.GetErrorText());
  CDynamicLibraryExImpl raiser;
  try {
    raiser.Raise(3);
    FAIL();
  } catch (const CDynamicLibraryExImpl& e) {
    EXPECT_EQ(3, e.GetErrorCode());
    EXPECT_EQ("Can't get procedure's address!", e.GetErrorText());
  }
  EXPECT_EQ(3, raiser.GetErrorCode());  // stored in the object it was called on too
  // The base can be thrown with a text of its own, and every exception gives its text as a message.
  try {
    throw CCommonEx("store gone");
  } catch (const CCommonEx& e) {
    EXPECT_STREQ("store gone", e.GetMessage());
    EXPECT_EQ(0, e.GetErrorCode());
  }
  EXPECT_STREQ("Dynamic library is not loaded!", CDynamicLibraryExImpl(2).GetMessage());
}

// Written by the stub callbacks and read by the handle test, which expects exact counts starting
// from zero.
int g_creates = 0, g_destroys = 0, g_destroy_value = 0;
int32_t CreateFails(void*, uint32_t, int32_t) {
  ++g_creates;
  // Any result other than 0 counts as a failed creation.
  return 5;
}
int32_t CreateWorks(void* ctx, uint32_t parameter, int32_t value) {
  ++g_creates;
  // Marks the first and last of the 96 context bytes, so a copy that stops short is noticed. The
  // last byte becomes 0xEE only if the handle passed 1000 as the third argument.
  static_cast<unsigned char*>(ctx)[0] = static_cast<unsigned char>(parameter);
  static_cast<unsigned char*>(ctx)[95] = static_cast<unsigned char>(value == 1000 ? 0xEE : 0);
  return 0;
}
void Destroy(void*, int32_t value) {
  ++g_destroys;
  g_destroy_value = value;
}

TEST(IpcHandle, CreatedOnceAndCopiedWhole) {
  CIPCHandle h;
  unsigned char buf[96] = {};
  try {
    h.GetContext(buf);
    FAIL();
  } catch (const CIPCHandleEx& e) {
    EXPECT_EQ(2, e.GetErrorCode());
    EXPECT_EQ("IPC handle is not initialized!", e.GetErrorText());
  }
  try {
    h.Create(CreateFails, Destroy, 7);
    FAIL();
  } catch (const CCommonEx& e) {
    EXPECT_EQ(1, e.GetErrorCode());
    EXPECT_EQ("Can't create IPC handle!", e.GetErrorText());
  }
  EXPECT_EQ(1, g_creates);
  h.Create(CreateWorks, Destroy, 7);  // tried again after a failure
  EXPECT_EQ(2, g_creates);
  // The parameter differs on purpose: had the callback run again, the first context byte would be
  // 8 and not the 7 expected below.
  h.Create(CreateWorks, Destroy, 8);  // created: nothing is called
  EXPECT_EQ(2, g_creates);
  // GetContext returns the buffer it was given.
  EXPECT_EQ(buf, h.GetContext(buf));
  EXPECT_EQ(7, buf[0]);
  EXPECT_EQ(0xEE, buf[95]);
  h.Destroy();
  EXPECT_EQ(1, g_destroys);
  // The handle passes -1 to the destroy callback.
  EXPECT_EQ(-1, g_destroy_value);
}

}  // namespace
