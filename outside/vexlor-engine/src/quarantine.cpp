/*
 * Keeps quarantined objects as pairs of files in one folder and serves them through procedures
 * registered on an RPC server. A put writes the object under a temporary name, then Commit writes
 * the metadata, renames both and enters the pair in the in-memory index under mu_. Open makes the
 * folder and rebuilds that index (by_age_, entries_, total_bytes_) from the metadata on disk, so
 * it has to run before puts; Enforce works from the index alone. Listing and restoring go by the
 * folder instead. A client's listing passes through a Sink that enumerate fills with encoded
 * records and reads drain.
 */
#include "quarantine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include "registry/registry.h"

namespace vexlor_engine {

using vexlor::qr_item_t;
using vxl::rpc::CallInfo;
using vxl::rpc::MakeProcedure;

namespace {

constexpr int32_t kFileNotFound = 2;
constexpr int32_t kPathNotFound = 3;
constexpr int32_t kAccessDenied = 5;
constexpr int32_t kInvalidParameter = 87;
// These values do not fit a signed 32-bit integer, so they are written unsigned and cast: the bit
// pattern is kept and the results are negative.
constexpr int32_t kBadRestoreName = static_cast<int32_t>(0xE14A0001u);
constexpr int32_t kVolumeNotWritable = static_cast<int32_t>(0xE14A0003u);
constexpr int32_t kRestoreExists = static_cast<int32_t>(0xE14A0004u);
constexpr int32_t kNoFreeSpace = static_cast<int32_t>(0xE14A0006u);

// Four characters with no terminator, so it is copied and compared by length, not as a string.
const char kMagic[4] = {'V', 'X', 'Q', '1'};
// Open removes whatever starts with this. A temporary metadata name has 5 + 32 + 5 = 42
// characters, so the 37-character test of the folder scans passes over it.
const char kTempPrefix[] = ".tmp-";

// A full disk and a used-up quota give the same code; errors not named here, such as EIO or EROFS,
// count as a volume that cannot be written.
int32_t WriteError(int err) {
  if (err == ENOSPC || err == EDQUOT) return kNoFreeSpace;
  if (err == EACCES || err == EPERM) return kAccessDenied;
  return kVolumeNotWritable;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  // write may take only part of the bytes, so the loop goes on from where it stopped. With n of 0
  // nothing is written and the result is true, which lets an empty object be stored.
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Low byte first whatever the host's order: 0x01020304 goes out as 04 03 02 01.
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& o, uint64_t v) {
  for (int i = 0; i < 8; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One listing session: the records waiting for the client's reads.
struct Sink {
  std::deque<std::vector<uint8_t>> records;
  bool enumerated = false;
};

}  // namespace

bool QuarantineTestMode::Parse(const std::string& text) {
  // The assignment is also the value returned, so the switch is set and true reported in one step.
  if (text == "noend") return no_end = true;
  if (text == "cut") return cut = true;
  if (text == "zeroreads") return zero_reads = true;
  // "hold:250" waits 250 ms. atoi gives 0 where no number follows, so "hold:" and "hold:x" are
  // refused.
  if (text.rfind("hold:", 0) == 0) {
    hold_ms = std::atoi(text.c_str() + 5);
    return hold_ms > 0;
  }
  return false;
}

Quarantine::Quarantine(std::string folder, QuarantineTestMode mode, QuarantineBounds bounds)
    : folder_(std::move(folder)), mode_(mode), bounds_(bounds) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

bool Quarantine::Open(std::string* error) {
  // Every folder of the path, as mkdir -p does.
  for (size_t pos = 1; pos != std::string::npos;) {
    // The search starts at 1 so that a leading slash makes no empty part. For "/a/b" it finds the
    // slash at 2 and makes "/a", then finds none, and substr with npos gives the whole "/a/b".
    pos = folder_.find('/', pos);
    std::string part = folder_.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
    if (pos != std::string::npos) ++pos;
  }
  // mkdir reports EEXIST for a plain file of that name too, so the kind is checked here. stat
  // follows links: a link to a folder will do.
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = folder_ + " is no folder";
    return false;
  }
  // Leftovers: temporary files, and objects whose metadata never got its name.
  DIR* d = ::opendir(folder_.c_str());
  if (!d) {
    *error = "cannot read " + folder_ + ": " + std::strerror(errno);
    return false;
  }
  // Names are gathered first and unlinked after the scan, since readdir does not promise what it
  // returns for a folder changed under it.
  std::vector<std::string> remove;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind(kTempPrefix, 0) == 0) {
      remove.push_back(name);
      continue;
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".obj") == 0) {
      std::string id = name.substr(0, name.size() - 4);
      struct stat ms {};
      // An object is left alone like this when a put stopped between its two renames, or a removal
      // between its two unlinks.
      if (::stat(PathOf(id, ".meta").c_str(), &ms) != 0) remove.push_back(name);
    }
  }
  ::closedir(d);
  for (auto& n : remove) ::unlink((folder_ + "/" + n).c_str());
  if (!remove.empty()) SyncFolder();
  // The entries there are, oldest first by the time they were put (ties by identifier).
  std::vector<std::pair<uint64_t, std::string>> found;
  if (DIR* all = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(all)) {
      std::string name = e->d_name;
      // 37 is the 32 digits of an identifier plus the 5 characters of ".meta".
      if (name.size() == 37 && name.compare(32, 5, ".meta") == 0 && ValidId(name.substr(0, 32)))
        found.emplace_back(0, name.substr(0, 32));
    }
    ::closedir(all);
  }
  std::lock_guard<std::mutex> lk(mu_);
  // Held as ((time, identifier), footprint), so that plain pair ordering gives the order wanted.
  std::vector<std::pair<std::pair<uint64_t, std::string>, uint64_t>> known;
  for (auto& f : found) {
    Meta m;
    if (!ReadMeta(f.second, &m)) continue;  // listed with a warning, never counted or removed here
    known.push_back({{m.time, f.second}, Footprint(f.second, m)});
  }
  std::sort(known.begin(), known.end());
  for (auto& k : known) {
    // Numbers are handed out in sorted order and Commit goes on from there. Two entries of time
    // 100 get (100, 0) and (100, 1), and a put in that same second gets (100, 2) and so counts as
    // newer.
    const auto key = std::make_pair(k.first.first, puts_++);
    by_age_.insert({key, k.first.second});
    entries_[k.first.second] = {key, k.second};
    total_bytes_ += k.second;
  }
  // The empty name matches no identifier, so no entry is exempt from the age bound at the start.
  Enforce("");
  return true;
}

