// The protocol client's and the hq client's operations against the agent
// stand-in: which rpc each sends and what it makes of the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "agent_control.h"
#include "mgmtlink/rpc/channel.h"
#include "mgmtlink/rpc/clients.h"

namespace {

using namespace cnx9_proto_ns::cnx9_client_interfaces;
namespace ci = cnx9_internals;

class ProtoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start()) << agent.Output();
    pool.start(3);
    client = std::make_unique<cnx9_proto_ns::cnx9_common_client>(pool, 1500);
    client->ensure_service_registry();
    client->open_connection();
    // Both clients get a raw pointer to the channel that belongs to the common client. They don't
    // own it, so neither may be used after that client is gone.
    proto.reset(create_proto_client(client->get_channel().get(), false));
    hq.reset(create_hq_client(client->get_channel().get()));
  }
  // Teardown runs in the reverse order of SetUp: first the two users of the channel, then the
  // connection, and last the pool the connection was built on. googletest calls this even when an
  // assertion in SetUp has failed; the pointers may then still be null, and resetting a null
  // unique_ptr does nothing.
  void TearDown() override {
    proto.reset();
    hq.reset();
    client.reset();
    pool.stop();
  }
  // The root comes first because the agent's initialiser takes it. Members are destroyed in
  // reverse, so the folder outlives the agent.
  testkit::TempRoot root;
  mgmttest::Agent agent{root};
  cnx9_proto_ns::threads::poll_impl pool;
  std::unique_ptr<cnx9_proto_ns::cnx9_common_client> client;
  std::unique_ptr<IProtoClient> proto;
  std::unique_ptr<IHqClient> hq;
};

