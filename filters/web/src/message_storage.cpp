/*
 * Keeps one message as three byte runs, prefix, body and suffix, which CopyRange and ByteAt
 * address as one continuous range. The body starts in memory_ and moves to a file when an append
 * would take it past kMemoryLimit; from then on file_ being set decides where body bytes are read
 * and written. ByteAt reads the body through window_, which points into memory_ or maps a piece of
 * the file, so an append to the body drops it. The http part supplies temporary files and holds
 * their bytes against the storage's bounds before they are written.
 */
#include "web/message_storage.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mail/charset.h"
#include "win/tempfiles.h"

namespace {

// The errno value is passed in as an argument, read at the call site, so nothing called here can
// change it first.
[[noreturn]] void ThrowErrno(const char* place, int number, int error) {
  SetLastError(vxl::Win32ErrorFromErrno(error));
  throw RodOdeda::win32_exception(place, number);
}

// Asked of the system once, on the first call. SetTo rounds mapping offsets down to a multiple of
// it, which mmap demands.
std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

// ---- file object --------------------------------------------------------------------------

std::uint64_t CMessageStorage::CFileStorage::GetFileSize() const {
  struct stat st;
  if (fstat(http::FdFromHandle(GetHandle()), &st) != 0)
    ThrowErrno("CMessageStorage::CFileStorage::GetFileSize", 427, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Returns fewer than count bytes only when the file ends first; a failed read throws. pread takes
// its own offset, so the file position plays no part.
std::size_t CMessageStorage::CFileStorage::ReadAt(std::uint64_t offset, char* buffer,
                                                   std::size_t count) const {
  std::size_t done = 0;
  while (done < count) {
    // One call asks for at most 1 GiB, so a count of 2.5 GiB takes at least three rounds.
    const std::size_t piece = std::min<std::size_t>(count - done, 0x40000000);
    const ssize_t n = pread(http::FdFromHandle(GetHandle()), buffer + done, piece,
                            static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal came before any byte was read. done is unchanged, so the same piece is asked for
      // again.
      if (errno == EINTR) continue;
      ThrowErrno("CMessageStorage::CFileStorage::ReadFile", 449, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Writes the whole count or throws; a short pwrite just leaves the rest for the next round.
void CMessageStorage::CFileStorage::WriteAt(std::uint64_t offset, const char* buffer,
                                            std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = pwrite(http::FdFromHandle(GetHandle()), buffer + done, count - done,
                             static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("CMessageStorage::CFileStorage::WriteFile", 464, errno);
    }
    // A write of nothing makes no progress and sets no errno, so it is reported as a full disk
    // instead of looping for ever.
    if (n == 0) ThrowErrno("CMessageStorage::CFileStorage::WriteFile", 464, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

// ---- window -------------------------------------------------------------------------------

void CMessageStorage::CDataWindow::Drop() {
  // Only a mapping is given back. For a body in memory base_ is borrowed from memory_, which owns
  // the bytes.
  if (mapped_ && base_) munmap(const_cast<char*>(base_), length_);
  mapped_ = false;
  base_ = nullptr;
  offset_ = 0;
  length_ = 0;
}

void CMessageStorage::CDataWindow::SetTo(std::uint64_t offset) {
  if (Covers(offset)) return;
  if (!owner_.file_) {
    Drop();
    offset_ = 0;
    // The window spans the whole vector. Its pointer lasts only until memory_ reallocates or is
    // emptied.
    length_ = owner_.memory_.size();
    base_ = owner_.memory_.empty() ? nullptr : owner_.memory_.data();
    return;
  }
  Drop();
  // With 4096-byte pages, offset 10000 maps from 8192, and offset_ keeps 8192 so that positions
  // still resolve.
  const std::uint64_t aligned = offset - offset % PageSize();
  const std::uint64_t size = owner_.total_;
  // Leaves the window empty when it would start at or past the end; mmap refuses a length of zero.
  if (aligned >= size) return;
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size - aligned, kWindowSize));
  void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, http::FdFromHandle(owner_.file_->GetHandle()),
                    static_cast<off_t>(aligned));
  if (view == MAP_FAILED) ThrowErrno("CMessageStorage::CDataWindow::SetTo", 498, errno);
  mapped_ = true;
  base_ = static_cast<const char*>(view);
  offset_ = aligned;
  length_ = length;
}

// ---- storage ------------------------------------------------------------------------------

CMessageStorage::~CMessageStorage() { window_.Drop(); }

void CMessageStorage::AppendBody(const char* data, std::size_t length) {
  if (length == 0) return;
  // Tested before the bytes are added, so a body of exactly kMemoryLimit stays in memory and the
  // piece that would exceed it goes straight to the file.
  if (!file_ && memory_.size() + length > kMemoryLimit) MoveToFile();
  if (file_) {
    // Hold throws when there is no room, and it does so before any byte is written or total_
    // changes.
    file_->Hold(length);
    file_->WriteAt(total_, data, length);
  }
  else
    memory_.insert(memory_.end(), data, data + length);
  // Raised only after the write, which uses the old total_ as its offset.
  total_ += length;
  window_.Drop();
}

void CMessageStorage::AppendPrefix(const char* data, std::size_t length) {
  prefix_.insert(prefix_.end(), data, data + length);
}

void CMessageStorage::AppendSuffix(const char* data, std::size_t length) {
  suffix_.insert(suffix_.end(), data, data + length);
}

void CMessageStorage::MoveToFile() {
  if (file_) return;
  window_.Drop();
  std::shared_ptr<CFileStorage> file = CreateFileStorage();
  file->Hold(memory_.size());
  file->WriteAt(0, memory_.data(), memory_.size());
  // Set only once the copy has succeeded. If Hold or WriteAt throws, memory_ is still the body.
  file_ = std::move(file);
  // The swap frees the vector's memory; clear() would keep its capacity.
  std::vector<char>().swap(memory_);
}

// Each section copies its share and moves begin on to the next. With a prefix of 10, a body of 100
// and a suffix of 5, the range 5 to 112 copies 5, 100 and 2 bytes and returns 107. The caller
// provides room for end - begin bytes.
std::size_t CMessageStorage::CopyRange(std::uint64_t begin, std::uint64_t end, char* out) {
  std::size_t copied = 0;
  const std::uint64_t p = prefix_.size();
  if (begin < p && begin < end) {
    const std::uint64_t n = std::min(end, p) - begin;
    std::memcpy(out, prefix_.data() + begin, n);
    copied += n;
    begin += n;
  }
  if (begin < end && begin >= p && begin - p < total_) {
    const std::uint64_t off = begin - p;
    const std::uint64_t n = std::min(end - begin, total_ - off);
    if (file_) {
      // total_ promises these bytes, so a file that ends early is an error here and not a shorter
      // result.
      if (file_->ReadAt(off, out + copied, n) != n) {
        SetLastError(vxl::ERROR_HANDLE_EOF);
        throw RodOdeda::win32_exception("CMessageStorage::CFileStorage::ReadFile", 449);
      }
    } else {
      std::memcpy(out + copied, memory_.data() + off, n);
    }
    copied += n;
    begin += n;
  }
  const std::uint64_t s = p + total_;
  if (begin < end && begin >= s && begin - s < suffix_.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(end - begin, suffix_.size() - (begin - s));
    std::memcpy(out + copied, suffix_.data() + (begin - s), n);
    copied += n;
  }
  return copied;
}

// offset counts from the start of the body, without the prefix. The writer gets a body in memory
// in one call, and one in a file in pieces of up to 8192 bytes.
void CMessageStorage::WriteBodyTo(std::uint64_t offset, std::uint64_t count, void* processor,
                                  Writer writer) {
  if (count == 0 || offset >= total_) return;
  count = std::min(count, total_ - offset);
  if (!file_) {
    writer(processor, memory_.data() + offset, count);
    return;
  }
  char buffer[8192];
  while (count > 0) {
    const std::size_t n = file_->ReadAt(offset, buffer, std::min<std::uint64_t>(count, sizeof buffer));
    if (n == 0) break;
    writer(processor, buffer, n);
    offset += n;
    count -= n;
  }
}

char CMessageStorage::ByteAt(std::uint64_t position) {
  const std::uint64_t p = prefix_.size();
  if (position < p) return prefix_[position];
  if (position - p < total_) {
    const std::uint64_t off = position - p;
    // The window stays in place between calls, so a scan in order maps again only when it leaves
    // the current piece.
    if (!window_.Covers(off)) window_.SetTo(off);
    return window_.At(off);
  }
  const std::uint64_t s = position - p - total_;
  if (s < suffix_.size()) return suffix_[s];
  throw std::out_of_range("CMessageStorage::ByteAt");
}

// ---- implementation over the temporary files ----------------------------------------------

namespace http {

namespace {
// What a create answers when the file storage component is at its own bound of what its
// files hold (ERROR_DISK_QUOTA_EXCEEDED, see filestorage/file_storage.h), and that bound.
constexpr std::uint32_t kStorageAtBound = 1295;
const char kStorageBound[] = "FileStorageMaxTotalMB";
}  // namespace

CMessageStorageImpl::CFileStorageImpl::CFileStorageImpl(IFileStorage& files)
    : handle_(InvalidHandle()), files_(files) {
  handle_ = files_.CreateNewTempFile(name_);
  if (handle_ == InvalidHandle()) {
    // The file storage is at its own bound of what its files hold: no room, naming it.
    if (GetLastError() == kStorageAtBound) {
      SetLastError(vxl::ERROR_DISK_FULL);
      throw held_limit_exception("http::CMessageStorageImpl::CFileStorageImpl::CFileStorageImpl", 16, kStorageBound);
    }
    // Keeps the exception from carrying a last error of 0, which would read as success.
    if (GetLastError() == 0) SetLastError(ERROR_GEN_FAILURE);
    throw RodOdeda::win32_exception("http::CMessageStorageImpl::CFileStorageImpl::CFileStorageImpl", 14);
  }
}

CMessageStorageImpl::CFileStorageImpl::~CFileStorageImpl() {
  files_.DeleteTempFile(handle_, name_);
  // Gives back what is still held after earlier calls of Unhold.
  if (held_) files_.ReleaseBytes(held_);
}

// Clamped to held_, so no more is released than was taken, by this call or by the destructor after
// it.
void CMessageStorageImpl::CFileStorageImpl::Unhold(std::uint64_t n) {
  const std::uint64_t k = std::min(n, held_);
  if (k == 0) return;
  held_ -= k;
  files_.ReleaseBytes(k);
}

// Two bounds must agree, the one behind HoldBytes and the one behind RoomInFile. held_ and end_
// change only when both do.
void CMessageStorageImpl::CFileStorageImpl::Hold(std::uint64_t n) {
  if (n == 0) return;
  const char* limit = "";
  if (!files_.HoldBytes(n, &limit)) {
    SetLastError(vxl::ERROR_DISK_FULL);
    throw held_limit_exception("http::CMessageStorageImpl::CFileStorageImpl::Hold", 15, limit);
  }
  // The file storage's own bound of what its files hold, asked a step ahead (one call for
  // each MiB written, not for each write).
  constexpr std::uint64_t kAhead = 1u << 20;
  if (end_ + n > checked_) {
    if (!files_.RoomInFile(name_, end_ + n, &limit)) {
      // These bytes are not in held_ yet, so the destructor would not release them; it has to
      // happen here.
      files_.ReleaseBytes(n);
      SetLastError(vxl::ERROR_DISK_FULL);
      throw held_limit_exception("http::CMessageStorageImpl::CFileStorageImpl::Hold", 17, limit);
    }
    // If end_ and checked_ are 0, a first Hold of 10000 sets checked_ to 1058576, and RoomInFile
    // is not asked again until end_ would pass that.
    checked_ = end_ + n + kAhead;
  }
  held_ += n;
  end_ += n;
}

std::shared_ptr<CMessageStorage::CFileStorage> CMessageStorageImpl::CreateFileStorage() {
  return std::make_shared<CFileStorageImpl>(files_);
}

std::shared_ptr<CMessageStorage> CMessageStorageImpl::CreateStorage() {
  return std::make_shared<CMessageStorageImpl>(files_);
}

}  // namespace http
