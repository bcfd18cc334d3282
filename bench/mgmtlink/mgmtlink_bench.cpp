// The management client's costs, each against a baseline of the same run:
// - a changed cnx9_Set_ plus cnx9_Get_ through libmgmtlink.so, the pipe and the
//   agent stand-in (p50 and p99 as counters) against a raw Unix-socket round trip
//   of the same frame bytes;
// - encode plus decode of a filled settings list through capsule and packer
//   against SerializeToString/ParseFromString alone;
// - unpack rate with 8 KiB and 1-byte reads; the resident size with 1 MiB
//   frames in flight.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "agent_control.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "cnx9-settings.pb.h"
#include "host.h"
#include "mgmtlink/rpc/packer.h"
#include "mgmtproto_filler.h"

namespace {

using Clock = std::chrono::steady_clock;
using cnx9_proto_ns::protocol::lowlevel::simple_transport_packer;

// Per-iteration times (microseconds) and percentiles, for the ratios printed at the end.
std::map<std::string, double> g_us;

// Times the loop of a benchmark as a whole and keeps its mean per iteration.
struct Timed {
  benchmark::State& state;
  const char* name;
  // Taken when the object is declared, so a benchmark declares its Timed after the setup that must
  // stay out of the mean and just before its loop.
  Clock::time_point t0 = Clock::now();
  ~Timed() {
    // The library can run a benchmark several times with growing iteration counts. Each run
    // overwrites the entry, so the last one is what Ratio sees. A run without iterations stores
    // nothing, which also avoids a division by zero.
    if (state.iterations() > 0)
      g_us[name] = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                   static_cast<double>(state.iterations());
  }
};

// Sorts us in place and picks by rank: with 1000 samples p50 is index 500 and p99 is index 990.
// Both indexes stay below the size, and a single sample serves as both. The keys are name plus "
// p50" or " p99", and main must pass the same strings to Ratio.
void Percentiles(benchmark::State& state, std::vector<double>& us, const std::string& name) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = g_us[name + " p50"] = us[us.size() / 2];
  state.counters["p99_us"] = g_us[name + " p99"] = us[us.size() * 99 / 100];
}

// The frame a setter sends: one set_settings2 capsule with a small exchange part.
std::string SetterFrame() {
  cnx9_settings::settings_list l;
  l.mutable_exchange()->mutable_antispam()->set_defaultaction(3);
  l.mutable_exchange()->set_admin_url("https://console:2080/");
  cnx9_rpc_lowlevel::message_capsule c;
  c.mutable_name()->set_service_name("cnx_settings_calls");
  c.mutable_name()->set_call_name("set_settings2");
  c.set_uniq_id(1);
  // The list travels as serialized bytes inside the capsule, so its bytes are written once here
  // and copied again when the capsule itself is serialized.
  c.set_content(l.SerializeAsString());
  std::string bytes = c.SerializeAsString();
  std::vector<std::uint8_t> f;
  simple_transport_packer().pack(bytes.data(), bytes.size(), &f);
  return std::string(f.begin(), f.end());
}

void BM_SetAndGetThroughTheAgent(benchmark::State& state) {
  testkit::TempRoot root;
  mgmttest::Agent agent(root);
  mgmttest::Host h;
  // The checks run left to right: library loaded, agent started, then connected. A failure leaves
  // before any sample is taken, so this run adds no agent entry to g_us.
  if (!h.Load(root.path()) || !agent.Start() || h.cnx9_Connect(0) != 0) {
    state.SkipWithError("no agent");
    return;
  }
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Passes 4, 3, 4, 3 and so on, so two sets in a row never carry the same value and each
    // iteration pays for a change.
    h.cnx9_Set_AntispamDefaultAction(i++ % 2 ? 3 : 4);
    int v;
    h.cnx9_Get_AntispamDefaultAction(&v);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us, "agent");
  h.cnx9_Free();
}
// Much of a round trip is spent waiting for the other side. Wall time includes that wait, while
// the CPU time of this thread would leave it out.
BENCHMARK(BM_SetAndGetThroughTheAgent)->UseRealTime();

