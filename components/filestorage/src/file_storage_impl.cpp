/*
 * Keeps temporary files for callers in a table from full path to entry, where an entry holds the
 * open descriptor, a lock, a reference count and the size the file was made with. An operation
 * first registers with state_, which turns it away when the component isn't running, and whatever
 * is thrown inside ends as a logged HRESULT. Creating and writing first reserve their bytes
 * through Room, which measures all files against the configured bound. Locks are taken in one
 * order: the room's lock, the table's, then the file's. A file goes from disk with its last
 * reference or at shutdown.
 */
#include "file_storage_impl.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/thread/locks.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>
#include <new>
#include <stdexcept>

#include "filestorage/file_storage.h"
#include "support/hrx.h"
#include "support/temp_file_storage.h"
#include "support/trace.h"
#include "win/tempfiles.h"

namespace {

const char16_t kSource[] = u".\\VXLFileStorageImpl.cpp";
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002L);
// The largest offset that off_t can hold, kept unsigned so that it compares directly with the
// 64-bit offsets of the callers.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Ends the operation with the code (through HRXEx).
[[noreturn]] void Fail(HRESULT hr) {
  // Assigning a failure code to the HRX throws. The line after it is reached just for a success
  // code, and keeps the promise of [[noreturn]] even then.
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
  // pread may deliver less than asked for, hence the loop. It takes its offset as an argument and
  // leaves the descriptor's file position alone.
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
  // Compares with the space left instead of adding, as offset + count could wrap. With offset at
  // kMaxOffset, a count of 1 is refused since 1 > 0.
  if (offset > kMaxOffset || count > kMaxOffset - offset) FailErrno(EFBIG);
  while (count > 0) {
    ssize_t n = ::pwrite(fd, from, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno(errno);
    }
    // Without this a write that makes no progress would repeat for ever.
    if (n == 0) Fail(HRESULT_FROM_WIN32(vxl::ERROR_DISK_FULL));
    from += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

namespace vxlfilestorage {

bool IsStorageFileName(const std::string& name) {
  // sizeof counts the terminator, hence the - 1. A name matches when it is the prefix, eight hex
  // digits and ".tmp"; the length is tested first, so the indexes below stay inside the name.
  const std::size_t prefix = sizeof kPrefix - 1;
  if (name.size() != prefix + 8 + 4 || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(prefix + 8, 4, ".tmp") != 0)
    return false;
  for (std::size_t i = prefix; i < prefix + 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

std::size_t RemoveLeftovers(const std::string& folder) {
  // Works in two passes: collect the matching names, then delete those that no process is found to
  // hold open. A folder that can't be opened counts as having none.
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
    // The path is looked up both resolved and as listed, since a link in the folder's path would
    // make the two differ. If realpath fails, the listed path serves for both. lstat doesn't
    // follow links, so a link or folder that happens to have a matching name is left alone.
    const std::string resolved = ::realpath(path.c_str(), real) ? std::string(real) : path;
    struct stat st {};
    if (held.count(resolved) || held.count(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool CTotalBound::BindApplicationGroup(QVN::IBase* root) {
  // Without the group or the setting the default stands: the storage serves all the same.
  std::lock_guard<std::mutex> lk(lock_);
  // Gives null for a null root or another type of object. Attach then takes over the reference
  // just added, and with null it leaves the storage without a group, so Bytes falls back to the
  // default.
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (group) group->AddRef();  // the binding's group is lent: a reference of its own
  app_.Attach(group);
  // A variable opened in an earlier group must not outlive it, and clearing read_ makes the next
  // call of Bytes read afresh instead of using the stored bound.
  setting_.m_variable.Reset();
  read_ = false;
  return true;
}

void CTotalBound::Unbind() {
  std::lock_guard<std::mutex> lk(lock_);
  // The variable is released before the group it was opened from. read_ stays as it is, so a bound
  // read less than five seconds ago is still used; after that the default applies.
  setting_.m_variable.Reset();
  app_.Reset();
}

std::uint64_t CTotalBound::Bytes() {
  constexpr std::uint32_t kMostMB = 1u << 24;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(lock_);
  // The bound is read at most once in five seconds, so a changed setting can take that long to
  // count. read_ and readAt_ are set before the reading, which means a failed attempt also isn't
  // repeated until then.
  if (read_ && now - readAt_ < std::chrono::seconds(5)) return bytes_;
  read_ = true;
  readAt_ = now;
  std::uint32_t mb = kDefaultTotalMB;
  // Opened at its first reading (the setting may come into the store after the binding).
  if (!setting_.m_variable && app_) {
    try {
      CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(app_.Get(), "Application Settings");
      if (settings) setting_.Open(kFileStorageBoundName, settings.Get());
    } catch (...) {
      setting_.m_variable.Reset();
    }
  }
  if (setting_.m_variable) {
    try {
      // GetUInt32 throws if the value can't be read as that type; the signed reading is then
      // tried. A negative number becomes 0, which the range check below replaces by the default.
      mb = setting_.GetUInt32();
    } catch (...) {
      try {  // written as a signed number
        const std::int32_t v = setting_.GetInt32();
        mb = v < 0 ? 0 : static_cast<std::uint32_t>(v);
      } catch (...) {
        mb = kDefaultTotalMB;
      }
    }
    // Values out of range aren't clamped: 0 and anything above 16777216 MB give the default.
    if (mb < 1 || mb > kMostMB) mb = kDefaultTotalMB;
  }
  // Widened before the shift: 4096 MB is 4294967296 bytes, which no longer fits 32 bits.
  bytes_ = std::uint64_t(mb) << 20;
  return bytes_;
}

}  // namespace vxlfilestorage

CVXLFileStorageImpl::Room::Room(CVXLFileStorageImpl& owner, std::uint64_t more, bool create)
    : owner_(owner), more_(0) {
  // Read before room_lock_ is taken: Bytes has a lock of its own and may go to the settings, and
  // other writers needn't wait for that.
  const std::uint64_t bound = owner.bound_.Bytes();
  std::lock_guard<std::mutex> g(owner.room_lock_);
  std::uint64_t held = 0;
  {
    boost::shared_lock<boost::upgrade_mutex> tl(owner.table_lock_);
    held = owner.HeldLocked();
  }
  // Adds what other operations have reserved but perhaps not written yet; otherwise two writers
  // could both fit into the same free space. In the test below, held > bound comes first so that
  // bound - held can't wrap. With a bound of 100 MB and 98 held, 2 more pass and 3 are refused.
  // Once the files are past the bound, even a write that adds nothing is refused.
  held += owner.writing_;
  // A new file, even an empty one, is refused once the files are at the bound: its maker
  // writes into it directly.
  if (held > bound || more > bound - held || (create && held >= bound)) {
    if (IsLogLevelEnabled0())
      WriteLog0(kSource, __LINE__,
                u"The files hold " + vxlshell::WideFromUtf8(std::to_string(held)) + u" bytes: " +
                    vxlshell::WideFromUtf8(std::to_string(more)) + u" bytes more would pass the bound " +
                    vxlshell::WideFromUtf8(kFileStorageBoundName) + u" (" +
                    vxlshell::WideFromUtf8(std::to_string(bound >> 20)) + u" MB); refused.");
    // A constructor that throws gets no destructor call, so writing_ may be raised only after this
    // check; raised earlier, the refused bytes would stay reserved.
    Fail(VXL_E_FILESTORAGE_BOUND);
  }
  owner.writing_ += more;
  more_ = more;
}

CVXLFileStorageImpl::Room::~Room() {
  // Gives the reservation back whether the operation succeeded or not. What was really written is
  // by now seen by HeldLocked; for a short while it can be counted twice, which errs towards
  // refusing.
  std::lock_guard<std::mutex> g(owner_.room_lock_);
  owner_.writing_ -= more_;
}

std::uint64_t CVXLFileStorageImpl::HeldLocked() {
  // What each file takes on disk (its blocks: a range its holder punched out is given back),
  // and at least the size it was made with (filled by its maker directly).
  std::uint64_t n = 0;
  // The caller must hold table_lock_, which keeps entries and descriptors in place. st_blocks
  // counts units of 512 bytes. A file made with 1048576 bytes and not yet filled may have no
  // blocks, but counts in full through made, so its maker can fill it later.
  struct stat st;
  for (auto& kv : table_)
    if (kv.second->fd >= 0 && ::fstat(kv.second->fd, &st) == 0)
      n += std::max(static_cast<std::uint64_t>(st.st_blocks) * 512, kv.second->made);
  return n;
}

CVXLFileStorageImpl::CVXLFileStorageImpl() = default;

CVXLFileStorageImpl::~CVXLFileStorageImpl() {
  // Destruction runs no shutdown: the files stay, only the descriptors go.
  for (auto& kv : table_)
    if (kv.second->fd >= 0) ::close(kv.second->fd);
}

HRESULT CVXLFileStorageImpl::Initialize() {
  return state_.Initialize(vxlfilestorage::kApplicationCode, kSource, u"CVXLFileStorageImpl::Initialize", [] {
    try {
      // Sweeps the default folder; files that were made in a folder named by the caller are not
      // looked for here.
      vxlfilestorage::RemoveLeftovers(PathOnDisk(CTempFileStorage::MakeTempFilePath()));
    } catch (...) {
      // a folder that cannot be read keeps its files; the storage serves all the same
    }
  }, &bound_);
}

void CVXLFileStorageImpl::ShutDown() {
  state_.ShutDown(kSource, [this] { DeleteAll(); });
}

void CVXLFileStorageImpl::CloseAndDelete(FileEntry& e, const std::u16string& path) {
  // The caller holds the table exclusively and the file's lock, so no read or write is using the
  // descriptor. Setting it to -1 keeps later code from closing or measuring a number the system
  // may have given to another file.
  if (e.fd >= 0) ::close(e.fd);
  e.fd = -1;
  ::unlink(PathOnDisk(path).c_str());
}

void CVXLFileStorageImpl::DeleteAll() {
  // The upgrade lock lets readers go on while the table is checked, and becomes exclusive just
  // when there is something to delete.
  boost::upgrade_lock<boost::upgrade_mutex> lk(table_lock_);
  if (table_.empty()) return;
  boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
  for (auto& kv : table_) {
    // Waits for a read or write still under way: those let go of the table once they have the
    // file's lock.
    boost::unique_lock<boost::shared_mutex> fl(kv.second->lock);
    CloseAndDelete(*kv.second, kv.first);
  }
  table_.clear();
}

template <class FileLock>
std::shared_ptr<CVXLFileStorageImpl::FileEntry> CVXLFileStorageImpl::Lookup(BSTR path, FileLock& fileLock) {
  // The file's lock is taken while the table is still held. If the table were let go first,
  // RemoveFile could close the descriptor in between. FileLock chooses shared or exclusive, and
  // the lock stays with the caller, who keeps it as long as he uses the descriptor.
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
  // Declared outside the try block so that the handler can close and delete a file that was
  // already made.
  int fd = -1;
  std::string created;
  try {
    if (!name) Fail(E_POINTER);
    *name = nullptr;
    const std::u16string dir = folder ? vxlshell::WideFromBstr(*folder) : CTempFileStorage::MakeTempFilePath();
    if (size > kMaxOffset) FailErrno(EFBIG);
    Room room(*this, size, true);
    fd = vxl::CreateUniqueFile(PathOnDisk(dir), vxlfilestorage::kPrefix, &created);
    if (fd < 0) Fail(vxlfilestorage::kCannotCreate);
    if (size > 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) FailErrno(errno);
    const std::u16string key = vxlshell::WideFromUtf8(created);
    // Allocated before the entry goes into the table: once the entry is there, nothing further can
    // fail, and a failed create has no entry to take out again.
    BSTR out = SysAllocStringLen(key.data(), static_cast<UINT>(key.size()));
    if (!out) throw std::bad_alloc();
    try {
      auto entry = std::make_shared<FileEntry>();
      entry->fd = fd;
      entry->made = size;
      // Exclusive, and held just for the insertion; the file itself is made without stopping the
      // other operations.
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
    // Answers from the table, not from the disk: a file that exists but wasn't made by this
    // storage is VARIANT_FALSE.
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
    // Checked before the buffer is allocated, so a huge count on a small file costs no memory. For
    // a file of 10 bytes, offset 8 and count 3 fail since 3 > 2, while offset 10 and count 0 give
    // an empty buffer.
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
  // Size and content are read under two separate locks. If the file grows in between, just the
  // first size bytes are returned; if it shrinks, the read fails with ERROR_HANDLE_EOF.
  HRESULT hr = GetFileSize(path, &size);
  if (hr != S_OK) {
    if (buffer) *buffer = nullptr;
    return hr;
  }
  // A BSTR keeps its length in 32 bits, so a larger file has to be fetched piece by piece through
  // ReadFromFile.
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
    const std::uint64_t count = data ? SysStringByteLen(data) : 0;
    std::uint64_t size = 0;
    {
      boost::shared_lock<boost::shared_mutex> fl;
      // The shared lock ends with this block, so the file may change or be removed before the
      // write. The second Lookup therefore searches again and fails if the file is gone.
      size = SizeOf(Lookup(path, fl)->fd);
    }
    if (offset > kMaxOffset || count > kMaxOffset - offset) FailErrno(EFBIG);
    // What the write adds beyond the file's end (before the file lock: the room's count
    // reads the table).
    const std::uint64_t end = offset + count;
    // Just the growth is reserved: in a file of 100 bytes, 20 bytes at offset 90 end at 110 and
    // reserve 10. Room stands before the file lock so that it is also destroyed after it; its
    // destructor takes room_lock_, and doing that with a file locked would reverse the lock order
    // and could deadlock.
    Room room(*this, end > size ? end - size : 0);
    boost::unique_lock<boost::shared_mutex> fl;
    auto entry = Lookup(path, fl);
    WriteAll(entry->fd, reinterpret_cast<const char*>(data), count, offset);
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
    // All bytes of an append lie beyond the end, so the full length is reserved without asking for
    // the size.
    Room room(*this, data ? SysStringByteLen(data) : 0);
    boost::unique_lock<boost::shared_mutex> fl;
    auto entry = Lookup(path, fl);
    // The end is read under the exclusive file lock, so two appends at once can't pick the same
    // offset and overwrite each other.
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
    // One thread at a time can hold the upgrade lock, so the table can't change before it becomes
    // exclusive, and the iterator found here stays valid. An unknown path fails without having
    // stopped the readers.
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
    // Compares the old count and then lowers it: with 2 references, 1 is left and the file stays;
    // with 1 the code goes on to delete it.
    if (it->second->references-- > 1) return S_OK;
    {
      // Waits until the last read or write is done with the descriptor. The block ends before
      // erase, since erasing may destroy the entry together with this lock.
      boost::unique_lock<boost::shared_mutex> fl(it->second->lock);
      CloseAndDelete(*it->second, it->first);
    }
    table_.erase(it);
    return S_OK;
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__);
  }
}
