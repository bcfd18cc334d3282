// A scripted configuration store for the store client's tests: a transfer
// server named "KVD" that keeps a small tree of groups and variables, answers
// the management requests from it, and, after each accepted login, connects
// back to the client's notification server the way the store does.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvd/packets.h"
#include "xferlib/packet_security.h"
#include "xferpeer/xferpeer.h"

namespace fakestore {

struct TraceRecord {
  std::uint64_t time;
  int level;
  std::string instance;
  std::string text;
};

class FakeStore : public xferpeer::ScriptedServer {
 public:
  struct Config {
    std::string user = "admin";
    std::string password = "secret";
    bool connectBack = true;
    std::string backName = "KVD";  // the name the connect-back session announces
  };
  explicit FakeStore(Config config);
  ~FakeStore() override;

  // Script of odd answers: the bytes to answer a request code with, or no answer at all.
  void SetRawAnswer(int requestCode, const std::string& bytes);
  void SetSilent(int requestCode);
  // The parts a trace query is answered with (each: records and its last flag).
  void SetTraceParts(std::vector<std::pair<std::vector<TraceRecord>, bool>> parts);

  // Sends a request on the newest connect-back session and waits for its answer.
  xferpeer::Message Notify(const std::string& bytes);
  // Connect-back sessions made so far and the newest one's state.
  std::size_t BackSessions();
  bool WaitBackAuthorized();
  // Closes the connect-back sessions.
  void DropBack();
  // A second session to the client's notification server with another name.
  xferpeer::ScriptedClient* ExtraBack(const std::string& name);
  std::string LastClientAddress();
  // The request bytes received so far, and a wait for n requests of one code.
  std::vector<std::string> Requests();
  bool WaitRequestsOf(int code, std::size_t n);

  // Encrypts a password value for the newest connect-back session.
  QVN::KVD::PacketSecurityContext* BackContext();

  bool OnAuthorize(QVN::TRANSFERLIB::ServerWorker* w, const char* user, const char* password, const char* peer,
                   std::uint32_t userIsEmpty) override;
  void OnRequest(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;

 private:
  struct Var {
    std::unique_ptr<QVN::KVD::SetValueRequestPacket> value;
    std::uint32_t attributes = 0;
  };
  std::string Handle(QVN::TRANSFERLIB::Connection* c, const std::string& request);

  Config config_;
  std::mutex tree_lock_;
  std::set<std::string> groups_{"/"};
  std::map<std::string, Var> vars_;
  std::map<int, std::string> raw_;
  std::set<int> silent_;
  std::vector<std::pair<std::vector<TraceRecord>, bool>> trace_parts_;
  std::condition_variable request_seen_;
  std::vector<std::string> requests_;
  std::mutex back_lock_;
  std::vector<std::unique_ptr<xferpeer::ScriptedClient>> backs_;
  std::unique_ptr<QVN::KVD::PacketSecurityContext> back_context_;
  std::string last_client_;
};

}  // namespace fakestore