// Each row of the table names an rpc and a call. The test runs the call and checks that the
// agent's count for that rpc goes up by one; rows with a result to check do so inside their
// lambda.
TEST_F(ProtoClientTest, EveryOperationSendsItsRpc) {
  // The state commands load the answers the agent will give, so the values expected further down,
  // such as 1234 here, come from these lines.
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.get_local_time value: 1234"));
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.need_agent_restart need_restart: true"));
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.is_engine_available is_available: true"));
  ASSERT_EQ("ok", agent.Cmd("state cnx_certificate.is_exist name: \"c\""));
  ASSERT_EQ("ok", agent.Cmd("state cnx_certificate.get content: \"DER\""));
  // The names come unsorted and with "b" twice. The client returns a set, so the table expects
  // just "a" and "b".
  ASSERT_EQ("ok", agent.Cmd("state cnx_settings_calls.get_profiles name: \"b\" name: \"a\" name: \"b\""));
  ASSERT_EQ("ok", agent.Cmd("state cnx_settings_calls.get_settings_blob blob: \"zz\""));
  // Two products share the name "p" with revisions 1 and 2. A map filled by plain assignment would
  // end with 2, while the table expects 1.
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.enum_products products { value { name: \"p\" revision: 1 } "
                            "value { name: \"p\" revision: 2 } }"));
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.expand_eviroment_variable result_string: \"/opt/x\""));
  // This loads the answer of cnx_internals only. The rpc of the same name in cnx_hq still reports
  // the agent's own mode, which is why the table expects 2 from proto and 1 from hq.
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.get_hq_work_mode mod_string: \"tessit\" is_connected: true "
                            "current_server: \"srv\""));

  struct Op {
    const char* rpc;  // service.rpc as the agent records it
    std::function<void()> run;
  };
  // The lambdas capture these two by reference, so they must live as long as the table. The blob
  // row leaves "zz" in bytes and the certificate row then expects exactly "DER", which also shows
  // that a call replaces old content and doesn't append to it.
  std::vector<std::uint8_t> bytes;
  std::set<std::string> names;
  // One method can map to different rpcs: set_component_enabled sends enable_components for true
  // but set_components_states for false. The reverse happens too, as four proto getters each pick
  // their part from the same get_hq_work_mode answer.
  const Op ops[] = {
      {"cnx_internals.get_components_states", [&] { ci::component_states o; proto->get_components_states(&o); }},
      {"cnx_internals.enable_components", [&] { proto->set_component_enabled(ci::component_gate, true); }},
      {"cnx_internals.set_components_states", [&] { proto->set_component_enabled(ci::component_gate, false); }},
      {"cnx_internals.register_components",
       [&] { proto->register_component(ci::component_gate, ci::component_states::state_started); }},
      {"cnx_settings_calls.get_settings_multi", [&] { cnx9_settings::multi_settings_list o; proto->get_settings_multi(&o); }},
      {"cnx_settings_calls.get_settings2", [&] { cnx9_settings::settings_list o; proto->get_settings(&o); }},
      {"cnx_settings_calls.get_settings_defaults",
       [&] { cnx9_settings::settings_list o; proto->get_settings_defaults(&o); }},
      {"cnx_settings_calls.set_settings_multi", [&] { proto->set_settings_multi(cnx9_settings::multi_settings_list()); }},
      {"cnx_settings_calls.set_settings2", [&] { proto->set_settings(cnx9_settings::settings_list()); }},
      {"cnx_settings_calls.get_settings_blob", [&] {
         proto->get_settings_blob(&bytes);
         EXPECT_EQ(std::vector<std::uint8_t>({'z', 'z'}), bytes);
       }},
      {"cnx_settings_calls.set_settings_blob", [&] { proto->set_settings_blob({1, 2}); }},
      {"cnx_settings_calls.get_profiles", [&] {
         proto->get_profiles(&names);
         EXPECT_EQ((std::set<std::string>{"a", "b"}), names);
       }},
      {"cnx_settings_calls.reset_settings", [&] { proto->reset_settings(); }},
      {"cnx_internals.set_restart_required", [&] { proto->set_restart_required(); }},
      {"cnx_internals.get_base_modules_info", [&] { ci::base_modules_info o; proto->get_base_modules_info(&o); }},
      {"cnx_internals.need_agent_restart", [&] { EXPECT_TRUE(proto->need_agent_restart()); }},
      {"cnx_certificate.get", [&] {
         proto->get_certificate(&bytes);
         EXPECT_EQ(std::vector<std::uint8_t>({'D', 'E', 'R'}), bytes);
       }},
      {"cnx_certificate.is_exist", [&] { EXPECT_TRUE(proto->is_certificate_exist()); }},
      {"cnx_internals.send_test_mail", [&] { proto->send_test_mail(ci::test_mail_request()); }},
      {"cnx_internals.send_validation_mail", [&] { ci::validation_mail_response o; proto->send_validation_mail(&o); }},
      {"cnx_internals.get_email_addr_validated", [&] { ci::validation_info o; proto->get_email_addr_validated(&o); }},
      {"cnx_internals.set_email_addr_validated", [&] { proto->set_email_addr_validated(ci::validation_info()); }},
      {"cnx_internals.logs_clean", [&] { proto->logs_clean(); }},
      {"cnx_internals.get_local_time", [&] { EXPECT_EQ(1234u, proto->get_local_time()); }},
      {"cnx_internals.get_tz", [&] { ci::time_zone_information o; proto->get_tz(&o); }},
      {"cnx_internals.is_engine_available", [&] { EXPECT_TRUE(proto->is_engine_available()); }},
      {"cnx_internals.get_os_version_info", [&] { ci::win_os_version_info o; proto->get_os_version_info(&o); }},
      {"cnx_internals.get_service_version", [&] { ci::service_version_info o; proto->get_service_version(&o); }},
      {"cnx_internals.enum_products", [&] {
         // The size is checked before the lookup because operator[] would add a missing "p". A
         // failed ASSERT_EQ leaves only this lambda, and the loop goes on with the next row.
         auto m = proto->enum_products();
         ASSERT_EQ(1u, m.size());
         EXPECT_EQ(1u, m["p"].revision);  // the first of a name wins
       }},
      {"cnx_internals.expand_eviroment_variable",
       [&] { EXPECT_EQ("/opt/x", proto->expand_environment_variable(std::string("%ProgramFiles%"))); }},
      {"cnx_internals.expand_eviroment_variable",
       [&] { EXPECT_EQ(u"/opt/x", proto->expand_environment_variable(std::u16string(u"%ProgramFiles%"))); }},
      {"cnx_internals.get_hq_work_mode", [&] { EXPECT_EQ(2, proto->get_work_mode()); }},
      {"cnx_internals.get_hq_work_mode", [&] { EXPECT_EQ("tessit", proto->get_work_mode_string()); }},
      {"cnx_internals.get_hq_work_mode", [&] { EXPECT_TRUE(proto->is_hq_connected()); }},
      {"cnx_internals.get_hq_work_mode", [&] { EXPECT_EQ("srv", proto->get_current_server()); }},
      {"cnx_internals.set_interactive_flag", [&] { proto->set_interactive_flag(); }},
      {"cnx_hq.get_hq_work_mode", [&] { EXPECT_EQ(1, hq->get_work_mode()); }},  // the agent's mode: "hq"
      {"cnx_hq.reset_newbie", [&] { hq->reset_newbie(); }},
      {"cnx_hq.get_hq_work_mode", [&] { EXPECT_FALSE(hq->use_profiles()); }},
  };
  for (const Op& op : ops) {
    // The count is taken afresh for each row because some rpcs occur in several rows, so a fixed
    // expected number would depend on the table's order.
    int before = agent.Count(op.rpc);
    op.run();
    // The check polls because some calls, such as register_component, return without waiting for
    // the agent, which may record them a little later.
    EXPECT_TRUE(testkit::WaitFor([&] { return agent.Count(op.rpc) == before + 1; }, std::chrono::seconds(30)))
        << op.rpc;
  }
  // The wide form reads the answer as UTF-8, like its request.
  ASSERT_EQ("ok", agent.Cmd("state cnx_internals.expand_eviroment_variable result_string: \"/opt/\\303\\251\""));
  // The octal escapes \303\251 are the bytes C3 A9, the UTF-8 form of U+00E9. Widening byte by
  // byte would give the two characters U+00C3 and U+00A9 and fail here.
  EXPECT_EQ(u"/opt/\u00e9", proto->expand_environment_variable(std::u16string(u"%\u00e9%")));

  // An empty blob sends nothing.
  int blobs = agent.Count("cnx_settings_calls.set_settings_blob");
  proto->set_settings_blob({});
  EXPECT_EQ(blobs, agent.Count("cnx_settings_calls.set_settings_blob"));
}

