/*
 * Keeps a cached copy of the exchange settings in step with an agent over one RPC connection that
 * can be replaced at run time. Connect builds the connection and waits for an event that the
 * served connection callback sets; only then is the settings callback registered, through which
 * the agent's changes flow into the cache. Setters change the cache and send it whole, while
 * getters of settings answer from the cache alone. The state is 0 without a connection, 1 when
 * connected, 2 after a shutdown and 3 during a reconnection. Where both are needed, state_lock is
 * taken before cache_lock, and waiting for the confirmation is done with neither held.
 */
#include "core.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <chrono>
#include <stdexcept>

#include "cnx9-errors.pb.h"
#include "cnx9-settings-exchange.pb.h"
#include "mgmtlink/rpc/clients.h"

namespace CNX9 {

using cnx9_proto_ns::cnx9_client_interfaces::create_hq_client;
using cnx9_proto_ns::cnx9_client_interfaces::create_proto_client;
using cnx9_proto_ns::cnx9_client_interfaces::IHqClient;
using cnx9_proto_ns::cnx9_client_interfaces::IProtoClient;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

// kAction is a bool in the message but a number on the C side: 8 stands for false, anything else
// for true.
enum Kind { kInt, kBool, kString, kAction };

// Rows are found by index, so row n must stay the setting with number n. Group and field are
// looked up by name through reflection and must be spelled as in the message definition.
struct Setting {
  const char* group;  // sub-message of exchange_settings
  const char* field;
  Kind kind;
  // Or-ed into the pending changes when the agent alters the field. Rows 0 and 1 carry 0x3, so one
  // change of their shared field reports both settings.
  std::uint32_t bits;  // change bits
};

// By change bit; the first two rows share one field.
const Setting kSettings[20] = {
    {"antivirus", "CurableIncurableAction", kInt, 0x3},
    {"antivirus", "CurableIncurableAction", kInt, 0x3},
    {"antivirus", "SuspiciosAction", kInt, 1u << 2},
    {"antispam", "Enabled", kBool, 1u << 3},
    {"antispam", "BwlEnabled", kBool, 1u << 4},
    {"antispam", "DefaultAction", kInt, 1u << 5},
    {"antispam", "ExactlyAction", kInt, 1u << 6},
    {"antispam", "ProbablyAction", kInt, 1u << 7},
    {"antispam", "RedirectAddress", kString, 1u << 8},
    {"antispam", "SubjPrefix", kString, 1u << 9},
    {"antispam", "AntispamBwl", kString, 1u << 10},
    {"scanner", "ActionDialer", kAction, 1u << 11},
    {"scanner", "ActionAdware", kAction, 1u << 12},
    {"scanner", "ActionHacktool", kAction, 1u << 13},
    {"scanner", "ActionJoke", kAction, 1u << 14},
    {"scanner", "ActionRiskware", kAction, 1u << 15},
    {"scanner", "UseHeuristic", kBool, 1u << 16},
    {"scanner", "CheckArchives", kBool, 1u << 17},
    {"scanner", "CheckContainers", kBool, 1u << 18},
    {"scanner", "MarkPwdAsBad", kBool, 1u << 19},
};

const FieldDescriptor* GroupField(const char* group) {
  return cnx9_settings::exchange_settings::descriptor()->FindFieldByName(group);
}

const FieldDescriptor* ValueField(const Setting& s) {
  return GroupField(s.group)->message_type()->FindFieldByName(s.field);
}

// The group message of the cache, read-only (the default instance when absent).
const Message& Group(const cnx9_settings::exchange_settings& ex, const char* group) {
  return ex.GetReflection()->GetMessage(ex, GroupField(group));
}

// Creates the group when it is absent, so callers come here only once they know that a value will
// be written.
Message* MutableGroup(cnx9_settings::exchange_settings* ex, const char* group) {
  return ex->GetReflection()->MutableMessage(ex, GroupField(group));
}

// A field's value as text, for comparing (absent reads as its default).
std::string ValueOf(const Message& m, const FieldDescriptor* f) {
  const auto* r = m.GetReflection();
  // Reflection demands the accessor that fits the field's type, and everything but bool and int32
  // is taken for a string. A field of another type needs its own case here and in CopyValue.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f) ? "1" : "0";
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(m, f));
    default: return r->GetString(m, f);
  }
}

