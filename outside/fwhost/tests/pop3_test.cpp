// dovecot-pop3d read with curl through fwhost and a pass-through filter.
#include "fixture.h"
#include "testkit/dovecot.h"

namespace fwtest {
namespace {

std::string Curl(const std::string& url, const std::string& out_file) {
  testkit::Process p;
  if (!p.Start("/usr/bin/curl", {{"-s", "-S", "--max-time", "20", "-o", out_file, url}, {}, "", out_file + ".err"}))
    return "curl did not start";
  int rc = p.Wait(std::chrono::seconds(30));
  if (rc != 0) return "curl failed (" + std::to_string(rc) + "): " + testkit::ReadFile(out_file + ".err");
  return testkit::ReadFile(out_file);
}

TEST_F(FwhostTest, Pop3MailThroughAPassThroughFilter) {
  if (!testkit::Dovecot::Available()) GTEST_SKIP() << "dovecot-pop3d is not installed";
  std::string big = "From: sender@example.com\r\nTo: alice@example.com\r\nSubject: big\r\n\r\n";
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + " of a message that is long enough\r\n";
  const std::string small = "From: sender@example.com\r\nTo: alice@example.com\r\nSubject: hi\r\n\r\nHello Alice\r\n";
  testkit::Dovecot dovecot;
  std::string error;
  ASSERT_TRUE(dovecot.Start(root_ / "dovecot", {{"alice", "secret", {small, big}}}, &error)) << error;

  InstallTestFilter();
  RuleSpec r{"pop3", 0, dovecot.port(), FWX_PROTOCOL_POP3_OUTBOUND, "outbound", "recv=4096"};
  StartHost({&r});
  const std::string base = "pop3://alice:secret@127.0.0.1:" + std::to_string(r.listen) + "/";
  EXPECT_EQ(Curl(base + "1", root_ / "m1"), small);
  EXPECT_EQ(Curl(base + "2", root_ / "m2"), big);
  std::string list = Curl(base, root_ / "list");
  EXPECT_EQ(list, "1 " + std::to_string(small.size()) + "\r\n2 " + std::to_string(big.size()) + "\r\n");
  // Each retrieval went through its own data filter, and each ended detached.
  ASSERT_TRUE(WaitLines("Detach df=", 3));
  EXPECT_EQ(CountLines("SetSockets"), 3u);
  EXPECT_GE(Find({"FirewallEventHandler", "type=1", "guid={0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}"}), 0);
  EXPECT_NE(dovecot.Log().find("Login: user=<alice>"), std::string::npos) << dovecot.Log();
}

}  // namespace
}  // namespace fwtest
