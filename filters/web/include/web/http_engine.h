// The HTTP engine of one proxied connection: it parses both directions, holds a message
// until its scan is done, asks the scanner, and passes, re-frames or blocks it.
//
// It reaches the outside only through the three interfaces below (scanner, temporary
// files, the two-sided data stream) and a millisecond tick source; everything it cannot
// handle leaves Run/EndResponse as an exception with a clear text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/types.h"

namespace http {

// The scanning service as the engine sees it. Every operation returns true when the call
// failed and false when it completed; the flags are the caller's.
class IScanner {
 public:
  virtual ~IScanner() = default;
  virtual bool CheckURL(const std::string& url, bool& trusted, bool& blocked) = 0;
  // Forwards to the pointer form; an empty vector is not scanned (both flags false).
  virtual bool ScanAsBuff(const std::vector<char>& bytes, const std::string& name, bool& filtered,
                          bool& infected);
  virtual bool ScanAsBuff(const char* data, std::size_t length, const std::string& name,
                          bool& filtered, bool& infected) = 0;
  // Forwards to the pointer form.
  virtual bool ScanAsFile(const std::u16string& path, std::uint64_t size, const std::string& name,
                          bool& filtered, bool& infected);
  virtual bool ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name,
                          bool& filtered, bool& infected) = 0;
  // True when the last call failed because the scanning service was busy (it may succeed
  // later), not broken.
  virtual bool LastFailureBusy() const { return false; }
  // True when the last scan's anti-virus answer was "could not be checked" (a cut
  // archive, a limit of the engine) rather than a find: the infected flag is set for it.
  virtual bool LastUnchecked() const { return false; }
  // Why, as the engine says it ("Impossible to check: encrypted archive"); may be empty.
  virtual std::string LastUncheckedReason() const { return std::string(); }
  // Set around the scans of a prefix of a body still arriving (a partial send): such a scan
  // only judges (no incident, no quarantine) unless it finds a threat.
  virtual void SetPrefixScan(bool) {}
};

// Handles of temporary files are file descriptors.
inline HANDLE HandleFromFd(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
inline int FdFromHandle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }
inline HANDLE InvalidHandle() { return HandleFromFd(-1); }

// Temporary files for bodies too large for memory.
class IFileStorage {
 public:
  virtual ~IFileStorage() = default;
  // A new file, opened for reading and writing; its full path goes into name. The invalid
  // handle on failure.
  virtual HANDLE CreateNewTempFile(std::u16string& name) = 0;
  // Closes the handle (whatever it is) and removes the file.
  virtual void DeleteTempFile(HANDLE handle, const std::u16string& name) = 0;
  // Asks for room for n more bytes of the files before they are written: false (nothing
  // taken) when they are beyond the storage's bounds, with limit naming the bound met.
  // ReleaseBytes gives taken room back when its file goes.
  virtual bool HoldBytes(std::uint64_t /*n*/, const char** /*limit*/) { return true; }
  virtual void ReleaseBytes(std::uint64_t /*n*/) {}
  // Asks whether the file `name` may grow to `end` bytes within the bound of what the
  // storage's files hold at once (nothing is taken: its maker writes it directly): false,
  // with limit naming the bound, when it may not.
  virtual bool RoomInFile(const std::u16string& /*name*/, std::uint64_t /*end*/, const char** /*limit*/) {
    return true;
  }
};

// The two sides of a connection: A is the client side, B the server side.
class IDataStream {
 public:
  virtual ~IDataStream() = default;
  virtual std::size_t ReadA(char* buffer, std::size_t maximum) = 0;
  virtual std::size_t ReadB(char* buffer, std::size_t maximum) = 0;
  virtual void WriteA(const char* data, std::size_t length) = 0;
  virtual void WriteB(const char* data, std::size_t length) = 0;
  virtual void PushBackA(const char* data, std::size_t length) = 0;
  virtual void PushBackB(const char* data, std::size_t length) = 0;
  virtual bool ReadLineA(std::vector<char>& line) = 0;
  virtual bool ReadLineB(std::vector<char>& line) = 0;
  virtual std::size_t AvailableA() = 0;
  virtual std::size_t AvailableB() = 0;
  virtual bool EndOfDataA() = 0;
  virtual bool EndOfDataB() = 0;
};

}  // namespace http

// One side of the firewall data stream: bytes the filter context put in, bytes the engine
// wrote, bytes the engine gave back.
class CISAEndpoint {
 public:
  typedef std::function<void(const char*, std::size_t)> Sink;
  // Output is handed to the sink (when one is set) as soon as it grows past this size.
  static constexpr std::size_t kSinkThreshold = 64 * 1024;

  virtual ~CISAEndpoint() = default;

  void Put(const char* data, std::size_t length);
  std::size_t Read(char* buffer, std::size_t maximum);
  bool ReadLine(std::vector<char>& line);
  void Write(const char* data, std::size_t length);
  void PushBack(const char* data, std::size_t length);
  std::size_t Available() const;
  // Everything there is to send: the output, or when the engine wrote nothing, the
  // bytes it did not consume (pushed back first, then the input). False when empty.
  bool TakeOutput(std::vector<char>& out);
  // Output beyond the threshold goes to the sink as it is written (what is left below
  // the threshold stays for TakeOutput). An empty sink turns this off.
  void SetOutputSink(Sink sink, std::size_t threshold = kSinkThreshold);

