#include "xferpeer/xferpeer.h"

#include <algorithm>
#include <stdexcept>

namespace xferpeer {

using namespace QVN::TRANSFERLIB;

// ---------------------------------------------------------------- server

ScriptedServer::ScriptedServer(Options options) : options_(std::move(options)) {
  factory_ = CreateFactory(options_.settings);
  if (!factory_) throw std::runtime_error("xferpeer: no transfer factory");
  if (factory_->CreateServer(options_.name.c_str(), this, &server_, this) != 0) {
    factory_->Release();
    throw std::runtime_error("xferpeer: server could not be created");
  }
}

ScriptedServer::~ScriptedServer() {
  Stop();
  server_->Release();
  factory_->Release();
}

void ScriptedServer::Answer(const std::string& request, const std::string& response, std::int32_t result) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[request] = Reply{response, result, false};
}

void ScriptedServer::Silence(const std::string& request) {
  std::lock_guard<std::mutex> g(lock_);
  answers_[request] = Reply{"", 0, true};
}

void ScriptedServer::SetHandler(std::function<bool(const Message&, Reply*)> handler) {
  std::lock_guard<std::mutex> g(lock_);
  handler_ = std::move(handler);
}

void ScriptedServer::SetDefault(Reply reply, bool echoPrefix) {
  std::lock_guard<std::mutex> g(lock_);
  default_ = std::move(reply);
  echo_prefix_ = echoPrefix;
}

void ScriptedServer::AnswerInBatches(std::size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  batch_ = n;
}

void ScriptedServer::HoldAnswers(bool hold) {
  std::lock_guard<std::mutex> g(lock_);
  hold_ = hold;
}

void ScriptedServer::EchoSimpleData(const std::string& prefix) {
  std::lock_guard<std::mutex> g(lock_);
  echo_simple_ = true;
  simple_prefix_ = prefix;
}

std::uint32_t ScriptedServer::Start(const std::string& address) { return server_->Start(address.c_str()); }

void ScriptedServer::Stop() {
  server_->Stop();
  std::lock_guard<std::mutex> g(lock_);
  held_.clear();
}

void ScriptedServer::SendSimpleDataToAll(const std::string& data, const std::string& recipient) {
  std::vector<ServerWorker*> sessions;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto* w : sessions_) {
      w->AddRef();
      sessions.push_back(w);
    }
  }
  for (auto* w : sessions) {
    w->SendSimpleData(data.data(), static_cast<std::uint32_t>(data.size()), recipient.c_str());
    w->Release();
  }
}

std::vector<Message> ScriptedServer::Received() {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

bool ScriptedServer::Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, pred);
}

bool ScriptedServer::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) {
  return Wait([&] {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(), [](const Message& m) {
             return m.kind == Message::kRequest;
           })) >= n;
  }, timeout);
}

bool ScriptedServer::WaitReceived(std::size_t n, std::chrono::milliseconds timeout) {
  return Wait([&] { return received_.size() >= n; }, timeout);
}

std::size_t ScriptedServer::Sessions() {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}
std::size_t ScriptedServer::LoginsAccepted() {
  std::lock_guard<std::mutex> g(lock_);
  return accepted_;
}
std::size_t ScriptedServer::LoginsRefused() {
  std::lock_guard<std::mutex> g(lock_);
  return refused_;
}
std::uint64_t ScriptedServer::BytesReceived() {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

void ScriptedServer::OnConnect(Server*, ServerWorker* worker) {
  worker->SetEvents(this, nullptr);
  std::lock_guard<std::mutex> g(lock_);
  if (sessions_.insert(worker).second) worker->AddRef();
  changed_.notify_all();
}

void ScriptedServer::OnDisconnect(Server*, ServerWorker* worker, std::uint32_t) {
  bool had = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    had = sessions_.erase(worker) != 0;
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [&](const Pending& p) {
                                 return p.connection == static_cast<Connection*>(worker);
                               }),
                held_.end());
    changed_.notify_all();
  }
  if (had) worker->Release();
}

