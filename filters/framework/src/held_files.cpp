#include "framework/held_files.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mail/charset.h"
#include "support/trace.h"
#include "web/message_storage.h"
#include "web/temp_file_storage.h"
#include "win/utf8.h"

namespace isa {

namespace {

// A held or rebuilt message over the web filter's storage (memory, then one file).
class CStoredMessage {
 public:
  explicit CStoredMessage(std::shared_ptr<http::CTempFileStorage> files)
      : files_(std::move(files)), storage_(std::make_shared<http::CMessageStorageImpl>(*files_)) {}
  void Append(const char* bytes, std::uint64_t count) {
    while (count > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
      storage_->AppendBody(bytes, n);
      bytes += n;
      count -= n;
    }
  }
  std::shared_ptr<const Mail::CBuffer> Buffer() const;

 private:
  std::shared_ptr<http::CTempFileStorage> files_;  // outlives the storage, which deletes its file through it
  std::shared_ptr<CMessageStorage> storage_;
};

// A read-only mapping of the whole file of a stored message; the file goes with it.
class CMappedBuffer : public Mail::CBuffer {
 public:
  explicit CMappedBuffer(std::shared_ptr<http::CTempFileStorage> files, std::shared_ptr<CMessageStorage> storage)
      : files_(std::move(files)), storage_(std::move(storage)), size_(storage_->BodySize()) {
    void* view = mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED,
                      http::FdFromHandle(storage_->File()->GetHandle()), 0);
    if (view == MAP_FAILED) throw std::runtime_error("The held message's file cannot be mapped (errno " +
                                                     std::to_string(errno) + ").");
    base_ = static_cast<const char*>(view);
  }
  ~CMappedBuffer() override { munmap(const_cast<char*>(base_), static_cast<std::size_t>(size_)); }
  const char* data() const override { return base_; }
  std::uint64_t size() const override { return size_; }
  std::string path() const override { return vxl::ToUtf8(storage_->File()->GetName()); }
  void Drop(std::uint64_t offset, std::uint64_t length) const override {
    if (offset >= size_ || length == 0) return;
    // A fault maps a whole large folio of the page cache (up to 2 MiB), its pages before
    // the one touched too: a drop from a boundary of that size below also takes those
    // that the reader's last fault mapped again.
    constexpr std::uint64_t kFolio = 2u << 20;
    const std::uint64_t from = offset / kFolio * kFolio;
    const std::uint64_t to = offset + std::min(length, size_ - offset);
    // A read-only shared mapping: its pages come back from the file when touched again.
    madvise(const_cast<char*>(base_) + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
  }
  void Discard(std::uint64_t offset, std::uint64_t length) const override {
    Drop(offset, length);
    if (offset >= size_ || length == 0) return;
    // Whole blocks from where the last discard ended (or later), to the end of these bytes
    // (the file's end included); the room they took goes back to the road's ledger.
    constexpr std::uint64_t kBlock = 4096;
    const std::uint64_t end = offset + std::min(length, size_ - offset);
    const std::uint64_t from = std::max(punched_, (offset + kBlock - 1) / kBlock * kBlock);
    const std::uint64_t to = end == size_ ? size_ : end / kBlock * kBlock;
    if (to <= from) return;
    if (fallocate(http::FdFromHandle(storage_->File()->GetHandle()), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(from), static_cast<off_t>(to - from)) != 0)
      return;  // the file system keeps them: they stay counted until the file goes
    punched_ = to;
    storage_->File()->Unhold(to - from);
  }

 private:
  std::shared_ptr<http::CTempFileStorage> files_;
  std::shared_ptr<CMessageStorage> storage_;
  std::uint64_t size_;
  const char* base_ = nullptr;
  mutable std::uint64_t punched_ = 0;  // the end of the last range punched out of the file
};

std::shared_ptr<const Mail::CBuffer> CStoredMessage::Buffer() const {
  if (storage_->InFile() && storage_->BodySize() > 0) return std::make_shared<CMappedBuffer>(files_, storage_);
  return std::make_shared<Mail::CMemoryBuffer>(storage_->MemoryBody());
}

// The file storage did not make the file (the components host down, or not answering): the
// failure names that, so that the client is told to try again rather than that there is no room.
[[noreturn]] void ThrowUnavailable(const RodOdeda::win32_exception& e) {
  throw CSpoolUnavailable("Vexlor's file storage is not available (" + std::string(e.what()) + ")");
}
bool StorageUnavailable(const RodOdeda::win32_exception& e) { return e.code() == ERROR_SERVICE_NOT_ACTIVE; }

// The bytes would pass a bound of what the road's files hold at once.
[[noreturn]] void ThrowOverBound(const CMessageStorage::held_limit_exception& e) {
  throw CSpoolOverBound("the held objects are at the bound " + std::string(e.limit()) + " (" + e.what() + ")",
                        e.limit());
}

class CFileSpool : public CHeldSpool {
 public:
  explicit CFileSpool(std::shared_ptr<http::CTempFileStorage> files) : message_(std::move(files)) {}
  void Append(const char* bytes, std::size_t count) override {
    try {
      message_.Append(bytes, count);
    } catch (const CMessageStorage::held_limit_exception& e) {
      ThrowOverBound(e);
    } catch (const RodOdeda::win32_exception& e) {
      if (StorageUnavailable(e)) ThrowUnavailable(e);
      throw;
    }
  }
  std::shared_ptr<const Mail::CBuffer> Buffer() const { return message_.Buffer(); }

