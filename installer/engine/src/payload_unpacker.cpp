// The payload reader: minizip over positioned reads of the installer's file, entry
// extraction below a target folder, the entry functions and the LZMA file unpacker.
#include "instengine/payload_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <minizip/unzip.h>
#include <zlib.h>

extern "C" {
#include "LzmaDec.h"
}

#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "instutils/signature.h"
#include "win/utf8.h"

namespace Unpacker {

const wstr kScopeUnpacker = u"Unpacker";

using setup::Log;
using setup::LOG_ERROR;
using setup::LOG_INFO;
using setup::Utf8ToWide;
using setup::WideToUtf8;

ZipException::ZipException(int code) : code(code), message("Zip error: " + std::to_string(code)) {}

namespace {

constexpr size_t kChunk = 262144;
constexpr uint32_t kMalformed = 11;

std::string Errno(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// The stream state behind minizip's file-access table.
struct Stream {
  int fd = -1;
  const std::string* memory = nullptr;
  uint64_t offset = 0;  // of the archive in the file
  uint64_t length = 0;
  uint64_t position = 0;
  uint32_t last_error = 0;
  // Read-ahead window over the archive: the zip library reads headers a byte at a time.
  std::vector<char> window;
  uint64_t window_start = 0;
  size_t window_size = 0;
};

constexpr size_t kReadAhead = 65536;

struct OpenSpec {
  std::string path;
  const std::string* memory = nullptr;
  bool empty = false;  // the archive is an end record without entries
};

// An end-of-central-directory record alone (the zip library does not open it).
bool IsEmptyArchive(const uint8_t* b, size_t n) {
  if (n < 22 || std::memcmp(b, "PK\x05\x06", 4) != 0) return false;
  for (int i = 4; i < 20; ++i)
    if (b[i] != 0) return false;
  return n == 22u + (b[20] | b[21] << 8);
}

bool PRead(int fd, uint64_t offset, void* buffer, size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r), offset += static_cast<uint64_t>(r);
  }
  return true;
}

// The end of the signed bytes: before the trailer of a trailer-signed file, else the
// file's size.
uint64_t SignedEnd(int fd, uint64_t size) {
  uint8_t tail[12];
  if (size < 12 || !PRead(fd, size - 12, tail, 12) || std::memcmp(tail + 4, "VXLSIGN1", 8) != 0) return size;
  uint64_t der = uint64_t(tail[0]) | uint64_t(tail[1]) << 8 | uint64_t(tail[2]) << 16 | uint64_t(tail[3]) << 24;
  return der + 12 > size ? 0 : size - 12 - der;
}

voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) {
  auto* spec = static_cast<OpenSpec*>(opaque);
  auto s = std::make_unique<Stream>();
  if (spec->memory) {
    s->memory = spec->memory;
    s->length = spec->memory->size();
    spec->empty = IsEmptyArchive(reinterpret_cast<const uint8_t*>(spec->memory->data()), spec->memory->size());
    return s.release();
  }
  s->fd = ::open(spec->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (s->fd < 0) {
    Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(Errno("Can't open", spec->path)));
    return nullptr;
  }
  try {
    struct stat st;
    if (::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode))
      throw OverlayException(kMalformed, "GetOverlayOffset failed: not a regular file");
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (!setup::verify_file_signature(s->fd)) throw OverlayException(kMalformed, "Distribution signature is not valid.");
    int fd = s->fd;
    uint64_t signed_end = SignedEnd(fd, size);
    ByteReader read = [fd, signed_end](uint64_t off, void* buf, size_t n) {
      return off <= signed_end && n <= signed_end - off && PRead(fd, off, buf, n);
    };
    uint64_t overlay = GetOverlayOffset(signed_end, read);
    uint32_t length = 0;
    GetOverlayZipInfo(overlay, read, &s->offset, &length);
    if (s->offset > signed_end || length > signed_end - s->offset)
      throw OverlayException(kMalformed, "GetOverlayZipInfo failed: archive beyond the signed data");
    s->length = length;
    if (length >= 22 && length < 22 + 65536) {
      std::vector<uint8_t> bytes(length);
      spec->empty = PRead(fd, s->offset, bytes.data(), length) && IsEmptyArchive(bytes.data(), length);
    }
  } catch (const OverlayException& e) {
    Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(e.message));
    ::close(s->fd);
    return nullptr;
  }
  return s.release();
}

