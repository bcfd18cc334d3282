/*
 * Measures the HTTP engine in memory, without sockets: canned requests go in on side A of a data
 * stream, canned responses on side B, and Run is called as the data arrives. The scanner stub
 * finds nothing and the file store stub grants each reservation while it counts bytes, so the time
 * and memory seen are mostly the engine's. The default mode compares the peak memory of two body
 * sizes, then throughput against memcpy and zlib, then pipelined messages against Beast. The
 * arguments "bounded" and "pipelined" run one part alone. Temporary files go to a folder that is
 * made for the run and removed at its end.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "web/http_engine.h"

namespace {

typedef std::chrono::steady_clock Clock;
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Answers false to each check and leaves both flag arguments as the caller set them, so scanning
// adds next to no time. Buffer and file scans add to the same total: bytes handed over twice count
// twice.
class CleanScanner : public http::IScanner {
 public:
  bool CheckURL(const std::string&, bool&, bool&) override { return false; }
  bool ScanAsBuff(const char*, std::size_t n, const std::string&, bool&, bool&) override {
    scanned += n;
    return false;
  }
  bool ScanAsFile(const char16_t*, std::uint64_t n, const std::string&, bool&, bool&) override {
    scanned += n;
    return false;
  }
  std::uint64_t scanned = 0;  // bytes handed to the scans
};

class Files : public http::IFileStorage {
 public:
  explicit Files(std::string folder) : folder_(std::move(folder)) {}
  // The bytes the files hold at once, and the most they held.
  std::uint64_t held = 0, peak = 0;
  // Never refuses, so no run ends for want of disk budget; it only keeps the balance and its
  // high-water mark. Hold 5, release 3, hold 4 leaves held at 6 and peak at 6.
  bool HoldBytes(std::uint64_t n, const char**) override {
    held += n;
    if (held > peak) peak = held;
    return true;
  }
  void ReleaseBytes(std::uint64_t n) override { held -= n; }
  // Numbering restarts at ToScan1 in each instance and O_EXCL refuses a name that exists, so
  // instances can share a folder only if the earlier one's files have been deleted. The name is
  // widened byte by byte, and DeleteTempFile narrows it the same way, which holds for the plain
  // ASCII paths used here.
  HANDLE CreateNewTempFile(std::u16string& name) override {
    const std::string path = folder_ + "/ToScan" + std::to_string(++n_);
    name.assign(path.begin(), path.end());
    return http::HandleFromFd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  void DeleteTempFile(HANDLE h, const std::u16string& name) override {
    close(http::FdFromHandle(h));
    unlink(std::string(name.begin(), name.end()).c_str());
  }

 private:
  std::string folder_;
  int n_ = 0;
};

std::string Folder() {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a string literal.
  char templ[] = "/tmp/web_bench.XXXXXX";
  if (!mkdtemp(templ)) std::exit(1);
  return templ;
}

std::string Body(std::size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 2654435761u % 1000003) + " of the body\n";
  s.resize(n);
  return s;
}

std::string GzipOf(const std::string& in) {
  z_stream zs{};
  // Window bits 31 are 15 for the largest window plus 16 for a gzip wrapper. The output is sized
  // with deflateBound, so the single call with Z_FINISH can complete; total_out then gives the
  // true length.
  deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Frames the body as HTTP chunks. 20000 bytes in pieces of 16384 become a chunk "4000" and a chunk
// "e20", then the zero chunk with an empty trailer. The 10 bytes reserved per piece cover the size
// line and both line ends, 8 bytes for a "4000" chunk.
std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  out.reserve(body.size() + body.size() / piece * 10 + 16);
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::size_t n = std::min(piece, body.size() - i);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, i, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Runs one request and the response through a new engine in pieces of 64 KB; returns seconds.
double ThroughEngine(const std::string& response, std::uint64_t* client_bytes, const std::string& folder,
                     std::uint64_t max_decoded = 1ull << 31) {
  CleanScanner scanner;
  Files files(folder);
  CISADataStream stream;
  std::uint64_t out = 0;
  stream.A().SetOutputSink([&](const char*, std::size_t n) { out += n; });
  http::CHttpLimits limits;
  limits.max_decoded_size = max_decoded;
  auto engine = http::CreateHttpEngine(stream, scanner, files, [] { return DWORD(0); }, limits);
  const std::string get = "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n";
  const auto t0 = Clock::now();
  // The request goes in first because a response has meaning only against the request it answers.
  // Its cost is inside the measured time.
  stream.A().Put(get.data(), get.size());
  engine->Run();
  for (std::size_t i = 0; i < response.size(); i += 65536) {
    stream.B().Put(response.data() + i, std::min<std::size_t>(65536, response.size() - i));
    engine->Run();
  }
  std::vector<char> rest;
  // Output reaches this function through the sink or by being taken from the stream, so both are
  // added to the client's count.
  if (stream.A().TakeOutput(rest)) out += rest.size();
  const double s = Since(t0);
  *client_bytes = out;
  return s;
}

// Baseline: the average of three passes copying the same bytes through one 64 KB buffer. The
// volatile sink uses a byte of each piece, which keeps the compiler from dropping the copies.
double MemcpySeconds(const std::string& bytes) {
  std::vector<char> to(65536);
  volatile char sink = 0;
  const auto t0 = Clock::now();
  for (int round = 0; round < 3; ++round)
    for (std::size_t i = 0; i < bytes.size(); i += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, bytes.size() - i);
      std::memcpy(to.data(), bytes.data() + i, n);
      sink = sink + to[n - 1];
    }
  return Since(t0) / 3;
}

// Baseline for the gzip case: decodes the whole stream into one buffer that is overwritten each
// round. The loop ends at Z_STREAM_END or at an error, since both differ from Z_OK.
double InflateSeconds(const std::string& gz) {
  const auto t0 = Clock::now();
  z_stream zs{};
  inflateInit2(&zs, 31);
  std::vector<char> out(65536);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&zs, Z_NO_FLUSH);
  } while (ret == Z_OK);
  inflateEnd(&zs);
  return Since(t0);
}

// Runs f in a child because a process's peak RSS never goes down: in one process the second
// measurement would include the first. wait4 returns the usage of that child, in KiB on Linux.
// _exit skips the exit handlers and the flush of stdio buffers copied from the parent, which could
// print text twice.
long PeakRssKb(const std::function<void()>& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

// A chunked gzip response of `decoded` bytes, made and fed piece by piece.
void StreamGzipChunked(std::uint64_t decoded, const std::string& folder) {
  CleanScanner scanner;
  Files files(folder);
  CISADataStream stream;
  stream.A().SetOutputSink([](const char*, std::size_t) {});
  http::CHttpLimits limits;
  limits.max_decoded_size = 4ull << 30;
  auto engine = http::CreateHttpEngine(stream, scanner, files, [] { return DWORD(0); }, limits);
  const std::string get = "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n";
  stream.A().Put(get.data(), get.size());
  engine->Run();
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n";
  stream.B().Put(head.data(), head.size());
  // The same 1 MiB block is compressed again and again, so the generator's own memory stays
  // constant and growth with the body size comes from the engine. The total rounds up to whole
  // blocks.
  const std::string block = Body(1 << 20);
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> out(1 << 18);
  char size[32];
  for (std::uint64_t done = 0; done < decoded;) {
    const bool last = done + block.size() >= decoded;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    zs.avail_in = static_cast<uInt>(block.size());
    done += block.size();
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t n = out.size() - zs.avail_out;
      // deflate may keep its input and produce nothing yet. A chunk of size 0 would end the body
      // early, so none is sent.
      if (n) {
        const int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
        stream.B().Put(size, static_cast<std::size_t>(k));
        stream.B().Put(out.data(), n);
        stream.B().Put("\r\n", 2);
        engine->Run();
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  stream.B().Put("0\r\n\r\n", 5);
  engine->Run();
}

// Queues all requests before the first response, so the engine has to keep count of them and match
// the answers in order. Beast then parses the responses alone, which is less work than the engine
// does.
void Pipelined(int count) {
  const std::string body(1024, 'p');
  std::string requests, responses;
  for (int i = 0; i < count; ++i) {
    requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    responses += "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + body;
  }
  const std::string folder = Folder();
  CleanScanner scanner;
  Files files(folder);
  CISADataStream stream;
  stream.A().SetOutputSink([](const char*, std::size_t) {});
  stream.B().SetOutputSink([](const char*, std::size_t) {});
  auto engine = http::CreateHttpEngine(stream, scanner, files, [] { return DWORD(0); });
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < requests.size(); i += 65536) {
    stream.A().Put(requests.data() + i, std::min<std::size_t>(65536, requests.size() - i));
    engine->Run();
  }
  for (std::size_t i = 0; i < responses.size(); i += 65536) {
    stream.B().Put(responses.data() + i, std::min<std::size_t>(65536, responses.size() - i));
    engine->Run();
  }
  const double engine_s = Since(t0);

  namespace bhttp = boost::beast::http;
  const auto t1 = Clock::now();
  std::size_t pos = 0;
  int parsed = 0;
  boost::beast::error_code ec;
  while (pos < responses.size()) {
    bhttp::response_parser<bhttp::string_body> p;
    // Eager parsing lets one put go on from the header into the body. The parser stops at the end
    // of its message, so pos then stands at the next response, which gets a new parser.
    p.eager(true);
    while (!p.is_done()) {
      const std::size_t n = p.put(boost::asio::buffer(responses.data() + pos, responses.size() - pos), ec);
      if (ec) {
        std::fprintf(stderr, "beast: %s\n", ec.message().c_str());
        return;
      }
      pos += n;
    }
    ++parsed;
  }
  const double beast_s = Since(t1);
  // The ratio is the engine's rate over Beast's: 0.2 s for Beast and 0.8 s for the engine print
  // 0.250.
  std::printf("pipelined 1 KB responses: engine %.0f/s (requests and responses), Beast parser %.0f/s, ratio %.3f\n",
              count / engine_s, parsed / beast_s, beast_s / engine_s);
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace

// What one response may make the engine decode, scan and hold, against the bytes received:
// multipart answers of N parts, each 64 MiB of zeros in gzip, with the default limits.
void Bounded() {
  const std::string folder = Folder();
  const std::string part = "Content-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n\r\n" +
                           GzipOf(std::string(64u << 20, '\0'));
  std::printf("%-6s %14s %16s %16s %16s %10s\n", "parts", "received", "decoded", "scanned", "disk held (peak)",
              "answer");
  for (int parts : {1, 3, 16, 64}) {
    std::string body;
    for (int i = 0; i < parts; ++i) body += "--XyZ\r\n" + part + "\r\n";
    body += "--XyZ--\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XyZ\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    CleanScanner scanner;
    Files files(folder);
    CISADataStream stream;
    std::string head;
    stream.A().SetOutputSink([&](const char* d, std::size_t n) {
      // Only the status line's start matters: in "HTTP/1.1 200" the code is at offsets 9 to 11,
      // which the table prints as the answer.
      if (head.size() < 12) head.append(d, std::min<std::size_t>(n, 12));
    });
    auto engine = http::CreateHttpEngine(stream, scanner, files, [] { return DWORD(0); });
    const std::string get = "GET /parts HTTP/1.1\r\nHost: bench\r\n\r\n";
    stream.A().Put(get.data(), get.size());
    engine->Run();
    for (std::size_t i = 0; i < response.size(); i += 65536) {
      stream.B().Put(response.data() + i, std::min<std::size_t>(65536, response.size() - i));
      engine->Run();
    }
    std::vector<char> rest;
    if (stream.A().TakeOutput(rest)) head.append(rest.data(), std::min<std::size_t>(rest.size(), 12));
    // The size the parts would have if decoded in full, not a measurement: 64 MiB is 2^26, so 3
    // parts give 201326592. Scanned and held bytes are read against it.
    const std::uint64_t decoded = static_cast<std::uint64_t>(parts) << 26;
    std::printf("%-6d %14zu %16llu %16llu %16llu %10s\n", parts, response.size(),
                static_cast<unsigned long long>(decoded), static_cast<unsigned long long>(scanner.scanned),
                static_cast<unsigned long long>(files.peak), head.substr(9, 3).c_str());
  }
  std::system(("rm -rf '" + folder + "'").c_str());
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bounded") == 0) {
    Bounded();
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "pipelined") == 0) {
    Pipelined(100000);
    return 0;
  }
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::string folder = Folder();
  // First, while this process is small: the children's peak RSS starts from ours.
  const long small = PeakRssKb([&] { StreamGzipChunked(100ull << 20, folder); });
  const long large = PeakRssKb([&] { StreamGzipChunked(1ull << 30, folder); });
  // The second body is about ten times the first, so a ratio near 1 shows that memory does not
  // grow with the body.
  std::printf("peak RSS, chunked gzip body: 100 MB %ld KiB, 1 GB %ld KiB (ratio %.2f)\n", small, large,
              static_cast<double>(large) / small);
  const std::string body = Body(mb << 20);
  const std::string gz = GzipOf(body);
  const struct {
    const char* name;
    std::string response;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 16384)},
      {"gzip+chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + Chunked(gz, 16384)},
  };
  const double inflate_s = InflateSeconds(gz);
  for (const auto& c : cases) {
    std::uint64_t out = 0;
    const double s = ThroughEngine(c.response, &out, folder);
    const double copy_s = MemcpySeconds(c.response);
    // MB/s counts the plain body in each case, also for gzip, while the memcpy time is for the
    // response as sent, compressed and framed.
    std::printf("%-15s %zu MB: engine %.1f MB/s; ratio to memcpy %.4f", c.name, mb, (body.size() >> 20) / s,
                copy_s / s);
    if (std::strcmp(c.name, "gzip+chunked") == 0) std::printf("; ratio to zlib inflate alone %.3f", inflate_s / s);
    std::printf(" (client got %llu bytes)\n", static_cast<unsigned long long>(out));
  }
  Pipelined(100000);
  std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
