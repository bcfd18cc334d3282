// mgmt-agent: a stand-in for the maker's management agent. It listens on the
// agent's pipe, checks each client's greeting, confirms the connection with
// the "connected" callback and serves the agent's services from its state.
// Tests drive it through a control socket (one command a line, one answer a
// line) and read its journal: one line for every capsule received.
//
//   mgmt-agent --control SOCKET [--journal FILE] [--pipe NAME]
//
// Commands (answer "ok[ DATA]" or "err TEXT"):
//   mode TEXT                 the work mode answered by get_hq_work_mode ("-": empty)
//   state SERVICE.RPC TEXT    the answer of an rpc, in text format
//   answer RPC MODE [N]       normal, never, twice, late N (ms), error N, garbage
//                             (content that does not parse), unknown_id (a stray answer first)
//   push settings_changed TEXT | settings_reset | error fatal|nonfatal | new_user |
//        SERVICE [RPC]        a callback to every connected client
//   raw HEX                   bytes as they are, to every connected client
//   close                     closes every client connection
//   refuse on|off             closes new connections at once
//   confirm on|off            whether a new connection gets "connected"
//   settings | groups         the settings list and the subscriptions received (text format)
//   count SERVICE.RPC | clients | connections | ping
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cnx9-callbacks.pb.h"
#include "cnx9-errors.pb.h"
#include "cnx9-hq.pb.h"
#include "cnx9-internals.pb.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "cnx9-rpc-service.pb.h"
#include "cnx9-settings-events.pb.h"
#include "cnx9-settings.pb.h"
#include "mgmtlink/rpc/agent_pipe.h"
#include "pipe/pipe.h"

namespace {

using cnx9_rpc_lowlevel::message_capsule;
using cnx9_rpc_lowlevel::message_info;
using Clock = std::chrono::steady_clock;

// Runs a single-threaded poll loop over the agent pipe, its clients, the control socket and the
// control connections. Client bytes are cut into frames, parsed as capsules, journalled and
// counted, then answered from the stored state. Control lines change that same state or push
// callbacks, so a command takes effect for the requests handled after it. As everything happens on
// one thread, the state needs no locks, but a send that fails drops its client at once, and code
// that goes on using the client has to allow for that.
constexpr size_t kMaxFrame = 1048576;

// The default pipe name is the fixed prefix followed by the SHA-512 digest of the seed array as
// 128 uppercase hex digits.
std::string PipeName() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(cnx9_proto_ns::kAgentPipeSeed, sizeof cnx9_proto_ns::kAgentPipeSeed, md, &len, EVP_sha512(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "\\\\.\\pipe\\";
  for (unsigned i = 0; i < len; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 15];
  }
  return name;
}

// Control answers are one line each, so the message must be printed without line breaks. The
// printer leaves a trailing space, which is cut off.
std::string OneLine(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  std::string out;
  p.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Takes the digits in pairs; an odd last digit is ignored, so "41420" gives the two bytes "AB".
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The full name of a service the agent serves, by its short name.
const google::protobuf::ServiceDescriptor* ServiceByName(const std::string& name) {
  static const char* kPackages[] = {"cnx9_internals", "cnx9_rpc_service", "cnx9_hq", "cnx9_callbacks"};
  for (const char* p : kPackages)
    if (auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(p) + "." + name))
      return s;
  return nullptr;
}

struct Behaviour {
  std::string mode = "normal";  // normal, never, twice, late, error, garbage, unknown_id
  // The delay in milliseconds for "late", the error code for "error"; the other modes ignore it.
  long arg = 0;
};

struct Client {
  int fd = -1;
  bool greeted = false;
  // Bytes received but not yet consumed, such as the start of a frame whose rest is still to come.
  std::string in;
};

struct Delayed {
  Clock::time_point when;
  int fd;
  // Already encoded, so later state changes do not alter a reply that is waiting.
  std::string frame;
};

class Agent {
 public:
  Agent(std::string control, std::string journal, std::string pipe)
      : control_path_(std::move(control)), journal_path_(std::move(journal)), pipe_(std::move(pipe)) {}

  // Returns 1 if either socket cannot be set up; otherwise it loops until the process is ended.
  int Run() {
    std::error_code ec;
    listen_fd_ = vxl::PipeListen(pipe_, &ec);
    if (listen_fd_ < 0) {
      std::fprintf(stderr, "mgmt-agent: cannot listen on the agent pipe: %s\n", ec.message().c_str());
      return 1;
    }
    control_fd_ = ListenControl();
    if (control_fd_ < 0) return 1;
    std::printf("mgmt-agent: listening\n");
    // Stdout is fully buffered when it is a pipe, so without the flush a parent process would not
    // see the line that says both sockets are ready.
    std::fflush(stdout);
    for (;;) {
      // Rebuilt on each turn, because the handlers below add and remove connections.
      std::vector<pollfd> fds;
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({control_fd_, POLLIN, 0});
      for (auto& c : controls_) fds.push_back({c.first, POLLIN, 0});
      for (auto& c : clients_) fds.push_back({c.first, POLLIN, 0});
      int wait = 200;
      if (!delayed_.empty()) {
        // Sleeps no longer than until the front reply is due: 50 ms left gives 50, 900 gives 200,
        // and an overdue one gives 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(delayed_.front().when - Clock::now()).count();
        wait = left < 0 ? 0 : static_cast<int>(left < 200 ? left : 200);
      }
      ::poll(fds.data(), fds.size(), wait);
      RunDelayed();
      // An earlier handler in this pass may have closed a descriptor further on, as the "close"
      // command does. The lookups in the maps skip such entries.
      for (const pollfd& p : fds) {
        if (!p.revents) continue;
        if (p.fd == listen_fd_)
          Accept();
        else if (p.fd == control_fd_)
          AcceptControl();
        else if (controls_.count(p.fd))
          ReadControl(p.fd);
        else if (clients_.count(p.fd))
          ReadClient(p.fd);
      }
    }
  }

 private:
  int ListenControl() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must be shorter than the field, so that a zero byte still ends it.
    if (control_path_.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, control_path_.c_str(), control_path_.size());
    ::unlink(control_path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mask makes bind create the socket file with mode 0600 from the start. It is restored
    // afterwards because it applies to the whole process, including the journal file created
    // later.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 8) != 0) {
      std::perror("mgmt-agent: control socket");
      return -1;
    }
    return fd;
  }

  void Accept() {
    std::uint32_t uid = 0;
    std::error_code ec;
    int fd = vxl::PipeAccept(listen_fd_, &uid, &ec);  // clients of foreign accounts are refused
    if (fd < 0) return;
    // The connection is accepted first and then closed, so the client sees it end instead of
    // failing to connect.
    if (refuse_) {
      ::close(fd);
      return;
    }
    // Not greeted yet: the client gets no callbacks until its first byte has been checked.
    clients_[fd] = Client{fd, false, {}};
  }

