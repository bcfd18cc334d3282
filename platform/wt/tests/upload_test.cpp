// Uploads and fixed-path resources: the multipart reader on its own, then files sent to
// the gallery's upload widget over real TLS.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <Wt/WApplication.h>
#include <Wt/WFileUpload.h>
#include <Wt/WResource.h>
#include <Wt/WServer.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../src/multipart.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace Wt;
using wttest::Client;

#include "gallery.h"

namespace {

using Wt::detail::MultipartReader;

struct Parsed {
  bool ok = false;
  std::string error;
  std::vector<std::string> parts;  // "name|file|type|data"
};

Parsed parse(const std::string& body, const std::string& boundary, size_t step,
             MultipartReader::Limits limits = MultipartReader::Limits()) {
  Parsed out;
  MultipartReader r(boundary, limits);
  std::string cur;
  r.onPart = [&](const MultipartReader::Part& p) {
    cur = p.name + "|" + (p.isFile ? p.fileName : "-") + "|" + p.contentType + "|";
    return true;
  };
  r.onData = [&](const char* d, size_t n) {
    cur.append(d, n);
    return true;
  };
  r.onPartEnd = [&]() {
    out.parts.push_back(cur);
    return true;
  };
  bool fed = true;
  for (size_t i = 0; i < body.size() && fed; i += step) fed = r.feed(body.data() + i, std::min(step, body.size() - i));
  out.ok = fed && r.finish();
  out.error = r.error();
  return out;
}

const std::string kFile =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"data\"; filename=\"a \\\"b\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "line one\r\n--XyQ near miss\r\n-XyZ\r\n--Xy"
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=field\r\n\r\n"
    "value"
    "\r\n--XyZ--\r\nepilogue";

}  // namespace

TEST(Multipart, PartsAreTheSameForAnySplitOfTheBody) {
  for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(100000)}) {
    Parsed p = parse("preamble\r\n" + kFile, "XyZ", step);
    ASSERT_TRUE(p.ok) << step << " " << p.error;
    ASSERT_EQ(p.parts.size(), 2u) << step;
    EXPECT_EQ(p.parts[0], "data|a \"b\".txt|text/plain|line one\r\n--XyQ near miss\r\n-XyZ\r\n--Xy") << step;
    EXPECT_EQ(p.parts[1], "field|-||value") << step;
  }
}

TEST(Multipart, MalformedBodiesAndLimits) {
  MultipartReader::Limits small;
  small.maxHeaderBytes = 64;
  small.maxParts = 1;
  struct Case {
    std::string body;
    MultipartReader::Limits limits;
    std::string error;
  } cases[] = {
      {"--b\r\nContent-Disposition: form-data; name=x\r\n\r\nabc", {}, "body ended before the closing delimiter"},
      {"no delimiter at all", {}, "body ended before the closing delimiter"},
      {"--b\r\nX-Other: 1\r\n\r\nabc\r\n--b--", {}, "part without Content-Disposition"},
      {"--b\r\nContent-Disposition: attachment\r\n\r\nabc\r\n--b--", {}, "part is not form-data"},
      {"--b\r\nno colon here\r\n\r\nabc\r\n--b--", {}, "malformed part header"},
      {"--bjunk\r\n", {}, "malformed delimiter line"},
      {"--b\r\nContent-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"\r\n\r\nx\r\n--b--", small,
       "part header too large"},
      {"--b\r\nContent-Disposition: form-data\r\n" + std::string(200, 'h'), small, "part header too large"},
      {"--b\r\nContent-Disposition: form-data\r\n\r\n1\r\n--b\r\nContent-Disposition: form-data\r\n\r\n2\r\n--b--", small,
       "too many parts"},
  };
  for (auto& c : cases) {
    for (size_t step : {size_t(1), size_t(1000)}) {
      Parsed p = parse(c.body, "b", step, c.limits);
      EXPECT_FALSE(p.ok) << c.body;
      EXPECT_EQ(p.error, c.error) << c.body;
    }
  }
  // Blanks after a delimiter, an empty body part, nothing but the closing delimiter.
  EXPECT_TRUE(parse("--b  \r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--b--", "b", 3).ok);
  EXPECT_TRUE(parse("--b--\r\n", "b", 1).ok);
}

TEST(Multipart, BoundaryOfTheContentType) {
  struct Case {
    std::string value, boundary;
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryAbC09", "----WebKitFormBoundaryAbC09"},
      {"Multipart/Form-Data;boundary=\"a b'()+_,-./:=?\"", "a b'()+_,-./:=?"},
      {"multipart/form-data; charset=utf-8; boundary=x; boundary=y", "x"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"ends in blank \"", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'a'), ""},
      {"multipart/form-data; boundary=a\x01" "b", ""},
      {"multipart/mixed; boundary=x", ""},
      {"text/plain", ""},
  };
  for (auto& c : cases) EXPECT_EQ(Wt::detail::multipartBoundary(c.value), c.boundary) << c.value;
}

