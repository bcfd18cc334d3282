// Reading the version note of an ELF file (win/version_note.h).
#include "win/version_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

namespace vxl {

namespace {

// Reads [offset, offset + size) of the source; false when it is not all there.
using Reader = std::function<bool(uint64_t offset, void* buf, size_t size)>;

struct Elf {
  bool is64 = false;
  bool big = false;
  uint64_t file_size = 0;
  // Borrowed from the caller of Parse and used only while that call runs.
  const Reader* read = nullptr;

  uint64_t U(const uint8_t* p, int n) const {
    uint64_t v = 0;
    // Puts the bytes together from the lowest up, whatever the host's own order: 01 02 is 0x0201
    // in a little-endian file and 0x0102 in a big-endian one.
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[big ? n - 1 - i : i]) << (8 * i);
    return v;
  }
};

// Written with a subtraction because off + len could wrap: offset 10 with a length of 2^64 - 5
// would add up to 5 and seem to fit.
bool Fits(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Walks the notes of one region [off, off + len).
bool ScanNotes(const Elf& e, uint64_t off, uint64_t len, VersionNote* out) {
  // The 1 MiB limit keeps a length taken from the file from forcing a huge allocation.
  if (!Fits(off, len, e.file_size) || len > (1u << 20)) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(len));
  if (len && !(*e.read)(off, buf.data(), buf.size())) return false;
  size_t p = 0;
  // Each note starts with three 4-byte fields: name size, descriptor size and type.
  while (p + 12 <= buf.size()) {
    uint64_t namesz = e.U(&buf[p], 4), descsz = e.U(&buf[p + 4], 4), type = e.U(&buf[p + 8], 4);
    size_t name_off = p + 12;
    // Name and descriptor are padded to a multiple of 4, so a size of 5 takes up 8 bytes.
    uint64_t name_pad = (namesz + 3) & ~uint64_t(3);
    uint64_t desc_pad = (descsz + 3) & ~uint64_t(3);
    // name_off is at most buf.size() here, so the subtraction cannot go below zero.
    if (name_pad > buf.size() - name_off) return false;
    size_t desc_off = name_off + static_cast<size_t>(name_pad);
    if (desc_pad > buf.size() - desc_off) return false;
    // The name size of 4 counts the terminating zero, which memcmp compares as well. The 16 bytes
    // are two versions of four 16-bit parts.
    if (namesz == 4 && std::memcmp(&buf[name_off], "VXL", 4) == 0 && type == kVersionNoteType && descsz >= 16) {
      const uint8_t* d = &buf[desc_off];
      // The parts are read low byte first regardless of e.big: 0A 00 is 10.
      for (int i = 0; i < 4; ++i) out->file_version[i] = static_cast<uint16_t>(d[2 * i] | (d[2 * i + 1] << 8));
      for (int i = 0; i < 4; ++i)
        out->product_version[i] = static_cast<uint16_t>(d[8 + 2 * i] | (d[8 + 2 * i + 1] << 8));
      return true;
    }
    p = desc_off + static_cast<size_t>(desc_pad);
  }
  return false;
}

bool Parse(const Reader& read, uint64_t file_size, VersionNote* out) {
  uint8_t id[64];
  // 52 bytes is the whole 32-bit ELF header and 64 the 64-bit one; a file in between can only be
  // 32-bit.
  if (file_size < 52 || !read(0, id, file_size < 64 ? 52 : 64)) return false;
  if (std::memcmp(id, "\x7f" "ELF", 4) != 0) return false;
  Elf e;
  e.file_size = file_size;
  e.read = &read;
  if (id[4] != 1 && id[4] != 2) return false;
  if (id[5] != 1 && id[5] != 2) return false;
  e.is64 = id[4] == 2;
  e.big = id[5] == 2;
  if (e.is64 && file_size < 64) return false;
  // Program headers first (what a loader sees), then section headers.
  uint64_t phoff = e.is64 ? e.U(id + 32, 8) : e.U(id + 28, 4);
  uint64_t phentsize = e.U(id + (e.is64 ? 54 : 42), 2), phnum = e.U(id + (e.is64 ? 56 : 44), 2);
  uint64_t shoff = e.is64 ? e.U(id + 40, 8) : e.U(id + 32, 4);
  uint64_t shentsize = e.U(id + (e.is64 ? 58 : 46), 2), shnum = e.U(id + (e.is64 ? 60 : 48), 2);
  // Entries may be larger than the known structure but not smaller. Both factors are 16-bit
  // values, so the product cannot overflow.
  if (phnum && phentsize >= (e.is64 ? 56u : 32u) && Fits(phoff, phnum * phentsize, file_size)) {
    for (uint64_t i = 0; i < phnum; ++i) {
      uint8_t ph[56];
      // A failed read ends only this table; the section headers are still tried.
      if (!read(phoff + i * phentsize, ph, e.is64 ? 56 : 32)) break;
      if (e.U(ph, 4) != 4) continue;  // PT_NOTE
      uint64_t off = e.is64 ? e.U(ph + 8, 8) : e.U(ph + 4, 4);
      uint64_t len = e.is64 ? e.U(ph + 32, 8) : e.U(ph + 16, 4);
      // A region that is damaged or holds no matching note does not end the search.
      if (ScanNotes(e, off, len, out)) return true;
    }
  }
  if (shnum && shentsize >= (e.is64 ? 64u : 40u) && Fits(shoff, shnum * shentsize, file_size)) {
    for (uint64_t i = 0; i < shnum; ++i) {
      uint8_t sh[64];
      if (!read(shoff + i * shentsize, sh, e.is64 ? 64 : 40)) break;
      if (e.U(sh + 4, 4) != 7) continue;  // SHT_NOTE
      uint64_t off = e.is64 ? e.U(sh + 24, 8) : e.U(sh + 16, 4);
      uint64_t len = e.is64 ? e.U(sh + 32, 8) : e.U(sh + 20, 4);
      if (ScanNotes(e, off, len, out)) return true;
    }
  }
  return false;
}

}  // namespace

bool ParseVersionNote(const uint8_t* data, size_t size, VersionNote* out) {
  // Refuses ranges outside the buffer, so memcpy stays within data.
  Reader r = [&](uint64_t off, void* buf, size_t len) {
    if (!Fits(off, len, size)) return false;
    std::memcpy(buf, data + off, len);
    return true;
  };
  return Parse(r, size, out);
}

bool ReadVersionNote(const std::string& path, VersionNote* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = false;
  // Only a regular file has a size that the range checks can rely on.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Reader r = [fd](uint64_t off, void* buf, size_t len) {
      size_t got = 0;
      while (got < len) {
        ssize_t n = ::pread(fd, static_cast<char*>(buf) + got, len - got, static_cast<off_t>(off + got));
        // pread may return less than asked, hence the loop. Zero means the file ended early, for
        // instance because it shrank after fstat, and counts as failure.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    };
    ok = Parse(r, static_cast<uint64_t>(st.st_size), out);
  }
  ::close(fd);
  return ok;
}

}  // namespace vxl
