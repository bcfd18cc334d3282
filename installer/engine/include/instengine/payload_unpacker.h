// The installer's payload: a zip archive behind the program image of the installer's own
// file, laid out as [N][L][zip] (N the width of the little-endian length L, 0 to 8).
// The file is opened once per call, its signature checked over that descriptor, and the
// archive read only through it with positioned reads. Log channel "Unpacker".
//
// Entry names must be relative UTF-8 paths with "/" separators: an absolute name, a ".."
// part, "\", NUL, "//", bad UTF-8 or a link entry fails the walk. Files are written below
// the target folder (openat, O_NOFOLLOW) to a temporary name and renamed into place;
// their mode is the entry's Unix mode masked by 0755 (0644 without one), folders 0755.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "instutils/strings.h"

#include <minizip/unzip.h>

namespace Unpacker {

using setup::wstr;

extern const wstr kScopeUnpacker;  // "Unpacker"

struct ProgressData {
  uint32_t filesDone = 0;
  uint32_t filesTotal = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
};

class ZipException : public std::exception {
 public:
  explicit ZipException(int code);
  const char* what() const noexcept override { return message.c_str(); }
  int code;
  std::string message;
};

class OverlayException : public std::exception {
 public:
  OverlayException(uint32_t code, std::string message) : code(code), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  uint32_t code;
  std::string message;
};

// --- locating the payload -------------------------------------------------------------

// Reads [offset, offset + n) whole or answers false.
using ByteReader = std::function<bool(uint64_t offset, void* buffer, size_t n)>;

// The overlay of a PE file: behind the sections (E), or behind the certificate table
// when that directly follows them (E + S); 0 without the "MZ" and "PE" signatures.
uint64_t PeOverlayOffset(uint64_t file_size, const ByteReader& read);
// The end of an ELF image: the largest end of the header tables, of the file-backed
// sections and of the segments, each within the file (else OverlayException 11).
// 0 when the file is no ELF file.
uint64_t ElfImageEnd(uint64_t file_size, const ByteReader& read);
// O for any file: ELF end of image, PE overlay, else 0. Throws OverlayException.
uint64_t GetOverlayOffset(uint64_t file_size, const ByteReader& read);
// The archive behind O: its offset O+1+N and length L (low 32 bits).
void GetOverlayZipInfo(uint64_t overlay, const ByteReader& read, uint64_t* offset, uint32_t* length);

// --- the archive --------------------------------------------------------------------

using EntryCallback = std::function<bool(const std::string& name, const unz_file_info64_s& info)>;
using ChunkCallback = std::function<void(const std::vector<char>& chunk)>;
using BytesCallback = std::function<void(uint64_t bytes)>;
using ProgressCallback = std::function<void(const ProgressData&)>;
using FilterCallback = std::function<bool(const std::string& name)>;

class ZipUnpacker {
 public:
  ZipUnpacker() = default;
  ZipUnpacker(const ZipUnpacker&) = delete;
  ZipUnpacker& operator=(const ZipUnpacker&) = delete;
  virtual ~ZipUnpacker();

  // Calls back for each entry in archive order until the callback answers true.
  void ForEach(const EntryCallback& callback);
  // Reads the entry the walk stands on in 256 KiB chunks; the entry's CRC and size are
  // checked at its end.
  void ReadCurrentFile(const ChunkCallback& chunk, const BytesCallback& progress = nullptr);
  // Writes the entry the walk stands on to folder/relative (folders made as needed); a
  // name ending in "/" makes the folder only. Created paths are added to *created.
  void ExtractCurrentFileTo(const std::string& folder, const std::string& relative,
                            const BytesCallback& progress = nullptr, std::vector<std::string>* created = nullptr);
  // First entry named exactly `name`, written to target_folder/target_name.
  void UnpackFile(const std::string& name, const wstr& target_folder, const wstr& target_name);
  // The selected entries of the folder; what the call created is removed when it fails.
  // On success *created (when given) lists the files and folders ("/" at the end) the
  // call made, in the order made.
  void UnpackFolder(const std::string& folder, const wstr& target, const ProgressCallback& progress,
                    const FilterCallback& filter, std::vector<std::string>* created_out = nullptr);
  uint64_t GetUnpackSize(const std::string& prefix);

 protected:
  unzFile zip_ = nullptr;
  bool entry_open_ = false;
  bool empty_ = false;
  unz_file_info64 current_{};  // the entry the walk stands on (64-bit sizes applied)
};

// The archive of an installer file (signature checked first).
class OverlayZipUnpacker : public ZipUnpacker {
 public:
  explicit OverlayZipUnpacker(const wstr& path);
};

// An archive held in memory (tests, fuzzing).
class MemoryZipUnpacker : public ZipUnpacker {
 public:
  explicit MemoryZipUnpacker(std::string bytes);

 private:
  std::string bytes_;
};

// True when the name is a safe relative entry name (see above).
bool IsSafeEntryName(const std::string& name);

// --- entry functions (none throws) ---------------------------------------------------

using PlainProgress = void (*)(ProgressData);
using PlainFilter = bool (*)(const wstr& name);

bool OverlayUnpackFolder(const wstr& from, const wstr& to, const wstr& folderName, PlainProgress progress,
                         PlainFilter filter);
bool OverlayUnpackFile(const wstr& from, const wstr& toDir, const wstr& fileName, const wstr& folder);
bool OverlayContainsEntry(const wstr& from, const wstr& name);
// "*" as name stands for every entry of the folder.
uint64_t GetOverlayUnpackSize(const wstr& from, const wstr& name, const wstr& folder);
// A stand-alone LZMA file (13-byte header, optionally behind one 0 byte). The input must
// belong to this process's user and lie in a folder that neither group nor others may
// write; the output is written to a temporary name and renamed into place.
bool LzmaUnpack(const wstr& from, const wstr& to);
// The same on bytes (the fuzzer): true when the whole size was decoded.
bool LzmaDecodeBuffer(const std::string& input, const std::function<bool(const char*, size_t)>& out);

// Registers the payload reader as the utilities' archive walker.
void InstallOverlayWalker();

}  // namespace Unpacker