uint64_t Quarantine::Footprint(const std::string& id, const Meta& m) const {
  auto on_disk = [](const std::string& path, uint64_t bytes) {
    constexpr uint64_t kBlock = 4096;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // st_blocks counts units of 512 bytes. A 10-byte file in one 4096-byte block has 8 of them
      // and counts 4096; an empty file may have none and is raised to one block.
      bytes = static_cast<uint64_t>(st.st_blocks) * 512;
      const uint64_t block = st.st_blksize > 0 ? static_cast<uint64_t>(st.st_blksize) : kBlock;
      return std::max(bytes, block);
    }
    // Used when stat fails: the known length is rounded up to whole blocks, 5000 bytes to 8192 and
    // 0 bytes to 4096.
    return std::max<uint64_t>((bytes + kBlock - 1) / kBlock * kBlock, kBlock);
  };
  return on_disk(PathOf(id, ".obj"), m.size) +
         on_disk(PathOf(id, ".meta"), 40 + m.description.size() * 2 + m.data.size());
}

// Takes the entry out of both indexes; entries_ supplies the age key needed to find it in by_age_.
// The footprint subtracted is the one recorded when the entry was added, not a new measurement, so
// the total stays in step. An unknown identifier changes nothing, which lets Delete call this for
// entries whose metadata Open could not read.
void Quarantine::Forget(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  by_age_.erase({it->second.first, id});
  total_bytes_ -= std::min(total_bytes_, it->second.second);
  entries_.erase(it);
}

