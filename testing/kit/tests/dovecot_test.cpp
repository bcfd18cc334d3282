// The dovecot helper: a POP3 server in the test's root, read with curl.
#include "gtest/gtest.h"
#include "testkit/dovecot.h"

namespace {

TEST(TestkitDovecot, ServesTheMessagesOfItsUsers) {
  if (!testkit::Dovecot::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
  testkit::TempRoot root;
  testkit::Dovecot d;
  const std::string msg = "Subject: one\r\n\r\nbody\r\n";
  std::string error;
  ASSERT_TRUE(d.Start(root / "dovecot", {{"bob", "pw", {msg}}, {"carol", "pw2", {}}}, &error)) << error;
  EXPECT_TRUE(testkit::PortOpen(d.port()));
  testkit::Process curl;
  const std::string out = root / "out";
  ASSERT_TRUE(curl.Start("/usr/bin/curl", {{"-s", "-o", out, "pop3://bob:pw@127.0.0.1:" + std::to_string(d.port()) + "/1"}, {}, "", ""}));
  EXPECT_EQ(curl.Wait(), 0);
  EXPECT_EQ(testkit::ReadFile(out), msg);
  testkit::Process wrong;
  ASSERT_TRUE(wrong.Start("/usr/bin/curl", {{"-s", "pop3://carol:bad@127.0.0.1:" + std::to_string(d.port()) + "/"}, {}, "", ""}));
  EXPECT_NE(wrong.Wait(), 0) << "a wrong password is refused";
  d.Stop();
  EXPECT_FALSE(testkit::PortOpen(d.port()));
}

}  // namespace