TEST_F(ProtoClientTest, DontWaitCallsReturnWhileTheAgentStaysSilent) {
  // The answer command takes the bare rpc name, while the counts and the journal use service.rpc.
  for (const char* rpc : {"sys_restart", "register_components"})
    ASSERT_EQ("ok", agent.Cmd(std::string("answer ") + rpc + " never"));
  auto t0 = std::chrono::steady_clock::now();
  proto->sys_restart();
  proto->register_component(ci::component_gate, ci::component_states::state_started);
  // Unlike an empty blob, an empty list is still sent: it makes the second of the two
  // register_components counted below.
  proto->register_components({});
  // The limit covers all three calls together and is below one 1500 ms time-out, so a single call
  // that waited for its answer would break it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_TRUE(testkit::WaitFor([&] { return agent.Count("cnx_internals.register_components") == 2; }));
  EXPECT_NE(std::string::npos, agent.Journal().find("cnx_internals.sys_restart id=0 type=0 dont_wait=1"));
  // Other calls wait for their time-out (1.5 s here).
  ASSERT_EQ("ok", agent.Cmd("answer logs_clean never"));
  try {
    // A time-out surfaces as an exception, so a normal return is the failure and runs into FAIL.
    proto->logs_clean();
    FAIL();
  } catch (const cnx9_proto_ns::protocol::errors::protocol_error_exception& e) {
    EXPECT_EQ(62u, e.code());
  }
}

// Matching is exact and case-sensitive: "HQ", an empty string and an unknown word all fall back to
// 0, the same code as "standalone".
TEST(WorkMode, Strings) {
  EXPECT_EQ(0, work_mode_of("standalone"));
  EXPECT_EQ(1, work_mode_of("hq"));
  EXPECT_EQ(2, work_mode_of("tessit"));
  EXPECT_EQ(0, work_mode_of("HQ"));
  EXPECT_EQ(0, work_mode_of(""));
  EXPECT_EQ(0, work_mode_of("tsm"));
}

}  // namespace
