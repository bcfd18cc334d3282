/*
 * Creates, size-checks and deletes temporary files through a file storage component obtained from
 * holder_. The component makes the file and returns its name, and the code then opens that name
 * itself and hands out the descriptor as a HANDLE. Failures do not leave as exceptions: creation
 * returns an invalid handle with the last error set, and deletion only logs.
 */
#include "web/temp_file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "support/hrx.h"
#include "support/trace.h"
#include "win/tempfiles.h"
#include "win/utf8.h"
#include "win/runtime_root.h"

namespace http {

namespace {

void LogError(int line, const std::string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(u"temp_file_storage.cpp", line, vxl::FromUtf8(text));
}

bool IsFolder(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::u16string CTempFileStorage::MakeTempFolderPath() {
  std::string folder;
  // getenv returns null for an unset variable, and a std::string must not be assigned from null.
  if (const char* t = std::getenv("TMPDIR")) folder = t;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!IsFolder(folder)) {
    // Used when TMPDIR is unset or is no folder. A root of / gives /tmp and not //tmp.
    folder = vxl::RuntimeRoot();
    if (folder != "/") folder += "/";
    folder += "tmp";
    if (!IsFolder(folder)) mkdir(folder.c_str(), 0700);
  }
  return vxl::FromUtf8(folder);
}

HANDLE CTempFileStorage::CreateNewTempFile(std::u16string& name) {
  try {
    IVXLFileStorage* fs = holder_.GetComponent();
    CComBSTR folder(MakeTempFolderPath());
    BSTR created = nullptr;
    HRX hr = fs->CreateNewFileInFolder(folder, &created);
    name.assign(created ? created : u"", created ? SysStringLen(created) : 0);
    SysFreeString(created);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = open(vxl::ToUtf8(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      SetLastError(vxl::Win32ErrorFromErrno(errno));
      return InvalidHandle();
    }
    return HandleFromFd(fd);
  } catch (const HRXEx& e) {
    LogError(__LINE__, "CTempFileStorage::CreateNewTempFile: " + std::to_string(static_cast<long>(e.Code())));
    // The storage's own failure (a full disk: 112) as its Windows error; a failed call to the
    // component (its host down or not answering) as "not active".
    const auto code = static_cast<std::uint32_t>(e.Code());
    const std::uint32_t win32 = code & 0xFFFFu;
    // 0x80070070 gives 112 and is passed on as it is. 0x800706BA gives 1722, in the RPC range, and
    // becomes ERROR_SERVICE_NOT_ACTIVE.
    const bool callFailed = (code & 0xFFFF0000u) != 0x80070000u || (win32 >= 1700 && win32 < 1800);  // RPC_S_*
    SetLastError(callFailed ? ERROR_SERVICE_NOT_ACTIVE : win32);
    return InvalidHandle();
  } catch (const std::exception& e) {
    LogError(__LINE__, std::string("CTempFileStorage::CreateNewTempFile: ") + e.what());
  } catch (...) {
    LogError(__LINE__, "Unknown fatal error!");
  }
  SetLastError(ERROR_SERVICE_NOT_ACTIVE);
  return InvalidHandle();
}

bool CTempFileStorage::RoomInFile(const std::u16string& name, std::uint64_t end, const char** limit) {
  try {
    IVXLFileStorage* fs = holder_.GetComponent();
    CComBSTR path(name);
    CComBSTR nothing;
    nothing.Attach(SysAllocStringByteLen("", 0));
    // A write of zero bytes at end asks about the bound without adding data. Only the bound code
    // counts as no room; other results and exceptions return true.
    if (fs->WriteToFile(path, nothing, end) != VXL_E_FILESTORAGE_BOUND) return true;
  } catch (...) {
    return true;
  }
  if (limit) *limit = kFileStorageBoundName;
  return false;
}

void CTempFileStorage::DeleteTempFile(HANDLE handle, const std::u16string& name) {
  try {
    // Closed before the component is asked for, so the descriptor is released even if the
    // component cannot be reached.
    if (handle != InvalidHandle()) close(FdFromHandle(handle));
    IVXLFileStorage* fs = holder_.GetComponent();
    CComBSTR path(name);
    HRX hr = fs->RemoveFile(path);
  } catch (const HRXEx& e) {
    LogError(__LINE__, "CTempFileStorage::DeleteTempFile: " + std::to_string(static_cast<long>(e.Code())));
  } catch (const std::exception& e) {
    LogError(__LINE__, std::string("CTempFileStorage::DeleteTempFile: ") + e.what());
  } catch (...) {
    LogError(__LINE__, "Unknown fatal error!");
  }
}

}  // namespace http