void CopyValue(const Message& from, Message* to, const FieldDescriptor* f) {
  const auto* r = from.GetReflection();
  const auto* w = to->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: w->SetBool(to, f, r->GetBool(from, f)); break;
    case FieldDescriptor::CPPTYPE_INT32: w->SetInt32(to, f, r->GetInt32(from, f)); break;
    default: w->SetString(to, f, r->GetString(from, f)); break;
  }
}

// Runs the closure on every way out of a handler, early returns and exceptions included, so the
// agent's call gets completed. A null closure is accepted.
struct done_guard {
  google::protobuf::Closure* d;
  ~done_guard() {
    if (d) d->Run();
  }
};

}  // namespace

// ---------------------------------------------------------------------------
CEvent::~CEvent() { std::unique_lock<std::shared_mutex> g(set_guard); }

void CEvent::Set() {
  // Held shared so that the destructor, which takes it exclusively, waits for a Set still in
  // progress before the members go.
  std::shared_lock<std::shared_mutex> g(set_guard);
  std::lock_guard<std::mutex> l(mutex);
  signaled = 1;
  condition.notify_all();
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> l(mutex);
  signaled = 0;
}

// A time of 0 means no limit, not an immediate return.
void CEvent::Wait() { WaitFor(0); }

// Waiters are counted so that one Set releases all of them: with two waiting, the first leaves the
// event set for the second, and the second brings the count to 0 and clears it. After a time-out
// the event is left as it is.
bool CEvent::WaitFor(std::uint64_t ms) {
  {
    std::lock_guard<std::mutex> w(waiters_mutex);
    ++waiters;
  }
  bool set;
  {
    std::unique_lock<std::mutex> l(mutex);
    if (ms == 0)
      condition.wait(l, [this] { return signaled != 0; });
    else
      condition.wait_for(l, std::chrono::milliseconds(ms), [this] { return signaled != 0; });
    set = signaled != 0;
  }
  std::lock_guard<std::mutex> w(waiters_mutex);
  if (--waiters == 0 && set) {
    // Taken inside waiters_mutex; nowhere is waiters_mutex taken while this mutex is held, which
    // keeps the pair free of deadlock.
    std::lock_guard<std::mutex> l(mutex);
    signaled = 0;
  }
  return set;
}

// State 1 has no code of its own here and falls to 1, the general failure, since callers normally
// ask only when they are not connected.
int StateToCode(int state) {
  switch (state) {
    case 0: return 5;
    case 2: return 6;
    case 3: return 7;
    default: return 1;
  }
}

// ---------------------------------------------------------------------------
class CCNX9ClientImpl::ConnectionCallbacksImpl : public cnx9_callbacks::cnx_protocol_callbacks {
 public:
  void connected(google::protobuf::RpcController*, const cnx9_callbacks::connection_info*,
                 cnx9_rpc_lowlevel::null_message*, google::protobuf::Closure* done) override {
    done_guard g{done};
    if (CCNX9ClientImpl* o = owner.load()) o->OnConnected();
  }
  void error(google::protobuf::RpcController*, const cnx9_errors::error_message* request,
             cnx9_rpc_lowlevel::null_message*, google::protobuf::Closure* done) override {
    done_guard g{done};
    CCNX9ClientImpl* o = owner.load();
    // Errors that are not fatal are merely acknowledged. Reconnect runs inside this handler, so
    // the closure runs only after the new attempt has ended.
    if (request && request->fatal() && o) o->Reconnect();
  }
  // Cleared when the connection is released, so that a callback arriving later does nothing.
  // Handlers load it once and test and use that same copy.
  std::atomic<CCNX9ClientImpl*> owner{nullptr};
};