 private:
  std::vector<char> input_;
  std::size_t input_head_ = 0;  // bytes of input_ already read
  std::vector<char> output_;
  std::vector<char> pushed_back_;
  std::size_t pushed_head_ = 0;
  Sink sink_;
  std::size_t threshold_ = kSinkThreshold;

  void Compact();
};

class CISADataStream : public http::IDataStream {
 public:
  CISAEndpoint& A() { return a_; }
  CISAEndpoint& B() { return b_; }

  std::size_t ReadA(char* buffer, std::size_t maximum) override { return a_.Read(buffer, maximum); }
  std::size_t ReadB(char* buffer, std::size_t maximum) override { return b_.Read(buffer, maximum); }
  void WriteA(const char* data, std::size_t length) override { a_.Write(data, length); }
  void WriteB(const char* data, std::size_t length) override { b_.Write(data, length); }
  void PushBackA(const char* data, std::size_t length) override { a_.PushBack(data, length); }
  void PushBackB(const char* data, std::size_t length) override { b_.PushBack(data, length); }
  bool ReadLineA(std::vector<char>& line) override { return a_.ReadLine(line); }
  bool ReadLineB(std::vector<char>& line) override { return b_.ReadLine(line); }
  std::size_t AvailableA() override { return a_.Available(); }
  std::size_t AvailableB() override { return b_.Available(); }
  bool EndOfDataA() override { return false; }
  bool EndOfDataB() override { return false; }

 private:
  CISAEndpoint a_;
  CISAEndpoint b_;
};

namespace http {

// A framing error of a message.
class CHttpProtocolViolation : public std::runtime_error {
 public:
  explicit CHttpProtocolViolation(const std::string& message) : std::runtime_error(message) {}
};

// The connection no longer carries HTTP. announced(): HTTP itself switched (101, or a 2xx
// answer to CONNECT); otherwise the bytes were not HTTP.
class protocol_switch_exception : public std::exception {
 public:
  explicit protocol_switch_exception(bool announced = false) : announced_(announced) {}
  const char* what() const noexcept override { return "protocol_switch_exception"; }
  bool announced() const { return announced_; }

 private:
  bool announced_;
};

// An orderly end of the exchange (after a reply of the engine itself).
class net_planned_disconnect_exception : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// Bounds on what one connection may make the engine hold or produce.
struct CHttpLimits {
  std::size_t max_line = 64 * 1024;          // one start, header, chunk-size or boundary line
  std::size_t max_header_block = 1024 * 1024;  // one header block, part headers or trailers
  unsigned max_nesting = 8;                   // message/* and multipart levels in the walk
  std::uint64_t max_decoded_size = 1ull << 30;  // the decoded bytes of one body
  // The decoded bytes of one message, all its bodies, parts and levels together (transfer
  // and content codings), and their greatest ratio to the bytes received for it (0: no
  // ratio). The ratio counts once the decoded bytes pass ratio_floor. Past either the
  // message could not be checked, decided before the bytes that would pass it are written.
  std::uint64_t max_decoded_total = 1ull << 30;
  std::uint32_t max_decoded_ratio = 1000;
  std::uint64_t ratio_floor = 1ull << 20;
  // A body whose content coding cannot be decoded to its end (unknown, corrupt, cut short,
  // beyond the decoded size) could not be checked: false blocks it; true scans what could
  // be read and passes it when that is clean.
  bool pass_undecodable = false;
};

typedef std::function<DWORD()> TickSource;

// The engine as the filter context owns it.
class IDataParser {
 public:
  virtual ~IDataParser() = default;
  // Runs the engine over what the stream holds. Returns the milliseconds after which it
  // wants to run again (0xFFFFFFFF: nothing to wait for).
  virtual DWORD Run() = 0;
  // The server closed: the current response is complete; then runs.
  virtual DWORD EndResponse() = 0;
  // How many times the engine has answered with a block reply or cut a response off
  // after a finding or a failed check.
  virtual unsigned BlockCount() const { return 0; }
  // A partial response (206) was completed: its ranges were scanned, the entity was not.
  virtual bool PartialResponse() const { return false; }
  // The current response's head went out and its framing (a length, or the chunked coding)
  // lets the client see that it ends short when the connection closes now.
  virtual bool CutShortShows() const { return false; }
};

// A new engine over the stream; all three are borrowed and must outlive it. An empty tick
// source means GetTickCount.
std::unique_ptr<IDataParser> CreateHttpEngine(IDataStream& stream, IScanner& scanner,
                                              IFileStorage& files, TickSource ticks = TickSource(),
                                              const CHttpLimits& limits = CHttpLimits());

}  // namespace http

namespace RodOdeda {

// A failed socket call: "net_exception (<function>, <line>). Error code <code>."
class net_exception : public std::exception {
 public:
  net_exception(const char* function, int line, int code);
  const char* what() const noexcept override { return message_.c_str(); }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The text of a socket address: the address, and ":port" unless the port is 0 (IPv6 in
// brackets when a port follows). An empty address gives "".
std::string DumpSockAddr(const void* address, std::size_t length);

}  // namespace RodOdeda