void Quarantine::Enforce(const std::string& keep) {
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  bool removed = false;
  for (auto it = by_age_.begin(); it != by_age_.end();) {
    // Worked out anew each round, because Forget lowers the totals. With a bound of 10000 bytes
    // and three entries of 8192 each, 24576 and then 16384 are too much, so the two oldest go and
    // 8192 stays.
    const bool too_big = (bounds_.max_bytes && total_bytes_ > bounds_.max_bytes) ||
                         (bounds_.max_entries && entries_.size() > bounds_.max_entries);
    // The age is added to the entry's time rather than subtracted from now, where an entry dated
    // in the future would wrap around. With an age of 60, an entry put at 1000 goes at 1061, not
    // at 1060.
    const bool too_old = bounds_.max_age_seconds && it->first.first + bounds_.max_age_seconds < now;
    // The set runs from oldest to newest, so once an entry passes both tests those after it do
    // too.
    if (!too_big && !too_old) break;
    // The identifier is copied and the iterator moved on first, because Forget erases this node.
    // The step also lets the next test tell that this was the newest entry: the iterator is then
    // at the end.
    const std::string id = it->second;
    ++it;
    // the entry just put stays, and against the size the newest one (a single object over it)
    if (id == keep || (!too_old && it == by_age_.end())) continue;
    // the metadata first: the entry is gone the moment it loses its name
    ::unlink(PathOf(id, ".meta").c_str());
    ::unlink(PathOf(id, ".obj").c_str());
    Forget(id);
    removed = true;
  }
  if (removed) SyncFolder();
}

// Lower-case hexadecimal only, which admits neither '/' nor '.', so an identifier sent by a client
// cannot lead PathOf out of the folder.
bool Quarantine::ValidId(const std::string& id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Sixteen bytes written as 32 hexadecimal digits, the form ValidId demands. getrandom may be
// interrupted or return fewer bytes than asked, hence the loop.
std::string Quarantine::NewId() const {
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof raw) {  // no random source: time and a counter still make the name unique
    static std::atomic<uint64_t> counter{0};
    uint64_t a = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The process number fills the upper half and the counter the lower, so two calls within one
    // clock tick still differ. Random bytes already received are overwritten.
    uint64_t b = counter++ ^ (static_cast<uint64_t>(::getpid()) << 32);
    std::memcpy(raw, &a, 8);
    std::memcpy(raw + 8, &b, 8);
  }
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : raw) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

std::string Quarantine::PathOf(const std::string& id, const char* suffix) const {
  return folder_ + "/" + id + suffix;
}

// Makes renames and removals in the folder durable, which syncing the files themselves does not
// do. Failure is not reported, and callers carry on.
void Quarantine::SyncFolder() const {
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int32_t Quarantine::WriteTemp(const std::string& path, const void* data, size_t size) {
  // O_EXCL refuses a name that already exists instead of writing over it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return WriteError(errno);
  bool ok = WriteAll(fd, data, size) && ::fsync(fd) == 0;
  // Saved at once, as close and unlink may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return WriteError(err);
  }
  return 0;
}

