// The engine stand-in and a loopback spamd for the engine client's tests: one
// runtime root for the test program, the stand-in installed there and run as
// the service "VexlorEngine".
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "registry/registry.h"
#include "service/service.h"
#include "testkit/testkit.h"

namespace enginetest {

// The public test texts, put together at run time.
inline std::string Eicar() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!" + "$H+H*";
}
inline std::string Gtube() {
  return std::string("XJS*C4JDBQADN1.NSBN3*2IDNEN*") + "GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
}
// The markers of the project's own signatures (outside/vexlor-engine/signatures).
inline std::string Marker(const std::string& kind, const std::string& tail) {
  // Marker("CURABLE", "7c1d") gives "VXL-CURABLE-TEST-MARKER-7c1d"; the text must match the
  // signature files byte for byte to be found.
  return "VXL-" + kind + "-TEST-MARKER-" + tail;
}
inline std::string CurableMarker() { return Marker("CURABLE", "7c1d"); }
inline std::string HeuristicMarker() { return Marker("HEURISTIC", "5e2a"); }

// Raw deflate of the bytes.
inline std::string Deflate(const std::string& in) {
  z_stream z{};
  // Negative window bits leave out the zlib header and checksum, because a zip entry holds the
  // bare deflate stream.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Sized to zlib's upper bound, so that a single call with Z_FINISH takes the whole input.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zip archive; entries are deflated, so no inner bytes stand in it as they are.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // `out` collects local headers with their data while `central` collects the directory, which is
  // appended after the last entry. The field order and widths are fixed by the zip format, and
  // ZipClaiming in the tests patches the inflated size at bytes 22 and 24 of the two headers.
  std::string out, central;
  // Both helpers write the low byte first: 0x04034b50 comes out as 50 4B 03 04, which begins with
  // "PK".
  auto u16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  for (auto& e : entries) {
    // Taken over the plain bytes, not the packed ones, as an unpacker checks what it has inflated.
    uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.second.data()), static_cast<uInt>(e.second.size())));
    // Must be read before the local header is added: the directory entry points back to that
    // header's first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    const std::string packed = Deflate(e.second);
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, 8);
    u16(out, 0);
    // The date field in DOS form, day 1 of month 1 in its first year. A fixed value keeps the
    // archive the same for the same entries.
    u16(out, 0x21);
    u32(out, crc);
    u32(out, static_cast<uint32_t>(packed.size()));
    u32(out, static_cast<uint32_t>(e.second.size()));
    u16(out, static_cast<uint16_t>(e.first.size()));
    u16(out, 0);
    out += e.first;
    out += packed;
    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, 8);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, static_cast<uint32_t>(packed.size()));
    u32(central, static_cast<uint32_t>(e.second.size()));
    u16(central, static_cast<uint16_t>(e.first.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += e.first;
  }
  // Noted before the directory is appended, since the end record has to give the directory's
  // start.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  // Sixteen bits wide, so an archive made here can hold at most 65535 entries.
  u16(out, static_cast<uint16_t>(entries.size()));
  u16(out, static_cast<uint16_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// `inner` (named `name`) in zips nested `levels` deep.
inline std::string NestedZip(std::string inner, int levels, std::string name = "eicar.com") {
  // Wraps from the inside out. Three levels give an archive holding level1.zip, which holds
  // level0.zip, which holds `name`; zero levels return `inner` unchanged.
  for (int i = 0; i < levels; ++i) {
    inner = Zip({{name, inner}});
    name = "level" + std::to_string(i) + ".zip";
  }
  return inner;
}

// Base64 lines of 76 characters, each ended with CR LF.
inline std::string Base64Lines(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes fill 24 bits, read out as four groups of six. At the end missing bytes count as
    // zero and show as '=': the single byte "M" gives "TQ==".
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    line += kAlphabet[(v >> 18) & 63];
    line += kAlphabet[(v >> 12) & 63];
    line += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    line += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    // The line grows by four characters at a time, so it meets 76 exactly, after 57 input bytes.
    if (line.size() == 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

// The signature files' time stamp in the tests.
constexpr time_t kBasesTime = 1700000000;

// Owns the installed engine and the spamd process for the whole test program. The constructor only
// puts files in place: Install must register the service before StartService can start it. The
// spamd port is chosen at construction, so the engine can be told of it long before spamd runs.
// The root is held by reference and must outlive this object.
class Stand {
 public:
  // Installs the stand-in and its signatures below the root and registers the service.
  explicit Stand(const testkit::TempRoot& root) : root_(root), spamd_port_(testkit::FreePort()) {
    folder_ = root.path() + "/opt/vxlgate";
    testkit::InstallPrograms(folder_, {"vexlor-engine"});
    signatures_ = folder_ + "/signatures";
    ::mkdir(signatures_.c_str(), 0755);
    for (const char* f : {"vexlor.ndb", "vexlor.hdb"}) {
      std::string to = signatures_ + "/" + f;
      testkit::CopyFile(testkit::BuildFile(std::string("signatures/") + f), to, 0644);
      // Set after the copy, because writing the file would stamp it with the present time, and the
      // tests compare the reported update time.
      utimbuf t{kBasesTime, kBasesTime};
      ::utime(to.c_str(), &t);
    }
  }

  const std::string& folder() const { return folder_; }
  const std::string& signatures() const { return signatures_; }
  std::string program() const { return folder_ + "/vexlor-engine"; }

  // Starts the loopback spamd on the port the engine is told of, once; false when it
  // did not come up.
  bool SpamdUp() {
    // A start that failed leaves the flag false, so the next test that needs spamd tries again.
    if (spamd_up_) return true;
    testkit::Process::Options o;
    // -L limits spamd to local tests, so scores do not hang on network lookups, and -x turns off
    // per-user configuration.
    o.args = {"-L", "-x", "-u", "nobody", "--listen=127.0.0.1:" + std::to_string(spamd_port_),
              "--max-children=3", "-s", "stderr", "--pidfile", root_.path() + "/spamd.pid"};
    o.output = root_.path() + "/spamd.log";
    spamd_.Start("/usr/sbin/spamd", o);
    spamd_up_ = testkit::WaitFor([&] { return testkit::PortOpen(spamd_port_); }, std::chrono::seconds(90),
                                 std::chrono::milliseconds(100));
    return spamd_up_;
  }
  void StopSpamd() {
    // The port is kept, so spamd can later come up again where the engine expects it.
    if (spamd_up_) spamd_.Stop(std::chrono::seconds(5));
    spamd_up_ = false;
  }
  std::string SpamdLog() const { return testkit::ReadFile(root_.path() + "/spamd.log"); }
  int spamd_port() const { return spamd_port_; }

  // Registers the service with these options (replacing an earlier registration).
  bool Install(const std::vector<std::string>& options) {
    // The engine program registers itself; success means it exited with 0 within 20 seconds.
    testkit::Process::Options o;
    o.args = {"--install"};
    o.args.insert(o.args.end(), options.begin(), options.end());
    testkit::Process p(program(), o);
    return p.Wait(std::chrono::seconds(20)) == 0;
  }
  std::vector<std::string> DefaultOptions() const {
    return {"--signatures", signatures_, "--spamd", "127.0.0.1:" + std::to_string(spamd_port_)};
  }

  bool StartService() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = scm ? OpenServiceW(scm, u"VexlorEngine", SERVICE_ALL_ACCESS) : nullptr;
    bool ok = s && StartServiceW(s, 0, nullptr);
    if (s) CloseServiceHandle(s);
    if (scm) CloseServiceHandle(scm);
    // The service manager accepting the start does not mean the engine takes calls yet, so this
    // waits up to 30 seconds for its socket.
    return ok && testkit::WaitFor([&] { return Listening(); }, std::chrono::seconds(30));
  }
  bool StopService() { return vxl::svc::StopService(u"VexlorEngine", 10000); }
  // Tests only that the socket's path exists and makes no connection, so a hung engine still
  // counts as listening.
  bool Listening() const {
    struct stat st {};
    return ::stat((root_.path() + "/var/run/pipe/vexlor.sock").c_str(), &st) == 0;
  }
  std::string ServiceLog() const { return testkit::ReadFile(vxl::svc::LogFilePath(u"VexlorEngine")); }

 private:
  const testkit::TempRoot& root_;
  std::string folder_, signatures_;
  testkit::Process spamd_;
  int spamd_port_ = 0;
  bool spamd_up_ = false;
};

}  // namespace enginetest
