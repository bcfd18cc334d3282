#include "file_storage_impl.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/thread/locks.hpp>

#include <cctype>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>
#include <new>
#include <stdexcept>

#include "support/hrx.h"
#include "support/temp_file_storage.h"
#include "support/trace.h"
#include "win/tempfiles.h"

namespace {

const char16_t kSource[] = u".\\VXLFileStorageImpl.cpp";
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002L);
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Ends the operation with the code (through HRXEx).
[[noreturn]] void Fail(HRESULT hr) {
  HRX h;
  h = hr;
  throw std::logic_error("unreachable");
}
[[noreturn]] void FailErrno(int error) { Fail(HRESULT_FROM_WIN32(vxl::Win32ErrorFromErrno(error))); }

std::string PathOnDisk(const std::u16string& path) { return vxlshell::Utf8FromWide(path); }

std::uint64_t SizeOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) FailErrno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads count bytes at offset; fewer (the end reached) is ERROR_HANDLE_EOF.
void ReadAll(int fd, char* to, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    ssize_t n = ::pread(fd, to, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(errno);
    }
    if (n == 0) Fail(HRESULT_FROM_WIN32(vxl::ERROR_HANDLE_EOF));
    to += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// Writes all bytes at offset; a write that takes none is ERROR_DISK_FULL.
void WriteAll(int fd, const char* from, std::size_t count, std::uint64_t offset) {
  if (offset > kMaxOffset || count > kMaxOffset - offset) FailErrno(EFBIG);
  while (count > 0) {
    ssize_t n = ::pwrite(fd, from, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(errno);
    }
    if (n == 0) Fail(HRESULT_FROM_WIN32(vxl::ERROR_DISK_FULL));
    from += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

namespace vxlfilestorage {

bool IsStorageFileName(const std::string& name) {
  const std::size_t prefix = sizeof kPrefix - 1;
  if (name.size() != prefix + 8 + 4 || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(prefix + 8, 4, ".tmp") != 0)
    return false;
  for (std::size_t i = prefix; i < prefix + 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::size_t RemoveLeftovers(const std::string& folder) {
  std::vector<std::string> candidates;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (IsStorageFileName(e->d_name)) candidates.push_back(folder + (folder == "/" ? "" : "/") + e->d_name);
  ::closedir(d);
  if (candidates.empty()) return 0;
  // listed before the open files are looked at: a file made meanwhile is held by its maker
  const std::set<std::string> held = vxl::HeldFiles();
  std::size_t removed = 0;
  for (const auto& path : candidates) {
    char real[PATH_MAX];
    const std::string resolved = ::realpath(path.c_str(), real) ? std::string(real) : path;
    struct stat st {};
    if (held.count(resolved) || held.count(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace vxlfilestorage

CVXLFileStorageImpl::CVXLFileStorageImpl() = default;

CVXLFileStorageImpl::~CVXLFileStorageImpl() {
  // Destruction runs no shutdown: the files stay, only the descriptors go.
  for (auto& kv : table_)
    if (kv.second->fd >= 0) ::close(kv.second->fd);
}

HRESULT CVXLFileStorageImpl::Initialize() {
  return state_.Initialize(vxlfilestorage::kApplicationCode, kSource, u"CVXLFileStorageImpl::Initialize", [] {
    try {
      vxlfilestorage::RemoveLeftovers(PathOnDisk(CTempFileStorage::MakeTempFilePath()));
    } catch (...) {
      // a folder that cannot be read keeps its files; the storage serves all the same
    }
  });
}

void CVXLFileStorageImpl::ShutDown() {
  state_.ShutDown(kSource, [this] { DeleteAll(); });
}

void CVXLFileStorageImpl::CloseAndDelete(FileEntry& e, const std::u16string& path) {
  if (e.fd >= 0) ::close(e.fd);
  e.fd = -1;
  ::unlink(PathOnDisk(path).c_str());
}

void CVXLFileStorageImpl::DeleteAll() {
  boost::upgrade_lock<boost::upgrade_mutex> lk(table_lock_);
  if (table_.empty()) return;
  boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
  for (auto& kv : table_) {
    boost::unique_lock<boost::shared_mutex> fl(kv.second->lock);
    CloseAndDelete(*kv.second, kv.first);
  }
  table_.clear();
}

template <class FileLock>
std::shared_ptr<CVXLFileStorageImpl::FileEntry> CVXLFileStorageImpl::Lookup(BSTR path, FileLock& fileLock) {
  boost::shared_lock<boost::upgrade_mutex> tl(table_lock_);
  auto it = table_.find(vxlshell::WideFromBstr(path));
  if (it == table_.end()) Fail(kNotFound);
  fileLock = FileLock(it->second->lock);
  return it->second;
}

HRESULT CVXLFileStorageImpl::CreateNewFile(const BSTR* folder, std::uint64_t size, BSTR* name) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::CreateNewFile");
  int fd = -1;
  std::string created;
  try {
    if (!name) Fail(E_POINTER);
    *name = nullptr;
    const std::u16string dir = folder ? vxlshell::WideFromBstr(*folder) : CTempFileStorage::MakeTempFilePath();
    fd = vxl::CreateUniqueFile(PathOnDisk(dir), vxlfilestorage::kPrefix, &created);
    if (fd < 0) Fail(vxlfilestorage::kCannotCreate);
    if (size > kMaxOffset) FailErrno(EFBIG);
    if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) FailErrno(errno);
    const std::u16string key = vxlshell::WideFromUtf8(created);
    BSTR out = SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
    if (!out) throw std::bad_alloc();
    try {
      auto entry = std::make_shared<FileEntry>();
      entry->fd = fd;
      boost::unique_lock<boost::upgrade_mutex> tl(table_lock_);
      table_[key] = std::move(entry);
    } catch (...) {
      SysFreeString(out);
      throw;
    }
    *name = out;
    return S_OK;
  } catch (...) {
    // A failed create leaves neither an entry nor a file.
    if (fd >= 0) {
      ::close(fd);
      ::unlink(created.c_str());
    }
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::IsFileExisted(BSTR path, VARIANT_BOOL* existed) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::IsFileExisted");
  try {
    if (!existed) Fail(E_POINTER);
    boost::shared_lock<boost::upgrade_mutex> tl(table_lock_);
    *existed = table_.count(vxlshell::WideFromBstr(path)) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::ReadFromFile(BSTR path, BSTR* buffer, std::uint32_t count, std::uint64_t offset) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::ReadFromFile");
  BSTR out = nullptr;
  try {
    if (!buffer) Fail(E_POINTER);
    *buffer = nullptr;
    boost::unique_lock<boost::shared_mutex> fl;
    auto entry = Lookup(path, fl);
    const std::uint64_t size = SizeOf(entry->fd);
    if (offset > size || count > size - offset) Fail(HRESULT_FROM_WIN32(vxl::ERROR_HANDLE_EOF));
    out = SysAllocStringByteLen(nullptr, count);
    if (!out) throw std::bad_alloc();
    ReadAll(entry->fd, reinterpret_cast<char*>(out), count, offset);
    *buffer = out;
    return S_OK;
  } catch (...) {
    SysFreeString(out);
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::ReadFile(BSTR path, BSTR* buffer) {
  std::uint64_t size = 0;
  HRESULT hr = GetFileSize(path, &size);
  if (hr != S_OK) {
    if (buffer) *buffer = nullptr;
    return hr;
  }
  if (size > 0xFFFFFFFFull) {
    if (buffer) *buffer = nullptr;
    return vxlfilestorage::kTooLong;
  }
  return ReadFromFile(path, buffer, static_cast<std::uint32_t>(size), 0);
}

HRESULT CVXLFileStorageImpl::WriteToFile(BSTR path, BSTR data, std::uint64_t offset) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::WriteToFile");
  try {
    boost::unique_lock<boost::shared_mutex> fl;
    auto entry = Lookup(path, fl);
    WriteAll(entry->fd, reinterpret_cast<const char*>(data), data ? SysStringByteLen(data) : 0, offset);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::AppendToFile(BSTR path, BSTR data) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::AppendToFile");
  try {
    boost::unique_lock<boost::shared_mutex> fl;
    auto entry = Lookup(path, fl);
    WriteAll(entry->fd, reinterpret_cast<const char*>(data), data ? SysStringByteLen(data) : 0, SizeOf(entry->fd));
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::GetFileSize(BSTR path, std::uint64_t* size) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::GetFileSize");
  try {
    if (!size) Fail(E_POINTER);
    boost::shared_lock<boost::shared_mutex> fl;
    auto entry = Lookup(path, fl);
    *size = SizeOf(entry->fd);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::AddRefToFile(BSTR path) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::AddRefToFile");
  try {
    boost::upgrade_lock<boost::upgrade_mutex> tl(table_lock_);
    auto it = table_.find(vxlshell::WideFromBstr(path));
    if (it == table_.end()) Fail(kNotFound);
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(tl);
    ++it->second->references;
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}

HRESULT CVXLFileStorageImpl::RemoveFile(BSTR path) {
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLFileStorageImpl::RemoveFile");
  try {
    boost::upgrade_lock<boost::upgrade_mutex> tl(table_lock_);
    auto it = table_.find(vxlshell::WideFromBstr(path));
    if (it == table_.end()) Fail(kNotFound);
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(tl);
    if (it->second->references-- > 1) return S_OK;
    {
      boost::unique_lock<boost::shared_mutex> fl(it->second->lock);
      CloseAndDelete(*it->second, it->first);
    }
    table_.erase(it);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}