void ScriptedServer::Send(const Pending& p) {
  if (p.reply.silent) return;
  p.connection->SendResponse(p.id, p.reply.data.data(), static_cast<std::uint32_t>(p.reply.data.size()),
                             p.recipient.c_str(), p.reply.result);
}

void ScriptedServer::OnRequest(Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                               const char* recipient, const char* sender) {
  Message m;
  m.kind = Message::kRequest;
  m.id = id;
  m.data.assign(data, len);
  m.recipient = recipient;
  m.sender = sender;
  std::vector<Pending> out;
  {
    std::unique_lock<std::mutex> g(lock_);
    received_.push_back(m);
    changed_.notify_all();
    Reply reply;
    auto it = answers_.find(m.data);
    if (it != answers_.end()) {
      reply = it->second;
    } else {
      bool handled = false;
      if (handler_) {
        auto h = handler_;
        g.unlock();
        handled = h(m, &reply);
        g.lock();
      }
      if (!handled) {
        reply = default_;
        if (echo_prefix_) reply.data += m.data;
      }
    }
    Pending p{c, id, m.sender, reply};
    if (hold_) {
      held_.push_back(p);
    } else if (batch_ <= 1 && !held_.empty()) {
      // Held answers go first, on the session's own thread like every answer.
      out.swap(held_);
      out.push_back(p);
    } else if (batch_ > 1) {
      held_.push_back(p);
      if (held_.size() >= batch_) {
        out.assign(held_.rbegin(), held_.rend());
        held_.clear();
      }
    } else {
      out.push_back(p);
    }
  }
  for (const auto& p : out) Send(p);
}

void ScriptedServer::OnResponse(Connection*, std::uint64_t id, const char* data, std::uint32_t len,
                                const char* recipient, std::uint32_t result) {
  Message m;
  m.kind = Message::kResponse;
  m.id = id;
  m.data.assign(data, len);
  m.recipient = recipient;
  m.result = result;
  std::lock_guard<std::mutex> g(lock_);
  received_.push_back(m);
  changed_.notify_all();
}

void ScriptedServer::OnSimpleData(Connection* c, const char* data, std::uint32_t len, const char* recipient) {
  Message m;
  m.kind = Message::kSimpleData;
  m.data.assign(data, len);
  m.recipient = recipient;
  std::string echo;
  bool do_echo = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    received_.push_back(m);
    changed_.notify_all();
    if (echo_simple_) {
      do_echo = true;
      echo = simple_prefix_ + m.data;
    }
  }
  if (do_echo) c->SendSimpleData(echo.data(), static_cast<std::uint32_t>(echo.size()), c->GetPeerName());
}

bool ScriptedServer::OnAuthorize(ServerWorker*, const char* user, const char* password, const char*,
                                 std::uint32_t) {
  const bool ok = (options_.user.empty() && options_.password.empty()) ||
                  (options_.user == user && options_.password == password);
  std::lock_guard<std::mutex> g(lock_);
  ++(ok ? accepted_ : refused_);
  changed_.notify_all();
  return ok;
}

void ScriptedServer::OnRequestReceived(Connection*, std::uint32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  bytes_ += n;
}
void ScriptedServer::OnResponseReceived(Connection*, std::uint32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  bytes_ += n;
}
void ScriptedServer::OnSimpleDataReceived(Connection*, std::uint32_t n) {
  std::lock_guard<std::mutex> g(lock_);
  bytes_ += n;
}

// ---------------------------------------------------------------- client

ScriptedClient::ScriptedClient(Options options) : options_(std::move(options)) {
  factory_ = CreateFactory(options_.settings);
  if (!factory_) throw std::runtime_error("xferpeer: no transfer factory");
  if (factory_->CreateClient(options_.name.c_str(), this, &client_, nullptr) != 0) {
    factory_->Release();
    throw std::runtime_error("xferpeer: client could not be created");
  }
}

