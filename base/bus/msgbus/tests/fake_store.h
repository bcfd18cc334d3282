// A scripted configuration store for the bus's tests and benchmarks: answers
// the application requests from an in-memory tree of values, connects back to
// the application's notification server under the name "KVD", and sends
// change questions, change reports and keep-alive questions on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvd/packets.h"
#include "xferpeer/xferpeer.h"

namespace msgbustest {

// One stored value: its type code and the value section that carries it.
struct StoredValue {
  int type = -1;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  std::uint64_t t = 0;
  std::string text;  // String, Binary and Password
  std::uint32_t attributes = 0;

  void From(const QVN::KVD::ValuePacket& p);
  void To(QVN::KVD::ValuePacket& p) const;
};

// What a notification carries.
struct Event {
  std::string changedPath;
  std::string subscribedPath;
  int eventCode = QVN::KVD::EVENT_CHANGED;
  int entityType = QVN::KVD::ENTITY_VARIABLE;
  StoredValue value;  // used for created or changed variables
};

class FakeStore : public xferpeer::ScriptedServer {
 public:
  FakeStore();
  ~FakeStore() override;

  // Listens on 127.0.0.1:port (0 listening).
  std::uint32_t Start(int port);
  // Closes every session and the connection back; the tree stays.
  void Stop();

  // Script.
  void SetValue(const std::string& path, const StoredValue& value);
  bool GetValue(const std::string& path, StoredValue* out);
  void AddGroup(const std::string& path);
  void RefuseInit(bool refuse);
  void Silence(int requestType, bool silent = true);  // never answer this request type
  // Answers the next request of this type with these raw bytes.
  void AnswerRaw(int requestType, const std::string& bytes);
  // Sends changing questions and change reports for the store's own set values.
  void NotifyOnSet(bool notify);
  // Peers whose handshake name starts with this are plain clients: no connection back.
  void NoConnectBackFor(const std::string& prefix);
  // The login is answered only once the connection back has logged in (or
  // after the wait): the application must listen before it sees the answer.
  void ConnectBackBeforeAnswer(bool first);

  // Observations.
  std::vector<int> RequestTypes();
  std::size_t Count(int requestType);
  bool WaitCount(int requestType, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::set<std::string> Bound();
  std::vector<std::pair<int, std::string>> Traces();
  std::uint32_t KeepAlivePeriod();
  std::string LastModule();
  std::string AppAddress();  // the application's control end point (its notification server)
  bool WaitNotificationsReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The states the latest connection back went through, in order.
  std::vector<std::uint32_t> BackStates();

  // Requests to the application on the connection back; false when no answer.
  bool AskChanging(const Event& e, bool* accepted);
  bool TellChange(const Event& e);
  bool AskKeepAlive(bool* alive);
  // Raw request bytes on the connection back; the answer's bytes.
  bool SendRaw(const std::string& bytes, std::string* answer);

  // ScriptedServer
  void OnRequest(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;
  bool OnAuthorize(QVN::TRANSFERLIB::ServerWorker* w, const char* user, const char* password, const char* peer,
                   std::uint32_t userIsEmpty) override;

 private:
  class Context;
  // Answers back to the requester by the name it sent.
  void Reply(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, QVN::KVD::Packet& p, const char* requester);
  void NotifyBound(const std::string& path, const StoredValue& v, bool* vetoed);
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, StoredValue> values_;
  std::set<std::string> groups_;
  std::set<std::string> bound_;
  std::vector<int> requests_;
  std::vector<std::pair<int, std::string>> traces_;
  std::set<int> silent_;
  std::map<int, std::string> raw_;
  bool refuse_init_ = false;
  bool notify_on_set_ = true;
  std::string plain_prefix_;
  bool back_first_ = false;
  std::uint32_t keepalive_period_ = 0;
  std::string module_;
  std::string app_address_;
  std::unique_ptr<xferpeer::ScriptedClient> back_;
  std::mutex back_m_;
};

}  // namespace msgbustest
