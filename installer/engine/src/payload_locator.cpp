// Where the payload starts in the installer's file: behind the ELF image or the PE
// sections, then the [N][L] header of the archive.
#include <cstring>

#include "instengine/payload_unpacker.h"

namespace Unpacker {

namespace {

constexpr uint32_t kMalformed = 11;

[[noreturn]] void Short() { throw OverlayException(kMalformed, "ReadFromFile failed: read bytes not enough."); }

void ReadExact(const ByteReader& read, uint64_t offset, void* buffer, size_t n) {
  if (!read(offset, buffer, n)) Short();
}

uint64_t Field(const uint8_t* p, int width, bool big_endian) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    int k = big_endian ? i : width - 1 - i;
    v = (v << 8) | p[k];
  }
  return v;
}

// a + b within the file, else the image is malformed.
uint64_t EndWithin(uint64_t a, uint64_t b, uint64_t file_size) {
  if (a > file_size || b > file_size - a)
    throw OverlayException(kMalformed, "GetOverlayOffset failed: ELF image beyond the end of the file");
  return a + b;
}

// Walks a table of `count` entries of `entsize` bytes at `offset` in slices.
template <typename F>
void WalkTable(const ByteReader& read, uint64_t offset, uint64_t count, uint32_t entsize, F&& each) {
  constexpr uint64_t kSlice = 512;
  std::vector<uint8_t> buf;
  for (uint64_t i = 0; i < count; i += kSlice) {
    uint64_t n = count - i < kSlice ? count - i : kSlice;
    buf.resize(n * entsize);
    ReadExact(read, offset + i * entsize, buf.data(), buf.size());
    for (uint64_t k = 0; k < n; ++k) each(buf.data() + k * entsize);
  }
}

}  // namespace

uint64_t ElfImageEnd(uint64_t file_size, const ByteReader& read) {
  uint8_t h[64] = {};
  if (file_size < 16 || !read(0, h, 16)) return 0;
  if (std::memcmp(h, "\x7F" "ELF", 4) != 0) return 0;
  bool is64 = h[4] == 2, be = h[5] == 2;
  if ((h[4] != 1 && h[4] != 2) || (h[5] != 1 && h[5] != 2))
    throw OverlayException(kMalformed, "GetOverlayOffset failed: unknown ELF class or data encoding");
  size_t header = is64 ? 64 : 52;
  if (file_size < header) Short();
  ReadExact(read, 0, h, header);
  uint64_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  if (is64) {
    phoff = Field(h + 32, 8, be), shoff = Field(h + 40, 8, be), ehsize = Field(h + 52, 2, be);
    phentsize = Field(h + 54, 2, be), phnum = Field(h + 56, 2, be);
    shentsize = Field(h + 58, 2, be), shnum = Field(h + 60, 2, be);
  } else {
    phoff = Field(h + 28, 4, be), shoff = Field(h + 32, 4, be), ehsize = Field(h + 40, 2, be);
    phentsize = Field(h + 42, 2, be), phnum = Field(h + 44, 2, be);
    shentsize = Field(h + 46, 2, be), shnum = Field(h + 48, 2, be);
  }
  uint64_t end = EndWithin(0, ehsize > header ? ehsize : header, file_size);
  const uint32_t ph_min = is64 ? 56 : 32, sh_min = is64 ? 64 : 40;
  if (phnum != 0) {
    if (phentsize < ph_min) throw OverlayException(kMalformed, "GetOverlayOffset failed: bad ELF program header size");
    uint64_t table_end = EndWithin(phoff, phnum * phentsize, file_size);
    end = std::max(end, table_end);
    WalkTable(read, phoff, phnum, static_cast<uint32_t>(phentsize), [&](const uint8_t* p) {
      uint64_t off = is64 ? Field(p + 8, 8, be) : Field(p + 4, 4, be);
      uint64_t filesz = is64 ? Field(p + 32, 8, be) : Field(p + 16, 4, be);
      if (filesz != 0) end = std::max(end, EndWithin(off, filesz, file_size));
    });
  }
  if (shoff != 0) {
    if (shentsize < sh_min) throw OverlayException(kMalformed, "GetOverlayOffset failed: bad ELF section header size");
    EndWithin(shoff, shentsize, file_size);
    if (shnum == 0) {  // extended numbering: the count is the first entry's size
      std::vector<uint8_t> first(shentsize);
      ReadExact(read, shoff, first.data(), first.size());
      shnum = is64 ? Field(first.data() + 32, 8, be) : Field(first.data() + 20, 4, be);
    }
    if (shnum > file_size / shentsize)
      throw OverlayException(kMalformed, "GetOverlayOffset failed: ELF image beyond the end of the file");
    end = std::max(end, EndWithin(shoff, shnum * shentsize, file_size));
    WalkTable(read, shoff, shnum, static_cast<uint32_t>(shentsize), [&](const uint8_t* p) {
      uint64_t type = Field(p + 4, 4, be);
      if (type == 0 || type == 8) return;  // SHT_NULL, SHT_NOBITS
      uint64_t off = is64 ? Field(p + 24, 8, be) : Field(p + 16, 4, be);
      uint64_t size = is64 ? Field(p + 32, 8, be) : Field(p + 20, 4, be);
      if (size != 0) end = std::max(end, EndWithin(off, size, file_size));
    });
  }
  return end;
}

uint64_t PeOverlayOffset(uint64_t file_size, const ByteReader& read) {
  uint8_t b[4];
  ReadExact(read, 0, b, 2);
  if (b[0] != 'M' || b[1] != 'Z') return 0;
  ReadExact(read, 0x3C, b, 4);
  uint64_t pe = Field(b, 4, false);
  if (!read(pe, b, 4) || std::memcmp(b, "PE\0\0", 4) != 0) return 0;
  ReadExact(read, pe + 6, b, 2);
  uint64_t sections = Field(b, 2, false);
  ReadExact(read, pe + 20, b, 2);
  uint64_t optional = Field(b, 2, false);
  uint8_t dir[8];
  ReadExact(read, pe + 152, dir, 8);
  uint64_t cert_offset = Field(dir, 4, false), cert_size = Field(dir + 4, 4, false);
  uint64_t end = 0;
  WalkTable(read, pe + 24 + optional, sections, 40, [&](const uint8_t* s) {
    uint64_t e = Field(s + 20, 4, false) + Field(s + 16, 4, false);
    if (e > end) end = e;
  });
  (void)file_size;
  return cert_offset == end ? end + cert_size : end;
}

uint64_t GetOverlayOffset(uint64_t file_size, const ByteReader& read) {
  if (file_size <= 0x40) throw OverlayException(kMalformed, "GetOverlayOffset failed: dwFileSize <= 0x40");
  uint64_t elf = ElfImageEnd(file_size, read);
  if (elf != 0) return elf;
  return PeOverlayOffset(file_size, read);
}

void GetOverlayZipInfo(uint64_t overlay, const ByteReader& read, uint64_t* offset, uint32_t* length) {
  uint8_t n = 0;
  ReadExact(read, overlay, &n, 1);
  if (n > 8) throw OverlayException(kMalformed, "GetOverlayZipInfo failed: sizeofsize too big - " + std::to_string(n));
  uint8_t value[8] = {};
  if (n != 0) ReadExact(read, overlay + 1, value, n);
  *offset = overlay + 1 + n;
  *length = static_cast<uint32_t>(Field(value, 4, false));
}

}  // namespace Unpacker
