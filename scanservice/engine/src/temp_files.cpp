/*
 * Makes, writes, reads and removes the temporary files that scan data passes through. Wide paths
 * are turned into UTF-8 first, and the write functions all end in WriteAll. When writing a file or
 * making a name fails for want of room, the thread is marked as well as the false return or
 * exception, and TakeNoRoom collects that mark later. RemoveScanLeftovers stands apart from this
 * path: it clears numbered files that are old enough and that nobody holds open.
 */
#include "engine/temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "win/tempfiles.h"

namespace vexlor {
namespace {

// EIO stands in when errno is 0, so the exception never carries the code for success. Callers must
// not let another call change errno between the failure and this one.
[[noreturn]] void Raise(const char* what) { throw std::system_error(errno ? errno : EIO, std::generic_category(), what); }

// Kept per thread, so that a failure in one check is not taken for that of a check running on
// another thread.
thread_local bool t_no_room = false;

// A failure for want of room is noted for the thread's check (see TakeNoRoom).
bool WriteAll(const std::string& path, const void* data, size_t size) {
  // An existing file is emptied, but a symbolic link as the last part of the path makes the open
  // fail instead of writing to its target. The mode counts only for a newly made file and is
  // narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    if (IsResourceError(errno)) NoteNoRoom();
    return false;
  }
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bool ok = true;
  int error = 0;
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;  // a write that takes nothing: the disk is full
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked: with 10 bytes to go and 4 taken, the next round
    // offers the remaining 6.
    p += n;
    size -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too. The error of
  // an earlier failed write is kept, since that one names the cause.
  if (::close(fd) != 0) {
    if (ok) error = errno;
    ok = false;
  }
  if (!ok && IsResourceError(error)) NoteNoRoom();
  return ok;
}

// Accepts the prefix followed by at least one digit and nothing else: "ToScan17" passes, "ToScan"
// and "ToScan1a" do not.
bool ScanFileName(const char* name) {
  static const char kPrefix[] = "ToScan";
  const size_t n = sizeof kPrefix - 1;
  if (std::string(name).compare(0, n, kPrefix) != 0 || !name[n]) return false;
  for (const char* c = name + n; *c; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

}  // namespace

// Returns the number of files removed; a folder that cannot be opened gives 0. Names are collected
// first and judged afterwards, so nothing is unlinked while the folder is still being read.
size_t RemoveScanLeftovers(const std::string& folder, time_t before) {
  std::vector<std::string> candidates;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (ScanFileName(e->d_name)) candidates.push_back(folder + (folder == "/" ? "" : "/") + e->d_name);
  ::closedir(d);
  if (candidates.empty()) return 0;
  // listed before the open files are looked at: a file made meanwhile is held by its maker
  const std::set<std::string> held = vxl::HeldFiles();
  size_t removed = 0;
  for (const auto& path : candidates) {
    char real[PATH_MAX];
    // The path is looked up in both forms, as listed and with links in the folder part resolved,
    // because the held names may be spelled either way. If it cannot be resolved, the listed form
    // serves for both.
    const std::string resolved = ::realpath(path.c_str(), real) ? std::string(real) : path;
    struct stat st {};
    // lstat judges a link itself, not its target, so a link with a matching name is skipped as no
    // regular file. A file changed exactly at `before` stays.
    if (held.count(resolved) || held.count(path) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_mtime >= before)
      continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

bool IsResourceError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == ENOMEM || error == EMFILE ||
         error == ENFILE;
}

void NoteNoRoom() { t_no_room = true; }

// Reading the mark also clears it, so one failure is reported once. A mark that nobody takes stays
// for the next check on the same thread.
bool TakeNoRoom() {
  const bool was = t_no_room;
  t_no_room = false;
  return was;
}

DualText GetTempScanFolder() {
  // Cleared first, so that an old error on this thread is not mistaken for the reason of this
  // failure.
  errno = 0;
  std::string folder = vxl::TempFolder();
  if (folder.empty()) {
    if (IsResourceError(errno)) NoteNoRoom();
    Raise("the folder of temporary scan files cannot be made");
  }
  // Built from the wide form on purpose: DualText converts a narrow text through the ANSI code
  // page, while this path is UTF-8. In code page 1252 the two bytes of "é" would become two
  // characters and name another folder.
  return DualText(PathFromNarrow(folder));
}

DualText MakeTempScanFileName(const DualText& folder) {
  errno = 0;
  std::string name = vxl::MakeTempFile("ToScan", PathToNarrow(folder.wide()));
  if (name.empty()) {
    if (IsResourceError(errno)) NoteNoRoom();
    Raise("no temporary scan file name can be made");
  }
  return DualText(PathFromNarrow(name));
}

bool WriteWholeFile(const std::u16string& path, const std::vector<uint8_t>& data) {
  return WriteAll(PathToNarrow(path), data.data(), data.size());
}

bool WriteWholeFileWide(const std::u16string& path, const std::vector<char16_t>& data) {
  // The file receives the text in the ANSI code page, not as UTF-16; only its path goes through
  // UTF-8.
  std::string narrow = ToSystemNarrow(std::u16string(data.begin(), data.end()));
  return WriteAll(PathToNarrow(path), narrow.data(), narrow.size());
}

bool WriteWholeFileByNarrowName(const std::string& path, const std::vector<uint8_t>& data) {
  return WriteWholeFile(PathFromNarrow(path), data);
}

bool WriteWholeFileByNarrowName(const std::string& path, const uint8_t* data, size_t size) {
  // The name takes the same way to wide and back as in the vector overload, so both open the same
  // file for the same argument.
  return WriteAll(PathToNarrow(PathFromNarrow(path)), data, size);
}

// When the file cannot be opened or is not a regular one, `data` keeps its old content; when
// reading or closing fails, it is emptied.
bool ReadWholeFile(const std::u16string& path, std::vector<uint8_t>* data) {
  const std::string p = PathToNarrow(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // The size is fixed here. Bytes appended later are not read, and a file that shrinks meanwhile
  // ends the loop early with a read of 0, which counts as failure.
  data->assign(static_cast<size_t>(st.st_size), 0);
  size_t got = 0;
  bool ok = true;
  while (got < data->size()) {
    ssize_t n = ::read(fd, data->data() + got, data->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) data->clear();
  return ok;
}

// True means removed now, false means it was already gone; other errors throw, so a file left
// behind does not go unnoticed.
bool RemoveScanFile(const std::u16string& path) {
  if (::unlink(PathToNarrow(path).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  Raise("the temporary scan file cannot be removed");
}

}  // namespace vexlor
