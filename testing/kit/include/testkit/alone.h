// A test that needs a process of its own: what it starts can start only once
// per process (the scan agent, a filter that cannot connect again after it has
// terminated). Header-only: it uses GoogleTest, which testkit itself does not.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testkit/testkit.h"

namespace testkit {

// True when this process runs the current test alone (as ctest runs each test,
// or in the child below): the test goes on. Otherwise the test is run again in
// a new process of this program that runs only it; a failure there is reported
// here with the child's output, and false tells the test to end:
//   if (!testkit::RunsAlone()) return;
inline bool RunsAlone(std::chrono::seconds limit = std::chrono::seconds(600)) {
  ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  const ::testing::TestInfo* info = unit->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const char* mark = std::getenv("VXL_TEST_ALONE");
  if ((mark && name == mark) || unit->test_to_run_count() == 1) return true;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    [&] { FAIL() << "this program's path is unknown: " << name << " cannot run alone"; }();
    return false;
  }
  ProcessOptions options;
  options.args = {"--gtest_filter=" + name, "--gtest_also_run_disabled_tests"};
  options.env = {{"VXL_TEST_ALONE", name}};
  Process child(std::string(self, static_cast<std::size_t>(n)), options);
  const int rc = child.Wait(limit);
  // A fatal failure: a fixture that skips the test after this (GTEST_SKIP in SetUp)
  // must not run its body then.
  if (rc != 0) [&] { FAIL() << name << " in a process of its own ended with " << rc << ":\n" << child.Output(); }();
  ::unlink(child.output_path().c_str());
  return false;
}

}  // namespace testkit
