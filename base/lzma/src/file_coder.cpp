#include "file_coder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "LzmaDec.h"
#include "LzmaEnc.h"
}

namespace QVN {
namespace LZMA {
namespace detail {
namespace {

constexpr std::size_t kInChunk = 1 << 20;
constexpr std::size_t kOutChunk = 1 << 20;
constexpr std::size_t kFirstDictionary = 1 << 20;

void* SzAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void SzFree(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

// Adapters between the SDK's C stream structs and our callables. The SDK struct
// must stay the first member: the SDK hands back a pointer to it.
struct InAdapter {
  ISeqInStream s;
  const Reader* reader;
  std::uint64_t left;  // bytes still wanted; reading stops there
  bool failed = false;
};

SRes InRead(void* p, void* buf, size_t* size) {
  auto* self = static_cast<InAdapter*>(p);
  size_t want = *size;
  if (want > self->left) want = static_cast<size_t>(self->left);
  *size = 0;
  if (want == 0) return SZ_OK;
  long long got = (*self->reader)(buf, want);
  if (got < 0) {
    self->failed = true;
    return SZ_ERROR_READ;
  }
  *size = static_cast<size_t>(got);
  self->left -= static_cast<std::uint64_t>(got);
  return SZ_OK;
}

struct OutAdapter {
  ISeqOutStream s;
  const Writer* writer;
};

size_t OutWrite(void* p, const void* buf, size_t size) {
  auto* self = static_cast<OutAdapter*>(p);
  return (*self->writer)(buf, size) ? size : 0;
}

// Reads exactly `size` bytes unless the source ends first; returns the count.
long long ReadFull(const Reader& in, unsigned char* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    long long got = in(buf + done, size - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Reader FileReader(std::FILE* f) {
  return [f](void* buf, std::size_t size) -> long long {
    std::size_t got = std::fread(buf, 1, size, f);
    if (got == 0 && std::ferror(f)) return -1;
    return static_cast<long long>(got);
  };
}

Writer FileWriter(std::FILE* f) {
  return [f](const void* buf, std::size_t size) {
    return size == 0 || std::fwrite(buf, 1, size, f) == size;
  };
}

// Opens an existing file for reading (never creates anything). Without a
// non-blocking open a FIFO would wait here for a writer. `regular_only` refuses
// anything whose size cannot be known in advance.
File OpenInput(const char* path, bool regular_only) {
  if (!path) return File();
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return File();
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (regular_only && !S_ISREG(st.st_mode))) {
    ::close(fd);
    return File();
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  File f(::fdopen(fd, "rb"));
  if (!f) ::close(fd);
  return f;
}

File CreateOutput(const char* path) {
  if (!path) return File();
  return File(std::fopen(path, "wb"));
}

bool CloseOutput(File& f) {
  std::FILE* raw = f.release();
  return std::fclose(raw) == 0;
}

}  // namespace

bool EncodeStream(const Reader& in, std::uint64_t size, const Writer& out) {
  CLzmaEncHandle enc = LzmaEnc_Create(&g_alloc);
  if (!enc) return false;
  struct EncGuard {
    CLzmaEncHandle h;
    ~EncGuard() { LzmaEnc_Destroy(h, &g_alloc, &g_alloc); }
  } guard{enc};

  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = 5;
  props.dictSize = 1u << 24;
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.algo = 1;
  props.fb = 32;
  props.btMode = 1;
  props.numHashBytes = 4;
  props.mc = 32;
  props.writeEndMark = 0;
  props.numThreads = 2;
  if (LzmaEnc_SetProps(enc, &props) != SZ_OK) return false;

  unsigned char header[kHeaderSize];
  SizeT props_size = LZMA_PROPS_SIZE;
  if (LzmaEnc_WriteProperties(enc, header, &props_size) != SZ_OK || props_size != LZMA_PROPS_SIZE)
    return false;
  for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<unsigned char>(size >> (8 * i));
  if (!out(header, sizeof header)) return false;

  InAdapter ia{{InRead}, &in, size};
  OutAdapter oa{{OutWrite}, &out};
  SRes res = LzmaEnc_Encode(enc, &oa.s, &ia.s, nullptr, &g_alloc, &g_alloc);
  // The header promised `size` bytes: a source that ran dry early made a stream
  // that would not decode to what the header says.
  return res == SZ_OK && !ia.failed && ia.left == 0;
}

bool DecodeStream(const Reader& in, const Writer& out, std::uint64_t max_dictionary) {
  unsigned char header[kHeaderSize];
  if (ReadFull(in, header, sizeof header) != static_cast<long long>(sizeof header)) return false;
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t(header[5 + i]) << (8 * i);
  const bool known = size != kSizeUnknown;

  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  if (LzmaDec_AllocateProbs(&dec, header, LZMA_PROPS_SIZE, &g_alloc) != SZ_OK) return false;
  struct ProbsGuard {
    CLzmaDec* d;
    ~ProbsGuard() { LzmaDec_FreeProbs(d, &g_alloc); }
  } probs_guard{&dec};

  // The dictionary (at least the SDK's minimum, which LzmaProps_Decode applied)
  // is only needed once that much has been written: the buffer starts small and
  // doubles as the output fills it, so a header that names a huge dictionary
  // costs memory only in proportion to the data that really comes out.
  const std::uint64_t full = dec.prop.dicSize;
  if (full > max_dictionary) return false;
  // Plain malloc/realloc: large blocks grow without copying and without
  // touching pages that the output has not reached yet.
  std::size_t dic_size = static_cast<std::size_t>(full < kFirstDictionary ? full : kFirstDictionary);
  std::unique_ptr<unsigned char, void (*)(void*)> dic(
      static_cast<unsigned char*>(std::malloc(dic_size)), std::free);
  if (!dic) return false;
  dec.dic = dic.get();
  dec.dicBufSize = dic_size;
  LzmaDec_Init(&dec);

  std::vector<unsigned char> inbuf(kInChunk);
  std::size_t in_pos = 0, in_len = 0;
  bool in_end = false;
  std::uint64_t remaining = size;

  for (;;) {
    if (dec.dicPos == dec.dicBufSize) {
      if (dec.dicBufSize < full) {
        // Not wrapped yet: grow in place (the data keeps its offsets).
        std::uint64_t next = std::uint64_t(dec.dicBufSize) * 2;
        if (next > full) next = full;
        void* grown = std::realloc(dic.get(), static_cast<std::size_t>(next));
        if (!grown) return false;
        dic.release();
        dic.reset(static_cast<unsigned char*>(grown));
        dec.dic = dic.get();
        dec.dicBufSize = static_cast<SizeT>(next);
      } else {
        dec.dicPos = 0;
      }
    }
    if (in_pos == in_len && !in_end) {
      long long got = in(inbuf.data(), inbuf.size());
      if (got < 0) return false;
      in_pos = 0;
      in_len = static_cast<std::size_t>(got);
      if (got == 0) in_end = true;
    }

    SizeT room = dec.dicBufSize - dec.dicPos;
    if (room > kOutChunk) room = kOutChunk;
    // With a stored size the stream ends where the size says, whatever follows.
    if (known && remaining < room) room = static_cast<SizeT>(remaining);
    const SizeT out_start = dec.dicPos;
    SizeT src_len = in_len - in_pos;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(&dec, out_start + room, inbuf.data() + in_pos, &src_len,
                                   LZMA_FINISH_ANY, &status);
    in_pos += src_len;
    const SizeT produced = dec.dicPos - out_start;
    if (produced && !out(dec.dic + out_start, produced)) return false;
    if (res != SZ_OK) return false;
    if (known) remaining -= produced;

    if (known && remaining == 0) return true;
    if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
      // An end marker before the stored size is reached means missing data.
      return !known;
    }
    if (produced == 0 && src_len == 0) {
      // No progress: the decoder wants input that is not there.
      if (in_end) return false;
      if (status != LZMA_STATUS_NEEDS_MORE_INPUT) return false;
    }
  }
}

int CompressFile(const char* in_path, const char* out_path) {
  // The header stores the size up front: only regular files have one.
  File in = OpenInput(in_path, true);
  if (!in) return 1;
  struct stat st;
  if (::fstat(::fileno(in.get()), &st) != 0) return 1;
  File out = CreateOutput(out_path);
  if (!out) return 1;
  std::setvbuf(in.get(), nullptr, _IOFBF, kInChunk);
  std::setvbuf(out.get(), nullptr, _IOFBF, kOutChunk);
  bool ok = EncodeStream(FileReader(in.get()), static_cast<std::uint64_t>(st.st_size),
                         FileWriter(out.get()));
  ok = CloseOutput(out) && ok;
  return ok ? 0 : 1;
}

int DecompressFile(const char* in_path, const char* out_path) {
  File in = OpenInput(in_path, false);
  if (!in) return 1;
  File out = CreateOutput(out_path);
  if (!out) return 1;
  std::setvbuf(out.get(), nullptr, _IOFBF, kOutChunk);
  bool ok = DecodeStream(FileReader(in.get()), FileWriter(out.get()));
  ok = CloseOutput(out) && ok;
  return ok ? 0 : 1;
}

}  // namespace detail
}  // namespace LZMA
}  // namespace QVN
