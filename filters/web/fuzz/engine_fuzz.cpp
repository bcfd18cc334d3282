// The engine over a two-sided stream with the scripted scanner and a fake clock.
// Input: a sequence of 'C' or 'S' + 2-byte length + bytes (client or server data),
// 'E' (the server closed), 'T' + 2-byte milliseconds (the clock moves); anything else
// ends the script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>

#include "engine_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static webtest::TempDir* dir = new webtest::TempDir();
  webtest::FolderFileStorage files(dir->path());
  webtest::ScriptedScanner scanner;
  scanner.keep_data = false;
  CISADataStream stream;
  DWORD now = 0;
  http::CHttpLimits limits;
  limits.max_line = 8192;
  limits.max_header_block = 65536;
  limits.max_decoded_size = 4 << 20;
  {
    auto engine = http::CreateHttpEngine(stream, scanner, files, [&now] { return now; }, limits);
    std::size_t i = 0;
    try {
      while (i < size) {
        const std::uint8_t op = data[i++];
        if (op == 'E') {
          engine->EndResponse();
          continue;
        }
        if (i + 2 > size) break;
        const std::size_t n = data[i] | (data[i + 1] << 8);
        i += 2;
        if (op == 'T') {
          now += static_cast<DWORD>(n) * 16;
          engine->Run();
        } else if (op == 'C' || op == 'S') {
          const std::size_t m = std::min(n, size - i);
          (op == 'C' ? stream.A() : stream.B()).Put(reinterpret_cast<const char*>(data + i), m);
          i += m;
          engine->Run();
        } else {
          break;
        }
        std::vector<char> out;
        stream.A().TakeOutput(out);
        stream.B().TakeOutput(out);
      }
    } catch (const std::exception&) {
      // Every failure leaves the engine as an exception with a text.
    }
  }
  if (files.alive != 0) std::abort();  // a temporary file outlived its holders
  return 0;
}