uLong ZCALLBACK ReadStream(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<Stream*>(stream);
  if (s->position >= s->length) return 0;
  uint64_t n = std::min<uint64_t>(size, s->length - s->position);
  if (s->memory) {
    std::memcpy(buf, s->memory->data() + s->position, n);
  } else {
    // whole requests: the zip library takes a short count for an error
    char* out = static_cast<char*>(buf);
    uint64_t done = 0;
    while (done < n) {
      uint64_t pos = s->position + done;
      if (pos >= s->window_start && pos - s->window_start < s->window_size) {
        uint64_t at = pos - s->window_start;
        uint64_t k = std::min<uint64_t>(n - done, s->window_size - at);
        std::memcpy(out + done, s->window.data() + at, k);
        done += k;
        continue;
      }
      bool ahead = n - done < kReadAhead;
      char* target = out + done;
      uint64_t want = n - done;
      if (ahead) {
        s->window.resize(kReadAhead);
        s->window_size = 0;
        target = s->window.data();
        want = std::min<uint64_t>(kReadAhead, s->length - pos);
      }
      ssize_t r;
      do {
        r = ::pread(s->fd, target, want, static_cast<off_t>(s->offset + pos));
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        s->last_error = static_cast<uint32_t>(errno);
        return 0;
      }
      if (r == 0) break;
      if (ahead) {
        s->window_start = pos;
        s->window_size = static_cast<size_t>(r);
      } else {
        done += static_cast<uint64_t>(r);
      }
    }
    n = done;
  }
  s->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void*, uLong) {
  static_cast<Stream*>(stream)->last_error = 120;
  return 0;
}

ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->position; }

long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Stream*>(stream);
  int64_t base;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = static_cast<int64_t>(s->position); break;
    case ZLIB_FILEFUNC_SEEK_END: base = static_cast<int64_t>(s->length); break;
    default: return -1;
  }
  int64_t target = base + static_cast<int64_t>(offset);
  if (target < 0) return -1;
  s->position = static_cast<uint64_t>(target);
  return 0;
}

int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  auto* s = static_cast<Stream*>(stream);
  int rc = 0;
  if (s->fd >= 0 && ::close(s->fd) != 0) rc = -1;
  delete s;
  return rc;
}

int ZCALLBACK ErrorStream(voidpf, voidpf stream) {
  return stream ? static_cast<int>(static_cast<Stream*>(stream)->last_error) : 6;
}

unzFile OpenArchive(OpenSpec* spec) {
  zlib_filefunc64_def def{};
  def.zopen64_file = OpenStream;
  def.zread_file = ReadStream;
  def.zwrite_file = WriteStream;
  def.ztell64_file = TellStream;
  def.zseek64_file = SeekStream;
  def.zclose_file = CloseStream;
  def.zerror_file = ErrorStream;
  def.opaque = spec;
  return unzOpen2_64("payload", &def);
}

bool IsLinkEntry(const unz_file_info64& info) {
  return (info.version >> 8) == 3 && ((info.external_fa >> 16) & 0170000) == 0120000;
}

uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The 64-bit sizes of an entry from its Zip64 extra field, for the fields the record
// marks with 0xFFFFFFFF (the zip library on this system does not apply them).
void ApplyZip64(unz_file_info64* info, const std::vector<uint8_t>& extra) {
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    uint32_t id = static_cast<uint32_t>(Le(&extra[i], 2)), size = static_cast<uint32_t>(Le(&extra[i + 2], 2));
    if (i + 4 + size > extra.size()) return;
    if (id == 0x0001) {
      size_t p = i + 4, end = p + size;
      if (info->uncompressed_size == 0xFFFFFFFFu && p + 8 <= end) info->uncompressed_size = Le(&extra[p], 8), p += 8;
      if (info->compressed_size == 0xFFFFFFFFu && p + 8 <= end) info->compressed_size = Le(&extra[p], 8), p += 8;
      return;
    }
    i += 4 + size;
  }
}