ScriptedClient::~ScriptedClient() {
  client_->Disconnect();
  client_->Release();
  factory_->Release();
}

std::uint32_t ScriptedClient::Connect(const std::string& address, const std::string& user,
                                      const std::string& password) {
  return client_->Connect(address.c_str(), user.c_str(), password.c_str());
}

void ScriptedClient::Disconnect() { client_->Disconnect(); }

std::vector<std::uint32_t> ScriptedClient::States() {
  std::lock_guard<std::mutex> g(lock_);
  return states_;
}

std::uint32_t ScriptedClient::State() {
  std::lock_guard<std::mutex> g(lock_);
  return states_.empty() ? Disconnected : states_.back();
}

bool ScriptedClient::Wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, pred);
}

bool ScriptedClient::WaitState(std::uint32_t state, std::chrono::milliseconds timeout) {
  return Wait([&] { return !states_.empty() && states_.back() == state; }, timeout);
}

std::uint64_t ScriptedClient::Request(const std::string& data) {
  std::uint64_t seq = 0;
  if (client_->SendRequest(data.data(), static_cast<std::uint32_t>(data.size()), client_->GetPeerName(),
                           client_->GetName(), &seq) != 0) {
    return 0;
  }
  return seq;
}

bool ScriptedClient::WaitResponse(std::uint64_t seq, Message* out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  if (!changed_.wait_for(g, timeout, [&] { return responses_.count(seq) != 0; })) return false;
  if (out) *out = responses_.find(seq)->second;
  return true;
}

Message ScriptedClient::Call(const std::string& data, std::chrono::milliseconds timeout) {
  Message m;
  m.kind = Message::kResponse;
  m.result = 1000;  // no answer within the wait
  const std::uint64_t seq = Request(data);
  if (seq == 0) {
    m.result = kNotConnected + 1000;
    return m;
  }
  WaitResponse(seq, &m, timeout);
  return m;
}

std::uint32_t ScriptedClient::SendSimpleData(const std::string& data) {
  return client_->SendSimpleData(data.data(), static_cast<std::uint32_t>(data.size()), client_->GetPeerName());
}

std::vector<Message> ScriptedClient::Received() {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

bool ScriptedClient::WaitReceived(std::size_t n, std::chrono::milliseconds timeout) {
  return Wait([&] { return received_.size() >= n; }, timeout);
}

std::size_t ScriptedClient::AnswersFor(std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  return responses_.count(id);
}

void ScriptedClient::OnRequest(Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                               const char* recipient, const char* sender) {
  Message m;
  m.kind = Message::kRequest;
  m.id = id;
  m.data.assign(data, len);
  m.recipient = recipient;
  m.sender = sender;
  std::lock_guard<std::mutex> g(lock_);
  received_.push_back(m);
  changed_.notify_all();
}

void ScriptedClient::OnResponse(Connection*, std::uint64_t id, const char* data, std::uint32_t len,
                                const char* recipient, std::uint32_t result) {
  Message m;
  m.kind = Message::kResponse;
  m.id = id;
  m.data.assign(data, len);
  m.recipient = recipient;
  m.result = result;
  std::lock_guard<std::mutex> g(lock_);
  received_.push_back(m);
  responses_.emplace(id, m);
  changed_.notify_all();
}

void ScriptedClient::OnSimpleData(Connection*, const char* data, std::uint32_t len, const char* recipient) {
  Message m;
  m.kind = Message::kSimpleData;
  m.data.assign(data, len);
  m.recipient = recipient;
  std::lock_guard<std::mutex> g(lock_);
  received_.push_back(m);
  changed_.notify_all();
}

void ScriptedClient::OnStateChanged(Client*, std::uint32_t newState, std::uint32_t) {
  std::lock_guard<std::mutex> g(lock_);
  states_.push_back(newState);
  changed_.notify_all();
}

}  // namespace xferpeer
