// The loopback mode's WebSockets over a real socket: taken or refused by the handler (and by
// Host), messages in order both ways, the server's close, and a binary or oversized message
// closing the socket.
#include <Wt/WResource.h>
#include <Wt/WServer.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Keeps one server and the one socket it took last. Handler and socket callbacks may run on the
// server's threads while the test thread waits, so socket_, got_ and closed_ are read and written
// under mutex_. got_ collects across all sockets of the server and is not cleared between them.
class LoopbackServer {
 public:
  LoopbackServer() {
    const char* argv[] = {"loopback_test", "--https-port", "0"};
    // Port 0 lets the system choose a free port, so port() has a meaning only after start().
    server_.setServerConfiguration(3, const_cast<char**>(argv));
    server_.setLoopbackHandler([](const Wt::Http::Request& in, Wt::Http::Response& out) {
      out.setMimeType("text/plain");
      out.out() << "plain " << in.path();
    });
    server_.setLoopbackSocketHandler([this](const Wt::Http::Request& in,
                                            std::shared_ptr<Wt::WServer::LoopbackSocket> ws,
                                            Wt::WServer::LoopbackSocketEvents& events) {
      // Returning false refuses the upgrade; the peer then sees 403.
      if (in.path() != "/ws") return false;
      std::lock_guard<std::mutex> lock(mutex_);
      socket_ = ws;
      // A new socket starts as not closed. Without this a second WaitClosed() on the same server
      // would return at once on the first socket's close.
      closed_ = false;
      events.message = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The text is recorded before it is answered, so "bye" is in got_ as well although it gets
        // no echo.
        got_.push_back(text);
        if (text == "bye") socket_->close();
        else socket_->send("echo " + text);
      };
      events.closed = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        cv_.notify_all();
      };
      // The greeting is queued before the handler returns true, and the peer reads it as its first
      // message after the handshake.
      ws->send("hello");
      return true;
    });
    server_.start();
  }
  ~LoopbackServer() {
    {
      // The lock ends with this block, before stop(): the closed callback takes the same mutex and
      // must be able to finish.
      std::lock_guard<std::mutex> lock(mutex_);
      socket_.reset();
    }
    server_.stop();
  }
  int port() { return server_.httpPort(); }
  // False means that no close came within 30 seconds.
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return closed_; });
  }
  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  Wt::WServer server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Wt::WServer::LoopbackSocket> socket_;
  std::vector<std::string> got_;
  bool closed_ = false;
};

struct Peer {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  // The upgrade's answer status: 101 when taken (the socket is then open), else what the
  // server answered the plain request.
  int Open(int port, const std::string& host, const std::string& path) {
    tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws.next_layer().connect(at);
    beast::error_code ec;
    ws.handshake(host, path, ec);
    // A failed handshake leaves only an error code here, so the same upgrade is sent again as a
    // plain GET over a second connection, to read the status from its answer.
    if (!ec) return 101;
    tcp::socket raw(io);
    raw.connect(at);
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, path, 11};
    req.set(beast::http::field::host, host);
    req.set(beast::http::field::connection, "Upgrade");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::sec_websocket_version, "13");
    req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    beast::http::write(raw, req, ec);
    beast::flat_buffer b;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(raw, b, res, ec);
    // -1 is no HTTP status, so a failed read can't match an expected one.
    return ec ? -1 : static_cast<int>(res.result_int());
  }
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer b;
    ws.read(b, ec);
    return beast::buffers_to_string(b.data());
  }
};

}  // namespace

TEST(LoopbackSockets, TakenOrRefused) {
  LoopbackServer server;
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* host;
    const char* path;
    int status;
  } cases[] = {{"", "/ws", 101}, {"", "/other", 403}, {"evil.example", "/ws", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    Peer p;
    // An empty host stands for the server's own address. A foreign name still gets the right port,
    // so that the name alone makes the difference.
    std::string h = *c.host ? std::string(c.host) + ":" + std::to_string(server.port()) : host;
    EXPECT_EQ(p.Open(server.port(), h, c.path), c.status);
  }
}

TEST(LoopbackSockets, MessagesBothWaysAndTheServersClose) {
  LoopbackServer server;
  Peer p;
  ASSERT_EQ(p.Open(server.port(), "127.0.0.1:" + std::to_string(server.port()), "/ws"), 101);
  beast::error_code ec;
  EXPECT_EQ(p.Read(ec), "hello");
  // The temporary string lives until the blocking write returns, so the buffer stays valid.
  for (const char* m : {"one", "two"}) p.ws.write(boost::asio::buffer(std::string(m)));
  EXPECT_EQ(p.Read(ec), "echo one");
  EXPECT_EQ(p.Read(ec), "echo two");
  p.ws.write(boost::asio::buffer(std::string("bye")));
  // "bye" gets no echo, so this read ends with the server's close.
  p.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_TRUE(server.WaitClosed());
  EXPECT_EQ(server.Got(), (std::vector<std::string>{"one", "two", "bye"}));
}

TEST(LoopbackSockets, BinaryOrOversizedMessagesClose) {
  LoopbackServer server;
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "oversized");
    Peer p;
    ASSERT_EQ(p.Open(server.port(), "127.0.0.1:" + std::to_string(server.port()), "/ws"), 101);
    beast::error_code ec;
    EXPECT_EQ(p.Read(ec), "hello");
    p.ws.binary(binary);
    // One byte over 1 MiB for the oversized case; 16 bytes for the binary one, so that only its
    // type can be the reason for the close.
    std::string body(binary ? 16 : 1024 * 1024 + 1, 'x');
    p.ws.write(boost::asio::buffer(body), ec);
    p.Read(ec);
    EXPECT_TRUE(ec) << "the socket stays open";
    EXPECT_TRUE(server.WaitClosed());
  }
  // Neither message reached the handler: each socket was closed without the text being passed on.
  EXPECT_TRUE(server.Got().empty());
}