mode_t EntryMode(const unz_file_info64& info) {
  mode_t mode = static_cast<mode_t>((info.external_fa >> 16) & 0777);
  if ((info.version >> 8) != 3 || mode == 0) return 0644;
  return mode & 0755;
}

// A printable form of a refused name for the log.
wstr Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return Utf8ToWide(out);
}

// Makes the folder and its parents (0755); the ones made are added to *created.
void MakeFolders(const std::string& path, std::vector<std::string>* created) {
  std::string current;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    current = path.substr(0, j);
    if (!current.empty()) {
      if (::mkdir(current.c_str(), 0755) == 0) {
        ::chmod(current.c_str(), 0755);
        if (created) created->push_back(current + "/");
      } else if (errno != EEXIST) {
        throw std::runtime_error(Errno("Can't create folder", current));
      }
    }
    i = j + 1;
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { if (fd_ >= 0) ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
  int Get() const { return fd_; }
  int Release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_;
};

std::atomic<unsigned> g_temp_counter{0};

void Cleanup(const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (!it->empty() && it->back() == '/')
      ::rmdir(it->c_str());
    else
      ::unlink(it->c_str());
  }
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name.find("//") != std::string::npos) return false;
  // strict UTF-8: shortest forms, no surrogates, at most U+10FFFF
  std::u16string wide;
  if (!vxl::FromUtf8Checked(name, &wide)) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

ZipUnpacker::~ZipUnpacker() {
  if (zip_) {
    if (entry_open_) unzCloseCurrentFile(zip_);
    unzClose(zip_);
  }
}

void ZipUnpacker::ForEach(const EntryCallback& callback) {
  if (!zip_ && empty_) return;
  if (!zip_) throw ZipException(UNZ_PARAMERROR);
  unz_global_info64 global;
  int rc = unzGetGlobalInfo64(zip_, &global);
  if (rc != UNZ_OK) throw ZipException(rc);
  if (global.number_entry == 0) return;
  rc = unzGoToFirstFile(zip_);
  if (rc == UNZ_END_OF_LIST_OF_FILE) return;
  if (rc != UNZ_OK) throw ZipException(rc);
  for (;;) {
    unz_file_info64 info;
    rc = unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) throw ZipException(rc);
    std::vector<char> buffer(info.size_filename + 1, '\0');
    std::vector<uint8_t> extra(info.size_file_extra);
    rc = unzGetCurrentFileInfo64(zip_, &info, buffer.data(), buffer.size(), extra.data(), extra.size(), nullptr, 0);
    if (rc != UNZ_OK) throw ZipException(rc);
    ApplyZip64(&info, extra);
    current_ = info;
    std::string name(buffer.data(), info.size_filename);
    if (!IsSafeEntryName(name) || IsLinkEntry(info)) {
      Log(kScopeUnpacker, LOG_ERROR, u"Refused archive entry '" + Printable(name) + u"'");
      throw ZipException(UNZ_BADZIPFILE);
    }
    if (callback(name, info)) return;
    if (unzGoToNextFile(zip_) != UNZ_OK) return;
  }
}

