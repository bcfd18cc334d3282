// Every test of this program runs in a private runtime root (the ANSI code
// page is read from the registry file there).
#include <gtest/gtest.h>

#include <memory>

#include "testkit/testkit.h"

namespace {

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<testkit::TempRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<testkit::TempRoot> root_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace
