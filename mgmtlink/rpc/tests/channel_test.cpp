// The RPC channel against a peer on a real pipe that frames with protobuf's
// own varint code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "channel_test.pb.h"
#include "cnx9-callbacks.pb.h"
#include "cnx9-errors.pb.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "mgmtlink/rpc/channel.h"
#include "mgmtlink/rpc/clients.h"
#include "pipe/pipe.h"
#include "testkit/testkit.h"

namespace {

using cnx9_proto_ns::protocol::errors::protocol_error_exception;
using cnx9_rpc_lowlevel::message_capsule;
using cnx9_rpc_lowlevel::message_info;
using Clock = std::chrono::steady_clock;

const char kPipe[] = "\\pipe\\channel-test";

std::string Frame(const std::string& payload) {
  std::string out;
  std::uint8_t buf[8];
  std::uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(
      static_cast<std::uint32_t>(payload.size()), buf);
  out.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(end - buf));
  return out + payload;
}

// The other end: accepts one client, checks its greeting and hands every capsule to a handler.
class Peer {
 public:
  using Handler = std::function<void(const message_capsule&)>;
  Peer() {
    std::error_code ec;
    listen_ = vxl::PipeListen(kPipe, &ec);
  }
  ~Peer() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
  }
  void Start(Handler h, bool read = true) {
    handler_ = std::move(h);
    thread_ = std::thread([this, read] { Run(read); });
  }
  void Send(const message_capsule& c) { SendRaw(Frame(c.SerializeAsString())); }
  void SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> g(write_);
    vxl::PipeSendAll(fd_, bytes.data(), bytes.size());
  }
  void Close() { ::shutdown(fd_, SHUT_RDWR); }
  static message_capsule Answer(const message_capsule& call, const google::protobuf::Message& m) {
    message_capsule a;
    a.mutable_name()->CopyFrom(call.name());
    a.set_uniq_id(call.uniq_id());
    a.set_content(m.SerializeAsString());
    return a;
  }
  std::atomic<bool> greeted{false};

 private:
  void Run(bool read) {
    std::uint32_t uid;
    std::error_code ec;
    int fd = vxl::PipeAccept(listen_, &uid, &ec);
    if (fd < 0) return;
    fd_ = fd;
    char g = 1;
    greeted = ::recv(fd_, &g, 1, MSG_WAITALL) == 1 && g == 0;
    if (!read) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    std::string in;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        google::protobuf::io::CodedInputStream s(reinterpret_cast<const std::uint8_t*>(in.data()),
                                                 static_cast<int>(in.size()));
        std::uint32_t len;
        if (!s.ReadVarint32(&len)) break;
        size_t pre = static_cast<size_t>(s.CurrentPosition());
        if (in.size() < pre + len) break;
        message_capsule c;
        c.ParseFromArray(in.data() + pre, static_cast<int>(len));
        in.erase(0, pre + len);
        handler_(c);
      }
    }
  }
  int listen_ = -1;
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex write_;
  Handler handler_;
};

class EchoService : public mgmtlink_test::echo {
 public:
  void say(google::protobuf::RpcController* c, const mgmtlink_test::ping* req, mgmtlink_test::ping* res,
           google::protobuf::Closure* done) override {
    ++calls;
    if (req->text() == "fail") c->SetFailed("no");
    res->set_text("echo " + req->text());
    done->Run();
  }
  std::atomic<int> calls{0};
};