void ZipUnpacker::ReadCurrentFile(const ChunkCallback& chunk, const BytesCallback& progress) {
  if (!zip_) throw ZipException(UNZ_PARAMERROR);
  const unz_file_info64& info = current_;
  int rc = unzOpenCurrentFile(zip_);
  if (rc != UNZ_OK && rc != UNZ_END_OF_LIST_OF_FILE) throw ZipException(rc);
  entry_open_ = true;
  std::vector<char> buffer(kChunk), piece;
  uint64_t total = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    // Never past the entry's size: a stored entry has no end of its own.
    uint64_t left = info.uncompressed_size - total;
    unsigned ask = static_cast<unsigned>(left < buffer.size() ? (left == 0 ? 1 : left) : buffer.size());
    int n = unzReadCurrentFile(zip_, buffer.data(), ask);
    if (n < 0) {
      unzCloseCurrentFile(zip_);
      entry_open_ = false;
      throw ZipException(n);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > info.uncompressed_size) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    piece.assign(buffer.begin(), buffer.begin() + n);
    chunk(piece);
    if (progress) progress(static_cast<uint64_t>(n));
  }
  rc = unzCloseCurrentFile(zip_);
  entry_open_ = false;
  if (rc != UNZ_OK) throw ZipException(rc);
  if (total != info.uncompressed_size) {
    Log(kScopeUnpacker, LOG_ERROR, u"Entry size differs from its record.");
    throw ZipException(UNZ_BADZIPFILE);
  }
  if (crc != info.crc) throw ZipException(UNZ_CRCERROR);
}

