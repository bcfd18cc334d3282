// A received HTTP message after its start line: the header block (prefix), the body and
// the trailer section (suffix). The body stays in memory up to 500,000 bytes and then
// lives in one temporary file only. Positions address prefix, body and suffix in a row.
//
// Files are read and written with pread/pwrite at explicit offsets (appends go at the
// stored size); byte access to a file-backed body goes through read-only mappings of at
// most 4 MiB, page-aligned. Failed calls raise RodOdeda::win32_exception with the place
// and number of the operation and the Windows code of errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail/charset.h"
#include "web/http_engine.h"

class CMessageStorage {
 public:
  static constexpr std::size_t kMemoryLimit = 500000;
  static constexpr std::size_t kWindowSize = 0x400000;

  // The data could not be decoded.
  class decode_exception : public std::runtime_error {
   public:
    explicit decode_exception(const std::string& message) : std::runtime_error(message) {}
  };

  class CFileStorage {
   public:
    virtual ~CFileStorage() = default;
    virtual HANDLE GetHandle() const = 0;
    virtual const std::u16string& GetName() const = 0;

    std::uint64_t GetFileSize() const;
    std::size_t ReadAt(std::uint64_t offset, char* buffer, std::size_t count) const;
    void WriteAt(std::uint64_t offset, const char* buffer, std::size_t count);
    // Room for n more bytes, taken before they are written; throws held_limit_exception
    // when the storage's bounds leave none.
    virtual void Hold(std::uint64_t /*n*/) {}
    // Gives back room for n bytes whose blocks the file no longer takes (punched out).
    virtual void Unhold(std::uint64_t /*n*/) {}
  };

  // The bytes to write are beyond a bound of what the temporary files may hold (a
  // win32_exception with ERROR_DISK_FULL, so that it is answered as a full folder).
  class held_limit_exception : public RodOdeda::win32_exception {
   public:
    held_limit_exception(const char* place, int number, const char* limit)
        : RodOdeda::win32_exception(place, number), limit_(limit) {}
    const char* limit() const { return limit_; }

   private:
    const char* limit_;
  };

  class CDataWindow {
   public:
    explicit CDataWindow(CMessageStorage& owner) : owner_(owner) {}
    ~CDataWindow() { Drop(); }
    CDataWindow(const CDataWindow&) = delete;
    CDataWindow& operator=(const CDataWindow&) = delete;

    void SetTo(std::uint64_t offset);
    void Drop();
    bool Covers(std::uint64_t offset) const { return base_ && offset >= offset_ && offset - offset_ < length_; }
    char At(std::uint64_t offset) const { return base_[offset - offset_]; }

   private:
    CMessageStorage& owner_;
    std::uint64_t offset_ = 0;
    std::size_t length_ = 0;
    const char* base_ = nullptr;
    bool mapped_ = false;
  };

  typedef void (*Writer)(void* processor, const char* data, std::size_t length);

  CMessageStorage() : window_(*this) {}
  virtual ~CMessageStorage();
  CMessageStorage(const CMessageStorage&) = delete;
  CMessageStorage& operator=(const CMessageStorage&) = delete;

  virtual std::shared_ptr<CFileStorage> CreateFileStorage() = 0;
  virtual std::shared_ptr<CMessageStorage> CreateStorage() = 0;

  void AppendBody(const char* data, std::size_t length);
  void AppendPrefix(const char* data, std::size_t length);
  void AppendSuffix(const char* data, std::size_t length);
  void MoveToFile();
  // Copies [begin, end) of the logical message into out (which must hold end - begin
  // bytes); returns the bytes copied.
  std::size_t CopyRange(std::uint64_t begin, std::uint64_t end, char* out);
  void WriteBodyTo(std::uint64_t offset, std::uint64_t count, void* processor, Writer writer);
  char ByteAt(std::uint64_t position);

  const std::vector<char>& Prefix() const { return prefix_; }
  std::vector<char>& MutablePrefix() { return prefix_; }
  const std::vector<char>& Suffix() const { return suffix_; }
  std::uint64_t BodySize() const { return total_; }
  std::uint64_t Size() const { return prefix_.size() + total_ + suffix_.size(); }
  bool Empty() const { return Size() == 0; }
  bool InFile() const { return static_cast<bool>(file_); }
  const std::vector<char>& MemoryBody() const { return memory_; }
  const std::shared_ptr<CFileStorage>& File() const { return file_; }

 private:
  std::vector<char> prefix_;
  std::vector<char> suffix_;
  std::uint64_t total_ = 0;
  std::vector<char> memory_;
  std::shared_ptr<CFileStorage> file_;
  CDataWindow window_;
};

namespace http {

class CMessageStorageImpl : public CMessageStorage {
 public:
  class CFileStorageImpl : public CFileStorage {
   public:
    explicit CFileStorageImpl(IFileStorage& files);
    ~CFileStorageImpl() override;
    HANDLE GetHandle() const override { return handle_; }
    const std::u16string& GetName() const override { return name_; }
    void Hold(std::uint64_t n) override;
    void Unhold(std::uint64_t n) override;

   private:
    HANDLE handle_;
    std::u16string name_;
    IFileStorage& files_;
    std::uint64_t held_ = 0;  // room taken from files_, given back with the file
    std::uint64_t end_ = 0;      // the bytes written (held) into the file
    std::uint64_t checked_ = 0;  // the end the file storage last found room for
  };

  explicit CMessageStorageImpl(IFileStorage& files) : files_(files) {}
  std::shared_ptr<CFileStorage> CreateFileStorage() override;
  std::shared_ptr<CMessageStorage> CreateStorage() override;

 private:
  IFileStorage& files_;
};

}  // namespace http