namespace {

class Hello : public WResource {
 public:
  Hello() = default;
  ~Hello() override { beingDeleted(); }
  void handleRequest(const Http::Request& req, Http::Response& r) override {
    r.setMimeType("text/plain; charset=utf-8");
    const std::string* who = req.getParameter("who");
    r.out() << "hello " << (who ? *who : std::string("all")) << "\n";
  }
};

struct Uploads : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<WServer> server;
  std::unique_ptr<Hello> hello;
  int port = 0;
  std::string spool;

  void start(size_t maxUpload = 1 << 20) {
    std::string cert = wttest::makeCertificate(root.path());
    spool = root.path() + "/spool";
    std::string cfg = root.path() + "/wt_config.xml";
    testkit::WriteFile(cfg, "<wt-config><threads>2</threads><max-upload-size>" + std::to_string(maxUpload) +
                                "</max-upload-size><spool-folder>" + spool + "</spool-folder></wt-config>");
    ::mkdir((root.path() + "/docroot").c_str(), 0700);
    std::vector<std::string> args = {"", "--config", cfg, "--docroot", root.path() + "/docroot",
                                     "--https-address", "127.0.0.1", "--https-port", "0",
                                     "--ssl-certificate", cert, "--ssl-private-key", cert};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    server.reset(new WServer());
    server->setServerConfiguration(static_cast<int>(argv.size()), argv.data());
    server->addEntryPoint(Application, [](const WEnvironment& env) { return new Gallery(env); }, "/gallery");
    hello.reset(new Hello());
    server->addResource(hello.get(), "/hello.txt");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
  }
  void TearDown() override {
    if (server) server->stop();
    hello.reset();
  }
  std::string status(Client& c) { return c.textOf(c.find("text")); }
  // Chooses a file in the page: the widget asks for it and tells where to send it.
  std::string choose(Client& c) {
    std::string id = c.all("fileupload").at(0).id;
    c.event(id, "change", "a.txt");
    std::string url;
    c.waitFor([&]() {
      url = c.node(id)->props.value("up", "");
      return !url.empty();
    });
    return url;
  }
  static std::string body(const std::string& name, const std::string& data) {
    return "--B0und\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name +
           "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--B0und--\r\n";
  }
  wttest::HttpResult send(Client& c, const std::string& url, const std::string& b, const std::string& cookie,
                          const std::string& token) {
    return wttest::httpsGet(port, url, cookie, "POST", b,
                            {{"Content-Type", "multipart/form-data; boundary=B0und"}, {"X-Wt-Token", token}});
  }
  std::vector<std::string> spooled() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(spool.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
};

}  // namespace

TEST_F(Uploads, FileArrivesInAPrivateSpoolFileOfItsSessionOnly) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  std::string url = choose(c);
  ASSERT_EQ(url.compare(0, 12, "/_wt/upload/"), 0) << url;

  // Another browser, a missing token or a foreign origin get nothing; the ticket stays.
  Client other;
  ASSERT_TRUE(other.open(port, "/gallery"));
  EXPECT_EQ(send(c, url, body("x", "evil"), other.cookie(), other.token()).status, 403);
  EXPECT_EQ(send(c, url, body("x", "evil"), c.cookie(), "").status, 403);
  EXPECT_EQ(wttest::httpsGet(port, url, c.cookie(), "POST", body("x", "evil"),
                             {{"Content-Type", "multipart/form-data; boundary=B0und"},
                              {"X-Wt-Token", c.token()},
                              {"Origin", "https://elsewhere.example"}})
                .status,
            403);
  EXPECT_TRUE(spooled().empty());

  std::string data = "first line\r\n--B0un\r\n" + std::string(200000, 'z');
  auto r = send(c, url, body("Notes \xC3\xBC.txt", data), c.cookie(), c.token());
  EXPECT_EQ(r.status, 200) << r.error;
  ASSERT_TRUE(c.waitFor([&]() { return status(c).compare(0, 9, "uploaded ") == 0; })) << status(c);
  EXPECT_EQ(status(c), "uploaded Notes \xC3\xBC.txt (text/plain) " + data.substr(0, 64));
  std::string file;
  {
    std::lock_guard<std::mutex> g(g_spoolMutex);
    file = g_lastSpool;
  }
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), data.size());
  EXPECT_EQ(file.compare(0, spool.size() + 1, spool + "/"), 0) << file;
  EXPECT_FALSE(c.node(c.all("fileupload").at(0).id)->props.contains("up"));

  // A ticket serves once.
  EXPECT_EQ(send(c, url, body("again", "x"), c.cookie(), c.token()).status, 403);

  // The spool file goes with the session.
  c.click(c.find("button", "Quit"));
  ASSERT_TRUE(testkit::WaitFor([&]() { return ::access(file.c_str(), F_OK) != 0; }, std::chrono::milliseconds(5000)));
}