void ZipUnpacker::ExtractCurrentFileTo(const std::string& folder, const std::string& relative,
                                       const BytesCallback& progress, std::vector<std::string>* created) {
  if (!IsSafeEntryName(relative)) throw std::runtime_error("Unsafe target name '" + relative + "'");
  MakeFolders(folder, created);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) throw std::runtime_error(Errno("Can't open folder", folder));
  std::string path = folder;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) break;
    std::string part = relative.substr(start, slash - start);
    path = JoinFolder(path, part);
    if (::mkdirat(dir.Get(), part.c_str(), 0755) == 0) {
      ::fchmodat(dir.Get(), part.c_str(), 0755, 0);
      if (created) created->push_back(path + "/");
    } else if (errno != EEXIST) {
      throw std::runtime_error(Errno("Can't create folder", path));
    }
    int next = ::openat(dir.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) throw std::runtime_error(Errno("Can't open folder", path));
    dir.Reset(next);
    start = slash + 1;
  }
  if (start == relative.size()) return;  // a folder entry
  std::string leaf = relative.substr(start);
  std::string target = JoinFolder(path, leaf);
  std::string temp = "." + leaf + ".part" + std::to_string(::getpid()) + "-" + std::to_string(g_temp_counter++);
  Fd out(::openat(dir.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.Get() < 0) throw std::runtime_error(Errno("Can't create", target));
  unz_file_info64 info = current_;
  try {
    ReadCurrentFile(
        [&](const std::vector<char>& piece) {
          const char* p = piece.data();
          size_t n = piece.size();
          while (n > 0) {
            ssize_t w = ::write(out.Get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw std::runtime_error(Errno("Can't write", target));
            p += w, n -= static_cast<size_t>(w);
          }
        },
        progress);
    if (::fchmod(out.Get(), EntryMode(info)) != 0 || ::close(out.Release()) != 0)
      throw std::runtime_error(Errno("Can't write", target));
    struct stat st;
    bool existed = ::fstatat(dir.Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(dir.Get(), temp.c_str(), dir.Get(), leaf.c_str()) != 0)
      throw std::runtime_error(Errno("Can't write", target));
    if (!existed && created) created->push_back(target);
  } catch (...) {
    ::unlinkat(dir.Get(), temp.c_str(), 0);
    throw;
  }
}

void ZipUnpacker::UnpackFile(const std::string& name, const wstr& target_folder, const wstr& target_name) {
  ForEach([&](const std::string& entry, const unz_file_info64&) {
    if (entry != name) return false;
    ExtractCurrentFileTo(setup::FsPath(target_folder), WideToUtf8(target_name));
    return true;
  });
}

void ZipUnpacker::UnpackFolder(const std::string& folder, const wstr& target, const ProgressCallback& progress,
                               const FilterCallback& filter, std::vector<std::string>* created_out) {
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::string base = setup::FsPath(target);
  auto selected = [&](const std::string& name) {
    bool in = name.compare(0, prefix.size(), prefix) == 0;
    bool pass = !filter || filter(name);
    return in && pass;
  };
  ProgressData data;
  if (progress) {
    ForEach([&](const std::string& name, const unz_file_info64& info) {
      if (selected(name)) {
        ++data.filesTotal;
        data.bytesTotal += info.uncompressed_size;
      }
      return false;
    });
  }
  std::vector<std::string> created;
  try {
    ForEach([&](const std::string& name, const unz_file_info64&) {
      if (!selected(name)) return false;
      std::string relative = name.substr(prefix.size());
      if (relative.empty()) {  // the folder's own entry
        MakeFolders(base, &created);
        if (progress) {
          ++data.filesDone;
          progress(data);
        }
        return false;
      }
      if (progress) {
        ExtractCurrentFileTo(base, relative, [&](uint64_t n) {
          data.bytesDone += n;
          progress(data);
        }, &created);
        ++data.filesDone;
        progress(data);
      } else {
        ExtractCurrentFileTo(base, relative, nullptr, &created);
      }
      return false;
    });
  } catch (...) {
    Cleanup(created);
    throw;
  }
  if (created_out) *created_out = std::move(created);
}

uint64_t ZipUnpacker::GetUnpackSize(const std::string& prefix) {
  uint64_t sum = 0;
  ForEach([&](const std::string& name, const unz_file_info64& info) {
    if (name.compare(0, prefix.size(), prefix) == 0)
      sum = info.uncompressed_size > UINT64_MAX - sum ? UINT64_MAX : sum + info.uncompressed_size;
    return false;
  });
  return sum;
}

OverlayZipUnpacker::OverlayZipUnpacker(const wstr& path) {
  OpenSpec spec{setup::FsPath(path), nullptr};
  zip_ = OpenArchive(&spec);
  empty_ = spec.empty;
}

MemoryZipUnpacker::MemoryZipUnpacker(std::string bytes) : bytes_(std::move(bytes)) {
  OpenSpec spec{std::string(), &bytes_};
  zip_ = OpenArchive(&spec);
  empty_ = spec.empty;
}

// --- entry functions -------------------------------------------------------------------

bool OverlayUnpackFolder(const wstr& from, const wstr& to, const wstr& folderName, PlainProgress progress,
                         PlainFilter filter) {
  setup::ScopeTracer t(kScopeUnpacker, u"OverlayUnpackFolder(from='" + from + u"', to='" + to + u"', folderName='" +
                                           folderName + u"')");
  if (from.empty() || to.empty() || folderName.empty()) {
    Log(kScopeUnpacker, LOG_ERROR, u"Some of the parameters are empty.");
    return t.SetResult(false);
  }
  try {
    OverlayZipUnpacker zip(from);
    zip.UnpackFolder(
        WideToUtf8(folderName), to, [progress](const ProgressData& d) { if (progress) progress(d); },
        [filter](const std::string& name) { return filter ? filter(Utf8ToWide(name)) : true; });
    return t.SetResult(true);
  } catch (const std::exception& e) {
    Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(e.what()));
    return t.SetResult(false);
  }
}

bool OverlayUnpackFile(const wstr& from, const wstr& toDir, const wstr& fileName, const wstr& folder) {
  if (from.empty() || toDir.empty() || (folder.empty() && fileName.empty())) return false;
  try {
    OverlayZipUnpacker zip(from);
    zip.UnpackFile(WideToUtf8(folder) + "/" + WideToUtf8(fileName), toDir, fileName);
    return true;
  } catch (const std::exception& e) {
    Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(e.what()));
    return false;
  }
}

bool OverlayContainsEntry(const wstr& from, const wstr& name) {
  try {
    OverlayZipUnpacker zip(from);
    std::string wanted = WideToUtf8(name);
    bool found = false;
    zip.ForEach([&](const std::string& entry, const unz_file_info64&) { return found = entry == wanted; });
    return found;
  } catch (const std::exception& e) {
    Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(e.what()));
    return false;
  }
}

