// The UI layer's server against a bare Beast WebSocket server and nginx (see README.md).
#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <Wt/WWidget.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "wttest/client.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The page served at /bench: a text showing a count and a button that raises it. The entry point
// in serveWt makes a new instance on each call, so every count starts at 0 and a client can
// predict the text from the number of its own clicks.
class Bench : public Wt::WApplication {
 public:
  explicit Bench(const Wt::WEnvironment& env) : WApplication(env) {
    auto* t = new Wt::WText("0", Wt::PlainText, root());
    auto* b = new Wt::WPushButton("Click", root());
    // The count goes up before the text is set, so the first click shows "1" and the k-th shows k.
    // clickOnce relies on this numbering.
    b->clicked().connect(this, [this, t]() { t->setText(std::to_string(++n_)); });
  }

 private:
  int n_ = 0;
};

// Writes under a temporary name and then renames. The stream is a temporary, so it is flushed and
// closed before the rename, and the parent polling in Child::start finds either no file or the
// whole number, never its first digits.
void writePort(const std::string& file, int port) {
  std::ofstream(file + ".tmp") << port;
  std::rename((file + ".tmp").c_str(), file.c_str());
}

// Blocks until read reports end of input or an error, and throws away whatever arrives. A server
// therefore keeps running while the write end of its stdin pipe is held open.
void waitForStdinEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// Body of the "serve-wt" child process. The session limits in the configuration are set far above
// the default 200 sessions because all clients come from one address, and the idle timeout of 3600
// outlasts the measurements.
int serveWt(const std::string& cert, const std::string& dir, const std::string& portFile) {
  std::string cfg = dir + "/wt_config.xml";
  testkit::WriteFile(cfg, "<wt-config><threads>4</threads><session-limit>100000</session-limit>"
                          "<idle-timeout>3600</idle-timeout><prelogin-timeout>3600</prelogin-timeout>"
                          "<prelogin-sessions-per-address>100000</prelogin-sessions-per-address></wt-config>");
  // The first entry stands where a program name would be. Port 0 lets the system choose, and one
  // file is passed as both certificate and private key, so it has to hold both.
  std::vector<std::string> args = {"", "--config", cfg, "--docroot", dir, "--https-address", "127.0.0.1",
                                   "--https-port", "0", "--ssl-certificate", cert, "--ssl-private-key", cert};
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must not be changed or go out of scope
  // while argv is in use.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  Wt::WServer server;
  server.setServerConfiguration(static_cast<int>(argv.size()), argv.data());
  server.addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) { return new Bench(env); }, "/bench");
  server.start();
  // Has to follow start(): the port was requested as 0, so the real number is known only once the
  // server listens. The parent takes the file's appearance as the sign that it may connect.
  writePort(portFile, server.httpPort());
  waitForStdinEnd();
  server.stop();
  return 0;
}

// The bare server: TLS, WebSocket accept, every message echoed; 4 threads like the layer's.
class Echo : public std::enable_shared_from_this<Echo> {
 public:
  Echo(tcp::socket s, ssl::context& ctx) : ws_(std::move(s), ctx) {}
  // Runs the TLS handshake, then the WebSocket accept, then the read loop. The object must already
  // be owned by a shared_ptr. Each pending handler holds self, so the connection lives as long as
  // an operation is outstanding, and on an error the handler returns, the last reference goes and
  // the socket closes.
  void start() {
    auto self = shared_from_this();
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;
      self->ws_.async_accept([self](beast::error_code ec2) {
        if (!ec2) self->read();
      });
    });
  }

 private:
  // One turn of the echo loop: read a message, write it back, clear the buffer, read again. There
  // is never more than one operation in flight, which is why a single buffer is enough.
  void read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      self->ws_.text(true);
      self->ws_.async_write(self->buf_.data(), [self](beast::error_code ec2, size_t) {
        // Done only after the write has finished, because the write sends straight from this
        // buffer. Without it the next read would append, and the second echo would carry both
        // messages.
        self->buf_.consume(self->buf_.size());
        if (!ec2) self->read();
      });
    });
  }
  websocket::stream<beast::ssl_stream<tcp::socket>> ws_;
  beast::flat_buffer buf_;
};

