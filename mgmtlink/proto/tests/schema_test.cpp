// The management protocol's schemas as the generated library registers them:
// files, types, options, services, and their encodings checked three ways (the
// C++ classes, the protocol compiler's own encoder and the Python run time).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/service.h>
#include <google/protobuf/stubs/callback.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cnx9-aegil.pb.h"
#include "cnx9-authorization.pb.h"
#include "cnx9-callbacks.pb.h"
#include "cnx9-errors.pb.h"
#include "cnx9-events-internals.pb.h"
#include "cnx9-events-updater.pb.h"
#include "cnx9-hq.pb.h"
#include "cnx9-internals.pb.h"
#include "cnx9-journals.pb.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "cnx9-rpc-service.pb.h"
#include "cnx9-settings-common.pb.h"
#include "cnx9-settings-events.pb.h"
#include "cnx9-settings.pb.h"
#include "mgmtproto_filler.h"
#include "cnx9-users.pb.h"
#include "testkit/testkit.h"

namespace gp = google::protobuf;

namespace {

// Checks the management schemas from three sides: the descriptors registered in this process, the
// bytes that messages encode to and accept, and the defaults and options they report. Rows name
// types and files by string; Pool looks these up and New turns a type name into an empty message.
// Golden rows are written once and pass through the generated classes, protoc and Python, the last
// two as child processes run by RunWithInput. Hex and Unhex carry bytes between the tables and the
// messages.
const gp::DescriptorPool* Pool() { return gp::DescriptorPool::generated_pool(); }

// Writes each byte as two upper-case digits with one space between bytes and none at the ends. The
// golden tables are compared with this text as strings, so they must keep the same form.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters for bytes from 80 up: as a signed char, BA would be negative and c
  // >> 4 would index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Splits at white space and reads each token as one base-16 byte, so "BA 02 00" gives three bytes
// and an empty string gives none. A token must not exceed FF, since the cast keeps only eight
// bits; one that is not hex makes std::stoi throw.
std::string Unhex(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string b;
  while (in >> b) out += static_cast<char>(std::stoi(b, nullptr, 16));
  return out;
}

// Makes an empty message from a full type name such as "cnx9_hq.hq_mod". The prototype belongs to
// the factory, while the new message belongs to the caller. An unknown name gives null, so callers
// assert on the result before they use it.
std::unique_ptr<gp::Message> New(const std::string& type) {
  const gp::Descriptor* d = Pool()->FindMessageTypeByName(type);
  if (!d) return nullptr;
  const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<gp::Message>(proto ? proto->New() : nullptr);
}

// Runs a shell command line with the given bytes on its standard input and
// returns what it writes to its standard output (and its exit status).
std::string RunWithInput(const std::string& cmd, const std::string& input, int* status) {
  // mkstemp overwrites the six X characters with the name it picks, so both paths must be writable
  // arrays.
  char in_path[] = "/tmp/mgmtproto_inXXXXXX";
  char out_path[] = "/tmp/mgmtproto_outXXXXXX";
  int fi = mkstemp(in_path), fo = mkstemp(out_path);
  // The output file is created only to reserve its name; the shell opens it again by path through
  // the redirection.
  close(fo);
  if (fi >= 0) {
    (void)!write(fi, input.data(), input.size());
    close(fi);
  }
  // The redirections are appended to the end of the line, so cmd must be a single command; in a
  // pipeline they would apply to the last part only. The status handed back is what std::system
  // returns, where zero means that the command ran and exited with 0.
  std::string line = cmd + " <" + in_path + " >" + out_path + " 2>/dev/null";
  *status = std::system(line.c_str());
  // The output has to be read before the files are unlinked below.
  std::string out = testkit::ReadFile(out_path);
  unlink(in_path);
  unlink(out_path);
  return out;
}

// Builds the list of schema files for the protoc command line. Each name gets a leading space, so
// the result can follow "--encode=type" directly.
std::string SchemaFiles() {
  std::string all;
  for (const char* f : {"cnx9-aegil.proto", "cnx9-authorization.proto", "cnx9-callbacks.proto", "cnx9-errors.proto",
                        "cnx9-events-internals.proto", "cnx9-events-updater.proto", "cnx9-hq.proto",
                        "cnx9-internals.proto", "cnx9-journals.proto", "cnx9-rpc-lowlevel.proto",
                        "cnx9-rpc-service.proto", "cnx9-settings-events.proto", "cnx9-settings.proto",
                        "cnx9-users.proto"})
    all += std::string(" ") + f;
  return all;
}

// ---------------------------------------------------------------------------
// Registration

struct FileRow {
  // Must equal the name under which the file was registered; with a directory in front, the pool
  // lookup would return null.
  const char* name;
  const char* package;
  // Direct imports only, in the order the schema declares them, since the test compares the two
  // vectors element by element.
  std::vector<std::string> imports;
  bool generic_services;
  int messages;  // with the nested ones
  int enums;     // with the nested ones
  int services;
  int extensions;  // with those declared inside messages
};

// Returns the number of messages in the tree rooted at d, counting d itself: a message with two
// plain nested ones gives 3. Enums and extensions are added to the caller's counters, never reset,
// so the caller seeds them with what the file declares outside messages.
int CountMessages(const gp::Descriptor* d, int* enums, int* exts) {
  int n = 1;
  *enums += d->enum_type_count();
  *exts += d->extension_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i), enums, exts);
  return n;
}

TEST(MgmtProtoRegistration, EveryFileIsInThePoolByItsBareName) {
  const std::vector<FileRow> rows = {
#include "registration_table.inc"
  };
  // The loop checks only the rows it is given, so this count is what notices a row dropped from
  // the included table.
  ASSERT_EQ(rows.size(), 31u);
  for (const FileRow& r : rows) {
    SCOPED_TRACE(r.name);
    const gp::FileDescriptor* f = Pool()->FindFileByName(r.name);
    // A missing file ends the whole test here, because f is dereferenced from the next line on.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(f->package(), r.package);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, r.imports);
    EXPECT_EQ(f->options().cc_generic_services(), r.generic_services);
    // The enum and extension counters start with the file-level declarations, but messages starts
    // at zero because CountMessages counts each top-level message itself.
    int enums = f->enum_type_count(), exts = f->extension_count(), messages = 0;
    for (int i = 0; i < f->message_type_count(); ++i) messages += CountMessages(f->message_type(i), &enums, &exts);
    EXPECT_EQ(messages, r.messages);
    EXPECT_EQ(enums, r.enums);
    EXPECT_EQ(f->service_count(), r.services);
    EXPECT_EQ(exts, r.extensions);
  }
}