// On failure the temporary object is removed here; on success it belongs to Commit, which renames
// or removes it.
int32_t Quarantine::CopyIn(int from, const std::string& id, uint64_t* size) {
  const std::string tmp = folder_ + "/" + kTempPrefix + id + ".obj";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return WriteError(errno);
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kCopyPiece]);
  uint64_t total = 0;
  int32_t result = 0;
  for (;;) {
    ssize_t n = ::read(from, piece.get(), kCopyPiece);
    if (n < 0 && errno == EINTR) continue;
    // A failing source is reported as access denied, while a failing target goes through
    // WriteError, so the client can tell a full disk from an unreadable object.
    if (n < 0) {
      result = kAccessDenied;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(fd, piece.get(), static_cast<size_t>(n))) {
      result = WriteError(errno);
      break;
    }
    // The size recorded is what was copied, not what fstat said, so it fits the stored object even
    // if the source changed length meanwhile.
    total += static_cast<uint64_t>(n);
  }
  // The content must be on disk before Commit gives the object its final name, or a crash could
  // leave a named object without its bytes.
  if (result == 0 && ::fsync(fd) != 0) result = WriteError(errno);
  ::close(fd);
  if (result != 0) {
    ::unlink(tmp.c_str());
    return result;
  }
  *size = total;
  return 0;
}

int32_t Quarantine::Commit(const std::string& id, const Meta& m) {
  // Layout: magic, application, kind, time, size, then description and data, each after its
  // length. ReadMeta reads the same order, so the two must change together.
  std::vector<uint8_t> b(kMagic, kMagic + 4);
  Put32(b, m.application);
  Put32(b, m.kind);
  Put64(b, m.time);
  Put64(b, m.size);
  // The length is in bytes, not characters: "ab" is stored as 4.
  Put32(b, static_cast<uint32_t>(m.description.size() * 2));
  for (char16_t c : m.description) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  Put32(b, static_cast<uint32_t>(m.data.size()));
  b.insert(b.end(), m.data.begin(), m.data.end());
  const std::string tmp_obj = folder_ + "/" + kTempPrefix + id + ".obj";
  const std::string tmp_meta = folder_ + "/" + kTempPrefix + id + ".meta";
  // The wait comes before the lock is taken, so a held put does not stop other calls.
  if (mode_.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(mode_.hold_ms));
  int32_t r = WriteTemp(tmp_meta, b.data(), b.size());
  // From here on the temporary object is Commit's to clean up; the put methods just pass on the
  // code.
  if (r != 0) {
    ::unlink(tmp_obj.c_str());
    return r;
  }
  // The renames and the index change under one lock, so List, Delete and Enforce do not meet an
  // entry that has its files but no place in the index.
  std::lock_guard<std::mutex> lk(mu_);
  if (::rename(tmp_obj.c_str(), PathOf(id, ".obj").c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_obj.c_str());
    ::unlink(tmp_meta.c_str());
    return WriteError(err);
  }
  // The object's name has to reach the disk before the metadata's, otherwise a crash could leave
  // an entry with no object.
  SyncFolder();
  if (::rename(tmp_meta.c_str(), PathOf(id, ".meta").c_str()) != 0) {
    int err = errno;
    ::unlink(PathOf(id, ".obj").c_str());
    ::unlink(tmp_meta.c_str());
    return WriteError(err);
  }
  SyncFolder();
  const auto key = std::make_pair(m.time, puts_++);
  by_age_.insert({key, id});
  const uint64_t footprint = Footprint(id, m);
  entries_[id] = {key, footprint};
  total_bytes_ += footprint;
  // Naming the new entry matters when the clock was set back: it may then sort before older puts
  // and would be the first to go.
  Enforce(id);
  return 0;
}

