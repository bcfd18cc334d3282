// Path translation for the engine: the normalised absolute form of a path and
// the form in which the engine opens a file.
//
// The functions run over a view of the platform. On this host (the default view)
// paths are POSIX paths: NormalizePath is lexical (absolute against the current
// folder, "." and ".." segments and repeated or trailing separators removed) and
// the engine's form is the path's realpath, the path itself when that fails. A
// view of Windows form (drive letters, "\\server\share", the object manager's
// symbolic links) runs the Windows algorithms instead.
#pragma once

#include <string>

namespace vexlor {

class PathPlatform {
 public:
  virtual ~PathPlatform() = default;
  // True for Windows path forms.
  virtual bool WindowsForm() const = 0;
  // The full path of "<drive>:1" (GetFullPathNameW); false on failure.
  virtual bool FullPathOfDriveRelative(char16_t drive, std::u16string* out) = 0;
  // The process's current folder; false on failure.
  virtual bool CurrentDirectory(std::u16string* out) = 0;
  // The long form of a "\\.\"-prefixed path (GetLongPathNameW); false on failure.
  virtual bool LongPathName(const std::u16string& prefixed, std::u16string* out) = 0;
  // Opens a symbolic link of the object namespace and reads its target; false
  // when the name is no link or cannot be read.
  virtual bool QuerySymbolicLink(const std::u16string& name, std::u16string* target) = 0;
  // The real path of a file (POSIX form); false when it cannot be resolved.
  virtual bool RealPath(const std::u16string& path, std::u16string* out) = 0;
};

// The view in use; the host's own unless a test set another (null restores it).
PathPlatform& CurrentPathPlatform();
void SetPathPlatform(PathPlatform* platform);

std::u16string MakeAbsolutePath(const std::u16string& path);
std::u16string NormalizePath(const std::u16string& path);
// Cleans a part that begins with a separator, in place.
void RemoveDotSegments(std::u16string& part, char16_t separator = u'\\');
std::u16string ExpandShortName(const std::u16string& path);
// True when the path begins with "\device\", letter case ignored.
bool IsDevicePath(const std::u16string& path);
// The NT form of a path of Windows form beginning with a drive letter.
std::u16string ResolveDriveTarget(const std::u16string& path);

class nt_symlink_t {
 public:
  virtual ~nt_symlink_t() = default;
  // The engine's form of a path.
  std::u16string to_nt_path(const std::u16string& path) const;
};

}  // namespace vexlor