class ErrorSink : public cnx9_callbacks::cnx_protocol_callbacks {
 public:
  void error(google::protobuf::RpcController*, const cnx9_errors::error_message* req,
             cnx9_rpc_lowlevel::null_message*, google::protobuf::Closure* done) override {
    std::lock_guard<std::mutex> g(m);
    last = *req;
    ++count;
    cv.notify_all();
    done->Run();
  }
  std::mutex m;
  std::condition_variable cv;
  cnx9_errors::error_message last;
  int count = 0;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { pool.start(3); }
  void TearDown() override {
    std::vector<std::thread> t;
    {
      std::lock_guard<std::mutex> g(later_lock);
      t.swap(later);
    }
    for (auto& th : t) th.join();
    client.reset();
    pool.stop();
  }
  void Open(Peer::Handler h, bool read = true, std::uint64_t fallback = 5000) {
    peer.Start(std::move(h), read);
    client = std::make_unique<cnx9_proto_ns::cnx9_common_client>(pool, fallback);
    client->ensure_service_registry();
    client->register_service(echo, false);
    client->register_service(errors, false);
    client->open_connection(kPipe);
  }
  // Calls a method of the test schema; the code of the failure or 0.
  std::uint64_t Call(const char* service, const char* method, const std::string& text,
                     mgmtlink_test::ping* out) {
    const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        std::string("mgmtlink_test.") + service);
    mgmtlink_test::ping req;
    req.set_text(text);
    cnx9_proto_ns::rpc::controller ctrl;
    try {
      client->get_channel()->CallMethod(s->FindMethodByName(method), &ctrl, &req, out, nullptr);
      return 0;
    } catch (const protocol_error_exception& e) {
      return e.code();
    }
  }

  testkit::TempRoot root;
  cnx9_proto_ns::threads::poll_impl pool;
  Peer peer;
  std::shared_ptr<EchoService> echo = std::make_shared<EchoService>();
  std::shared_ptr<ErrorSink> errors = std::make_shared<ErrorSink>();
  std::unique_ptr<cnx9_proto_ns::cnx9_common_client> client;
  std::vector<std::thread> later;  // answers sent after a while
  std::mutex later_lock;
  template <class F>
  void Later(F f) {
    std::lock_guard<std::mutex> g(later_lock);
    later.emplace_back(std::move(f));
  }
};

TEST_F(ChannelTest, IdsAnswersAndDontWait) {
  std::vector<std::uint64_t> ids;
  std::mutex m;
  Open([&](const message_capsule& c) {
    {
      std::lock_guard<std::mutex> g(m);
      ids.push_back(c.uniq_id());
    }
    if (c.has_info() && c.info().dont_wait()) return;
    mgmtlink_test::ping p;
    mgmtlink_test::ping in;
    in.ParseFromString(c.content());
    p.set_text("re " + in.text());
    peer.Send(Peer::Answer(c, p));
  });
  mgmtlink_test::ping out;
  EXPECT_EQ(0u, Call("timed", "quick", "a", &out));
  EXPECT_EQ("re a", out.text());
  out.set_text("untouched");
  auto t0 = Clock::now();
  EXPECT_EQ(0u, Call("timed", "fire", "b", &out));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ("untouched", out.text());
  EXPECT_EQ(0u, Call("untimed", "plain", "c", &out));
  EXPECT_EQ("re c", out.text());
  EXPECT_TRUE(peer.greeted);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ((std::vector<std::uint64_t>{0, 1, 2}), ids);
}

TEST_F(ChannelTest, TimeOutsFromTheSchema) {
  Open([&](const message_capsule& c) {
    if (c.name().call_name() == "unlimited") {
      Later([this, c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        peer.Send(Peer::Answer(c, mgmtlink_test::ping()));
      });
    }
  }, true, 400);
  mgmtlink_test::ping out;
  auto t0 = Clock::now();
  EXPECT_EQ(62u, Call("timed", "quick", "", &out));  // call_timeout 150 of the service
  auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  t0 = Clock::now();
  EXPECT_EQ(62u, Call("untimed", "plain", "", &out));  // the default, 400 ms here
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(390));
  EXPECT_EQ(0u, Call("timed", "unlimited", "", &out));  // 0: no limit
  EXPECT_EQ(150u, cnx9_proto_ns::async_rpc_channel::call_timeout(
                      mgmtlink_test::timed::descriptor()->FindMethodByName("quick"), 60000));
  EXPECT_EQ(0u, cnx9_proto_ns::async_rpc_channel::call_timeout(
                    mgmtlink_test::timed::descriptor()->FindMethodByName("unlimited"), 60000));
  EXPECT_EQ(60000u, cnx9_proto_ns::async_rpc_channel::call_timeout(
                        mgmtlink_test::untimed::descriptor()->FindMethodByName("plain"), 60000));
}

