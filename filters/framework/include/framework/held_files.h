// The temporary files of the mail filters' held messages: a message over the memory
// part of the web filter's message storage (CMessageStorage::kMemoryLimit, 500,000
// bytes) lives in one temporary file of the file storage component, as the web filter's
// bodies do, and the mail model indexes a read-only mapping of that file. A rebuilt
// message (the model's ApplyChanges) goes into a new such file the same way.
//
// One CHeldFiles per connection, used by one thread at a time. What it makes keeps the
// file storage client alive: buffers may outlive the connection's objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/line_reader.h"
#include "mail/message.h"

namespace http {
class CHeldBytes;
class CTempFileStorage;
}  // namespace http

namespace isa {

class CHeldFiles {
 public:
  CHeldFiles();
  ~CHeldFiles();
  CHeldFiles(const CHeldFiles&) = delete;
  CHeldFiles& operator=(const CHeldFiles&) = delete;

  // The files' bytes count under this account of the road's ledger (CHeldBounds): a
  // spool or rebuilt message that would pass its bounds fails as one with no room, and
  // names the bound (CSpoolOverBound, TakeBound).
  void SetAccount(http::CHeldBytes* ledger, const std::string& account);

  // The memory part: a message over it goes into a file.
  static std::uint64_t MemoryPart();

  // Spools for the protocol engines' held messages.
  SpoolMaker Spools();
  // Builders for the model's rebuilt messages; a failed write marks no room.
  Mail::BuilderMaker Builders();
  // The bytes of a complete spool as the model's buffer (a mapping of its file, or its
  // bytes when they stayed in memory); null, traced under the caller's `file`, when the
  // file cannot be mapped.
  static std::shared_ptr<const Mail::CBuffer> BufferOf(CHeldSpool& spool, const char16_t* file);

  // The wire bytes of a checked message for a paced delivery (CISADataFilterImpl::SendPaced):
  // its dot-stuffed pieces after `prefix` (see CDotStuffer); the pages of a mapped message
  // are given back behind the pieces made. The source keeps the message to its last piece.
  static std::function<bool(std::string&)> MessagePieces(std::shared_ptr<const Mail::CBuffer> message,
                                                         const char* prefix);

  // A write of a rebuilt message failed since the last call (no room for the file).
  bool TakeNoRoom() {
    const bool r = *noRoom_;
    *noRoom_ = false;
    return r;
  }
  // The bound a rebuilt message's write met since the last call (empty: none).
  std::string TakeBound() {
    std::string r;
    r.swap(*bound_);
    return r;
  }
  // ... since the file storage was not available (not for want of room); taken with it.
  bool TakeUnavailable() {
    const bool r = *unavailable_;
    *unavailable_ = false;
    return r;
  }

 private:
  std::shared_ptr<http::CTempFileStorage> files_;
  std::shared_ptr<bool> noRoom_, unavailable_;
  std::shared_ptr<std::string> bound_;
};

}  // namespace isa
