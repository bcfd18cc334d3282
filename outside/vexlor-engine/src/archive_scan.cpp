#include "archive_scan.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace vexlor_engine {

namespace {

// A member up to this size is held in memory for its scan; a larger one goes to an
// unlinked temporary file.
constexpr size_t kMemberInMemory = size_t(32) << 20;
constexpr size_t kReadBlock = size_t(1) << 20;

// The object as libarchive reads it: from memory or from a file, with or without seeking.
struct Source {
  MemberBytes bytes;
  uint64_t pos = 0;
  std::vector<uint8_t> buffer;
};

la_ssize_t ReadSource(struct archive*, void* context, const void** out) {
  auto* s = static_cast<Source*>(context);
  if (s->pos >= s->bytes.size) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadBlock, s->bytes.size - s->pos));
  if (s->bytes.data) {
    *out = s->bytes.data + s->pos;
    s->pos += n;
    return static_cast<la_ssize_t>(n);
  }
  s->buffer.resize(n);
  ssize_t got;
  do {
    got = ::pread(s->bytes.fd, s->buffer.data(), n, static_cast<off_t>(s->pos));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  *out = s->buffer.data();
  s->pos += static_cast<uint64_t>(got);
  return got;
}

la_int64_t SkipSource(struct archive*, void* context, la_int64_t request) {
  auto* s = static_cast<Source*>(context);
  if (request <= 0) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(request), s->bytes.size - s->pos);
  s->pos += n;
  return static_cast<la_int64_t>(n);
}

la_int64_t SeekSource(struct archive*, void* context, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(context);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s->pos) : static_cast<int64_t>(s->bytes.size);
  const int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  s->pos = std::min<uint64_t>(static_cast<uint64_t>(to), s->bytes.size);
  return static_cast<la_int64_t>(s->pos);
}

enum class Pass {
  kSeeking,    // every known format, a zip by its central directory
  kStreaming,  // a zip by its local headers, one after another, as a reader of a stream does
  kRaw,        // a compressed stream's bytes as one member, as its own tool gives them
};

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

