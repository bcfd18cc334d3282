// The stand-in's quarantine: entries kept as files in one folder, served over
// the engine's quarantine interface.
//
// Per entry "<id>.obj" holds the object and "<id>.meta" what was said of it
// (application code, time, size, description, additional data). Both are
// written under temporary names, synced and renamed, the metadata last, so an
// entry exists exactly when its metadata file does; what a crash leaves half
// done is removed at the next start.
//
// The folder is bounded: the entries together take at most a size on disk (each
// counted by the blocks its two files hold, at least one block a file), they are
// at most a number, and none is older than an age; past any of them the oldest
// entries are removed first (against the size and the number the newest one
// stays), so that a stream of infected objects cannot fill the disk or its
// inodes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/quarantine.h"
#include "rpc/server.h"

namespace vexlor_engine {

// Switches for tests of the client's failure handling.
struct QuarantineTestMode {
  bool no_end = false;      // a listing ends without its end record
  bool cut = false;         // the last entry record of a listing is cut in half
  bool zero_reads = false;  // every sink read fills 0 bytes
  int hold_ms = 0;          // a put waits this long before it commits (its reply waits too)
  // "noend", "cut", "zeroreads" or "hold:MS"; false for anything else.
  bool Parse(const std::string& text);
};

// What the quarantine may hold; 0 leaves that bound off.
struct QuarantineBounds {
  static constexpr uint64_t kDefaultMaxBytes = uint64_t(1024) << 20;  // 1024 MiB
  static constexpr uint64_t kDefaultMaxAgeSeconds = 30 * 86400;      // 30 days
  static constexpr uint64_t kDefaultMaxEntries = 100000;
  uint64_t max_bytes = kDefaultMaxBytes;
  uint64_t max_age_seconds = kDefaultMaxAgeSeconds;
  uint64_t max_entries = kDefaultMaxEntries;
};

class Quarantine {
 public:
  Quarantine(std::string folder, QuarantineTestMode mode, QuarantineBounds bounds = {});

  // Makes the folder, removes what an interrupted put or delete left and what lies past the
  // bounds; false with a reason.
  bool Open(std::string* error);
  void Register(vxl::rpc::Server& server);

  const std::string& folder() const { return folder_; }

  // The largest additional data and description a put accepts.
  static constexpr uint32_t kMaxData = 32768;
  static constexpr size_t kMaxDescription = 4096;
  // The piece in which objects are copied.
  static constexpr size_t kCopyPiece = 1 << 20;

  // The entries, ordered by identifier.
  std::vector<vexlor::qr_item_t> List();
  int32_t PutBuffer(uint32_t application, uint32_t kind, const std::u16string& description,
                    const std::vector<uint8_t>& data, const std::vector<uint8_t>& object);
  int32_t PutFile(uint32_t application, uint32_t kind, const std::u16string& description,
                  const std::vector<uint8_t>& data, const std::string& path);
  int32_t Restore(const std::string& id, const std::string& path, const vxl::rpc::CallInfo& call);
  int32_t Delete(const std::string& id);
  int32_t DeleteAll();

 private:
  struct Meta {
    uint32_t application = 0;
    uint32_t kind = 0;
    uint64_t time = 0;
    uint64_t size = 0;
    std::u16string description;
    std::string data;
  };
  std::string NewId() const;
  std::string PathOf(const std::string& id, const char* suffix) const;
  bool ReadMeta(const std::string& id, Meta* meta) const;
  // Writes the metadata, then commits both temporary files under the lock.
  int32_t Commit(const std::string& id, const Meta& meta);
  // Copies from fd into a new temporary object file; 0 or an error code.
  int32_t CopyIn(int fd, const std::string& id, uint64_t* size);
  int32_t WriteTemp(const std::string& path, const void* data, size_t size);
  void SyncFolder() const;
  static bool ValidId(const std::string& id);
  // Bytes an entry takes on disk, as counted against the size bound: the blocks of its
  // object and metadata files, at least one block each (what its inode and name cost).
  uint64_t Footprint(const std::string& id, const Meta& meta) const;
  // Removes the oldest entries while the bounds are passed, never the one named by keep nor,
  // for the size and the number, the newest one; called with the lock held.
  void Enforce(const std::string& keep);
  void Forget(const std::string& id);

  std::string folder_;
  QuarantineTestMode mode_;
  QuarantineBounds bounds_;
  std::mutex mu_;
  // The entries by age: (time put, order of the put) -> identifier, and what each takes.
  std::set<std::pair<std::pair<uint64_t, uint64_t>, std::string>> by_age_;
  std::map<std::string, std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> entries_;
  uint64_t total_bytes_ = 0;
  uint64_t puts_ = 0;
};

}  // namespace vexlor_engine
