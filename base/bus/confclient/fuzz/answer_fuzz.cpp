// Answers and notifications from a store, fed straight into the client's
// handling (no sockets): decoding, result objects and listener calls must
// hold against any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client.h"
#include "container.h"
#include "trace_manager.h"

using namespace QVN::MS;
namespace TL = QVN::TRANSFERLIB;
namespace K = QVN::KVD;

namespace {

// The notification session's answers go nowhere.
struct NullConnection : TL::Connection {
  // The one connection is a static object, so the counts are constant and no Release ever destroys
  // it.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  const char* GetName() override { return "MSLibrary"; }
  const char* GetLocalAddress() override { return "127.0.0.1:1"; }
  const char* GetPeerName() override { return "KVD"; }
  const char* GetRemoteAddress() override { return "127.0.0.1:2"; }
  std::uint32_t SendRequestWithId(std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {
    return 0;
  }
  // Every request gets the id 1, while the entry point below passes 7 with what it feeds in.
  std::uint32_t SendRequest(const char*, std::uint32_t, const char*, const char*, std::uint64_t* s) override {
    *s = 1;
    return 0;
  }
  std::uint32_t SendResponse(std::uint64_t, const char*, std::uint32_t, const char*, std::int32_t) override {
    return 0;
  }
  std::uint32_t SendSimpleData(const char*, std::uint32_t, const char*) override { return 0; }
  // Neither call sets the Data pointer, so a caller has to go by the result and must not use the
  // pointer.
  std::uint32_t Encrypt(const char*, std::uint32_t, TL::Data**) override { return 6; }
  std::uint32_t Decrypt(const char*, std::uint32_t, TL::Data**) override { return 6; }
};

// Reads everything it is given.
struct Reader : ClientEventsListener, NotificationsEventsListener, TraceEventsListener, TraceManagerEventsListener {
  // What the callbacks read is added up here, so the reads feed a stored result.
  std::size_t sum = 0;
  // Null is accepted. For anything else the std::string walks to the terminating zero, so a string
  // lacking one is read past its end, where a memory checker can notice it.
  void Text(const char* s) { sum += s ? std::string(s).size() : 0; }
  void List(StringList* l) {
    // The bound takes in GetCount() itself: with 2 items the indexes 0, 1 and 2 are asked for, and
    // Text passes over a null answer.
    for (std::uint32_t i = 0; i <= l->GetCount(); ++i) Text(l->GetItem(i));
  }
  void Traces(TraceList* l) {
    for (std::uint32_t i = 0; i < l->GetCount(); ++i) {
      Trace* t = l->GetItem(i);
      Text(t->GetInstanceName());
      Text(t->GetText());
      sum += t->GetTime();
      // GetItem's reference is given back here, after the last read from the trace; the strings
      // above must not be used later.
      t->Release();
    }
  }
  void OnStateChanged(Client*, std::uint32_t, std::uint32_t) override {}
  void OnInstancesList(Client*, std::uint64_t, std::uint32_t, InstanceInfoList* l) override {
    for (std::uint32_t i = 0; i < l->GetCount(); ++i) {
      InstanceInfo* info = l->GetItem(i);
      Text(info->GetVersion());
      Text(info->GetInstanceName());
      // As with traces, each item is released once its strings have been read.
      info->Release();
    }
  }
  void OnGroupsList(Client*, std::uint64_t, std::uint32_t, StringList* l) override { List(l); }
  void OnCreateGroup(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnRemoveGroup(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnSharedRemoveGroup(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnVariablesList(Client*, std::uint64_t, std::uint32_t, StringList* l) override { List(l); }
  // Both getters are tried whatever type the value has, and a result is used only when the getter
  // returned 0.
  void OnGetValue(Client*, std::uint64_t, std::uint32_t, Value* v) override {
    const char* s = nullptr;
    if (v->GetString(&s) == 0) Text(s);
    const char* d = nullptr;
    std::uint32_t n = 0;
    // Touching the last byte checks that the whole stated length is there. Without the test for
    // zero, n - 1 would wrap to 4294967295.
    if (v->GetBinary(&d, &n) == 0) sum += n ? static_cast<unsigned char>(d[n - 1]) : 0;
  }
  void OnSetValue(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnSetAttributes(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnResetStatisticsVariable(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnRemoveVariable(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnSetNotify(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnRemoveNotify(Client*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnGetServerTime(Client*, std::uint64_t, std::uint32_t, std::uint64_t t, std::int32_t) override { sum += t; }
  void OnVariableChanged(Client*, const char* path, Value* v) override {
    Text(path);
    sum += static_cast<std::size_t>(v->GetType() + 1);
  }
  void OnGroupCreated(Client*, const char* parent, const char* name) override {
    Text(parent);
    Text(name);
  }
  void OnGroupRemoved(Client*, const char* parent, const char* name) override {
    Text(parent);
    Text(name);
  }
  void OnTraces(TraceManager*, TraceList* l) override { Traces(l); }
  void OnSetNotify(TraceManager*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnRemoveNotify(TraceManager*, std::uint64_t, std::uint32_t r) override { sum += r; }
  void OnGetTrace(TraceManager*, std::uint64_t, std::uint32_t, TraceList* l, bool) override { Traces(l); }
};

// Decides which packet types the entry point may pass to Deliver. The list has gaps: 43 and 47 are
// in it, 45 is not.
bool IsAnswer(int code) {
  switch (code) {
    case 11: case 13: case 15: case 17: case 19: case 27: case 29: case 31: case 33: case 35: case 37:
    case 39: case 41: case 43: case 47: case 49: case 51:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the whole run, so state left in the client by one input
  // is still there for the next.
  static ContainerImpl* container = [] {
    auto* c = new ContainerImpl();
    // Static because the listener lists keep its address after this lambda has returned.
    static Reader reader;
    // The same reader goes on all four lists, so answers, notifications and both kinds of trace
    // event end in its callbacks.
    c->client()->Listeners().Insert(&reader);
    c->client()->NotificationListeners().Insert(&reader);
    c->trace_manager()->AnswerListeners().Insert(&reader);
    c->trace_manager()->TraceListeners().Insert(&reader);
    return c;
  }();
  static NullConnection connection;
  // The first byte picks the path, so an empty input has none. This must stay before the length is
  // computed, where size - 1 would wrap.
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::uint32_t len = static_cast<std::uint32_t>(size - 1);
  // The lowest bit decides. The input 01 41 42 sends the two bytes 41 42 as a notification; with
  // 02 in front, the same two bytes are handled as an answer.
  if (data[0] & 1) {
    container->client()->OnNotificationRequest(&connection, 7, bytes, len, "KVD");
  } else {
    K::Packet* p = K::CreatePacket(bytes, len, nullptr);
    // Bytes that make no packet skip Deliver, but they still reach OnControlResponse below in raw
    // form.
    if (p) {
      // Deliver is called directly with a decoded packet, so result objects and listeners run
      // although no request was made. Types outside the list are only decoded.
      if (IsAnswer(p->GetType())) container->client()->Deliver(p->GetType(), 7, p);
      // Gives back the reference from CreatePacket, for packets that were not delivered too;
      // otherwise memory would grow with each input.
      p->Release();
    }
    // An answer to no request of ours is dropped.
    container->client()->OnControlResponse(7, bytes, len, 0);
  }
  return 0;
}