  void AcceptControl() {
    int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) controls_[fd] = std::string();
  }

  // Erasing the entry also ends every reference to that Client, so a caller must not touch one
  // afterwards.
  void DropClient(int fd) {
    ::close(fd);
    clients_.erase(fd);
  }

  void Journal(const std::string& line) {
    if (journal_path_.empty()) return;
    // Opened and closed for each line, so a reader of the journal sees the line as soon as the
    // event is handled.
    std::ofstream j(journal_path_, std::ios::app);
    j << line << "\n";
  }

  void ReadClient(int fd) {
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the client closed the connection; an error is treated the same way.
    if (n <= 0) {
      DropClient(fd);
      return;
    }
    Client& c = clients_[fd];
    c.in.append(buf, static_cast<size_t>(n));
    if (!c.greeted) {
      // The greeting is a single zero byte. At least one byte has arrived here, so index 0 exists.
      if (c.in[0] != '\0') {  // no greeting: not a client of ours
        Journal("bad-greeting");
        DropClient(fd);
        return;
      }
      // Only the greeting is removed; frames that came in the same read stay and are parsed below.
      c.in.erase(0, 1);
      c.greeted = true;
      ++connections_;
      Journal("greeting");
      if (confirm_) Callback(fd, "cnx_protocol_callbacks", "connected", cnx9_callbacks::connection_info());
    }
    for (;;) {
      // Is a whole frame there? Its length prefix is a varint, as the delimited form writes it.
      google::protobuf::io::CodedInputStream peek(reinterpret_cast<const uint8_t*>(c.in.data()),
                                                  static_cast<int>(c.in.size()));
      // The bytes AC 02, for example, give len 300 and a prefix of 2, so the frame is whole once
      // 302 bytes are there.
      uint32_t len = 0;
      if (!peek.ReadVarint32(&len)) {
        // A 32-bit varint needs at most 5 bytes. Up to that many, the prefix may just be
        // incomplete and the next read can finish it.
        if (c.in.size() > 5) {
          Journal("bad-prefix");
          DropClient(fd);
        }
        return;
      }
      // Checked before waiting for the body, so an oversized length never makes the buffer grow
      // towards it.
      if (len > kMaxFrame) {
        Journal("frame-too-long");
        DropClient(fd);
        return;
      }
      const size_t prefix = static_cast<size_t>(peek.CurrentPosition());
      if (c.in.size() < prefix + len) return;
      // The stream ends with this frame, so parsing cannot run into the next one.
      google::protobuf::io::ArrayInputStream arr(c.in.data(), static_cast<int>(prefix + len));
      message_capsule capsule;
      bool clean_eof = false;
      bool ok = google::protobuf::util::ParseDelimitedFromZeroCopyStream(&capsule, &arr, &clean_eof);
      // Consumed even when parsing failed: the length is known, so the loop can go on with the
      // next frame. After a bad prefix no such boundary is known, and the client is dropped
      // instead.
      c.in.erase(0, prefix + len);
      if (!ok) {
        Journal("not-a-capsule");
        continue;
      }
      Handle(fd, capsule);
      // A failed send inside Handle may have dropped the client, and c with it.
      if (!clients_.count(fd)) return;
    }
  }

  // Writes the same length-prefixed form that ReadClient reads: a capsule of 300 bytes becomes AC
  // 02 and then the 300 bytes.
  std::string Frame(const message_capsule& capsule) {
    std::string out;
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::util::SerializeDelimitedToZeroCopyStream(capsule, &s);
    return out;
  }

  void Send(int fd, const std::string& bytes) {
    // The client may be gone by now, for instance when a delayed reply falls due; its bytes are
    // then discarded.
    if (!clients_.count(fd)) return;
    if (!vxl::PipeSendAll(fd, bytes.data(), bytes.size())) DropClient(fd);
  }

  void Callback(int fd, const std::string& service, const std::string& call, const google::protobuf::Message& m) {
    message_capsule c;
    c.mutable_name()->set_service_name(service);
    c.mutable_name()->set_call_name(call);
    // Callbacks to all clients draw their ids from one counter, separate from the ids the clients
    // choose for requests.
    c.set_uniq_id(next_id_++);
    c.mutable_info()->set_mess_type(message_info::TYPE_CALLBACK);
    c.set_content(m.SerializeAsString());
    Send(fd, Frame(c));
  }

  void Handle(int fd, const message_capsule& in) {
    const std::string key = in.name().service_name() + "." + in.name().call_name();
    const int type = in.has_info() ? in.info().mess_type() : 0;
    const bool dont_wait = in.has_info() && in.info().dont_wait();
    std::ostringstream line;
    line << key << " id=" << in.uniq_id() << " type=" << type << " dont_wait=" << (dont_wait ? 1 : 0)
         << " size=" << in.content().size();
    // Journalled and counted before the early returns, so replies to callbacks and calls with
    // dont_wait show up too, although neither is served.
    Journal(line.str());
    ++counts_[key];
    if (type != message_info::TYPE_MESSAGE) return;  // replies to our callbacks
    if (dont_wait) return;

    message_capsule out;
    // The reply carries the name and id of the request, which lets the caller match the two.
    out.mutable_name()->CopyFrom(in.name());
    out.set_uniq_id(in.uniq_id());
    std::string content;
    std::uint64_t error = 0;
    // Runs before the behaviour is looked up, so a settings call is stored even when its answer is
    // then withheld or replaced.
    Serve(in, &content, &error);
    out.set_content(content);
    if (error) out.mutable_info()->set_error_code(error);

    // Looked up by the call name alone, while counts_ and state_ use "SERVICE.CALL". One entry
    // therefore covers that call in every service.
    Behaviour b = behaviours_.count(in.name().call_name()) ? behaviours_[in.name().call_name()] : Behaviour();
    if (b.mode == "never") return;
    if (b.mode == "error") {
      out.clear_content();
      out.mutable_info()->set_error_code(static_cast<std::uint64_t>(b.arg));
      out.mutable_info()->set_error_addition("refused by the agent");
    }
    // Each of these bytes has the varint continuation bit set, so the content ends in the middle
    // of its first field tag.
    if (b.mode == "garbage") out.set_content(std::string("\xff\xff\xff", 3));
    if (b.mode == "unknown_id") {
      message_capsule stray = out;
      // Request 7 first gets a reply with id 100007 and then its real one.
      stray.set_uniq_id(in.uniq_id() + 100000);
      Send(fd, Frame(stray));
    }
    if (b.mode == "late") {
      // The reply is built now and only sent later; other requests are handled in the meantime.
      delayed_.push_back({Clock::now() + std::chrono::milliseconds(b.arg), fd, Frame(out)});
      return;
    }
    Send(fd, Frame(out));
    if (b.mode == "twice") Send(fd, Frame(out));
  }

  // The answer of a call from the agent's state.
  void Serve(const message_capsule& in, std::string* content, std::uint64_t* error) {
    const std::string& service = in.name().service_name();
    const std::string& call = in.name().call_name();
    const google::protobuf::ServiceDescriptor* sd = ServiceByName(service);
    const google::protobuf::MethodDescriptor* md = sd ? sd->FindMethodByName(call) : nullptr;
    if (!md) {
      *error = 1000;
      return;
    }
    const google::protobuf::Message* in_proto =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(md->input_type());
    std::unique_ptr<google::protobuf::Message> request(in_proto->New());
    // The content must parse as the input type of the call before any state is changed.
    if (!request->ParseFromString(in.content())) {
      *error = 71;
      return;
    }
    const google::protobuf::Message* out_proto =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(md->output_type());
    std::unique_ptr<google::protobuf::Message> response(out_proto->New());
    if (service == "cnx_settings_calls" && (call == "set_settings2" || call == "set_settings")) {
      // Replaces the stored settings as a whole. Both sides must be of the same message type, as
      // protobuf requires for a copy through the base class.
      settings_.CopyFrom(*request);
    } else if (service == "cnx_settings_calls" && (call == "get_settings2" || call == "get_settings_defaults")) {
      response->CopyFrom(settings_);
    } else if (service == "cnx_callback_control" && call == "add_groups") {
      // Merged, not replaced, so the groups of successive calls add up.
      groups_.MergeFrom(*request);
    } else if (call == "get_hq_work_mode") {
      auto* r = response->GetReflection();
      r->SetString(response.get(), response->GetDescriptor()->FindFieldByName("mod_string"), mode_);
    }
    // Answers the tests set ("state CALL TEXT") win.
    auto st = state_.find(service + "." + call);
    if (st != state_.end()) {
      // Cleared first, so the set text is the whole answer and not an addition to the one built
      // above.
      response->Clear();
      google::protobuf::TextFormat::ParseFromString(st->second, response.get());
    }
    *content = response->SerializeAsString();
  }

  void RunDelayed() {
    auto now = Clock::now();
    while (!delayed_.empty() && delayed_.front().when <= now) {
      // Copied before the erase, which destroys the element.
      Delayed d = delayed_.front();
      delayed_.erase(delayed_.begin());
      Send(d.fd, d.frame);
    }
  }

  void ReadControl(int fd) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      controls_.erase(fd);
      return;
    }
    // Keeps an unfinished line between reads. With "ping\ncount" in one read, ping is answered now
    // and "count" waits for its newline.
    std::string& acc = controls_[fd];
    acc.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = acc.find('\n')) != std::string::npos) {
      std::string cmd = acc.substr(0, nl);
      acc.erase(0, nl + 1);
      std::string reply = Command(cmd) + "\n";
      vxl::PipeSendAll(fd, reply.data(), reply.size());
    }
  }

  // Splits off the first word and keeps the rest with its inner spaces: "answer foo late 50" gives
  // the verb "answer" and the rest "foo late 50".
  std::string Command(const std::string& cmd) {
    std::istringstream s(cmd);
    std::string verb;
    s >> verb;
    std::string rest;
    std::getline(s >> std::ws, rest);
    if (verb == "mode") {
      mode_ = rest == "-" ? std::string() : rest;
      return "ok";
    }
    if (verb == "state") {  // state SERVICE.CALL TEXT
      std::istringstream r(rest);
      std::string key, text;
      r >> key;
      std::getline(r >> std::ws, text);
      // The text is stored unparsed and read only when the call is served. A second command for
      // the same key replaces the first.
      state_[key] = text;
      return "ok";
    }
    if (verb == "answer") {  // answer CALL MODE [ARG]
      std::istringstream r(rest);
      Behaviour b;
      std::string call;
      // A missing word leaves the default in place, so "answer foo" alone sets foo back to normal.
      r >> call >> b.mode >> b.arg;
      behaviours_[call] = b;
      return "ok";
    }
    if (verb == "push") {
      std::istringstream r(rest);
      std::string what, arg;
      r >> what;
      std::getline(r >> std::ws, arg);
      // The argument is parsed inside the loop, so with no greeted client nothing is checked and
      // the answer is "ok".
      for (auto& c : Greeted()) {
        if (what == "settings_changed") {
          cnx9_settings::settings_list l;
          if (!google::protobuf::TextFormat::ParseFromString(arg, &l)) return "err settings text";
          Callback(c, "cnx_settings_events", "settings_changed", l);
        } else if (what == "settings_reset") {
          Callback(c, "cnx_settings_events", "settings_reset", cnx9_rpc_lowlevel::null_message());
        } else if (what == "error") {
          cnx9_errors::error_message e;
          e.set_code(1011);
          if (arg == "fatal") e.set_fatal(true);
          Callback(c, "cnx_protocol_callbacks", "error", e);
        } else if (what == "new_user") {
          Callback(c, "cnx_protocol_callbacks", "new_user", cnx9_callbacks::new_user_info());
        } else if (what == "connected") {
          Callback(c, "cnx_protocol_callbacks", "connected", cnx9_callbacks::connection_info());
        } else {
          // Any other word is taken as a service name, with an empty message and "call" as the
          // default call name.
          Callback(c, what, arg.empty() ? "call" : arg, cnx9_rpc_lowlevel::null_message());
        }
      }
      return "ok";
    }
    if (verb == "raw") {  // raw HEX: bytes as they are
      std::string bytes = Unhex(rest);
      // No length prefix is added, so a test can send broken or partial frames.
      for (auto& c : Greeted()) Send(c, bytes);
      return "ok";
    }
    if (verb == "refuse") {
      // Connections already open are not touched.
      refuse_ = rest == "on";
      return "ok";
    }
    if (verb == "confirm") {
      confirm_ = rest != "off";
      return "ok";
    }
    if (verb == "close") {
      // The descriptors are collected first, because DropClient erases from the map being walked.
      std::vector<int> fds;
      for (auto& c : clients_) fds.push_back(c.first);
      for (int fd : fds) DropClient(fd);
      return "ok";
    }
    if (verb == "settings") return "ok " + OneLine(settings_);
    if (verb == "groups") return "ok " + OneLine(groups_);
    // A key that was never received counts as 0.
    if (verb == "count") return "ok " + std::to_string(counts_[rest]);
    if (verb == "clients") return "ok " + std::to_string(Greeted().size());
    // Counts every greeting since the start and does not fall when clients leave, unlike
    // "clients".
    if (verb == "connections") return "ok " + std::to_string(connections_);
    if (verb == "ping") return "ok";
    return "err unknown command";
  }

  // Returns a copy of the descriptors, so callers can send in a loop although a failed send erases
  // from clients_.
  std::vector<int> Greeted() {
    std::vector<int> out;
    for (auto& c : clients_)
      if (c.second.greeted) out.push_back(c.first);
    return out;
  }

  std::string control_path_, journal_path_, pipe_;
  int listen_fd_ = -1, control_fd_ = -1;
  std::map<int, Client> clients_;
  std::map<int, std::string> controls_;
  std::vector<Delayed> delayed_;
  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, std::string> state_;
  std::map<std::string, int> counts_;
  std::string mode_ = "hq";
  cnx9_settings::settings_list settings_;
  cnx9_callbacks::callback_group groups_;
  bool refuse_ = false, confirm_ = true;
  std::uint64_t next_id_ = 1;
  int connections_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string control, journal, pipe = PipeName();
  // Options come in pairs of name and value. Unknown pairs are skipped, and so is a last name
  // without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--control") control = argv[i + 1];
    else if (a == "--journal") journal = argv[i + 1];
    else if (a == "--pipe") pipe = argv[i + 1];
  }
  if (control.empty()) {
    std::fprintf(stderr, "usage: mgmt-agent --control SOCKET [--journal FILE] [--pipe NAME]\n");
    return 2;
  }
  return Agent(control, journal, pipe).Run();
}
