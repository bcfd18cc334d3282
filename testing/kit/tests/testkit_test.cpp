#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "win/types.h"

TEST(TestKit, TempRootSetsTheRuntimeRoot) {
  std::string path;
  {
    testkit::TempRoot root;
    path = root.path();
    EXPECT_EQ(vxl::RuntimeRoot(), path);
    EXPECT_EQ(vxl::RootPath("/var/run/x"), path + "/var/run/x");
    EXPECT_TRUE(vxl::MakeDirs(vxl::RootPath("a/b/c")));
  }
  EXPECT_FALSE(testkit::WaitFor([&] { return std::getenv("VXL_ROOT") && path == std::getenv("VXL_ROOT"); },
                                std::chrono::milliseconds(1)));
}

TEST(TestKit, ChildProcessExitCodeAndOutput) {
  testkit::Process p("/bin/sh", {{"-c", "echo hello; exit 3"}, {}, "", ""});
  EXPECT_EQ(p.Wait(), 3);
  EXPECT_EQ(p.Output(), "hello\n");
}

TEST(TestKit, StopEndsAChild) {
  testkit::Process p("/bin/sleep", {{"30"}, {}, "", ""});
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stop(std::chrono::seconds(2)), 128 + 15);
}

TEST(WinBasics, HresultFromWin32) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), 0x80070005u);
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  SetLastError(ERROR_MORE_DATA);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}