uint64_t GetOverlayUnpackSize(const wstr& from, const wstr& name, const wstr& folder) {
  try {
    OverlayZipUnpacker zip(from);
    std::string prefix = WideToUtf8(folder) + "/";
    if (name != u"*") prefix += WideToUtf8(name);
    return zip.GetUnpackSize(prefix);
  } catch (const std::exception& e) {
    Log(kScopeUnpacker, LOG_ERROR, u"GetOverlayUnpackSize failed; " + Utf8ToWide(e.what()));
    return 0;
  }
}

// --- LZMA ------------------------------------------------------------------------------

namespace {

void* LzmaAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void LzmaFree(void*, void* p) { std::free(p); }
ISzAlloc kLzmaAlloc = {LzmaAlloc, LzmaFree};

constexpr size_t kLzmaHeader = 13;
constexpr size_t kLzmaBlock = 4096;
constexpr uint32_t kMaxDictionary = 256u << 20;

}  // namespace

bool LzmaDecodeBuffer(const std::string& input, const std::function<bool(const char*, size_t)>& out) {
  size_t skip = !input.empty() && input[0] == '\0' ? 1 : 0;
  if (input.size() - skip <= 12) throw std::runtime_error("cannot get uncompressed size, header is too small");
  const auto* header = reinterpret_cast<const uint8_t*>(input.data() + skip);
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= uint64_t(header[5 + i]) << (8 * i);
  if (size == 0 || (size >> 32) != 0) {
    Log(kScopeUnpacker, LOG_ERROR, u"LzmaRamGetUncompressedSize failed.");
    return false;
  }
  // A dictionary larger than the output is never referenced: it is cut to the output's
  // size, and one beyond kMaxDictionary is refused.
  uint8_t props[LZMA_PROPS_SIZE];
  std::memcpy(props, header, LZMA_PROPS_SIZE);
  uint32_t dictionary = uint32_t(props[1]) | uint32_t(props[2]) << 8 | uint32_t(props[3]) << 16 |
                        uint32_t(props[4]) << 24;
  uint64_t wanted = std::max<uint64_t>(size, 4096);
  if (dictionary > wanted) dictionary = static_cast<uint32_t>(wanted);
  if (dictionary > kMaxDictionary) throw std::runtime_error("unable to allocate properties");
  for (int i = 0; i < 4; ++i) props[1 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
  CLzmaDec state;
  LzmaDec_Construct(&state);
  if (LzmaDec_Allocate(&state, props, LZMA_PROPS_SIZE, &kLzmaAlloc) != SZ_OK)
    throw std::runtime_error("unable to allocate properties");
  struct Free {
    CLzmaDec* s;
    ~Free() { LzmaDec_Free(s, &kLzmaAlloc); }
  } free_state{&state};
  LzmaDec_Init(&state);
  const uint8_t* stream = header + kLzmaHeader;
  size_t stream_size = input.size() - skip - kLzmaHeader, consumed = 0;
  uint64_t remaining = size;
  uint8_t block[kLzmaBlock];
  while (remaining > 0) {
    SizeT out_size = remaining >= kLzmaBlock ? kLzmaBlock : static_cast<SizeT>(remaining);
    SizeT in_size = stream_size - consumed;
    ELzmaStatus status;
    SRes rc = LzmaDec_DecodeToBuf(&state, block, &out_size, stream + consumed, &in_size,
                                  remaining >= kLzmaBlock ? LZMA_FINISH_ANY : LZMA_FINISH_END, &status);
    if (rc != SZ_OK) throw std::runtime_error("unable to decompress buffer");
    // No output and no input taken: the stream ended early (or stands at its end marker).
    if (out_size == 0 && in_size == 0) throw std::runtime_error("unable to decompress buffer");
    if (out_size == 0 && status == LZMA_STATUS_FINISHED_WITH_MARK) throw std::runtime_error("unable to decompress buffer");
    if (out_size > 0 && !out(reinterpret_cast<const char*>(block), out_size)) return false;
    consumed += in_size;
    remaining -= out_size;
  }
  return true;
}

bool LzmaUnpack(const wstr& from, const wstr& to) {
  setup::ScopeTracer t(kScopeUnpacker, u"LzmaUnpack('" + from + u"' -> '" + to + u"')");
  std::string in_path = setup::FsPath(from), out_path = setup::FsPath(to);
  try {
    Fd in(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.Get() < 0) {
      Log(kScopeUnpacker, LOG_ERROR, u"Can't open lzma file.");
      return t.SetResult(false);
    }
    struct stat st;
    if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Log(kScopeUnpacker, LOG_ERROR, u"input.tellg() failed.");
      return t.SetResult(false);
    }
    // Only a file of ours, in a folder no one else may write.
    std::string parent = in_path.find('/') == std::string::npos ? "." : in_path.substr(0, in_path.rfind('/'));
    if (parent.empty()) parent = "/";
    struct stat dst;
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 || ::stat(parent.c_str(), &dst) != 0 ||
        (dst.st_mode & 022) != 0 || (dst.st_uid != ::geteuid() && dst.st_uid != 0)) {
      Log(kScopeUnpacker, LOG_ERROR, u"The lzma file is not owned by the installer's user or others may write it.");
      return t.SetResult(false);
    }
    std::string input(static_cast<size_t>(st.st_size), '\0');
    if (!input.empty() && !PRead(in.Get(), 0, &input[0], input.size())) {
      Log(kScopeUnpacker, LOG_ERROR, u"input.tellg() failed.");
      return t.SetResult(false);
    }
    size_t slash = out_path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : out_path.substr(0, slash));
    std::string leaf = slash == std::string::npos ? out_path : out_path.substr(slash + 1);
    MakeFolders(folder, nullptr);
    std::string temp = JoinFolder(folder, "." + leaf + ".part" + std::to_string(::getpid()) + "-" +
                                              std::to_string(g_temp_counter++));
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (out.Get() < 0) {
      Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(Errno("Can't create", out_path)));
      return t.SetResult(false);
    }
    bool ok = false;
    try {
      ok = LzmaDecodeBuffer(input, [&](const char* p, size_t n) {
        while (n > 0) {
          ssize_t w = ::write(out.Get(), p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          p += w, n -= static_cast<size_t>(w);
        }
        return true;
      });
      if (ok && (::fchmod(out.Get(), 0755) != 0 || ::close(out.Release()) != 0)) ok = false;
      if (ok && ::rename(temp.c_str(), out_path.c_str()) != 0) ok = false;
    } catch (...) {
      ::unlink(temp.c_str());
      throw;
    }
    if (!ok) {
      ::unlink(temp.c_str());
      Log(kScopeUnpacker, LOG_ERROR, Utf8ToWide(Errno("Can't write", out_path)));
    }
    return t.SetResult(ok);
  } catch (const std::bad_alloc& e) {
    Log(kScopeUnpacker, LOG_ERROR, u"bad_alloc caught: " + Utf8ToWide(e.what()));
  } catch (const std::exception& e) {
    Log(kScopeUnpacker, LOG_ERROR, u"exception: " + Utf8ToWide(e.what()));
  }
  return t.SetResult(false);
}

// --- the utilities' archive walker -----------------------------------------------------

void InstallOverlayWalker() {
  setup::SetOverlayArchiveWalker([](const wstr& path, const setup::OverlayEntryCallback& callback) {
    OverlayZipUnpacker zip(path);
    zip.ForEach([&](const std::string& name, const unz_file_info64&) {
      callback(name, [&zip]() {
        std::string content;
        zip.ReadCurrentFile([&](const std::vector<char>& piece) {
          if (content.size() + piece.size() > (64u << 20)) throw std::runtime_error("entry too large to read");
          content.append(piece.begin(), piece.end());
        });
        return content;
      });
      return false;
    });
  });
}

}  // namespace Unpacker
