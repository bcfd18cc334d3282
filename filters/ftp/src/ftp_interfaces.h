// The small interfaces through which the FTP parser reaches the world: the
// control connection and its address events (the control filter), and the data
// connection, its scan listeners and the store of a held download (the data
// filter). The parser owns none of them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace FTP {

class FTPParser;

class FTPConnection {
 public:
  virtual ~FTPConnection() = default;
  // Bytes of the parser's own to the server / to the client; throw on failure.
  virtual void SendRequest(const char* data, std::uint32_t length) = 0;
  virtual void SendResponse(const char* data, std::uint32_t length) = 0;
};

// Thrown by FTPParserEvents when the firewall refuses a data connection to the address
// (a port of this host's own services): the parser refuses the command or reply that
// named it.
class DataAddressRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FTPParserEvents {
 public:
  virtual ~FTPParserEvents() = default;
  // A PORT command / a 227 reply announced a data connection. port: p1 + 256 * p2,
  // so that its two bytes in memory are the port in network byte order. Throws
  // DataAddressRefused when the firewall refuses that address.
  virtual void OnSwitchToActiveMode(FTPParser* owner, const std::string& address, std::uint32_t port) = 0;
  virtual void OnSwitchToPassiveMode(FTPParser* owner, const std::string& address, std::uint32_t port) = 0;
};

class FTPDataConnection {
 public:
  virtual ~FTPDataConnection() = default;
  // Bytes to the client over the data connection; throws on failure.
  virtual void SendData(const char* data, std::uint32_t length) = 0;
};

class FTPDataEvents {
 public:
  virtual ~FTPDataEvents() = default;
  // Verdicts: true = clean, false = block.
  virtual bool OnFile(FTPParser* owner, const std::string& fileName, const std::string& path, std::uint64_t size,
                      bool incomplete) = 0;
  virtual bool OnData(FTPParser* owner, const std::string& fileName, const char* data, std::uint64_t size,
                      bool incomplete) = 0;
  // After a block verdict: why the object could not be checked when the cause passes (the
  // client may try again later): the scanning service busy or not answering in time, no
  // room for the scan, the engine or the scanning service not there. kNo for a finding or
  // any other failure.
  // kFailed: the check failed for a cause none of the others names.
  enum class Unchecked { kNo, kBusy, kNoRoom, kEngineDown, kServiceDown, kFailed };
  virtual Unchecked LastVerdictUnchecked() const { return Unchecked::kNo; }
  // After a block verdict on a part of a download (`incomplete`): true when that part could
  // not be checked (a cut archive, a limit of the engine). Nothing of it may reach the
  // client yet, and nothing is blocked for it: the verdict on the whole decides.
  virtual bool LastVerdictPartUnchecked() const { return false; }
  // After a block verdict on a whole download: why the object could not be checked, as the
  // engine says it ("Impossible to check: encrypted archive"); empty for a finding.
  virtual std::string LastVerdictUncheckedReason() const { return std::string(); }
  // After a clean verdict of OnData: the object's cured bytes when the engine cured it
  // (they are what the client gets); false when it was not cured. A file given to OnFile
  // is cured in place.
  virtual bool TakeCured(std::vector<char>* bytes) {
    (void)bytes;
    return false;
  }
};

// What the store of a held download throws when it cannot keep the bytes: there is no
// room for them, or (unavailable) the file storage is not there to take them.
class HoldFailure : public std::runtime_error {
 public:
  HoldFailure(const std::string& what, bool unavailable, std::string bound = std::string())
      : std::runtime_error(what), unavailable_(unavailable), bound_(std::move(bound)) {}
  bool unavailable() const { return unavailable_; }
  // The bound of what is held at once that the bytes would pass (its setting's name);
  // empty when the storage itself failed.
  const std::string& bound() const { return bound_; }

 private:
  bool unavailable_;
  std::string bound_;
};

class FTPFileHandler {
 public:
  virtual ~FTPFileHandler() = default;
  // Create and Append throw HoldFailure when the bytes cannot be kept.
  virtual void Create() = 0;
  virtual void Remove() = 0;
  virtual void GetFilePath(std::string& path) = 0;
  virtual void Append(const char* data, std::uint32_t length) = 0;
  // Appends the bytes at [position, position + length) to out.
  virtual void ReadFromPos(std::uint64_t position, std::uint64_t length, std::vector<char>& out) = 0;
};

}  // namespace FTP
