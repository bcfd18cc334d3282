#include "mgmtlink/rpc/clients.h"

#include <google/protobuf/stubs/callback.h>

#include "mgmtlink/rpc/channel.h"
#include "mgmtlink/rpc/winapi.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "win/codepage.h"

namespace cnx9_proto_ns {
namespace cnx9_client_interfaces {

using stubs::client_stub_type;

namespace {

// One call through a wrapper: a fresh controller and a no-op completion.
template <class S, class Req, class Resp>
void call(client_stub_type<S>& w, void (S::*m)(google::protobuf::RpcController*, const Req*, Resp*,
                                               google::protobuf::Closure*),
          const Req& request, Resp* response) {
  auto ctrl = std::make_shared<rpc::controller>();
  auto done = std::shared_ptr<google::protobuf::Closure>(
      google::protobuf::NewPermanentCallback(&w, &client_stub_type<S>::on_call_done));
  (w.stub.*m)(ctrl.get(), &request, response, done.get());
}

// The same without a completion (the hq service's calls).
template <class S, class Req, class Resp>
void call_bare(client_stub_type<S>& w, void (S::*m)(google::protobuf::RpcController*, const Req*, Resp*,
                                                    google::protobuf::Closure*),
               const Req& request, Resp* response) {
  auto ctrl = std::make_shared<rpc::controller>();
  (w.stub.*m)(ctrl.get(), &request, response, nullptr);
}

using internals_stub = client_stub_type<cnx9_internals::cnx_internals_Stub>;
using settings_stub = client_stub_type<cnx9_rpc_service::cnx_settings_calls_Stub>;
using certificate_stub = client_stub_type<cnx9_internals::cnx_certificate_Stub>;
using hq_stub = client_stub_type<cnx9_hq::cnx_hq_Stub>;
using I = cnx9_internals::cnx_internals_Stub;
using C = cnx9_rpc_service::cnx_settings_calls_Stub;

class cnx9_proto_client : public IProtoClient {
 public:
  cnx9_proto_client(google::protobuf::RpcChannel* ch, bool interactive)
      : internals(std::make_shared<internals_stub>(ch)),
        settings(std::make_shared<settings_stub>(ch)),
        certificate(std::make_shared<certificate_stub>(ch)) {
    if (interactive) set_interactive_flag();
  }

