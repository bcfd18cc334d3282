// Who may use the store's application port, which has no log-in: the local
// accounts of the allow list (root, the store's own account, or the list in
// VXL_COM_ALLOWED_UIDS). Another account gets no session there and one log
// line with its address and uid, and still logs in on the management port
// with a password. The other account is "nobody", taken by a child process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid_, &gid_))
      GTEST_SKIP() << "needs root and the account nobody";
  }
  // vxl_storectl as nobody; its exit code, the output in *out.
  int AsNobody(const std::vector<std::string>& args, std::string* out = nullptr) {
    testkit::Process::Options o;
    o.args = args;
    o.uid = uid_;
    o.gid = gid_;
    o.cwd = "/";
    testkit::Process p(testkit::BuildFile("vxl_storectl"), o);
    const int rc = p.Wait(90s);
    if (out) *out = p.Output();
    return rc;
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
  }

  testkit::TempRoot root_;
  int uid_ = -1;
  int gid_ = -1;
};

TEST_F(Admission, AnotherAccountIsRefusedOnTheApplicationPortAndLogsInOnTheManagementPort) {
  testkit::Store store(root_);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  // The system's own processes (this test's account) are admitted.
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/Own", 1}}));

  std::string out;
  EXPECT_EQ(AsNobody({"get", "/Admission_1.0/Settings/Own"}, &out), 2) << out;
  EXPECT_EQ(out.find("/Admission_1.0/Settings/Own=1"), std::string::npos) << out;
  const std::string refused = "refused: uid " + std::to_string(uid_) + " is not allowed.";
  EXPECT_TRUE(testkit::WaitFor([&] { return Count(store.Output(), refused) >= 1; }, 10s)) << store.Output();
  EXPECT_NE(store.Output().find(" from 127.0.0.1:"), std::string::npos) << store.Output();

  EXPECT_EQ(AsNobody({"login", store.Remote(), "root", store.password()}, &out), 0) << out;
  EXPECT_EQ(AsNobody({"login", store.Remote(), "root", "not-the-password"}, &out), 4) << out;

  // The store's own processes are still served afterwards.
  EXPECT_EQ(testkit::StoreValue("/Admission_1.0/Settings/Own"), "1");
}

TEST_F(Admission, AnAccountOfTheAllowListIsAdmitted) {
  testkit::StoreOptions options;
  options.env = {{"VXL_COM_ALLOWED_UIDS", "0," + std::to_string(uid_)}};
  testkit::Store store(root_, options);
  ASSERT_TRUE(store.Start()) << store.Output();
  store.Join();
  ASSERT_TRUE(testkit::StoreSet({{"/Admission_1.0/Settings/Listed", 7}}));
  std::string out;
  EXPECT_EQ(AsNobody({"get", "/Admission_1.0/Settings/Listed"}, &out), 0) << out;
  EXPECT_NE(out.find("/Admission_1.0/Settings/Listed=7"), std::string::npos) << out;
  EXPECT_EQ(store.Output().find("is not allowed."), std::string::npos) << store.Output();
}

}  // namespace