ArchivePtr Open(Source* source, Pass pass) {
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  // Compressions read by the library itself (none through an outside program).
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_bzip2(a.get());
  archive_read_support_filter_compress(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_lzma(a.get());
  archive_read_support_filter_lzip(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_lz4(a.get());
  if (pass == Pass::kStreaming) {
    archive_read_support_format_zip_streamable(a.get());
  } else if (pass == Pass::kRaw) {
    archive_read_support_format_raw(a.get());
  } else {
    // Not mtree: its entries name files of this host to read.
    archive_read_support_format_7zip(a.get());
    archive_read_support_format_ar(a.get());
    archive_read_support_format_cab(a.get());
    archive_read_support_format_cpio(a.get());
    archive_read_support_format_iso9660(a.get());
    archive_read_support_format_lha(a.get());
    archive_read_support_format_rar(a.get());
    archive_read_support_format_rar5(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_xar(a.get());
    archive_read_support_format_zip(a.get());
    // A compressed stream that holds no archive is one member: its bytes.
    archive_read_support_format_raw(a.get());
  }
  archive_read_set_callback_data(a.get(), source);
  archive_read_set_read_callback(a.get(), ReadSource);
  archive_read_set_skip_callback(a.get(), SkipSource);
  if (pass == Pass::kSeeking) archive_read_set_seek_callback(a.get(), SeekSource);
  return a;
}

bool IsRaw(struct archive* a) { return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW; }
bool IsZip(struct archive* a) { return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP; }

// One member's bytes as they arrive: in memory, then in an unlinked file once large.
class MemberBuffer {
 public:
  ~MemberBuffer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Append(const void* data, size_t n) {
    if (fd_ < 0 && memory_.size() + n <= kMemberInMemory) {
      const auto* p = static_cast<const uint8_t*>(data);
      memory_.insert(memory_.end(), p, p + n);
      size_ += n;
      return true;
    }
    if (fd_ < 0) {
      const char* dir = std::getenv("TMPDIR");
      fd_ = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd_ < 0 || !Write(memory_.data(), memory_.size())) return false;
      memory_.clear();
      memory_.shrink_to_fit();
    }
    if (!Write(data, n)) return false;
    size_ += n;
    return true;
  }
  MemberBytes Bytes() const {
    MemberBytes b;
    b.size = static_cast<size_t>(size_);
    if (fd_ >= 0)
      b.fd = fd_;
    else
      b.data = memory_.empty() ? reinterpret_cast<const uint8_t*>("") : memory_.data();
    return b;
  }

 private:
  bool Write(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  std::vector<uint8_t> memory_;
  uint64_t size_ = 0;
  int fd_ = -1;
};

// The state of one object's reading across its levels and passes.
// The members already read, by their size and a digest of their bytes: a zip is read both
// by its central directory and by its local headers, and each member that is a zip again,
// so the same bytes come up again and again (a zip in a zip n deep 2^n times). Bytes read
// once are scanned, counted and looked into once.
using SeenMembers = std::set<std::pair<uint64_t, uint64_t>>;

uint64_t Digest(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Reading {
  const ArchiveLimits* limits;
  const MemberScan* scan;
  ArchiveFindings* findings;
  uint64_t object_size;
  SeenMembers* seen;
  uint64_t members = 0;  // this pass's members, all levels
  uint64_t total = 0;    // this pass's bytes of members, all levels
  bool ended = false;    // a streaming pass read the object to its end
};

// True when the bytes end in a zip's end record, whole: a zip cut short has none, and a
// reader of its local headers alone would not notice the cut.
bool HasZipEnd(const MemberBytes& b) {
  const size_t tail = static_cast<size_t>(std::min<uint64_t>(b.size, 65535 + 22));
  std::vector<uint8_t> copy;
  const uint8_t* p = nullptr;
  if (b.data) {
    p = b.data + (b.size - tail);
  } else {
    copy.resize(tail);
    if (::pread(b.fd, copy.data(), tail, static_cast<off_t>(b.size - tail)) != static_cast<ssize_t>(tail)) return false;
    p = copy.data();
  }
  for (size_t i = tail >= 22 ? tail - 22 + 1 : 0; i-- > 0;) {
    if (p[i] == 'P' && p[i + 1] == 'K' && p[i + 2] == 5 && p[i + 3] == 6) {
      const size_t comment = p[i + 20] | (p[i + 21] << 8);
      return i + 22 + comment <= tail;
    }
  }
  return false;
}

bool Stop(const Reading& r) { return r.findings->Found(); }

void Read(const MemberBytes& object, uint32_t level, Pass pass, Reading* r, bool* zip);

// True when libarchive knows the object's type (an archive, or a compressed stream).
bool Known(struct archive* a) { return archive_filter_count(a) > 1 || (archive_format(a) != 0 && !IsRaw(a)); }

// Reads the bytes of the member at the reader's position; false when the reading stops
// (a limit, an error: `findings` says which).
bool ReadMember(struct archive* a, Reading* r, MemberBuffer* member) {
  std::vector<char> block(kReadBlock);
  const ArchiveLimits& l = *r->limits;
  uint64_t size = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, block.data(), block.size());
    if (n == 0) return true;
    if (n < 0) {
      r->findings->bits |= archive_read_has_encrypted_entries(a) > 0 ? kArchiveEncrypted : kArchiveUnreadable;
      return false;
    }
    size += static_cast<uint64_t>(n);
    r->total += static_cast<uint64_t>(n);
    if ((l.max_member && size > l.max_member) || (l.max_total && r->total > l.max_total) ||
        (l.max_ratio && r->total >= l.ratio_threshold &&
         r->total / std::max<uint64_t>(r->object_size, 1) > l.max_ratio)) {
      r->findings->bits |= kArchiveTooBig;
      return false;
    }
    if (std::chrono::steady_clock::now() > l.deadline) {
      r->findings->bits |= kArchiveTimedOut;
      return false;
    }
    if (!member->Append(block.data(), static_cast<size_t>(n))) {
      // no room to hold the member for its scan: not checked
      r->findings->bits |= kArchiveUnreadable;
      return false;
    }
  }
}

void Read(const MemberBytes& object, uint32_t level, Pass pass, Reading* r, bool* zip) {
  Source source;
  source.bytes = object;
  ArchivePtr a = Open(&source, pass);
  if (!a) {
    r->findings->bits |= kArchiveUnreadable;
    return;
  }
  const bool streaming_pass = pass == Pass::kStreaming;
  uint64_t members_here = 0;
  int rc = archive_read_open1(a.get());
  if (rc < ARCHIVE_WARN) {
    // Any format reads as raw bytes at worst: an open that fails met a compression it
    // knows by its signature (libarchive forgets which) that ends too soon or is damaged.
    if (!streaming_pass && object.size > 0) r->findings->bits |= kArchiveUnreadable;
    return;
  }
  for (bool first = true;; first = false) {
    struct archive_entry* entry = nullptr;
    rc = archive_read_next_header(a.get(), &entry);
    if (first && rc >= ARCHIVE_WARN && IsRaw(a.get()) && archive_filter_count(a.get()) <= 1) return;  // no archive
    if (IsZip(a.get()) && zip) *zip = true;
    if (rc == ARCHIVE_EOF) {
      if (streaming_pass) r->ended = true;
      if (pass == Pass::kSeeking && IsZip(a.get()) && !HasZipEnd(object)) r->findings->bits |= kArchiveUnreadable;
      // An archive in a compressed stream that ended before any member (a tar's end
      // blocks first): the stream's own tool gives the bytes after them too.
      if (pass == Pass::kSeeking && members_here == 0 && archive_filter_count(a.get()) > 1 && !IsRaw(a.get())) {
        a.reset();
        Read(object, level, Pass::kRaw, r, nullptr);
      }
      return;
    }
    if (rc < ARCHIVE_WARN) {
      // A reader of a stream stops where this one does: what it yielded was scanned.
      if (streaming_pass) return;
      if (first && !Known(a.get())) return;
      r->findings->bits |= archive_read_has_encrypted_entries(a.get()) > 0 ? kArchiveEncrypted : kArchiveUnreadable;
      return;
    }
    if (level > r->limits->depth) {
      // The member of a member at the greatest level: not looked into.
      r->findings->bits |= kArchiveNestedTooDeep;
      return;
    }
    ++members_here;
    if (++r->members > r->limits->max_files) {
      r->findings->bits |= kArchiveTooBig;
      return;
    }
    const char* path = archive_entry_pathname(entry);
    std::string name = path ? path : "";
    if (IsRaw(a.get())) name.clear();
    if (archive_entry_is_encrypted(entry)) {
      r->findings->bits |= kArchiveEncrypted;
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) return;
      continue;
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != 0) {
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
        if (!streaming_pass) r->findings->bits |= kArchiveUnreadable;
        return;
      }
      continue;
    }
    MemberBuffer member;
    const uint32_t before = r->findings->bits;
    if (!ReadMember(a.get(), r, &member)) {
      // A stream's reader stops at a bad member as this one does; a bound reached is kept.
      if (streaming_pass) r->findings->bits = before | (r->findings->bits & ~kArchiveUnreadable);
      return;
    }
    const MemberBytes bytes = member.Bytes();
    if (bytes.data && !r->seen->insert({bytes.size, Digest(bytes.data, bytes.size)}).second) {
      // read before, in another pass or level: it was scanned and looked into then
      r->total -= std::min<uint64_t>(r->total, bytes.size);
      --r->members;
      continue;
    }
    if (!name.empty()) r->findings->objects.push_back(name);
    (*r->scan)(bytes, name, r->findings);
    if (Stop(*r)) return;
    Read(bytes, level + 1, Pass::kSeeking, r, nullptr);
    if (Stop(*r)) return;
    if (bytes.size >= 4 && bytes.data && std::memcmp(bytes.data, "PK\3\4", 4) == 0) {
      Read(bytes, level + 1, Pass::kStreaming, r, nullptr);
      if (Stop(*r)) return;
    }
  }
}

}  // namespace