bool Quarantine::ReadMeta(const std::string& id, Meta* m) const {
  int fd = ::open(PathOf(id, ".meta").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  std::vector<uint8_t> b;
  // Far above what a put can write: 36 bytes of fixed fields, 8192 of description and 32768 of
  // data. For a larger or irregular file the buffer stays empty and the magic test refuses it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 1 << 20) {
    b.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < b.size()) {
      ssize_t n = ::read(fd, b.data() + got, b.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    b.resize(got);
  }
  ::close(fd);
  try {
    if (b.size() < 4 || std::memcmp(b.data(), kMagic, 4) != 0) return false;
    vexlor::block_reader_t r(b.data() + 4, b.size() - 4);
    m->application = r.u32();
    m->kind = r.u32();
    m->time = r.u64();
    m->size = r.u64();
    m->description = r.wtext();
    m->data = r.text();
    // Bytes left over mean the content is not what Commit wrote. After false, the fields of m may
    // be partly filled and are not to be used.
    return r.remaining() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<qr_item_t> Quarantine::List() {
  std::vector<std::string> ids;
  {
    // Held for the folder scan only. The metadata is read afterwards, so an entry deleted in
    // between fails ReadMeta and is left out with the warning.
    std::lock_guard<std::mutex> lk(mu_);
    Enforce("");  // what grew too old since the last put is not listed
    DIR* d = ::opendir(folder_.c_str());
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() == 37 && name.compare(32, 5, ".meta") == 0 && ValidId(name.substr(0, 32)))
        ids.push_back(name.substr(0, 32));
    }
    ::closedir(d);
  }
  // readdir gives names in no set order.
  std::sort(ids.begin(), ids.end());
  std::vector<qr_item_t> out;
  for (auto& id : ids) {
    Meta m;
    if (!ReadMeta(id, &m)) {
      std::fprintf(stderr, "vexlor-engine: quarantine entry %s has unreadable metadata\n", id.c_str());
      continue;
    }
    qr_item_t i;
    std::memcpy(i.id, id.data(), id.size());
    i.texts[0] = m.description;
    i.number = m.kind;
    i.data = m.data;
    i.numbers[3] = m.time;
    i.numbers[4] = m.size;
    i.enums[0] = m.kind;
    i.application = m.application;
    out.push_back(std::move(i));
  }
  return out;
}

int32_t Quarantine::PutBuffer(uint32_t application, uint32_t kind, const std::u16string& description,
                              const std::vector<uint8_t>& data, const std::vector<uint8_t>& object) {
  // Checked before anything is written. The description is counted in UTF-16 units; the object
  // itself has no limit here.
  if (data.size() > kMaxData || description.size() > kMaxDescription) return kInvalidParameter;
  const std::string id = NewId();
  int32_t r = WriteTemp(folder_ + "/" + kTempPrefix + id + ".obj", object.data(), object.size());
  if (r != 0) return r;
  Meta m{application, kind, static_cast<uint64_t>(std::time(nullptr)), object.size(), description,
         std::string(data.begin(), data.end())};
  return Commit(id, m);
}

int32_t Quarantine::PutFile(uint32_t application, uint32_t kind, const std::u16string& description,
                            const std::vector<uint8_t>& data, const std::string& path) {
  if (data.size() > kMaxData || description.size() > kMaxDescription) return kInvalidParameter;
  if (path.empty()) return kFileNotFound;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; it is cleared again
  // before the copy. A symbolic link as the last part of the path fails with ELOOP and is reported
  // as access denied.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? kFileNotFound : kAccessDenied;
  struct stat st {};
  // The open descriptor is examined, not the path, so what is checked is also what is copied.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kAccessDenied;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::string id = NewId();
  uint64_t size = 0;
  int32_t r = CopyIn(fd, id, &size);
  ::close(fd);
  if (r != 0) return r;
  Meta m{application, kind, static_cast<uint64_t>(std::time(nullptr)), size, description,
         std::string(data.begin(), data.end())};
  return Commit(id, m);
}

// Copies the object out and leaves the entry in quarantine. No lock is taken: once the object is
// open, its content stays readable even if the entry is deleted during the copy.
int32_t Quarantine::Restore(const std::string& id, const std::string& path, const CallInfo& call) {
  if (id.size() > vexlor::kQrIdMax) return kInvalidParameter;
  if (!ValidId(id)) return kFileNotFound;
  if (path.empty() || path[0] != '/') return kBadRestoreName;
  int from = ::open(PathOf(id, ".obj").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat ms {};
  // The metadata decides whether an entry exists, so an object without it counts as not found.
  if (from < 0 || ::stat(PathOf(id, ".meta").c_str(), &ms) != 0) {
    if (from >= 0) ::close(from);
    return kFileNotFound;
  }
  struct stat st {};
  // lstat sees the link itself, so even a dangling link counts as existing. A file that appears
  // after this test is caught by O_EXCL below.
  if (::lstat(path.c_str(), &st) == 0) {
    ::close(from);
    return kRestoreExists;
  }
  int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) {
    int err = errno;
    ::close(from);
    if (err == EEXIST || err == ELOOP) return kRestoreExists;
    if (err == ENOENT || err == ENOTDIR) return kPathNotFound;
    return WriteError(err);
  }
  int32_t result = 0;
  ::fchmod(to, 0600);
  // The file belongs to the caller, not to the engine.
  if (call.local_socket && call.peer_uid != static_cast<uint32_t>(::geteuid()) &&
      ::fchown(to, call.peer_uid, static_cast<gid_t>(-1)) != 0)
    result = kAccessDenied;
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kCopyPiece]);
  // Skipped when the change of owner failed; the empty file is then removed at the end.
  while (result == 0) {
    ssize_t n = ::read(from, piece.get(), kCopyPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = kAccessDenied;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(to, piece.get(), static_cast<size_t>(n))) result = WriteError(errno);
  }
  if (result == 0 && ::fsync(to) != 0) result = WriteError(errno);
  ::close(to);
  ::close(from);
  if (result != 0) ::unlink(path.c_str());
  return result;
}

