// Raw responses captured from real servers on loopback (nginx, python3's http.server)
// pass through the engine as a direct fetch gives them, re-chunked where the engine
// removed a transfer coding. With WEBENGINE_SEED_DIR set, the captures are also written
// there as seeds of the engine's fuzz target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine_kit.h"
#include "gtest/gtest.h"
#include "testkit/testkit.h"

namespace {

using namespace webtest;

// Returns everything the server sends until it closes the connection, so the request must make it
// close, by "Connection: close" or by HTTP/1.0; otherwise the read would go on waiting. An empty
// result means no connection or no answer, and the callers assert against it.
std::string Fetch(int port, const std::string& request) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  std::size_t sent = 0;
  // One send may take only part of the request, so the rest is sent from where it stopped.
  while (sent < request.size()) {
    const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[65536];
  // Zero means the server closed and a negative value an error; both end the loop. Appending by
  // count keeps zero bytes in binary bodies.
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return out;
}

// The response as the engine re-frames a chunked one: its Transfer-Encoding line cut,
// "Transfer-Encoding: chunked" after the status line, the body in one chunk.
std::string Rechunked(const std::string& raw, std::string* plain_body) {
  // For "HTTP/1.1 200 OK", "A: b" and the empty line, line_end is 15 and head_end 21. The headers
  // are then the 6 bytes from 17 on, so the last line keeps its CRLF and the empty line is left
  // out.
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::size_t line_end = raw.find("\r\n");
  std::string headers = raw.substr(line_end + 2, head_end + 2 - (line_end + 2));
  const std::size_t te = headers.find("Transfer-Encoding: chunked\r\n");
  // 28 is the length of the line searched for, 26 characters and the CRLF.
  if (te != std::string::npos) headers.erase(te, 28);
  std::string body, rest = raw.substr(head_end + 4);
  std::size_t pos = 0;
  // Expects a complete chunked body. In "5\r\nhello\r\n0\r\n\r\n" the data starts at 3 and the
  // next size line at 10; the zero size ends the loop with pos at 13, where trailers or the final
  // CRLF begin.
  for (;;) {
    const std::size_t eol = rest.find("\r\n", pos);
    // The conversion stops at the first character that is not a hex digit.
    const std::size_t n = std::strtoull(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (n == 0) break;
    body += rest.substr(pos, n);
    pos += n + 2;
  }
  *plain_body = body;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  // What follows the last size line is copied as it came, so trailers and the closing empty line
  // are kept.
  return raw.substr(0, line_end + 2) + "Transfer-Encoding: chunked\r\n" + headers + "\r\n" + size + body +
         "\r\n0\r\n" + rest.substr(pos);
}

// Does nothing unless the variable is set and not empty, so an ordinary run writes no seeds. Each
// capture needs its own name, or a later one overwrites it.
void Seed(const std::string& name, const std::string& request, const std::string& response) {
  const char* dir = std::getenv("WEBENGINE_SEED_DIR");
  if (!dir || !*dir) return;
  // The fuzz target's format: 'C' or 'S', a 2-byte length, the bytes; 'E' ends the response.
  std::string seed;
  const auto piece = [&](char side, const std::string& bytes) {
    // 65535 is the most a 2-byte length can hold; longer data is split into several pieces of the
    // same side.
    for (std::size_t i = 0; i < bytes.size(); i += 65535) {
      const std::size_t n = std::min<std::size_t>(65535, bytes.size() - i);
      seed += side;
      // Low byte first: a length of 300 is written as 2C 01.
      seed += static_cast<char>(n & 0xFF);
      seed += static_cast<char>(n >> 8);
      seed += bytes.substr(i, n);
    }
  };
  piece('C', request);
  // Keeps the seeds small; a response cut here always fits into one piece.
  piece('S', response.substr(0, 12000));
  seed += 'E';
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << seed;
}

// Gives each test its own directory, files and server. A test starts one server first, as that
// sets the port the fetches use.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = root_ / "www";
    ASSERT_EQ(0, std::system(("mkdir -p '" + www_ + "' '" + (root_ / "nginx") + "'").c_str()));
    // The last line, number 29999, is what the tests look for in the scanned data: finding it
    // shows that the body was decoded to its end.
    for (int i = 0; i < 30000; ++i) text_ += "line " + std::to_string(i) + " of a text that compresses\n";
    // Unsigned, because 299999 times 7919 is more than a signed int can hold. The bytes are the
    // same in every run.
    for (int i = 0; i < 300000; ++i) binary_ += static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
    testkit::WriteFile(www_ + "/text.txt", text_);
    testkit::WriteFile(www_ + "/file.bin", binary_);
  }