  void get_components_states(cnx9_internals::component_states* out) override {
    call(*internals, &I::get_components_states, cnx9_internals::components_states_request(), out);
  }
  void set_component_enabled(cnx9_internals::components_names component, bool enable) override {
    cnx9_internals::components_set_state req;
    req.set_component(component);
    req.set_enable(enable);
    cnx9_internals::components_set_state_response res;
    if (enable)
      call(*internals, &I::enable_components, req, &res);
    else
      call(*internals, &I::set_components_states, req, &res);
  }
  void register_component(cnx9_internals::components_names component,
                          cnx9_internals::component_states::state_type state) override {
    cnx9_internals::components_set_state::list req;
    auto* v = req.add_value();
    v->set_component(component);
    v->set_register_state(state);
    cnx9_internals::components_set_state_response res;
    call(*internals, &I::register_components, req, &res);
  }
  void register_components(const std::map<cnx9_internals::components_names,
                                          cnx9_internals::component_states::state_type>& states) override {
    cnx9_internals::components_set_state::list req;
    for (const auto& s : states) {
      auto* v = req.add_value();
      v->set_component(s.first);
      v->set_register_state(s.second);
    }
    cnx9_internals::components_set_state_response res;
    call(*internals, &I::register_components, req, &res);
  }
  void get_settings_multi(cnx9_settings::multi_settings_list* out) override {
    get_settings_multi(cnx9_settings::multi_settings_request(), out);
  }
  void get_settings_multi(const cnx9_settings::multi_settings_request& request,
                          cnx9_settings::multi_settings_list* out) override {
    call(*settings, &C::get_settings_multi, request, out);
  }
  void get_settings(cnx9_settings::settings_list* out) override {
    get_settings(cnx9_settings::settings_request(), out);
  }
  void get_settings(const cnx9_settings::settings_request& request, cnx9_settings::settings_list* out) override {
    call(*settings, &C::get_settings2, request, out);
  }
  void get_settings_defaults(cnx9_settings::settings_list* out) override {
    call(*settings, &C::get_settings_defaults, cnx9_settings::settings_request(), out);
  }
  void set_settings_multi(const cnx9_settings::multi_settings_list& list) override {
    cnx9_settings::settings_reply res;
    call(*settings, &C::set_settings_multi, list, &res);
  }
  void set_settings(const cnx9_settings::settings_list& list) override {
    cnx9_settings::settings_reply res;
    call(*settings, &C::set_settings2, list, &res);
  }
  void get_settings_blob(std::vector<std::uint8_t>* out) override {
    cnx9_rpc_service::export_blob_message res;
    call(*settings, &C::get_settings_blob, cnx9_rpc_lowlevel::null_message(), &res);
    out->assign(res.blob().begin(), res.blob().end());
  }
  void set_settings_blob(const std::vector<std::uint8_t>& blob) override {
    if (blob.empty()) return;
    cnx9_rpc_service::export_blob_message req;
    req.set_blob(std::string(blob.begin(), blob.end()));
    cnx9_rpc_lowlevel::null_message res;
    call(*settings, &C::set_settings_blob, req, &res);
  }
  void get_profiles(std::set<std::string>* out) override {
    cnx9_settings::profile_list res;
    call(*settings, &C::get_profiles, cnx9_rpc_lowlevel::null_message(), &res);
    std::set<std::string> names(res.name().begin(), res.name().end());
    out->swap(names);
  }
  void reset_settings(const cnx9_settings::reset_options& options) override {
    cnx9_settings::settings_reply res;
    call(*settings, &C::reset_settings, options, &res);
  }
  void reset_settings() override { reset_settings(cnx9_settings::reset_options()); }
  void sys_restart() override {
    cnx9_internals::sys_restart_rep res;
    call(*internals, &I::sys_restart, cnx9_internals::sys_restart_req(), &res);
  }
  void set_restart_required() override {
    cnx9_internals::set_restart_required_res res;
    call(*internals, &I::set_restart_required, cnx9_internals::set_restart_required_req(), &res);
  }
  void get_base_modules_info(cnx9_internals::base_modules_info* out) override {
    cnx9_internals::get_base_modules_info_request req;
    req.set_with_bases(true);
    req.set_with_modules(true);
    call(*internals, &I::get_base_modules_info, req, out);
  }
  bool need_agent_restart() override {
    cnx9_internals::need_agent_restart_res res;
    call(*internals, &I::need_agent_restart, cnx9_rpc_lowlevel::null_message(), &res);
    return res.need_restart();
  }
  void get_certificate(std::vector<std::uint8_t>* out) override {
    cnx9_internals::cer_get_response res;
    call(*certificate, &cnx9_internals::cnx_certificate_Stub::get, cnx9_internals::cer_get_request(), &res);
    out->assign(res.content().begin(), res.content().end());
  }
  bool is_certificate_exist() override {
    cnx9_internals::cer_get_response res;
    call(*certificate, &cnx9_internals::cnx_certificate_Stub::is_exist, cnx9_internals::cer_get_request(), &res);
    return !res.name().empty();
  }
  void send_test_mail(const cnx9_internals::test_mail_request& request) override {
    cnx9_internals::test_mail_response res;
    call(*internals, &I::send_test_mail, request, &res);
  }
  void send_validation_mail(cnx9_internals::validation_mail_response* out) override {
    call(*internals, &I::send_validation_mail, cnx9_internals::null_request(), out);
  }
  void get_email_addr_validated(cnx9_internals::validation_info* out) override {
    call(*internals, &I::get_email_addr_validated, cnx9_internals::null_request(), out);
  }
  void set_email_addr_validated(const cnx9_internals::validation_info& info) override {
    cnx9_internals::null_request res;
    call(*internals, &I::set_email_addr_validated, info, &res);
  }
  void logs_clean() override {
    cnx9_internals::logs_clean_res res;
    call(*internals, &I::logs_clean, cnx9_internals::logs_clean_req(), &res);
  }
  std::uint64_t get_local_time() override {
    cnx9_internals::local_time_res res;
    call(*internals, &I::get_local_time, cnx9_internals::local_time_req(), &res);
    return res.value();
  }
  void get_tz(cnx9_internals::time_zone_information* out) override {
    cnx9_internals::time_zone_res res;
    call(*internals, &I::get_tz, cnx9_internals::time_zone_req(), &res);
    res.mutable_tz()->Swap(out);
  }
  bool is_engine_available() override {
    cnx9_internals::engine_available_res res;
    call(*internals, &I::is_engine_available, cnx9_internals::null_request(), &res);
    return res.is_available();
  }
  void get_os_version_info(cnx9_internals::win_os_version_info* out) override {
    call(*internals, &I::get_os_version_info, cnx9_internals::null_request(), out);
  }
  void get_service_version(cnx9_internals::service_version_info* out) override {
    call(*internals, &I::get_service_version, cnx9_internals::null_request(), out);
  }
  std::map<std::string, product_record> enum_products() override {
    cnx9_internals::product_list_res res;
    call(*internals, &I::enum_products, cnx9_internals::product_list_req(), &res);
    std::map<std::string, product_record> out;
    for (const auto& p : res.products().value()) out.emplace(p.name(), product_record{p.name(), p.revision()});
    return out;
  }
  std::string expand_environment_variable(const std::string& text) override {
    cnx9_internals::sys_enviroment_expand_req req;
    req.set_env_string(text);
    cnx9_internals::sys_enviroment_expand_res res;
    call(*internals, &I::expand_eviroment_variable, req, &res);
    return res.result_string();
  }
  std::u16string expand_environment_variable(const std::u16string& text) override {
    using namespace vexlor_winapi_helper;
    std::string result = expand_environment_variable(make_mb_string(text, CP_UTF8));
    // The answer is UTF-8, like the request.
    return make_ws_string(result, CP_UTF8);
  }
  int get_work_mode() override { return work_mode_of(get_work_mode_string()); }
  std::string get_work_mode_string() override { return mode().mod_string(); }
  bool is_hq_connected() override { return mode().is_connected(); }
  std::string get_current_server() override { return mode().current_server(); }
  void set_interactive_flag() override {
    cnx9_internals::ui_interactive_req req;
    req.set_interactive_process(true);
    cnx9_internals::ui_interactive_res res;
    call(*internals, &I::set_interactive_flag, req, &res);
  }

