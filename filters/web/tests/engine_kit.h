// Test kit of the HTTP engine: a temporary folder, a file storage over it, a scripted
// scanner, a fake clock and a driver that runs scripted byte streams through the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "web/http_engine.h"

namespace webtest {

// A fresh folder, removed with its files at the end.
using TempDir = testkit::TempRoot;

// Files "<folder>/ToScan<n>" opened read-write; counts the files alive.
class FolderFileStorage : public http::IFileStorage {
 public:
  explicit FolderFileStorage(const std::string& folder) : folder_(folder) {}
  HANDLE CreateNewTempFile(std::u16string& name) override;
  void DeleteTempFile(HANDLE handle, const std::u16string& name) override;
  int alive = 0;
  int created = 0;
  bool fail = false;

 private:
  std::string folder_;
  int next_ = 0;
};

std::string Narrow(const std::u16string& s);
std::u16string Wide(const std::string& s);

// Verdicts by rule: a body holding "X-INFECTED" is infected, "X-FILTERED" filtered,
// "X-FAIL" fails the call, "X-CUT" without "X-END" could not be checked (a cut archive:
// infected, with LastUnchecked); URLs holding "blocked" are blocked, "trusted" trusted,
// "failurl" fail. Every call is recorded.
class ScriptedScanner : public http::IScanner {
 public:
  struct Call {
    std::string kind;  // "url", "buff", "file"
    std::string data;  // the URL, the bytes, or the file's bytes
    std::uint64_t size = 0;
    std::string name;
  };
  bool CheckURL(const std::string& url, bool& trusted, bool& blocked) override;
  using http::IScanner::ScanAsBuff;
  using http::IScanner::ScanAsFile;
  bool ScanAsBuff(const char* data, std::size_t length, const std::string& name, bool& filtered,
                  bool& infected) override;
  bool ScanAsFile(const char16_t* path, std::uint64_t size, const std::string& name, bool& filtered,
                  bool& infected) override;
  bool LastUnchecked() const override { return unchecked_; }
  std::string LastUncheckedReason() const override {
    return unchecked_ ? "Impossible to check: incomplete archive" : std::string();
  }
  std::vector<Call> calls;
  bool keep_data = true;

 private:
  bool unchecked_ = false;
  bool Judge(const std::string& data, bool& filtered, bool& infected);
};

struct Event {
  enum Kind { kClient, kServer, kEndResponse, kTick } kind;
  std::string bytes;
  DWORD ms = 0;
};
typedef std::vector<Event> Script;

inline Event Client(const std::string& b) { return {Event::kClient, b, 0}; }
inline Event Server(const std::string& b) { return {Event::kServer, b, 0}; }
inline Event End() { return {Event::kEndResponse, "", 0}; }
inline Event Tick(DWORD ms) { return {Event::kTick, "", ms}; }

struct Outcome {
  std::string to_client;
  std::string to_server;
  std::string error;  // what() of the exception that left the engine, else empty
  bool announced_switch = false;
  // Bytes the engine did not read (after a switch: what passes on unchanged).
  std::string unread_client;
  std::string unread_server;
  std::vector<ScriptedScanner::Call> calls;
  int files_created = 0;
  int files_alive = 0;
};

// One engine over a data stream, driven step by step.
class Harness {
 public:
  explicit Harness(const http::CHttpLimits& limits = http::CHttpLimits());
  ~Harness();
  // Each puts the bytes (or moves the clock) and runs; an exception's text goes to error.
  void Client(const std::string& bytes);
  void Server(const std::string& bytes);
  void End();
  void Tick(DWORD ms);
  // What the engine wrote for the client (server) since the last call.
  std::string TakeClient();
  std::string TakeServer();

  TempDir dir;
  FolderFileStorage files;
  ScriptedScanner scanner;
  CISADataStream stream;
  DWORD now = 5000;
  DWORD last_wait = 0;
  std::string error;
  std::unique_ptr<http::IDataParser> engine;

 private:
  void Guard(const std::function<DWORD()>& f);
  std::string client_, server_;
};

// Runs the script through a new engine; bytewise: every Put is one byte, each followed by
// a run. After an exception the rest of the script is not run.
Outcome RunScript(const Script& script, bool bytewise, const http::CHttpLimits& limits = http::CHttpLimits());

std::string Gzip(const std::string& data);                 // the gzip program
std::string Zlib(const std::string& data, bool raw);        // python3's zlib
std::string Compress(const std::string& data);             // ncompress's compress
std::string Brotli(const std::string& data);               // libbrotlienc
std::string Zstd(const std::string& data);                 // libzstd
std::string Chunk(const std::string& body, std::size_t piece, const std::string& trailer = "");
std::string RunCommand(const std::string& command, const std::string& input);

}  // namespace webtest