void BM_RawSocketRoundTrip(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  const std::string frame = SetterFrame();
  // Uses sv and frame by reference, so the thread must be joined before they go out of scope. A
  // stream socket may hand over a frame in pieces, so the inner loop gathers the full frame size
  // before it answers.
  std::thread echo([&] {
    std::vector<char> buf(frame.size());
    for (;;) {
      size_t got = 0;
      while (got < buf.size()) {
        // The shutdown after the timing loop makes this return 0, which is how the thread ends.
        ssize_t n = ::recv(sv[1], buf.data() + got, buf.size() - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      ::send(sv[1], buf.data(), buf.size(), MSG_NOSIGNAL);
    }
  });
  std::vector<double> us;
  std::vector<char> back(frame.size());
  for (auto _ : state) {
    auto t0 = Clock::now();
    ::send(sv[0], frame.data(), frame.size(), MSG_NOSIGNAL);
    ::recv(sv[0], back.data(), back.size(), MSG_WAITALL);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us, "raw");
  ::shutdown(sv[0], SHUT_RDWR);
  // Must follow the shutdown, or the echo thread would stay blocked in recv. The descriptors are
  // closed only after it has stopped using them.
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime();

cnx9_settings::settings_list Filled() {
  cnx9_settings::settings_list l;
  mgmtproto_testing::Fill(&l);
  return l;
}

void BM_SettingsThroughCapsuleAndPacker(benchmark::State& state) {
  const cnx9_settings::settings_list l = Filled();
  simple_transport_packer packer;
  Timed timed{state, "capsule"};
  for (auto _ : state) {
    cnx9_rpc_lowlevel::message_capsule c;
    // The Partial calls skip the check for required fields, so a list with some of them unset
    // still goes through. The protobuf baseline uses the same calls, which keeps the two
    // comparable.
    c.set_content(l.SerializePartialAsString());
    std::string bytes = c.SerializeAsString();
    std::vector<std::uint8_t> frame;
    packer.pack(bytes.data(), bytes.size(), &frame);
    std::deque<std::vector<std::uint8_t>> out;
    packer.unpack(frame, &out);
    cnx9_rpc_lowlevel::message_capsule in;
    // Relies on the whole frame having been given to one unpack, so that its payload is the first
    // entry of out. The packer lives across iterations and must have nothing left over from the
    // previous one.
    in.ParseFromArray(out[0].data(), static_cast<int>(out[0].size()));
    cnx9_settings::settings_list back;
    back.ParsePartialFromString(in.content());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SettingsThroughCapsuleAndPacker);

void BM_SettingsProtobufAlone(benchmark::State& state) {
  const cnx9_settings::settings_list l = Filled();
  Timed timed{state, "protobuf"};
  // Same list and same partial calls as the capsule benchmark, so the difference between the two
  // is the cost of the capsule and the framing.
  for (auto _ : state) {
    std::string bytes;
    l.SerializePartialToString(&bytes);
    cnx9_settings::settings_list back;
    back.ParsePartialFromString(bytes);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SettingsProtobufAlone);

// Unpack of a stream of 200-byte frames fed in reads of the given size.
void BM_Unpack(benchmark::State& state) {
  const size_t read = static_cast<size_t>(state.range(0));
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> payload(200, 7), frame;
  simple_transport_packer().pack(payload.data(), payload.size(), &frame);
  while (stream.size() < (1 << 20)) stream.insert(stream.end(), frame.begin(), frame.end());
  // The name is the key Ratio looks up. Only a read size of 1 gets its own; any other argument
  // would be stored as "unpack 8192".
  Timed timed{state, read == 1 ? "unpack 1" : "unpack 8192"};
  for (auto _ : state) {
    // A new packer for each pass, so that no state carries over. The stream is built from whole
    // frames and therefore ends on a frame boundary.
    simple_transport_packer p;
    size_t frames = 0;
    for (size_t at = 0; at < stream.size(); at += read) {
      std::deque<std::vector<std::uint8_t>> out;
      // The last read may be shorter than the others, so the length is capped at what is left of
      // the stream.
      p.unpack(stream.data() + at, std::min(read, stream.size() - at), &out);
      frames += out.size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_Unpack)->Arg(8192)->Arg(1);

// Frames of 1 MiB (the limit) in flight: bytes held at most, and the process's peak.
void BM_MegabyteFramesInFlight(benchmark::State& state) {
  std::vector<std::uint8_t> payload(1048576, 1), frame;
  simple_transport_packer().pack(payload.data(), payload.size(), &frame);
  size_t held = 0;
  for (auto _ : state) {
    // One packer takes all four frames in turn, so bytes it kept after a finished frame would add
    // to the highest count seen.
    simple_transport_packer p;
    for (int k = 0; k < 4; ++k) {
      for (size_t at = 0; at < frame.size(); at += 8192) {
        std::deque<std::vector<std::uint8_t>> out;
        p.unpack(frame.data() + at, std::min<size_t>(8192, frame.size() - at), &out);
        // Sampled after each 8 KiB read, because the amount held rises while a frame is incomplete
        // and a look at the end alone would miss the peak.
        held = std::max(held, p.buffered());
      }
    }
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["held_MiB"] = static_cast<double>(held) / 1048576.0;
  // Linux reports ru_maxrss in KiB, hence the division by 1024. It is the peak of the whole
  // process so far, so benchmarks that ran earlier count too.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MegabyteFramesInFlight);

void Ratio(const char* what, const std::string& ours, const std::string& base) {
  // Prints nothing when either figure is missing, for example when a filter left that benchmark
  // out. count is asked first because operator[] would insert a zero entry, and the last test
  // prevents a division by zero.
  if (!g_us.count(ours) || !g_us.count(base) || g_us[base] <= 0) return;
  std::printf("%-52s %10.1f us  against %10.1f us   ratio %7.2f\n", what, g_us[ours], g_us[base],
              g_us[ours] / g_us[base]);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  // The ratios come after the run, since g_us is filled by the benchmarks themselves.
  Ratio("set+get through mgmtlink and the agent, p50 (raw p50)", "agent p50", "raw p50");
  Ratio("set+get through mgmtlink and the agent, p99 (raw p99)", "agent p99", "raw p99");
  Ratio("settings list via capsule+packer (protobuf alone)", "capsule", "protobuf");
  Ratio("unpack of 1 MiB in 1-byte reads (8 KiB reads)", "unpack 1", "unpack 8192");
  benchmark::Shutdown();
  return 0;
}