 private:
  cnx9_internals::hq_mod mode() {
    cnx9_internals::hq_mod res;
    call(*internals, &I::get_hq_work_mode, cnx9_internals::hq_mod_req(), &res);
    return res;
  }
  std::shared_ptr<internals_stub> internals;
  std::shared_ptr<settings_stub> settings;
  std::shared_ptr<certificate_stub> certificate;
};

class cnx_hq_client_impl : public IHqClient {
 public:
  explicit cnx_hq_client_impl(google::protobuf::RpcChannel* ch)
      : internals(std::make_shared<internals_stub>(ch)), hq(std::make_shared<hq_stub>(ch)) {}
  int get_work_mode() override {
    cnx9_hq::hq_mod m;
    get_hq_work_mode(&m);
    return work_mode_of(m.mod_string());
  }
  void get_hq_work_mode(cnx9_hq::hq_mod* out) override {
    call_bare(*hq, &cnx9_hq::cnx_hq_Stub::get_hq_work_mode, cnx9_hq::hq_mod_req(), out);
  }
  void get_hq_work_mode(cnx9_internals::hq_mod* out) override {
    call(*internals, &I::get_hq_work_mode, cnx9_internals::hq_mod_req(), out);
  }
  bool is_connected() override {
    cnx9_hq::hq_mod m;
    get_hq_work_mode(&m);
    return m.is_connected();
  }
  bool is_in_mobile_mode() override {
    cnx9_hq::hq_mod m;
    get_hq_work_mode(&m);
    return m.is_in_mobile_mode();
  }
  std::string get_current_server() override {
    cnx9_hq::hq_mod m;
    get_hq_work_mode(&m);
    return m.current_server();
  }
  void reset_newbie() override {
    cnx9_hq::newbie_reset_res res;
    call_bare(*hq, &cnx9_hq::cnx_hq_Stub::reset_newbie, cnx9_hq::newbie_reset_req(), &res);
  }
  bool use_profiles() override {
    cnx9_hq::hq_mod m;
    call_bare(*hq, &cnx9_hq::cnx_hq_Stub::get_hq_work_mode, cnx9_hq::hq_mod_req(), &m);
    return m.use_profiles();
  }

 private:
  std::shared_ptr<internals_stub> internals;
  std::shared_ptr<hq_stub> hq;
};

}  // namespace

int work_mode_of(const std::string& mode) {
  if (mode == "standalone") return 0;
  if (mode == "hq") return 1;
  if (mode == "tessit") return 2;
  return 0;
}

IProtoClient* create_proto_client(google::protobuf::RpcChannel* channel, bool interactive) {
  return new cnx9_proto_client(channel, interactive);
}

IHqClient* create_hq_client(google::protobuf::RpcChannel* channel) { return new cnx_hq_client_impl(channel); }

}  // namespace cnx9_client_interfaces
}  // namespace cnx9_proto_ns