class CCNX9ClientImpl::SettingsCallbacksImpl : public cnx9_events::cnx_settings_events {
 public:
  void settings_changed(google::protobuf::RpcController*, const cnx9_settings::settings_list* request,
                        cnx9_rpc_lowlevel::null_message*, google::protobuf::Closure* done) override {
    done_guard g{done};
    CCNX9ClientImpl* o = owner.load();
    if (request && o) o->OnSettingsChanged(*request);
  }
  void settings_reset(google::protobuf::RpcController*, const cnx9_rpc_lowlevel::null_message*,
                      cnx9_rpc_lowlevel::null_message*, google::protobuf::Closure* done) override {
    done_guard g{done};
    if (CCNX9ClientImpl* o = owner.load()) o->OnSettingsReset();
  }
  std::atomic<CCNX9ClientImpl*> owner{nullptr};
};

// ---------------------------------------------------------------------------
CCNX9ClientImpl::CCNX9ClientImpl()
    : io_pool(new cnx9_proto_ns::threads::poll_impl), timeout_ms(cnx9_proto_ns::default_timeout_ms()) {
  io_pool->start(3);
}

// The callbacks lose their owner before the I/O stops. The pool is the first member declared and
// so the last destroyed, after common_client, which was built on a reference to it.
CCNX9ClientImpl::~CCNX9ClientImpl() {
  {
    std::unique_lock<std::shared_mutex> g(state_lock);
    std::lock_guard<std::mutex> m(settings_callbacks_lock);
    if (settings_callbacks) settings_callbacks->owner = nullptr;
    if (connection_callbacks) connection_callbacks->owner = nullptr;
  }
  io_pool->stop();
}

// Works in steps: build the client under the exclusive lock, open it under the shared one, then
// wait with no state lock, because OnConnected needs that lock exclusively to record the
// confirmation. Returns 0 or a code for the state, and throws when the time runs out.
int CCNX9ClientImpl::Connect() {
  std::lock_guard<std::mutex> serial(connect_mutex);
  std::uint64_t attempt;
  std::shared_ptr<cnx9_proto_ns::cnx9_common_client> cc;
  {
    // The connection members change only under the exclusive lock: calls in
    // progress finish on the old connection, later ones see the new one.
    std::unique_lock<std::shared_mutex> g(state_lock);
    if (state == 2) return 6;
    // State 3 is left alone, so calls made during a reconnection keep returning 7 until the agent
    // confirms.
    if (state == 1) state = 0;  // a new connection replaces the one there is
    if (common_client) ReleaseConnection();
    cc = std::make_shared<cnx9_proto_ns::cnx9_common_client>(*io_pool, timeout_ms);
    common_client = cc;
    cc->ensure_service_registry();
    auto cb = std::make_shared<ConnectionCallbacksImpl>();
    connection_callbacks = cb;
    // Set before registration, so that the first callback already finds its owner.
    cb->owner = this;
    cc->register_service(cb, false);
    // The release above sets this event and raises the counter, so the reset and the reading of
    // the counter must follow it. If that release made the counter 5, attempt is 5, and a
    // Disconnect that makes it 6 ends the wait.
    connect_event.Reset();
    attempt = releases.load();
  }
  {
    std::shared_lock<std::shared_mutex> g(state_lock);
    // A Disconnect or Shutdown may have come in between the two locks; after a Disconnect this
    // returns 5.
    if (common_client != cc) return StateToCode(state);
    cc->open_connection();
    // A separate lock lets Shutdown reach the channel while state_lock is held elsewhere.
    std::lock_guard<std::mutex> l(live_channel_lock);
    live_channel = cc->get_channel();
  }
  // Wait for the agent's confirmation, at most the default time-out; a release
  // of this connection ends the wait too.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  bool confirmed = false;
  for (;;) {
    // Waits in slices of 50 ms because Reconnect resets the event right after its release has set
    // it, so a waiter can miss that signal; the counter still shows it. A set event alone proves
    // no connection, as a release sets it too, hence the look at the state below.
    if (connect_event.WaitFor(50)) {
      confirmed = true;
      break;
    }
    if (releases.load() != attempt) break;
    // A time-out of 0 means waiting without a deadline.
    if (timeout_ms != 0 && clock::now() >= deadline) break;
  }
  if (!confirmed && releases.load() == attempt) {
    std::shared_lock<std::shared_mutex> g(state_lock);
    // A confirmation that arrived just after the last slice still counts, as the state is then
    // already 1.
    if (state != 1) throw cnx9_proto_ns::protocol::errors::protocol_error_exception(62, "No confirmation.");
  }
  std::shared_lock<std::shared_mutex> g(state_lock);
  switch (state) {
    case 0: return 5;
    case 1: {
      if (common_client != cc) return 1;  // released meanwhile
      auto sc = std::make_shared<SettingsCallbacksImpl>();
      sc->owner = this;
      {
        // state_lock is only held shared here, so this lock is what protects the pointer. The
        // shared hold also lets OnSettingsChanged run during the registration.
        std::lock_guard<std::mutex> m(settings_callbacks_lock);
        settings_callbacks = sc;
      }
      cc->register_service(sc, true);
      return 0;
    }
    case 2: return 6;
    case 3: return 7;
    default: return 1;
  }
}

