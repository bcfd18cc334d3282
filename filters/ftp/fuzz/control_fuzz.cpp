// The control-channel framing with the parser on arbitrary client and server
// bytes and data chunks: the first byte of each record picks the side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ftp_framing.h"
#include "ftp_parser.h"

namespace {

struct Sink : FTP::FTPConnection, FTP::FTPParserEvents, FTP::FTPDataConnection, FTP::FTPDataEvents {
  std::size_t bytes = 0;
  void SendRequest(const char*, std::uint32_t n) override { bytes += n; }
  void SendResponse(const char*, std::uint32_t n) override { bytes += n; }
  void OnSwitchToActiveMode(FTP::FTPParser*, const std::string&, std::uint32_t) override {}
  void OnSwitchToPassiveMode(FTP::FTPParser*, const std::string&, std::uint32_t) override {}
  void SendData(const char*, std::uint32_t n) override { bytes += n; }
  bool OnFile(FTP::FTPParser*, const std::string&, const std::string&, std::uint64_t, bool) override { return true; }
  // The length is tested first, so d is not read for an empty chunk. A leading X blocks, which
  // lets the input reach both verdicts.
  bool OnData(FTP::FTPParser*, const std::string&, const char* d, std::uint64_t n, bool) override {
    return n == 0 || d[0] != 'X';
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sink sink;
  FTP::ParserSettings s;
  s.maxMemBuffer = 4096;
  // The first input byte also chooses the scanning type by its parity: 7 gives 1, 8 gives 0. Empty
  // input has no byte to read and takes 1.
  s.scanningType = size > 0 ? data[0] % 2 : 1;
  s.dataAccumulationTime = 0;
  FTP::ParserEnvironment env;
  env.inlineKeepAlive = true;
  FTP::FTPParser* parser = new FTP::FTPParser(&sink, &sink, s, {"127.0.0.1", "127.0.0.1"}, env);
  parser->Impl().Attach(&sink, &sink, nullptr);
  // One framer for each side, as each keeps its own unfinished line from record to record.
  FTP::ControlFramer client(false, 1024), server(true, 1024);
  std::size_t i = 1;
  while (i < size) {
    const std::uint8_t kind = data[i] % 4;
    // The low two bits pick the kind and the other six the length, 1 to 64, cut to what is left.
    // Byte 13 means kind 1 (server) with 13 / 4 + 1 = 4 bytes; a header at the very end gets 0
    // bytes.
    const std::size_t n = std::min<std::size_t>(size - i - 1, data[i] / 4 + 1);
    const char* p = reinterpret_cast<const char*>(data + i + 1);
    i += 1 + n;
    try {
      if (kind == 0) {
        for (const std::string& u : client.Feed(p, n)) parser->Impl().OnClientCommand(u.data(), u.size());
      } else if (kind == 1) {
        for (const std::string& u : server.Feed(p, n)) parser->ProcessResponse(u.data(), u.size());
      } else if (kind == 2) {
        parser->Impl().OnDataChannelData(p, n);
      } else {
        // Ends one data connection and attaches the next, so that later records can start another
        // download.
        parser->Impl().OnDataStreamEnd();
        parser->Impl().OnDataConnectionClosed(&sink, &sink);
        parser->Impl().Attach(&sink, &sink, nullptr);
      }
    } catch (const std::exception&) {
    }
  }
  // The parser points into sink, so its reference is given back while sink still exists.
  parser->Release();
  return 0;
}