int32_t Quarantine::Delete(const std::string& id) {
  if (id.size() > vexlor::kQrIdMax) return kInvalidParameter;
  if (!ValidId(id)) return kFileNotFound;
  std::lock_guard<std::mutex> lk(mu_);
  // Metadata goes first: if the process stops before the second unlink, the next Open finds an
  // object without metadata and removes it.
  if (::unlink(PathOf(id, ".meta").c_str()) != 0) return kFileNotFound;
  ::unlink(PathOf(id, ".obj").c_str());
  Forget(id);
  SyncFolder();
  return 0;
}

int32_t Quarantine::DeleteAll() {
  std::lock_guard<std::mutex> lk(mu_);
  DIR* d = ::opendir(folder_.c_str());
  if (!d) return kVolumeNotWritable;
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() == 37 && name.compare(32, 5, ".meta") == 0) ids.push_back(name.substr(0, 32));
  }
  ::closedir(d);
  for (auto& id : ids) {
    ::unlink(PathOf(id, ".meta").c_str());
    ::unlink(PathOf(id, ".obj").c_str());
  }
  // Everything is dropped at once, while puts_ keeps counting so that order numbers are not used
  // twice.
  by_age_.clear();
  entries_.clear();
  total_bytes_ = 0;
  SyncFolder();
  return 0;
}