// Pins the totals, the first sixteen messages, the last message and the outer enums. A type
// inserted near the front shifts the names and one added anywhere at file level changes a total,
// while a swap between positions 16 and 48 would go unnoticed.
TEST(MgmtProtoRegistration, SelfProtectionSchemaKeepsItsTypeOrder) {
  const gp::FileDescriptor* f = Pool()->FindFileByName("cnx9-aegil.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->message_type_count(), 50);
  EXPECT_EQ(f->enum_type_count(), 7);
  const char* first[] = {"device_info", "system_device_tree", "base_object", "registry_object", "sid_right",
                         "devlock_object", "filesystem_object", "devguad_objects", "locked_objects",
                         "ignored_sids_req", "ignored_sids_res", "fs_info", "registers_info", "hips_info",
                         "hips_object_access", "hips_object_exclude"};
  // The bound has to match the length of the array above; a name added there is not checked until
  // this number grows too.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f->message_type(i)->name(), first[i]);
  EXPECT_EQ(f->message_type(49)->name(), "drop_kb_events_res");
  EXPECT_EQ(f->enum_type(0)->name(), "registry_object_type");
  EXPECT_EQ(f->enum_type(6)->name(), "dg_event_type");
}

struct ExtRow {
  // An extension declared inside a message carries that message in its name, as in
  // cnx9_settings.uint64_list.defaults.
  const char* full_name;
  const char* extendee;
  // Unique per extendee, not across the schemas, so a number identifies an extension only together
  // with the type it extends.
  int number;
  const char* file;
};

// Finds each extension by name, checks where it is attached and declared, and then finds it again
// by extendee and number.
TEST(MgmtProtoRegistration, TwentyOneExtensionsOnTheirExtendees) {
  const std::vector<ExtRow> rows = {
      {"cnx9_errors.cnx_error_description", "google.protobuf.EnumValueOptions", 51000, "cnx9-errors.proto"},
      {"cnx9_rpc_lowlevel.service_description", "google.protobuf.ServiceOptions", 51201, "cnx9-rpc-lowlevel.proto"},
      {"cnx9_rpc_lowlevel.call_description", "google.protobuf.MethodOptions", 51202, "cnx9-rpc-lowlevel.proto"},
      {"cnx9_settings.hq_components_name", "google.protobuf.EnumValueOptions", 51111, "cnx9-settings-common.proto"},
      {"cnx9_settings.setting_group_options", "google.protobuf.MessageOptions", 51101, "cnx9-settings-common.proto"},
      {"cnx9_settings.setting_options", "google.protobuf.FieldOptions", 51102, "cnx9-settings-common.proto"},
      {"cnx9_settings.hq_name", "google.protobuf.EnumValueOptions", 51103, "cnx9-settings-common.proto"},
      {"cnx9_settings.uint64_list.defaults", "google.protobuf.FieldOptions", 51103, "cnx9-settings-common.proto"},
      {"cnx9_settings.uint32_list.defaults", "google.protobuf.FieldOptions", 51104, "cnx9-settings-common.proto"},
      {"cnx9_settings.string_list.defaults", "google.protobuf.FieldOptions", 51105, "cnx9-settings-common.proto"},
      {"cnx9_settings.int64_list.defaults", "google.protobuf.FieldOptions", 51106, "cnx9-settings-common.proto"},
      {"cnx9_settings.int32_list.defaults", "google.protobuf.FieldOptions", 51107, "cnx9-settings-common.proto"},
      {"cnx9_settings.float_list.defaults", "google.protobuf.FieldOptions", 51108, "cnx9-settings-common.proto"},
      {"cnx9_settings.double_list.defaults", "google.protobuf.FieldOptions", 51109, "cnx9-settings-common.proto"},
      {"cnx9_settings.bool_list.defaults", "google.protobuf.FieldOptions", 51110, "cnx9-settings-common.proto"},
      {"cnx9_events.upd_state_description", "google.protobuf.EnumValueOptions", 52100, "cnx9-events-updater.proto"},
      {"cnx9_events.upd_operation_description", "google.protobuf.EnumValueOptions", 52101, "cnx9-events-updater.proto"},
      {"cnx9_events.upd_stage_description", "google.protobuf.EnumValueOptions", 52102, "cnx9-events-updater.proto"},
      {"cnx9_aegil.hips_object_description", "google.protobuf.EnumValueOptions", 51900, "cnx9-aegil.proto"},
      {"cnx9_hq.hq_right_option", "google.protobuf.EnumValueOptions", 53101, "cnx9-hq.proto"},
      {"cnx9_settings.template_options", "google.protobuf.MessageOptions", 57100, "cnx9-settings-templates.proto"},
  };
  for (const ExtRow& r : rows) {
    SCOPED_TRACE(r.full_name);
    const gp::FieldDescriptor* e = Pool()->FindExtensionByName(r.full_name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->containing_type()->full_name(), r.extendee);
    EXPECT_EQ(e->number(), r.number);
    EXPECT_EQ(e->file()->name(), r.file);
    // The pool holds one descriptor per definition, so comparing pointers shows that both lookups
    // reach the same extension.
    EXPECT_EQ(Pool()->FindExtensionByNumber(e->containing_type(), r.number), e);
  }
  // The two 51103s extend different options and stand side by side.
  EXPECT_EQ(Pool()->FindExtensionByNumber(Pool()->FindMessageTypeByName("google.protobuf.EnumValueOptions"), 51103)
                ->full_name(),
            "cnx9_settings.hq_name");
  EXPECT_EQ(Pool()->FindExtensionByNumber(Pool()->FindMessageTypeByName("google.protobuf.FieldOptions"), 51103)
                ->full_name(),
            "cnx9_settings.uint64_list.defaults");
}

// ---------------------------------------------------------------------------
// Services

struct ServiceRow {
  const char* full_name;
  // In declaration order, because the test compares by method index.
  std::vector<std::string> methods;
};

// Gives the time-out that applies to one method: its own if it sets one, otherwise that of its
// service. The has_ checks are needed because an absent call_timeout already reads as its default
// of 60000, which would hide a different value set on the service. When neither sets one, the
// result is that default.
int64_t EffectiveTimeout(const gp::MethodDescriptor* m) {
  const auto& call = m->options().GetExtension(cnx9_rpc_lowlevel::call_description);
  if (call.has_sec() && call.sec().has_call_timeout()) return call.sec().call_timeout();
  return m->service()->options().GetExtension(cnx9_rpc_lowlevel::service_description).sec().call_timeout();
}

TEST(MgmtProtoServices, TwelveServicesWithTheirMethodsInOrder) {
  const std::vector<ServiceRow> rows = {
      {"cnx9_callbacks.cnx_protocol_callbacks", {"connected", "error", "new_user"}},
      {"cnx9_callbacks.cnx_callback_control", {"get_groups", "set_groups", "add_groups", "del_groups", "set_state"}},
      {"cnx9_rpc_service.cnx_settings_calls",
       {"get_profiles", "set_profiles", "add_profiles", "del_profiles", "set_settings", "get_settings",
        "set_settings2", "set_settings_multi", "reset_settings", "get_settings2", "get_settings_multi",
        "get_settings_defaults", "get_settings_blob", "set_settings_blob", "set_tmp_flag"}},
      {"cnx9_events.cnx_events_updater",
       {"upd_start_event", "upd_end_event", "upd_update_info_event", "upd_download_event", "upd_create_mirror_event",
        "upd_operation_event", "upd_metainfo_event", "upd_beginzone_event", "upd_change_state",
        "upd_complete_event", "upd_outdated"}},
      {"cnx9_events.cnx_internals_event",
       {"components_states_changed", "products_changed", "component_request_status_change", "svc_go_restart",
        "svc_go_down", "sys_restart_required", "sys_restart_by_scanner", "agent_restart_required", "power_event",
        "ignored_sid_changed", "admin_message", "show_tips", "common_statistics_updated",
        "parental_statistics_updated", "local_services_ready"}},
      {"cnx9_events.cnx_settings_events", {"settings_changed", "settings_reset"}},
      {"cnx9_internals.cnx_internals",
       {"logs_clean", "sys_restart", "set_restart_required", "sys_get_hash", "need_agent_restart", "send_test_mail",
        "send_validation_mail", "set_email_addr_validated", "get_email_addr_validated", "add_secret",
        "reset_secret", "remove_secret", "check_secret", "get_secret", "change_secret", "is_secret_found",
        "get_service_version", "get_os_version_info", "expand_eviroment_variable", "get_components_states",
        "set_components_states", "enable_components", "register_components", "enum_products",
        "get_base_modules_info", "get_local_time", "get_tz", "is_engine_available", "get_hq_work_mode",
        "send_admin_message", "set_interactive_flag"}},
      {"cnx9_internals.cnx_certificate", {"get", "is_exist"}},
      {"cnx9_aegil.cnx_aegil",
       {"get_kb_events", "drop_kb_events", "set_pumper_options", "get_device_tree", "set_locked_objects",
        "get_locked_objects", "set_ignore_sids", "get_ignore_sids", "enable_self_protect", "get_drive_volume_info",
        "get_allowed_removable", "set_allowed_removable", "get_process_tree", "set_time_protect",
        "get_time_protect", "get_process_cert", "ark_reload_db"}},
      {"cnx9_hq.cnx_hq", {"get_hq_work_mode", "reset_newbie"}},
      {"cnx9_hq.cnx_hq_event", {"on_connected", "on_connect_failed", "on_disconnected", "on_use_profiles_changed"}},
      {"cnx9_users.cnx_users", {"get_sys_users", "get_sys_users2", "get_sys_userpic"}},
  };
  // Gathers names over all services, so the expected order below follows the order of the rows
  // first and the order of methods within a service second.
  std::vector<std::string> dont_wait;
  for (const ServiceRow& r : rows) {
    SCOPED_TRACE(r.full_name);
    const gp::ServiceDescriptor* s = Pool()->FindServiceByName(r.full_name);
    ASSERT_NE(s, nullptr);
    // Must stop the test on a mismatch, since the loop below uses the schema's method count to
    // index the row's vector.
    ASSERT_EQ(s->method_count(), static_cast<int>(r.methods.size()));
    for (int i = 0; i < s->method_count(); ++i) {
      const gp::MethodDescriptor* m = s->method(i);
      EXPECT_EQ(m->name(), r.methods[i]);
      EXPECT_EQ(EffectiveTimeout(m), 60000) << m->name();
      if (m->options().GetExtension(cnx9_rpc_lowlevel::call_description).dont_wait()) dont_wait.push_back(m->name());
    }
  }
  EXPECT_EQ(dont_wait, (std::vector<std::string>{"sys_restart", "register_components", "ark_reload_db"}));
  // A few request and response types, as the channel takes them from the descriptors.
  const gp::ServiceDescriptor* calls = Pool()->FindServiceByName("cnx9_rpc_service.cnx_settings_calls");
  EXPECT_EQ(calls->FindMethodByName("set_settings2")->input_type()->full_name(), "cnx9_settings.settings_list");
  EXPECT_EQ(calls->FindMethodByName("set_settings2")->output_type()->full_name(), "cnx9_settings.settings_reply");
  // The reply type here has a name ending in _req; the expectation pins the schema as it is.
  EXPECT_EQ(calls->FindMethodByName("set_tmp_flag")->output_type()->full_name(), "cnx9_rpc_service.client_tmp_req");
  const gp::ServiceDescriptor* internals = Pool()->FindServiceByName("cnx9_internals.cnx_internals");
  // A nested message keeps the dot in its schema name, while the C++ class joins the two parts
  // with an underscore.
  EXPECT_EQ(internals->FindMethodByName("register_components")->input_type()->full_name(),
            "cnx9_internals.components_set_state.list");
  // Options live inside the descriptor, so the reference stays valid as long as the pool does.
  const auto& scope = calls->options().GetExtension(cnx9_rpc_lowlevel::service_description).sec();
  EXPECT_EQ(scope.scope(), cnx9_rpc_lowlevel::client_security::SCOPE_ANY);
  EXPECT_TRUE(scope.win_impersonate());
}

// Remembers the failure text a service reports and ignores cancellation. Reset does nothing, so an
// object that has failed stays failed, and a test that expects a fresh state needs a new
// controller.
class RecordingController : public gp::RpcController {
 public:
  void Reset() override {}
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    failed_ = true;
    text_ = reason;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(gp::Closure*) override {}

 private:
  bool failed_ = false;
  std::string text_;
};

// Generated service classes have a protected constructor, so they cannot be created directly. An
// empty derived type can be, and it inherits the default body of every method.
template <class S>
struct Bare : S {};

// Drives one service through its descriptor alone: for each method it builds both messages from
// the service's prototypes, dispatches with CallMethod and expects a failure with the standard
// text. Methods later added to the schema are covered without a change here.
template <class S>
void ExpectEveryMethodUnimplemented() {
  Bare<S> service;
  const gp::ServiceDescriptor* d = service.GetDescriptor();
  SCOPED_TRACE(d->full_name());
  for (int i = 0; i < d->method_count(); ++i) {
    const gp::MethodDescriptor* m = d->method(i);
    std::unique_ptr<gp::Message> req(service.GetRequestPrototype(m).New());
    std::unique_ptr<gp::Message> res(service.GetResponsePrototype(m).New());
    // Shows that the prototypes the class hands out agree with the types the descriptor declares
    // for this method.
    EXPECT_EQ(req->GetDescriptor(), m->input_type());
    EXPECT_EQ(res->GetDescriptor(), m->output_type());
    // A new controller for each method, because a failure left from the previous one would let the
    // check pass by itself.
    RecordingController controller;
    int runs = 0;
    // A permanent callback does not delete itself when run, so the unique_ptr may own it; one from
    // NewCallback would be freed twice. The plus sign turns the lambda into a plain function
    // pointer, which the template needs to deduce its argument types.
    std::unique_ptr<gp::Closure> done(gp::NewPermanentCallback(+[](int* n) { ++*n; }, &runs));
    service.CallMethod(m, &controller, req.get(), res.get(), done.get());
    EXPECT_TRUE(controller.Failed());
    EXPECT_EQ(controller.ErrorText(), "Method " + m->name() + "() not implemented.");
    // A service must run the closure even when it fails, or an asynchronous caller would never
    // learn that the call ended.
    EXPECT_EQ(runs, 1);
  }
}

// The template needs the C++ class and cannot work from the names in the service table, so a new
// service has to be added to this list by hand.
TEST(MgmtProtoServices, AServiceThatOverridesNothingFailsEachMethodAndRunsTheClosureOnce) {
  ExpectEveryMethodUnimplemented<cnx9_callbacks::cnx_protocol_callbacks>();
  ExpectEveryMethodUnimplemented<cnx9_callbacks::cnx_callback_control>();
  ExpectEveryMethodUnimplemented<cnx9_rpc_service::cnx_settings_calls>();
  ExpectEveryMethodUnimplemented<cnx9_events::cnx_events_updater>();
  ExpectEveryMethodUnimplemented<cnx9_events::cnx_internals_event>();
  ExpectEveryMethodUnimplemented<cnx9_events::cnx_settings_events>();
  ExpectEveryMethodUnimplemented<cnx9_internals::cnx_internals>();
  ExpectEveryMethodUnimplemented<cnx9_internals::cnx_certificate>();
  ExpectEveryMethodUnimplemented<cnx9_aegil::cnx_aegil>();
  ExpectEveryMethodUnimplemented<cnx9_hq::cnx_hq>();
  ExpectEveryMethodUnimplemented<cnx9_hq::cnx_hq_event>();
  ExpectEveryMethodUnimplemented<cnx9_users::cnx_users>();
}

// A channel that records what a stub hands it.
class RecordingChannel : public gp::RpcChannel {
 public:
  // Keeps the pointers without running the closure or touching the response. Nothing is owned, so
  // last_request may be used only while the caller's request is alive.
  void CallMethod(const gp::MethodDescriptor* method, gp::RpcController*, const gp::Message* request,
                  gp::Message*, gp::Closure* done) override {
    last = method;
    last_request = request;
    last_done = done;
  }
  const gp::MethodDescriptor* last = nullptr;
  const gp::Message* last_request = nullptr;
  // Starts as a dummy non-null pointer that is never followed. A null found after a call therefore
  // proves that the stub passed the caller's null on.
  gp::Closure* last_done = reinterpret_cast<gp::Closure*>(1);
};

// Calls two stubs over one channel and checks that the method descriptor, the request pointer and
// the closure arrive as given. The second call overwrites the recorded values of the first.
TEST(MgmtProtoServices, StubsPassCallsToTheirChannelUnchanged) {
  RecordingChannel channel;
  cnx9_hq::cnx_hq_Stub stub(&channel);
  cnx9_hq::hq_mod_req req;
  cnx9_hq::hq_mod res;
  RecordingController controller;
  stub.get_hq_work_mode(&controller, &req, &res, nullptr);
  ASSERT_NE(channel.last, nullptr);
  EXPECT_EQ(channel.last->full_name(), "cnx9_hq.cnx_hq.get_hq_work_mode");
  // The index is the method's position within its own service, not within the file.
  EXPECT_EQ(channel.last->index(), 0);
  EXPECT_EQ(channel.last_request, &req);
  EXPECT_EQ(channel.last_done, nullptr);
  cnx9_callbacks::cnx_callback_control_Stub control(&channel);
  cnx9_callbacks::callback_group group;
  cnx9_rpc_lowlevel::null_message none;
  control.add_groups(&controller, &group, &none, nullptr);
  EXPECT_EQ(channel.last->name(), "add_groups");
}

// ---------------------------------------------------------------------------
// Encodings

struct GoldenRow {
  const char* type;
  // The body only, without outer braces; these are added just for the trace text.
  const char* text;  // text format
  // Must have the exact form that Hex writes, as the comparison is between strings.
  const char* hex;
};

// One table for all three encoders, built on first use. Keys are the field number times 8 plus the
// wire type: Exchange is field 39, so 39 * 8 + 2 = 314, written as BA 02. Values are little-endian
// groups of seven bits: 300 is 44 + 2 * 128, hence AC 02. Fields set to zero or to an empty string
// are still written, as 10 00 and 52 00 show, and fields come out by number, so def_reply, given
// first, is written last.
const std::vector<GoldenRow>& Goldens() {
  static const std::vector<GoldenRow> rows = {
      {"cnx9_rpc_lowlevel.message_capsule",
       R"(name { service_name: "cnx_hq" call_name: "get_hq_work_mode" } uniq_id: 0 content: "")",
       "0A 1A 0A 06 63 6E 78 5F 68 71 12 10 67 65 74 5F 68 71 5F 77 6F 72 6B 5F 6D 6F 64 65 10 00 52 00"},
      {"cnx9_rpc_lowlevel.message_capsule", "info { dont_wait: true }", "1A 02 20 01"},
      {"cnx9_settings.settings_list", "Exchange { }", "BA 02 00"},
      {"cnx9_settings.settings_list", "HvLayer { }", "D2 02 00"},
      {"cnx9_settings.settings_list", "AVService { }", "A2 01 00"},
      {"cnx9_settings.settings_request", "load_all: false", "10 00"},
      {"cnx9_settings.settings_list", "set_all: false", "10 00"},
      {"cnx9_events.power_event_req", "event_type: 300", "08 AC 02"},
      {"cnx9_internals.cer_get_response", R"(content: "\001\002")", "52 02 01 02"},
      {"cnx9_aegil.registers_info", "r14: 5", "80 01 05"},
      {"cnx9_aegil.registers_info", "r15: 5", "88 01 05"},
      {"cnx9_aegil.registers_info", "eax: 5", "40 05"},
      {"cnx9_aegil.white_list_unit", "def_reply: 7 os_version: 8 platform: 2", "20 08 28 02 F0 01 07"},
      {"cnx9_users.user_connection_info", "connection_info { }", "A2 01 00"},
      {"cnx9_hq.hq_mod", "is_connected: true", "10 01"},
      {"cnx9_hq.hq_mod", "is_in_mobile_mode: true", "40 01"},
      {"cnx9_hq.hq_mod", "use_profiles: true", "38 01"},
      {"cnx9_hq.hq_right_option_", R"(applications: "a" applications: "b")", "0A 01 61 0A 01 62"},
      {"cnx9_aegil.process_cert_res", "cert_type: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"cnx9_aegil.proc_info", "cert_type: 4294967295", "18 FF FF FF FF 0F"},
      {"cnx9_settings.updater_settings", "interval: 1800", "08 88 0E"},
      {"cnx9_settings.outlook_plugin_settings", "Log { MaximumLogSize: 10248 }", "22 03 10 88 50"},
      {"cnx9_settings.hqscanner_settings.hqscan_settings", "max_size_to_extract: 524288", "80 01 80 80 20"},
      {"cnx9_settings.templates_settings", "emails { kelvo_gate_texts { url_blocked { } } }", "12 04 12 02 0A 00"},
      {"cnx9_settings.int32_list", "value: -1 value: 2", "08 FF FF FF FF FF FF FF FF FF 01 08 02"},
      {"cnx9_errors.error_message", "code: 1011 fatal: true system_code: 32", "08 F3 07 18 01 20 20"},
  };
  return rows;
}

// Goes both ways: text to bytes against the golden hex, then the golden hex back to a message that
// must print the same.
TEST(MgmtProtoEncoding, GoldenRowsThroughTheGeneratedClasses) {
  for (const GoldenRow& r : Goldens()) {
    SCOPED_TRACE(std::string(r.type) + " { " + r.text + " }");
    std::unique_ptr<gp::Message> m = New(r.type);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(gp::TextFormat::ParseFromString(r.text, m.get()));
    std::string bytes;
    // The partial call lets a row leave out required fields.
    ASSERT_TRUE(m->SerializePartialToString(&bytes));
    EXPECT_EQ(Hex(bytes), r.hex);
    std::unique_ptr<gp::Message> back(m->New());
    ASSERT_TRUE(back->ParsePartialFromString(Unhex(r.hex)));
    // A byte read under a wrong number would appear here as an unknown field, printed by number
    // instead of by name.
    EXPECT_EQ(back->DebugString(), m->DebugString());
  }
}

// Repeats the rows with protoc as an outside encoder, one process per row, with the text on its
// standard input and the binary message on its output. The files that define the types must be on
// the command line, hence SchemaFiles and the extra settings files.
TEST(MgmtProtoEncoding, GoldenRowsThroughTheProtocolCompiler) {
  for (const GoldenRow& r : Goldens()) {
    SCOPED_TRACE(std::string(r.type) + " { " + r.text + " }");
    int status = 0;
    std::string out = RunWithInput(std::string(VXL_PROTOC) + " -I " VXL_MGMTPROTO_SRC " --encode=" + r.type + SchemaFiles() +
                              " cnx9-settings-templates.proto cnx9-settings-hqscanner.proto "
                              "cnx9-settings-updater.proto cnx9-settings-outlook.proto",
                          r.text, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Hex(out), r.hex);
  }
}

TEST(MgmtProtoEncoding, GoldenRowsThroughThePythonRuntime) {
  // One Python run for all rows: each input line is "type<TAB>text", each output line the hex
  // of the encoding, then the hex after a parse of those bytes and a new serialization.
  std::string input;
  // Tab and newline separate the parts, so no row may contain a real one. Control bytes are safe
  // because the raw strings keep them as escapes such as \001.
  for (const GoldenRow& r : Goldens()) input += std::string(r.type) + "\t" + r.text + "\n";
  int status = 0;
  std::string out = RunWithInput("PYTHONPATH=" VXL_MGMTPROTO_PY " /usr/bin/python3 " VXL_MGMTPROTO_TESTS "/golden.py",
                        input, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  // Output is read back in pairs, in the same order as the input was built. If a line is missing
  // the test stops, since the remaining rows would have nothing to compare with.
  for (const GoldenRow& r : Goldens()) {
    SCOPED_TRACE(std::string(r.type) + " { " + r.text + " }");
    std::string encoded, reencoded;
    ASSERT_TRUE(std::getline(lines, encoded));
    ASSERT_TRUE(std::getline(lines, reencoded));
    EXPECT_EQ(encoded, r.hex);
    EXPECT_EQ(reencoded, r.hex);
  }
}

// ---------------------------------------------------------------------------
// Defaults

struct DefaultRow {
  const char* type;
  const char* path;  // dotted, through singular sub-messages
  const char* value;  // as text format prints it
};

// Follows a dotted path and prints the last field. For "mirror.http_port" the first pass steps
// into mirror and leaves "http_port"; the second finds no dot and prints 8080. Every name but the
// last must be a singular sub-message.
std::string ReadPath(const gp::Message& m, const std::string& path) {
  const gp::Message* cur = &m;
  std::string rest = path;
  for (;;) {
    size_t dot = rest.find('.');
    std::string name = rest.substr(0, dot);
    const gp::FieldDescriptor* f = cur->GetDescriptor()->FindFieldByName(name);
    // The bad name is returned as text, so a mistyped path shows up in the failed comparison.
    if (!f) return "<no field " + name + ">";
    if (dot == std::string::npos) {
      std::string out;
      // The index -1 is what text format expects for a field that is not repeated. Strings come
      // out in quotes and enum values by name, which is the form of the expected column.
      gp::TextFormat::PrintFieldValueToString(*cur, f, -1, &out);
      return out;
    }
    // For an unset sub-message this returns the shared default instance, so the walk can read
    // nested defaults without creating anything in m.
    cur = &cur->GetReflection()->GetMessage(*cur, f);
    rest = rest.substr(dot + 1);
  }
}

TEST(MgmtProtoDefaults, AbsentFieldsReadTheirDefaultsAfterAParseAndAfterClear) {
  const std::vector<DefaultRow> rows = {
      {"cnx9_settings.outlook_plugin_settings", "SPAM.SpamSubj", "\"*SPAM*\""},
      {"cnx9_settings.outlook_plugin_settings", "Log.MaximumLogSize", "10248"},
      {"cnx9_settings.netsvc_mail_settings", "SpamSubj", "\"[SPAM]\""},
      {"cnx9_settings.hq_settings", "Discovery", "\"NONE\""},
      {"cnx9_settings.hq_settings", "LogLevel", "\"TRACE3\""},
      {"cnx9_settings.hq_settings", "HttpUpdatePeriod", "1800"},
      {"cnx9_settings.hq_settings", "HttpProxyPort", "3128"},
      {"cnx9_settings.updater_settings", "interval", "1800"},
      {"cnx9_settings.updater_settings", "mirror.http_host", "\"0.0.0.0\""},
      {"cnx9_settings.updater_settings", "mirror.http_port", "8080"},
      {"cnx9_settings.archive_settings", "backup_period", "86400"},
      {"cnx9_journals.report.view", "component_mask", "4294967295"},
      {"cnx9_journals.report.view", "interval", "all_time"},
      {"cnx9_journals.order", "type", "ascending"},
      {"cnx9_aegil.dvi_get_request", "removable_only", "true"},
      {"cnx9_aegil.locked_object_request", "with_files", "true"},
      {"cnx9_aegil.locked_object_request", "with_registry", "true"},
      {"cnx9_aegil.locked_object_request", "with_devices", "true"},
      {"cnx9_auth.server_hello", "auth_support", "true"},
      {"cnx9_auth.client_choice", "hash_variant", "HASH_SHA256"},
      {"cnx9_auth.client_choice", "auth_process", "true"},
      {"cnx9_rpc_lowlevel.client_security", "call_timeout", "60000"},
      {"cnx9_settings.setting_options_.hq_info", "component_srv", "APP_NONE"},
      {"cnx9_settings.setting_options_.hq_info", "right_id", "-1"},
      {"cnx9_events.updater_state", "stage", "CREATING_MIRROR"},
  };
  for (const DefaultRow& r : rows) {
    SCOPED_TRACE(std::string(r.type) + "." + r.path);
    std::unique_ptr<gp::Message> m = New(r.type);
    ASSERT_NE(m, nullptr);
    // Parsing zero bytes succeeds only for types without required fields, so no such type can be
    // given a row here.
    ASSERT_TRUE(m->ParseFromString(""));
    EXPECT_EQ(ReadPath(*m, r.path), r.value);
    EXPECT_EQ(m->ByteSizeLong(), 0u);  // reading created nothing
    // Set every field, then clear: the defaults come back.
    ASSERT_TRUE(gp::TextFormat::ParseFromString("", m.get()));
    m->Clear();
    EXPECT_EQ(ReadPath(*m, r.path), r.value);
  }
  cnx9_settings::updater_settings u;
  // Setting a field to its default still marks it as present, so it is written: 1800 is 8 + 14 *
  // 128, which gives 88 0E after the key 08.
  u.set_interval(1800);
  u.mutable_mirror()->set_http_port(8080);
  // Eight characters are three bytes in Hex form (six digits, two spaces), which leaves the mirror
  // member out of the comparison.
  EXPECT_EQ(Hex(u.SerializeAsString()).substr(0, 8), "08 88 0E");
  u.Clear();
  EXPECT_EQ(u.ByteSizeLong(), 0u);
  EXPECT_EQ(u.interval(), 1800u);
  EXPECT_FALSE(u.has_mirror());
}

// ---------------------------------------------------------------------------
// Unknown fields, merges, limits

TEST(MgmtProtoWire, UnknownNumbersWireTypesAndEnumValuesAreKeptAndWrittenLast) {
  // settings_list: number 5 is not declared; set_all (2) arrives as a length-delimited field.
  cnx9_settings::settings_list l;
  // In order, the input holds field 5 as the varint 7, field 2 as the string "A" and field 1 as
  // "a". Field 2 is declared as a bool, so its string form does not fit.
  ASSERT_TRUE(l.ParseFromString(Unhex("28 07 12 01 41 0A 01 61")));
  EXPECT_EQ(l.setting_scheme(), "a");
  EXPECT_FALSE(l.has_set_all());
  EXPECT_EQ(l.unknown_fields().field_count(), 2);
  // The known field moves to the front and the two unknown ones follow in the order they arrived.
  EXPECT_EQ(Hex(l.SerializeAsString()), "0A 01 61 28 07 12 01 41");

  // An undeclared enum value (negative too) stays out of the field and in the unknown fields.
  cnx9_settings::setting_options_::hq_info h;
  // Field 2 carries 35 and field 6 carries -2 as a ten-byte varint, neither of them a declared
  // component; 08 04 at the end is a valid element of the list.
  ASSERT_TRUE(h.ParseFromString(Unhex("10 23 30 FE FF FF FF FF FF FF FF FF 01 08 04")));
  EXPECT_EQ(h.component_srv(), cnx9_settings::APP_NONE);
  EXPECT_FALSE(h.has_component_srv());
  EXPECT_EQ(h.tsm_component(), cnx9_settings::APP_NONE);
  ASSERT_EQ(h.component_size(), 1);
  EXPECT_EQ(h.component(0), cnx9_settings::APP_VEXLOR32W);
  EXPECT_EQ(Hex(h.SerializeAsString()), "08 04 10 23 30 FE FF FF FF FF FF FF FF FF 01");

  // A packed run of a repeated enum: known elements are added in order, others go to the unknown fields.
  ASSERT_TRUE(h.ParseFromString(Unhex("0A 04 04 23 0E 40")));
  // The run holds 4, 35, 14 and 64, of which 35 and 64 are undeclared. The size is 2 and not 3
  // because ParseFromString clears the message first, dropping the element and the unknown fields
  // of the parse above.
  ASSERT_EQ(h.component_size(), 2);
  EXPECT_EQ(h.component(0), cnx9_settings::APP_VEXLOR32W);
  EXPECT_EQ(h.component(1), cnx9_settings::APP_KELVOMAILHOME);
  EXPECT_EQ(h.unknown_fields().field_count(), 2);

  // A bool is true for any non-zero varint.
  cnx9_hq::hq_mod mod;
  ASSERT_TRUE(mod.ParseFromString(Unhex("10 05")));
  EXPECT_TRUE(mod.is_connected());
  // A number that no enumeration of the schema lists is kept by plain integer fields.
  ASSERT_TRUE(mod.ParseFromString(Unhex("20 09")));
  EXPECT_EQ(mod.hq_client_state(), 9u);
  EXPECT_EQ(Hex(mod.SerializeAsString()), "20 09");

  // Empty messages keep what they receive.
  cnx9_hq::newbie_reset_res empty;
  ASSERT_TRUE(empty.ParseFromString(Unhex("08 05")));
  EXPECT_EQ(Hex(empty.SerializeAsString()), "08 05");
  // Clear must drop unknown fields as well, or the size would stay at two bytes.
  empty.Clear();
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
}

TEST(MgmtProtoWire, MergeAppendsListsAndMergesMembers) {
  cnx9_settings::settings_list a, b;
  a.mutable_exchange()->mutable_antispam()->set_enabled(true);
  a.set_setting_scheme("a");
  b.mutable_exchange()->mutable_antispam()->set_subjprefix("[x]");
  b.set_setting_scheme("b");
  // Members set on both sides merge field by field, so enabled from a survives next to the prefix
  // from b, while a plain scalar set in b replaces the one in a.
  a.MergeFrom(b);
  EXPECT_TRUE(a.exchange().antispam().enabled());
  EXPECT_EQ(a.exchange().antispam().subjprefix(), "[x]");
  EXPECT_EQ(a.setting_scheme(), "b");

  cnx9_hq::hq_right_option_ x, y;
  x.add_applications("a");
  y.add_applications("b");
  y.add_settings("s");
  x.MergeFrom(y);
  // Both lists are appended in order, a before b, and the settings element follows because its
  // field number is higher.
  EXPECT_EQ(Hex(x.SerializeAsString()), "0A 01 61 0A 01 62 12 01 73");

  cnx9_settings::multi_settings_list m1, m2;
  m1.add_value()->set_setting_scheme("1");
  m2.add_value()->set_setting_scheme("2");
  m1.MergeFrom(m2);
  // Repeated messages are appended as whole elements; element 0 of m2 does not merge into element
  // 0 of m1.
  ASSERT_EQ(m1.value_size(), 2);
  EXPECT_EQ(m1.value(1).setting_scheme(), "2");

  // Copying a message onto itself leaves it unchanged.
  x.CopyFrom(x);
  // CopyFrom clears its target before it merges, so without its check for the same object this
  // call would empty x.
  EXPECT_EQ(x.applications_size(), 2);
}

// Shows that an error inside a sub-message is not skipped, even though the outer key and length
// are well formed.
TEST(MgmtProtoWire, AMemberThatDoesNotParseFailsTheWholeList) {
  // Exchange (39) holding a truncated varint.
  EXPECT_FALSE(cnx9_settings::settings_list().ParseFromString(Unhex("BA 02 02 08 80")));
  // The same bytes with the last one changed from 80 to 01: the high bit that promised another
  // byte is gone, so the inner varint is complete.
  EXPECT_TRUE(cnx9_settings::settings_list().ParseFromString(Unhex("BA 02 02 08 01")));
}

// Builds messages nested in one field, from the innermost outwards. Each pass puts the key and the
// current length in front, so two levels of "0A" give 0A 00 and then 0A 02 0A 00. Zero levels give
// an empty string.
std::string Nested(const char* field_tag, int levels) {
  std::string inner;
  for (int i = 0; i < levels; ++i) {
    std::string outer = Unhex(field_tag);
    // length as a varint
    size_t n = inner.size();
    // The loop runs at least once because the innermost length is zero and still needs its 00
    // byte. From 128 bytes on the length takes two bytes: 128 becomes 80 01.
    do {
      unsigned char b = n & 0x7F;
      n >>= 7;
      outer += static_cast<char>(n ? (b | 0x80) : b);
    } while (n);
    inner = outer + inner;
  }
  return inner;
}

TEST(MgmtProtoWire, NestingUpToTheRecursionLimit) {
  // process_tree.children (number 2? by the schema) and system_device_tree.children (1).
  const gp::Descriptor* pt = Pool()->FindMessageTypeByName("cnx9_aegil.process_tree");
  ASSERT_NE(pt, nullptr);
  const gp::FieldDescriptor* children = pt->FindFieldByName("childs");
  if (!children) children = pt->FindFieldByName("children");
  // Either spelling of the field name will do, but one of them must exist, since its number is
  // used below.
  ASSERT_NE(children, nullptr);
  char tag[8];
  // The key is the number shifted by three with wire type 2, so field 1 gives 0A. Unhex turns it
  // into a single byte, which is enough for field numbers up to 15.
  std::snprintf(tag, sizeof tag, "%02X", children->number() << 3 | 2);
  cnx9_aegil::process_tree tree;
  // The parser's default limit is 100 nested messages. The outer message is not counted, so 100
  // levels below it still parse and one more fails.
  EXPECT_TRUE(tree.ParseFromString(Nested(tag, 100)));
  EXPECT_FALSE(tree.ParseFromString(Nested(tag, 101)));
  cnx9_aegil::system_device_tree dev;
  EXPECT_TRUE(dev.ParseFromString(Nested("0A", 100)));
  EXPECT_FALSE(dev.ParseFromString(Nested("0A", 101)));
}

TEST(MgmtProtoWire, BrokenInputFailsCleanly) {
  const char* bad[] = {
      "08",                                // truncated varint
      "08 FF FF FF FF FF FF FF FF FF FF 01",  // eleven-byte varint
      "0A 05 61",                          // length past the end
      "0A FF FF FF FF 07",                 // a 2 GiB length
      "0A 80 80 80 80 80 80 80 80 01",     // a length in ten bytes
      "0C",                                // an end-group tag that closes nothing
      "0B 0C",                             // a group on a string field's number... then its end
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    // A new message for each input, so nothing carries over from a parse that failed midway.
    cnx9_rpc_lowlevel::message_capsule c;
    if (std::string(b) == "0B 0C") {
      // A well-formed group under a declared number of another wire type is an unknown field.
      EXPECT_TRUE(c.ParseFromString(Unhex(b)));
      continue;
    }
    // ParseFromString also fails on missing required fields, but the group case above succeeds
    // with no field set. The capsule therefore has none, and these failures come from the bytes.
    EXPECT_FALSE(c.ParseFromString(Unhex(b)));
  }
}

// Leaves out the language of the second text only, then checks that the complaint names exactly
// that element and that the partial calls accept the same data.
TEST(MgmtProtoWire, RequiredFieldsRefuseTheWholeParseButNotThePartialOne) {
  cnx9_events::updater_product_metainfo meta;
  meta.add_language_links()->set_language("en");
  meta.add_language_texts()->set_language("en");
  meta.add_language_texts()->set_title("no language");
  EXPECT_FALSE(meta.IsInitialized());
  EXPECT_EQ(meta.InitializationErrorString(), "language_texts[1].language");
  std::string bytes;
  // Only the partial call can produce these bytes, since the message is incomplete.
  ASSERT_TRUE(meta.SerializePartialToString(&bytes));
  // The whole parse logs which field is missing and fails.
  static std::string logged;
  // Static because the log handler is a plain function pointer and its lambda cannot capture a
  // local. It is emptied here because a repeated run in the same process would otherwise add to
  // the old text.
  logged.clear();
  gp::LogHandler* old = gp::SetLogHandler(+[](gp::LogLevel, const char*, int, const std::string& message) {
    logged += message;
  });
  cnx9_events::updater_product_metainfo back;
  // The handler is global to the process and is restored on the next line, so this check must not
  // be one that leaves the test early.
  EXPECT_FALSE(back.ParseFromString(bytes));
  gp::SetLogHandler(old);
  EXPECT_EQ(logged,
            "Can't parse message of type \"cnx9_events.updater_product_metainfo\" because it is missing required "
            "fields: language_texts[1].language");
  EXPECT_TRUE(back.ParsePartialFromString(bytes));
  EXPECT_EQ(back.language_texts_size(), 2);
  cnx9_events::updater_error err;
  EXPECT_FALSE(err.IsInitialized());
  // Zero is enough: a required field must be present, whatever its value.
  err.set_updater_code(0);
  EXPECT_TRUE(err.IsInitialized());
}

// ---------------------------------------------------------------------------
// Options as descriptor metadata

std::string ErrorText(uint64_t code, const std::string& addition) {
  // Builds an error's text from the description option on its enum value. A code without a
  // declared value has no options of its own, so the extension is read from the default options
  // and yields its declared default. An addition is put in brackets: 1000 with "Stopped." gives
  // "Internal error of protobuf; (Stopped.)".
  const gp::EnumValueDescriptor* v =
      cnx9_errors::cnx_proto_errors_descriptor()->FindValueByNumber(static_cast<int>(code));
  std::string text = v ? v->options().GetExtension(cnx9_errors::cnx_error_description)
                       : gp::EnumValueOptions::default_instance().GetExtension(cnx9_errors::cnx_error_description);
  if (!addition.empty()) text += "; (" + addition + ")";
  return text;
}

TEST(MgmtProtoOptions, ErrorDescriptionsAndOtherValueOptions) {
  const gp::EnumDescriptor* e = cnx9_errors::cnx_proto_errors_descriptor();
  EXPECT_EQ(e->value_count(), 29);
  // Checked with HasExtension because GetExtension would quietly return the default text for a
  // value that has no description.
  for (int i = 0; i < e->value_count(); ++i)
    EXPECT_TRUE(e->value(i)->options().HasExtension(cnx9_errors::cnx_error_description)) << e->value(i)->name();
  EXPECT_EQ(ErrorText(0, ""), "No error");
  EXPECT_EQ(ErrorText(1018, ""), "Error while working with repository");
  EXPECT_EQ(ErrorText(1000, "Stopped."), "Internal error of protobuf; (Stopped.)");
  EXPECT_EQ(ErrorText(3, ""), "Unknown error");
  EXPECT_EQ(ErrorText(2000, ""), "Unknown error");
  EXPECT_EQ(ErrorText(62, ""), "Timeout");

  auto state = cnx9_events::updater_state_enum_descriptor();
  EXPECT_EQ(state->FindValueByName("UPDATER_OK")->options().GetExtension(cnx9_events::upd_state_description),
            "Updater OK");
  EXPECT_EQ(state->FindValueByName("UPDATER_UNKNOWN_STATE")->options().GetExtension(cnx9_events::upd_state_description),
            "Unknown State");
  EXPECT_EQ(cnx9_events::operations_enum_descriptor()->FindValueByName("UNKNOWN")->options().GetExtension(
                cnx9_events::upd_operation_description),
            "Unknown Operation");
  EXPECT_EQ(cnx9_events::updater_stages_enum_descriptor()->FindValueByName("UNKNOWN_STAGE")->options().GetExtension(
                cnx9_events::upd_stage_description),
            "Unknown Stage");

  auto hips = cnx9_aegil::hips_object_type_descriptor();
  EXPECT_EQ(hips->FindValueByName("hips_hosts")->options().GetExtension(cnx9_aegil::hips_object_description),
            "HOSTS file");
  EXPECT_EQ(hips->FindValueByName("hips_undefined")->options().GetExtension(cnx9_aegil::hips_object_description),
            "Unknown HIPS object");
  // This value has a description that is present but empty, which is not the same as having none;
  // the two checks together pin that.
  EXPECT_TRUE(hips->FindValueByName("hips_lnk_files")->options().HasExtension(cnx9_aegil::hips_object_description));
  EXPECT_EQ(hips->FindValueByName("hips_lnk_files")->options().GetExtension(cnx9_aegil::hips_object_description), "");

  auto rights = cnx9_hq::hq_rights_descriptor();
  const auto& kg = rights->FindValueByName("rights_start_kelvo_gate")->options().GetExtension(cnx9_hq::hq_right_option);
  ASSERT_EQ(kg.applications_size(), 1);
  EXPECT_EQ(kg.applications(0), "KelvoGate");
  EXPECT_EQ(rights->FindValueByName("rights_run_antispam")->options().GetExtension(cnx9_hq::hq_right_option).settings(0),
            "spam_filter");
  // Some rights carry no option at all, so code that reads the option must expect the empty
  // default.
  EXPECT_FALSE(rights->FindValueByName("rights_uninstall")->options().HasExtension(cnx9_hq::hq_right_option));

  auto comps = cnx9_settings::hq_components_enum_descriptor();
  EXPECT_EQ(comps->value_count(), 92);
  // Two numbers share one component name, so a name cannot be mapped back to a single number.
  EXPECT_EQ(comps->FindValueByNumber(37)->options().GetExtension(cnx9_settings::hq_components_name), "FleetAgent");
  EXPECT_EQ(comps->FindValueByNumber(30)->options().GetExtension(cnx9_settings::hq_components_name), "FleetAgent");
  EXPECT_FALSE(comps->FindValueByNumber(-1)->options().HasExtension(cnx9_settings::hq_components_name));
  // The numbers have gaps. The tests of unknown enum values above rely on 35 and 64 being
  // undeclared.
  EXPECT_EQ(comps->FindValueByNumber(35), nullptr);
  EXPECT_EQ(comps->FindValueByNumber(64), nullptr);
  EXPECT_NE(comps->FindValueByNumber(145), nullptr);
}

TEST(MgmtProtoOptions, SettingOptionsOnFieldsAndMessages) {
  // Schema names are case-sensitive, so the lookups use "KelvoGuard" although the C++ accessors
  // are in lower case.
  const gp::Descriptor* list = cnx9_settings::settings_list::descriptor();
  const auto& guard = list->FindFieldByName("KelvoGuard")->options().GetExtension(cnx9_settings::setting_options);
  EXPECT_EQ(guard.win_registry_path(), "SOFTWARE\\Vexlor\\Scanning Engine\\Kelvo Guard");
  EXPECT_EQ(guard.win_registry_value_name(), "Settings");
  EXPECT_TRUE(guard.flat());
  ASSERT_EQ(guard.hq().component_size(), 1);
  EXPECT_EQ(guard.hq().component(0), cnx9_settings::APP_KELVOG3WKS);
  EXPECT_EQ(guard.hq().right_id(), 5);
  const auto& exch = list->FindFieldByName("Exchange")->options().GetExtension(cnx9_settings::setting_options);
  EXPECT_EQ(exch.hq().right_id(), -1);  // only the component is given
  EXPECT_EQ(list->FindFieldByName("Archive")->options().GetExtension(cnx9_settings::setting_options).reflex().on_change(),
            "archive/general");
  EXPECT_EQ(cnx9_settings::exchange_settings::descriptor()
                ->FindFieldByName("admin_url")
                ->options()
                .GetExtension(cnx9_settings::setting_options)
                .hq()
                .name(),
            "AdminURL");
  // This option sits on the message type itself, not on a field, and therefore uses a different
  // extension.
  EXPECT_EQ(cnx9_settings::profile_list::descriptor()->options().GetExtension(cnx9_settings::setting_group_options)
                .win_registry_path(),
            ".profiles");

  // The list-default option on a string list field.
  const gp::Descriptor* mail = Pool()->FindMessageTypeByName("cnx9_settings.netsvc_mail_settings");
  ASSERT_NE(mail, nullptr);
  const gp::FieldDescriptor* auto_list = mail->FindFieldByName("AutoConnectionList");
  ASSERT_NE(auto_list, nullptr);
  // A repeated field cannot declare a default in the schema. The list is therefore kept in an
  // option whose value is itself a string_list, and the parser does not fill it in by itself.
  const auto& defaults = auto_list->options().GetExtension(cnx9_settings::string_list::defaults);
  ASSERT_EQ(defaults.value_size(), 9);
  EXPECT_EQ(defaults.value(0), "*:25");
  EXPECT_EQ(defaults.value(8), "*:995");
  // hq_name on enum values of the central link's settings.
  const gp::EnumDescriptor* ynp = Pool()->FindEnumTypeByName("cnx9_settings.hq_settings.YesNoPossible");
  ASSERT_NE(ynp, nullptr);
  // The argument is the position in the enum, not the number of the value.
  EXPECT_EQ(ynp->value(2)->options().GetExtension(cnx9_settings::hq_name), "Possible");
}

// ---------------------------------------------------------------------------
// An independent round trip: every field of every settings member, through Python and protoc.


TEST(MgmtProtoRoundTrip, AFilledSettingsListIsTheSameBytesInPythonAndTheSameTextInProtoc) {
  cnx9_settings::settings_list list;
  mgmtproto_testing::Fill(&list);
  std::string bytes;
  ASSERT_TRUE(list.SerializePartialToString(&bytes));
  // Guards against an empty fill, which would make every comparison below succeed without testing
  // anything.
  ASSERT_GT(bytes.size(), 1000u);
  int status = 0;
  std::string py = RunWithInput("PYTHONPATH=" VXL_MGMTPROTO_PY " /usr/bin/python3 " VXL_MGMTPROTO_TESTS "/golden.py --reserialize",
                       bytes, &status);
  ASSERT_EQ(status, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of both binary
  // strings.
  EXPECT_TRUE(py == bytes) << "python re-serialized " << py.size() << " of " << bytes.size() << " bytes";
  // One schema file is enough here, as protoc loads its imports itself.
  std::string decoded = RunWithInput(std::string(VXL_PROTOC) + " -I " VXL_MGMTPROTO_SRC
                                " --decode=cnx9_settings.settings_list cnx9-settings.proto",
                            bytes, &status);
  ASSERT_EQ(status, 0);
  // Both sides use protobuf's text format, so a field that protoc did not know would be printed by
  // its number and break the match.
  EXPECT_EQ(decoded, list.DebugString());
  cnx9_settings::settings_list back;
  // Unlike the partial call that wrote the bytes, this parse also requires every required field,
  // so it shows that Fill left none of them unset.
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

}  // namespace
