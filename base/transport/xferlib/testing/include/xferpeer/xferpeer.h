// xferpeer: scripted transfer-session peers for tests.
//
// A ScriptedServer is a transfer server in the calling process that answers
// the requests of its clients from a script: given request bytes, given
// response bytes (for instance a fake configuration store that answers one
// serialized request packet with one serialized response packet). A
// ScriptedClient connects to any transfer server, logs in, and sends requests
// that the test waits for one by one. Both record what they receive.
//
//   xferpeer::ScriptedServer store({"KVD", "admin", "secret"});
//   store.Answer(requestBytes, responseBytes);        // exact match
//   store.Start("127.0.0.1:" + std::to_string(port));
//   ... the code under test connects and sends requestBytes ...
//   EXPECT_TRUE(store.WaitRequests(1));
//
//   xferpeer::ScriptedClient client({"MSLibrary"});
//   client.Connect(address, "admin", "secret");
//   ASSERT_TRUE(client.WaitState(QVN::TRANSFERLIB::Authorized));
//   auto reply = client.Call("ping");                  // waits for the answer
//
// Everything runs on loopback with the library's own threads; the waits end
// as soon as their condition holds. Link the target `xferpeer`.
//
// For a peer in another process, run the program `xferpeer_server` (built
// beside the tests): --listen ADDR [--name N] [--user U --password P]
// [--answer REQ=RESP]... [--silence REQ] [--batch N] [--echo-simple PREFIX];
// it prints "listening" when ready and stops on SIGTERM. Periods and limits
// come from the VXL_XFER_* environment variables (see Settings).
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

#include "xferlib/transfer.h"