// The procedures capture this, so the Quarantine must outlive the server's use of them. Each
// handler's return value is the status of the call itself; the outcome of the operation travels in
// a.result.
void Quarantine::Register(vxl::rpc::Server& server) {
  using namespace vexlor::wire;
  using vexlor::kQrNullReference;
  std::vector<vxl::rpc::Procedure> p(vexlor::kQrProcedureCount);
  p[vexlor::kQrOpenSink] = MakeProcedure<QrOpenSink>([](const CallInfo&, QrOpenSink& a) -> RPC_STATUS {
    a.context.object = new Sink;
    return 0;
  });
  p[vexlor::kQrCloseSink] = MakeProcedure<QrCloseSink>([](const CallInfo&, QrCloseSink& a) -> RPC_STATUS {
    delete static_cast<Sink*>(a.context.object);
    // Cleared so that a later read or enumerate on this context gets an error instead of a freed
    // sink.
    a.context.object = nullptr;
    return 0;
  });
  p[vexlor::kQrReadSink] = MakeProcedure<QrReadSink>([this](const CallInfo&, QrReadSink& a) -> RPC_STATUS {
    auto* s = static_cast<Sink*>(a.context.object);
    if (!s) return RPC_X_SS_IN_NULL_CONTEXT;
    a.data.clear();
    if (mode_.zero_reads) {
      a.result = 0;
      return 0;
    }
    if (s->records.empty()) {
      // -1 tells that no records are left, distinct from the 0 of the zero_reads switch.
      a.result = -1;
      return 0;
    }
    // Packs as many whole records as fit. With room for 100 bytes and records of 40, 50 and 30,
    // this read returns 90 and the last record waits for the next.
    while (!s->records.empty()) {
      auto& r = s->records.front();
      if (a.data.size() + r.size() > a.size) {
        if (a.data.empty()) {  // a record larger than the read goes out cut; the client refuses it
          a.data.assign(r.begin(), r.begin() + a.size);
          s->records.pop_front();
        }
        break;
      }
      a.data.insert(a.data.end(), r.begin(), r.end());
      s->records.pop_front();
    }
    a.result = static_cast<int32_t>(a.data.size());
    return 0;
  });
  p[vexlor::kQrEnumerate] = MakeProcedure<QrEnumerate>([this](const CallInfo&, QrEnumerate& a) -> RPC_STATUS {
    auto* s = static_cast<Sink*>(a.context.object);
    if (!s) return RPC_X_SS_IN_NULL_CONTEXT;
    if (!a.text) return kQrNullReference;
    // A second enumerate on the same sink starts afresh instead of adding to what was not yet
    // read.
    s->records.clear();
    for (auto& item : List()) {
      vexlor::qr_record_writer_t w;
      w.item(item);
      s->records.push_back(std::move(w.bytes()));
    }
    // Done before the end record is added, so it is an entry that gets cut.
    if (mode_.cut && !s->records.empty()) s->records.back().resize(s->records.back().size() / 2);
    if (!mode_.no_end) {
      vexlor::qr_record_writer_t w;
      w.end(0);
      s->records.push_back(std::move(w.bytes()));
    }
    s->enumerated = true;
    a.result = 0;
    return 0;
  });
  p[vexlor::kQrPutBuffer] = MakeProcedure<QrPutBuffer>([this](const CallInfo&, QrPutBuffer& a) -> RPC_STATUS {
    if (!a.description) return kQrNullReference;
    a.result = PutBuffer(a.application, a.kind, *a.description, a.data.bytes, a.object.bytes);
    return 0;
  });
  p[vexlor::kQrPutFile] = MakeProcedure<QrPutFile>([this](const CallInfo&, QrPutFile& a) -> RPC_STATUS {
    if (!a.path || !a.second || !a.description) return kQrNullReference;
    a.result = PutFile(a.application, a.kind, *a.description, a.data.bytes, vxl::reg::ToUtf8(*a.path));
    return 0;
  });
  p[vexlor::kQrRestore] = MakeProcedure<QrRestore>([this](const CallInfo& call, QrRestore& a) -> RPC_STATUS {
    if (!a.id || !a.path) return kQrNullReference;
    a.result = Restore(*a.id, vxl::reg::ToUtf8(*a.path), call);
    return 0;
  });
  p[vexlor::kQrDelete] = MakeProcedure<QrDelete>([this](const CallInfo&, QrDelete& a) -> RPC_STATUS {
    if (!a.id) return kQrNullReference;
    a.result = Delete(*a.id);
    return 0;
  });
  p[vexlor::kQrDeleteAll] = MakeProcedure<QrDeleteAll>([this](const CallInfo&, QrDeleteAll& a) -> RPC_STATUS {
    if (!a.text) return kQrNullReference;
    a.result = DeleteAll();
    return 0;
  });
  // The callback frees a sink whose client did not close it.
  server.RegisterInterface(vexlor::QuarantineInterface(), std::move(p),
                           [](void* sink) { delete static_cast<Sink*>(sink); });
}

}  // namespace vexlor_engine
