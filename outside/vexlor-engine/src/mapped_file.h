// A regular file's content mapped whole from the file itself: a scan reads the
// file's own page-cache pages, with no copy and no pages of the stand-in's own.
//
// A file cut shorter while it is mapped would fault on the pages it lost
// (SIGBUS, which ends the process). The stand-in's handler of that fault puts
// zero pages in place of the whole mapping and marks it cut, so the scan goes on
// over zeros and reports the file unreadable; a fault outside such a mapping
// takes the default action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexlor_engine {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // False when the file cannot be opened or mapped, does not hold `size` bytes
  // (more bytes than that: it is growing), or every place for a mapping is taken.
  bool Map(const std::string& path, uint64_t size);

  const uint8_t* data() const { return static_cast<const uint8_t*>(data_); }
  size_t size() const { return size_; }
  // The file lost bytes while mapped: what was read from the mapping is not its content.
  bool cut() const;

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
  int slot_ = -1;
};

}  // namespace vexlor_engine
