// Typed synchronous clients of the agent's services over the RPC channel.
#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cnx9-hq.pb.h"
#include "cnx9-internals.pb.h"
#include "cnx9-rpc-service.pb.h"
#include "cnx9-settings.pb.h"

namespace cnx9_proto_ns {
namespace stubs {

// A generated stub over a channel it does not own.
template <class S>
class client_stub_type {
 public:
  explicit client_stub_type(google::protobuf::RpcChannel* ch) : channel(ch), stub(ch) {}
  virtual ~client_stub_type() = default;
  void on_call_done() {}
  google::protobuf::RpcChannel* channel;
  S stub;
};

}  // namespace stubs

namespace cnx9_client_interfaces {

struct product_record {
  std::string name;
  std::uint64_t revision = 0;
};

struct IProtoClient {
  virtual ~IProtoClient() = default;
  virtual void get_components_states(cnx9_internals::component_states* out) = 0;
  virtual void set_component_enabled(cnx9_internals::components_names component, bool enable) = 0;
  virtual void register_component(cnx9_internals::components_names component,
                                  cnx9_internals::component_states::state_type state) = 0;
  virtual void register_components(
      const std::map<cnx9_internals::components_names, cnx9_internals::component_states::state_type>& states) = 0;
  virtual void get_settings_multi(cnx9_settings::multi_settings_list* out) = 0;
  virtual void get_settings_multi(const cnx9_settings::multi_settings_request& request,
                                  cnx9_settings::multi_settings_list* out) = 0;
  virtual void get_settings(cnx9_settings::settings_list* out) = 0;
  virtual void get_settings(const cnx9_settings::settings_request& request, cnx9_settings::settings_list* out) = 0;
  virtual void get_settings_defaults(cnx9_settings::settings_list* out) = 0;
  virtual void set_settings_multi(const cnx9_settings::multi_settings_list& list) = 0;
  virtual void set_settings(const cnx9_settings::settings_list& list) = 0;
  virtual void get_settings_blob(std::vector<std::uint8_t>* out) = 0;
  virtual void set_settings_blob(const std::vector<std::uint8_t>& blob) = 0;
  virtual void get_profiles(std::set<std::string>* out) = 0;
  virtual void reset_settings(const cnx9_settings::reset_options& options) = 0;
  virtual void reset_settings() = 0;
  virtual void sys_restart() = 0;
  virtual void set_restart_required() = 0;
  virtual void get_base_modules_info(cnx9_internals::base_modules_info* out) = 0;
  virtual bool need_agent_restart() = 0;
  virtual void get_certificate(std::vector<std::uint8_t>* out) = 0;
  virtual bool is_certificate_exist() = 0;
  virtual void send_test_mail(const cnx9_internals::test_mail_request& request) = 0;
  virtual void send_validation_mail(cnx9_internals::validation_mail_response* out) = 0;
  virtual void get_email_addr_validated(cnx9_internals::validation_info* out) = 0;
  virtual void set_email_addr_validated(const cnx9_internals::validation_info& info) = 0;
  virtual void logs_clean() = 0;
  virtual std::uint64_t get_local_time() = 0;
  virtual void get_tz(cnx9_internals::time_zone_information* out) = 0;
  virtual bool is_engine_available() = 0;
  virtual void get_os_version_info(cnx9_internals::win_os_version_info* out) = 0;
  virtual void get_service_version(cnx9_internals::service_version_info* out) = 0;
  virtual std::map<std::string, product_record> enum_products() = 0;
  virtual std::string expand_environment_variable(const std::string& text) = 0;
  virtual std::u16string expand_environment_variable(const std::u16string& text) = 0;
  virtual int get_work_mode() = 0;
  virtual std::string get_work_mode_string() = 0;
  virtual bool is_hq_connected() = 0;
  virtual std::string get_current_server() = 0;
  virtual void set_interactive_flag() = 0;
};

struct IHqClient {
  virtual ~IHqClient() = default;
  virtual int get_work_mode() = 0;
  virtual void get_hq_work_mode(cnx9_hq::hq_mod* out) = 0;
  virtual void get_hq_work_mode(cnx9_internals::hq_mod* out) = 0;
  virtual bool is_connected() = 0;
  virtual bool is_in_mobile_mode() = 0;
  virtual std::string get_current_server() = 0;
  virtual void reset_newbie() = 0;
  virtual bool use_profiles() = 0;
};

// "standalone" 0, "hq" 1, "tessit" 2, anything else 0 (whole, case-sensitive).
int work_mode_of(const std::string& mode);

IProtoClient* create_proto_client(google::protobuf::RpcChannel* channel, bool interactive);
IHqClient* create_hq_client(google::protobuf::RpcChannel* channel);

}  // namespace cnx9_client_interfaces
}  // namespace cnx9_proto_ns