// Body of the "serve-bare" child process. The acceptor binds to port 0 and the chosen port is read
// back from local_endpoint for the port file.
int serveBare(const std::string& cert, const std::string& portFile) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert);
  ctx.use_private_key_file(cert, ssl::context::pem);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Starts one accept, whose handler calls this function again for the next connection, also after
  // a failed accept. The handlers use local variables by reference, which holds because the pool
  // is joined before this function returns.
  std::function<void()> accept = [&]() {
    // Each accepted socket gets a strand of its own, so handlers of one connection do not run at
    // the same time although four threads run the io_context.
    acc.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Echo>(std::move(s), ctx)->start();
      accept();
    });
  };
  // The first accept is queued before the threads start; with no work pending, io.run() would
  // return at once and the pool would end.
  accept();
  writePort(portFile, acc.local_endpoint().port());
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&]() { io.run(); });
  waitForStdinEnd();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// Resident memory of a process in kB. From "VmRSS:    5120 kB" the label is cut off, stol skips
// the blanks and stops at the unit, giving 5120. The result is 0 if the file can't be read or has
// no such line.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return 0;
}

// A server process started from this same binary. It owns the process id and the write end of the
// child's stdin pipe; -1 marks either as absent.
struct Child {
  pid_t pid = -1;
  int stdinFd = -1;
  int port = 0;
  bool start(const std::vector<std::string>& args, const std::string& portFile) {
    int p[2];
    if (::pipe(p) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[0], 0);
      ::close(p[1]);
      // execv needs a null pointer after the last argument. The strings stay owned by args, which
      // lives until the process image is replaced.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // Reached only when execv failed. _exit leaves out the exit handlers and stdio flushing that
      // the child copied from the parent.
      _exit(127);
    }
    ::close(p[0]);
    stdinFd = p[1];
    // Polls until the file holds a positive number, which also fills in port. A child that never
    // gets as far as writing its port makes start return false.
    bool ok = testkit::WaitFor([&]() {
      std::ifstream in(portFile);
      return static_cast<bool>(in >> port) && port > 0;
    });
    return ok;
  }
  // Closes the pipe, then polls up to 100 times at 50 ms, about 5 seconds, before killing the
  // process. Both fields go back to -1, so the destructor does nothing after an explicit stop.
  void stop() {
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
    if (pid > 0) {
      int st;
      for (int i = 0; i < 100 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // If the loop already collected the child, this call returns -1 rather than 0 and the kill
      // is skipped, so no signal goes to a process id that is no longer ours.
      if (::waitpid(pid, &st, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
      }
    }
    pid = -1;
  }
  ~Child() { stop(); }
};

using BareWs = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Connects layer by layer: TCP, TLS, then the WebSocket upgrade. The calls are synchronous, so
// nobody has to run io, and they throw on failure. Both io and ctx must outlive the returned
// stream.
std::unique_ptr<BareWs> bareConnect(asio::io_context& io, ssl::context& ctx, int port) {
  auto ws = std::make_unique<BareWs>(io, ctx);
  beast::get_lowest_layer(*ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws->next_layer().handshake(ssl::stream_base::client);
  ws->handshake("127.0.0.1:" + std::to_string(port), "/");
  return ws;
}

// Percentile by nearest rank, on a copy because it sorts. For 2000 values and p = 0.99 the index
// is 1979.01 + 0.5, cut to 1979. An empty input gives 0, and min keeps the index inside the
// vector.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One click and the wait for its update; the text counts the clicks.
bool clickOnce(wttest::Client& c, const std::string& button, const std::string& text, int expect) {
  // The wait is for one exact number, so the caller must count from 1 on a fresh session and may
  // not skip a click.
  c.click(button);
  return c.waitFor([&]() { return c.textOf(text) == std::to_string(expect); }, std::chrono::seconds(30));
}

// Four threads connect, complete a handshake and close, over and over, until the time is up. Only
// completed handshakes are counted.
double handshakesPerSecond(int port, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&]() {
      asio::io_context io;
      ssl::context ctx(ssl::context::tls_client);
      ctx.set_verify_mode(ssl::verify_none);
      while (!stop) {
        try {
          // A new stream each time, with no TLS session carried over, so each round pays for a
          // full handshake.
          beast::ssl_stream<tcp::socket> s(io, ctx);
          s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
          s.handshake(ssl::stream_base::client);
          ++done;
          beast::error_code ec;
          // Closes the TCP socket directly, without a TLS shutdown exchange; the error_code
          // overload keeps a failed close from throwing.
          s.next_layer().close(ec);
        } catch (...) {
        }
      }
    });
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // The clock is read after the joins, so handshakes that finish after the stop flag are matched
  // by the time they took. 6000 handshakes in 3.0 s give 2000 per second.
  return done / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

// One binary plays all roles: with "serve-wt" or "serve-bare" it is a server, otherwise it starts
// those two as children and measures them. The server modes are tested first because the first
// argument is otherwise the number of sessions.
int main(int argc, char** argv) {
  std::string self = argv[0];
  if (argc >= 5 && std::string(argv[1]) == "serve-wt") return serveWt(argv[2], argv[3], argv[4]);
  if (argc >= 4 && std::string(argv[1]) == "serve-bare") return serveBare(argv[2], argv[3]);
  // Text that is not a number becomes 0 in atoi and is then raised to 1, so the divisions by n
  // further down never see zero.
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 3.0;
  ::signal(SIGPIPE, SIG_IGN);

  // Declared before the children, so it is destroyed after them and the directory outlives the
  // servers that use it.
  testkit::TempRoot root;
  std::string cert = wttest::makeCertificate(root.path());
  Child wt, bare;
  if (!wt.start({self, "serve-wt", cert, root.path(), root.path() + "/wt.port"}, root.path() + "/wt.port") ||
      !bare.start({self, "serve-bare", cert, root.path() + "/bare.port"}, root.path() + "/bare.port")) {
    std::cerr << "servers did not start\n";
    return 1;
  }
  std::printf("wt_bench: %d sessions\n", n);

  // Memory per idle session against a bare WebSocket connection.
  {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken before any client connects, so that the fixed size of each server is subtracted and
    // only the growth caused by sessions remains.
    long wt0 = rssKb(wt.pid), bare0 = rssKb(bare.pid);
    // Holds every session open until the second memory reading; the same goes for conns below.
    std::vector<std::unique_ptr<wttest::Client>> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(new wttest::Client());
      if (!clients.back()->open(wt.port, "/bench")) {
        std::cerr << "session " << i << " did not open\n";
        return 1;
      }
    }
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    std::vector<std::unique_ptr<BareWs>> conns;
    for (int i = 0; i < n; ++i) conns.push_back(bareConnect(io, ctx, bare.port));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Growth divided by sessions: 20000 KiB more with 200 sessions is 100 KiB each.
    double wtPer = double(rssKb(wt.pid) - wt0) / n, barePer = double(rssKb(bare.pid) - bare0) / n;
    std::printf("memory per idle session: %.1f KiB; bare WebSocket connection: %.1f KiB (ratio %.1f)\n", wtPer,
                barePer, barePer > 0 ? wtPer / barePer : 0.0);
  }

  // Event round trip against an echo.
  {
    const int rounds = 2000;
    wttest::Client c;
    if (!c.open(wt.port, "/bench")) return 1;
    // Looked up once, outside the timed loop, so the figures contain only the click and its
    // update.
    std::string button = c.find("button", "Click"), text = c.find("text");
    std::vector<double> wtMs, bareMs;
    for (int i = 1; i <= rounds; ++i) {
      auto t0 = Clock::now();
      if (!clickOnce(c, button, text, i)) return 1;
      wtMs.push_back(ms(Clock::now() - t0));
    }
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    auto ws = bareConnect(io, ctx, bare.port);
    std::string msg = "{\"t\":\"ev\",\"id\":\"w12\",\"s\":\"click\",\"v\":{\"x\":1,\"y\":2,\"b\":0}}";
    beast::flat_buffer buf;
    ws->text(true);
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      ws->write(asio::buffer(msg));
      ws->read(buf);
      // read appends to the buffer, so it is emptied after every round.
      buf.consume(buf.size());
      bareMs.push_back(ms(Clock::now() - t0));
    }
    std::printf("event round trip: p50 %.3f ms p99 %.3f ms; bare echo: p50 %.3f ms p99 %.3f ms\n", pct(wtMs, 0.5),
                pct(wtMs, 0.99), pct(bareMs, 0.5), pct(bareMs, 0.99));
  }

  // N sessions clicking at once.
  {
    const int clicks = 20;
    std::vector<std::unique_ptr<wttest::Client>> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back(new wttest::Client());
      if (!clients.back()->open(wt.port, "/bench")) return 1;
    }
    // One list per thread, all created before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> lat(n);
    std::atomic<int> failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i)
      ts.emplace_back([&, i]() {
        auto& c = *clients[i];
        std::string button = c.find("button", "Click"), text = c.find("text");
        for (int k = 1; k <= clicks; ++k) {
          auto s = Clock::now();
          // A session gives up at its first missed update, so failed counts sessions rather than
          // clicks. Latencies it recorded earlier stay in the result.
          if (!clickOnce(c, button, text, k)) {
            ++failed;
            return;
          }
          lat[i].push_back(ms(Clock::now() - s));
        }
      });
    for (auto& t : ts) t.join();
    double total = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::printf("%d sessions clicking: %.0f clicks/s, p50 %.2f ms p99 %.2f ms, %d failed\n", n,
                all.size() / total, pct(all, 0.5), pct(all, 0.99), failed.load());
  }

  // TLS handshakes against nginx with the same certificate.
  {
    int nginxPort = testkit::FreePort();
    std::string dir = root.path() + "/nginx";
    ::mkdir(dir.c_str(), 0700);
    testkit::WriteFile(dir + "/nginx.conf",
                       "daemon off; worker_processes 4; pid " + dir + "/nginx.pid; error_log " + dir +
                           "/error.log;\nevents { worker_connections 4096; }\n"
                           "http { access_log off; client_body_temp_path " + dir + "; proxy_temp_path " + dir +
                           "; fastcgi_temp_path " + dir + "; uwsgi_temp_path " + dir + "; scgi_temp_path " + dir +
                           ";\n server { listen 127.0.0.1:" + std::to_string(nginxPort) +
                           " ssl; ssl_certificate " + cert + "; ssl_certificate_key " + cert +
                           "; ssl_protocols TLSv1.2 TLSv1.3; location / { return 200 \"ok\"; } } }\n");
    testkit::Process nginx;
    testkit::ProcessOptions o;
    // The prefix, error log and configuration all point into the temporary directory. With "daemon
    // off" in the configuration nginx stays in the foreground, as the process that was started.
    o.args = {"-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
    o.output = dir + "/out.txt";
    // Measured before nginx is started, so the two servers do not compete for the processor. It
    // also leaves a figure to print when nginx can't be started.
    double wtRate = handshakesPerSecond(wt.port, seconds);
    if (!nginx.Start("/usr/sbin/nginx", o) ||
        !testkit::WaitFor([&]() { return testkit::PortOpen(nginxPort); }, std::chrono::seconds(5))) {
      std::printf("TLS handshakes: %.0f/s; nginx did not start (%s)\n", wtRate, nginx.Output().c_str());
    } else {
      double ngRate = handshakesPerSecond(nginxPort, seconds);
      std::printf("TLS handshakes: %.0f/s; nginx: %.0f/s (ratio %.2f)\n", wtRate, ngRate,
                  ngRate > 0 ? wtRate / ngRate : 0.0);
      nginx.Stop(std::chrono::seconds(5));
    }
  }
  wt.stop();
  bare.stop();
  return 0;
}
