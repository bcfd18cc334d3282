/*
 * Drives an HTTP engine with scripted bytes and gathers what it writes, asks the scanner and
 * leaves on disk. RunScript plays a whole script and returns an Outcome, while Harness keeps one
 * engine alive so that a test can look between steps. In both, client bytes go into endpoint A and
 * server bytes into B, a run follows, output comes back through the sinks, and time moves only
 * when a tick adds to the clock. The scanner judges by markers in the data, and the storage counts
 * its files. The encoders build test bodies, some through external programs and some through
 * libraries.
 */
#include "engine_kit.h"

#include <brotli/encode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace webtest {

// Keeps the low byte of each unit, so it reverses Wide exactly but loses anything above 0xFF.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}

std::u16string Wide(const std::string& s) {
  std::u16string out;
  // The step through unsigned char stops sign extension: where char is signed, byte 0xE9 would
  // otherwise become 0xFFE9 instead of 0x00E9.
  for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// The number is used up and the name set even when open fails, but the counters move only on
// success. O_EXCL turns an existing file into a failure instead of reusing it.
HANDLE FolderFileStorage::CreateNewTempFile(std::u16string& name) {
  if (fail) return http::InvalidHandle();
  const std::string path = folder_ + "/ToScan" + std::to_string(++next_);
  name = Wide(path);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return http::InvalidHandle();
  ++alive;
  ++created;
  return http::HandleFromFd(fd);
}

void FolderFileStorage::DeleteTempFile(HANDLE handle, const std::u16string& name) {
  if (handle != http::InvalidHandle()) close(http::FdFromHandle(handle));
  // Only a successful unlink lowers the count, so deleting the same name twice is counted once.
  if (unlink(Narrow(name).c_str()) == 0) --alive;
}

// Returns true when the call itself fails, leaving both flags as the caller had them. The
// unchecked state is reset first, so it describes the latest scan only.
bool ScriptedScanner::Judge(const std::string& data, bool& filtered, bool& infected) {
  unchecked_ = false;
  if (data.find("X-FAIL") != std::string::npos) return true;
  // As the scanning service answers: each call sets both flags for its data alone.
  filtered = data.find("X-FILTERED") != std::string::npos;
  infected = data.find("X-INFECTED") != std::string::npos;
  // A find outranks a cut: "X-CUT X-INFECTED" is infected with unchecked_ false, while "X-CUT"
  // alone sets both.
  if (data.find("X-CUT") != std::string::npos && data.find("X-END") == std::string::npos && !infected)
    infected = unchecked_ = true;
  return false;
}

// Raises flags but never clears them, so the caller must initialise both. A URL holding both words
// sets both.
bool ScriptedScanner::CheckURL(const std::string& url, bool& trusted, bool& blocked) {
  calls.push_back({"url", url, url.size(), ""});
  if (url.find("failurl") != std::string::npos) return true;
  if (url.find("blocked") != std::string::npos) blocked = true;
  if (url.find("trusted") != std::string::npos) trusted = true;
  return false;
}

bool ScriptedScanner::ScanAsBuff(const char* data, std::size_t length, const std::string& name,
                                 bool& filtered, bool& infected) {
  std::string bytes(data, length);
  calls.push_back({"buff", keep_data ? bytes : std::string(), length, name});
  return Judge(bytes, filtered, infected);
}

bool ScriptedScanner::ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name,
                                 bool& filtered, bool& infected) {
  // The verdict rests on what the file holds now, so the writer's data must have reached it; the
  // recorded size is the caller's figure, not the length read.
  std::ifstream in(Narrow(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  calls.push_back({"file", keep_data ? bytes : std::string(), size, name});
  return Judge(bytes, filtered, infected);
}

Outcome RunScript(const Script& script, bool bytewise, const http::CHttpLimits& limits) {
  TempDir dir;
  FolderFileStorage files(dir.path());
  ScriptedScanner scanner;
  CISADataStream stream;
  Outcome out;
  stream.A().SetOutputSink([&](const char* d, std::size_t n) { out.to_client.append(d, n); }, 0);
  stream.B().SetOutputSink([&](const char* d, std::size_t n) { out.to_server.append(d, n); }, 0);
  DWORD now = 5000;
  {
    // The inner block destroys the engine before files.alive is read below, so files deleted by
    // its destruction are no longer counted.
    std::unique_ptr<http::IDataParser> engine =
        http::CreateHttpEngine(stream, scanner, files, [&now]() { return now; }, limits);
    const Event* current = nullptr;
    std::size_t put = 0;
    // After an exception, hands over the part of the current event not yet put, so a bytewise run
    // leaves the same unread bytes as a whole one. If a 10-byte event throws on its 4th byte, put
    // is 4 and the other 6 follow.
    const auto rest = [&]() {
      if (!current || (current->kind != Event::kClient && current->kind != Event::kServer)) return;
      CISAEndpoint& side = current->kind == Event::kClient ? stream.A() : stream.B();
      if (put < current->bytes.size()) side.Put(current->bytes.data() + put, current->bytes.size() - put);
    };
    try {
      for (const Event& e : script) {
        current = &e;
        put = 0;
        switch (e.kind) {
          case Event::kClient:
          case Event::kServer: {
            CISAEndpoint& side = e.kind == Event::kClient ? stream.A() : stream.B();
            if (bytewise) {
              for (char c : e.bytes) {
                side.Put(&c, 1);
                // Counted before the run: if Run throws, this byte is already in the stream and
                // must not be put again.
                ++put;
                engine->Run();
              }
            } else {
              side.Put(e.bytes.data(), e.bytes.size());
              put = e.bytes.size();
              engine->Run();
            }
            break;
          }
          case Event::kEndResponse:
            engine->EndResponse();
            break;
          case Event::kTick:
            now += e.ms;
            engine->Run();
            break;
        }
      }
    } catch (const http::protocol_switch_exception& e) {
      out.error = e.what();
      out.announced_switch = e.announced();
      rest();
    } catch (const std::exception& e) {
      out.error = e.what();
      rest();
    }
    char buf[8192];
    for (std::size_t n; (n = stream.A().Read(buf, sizeof buf)) > 0;) out.unread_client.append(buf, n);
    for (std::size_t n; (n = stream.B().Read(buf, sizeof buf)) > 0;) out.unread_server.append(buf, n);
    out.calls = scanner.calls;
    out.files_created = files.created;
  }
  out.files_alive = files.alive;
  return out;
}

// The sinks and the clock capture this, and the engine is created last because it takes the other
// members.
Harness::Harness(const http::CHttpLimits& limits) : files(dir.path()) {
  stream.A().SetOutputSink([this](const char* d, std::size_t n) { client_.append(d, n); }, 0);
  stream.B().SetOutputSink([this](const char* d, std::size_t n) { server_.append(d, n); }, 0);
  engine = http::CreateHttpEngine(stream, scanner, files, [this]() { return now; }, limits);
}

// client_ and server_ are declared after engine and would be destroyed before it; the reset keeps
// the sinks' targets alive while the engine goes.
Harness::~Harness() { engine.reset(); }

// An exception leaves last_wait at its earlier value, and a later success does not clear error.
void Harness::Guard(const std::function<DWORD()>& f) {
  try {
    last_wait = f();
  } catch (const std::exception& e) {
    error = e.what();
  }
}

void Harness::Client(const std::string& bytes) {
  stream.A().Put(bytes.data(), bytes.size());
  Guard([this]() { return engine->Run(); });
}

void Harness::Server(const std::string& bytes) {
  stream.B().Put(bytes.data(), bytes.size());
  Guard([this]() { return engine->Run(); });
}

void Harness::End() {
  Guard([this]() { return engine->EndResponse(); });
}

void Harness::Tick(DWORD ms) {
  now += ms;
  Guard([this]() { return engine->Run(); });
}

std::string Harness::TakeClient() {
  std::string out;
  out.swap(client_);
  return out;
}

std::string Harness::TakeServer() {
  std::string out;
  out.swap(server_);
  return out;
}

std::string RunCommand(const std::string& command, const std::string& input) {
  TempDir dir;
  const std::string in = dir.path() + "/in", outp = dir.path() + "/out";
  {
    // The block closes the file, flushing the input before the command reads it.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  const std::string cmd = command + " < '" + in + "' > '" + outp + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + command);
  std::ifstream f(outp, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Gzip(const std::string& data) { return RunCommand("gzip -c -n", data); }

std::string Zlib(const std::string& data, bool raw) {
  // Window bits of -15 give bare deflate data, without the zlib header and check value.
  return RunCommand(raw ? "python3 -c 'import sys,zlib; c=zlib.compressobj(6, zlib.DEFLATED, -15); "
                          "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())'"
                        : "python3 -c 'import sys,zlib; "
                          "sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'",
                    data);
}

std::string Compress(const std::string& data) { return RunCommand("compress -c -f", data); }

std::string Brotli(const std::string& data) {
  // n goes in as the capacity and comes out as the length written. An empty result means failure,
  // since even empty input encodes to some bytes.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &n,
                             reinterpret_cast<std::uint8_t*>(&out[0])))
    return std::string();
  out.resize(n);
  return out;
}

std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(&out[0], out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) return std::string();
  out.resize(n);
  return out;
}

// The piece must be above zero, or the loop never advances. With 2500 bytes and pieces of 1000 the
// size lines are 3e8, 3e8 and 1f4; an empty body gives just the last chunk. Each trailer line must
// bring its own CRLF, as only the closing empty line is added.
std::string Chunk(const std::string& body, std::size_t piece, const std::string& trailer) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::size_t n = std::min(piece, body.size() - i);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, i, n);
    out += "\r\n";
  }
  out += "0\r\n" + trailer + "\r\n";
  return out;
}

}  // namespace webtest