  void StartNginx() {
    port_ = testkit::FreePort();
    const std::string d = root_ / "nginx";
    // Keeps the pid file, the error log and the temporary files inside the test's directory, and
    // the server in the foreground as a single process that the test can hold.
    const std::string conf =
        "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
        "error_log " + d + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px; fastcgi_temp_path " + d +
        "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d + "/sc;\n"
        "  types { text/plain txt; application/octet-stream bin; }\n"
        "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_ +
        "; gzip on; gzip_types text/plain; gzip_min_length 1; }\n}\n";
    testkit::WriteFile(d + "/nginx.conf", conf);
    testkit::Process::Options o;
    o.args = {"-p", d, "-c", d + "/nginx.conf"};
    ASSERT_TRUE(server_.Start("/usr/sbin/nginx", o));
    // Waits until the port accepts connections, since a fetch made earlier would come back empty.
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port_); })) << server_.Output();
  }

  void StartPython() {
    port_ = testkit::FreePort();
    testkit::Process::Options o;
    o.args = {"-m", "http.server", "--bind", "127.0.0.1", "--directory", www_, std::to_string(port_)};
    ASSERT_TRUE(server_.Start("/usr/bin/python3", o));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port_); })) << server_.Output();
  }

  // The capture through the engine, whole and one byte per step.
  void ExpectThrough(const std::string& request, const std::string& raw, const std::string& expected,
                     const std::string& scanned) {
    for (const bool bytewise : {false, true}) {
      // The 300000-byte file is above this bound, the short range replies are below it.
      if (bytewise && raw.size() > 100000) continue;  // the large bodies run whole only
      const Outcome o = RunScript({Client(request), Server(raw), End()}, bytewise);
      EXPECT_EQ("", o.error);
      EXPECT_EQ(request, o.to_server);
      // Compared outside EXPECT_EQ so that a mismatch prints two sizes and not the whole bodies.
      EXPECT_TRUE(expected == o.to_client) << "got " << o.to_client.size() << " bytes, want " << expected.size();
      if (!scanned.empty()) {
        bool seen = false;
        // The text must lie within the data of a single call; which call does not matter.
        for (const auto& c : o.calls) seen = seen || c.data.find(scanned) != std::string::npos;
        EXPECT_TRUE(seen);
      }
    }
  }

  testkit::TempRoot root_;
  std::string www_, text_, binary_;
  int port_ = 0;
  // Declared after the directory and so destroyed before it.
  testkit::Process server_;
};

TEST_F(Replay, Nginx) {
  StartNginx();
  const struct {
    const char* name;
    std::string request;
    bool chunked;
  } cases[] = {
      {"nginx-static", "GET /file.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false},
      {"nginx-gzip", "GET /text.txt HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       true},
      {"nginx-range", "GET /file.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=100-1099\r\nConnection: close\r\n\r\n",
       false},
      {"nginx-ranges",
       "GET /text.txt HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-99,5000-5999,-20\r\nConnection: close\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const std::string raw = Fetch(port_, c.request);
    ASSERT_FALSE(raw.empty()) << c.name << server_.Output();
    Seed(c.name, c.request, raw);
    SCOPED_TRACE(c.name);
    if (c.chunked) {
      // Makes sure the server really chunked and compressed this reply; otherwise the case would
      // no longer test what it is for.
      ASSERT_NE(std::string::npos, raw.find("Transfer-Encoding: chunked\r\n"));
      ASSERT_NE(std::string::npos, raw.find("Content-Encoding: gzip\r\n"));
      std::string gz;
      const std::string expected = Rechunked(raw, &gz);
      ExpectThrough(c.request, raw, expected, "line 29999 of a text");  // inflated for the scan
    } else {
      // Replies without chunks must come through byte for byte, the multipart one included. The
      // empty text skips the search in the scanned data.
      ExpectThrough(c.request, raw, raw, "");
    }
  }
}

TEST_F(Replay, PythonHttpServer) {
  StartPython();
  const std::string request = "GET /text.txt HTTP/1.0\r\nHost: localhost\r\n\r\n";
  const std::string raw = Fetch(port_, request);
  // An empty capture fails here too, since the text is then not found at all.
  ASSERT_EQ(0u, raw.find("HTTP/1.0 200"));
  Seed("python-http10", request, raw);
  ExpectThrough(request, raw, raw, "line 29999 of a text");
  // The same without its length: the body runs until the server closes.
  std::string until_close = raw;
  const std::size_t cl = until_close.find("Content-Length: ");
  ASSERT_NE(std::string::npos, cl);
  // Removes the whole header line with its CRLF: for "Content-Length: 5" that is 17 characters and
  // 2, so 19 bytes.
  until_close.erase(cl, until_close.find("\r\n", cl) + 2 - cl);
  Seed("python-until-close", request, until_close);
  // With no length left, only the End step tells the engine that the body is complete.
  ExpectThrough(request, until_close, until_close, "line 29999 of a text");
}

}  // namespace
