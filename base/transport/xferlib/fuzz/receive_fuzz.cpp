// Received transfer packets, framed as on the wire, fed straight into a
// session's packet handling (no threads, no socket): reassembly, limits,
// watches and delivery must hold against any byte stream.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "connection.h"

using namespace QVN::TRANSFERLIB;

namespace {

// Opens the frame entry point to the fuzzer and empties two hooks, so that no handshake follow-up
// runs and the last Release triggers no further work.
class FuzzSession : public ConnectionImpl {
 public:
  using ConnectionImpl::ConnectionImpl;
  void Feed(const std::uint8_t* data, std::uint32_t size) { ReceiveFrame(data, size); }

 protected:
  void OnHandshake(std::uint64_t) override {}
  void OnFinalRelease() override {}
};

// Reads the last byte of a request and the first of a response, so a wrong pointer or length leads
// to a real memory access. The check on n keeps d[n - 1] from being evaluated for empty data.
struct Sink : QVN::TRANSFERLIB::ConnectionEvents {
  std::size_t bytes = 0;
  void OnRequest(Connection*, std::uint64_t, const char* d, std::uint32_t n, const char*, const char*) override {
    if (n) bytes += static_cast<unsigned char>(d[n - 1]) + n;
  }
  void OnResponse(Connection*, std::uint64_t, const char* d, std::uint32_t n, const char*, std::uint32_t) override {
    if (n) bytes += static_cast<unsigned char>(d[0]) + n;
  }
  void OnSimpleData(Connection*, const char*, std::uint32_t n, const char*) override { bytes += n; }
};

void Quiet(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The limits are far below the defaults so that short inputs can reach them. Like the other
  // statics, the settings are built once and shared by all runs; only the session is new each
  // time.
  static Settings settings = [] {
    Settings s;
    s.maxMessageSize = 64 * 1024;
    s.maxPartialMessages = 8;
    s.maxBufferedBytes = 128 * 1024;
    s.requestTimeoutTicks = 3;
    s.keepAliveTicks = 2;
    s.logSink = Quiet;
    return s;
  }();
  static Security* security = new Security;
  static SessionClock clock(std::chrono::seconds(1));  // never started: nothing ticks
  static SequenceNumberGenerator generator;
  static Sink sink;

  auto* session = new FuzzSession("MSLibrary", &sink, &generator, security, &clock, &settings);
  std::size_t off = 0;
  int frames = 0;
  while (off + 4 <= size) {
    std::uint32_t len = (std::uint32_t(data[off]) << 24) | (std::uint32_t(data[off + 1]) << 16) |
                        (std::uint32_t(data[off + 2]) << 8) | data[off + 3];
    // The length counts its own four bytes: 00 00 00 0A means a 10-byte frame with 6 bytes after
    // the prefix. Anything below 4 could stall the loop at 0, and anything above the remainder
    // would read past the input.
    if (len < 4 || len > size - off) break;
    const std::uint8_t* frame = data + off;
    off += len;
    try {
      session->Feed(frame, len);
    } catch (const std::exception&) {
      // The session would be closed here.
    }
    // Every fourth frame stands in for a clock tick, so the three ticks of the request timeout
    // take 12 frames.
    if (++frames % 4 == 0) {
      session->watchdog().CheckOutgoingPackets();
      session->watchdog().CheckIncomingPackets();
      session->watchdog().CheckKeepAlive();
    }
  }
  session->Release();
  return 0;
}