void CCNX9ClientImpl::OnConnected() {
  std::unique_lock<std::shared_mutex> g(state_lock);
  // State 2 is final: a late confirmation must not revive a client that was shut down. The event
  // is set all the same, so the waiting Connect wakes and returns 6.
  if (state != 2) state = 1;
  connect_event.Set();
}

// Callers hold state_lock exclusively and choose the state themselves. The counter rises before
// the event is set, so a woken Connect can see the release.
void CCNX9ClientImpl::ReleaseConnection() {
  ++releases;
  connect_event.Set();
  std::shared_ptr<SettingsCallbacksImpl> sc;
  {
    std::lock_guard<std::mutex> m(settings_callbacks_lock);
    // Swapped out so that the unregistering below runs without this lock. The owner is cleared
    // first, and common_client goes last because both unregister calls need it.
    sc.swap(settings_callbacks);
  }
  if (sc) {
    sc->owner = nullptr;
    if (common_client) common_client->unregister_service(sc);
  }
  if (connection_callbacks) {
    connection_callbacks->owner = nullptr;
    if (common_client) common_client->unregister_service(connection_callbacks);
    connection_callbacks.reset();
  }
  common_client.reset();
}

// The cached settings and the pending change bits survive; only the connection goes.
void CCNX9ClientImpl::Disconnect() {
  std::unique_lock<std::shared_mutex> g(state_lock);
  if (state != 2) state = 0;
  ReleaseConnection();
}

void CCNX9ClientImpl::Reconnect() {
  {
    std::unique_lock<std::shared_mutex> g(state_lock);
    if (state != 2) {
      state = 0;
      ReleaseConnection();
      connect_event.Reset();
      // Calls now return 7 instead of 5. Connect keeps this value until OnConnected turns it into
      // 1.
      state = 3;
    }
  }
  try {
    Connect();
  } catch (...) {
    connect_event.Set();
  }
}

void CCNX9ClientImpl::Shutdown() {
  // Calls still waiting for the agent (a reconnection's subscription on an I/O
  // thread, holding the state lock) end now: nothing would answer them once the
  // I/O threads stop, and the lock below would wait for them.
  {
    std::lock_guard<std::mutex> g(live_channel_lock);
    if (auto ch = live_channel.lock()) ch->abort_calls();
  }
  {
    std::unique_lock<std::shared_mutex> g(state_lock);
    if (state != 0) {
      state = 2;
      ReleaseConnection();
    }
  }
  // Called with state_lock free, since handlers on the I/O threads may need it to finish.
  io_pool->stop();
  // The process-wide protobuf library stays: the host and other libraries use it.
}

// The channel of the current connection; called with state_lock held.
std::shared_ptr<cnx9_proto_ns::async_rpc_channel> CCNX9ClientImpl::Channel() {
  // A missing channel becomes an exception, so callers never hold null. The shared pointer must
  // outlive the RPC client, which is built on the raw pointer.
  std::shared_ptr<cnx9_proto_ns::async_rpc_channel> ch = common_client ? common_client->get_channel() : nullptr;
  if (!ch) throw cnx9_proto_ns::protocol::errors::protocol_error_exception(1011, "No connection.");
  return ch;
}