 private:
  CStoredMessage message_;
};

class CFileBuilder : public Mail::CBufferBuilder {
 public:
  CFileBuilder(std::shared_ptr<http::CTempFileStorage> files, std::shared_ptr<bool> noRoom,
               std::shared_ptr<bool> unavailable, std::shared_ptr<std::string> bound)
      : message_(std::move(files)),
        noRoom_(std::move(noRoom)),
        unavailable_(std::move(unavailable)),
        bound_(std::move(bound)) {}
  void Append(const char* bytes, std::uint64_t count) override {
    try {
      message_.Append(bytes, count);
    } catch (const CMessageStorage::held_limit_exception& e) {
      *noRoom_ = true;
      *bound_ = e.limit();
      throw;
    } catch (const RodOdeda::win32_exception& e) {
      *noRoom_ = true;
      if (StorageUnavailable(e)) *unavailable_ = true;
      throw;
    } catch (...) {
      *noRoom_ = true;
      throw;
    }
  }
  std::shared_ptr<const Mail::CBuffer> Finish() override { return message_.Buffer(); }

 private:
  CStoredMessage message_;
  std::shared_ptr<bool> noRoom_, unavailable_;
  std::shared_ptr<std::string> bound_;
};

}  // namespace

CHeldFiles::CHeldFiles()
    : files_(std::make_shared<http::CTempFileStorage>()),
      noRoom_(std::make_shared<bool>(false)),
      unavailable_(std::make_shared<bool>(false)),
      bound_(std::make_shared<std::string>()) {}

void CHeldFiles::SetAccount(http::CHeldBytes* ledger, const std::string& account) { files_->SetAccount(ledger, account); }

CHeldFiles::~CHeldFiles() = default;

std::uint64_t CHeldFiles::MemoryPart() { return CMessageStorage::kMemoryLimit; }

SpoolMaker CHeldFiles::Spools() {
  std::shared_ptr<http::CTempFileStorage> files = files_;
  return [files]() -> std::shared_ptr<CHeldSpool> {
    if (IsLogLevelEnabled3())
      WriteLog3(u"HeldFiles", __LINE__,
                u"The message passed " + vxl::FromUtf8(std::to_string(MemoryPart())) +
                    u" bytes: it is held in a temporary file.");
    return std::make_shared<CFileSpool>(files);
  };
}

Mail::BuilderMaker CHeldFiles::Builders() {
  std::shared_ptr<http::CTempFileStorage> files = files_;
  std::shared_ptr<bool> noRoom = noRoom_, unavailable = unavailable_;
  std::shared_ptr<std::string> bound = bound_;
  return [files, noRoom, unavailable, bound](std::uint64_t) -> std::unique_ptr<Mail::CBufferBuilder> {
    return std::make_unique<CFileBuilder>(files, noRoom, unavailable, bound);
  };
}

std::shared_ptr<const Mail::CBuffer> CHeldFiles::BufferOf(CHeldSpool& spool, const char16_t* file) {
  try {
    auto* held = dynamic_cast<CFileSpool*>(&spool);
    if (!held) throw std::logic_error("Not a spool of the held files.");
    return held->Buffer();
  } catch (const std::exception& e) {
    if (IsLogLevelEnabled0()) WriteLog0(file, __LINE__, vxl::FromUtf8(e.what()));
  }
  return nullptr;
}

std::function<bool(std::string&)> CHeldFiles::MessagePieces(std::shared_ptr<const Mail::CBuffer> message,
                                                             const char* prefix) {
  struct Source {
    Source(std::shared_ptr<const Mail::CBuffer> m, const char* prefix)
        : message(std::move(m)), stuffer(message->data(), message->size(), prefix) {}
    std::shared_ptr<const Mail::CBuffer> message;
    CDotStuffer stuffer;
    std::uint64_t dropped = 0;
  };
  auto source = std::make_shared<Source>(std::move(message), prefix);
  return [source](std::string& piece) {
    if (!source->stuffer.Next(piece)) return false;
    const std::uint64_t consumed = source->stuffer.consumed();
    if (consumed > source->dropped) {
      source->message->Drop(source->dropped, consumed - source->dropped);
      source->dropped = consumed;
    }
    return true;
  };
}

}  // namespace isa