void ScanArchiveMembers(const MemberBytes& object, const ArchiveLimits& limits, const MemberScan& scan,
                        ArchiveFindings* findings) {
  SeenMembers seen;
  Reading r{&limits, &scan, findings, object.size, &seen};
  bool zip = false;
  Read(object, 1, Pass::kSeeking, &r, &zip);
  findings->members += r.members;
  findings->total += r.total;
  if (findings->Found()) {
    // An unreadable zip may still give a stream's reader its members: a find there says more.
    if (!zip || !findings->names.empty() || (findings->bits & ~kArchiveUnreadable) != 0) return;
  } else if (!zip) {
    return;
  }
  // A zip is read again by its local headers, as a reader of a stream reads it: a central
  // directory that lies, or a second zip after the first, hides nothing so.
  ArchiveFindings streamed;
  Reading s{&limits, &scan, &streamed, object.size, &seen};
  Read(object, 1, Pass::kStreaming, &s, nullptr);
  // A zip whose central directory cannot be read but whose local headers read to their
  // end record is read as the tools that recover it read it.
  if (s.ended && streamed.bits == 0 && HasZipEnd(object) && findings->bits == kArchiveUnreadable && findings->names.empty())
    findings->bits = 0;
  findings->members += s.members;
  findings->total += s.total;
  if (!streamed.names.empty()) findings->bits &= ~kArchiveUnreadable;
  for (auto& n : streamed.names) findings->names.push_back(n);
  findings->bits |= streamed.bits;
  for (auto& o : streamed.objects) findings->objects.push_back(o);
}

}  // namespace vexlor_engine