namespace xferpeer {

// One message as a peer received it.
struct Message {
  enum Kind { kRequest, kResponse, kSimpleData } kind = kRequest;
  std::uint64_t id = 0;
  std::string data;
  std::string recipient;
  std::string sender;       // requests
  std::uint32_t result = 0;  // responses
};

// The answer to one request: response bytes and result code. An empty
// optional-like `silent` answer sends nothing (the requester times out).
struct Reply {
  std::string data;
  std::int32_t result = 0;
  bool silent = false;
};

class ScriptedServer : public QVN::TRANSFERLIB::ServerEvents,
                       public QVN::TRANSFERLIB::ServerWorkerEvents,
                       public QVN::TRANSFERLIB::StatisticsEvents {
 public:
  struct Options {
    std::string name = "KVD";  // the server's handshake name
    std::string user;          // the login accepted; with both empty every login is accepted
    std::string password;
    QVN::TRANSFERLIB::Settings settings = QVN::TRANSFERLIB::Settings::FromEnvironment();
  };

  explicit ScriptedServer(Options options);
  ~ScriptedServer() override;

  // Script. Rules are looked up in this order: exact request bytes, then the
  // handler, then the default (answer "re:" + request unless SetDefault changed it).
  void Answer(const std::string& request, const std::string& response, std::int32_t result = 0);
  void Silence(const std::string& request);  // never answer this request
  void SetHandler(std::function<bool(const Message& request, Reply* reply)> handler);
  void SetDefault(Reply reply, bool echoPrefix);  // echoPrefix: reply.data + request data
  // Holds answers until n requests are waiting, then answers them last first.
  void AnswerInBatches(std::size_t n);
  // While on, every answer waits (like a peer stopped by a signal); turned off, the
  // waiting answers go, in the order of their requests, before the answer to the next
  // request that comes.
  void HoldAnswers(bool hold);
  // Answers one-way data with one-way data: prefix + the received bytes.
  void EchoSimpleData(const std::string& prefix);

  // 0 listening, else the library's result.
  std::uint32_t Start(const std::string& address);
  // The library's server object (Restart, Rebind...).
  QVN::TRANSFERLIB::Server* server() { return server_; }
  void Stop();

  // Sends to every logged-in session.
  void SendSimpleDataToAll(const std::string& data, const std::string& recipient);

  std::vector<Message> Received();
  bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::size_t Sessions();         // sessions open now
  std::size_t LoginsAccepted();
  std::size_t LoginsRefused();
  std::uint64_t BytesReceived();  // statistics over all sessions

  // ServerEvents
  void OnConnect(QVN::TRANSFERLIB::Server*, QVN::TRANSFERLIB::ServerWorker* worker) override;
  void OnDisconnect(QVN::TRANSFERLIB::Server*, QVN::TRANSFERLIB::ServerWorker* worker, std::uint32_t) override;
  // ServerWorkerEvents
  void OnRequest(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;
  void OnResponse(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                  const char* recipient, std::uint32_t result) override;
  void OnSimpleData(QVN::TRANSFERLIB::Connection* c, const char* data, std::uint32_t len,
                    const char* recipient) override;
  bool OnAuthorize(QVN::TRANSFERLIB::ServerWorker* w, const char* user, const char* password,
                   const char* peer, std::uint32_t userIsEmpty) override;
  // StatisticsEvents
  void OnRequestReceived(QVN::TRANSFERLIB::Connection*, std::uint32_t n) override;
  void OnRequestSent(QVN::TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseReceived(QVN::TRANSFERLIB::Connection*, std::uint32_t n) override;
  void OnResponseSent(QVN::TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(QVN::TRANSFERLIB::Connection*, std::uint32_t n) override;
  void OnSimpleDataSent(QVN::TRANSFERLIB::Connection*, std::uint32_t) override {}

 private:
  struct Pending {
    QVN::TRANSFERLIB::Connection* connection;
    std::uint64_t id;
    std::string recipient;
    Reply reply;
  };
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  void Send(const Pending& p);

  Options options_;
  QVN::TRANSFERLIB::Factory* factory_ = nullptr;
  QVN::TRANSFERLIB::Server* server_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Reply> answers_;
  std::function<bool(const Message&, Reply*)> handler_;
  Reply default_{"re:", 0, false};
  bool echo_prefix_ = true;
  std::size_t batch_ = 0;
  bool hold_ = false;
  std::vector<Pending> held_;
  bool echo_simple_ = false;
  std::string simple_prefix_;
  std::vector<Message> received_;
  std::set<QVN::TRANSFERLIB::ServerWorker*> sessions_;
  std::size_t accepted_ = 0;
  std::size_t refused_ = 0;
  std::uint64_t bytes_ = 0;
};

class ScriptedClient : public QVN::TRANSFERLIB::ClientEvents {
 public:
  struct Options {
    std::string name = "MSLibrary";
    QVN::TRANSFERLIB::Settings settings = QVN::TRANSFERLIB::Settings::FromEnvironment();
  };

  explicit ScriptedClient(Options options);
  ~ScriptedClient() override;

  QVN::TRANSFERLIB::Client* client() { return client_; }
  std::uint32_t Connect(const std::string& address, const std::string& user = std::string(),
                        const std::string& password = std::string());
  void Disconnect();

  // The states seen so far, in order, and a wait for one of them.
  std::vector<std::uint32_t> States();
  std::uint32_t State();
  bool WaitState(std::uint32_t state, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends a request to the peer and returns its sequence number (0 when the
  // send was refused).
  std::uint64_t Request(const std::string& data);
  // Waits for the answer to the request seq; false on time-out of the wait.
  bool WaitResponse(std::uint64_t seq, Message* out,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Request + WaitResponse; the result field of the message tells failures.
  Message Call(const std::string& data, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::uint32_t SendSimpleData(const std::string& data);

  std::vector<Message> Received();
  bool WaitReceived(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many answers arrived for one id (a second one would be a fault).
  std::size_t AnswersFor(std::uint64_t id);

  // ClientEvents
  void OnRequest(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;
  void OnResponse(QVN::TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                  const char* recipient, std::uint32_t result) override;
  void OnSimpleData(QVN::TRANSFERLIB::Connection* c, const char* data, std::uint32_t len,
                    const char* recipient) override;
  void OnStateChanged(QVN::TRANSFERLIB::Client* client, std::uint32_t newState, std::uint32_t oldState) override;

 private:
  bool Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  Options options_;
  QVN::TRANSFERLIB::Factory* factory_ = nullptr;
  QVN::TRANSFERLIB::Client* client_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> states_;
  std::vector<Message> received_;
  std::multimap<std::uint64_t, Message> responses_;
};

}  // namespace xferpeer