TEST_F(Uploads, TooLargeIsRefusedBeforeAnythingIsSpooled) {
  start(4096);
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  std::string url = choose(c);
  std::string b = body("big.bin", std::string(5000, 'x'));
  auto r = send(c, url, b, c.cookie(), c.token());
  EXPECT_EQ(r.status, 413) << r.error;
  ASSERT_TRUE(c.waitFor([&]() { return status(c) == "too large " + std::to_string(b.size()); })) << status(c);
  EXPECT_TRUE(spooled().empty());
  // The widget takes the next file.
  url = choose(c);
  EXPECT_EQ(send(c, url, body("small.txt", "fits"), c.cookie(), c.token()).status, 200);
  ASSERT_TRUE(c.waitFor([&]() { return status(c) == "uploaded small.txt (text/plain) fits"; })) << status(c);
}

// A sender that goes on with its body after the refusal (as a browser does, which reads
// the answer once its body is out): the server reads the rest of what was announced
// before it closes, so no write of the sender is cut off by a reset, and the end is a
// clean close, not a reset.
TEST_F(Uploads, TooLargeReadsTheRestOfTheBodyBeforeTheConnectionCloses) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = boost::beast::http;
  namespace ssl = boost::asio::ssl;
  start(4096);
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  const std::string url = choose(c);
  const std::string b = body("big.bin", std::string(4 << 20, 'x'));
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> s(io, ctx);
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(60));
  beast::get_lowest_layer(s).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.handshake(ssl::stream_base::client);
  const std::string head = "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nCookie: " + c.cookie() + "\r\nX-Wt-Token: " + c.token() +
                           "\r\nContent-Type: multipart/form-data; boundary=B0und\r\nContent-Length: " +
                           std::to_string(b.size()) + "\r\n\r\n";
  asio::write(s, asio::buffer(head + b.substr(0, 1000)));
  // The answer comes before the body is through.
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  http::read(s, buf, p);
  EXPECT_EQ(p.get().result_int(), 413);
  beast::error_code ec;
  for (std::size_t at = 1000; at < b.size() && !ec; at += 16384)
    asio::write(s, asio::buffer(b.data() + at, std::min<std::size_t>(16384, b.size() - at)), ec);
  EXPECT_FALSE(ec) << ec.message();
  s.shutdown(ec);  // ours, and the server's close_notify
  EXPECT_TRUE(!ec || ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) << ec.message();
  char byte;
  const ssize_t n = ::recv(beast::get_lowest_layer(s).socket().native_handle(), &byte, 1, 0);
  EXPECT_EQ(n, 0) << std::strerror(errno);  // the server's end of the connection, no reset
  EXPECT_TRUE(spooled().empty());
  ASSERT_TRUE(c.waitFor([&]() { return status(c) == "too large " + std::to_string(b.size()); })) << status(c);
}

TEST_F(Uploads, MalformedBodiesKeepNothingAndTheWidgetAsksAgain) {
  start();
  Client c;
  ASSERT_TRUE(c.open(port, "/gallery"));
  const char* bad[] = {"--B0und\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a\"\r\n\r\ncut short",
                       "garbage without a delimiter"};
  for (const char* b : bad) {
    std::string url = choose(c);
    EXPECT_EQ(send(c, url, b, c.cookie(), c.token()).status, 400) << b;
    ASSERT_TRUE(c.waitFor([&]() { return !c.node(c.all("fileupload").at(0).id)->props.contains("up"); })) << b;
    EXPECT_TRUE(spooled().empty()) << b;
  }
  std::string url = choose(c);
  EXPECT_EQ(wttest::httpsGet(port, url, c.cookie(), "POST", "x",
                             {{"Content-Type", "text/plain"}, {"X-Wt-Token", c.token()}})
                .status,
            400);
  EXPECT_EQ(status(c), "idle");
}

TEST_F(Uploads, ResourceAtAFixedPathServesEveryBrowser) {
  start();
  auto r = wttest::httpsGet(port, "/hello.txt?who=you");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello you\n");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  hello.reset();
  EXPECT_EQ(wttest::httpsGet(port, "/hello.txt").status, 404);
}