TEST_F(ChannelTest, LateRepeatedAndBadAnswers) {
  std::atomic<int> n{0};
  Open([&](const message_capsule& c) {
    int k = n++;
    mgmtlink_test::ping p;
    p.set_text("ok");
    message_capsule a = Peer::Answer(c, p);
    if (k == 0) {  // late: after the call's 150 ms
      Later([this, a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.Send(a);
      });
    } else if (k == 1) {  // twice, and one to an unknown id
      message_capsule stray = a;
      stray.set_uniq_id(999);
      peer.Send(stray);
      peer.Send(a);
      peer.Send(a);
    } else if (k == 2) {
      a.mutable_info()->set_error_code(4);
      a.mutable_info()->set_error_addition("denied");
      peer.Send(a);
    } else {
      a.set_content(std::string("\xff\xff", 2));
      peer.Send(a);
    }
  });
  mgmtlink_test::ping out;
  EXPECT_EQ(62u, Call("timed", "quick", "", &out));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(0u, Call("untimed", "plain", "", &out));
  EXPECT_EQ("ok", out.text());
  out.set_text("kept");
  EXPECT_EQ(4u, Call("untimed", "plain", "", &out));
  EXPECT_EQ(71u, Call("untimed", "plain", "", &out));
  EXPECT_EQ("kept", out.text());
}

TEST_F(ChannelTest, CallersGetTheirOwnAnswers) {
  std::mutex m;
  std::vector<message_capsule> held;
  Open([&](const message_capsule& c) {
    std::lock_guard<std::mutex> g(m);
    held.push_back(c);
    if (held.size() == 2) {  // answer in reverse order
      for (int i = 1; i >= 0; --i) {
        mgmtlink_test::ping in, p;
        in.ParseFromString(held[i].content());
        p.set_text(in.text());
        peer.Send(Peer::Answer(held[i], p));
      }
    }
  });
  mgmtlink_test::ping a, b;
  std::thread t([&] { EXPECT_EQ(0u, Call("untimed", "plain", "first", &a)); });
  std::thread u([&] { EXPECT_EQ(0u, Call("untimed", "plain", "second", &b)); });
  t.join();
  u.join();
  EXPECT_EQ("first", a.text());
  EXPECT_EQ("second", b.text());
}

TEST_F(ChannelTest, CallbacksRunOnServedServices) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<message_capsule> replies;
  Open([&](const message_capsule& c) {
    std::lock_guard<std::mutex> g(m);
    replies.push_back(c);
    cv.notify_all();
  });
  auto callback = [&](std::uint64_t id, const std::string& service, const std::string& text, bool dont_wait) {
    message_capsule c;
    c.mutable_name()->set_service_name(service);
    c.mutable_name()->set_call_name("say");
    c.set_uniq_id(id);
    c.mutable_info()->set_mess_type(message_info::TYPE_CALLBACK);
    if (dont_wait) c.mutable_info()->set_dont_wait(true);
    mgmtlink_test::ping p;
    p.set_text(text);
    c.set_content(text == "garbage" ? std::string("\xff", 1) : p.SerializeAsString());
    peer.Send(c);
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.greeted.load(); }));
  callback(7, "echo", "hi", false);
  callback(8, "echo", "quiet", true);   // runs, no reply
  callback(9, "nobody", "x", false);    // unknown service: nothing
  callback(10, "echo", "garbage", false);  // does not parse: not run
  callback(11, "echo", "fail", false);  // failed: empty content
  peer.SendRaw(Frame(""));              // an empty frame
  message_capsule internal;
  internal.mutable_info()->set_mess_type(message_info::TYPE_INTERNAL);
  peer.Send(internal);
  peer.SendRaw(Frame("\xff\xff\xff"));  // no capsule
  std::unique_lock<std::mutex> g(m);
  ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return replies.size() >= 2; }));
  g.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g.lock();
  ASSERT_EQ(2u, replies.size());
  EXPECT_EQ(7u, replies[0].uniq_id());
  EXPECT_EQ(message_info::TYPE_CALLBACK, replies[0].info().mess_type());
  mgmtlink_test::ping p;
  ASSERT_TRUE(p.ParseFromString(replies[0].content()));
  EXPECT_EQ("echo hi", p.text());
  EXPECT_EQ(11u, replies[1].uniq_id());
  EXPECT_TRUE(replies[1].content().empty());
  EXPECT_EQ(3, echo->calls.load());
}

