/*
 * Keeps an RPC binding to the engine, runs calls over it with time limits and retries, and builds
 * the base-information and spam-check calls on top. The constructor composes a string binding,
 * connect() turns it into a handle with security settings, and call() or call_once() runs a lambda
 * against that handle. The outcome is left in status_, which base_client_t copies from its second
 * connection after calls made over that one. Memory handed back to callers comes from
 * rpc_allocate() and has to go back through rpc_free() or FreeBasesInfo().
 */
#include "engine/rpc_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/path_translation.h"

namespace vexlor {

// Rounds up past the size to a multiple of 8: 0 gives 8, 8 gives 16 and 13 gives 16. A request for
// 0 bytes therefore still asks malloc for memory, and a null result means failure.
void* rpc_allocate(size_t size) { return std::malloc((size / 8 + 1) * 8); }
void rpc_free(void* p) { std::free(p); }

uint32_t DefaultTimeoutMs() {
  if (const char* v = std::getenv("VXL_ENGINE_TIMEOUT_MS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    // The whole text has to be a number from 1 to 0x7FFFFFFE; 500 is taken, while 500ms leaves end
    // at the m and falls back to 30000.
    if (end && *end == '\0' && n > 0 && n < 0x7FFFFFFF) return static_cast<uint32_t>(n);
  }
  return 30000;
}

// Lists the statuses that call() may answer by trying again. RPC_S_CALL_FAILED is not among them:
// the engine may already have carried out such a call, so a repeat could do it twice.
bool IsTransient(RPC_STATUS s) {
  switch (s) {
    case RPC_S_NOT_LISTENING:
    case RPC_S_CANT_CREATE_ENDPOINT:
    case RPC_S_OUT_OF_RESOURCES:
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_SERVER_TOO_BUSY:
    case RPC_S_CALL_FAILED_DNE:
    case EPT_S_CANT_PERFORM_OP:
    case EPT_S_NOT_REGISTERED:
    case RPC_S_NAME_SERVICE_UNAVAILABLE:
    case RPC_X_NO_MORE_ENTRIES:
    case RPC_S_COMM_FAILURE:
      return true;
    default:
      return false;
  }
}

namespace {

std::string Lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// A failed binding is not thrown but left in status_, so a new client needs its status() checked
// before use. timeout_ counts units of 100 ns: 30000 ms becomes 300,000,000, and a timeout_ms of 0
// takes the default.
rpc_client_t::rpc_client_t(uint32_t timeout_ms, RPC_IF_HANDLE iface, const char* endpoint, const char* protocol,
                           const char* network_address, bool identity_tracking)
    : timeout_(static_cast<uint64_t>(timeout_ms ? timeout_ms : DefaultTimeoutMs()) * 10000u), interface_(iface) {
  RpcMgmtEnableIdleCleanup();
  const std::string name = Lower(protocol);
  if (name == "lpc" || name == "ncalrpc")
    protseq_ = "ncalrpc";
  else if (name == "np" || name == "ncacn_np")
    protseq_ = "ncacn_np";
  else if (name == "tcp" || name == "ncacn_ip_tcp")
    protseq_ = "ncacn_ip_tcp";
  else
    protseq_ = "ncacn_np";  // this build counts as Windows 6.0 and later
  std::string ep;
  // With an interface handle no endpoint is composed and connect() asks the endpoint mapper for
  // it; the endpoint argument is then ignored.
  if (!iface) {
    if (endpoint && *endpoint)
      ep = endpoint;
    else if (protseq_ == "ncalrpc")
      ep = "Vexlor";
    else if (protseq_ == "ncacn_np")
      ep = "\\pipe\\Vexlor";
    else
      ep = "31197";
  }
  not_local_ = protseq_ != "ncalrpc";
  remote_ = network_address && *network_address && not_local_;
  status_ = RpcStringBindingComposeA(nullptr, (RPC_CSTR)protseq_.c_str(), (RPC_CSTR)network_address,
                                     ep.empty() ? nullptr : (RPC_CSTR)ep.c_str(), nullptr, &string_binding_);
  if (status_ != RPC_S_OK) {
    RpcStringFreeA(&string_binding_);
    return;
  }
  qos_.Version = 1;
  qos_.Capabilities = RPC_C_QOS_CAPABILITIES_MUTUAL_AUTH;
  qos_.IdentityTracking = identity_tracking ? RPC_C_QOS_IDENTITY_DYNAMIC : RPC_C_QOS_IDENTITY_STATIC;
  qos_.ImpersonationType = RPC_C_IMP_LEVEL_DELEGATE;
  connect();
}

rpc_client_t::~rpc_client_t() {
  if (binding_) RpcBindingFree(&binding_);
  RpcStringFreeA(&string_binding_);
}

// Builds and resolves the new handle before the old one is freed, so a failed attempt leaves the
// existing binding_ in place. Such a failure gives up the string binding, and later attempts then
// stop at RPC_S_INVALID_STRING_BINDING.
bool rpc_client_t::connect() {
  if (!string_binding_) {
    status_ = RPC_S_INVALID_STRING_BINDING;
    return false;
  }
  RPC_BINDING_HANDLE h = nullptr;
  status_ = RpcBindingFromStringBindingA(string_binding_, &h);
  if (status_ == RPC_S_OK && interface_) status_ = RpcEpResolveBinding(h, interface_);
  if (status_ != RPC_S_OK) {
    if (h) RpcBindingFree(&h);
    RpcStringFreeA(&string_binding_);
    return false;
  }
  if (binding_) RpcBindingFree(&binding_);
  binding_ = h;
  // The flag belongs to the old handle; left set, set_security() would return early and the new
  // handle would carry no authentication settings.
  security_applied_ = false;
  set_security();
  return true;
}

// Keeps the string binding, so connect() can bring the client back; until then call() ends with
// RPC_S_INVALID_BINDING.
bool rpc_client_t::disconnect() {
  if (!binding_) {
    status_ = RPC_S_INVALID_BINDING;
    return false;
  }
  security_applied_ = false;
  status_ = RpcBindingFree(&binding_);
  return status_ == RPC_S_OK;
}

void rpc_client_t::set_security() {
  if (!binding_ || security_applied_) return;
  const bool local = protseq_ == "ncalrpc";
  RPC_STATUS st = RpcBindingSetAuthInfoExA(
      binding_, nullptr, local ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY : RPC_C_AUTHN_LEVEL_CONNECT,
      local ? RPC_C_AUTHN_GSS_NEGOTIATE : RPC_C_AUTHN_DEFAULT, nullptr, RPC_C_AUTHZ_DEFAULT, &qos_);
  if (st != RPC_S_OK) {
    qos_.Capabilities = RPC_C_QOS_CAPABILITIES_DEFAULT;
    qos_.ImpersonationType = RPC_C_IMP_LEVEL_IMPERSONATE;
    RpcBindingSetAuthInfoExA(binding_, nullptr, local ? RPC_C_AUTHN_LEVEL_PKT_PRIVACY : RPC_C_AUTHN_LEVEL_CONNECT,
                             RPC_C_AUTHN_DEFAULT, nullptr, RPC_C_AUTHZ_DEFAULT, &qos_);
  }
  security_applied_ = true;
}

// A limit set by an outer call on this thread can only shorten the wait: 30000 ms of its own under
// an outer 5000 waits 5000, and an outer 0 means no limit. The allowance is added before that
// comparison.
unsigned rpc_client_t::reply_timeout_ms() const {
  const uint64_t own = timeout_ / 10000 + allowance_ms_;
  const unsigned outer = vxl::rpc::ThreadCallTimeoutMs();
  const uint64_t ms = outer != 0 ? std::min<uint64_t>(own, outer) : own;
  return static_cast<unsigned>(std::min<uint64_t>(std::max<uint64_t>(ms, 1), 0x7FFFFFFF));
}

// Repeats f until it succeeds, fails for good or the time-out is over. f may run many times, so it
// has to rebuild any request that an earlier attempt could have changed. The deadline is tested
// after an attempt, so at least one is made, and a reply under way is bounded by the scope below,
// not by the deadline.
bool rpc_client_t::call(const std::function<RPC_STATUS()>& f, bool unavailable_is_final) {
  using Clock = std::chrono::system_clock;
  const auto deadline = Clock::now() + std::chrono::microseconds(timeout_ / 10);
  vxl::rpc::CallTimeoutScope reply(reply_timeout_ms());
  no_answer_ = false;
  for (;;) {
    status_ = 0;
    const auto began = std::chrono::steady_clock::now();
    try {
      status_ = binding_ ? f() : RPC_S_INVALID_BINDING;
    } catch (...) {
      status_ = RPC_S_CALL_FAILED;
    }
    if (status_ == RPC_S_OK) return true;
    // The engine took the call and answered nothing in time: no repetition helps.
    if (vxl::rpc::LastCallTimedOut()) {
      no_answer_ = true;
      no_answer_since_ = began;
      return false;
    }
    if (!IsTransient(status_)) return false;
    // The fetch and close calls of a scan ask for this: a server that is gone ends them here,
    // though the status counts as transient otherwise.
    if (unavailable_is_final && status_ == RPC_S_SERVER_UNAVAILABLE) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool rpc_client_t::call_once(const std::function<RPC_STATUS()>& f) {
  vxl::rpc::CallTimeoutScope reply(reply_timeout_ms());
  status_ = 0;
  no_answer_ = false;
  const auto began = std::chrono::steady_clock::now();
  try {
    status_ = binding_ ? f() : RPC_S_INVALID_BINDING;
  } catch (...) {
    status_ = RPC_S_CALL_FAILED;
  }
  if (status_ != RPC_S_OK && vxl::rpc::LastCallTimedOut()) {
    no_answer_ = true;
    no_answer_since_ = began;
  }
  return status_ == RPC_S_OK;
}

// ---------------------------------------------------------------------------

base_client_t::base_client_t(RPC_IF_HANDLE own, uint32_t timeout_ms, bool use_endpoint_map, const char* endpoint,
                             const char* protocol, const char* network_address, bool identity_tracking)
    : rpc_client_t(timeout_ms, use_endpoint_map ? own : nullptr, endpoint, protocol, network_address,
                   identity_tracking),
      base_(timeout_ms, use_endpoint_map ? &BaseInterface() : nullptr, endpoint, protocol, network_address,
            identity_tracking) {
  if (status() == RPC_S_OK && base_.status() != RPC_S_OK) set_status(base_.status());
}

base_client_t::~base_client_t() = default;

namespace {

char16_t* CopyText(const std::u16string& s) {
  auto* p = static_cast<char16_t*>(rpc_allocate((s.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size() * sizeof(char16_t));
  p[s.size()] = 0;
  return p;
}

}  // namespace

// entry_count has to be the count delivered with the array, as the names are freed through it
// before the array itself goes.
void FreeBasesInfo(char16_t* text, uint32_t entry_count, BasesInfoEntry* entries) {
  if (entries)
    for (uint32_t i = 0; i < entry_count; ++i) rpc_free(entries[i].name);
  rpc_free(entries);
  rpc_free(text);
}

// Returns a summary number, or 0 if the call failed. The lists and their counts are cleared first,
// so FreeBasesInfo() can take them after a failure; the versions and the two values keep their old
// contents then.
uint32_t base_client_t::get_bases_info(EngineVersion* client, EngineVersion* engine, uint32_t* value1,
                                       uint32_t* value2, uint32_t* text_count, char16_t** text,
                                       uint32_t* entry_count, BasesInfoEntry** entries) {
  if (text_count) *text_count = 0;
  if (text) *text = nullptr;
  if (entry_count) *entry_count = 0;
  if (entries) *entries = nullptr;
  wire::BaseInfo a;
  base_.call_once([&] { return vxl::rpc::Call(base_.handle(), BaseInterface(), 0, a); });
  set_status(base_.status());
  if (base_.status() != RPC_S_OK) return 0;
  if (client) *client = a.client;
  if (engine) *engine = a.engine;
  if (value1) *value1 = a.unknown1;
  if (value2) *value2 = a.unknown2;
  if (text_count) *text_count = a.text_count;
  if (text && a.text) *text = CopyText(*a.text);
  uint32_t summary = 1;
  std::vector<wire::BasesEntry> list = a.entries ? *a.entries : std::vector<wire::BasesEntry>();
  for (auto& e : list)
    if (e.values[7] == 1 && e.values[0] > summary) summary = e.values[0];
  if (entry_count) *entry_count = a.entries ? static_cast<uint32_t>(list.size()) : 0;
  if (entries && a.entries) {
    auto* arr = static_cast<BasesInfoEntry*>(rpc_allocate(sizeof(BasesInfoEntry) * (list.size() ? list.size() : 1)));
    if (arr) {
      for (size_t i = 0; i < list.size(); ++i) {
        arr[i].name = list[i].name ? CopyText(*list[i].name) : nullptr;
        arr[i].time_stamp = list[i].values[0];
        arr[i].records = list[i].values[1];
        for (int k = 0; k < 5; ++k) arr[i].unused[k] = list[i].values[2 + k];
        arr[i].state = list[i].values[7];
      }
    }
    *entries = arr;
  }
  return summary;
}

// 0 stands for a failed call as well as for an engine that answers 0; status() tells them apart.
uint32_t base_client_t::is_ready() {
  wire::BaseReady a;
  bool ok = base_.call_once([&] { return vxl::rpc::Call(base_.handle(), BaseInterface(), 1, a); });
  set_status(base_.status());
  return ok ? a.result : 0;
}

// ---------------------------------------------------------------------------

sp_client_t::sp_client_t(uint32_t timeout_ms, bool use_endpoint_map, const char* endpoint, const char* protocol,
                         const char* network_address, bool identity_tracking)
    : base_client_t(&SpamInterface(), timeout_ms, use_endpoint_map, endpoint, protocol, network_address,
                    identity_tracking) {}

namespace {

// Keeps null apart from an empty string: null goes out as absent, a pointer to a lone zero as a
// present text of length 0.
template <class C>
std::optional<std::basic_string<C>> Opt(const C* s) {
  if (!s) return std::nullopt;
  return std::basic_string<C>(s);
}

// Takes count units without looking for a terminator, so the caller's array must be readable to
// its full length even when it only receives output.
template <class C>
std::optional<std::basic_string<C>> OptArray(const C* s, uint32_t count) {
  if (!s) return std::nullopt;
  return std::basic_string<C>(s, count);
}

std::optional<uint32_t> OptValue(const uint32_t* v) { return v ? std::optional<uint32_t>(*v) : std::nullopt; }
std::optional<uint64_t> OptValue(const uint64_t* v) { return v ? std::optional<uint64_t>(*v) : std::nullopt; }

// Copies at most count units and fills the rest with zeros: 3 units into an array of 5 leave two
// zeros. An answer of count units or more fills the array with no terminator. An absent answer
// leaves the array as it was.
template <class C>
void Back(const std::optional<std::basic_string<C>>& from, C* to, uint32_t count) {
  if (!to || !from) return;
  size_t n = std::min<size_t>(from->size(), count);
  std::memcpy(to, from->data(), n * sizeof(C));
  for (size_t i = n; i < count; ++i) to[i] = 0;
}

template <class T>
void Back(const std::optional<T>& from, T* to) {
  if (to && from) *to = *from;
}

}  // namespace

bool sp_client_t::check_file(uint32_t options, const char16_t* list, const char16_t* text2, int32_t v4, int32_t v5,
                             int32_t v6, const char16_t* path, const char16_t* text8, uint32_t* score,
                             uint32_t details_count, char16_t* details, uint32_t* value12, uint32_t count13,
                             char16_t* array14, uint64_t* value15, int32_t* result) {
  std::u16string normalized = path ? NormalizePath(path) : std::u16string();
  wire::SpamFile a;
  a.p1 = options;
  a.p2 = Opt(list);
  a.p3 = Opt(text2);
  a.p4 = v4;
  a.p5 = v5;
  a.p6 = v6;
  a.path = normalized;
  a.p8 = Opt(text8);
  a.score = OptValue(score);
  a.details_count = details_count;
  a.details = OptArray(details, details_count);
  a.p12 = OptValue(value12);
  a.p13 = count13;
  a.p14 = OptArray(array14, count13);
  a.p15 = OptValue(value15);
  // The call puts its answer into a, so each attempt starts again from this untouched copy of the
  // request.
  wire::SpamFile sent = a;
  bool ok = call([&] {
    a = sent;
    return vxl::rpc::Call(handle(), SpamInterface(), 0, a);
  });
  if (!ok) return false;
  Back(a.score, score);
  Back(a.details, details, details_count);
  Back(a.p12, value12);
  Back(a.p14, array14, count13);
  Back(a.p15, value15);
  if (result) *result = a.result;
  return true;
}

namespace {

// Shared by the wide and narrow checks, which differ in character type and procedure number.
// length and the two counts are in units of C, not bytes.
template <class C, class Client>
bool CheckBuffer(Client* self, uint16_t procnum, uint32_t options, const C* list, const C* text3, int32_t v4,
                 int32_t v5, int32_t v6, uint32_t length, const C* data, const C* text9, uint32_t* score,
                 uint32_t details_count, C* details, uint32_t* value13, uint32_t count14, C* array15,
                 uint64_t* value16, int32_t* result) {
  wire::SpamBuffer<std::basic_string<C>> a;
  a.p1 = options;
  a.p2 = Opt(list);
  a.p3 = Opt(text3);
  a.p4 = v4;
  a.p5 = v5;
  a.p6 = v6;
  a.length = length;
  if (data) a.data.assign(data, length);
  // Follows the data really sent: with a null data pointer the length becomes 0, whatever the
  // caller passed.
  a.length = static_cast<uint32_t>(a.data.size());
  a.p9 = Opt(text9);
  a.score = OptValue(score);
  a.details_count = details_count;
  a.details = OptArray(details, details_count);
  a.p13 = OptValue(value13);
  a.p14 = count14;
  a.p15 = OptArray(array15, count14);
  a.p16 = OptValue(value16);
  auto sent = a;
  bool ok = self->call([&] {
    a = sent;
    return vxl::rpc::Call(self->handle(), SpamInterface(), procnum, a);
  });
  if (!ok) return false;
  Back(a.score, score);
  Back(a.details, details, details_count);
  Back(a.p13, value13);
  Back(a.p15, array15, count14);
  Back(a.p16, value16);
  if (result) *result = a.result;
  return true;
}

}  // namespace

bool sp_client_t::check_buffer_w(uint32_t options, const char16_t* list, const char16_t* text3, int32_t v4,
                                 int32_t v5, int32_t v6, uint32_t length, const char16_t* data,
                                 const char16_t* text9, uint32_t* score, uint32_t details_count, char16_t* details,
                                 uint32_t* value13, uint32_t count14, char16_t* array15, uint64_t* value16,
                                 int32_t* result) {
  return CheckBuffer<char16_t>(this, 1, options, list, text3, v4, v5, v6, length, data, text9, score, details_count,
                               details, value13, count14, array15, value16, result);
}

bool sp_client_t::check_buffer_a(uint32_t options, const char* list, const char* text3, int32_t v4, int32_t v5,
                                 int32_t v6, uint32_t length, const char* data, const char* text9, uint32_t* score,
                                 uint32_t details_count, char* details, uint32_t* value13, uint32_t count14,
                                 char* array15, uint64_t* value16, int32_t* result) {
  return CheckBuffer<char>(this, 2, options, list, text3, v4, v5, v6, length, data, text9, score, details_count,
                           details, value13, count14, array15, value16, result);
}

}  // namespace vexlor