// Asks the agent on each call instead of the cache. The shared lock is held throughout, so a
// Disconnect waits for the answer.
int CCNX9ClientImpl::IsHQMode(int* out) {
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  std::shared_ptr<cnx9_proto_ns::async_rpc_channel> channel = Channel();
  std::shared_ptr<IHqClient> hq(create_hq_client(channel.get()));
  *out = hq->get_work_mode() != 0 ? 1 : 0;
  return 0;
}

// Sends the whole cache; called with both locks held.
void CCNX9ClientImpl::Push() {
  std::shared_ptr<cnx9_proto_ns::async_rpc_channel> channel = Channel();
  std::shared_ptr<IProtoClient> client(create_proto_client(channel.get(), false));
  client->set_settings(settings);
}

// Requires a non-null url. If Push throws, the address stays in the cache and goes out with the
// next Push.
int CCNX9ClientImpl::SendUrl(const char* url) {
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  std::unique_lock<std::shared_mutex> c(cache_lock);
  admin_url = url;
  settings.mutable_exchange()->set_admin_url(admin_url);
  Push();
  return 0;
}

// Reading and clearing under one exclusive lock means that no bit set in between is lost. It needs
// no connection.
int CCNX9ClientImpl::GetSettingsChangesBitmask(std::uint32_t* out) {
  std::unique_lock<std::shared_mutex> c(cache_lock);
  *out = changes;
  changes = 0;
  return 0;
}

namespace {

// Writes one value into a copy of the cache's group; false when equal.
bool Differs(const Message& group, const FieldDescriptor* f, const Message& incoming) {
  // Compares the text forms and changes neither message; f must belong to the type of both.
  return ValueOf(group, f) != ValueOf(incoming, f);
}

}  // namespace

// Handles every kind but kString; setting must be 0 to 19, as the index is not checked.
int CCNX9ClientImpl::SetInt(int setting, std::int32_t value) {
  const Setting& s = kSettings[setting];
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  std::unique_lock<std::shared_mutex> c(cache_lock);
  cnx9_settings::exchange_settings* ex = settings.mutable_exchange();
  const FieldDescriptor* f = ValueField(s);
  // May be the default instance when the group is absent, so it serves for comparing only and is
  // not read after the write.
  const Message& cur = Group(*ex, s.group);
  const auto* r = cur.GetReflection();
  bool changed;
  if (s.kind == kBool || s.kind == kAction) {
    // For row 11, 8 stores false and reads back as 8, while 5 stores true and reads back as 1.
    bool b = s.kind == kAction ? value != 8 : value != 0;
    changed = r->GetBool(cur, f) != b;
    // An equal value costs no call to the agent. An absent field counts as its default, so setting
    // that default sends nothing.
    if (!changed) return 0;
    cnx9_settings::settings_list before = settings;
    Message* m = MutableGroup(ex, s.group);
    m->GetReflection()->SetBool(m, f, b);
    try {
      Push();
    } catch (...) {
      settings.Swap(&before);  // not sent: the same value goes again next time
      throw;
    }
  } else {
    changed = r->GetInt32(cur, f) != value;
    if (!changed) return 0;
    // The whole list is copied because Push sends it whole, and a failed call must leave the cache
    // as it was.
    cnx9_settings::settings_list before = settings;
    Message* m = MutableGroup(ex, s.group);
    m->GetReflection()->SetInt32(m, f, value);
    try {
      Push();
    } catch (...) {
      settings.Swap(&before);
      throw;
    }
  }
  return 0;
}

int CCNX9ClientImpl::SetString(int setting, const char* value) {
  const Setting& s = kSettings[setting];
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  std::unique_lock<std::shared_mutex> c(cache_lock);
  cnx9_settings::exchange_settings* ex = settings.mutable_exchange();
  const FieldDescriptor* f = ValueField(s);
  const Message& cur = Group(*ex, s.group);
  // Null is stored as an empty string.
  std::string v = value ? value : "";
  if (cur.GetReflection()->GetString(cur, f) == v) return 0;
  cnx9_settings::settings_list before = settings;
  Message* m = MutableGroup(ex, s.group);
  m->GetReflection()->SetString(m, f, v);
  try {
    Push();
  } catch (...) {
    settings.Swap(&before);
    throw;
  }
  return 0;
}