TEST_F(ChannelTest, AClosedPipeReachesTheErrorCallback) {
  Open([&](const message_capsule&) {});
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.greeted.load(); }));
  peer.Close();
  std::unique_lock<std::mutex> g(errors->m);
  ASSERT_TRUE(errors->cv.wait_for(g, std::chrono::seconds(30), [&] { return errors->count == 1; }));
  EXPECT_TRUE(errors->last.fatal());
  EXPECT_EQ(1011u, errors->last.code());
}

TEST_F(ChannelTest, HostileFramesEndTheConnection) {
  Open([&](const message_capsule&) {});
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.greeted.load(); }));
  peer.SendRaw(std::string("\x81\x80\x40", 3));
  std::unique_lock<std::mutex> g(errors->m);
  ASSERT_TRUE(errors->cv.wait_for(g, std::chrono::seconds(30), [&] { return errors->count == 1; }));
  EXPECT_TRUE(errors->last.fatal());
  EXPECT_EQ(1011u, errors->last.code());
  EXPECT_EQ(90u, errors->last.system_code());
}

TEST_F(ChannelTest, APipeThatTakesNothingFailsTheWrite) {
  Open(nullptr, /*read=*/false);
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.greeted.load(); }));
  mgmtlink_test::ping out;
  std::string big(1 << 20, 'x');
  std::uint64_t code = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < 8 && code == 0; ++i) code = Call("timed", "quick", big, &out);
  // Either the call timed out waiting for an answer, or the write itself found
  // no room for the call's 150 ms.
  EXPECT_TRUE(code == 1011 || code == 62) << code;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // A full pipe: the write cannot finish.
  for (int i = 0; i < 8 && code != 1011; ++i) code = Call("timed", "quick", big, &out);
  EXPECT_EQ(1011u, code);
}

TEST_F(ChannelTest, FramesWrittenByProtobufsPythonLibrary) {
  Open([&](const message_capsule& c) {
    std::string cmd = "PYTHONPATH=" VXL_MGMTPROTO_PY " /usr/bin/python3 " VXL_RPC_TESTS "/frames.py " +
                      std::to_string(c.uniq_id());
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    std::string hex;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p.get())) hex += buf;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    peer.SendRaw(bytes);
  }, true, 20000);  // the answer waits for a Python start
  std::unique_ptr<cnx9_proto_ns::cnx9_client_interfaces::IProtoClient> proto(
      cnx9_proto_ns::cnx9_client_interfaces::create_proto_client(client->get_channel().get(), false));
  EXPECT_EQ(77u, proto->get_local_time());
}

TEST_F(ChannelTest, NoPipeIsAnError) {
  client = std::make_unique<cnx9_proto_ns::cnx9_common_client>(pool, 400);
  try {
    client->open_connection("\\pipe\\nobody-here");
    FAIL();
  } catch (const protocol_error_exception& e) {
    EXPECT_EQ(1011u, e.code());
    EXPECT_STREQ("System error; (Unable to open pipe.)", e.what());
  }
  EXPECT_FALSE(client->get_channel());
}

}  // namespace
