#include "web/temp_file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "support/hrx.h"
#include "support/trace.h"
#include "win/runtime_root.h"

namespace http {

namespace {

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Wide(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    int n = 0;
    if (c >= 0xF0 && c < 0xF8) cp = c & 0x07, n = 3;
    else if (c >= 0xE0) cp = c & 0x0F, n = 2;
    else if (c >= 0xC0) cp = c & 0x1F, n = 1;
    ++i;
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

void LogError(int line, const std::string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(u"temp_file_storage.cpp", line, Wide(text));
}

bool IsFolder(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::u16string CTempFileStorage::MakeTempFolderPath() {
  std::string folder;
  if (const char* t = std::getenv("TMPDIR")) folder = t;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!IsFolder(folder)) {
    folder = vxl::RuntimeRoot();
    if (folder != "/") folder += "/";
    folder += "tmp";
    if (!IsFolder(folder)) mkdir(folder.c_str(), 0700);
  }
  return Wide(folder);
}

HANDLE CTempFileStorage::CreateNewTempFile(std::u16string& name) {
  try {
    IVXLFileStorage* fs = holder_.GetComponent();
    CComBSTR folder(MakeTempFolderPath());
    BSTR created = nullptr;
    HRX hr = fs->CreateNewFileInFolder(folder, &created);
    name.assign(created ? created : u"", created ? SysStringLen(created) : 0);
    SysFreeString(created);
    const int fd = open(Utf8(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return InvalidHandle();
    return HandleFromFd(fd);
  } catch (const HRXEx& e) {
    LogError(__LINE__, "CTempFileStorage::CreateNewTempFile: " + std::to_string(static_cast<long>(e.Code())));
  } catch (const std::exception& e) {
    LogError(__LINE__, std::string("CTempFileStorage::CreateNewTempFile: ") + e.what());
  } catch (...) {
    LogError(__LINE__, "Unknown fatal error!");
  }
  return InvalidHandle();
}

void CTempFileStorage::DeleteTempFile(HANDLE handle, const std::u16string& name) {
  try {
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