int CCNX9ClientImpl::GetInt(int setting, std::int32_t* out) {
  const Setting& s = kSettings[setting];
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  // Shared, so getters run side by side and wait only for a writer.
  std::shared_lock<std::shared_mutex> c(cache_lock);
  const Message& cur = Group(settings.exchange(), s.group);
  const FieldDescriptor* f = ValueField(s);
  if (s.kind == kAction)
    *out = cur.GetReflection()->GetBool(cur, f) ? 1 : 8;
  else
    *out = cur.GetReflection()->GetInt32(cur, f);
  return 0;
}

int CCNX9ClientImpl::GetBool(int setting, bool* out) {
  const Setting& s = kSettings[setting];
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  std::shared_lock<std::shared_mutex> c(cache_lock);
  const Message& cur = Group(settings.exchange(), s.group);
  *out = cur.GetReflection()->GetBool(cur, ValueField(s));
  return 0;
}

int CCNX9ClientImpl::GetString(int setting, std::string* out) {
  const Setting& s = kSettings[setting];
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return StateToCode(state);
  std::shared_lock<std::shared_mutex> c(cache_lock);
  const Message& cur = Group(settings.exchange(), s.group);
  *out = cur.GetReflection()->GetString(cur, ValueField(s));
  return 0;
}

// Merges a partial list: what the agent left out keeps its cached value. The locks are taken anew
// for each group, so a Disconnect midway makes the remaining groups be skipped.
void CCNX9ClientImpl::OnSettingsChanged(const cnx9_settings::settings_list& list) {
  const cnx9_settings::exchange_settings& in = list.exchange();
  for (const char* group : {"antivirus", "antispam", "scanner"}) {
    const FieldDescriptor* gf = GroupField(group);
    if (!in.GetReflection()->HasField(in, gf)) continue;
    const Message& incoming = in.GetReflection()->GetMessage(in, gf);
    std::shared_lock<std::shared_mutex> g(state_lock);
    if (state != 1) continue;
    std::unique_lock<std::shared_mutex> c(cache_lock);
    cnx9_settings::exchange_settings* ex = settings.mutable_exchange();
    for (int i = 0; i < 20; ++i) {
      const Setting& s = kSettings[i];
      if (std::string(s.group) != group || i == 1) continue;  // row 1 shares row 0's field
      const FieldDescriptor* f = ValueField(s);
      if (!incoming.GetReflection()->HasField(incoming, f)) continue;
      // Equal values raise no bit, so settings this client sent itself and gets back are not
      // reported as changes.
      if (!Differs(Group(*ex, group), f, incoming)) continue;
      CopyValue(incoming, MutableGroup(ex, group), f);
      // If CurableIncurableAction goes from 0 to 2, row 0 adds 0x3 and row 1 is skipped.
      changes |= s.bits;
    }
  }
}

// Puts fixed defaults into the cache without sending them back; the admin address is not touched.
void CCNX9ClientImpl::OnSettingsReset() {
  std::shared_lock<std::shared_mutex> g(state_lock);
  if (state != 1) return;
  std::unique_lock<std::shared_mutex> c(cache_lock);
  auto* ex = settings.mutable_exchange();
  auto* av = ex->mutable_antivirus();
  av->set_curableincurableaction(0);
  av->set_suspiciosaction(0);
  auto* as = ex->mutable_antispam();
  as->set_subjprefix("***SPAM***");
  as->set_antispambwl("");
  as->set_redirectaddress("");
  as->set_probablyaction(4);
  as->set_exactlyaction(4);
  as->set_defaultaction(4);
  as->set_bwlenabled(true);
  as->set_enabled(true);
  auto* sc = ex->mutable_scanner();
  sc->set_actiondialer(true);
  sc->set_actionadware(true);
  sc->set_actionhacktool(true);
  sc->set_actionjoke(true);
  sc->set_actionriskware(true);
  sc->set_checkarchives(true);
  sc->set_checkcontainers(true);
  sc->set_useheuristic(true);
  sc->set_markpwdasbad(true);
  // Marks everything as changed, including bits 20 to 31, which belong to no row.
  changes = 0xFFFFFFFFu;
}

}  // namespace CNX9
