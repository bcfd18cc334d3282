/*
 * Turns the paths a caller gives into absolute, tidy or native ones. Each step asks the current
 * PathPlatform for its facts: the default one answers from the host through getcwd and realpath,
 * and SetPathPlatform can put another in its place. A platform in Windows form takes the branches
 * for drives, shares and short names, while the other form needs little more than the current
 * directory and the real path.
 */
#include "engine/path_translation.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "support/string_helpers.h"

namespace vexlor {
namespace {

std::string ToUtf8(const std::u16string& s) {
  return QVN::StringHelpers::ConvertToNarrow(s, QVN::StringHelpers::GetUtf8Locale());
}
std::u16string FromUtf8(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}

class HostPlatform : public PathPlatform {
 public:
  bool WindowsForm() const override { return false; }
  bool FullPathOfDriveRelative(char16_t, std::u16string*) override { return false; }
  bool CurrentDirectory(std::u16string* out) override {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return false;
    *out = FromUtf8(buf);
    return true;
  }
  bool LongPathName(const std::u16string&, std::u16string*) override { return false; }
  bool QuerySymbolicLink(const std::u16string&, std::u16string*) override { return false; }
  // realpath needs a buffer of PATH_MAX bytes and fails for a path that does not exist; to_nt_path
  // then keeps the path as given.
  bool RealPath(const std::u16string& path, std::u16string* out) override {
    char buf[PATH_MAX];
    if (!::realpath(ToUtf8(path).c_str(), buf)) return false;
    *out = FromUtf8(buf);
    return true;
  }
};

std::atomic<PathPlatform*> g_platform{nullptr};

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool StartsWithNoCase(const std::u16string& s, const std::u16string& p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (Lower(s[i]) != Lower(p[i])) return false;
  return true;
}

// True for "C:\x" and "C:/x" but not for "C:x", which depends on the drive's current folder.
bool DriveRooted(const std::u16string& p) { return p.size() >= 3 && p[1] == u':' && IsSep(p[2]); }

}  // namespace

PathPlatform& CurrentPathPlatform() {
  static HostPlatform host;
  PathPlatform* p = g_platform.load();
  return p ? *p : host;
}

// Takes no ownership: the platform must live for as long as it is in use. Null brings the host
// platform back.
void SetPathPlatform(PathPlatform* platform) { g_platform.store(platform); }

std::u16string MakeAbsolutePath(const std::u16string& path) {
  PathPlatform& pf = CurrentPathPlatform();
  if (!pf.WindowsForm()) {
    if (!path.empty() && path[0] == u'/') return path;
    std::u16string cwd;
    if (!pf.CurrentDirectory(&cwd)) return path;
    if (path.empty()) return cwd;
    return cwd + (cwd.empty() || cwd.back() != u'/' ? u"/" : u"") + path;
  }
  if (path.empty()) return path;
  if (path.size() >= 2 && IsSep(path[0]) && path[0] == path[1]) return path;
  if (DriveRooted(path)) return path;
  std::u16string dir, rest;
  if (path.size() >= 2 && path[1] == u':') {
    std::u16string full;
    if (!pf.FullPathOfDriveRelative(path[0], &full) || full.size() < 2) return path;
    // The last two characters of the answer are cut off: if it is "C:\work\x", the folder is
    // "C:\work" and "C:a" becomes "C:\work\a".
    dir = full.substr(0, full.size() - 2);
    rest = path.substr(2);
  } else {
    if (!pf.CurrentDirectory(&dir)) return path;
    rest = path;
  }
  bool ends = !dir.empty() && IsSep(dir.back());
  return dir + (ends ? u"" : u"\\") + rest;
}

// Rebuilds the part segment by segment: "\a\.\b\..\c" becomes "\a\c". Empty segments vanish, and
// with them doubled and trailing separators; ".." at the top has nothing to remove. If nothing is
// left, the result is sep alone, but an empty part stays empty.
void RemoveDotSegments(std::u16string& part, char16_t sep) {
  if (part.empty()) return;
  std::u16string out;
  size_t i = 0;
  std::u16string seg;
  auto flush = [&] {
    if (seg.empty() || seg == u".") {
    } else if (seg == u"..") {
      size_t cut = out.rfind(sep);
      if (cut != std::u16string::npos && cut > 0)
        out.erase(cut);
      else if (cut == 0)
        out.erase(0);  // never above the part's first separator
    } else {
      out += sep;
      out += seg;
    }
    seg.clear();
  };
  for (; i < part.size(); ++i) {
    if (part[i] == sep)
      flush();
    else
      seg += part[i];
  }
  flush();
  if (out.empty()) out = std::u16string(1, sep);
  part = out;
}

std::u16string NormalizePath(const std::u16string& input) {
  PathPlatform& pf = CurrentPathPlatform();
  std::u16string p = MakeAbsolutePath(input);
  if (!pf.WindowsForm()) {
    if (p.empty() || p[0] != u'/') return p;
    RemoveDotSegments(p, u'/');
    return p;
  }
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  while (p.size() > 2 && p.back() == u'\\') p.pop_back();
  // Stripping has turned "C:\" into "C:", which would mean the drive's current folder, so the
  // root's separator is put back.
  if (p.size() == 2 && p[1] == u':') p += u'\\';
  if (DriveRooted(p)) {
    std::u16string part = p.substr(2);
    RemoveDotSegments(part);
    return p.substr(0, 2) + part;
  }
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    if (p.size() == 2 || StartsWithNoCase(p, u"\\\\?\\")) return p;
    size_t server_end = p.find(u'\\', 2);
    if (server_end == std::u16string::npos) return p;
    size_t share_end = p.find(u'\\', server_end + 1);
    if (share_end == std::u16string::npos) return p;
    // Just the piece behind the share is tidied, so ".." cannot climb out of it:
    // "\\srv\share\a\..\..\b" gives "\\srv\share\b".
    std::u16string part = p.substr(share_end);
    RemoveDotSegments(part);
    return p.substr(0, share_end) + part;
  }
  return p;
}

std::u16string ExpandShortName(const std::u16string& path) {
  PathPlatform& pf = CurrentPathPlatform();
  if (!pf.WindowsForm() || path.find(u'~') == std::u16string::npos) return path;
  std::u16string out;
  // The four characters put in front for the question are expected back and cut off below. A
  // failed, too short or too long answer leaves the path unchanged.
  if (!pf.LongPathName(u"\\\\.\\" + path, &out) || out.size() < 4 || out.size() > 0x80000) return path;
  return out.substr(4);
}

bool IsDevicePath(const std::u16string& path) { return StartsWithNoCase(path, u"\\device\\"); }

std::u16string ResolveDriveTarget(const std::u16string& input) {
  PathPlatform& pf = CurrentPathPlatform();
  std::u16string path = input;
  int links = 0;  // every link followed counts, also after a substituted drive
  for (;;) {
    std::u16string target;
    if (!DriveRooted(path) || !pf.QuerySymbolicLink(u"\\??\\" + path.substr(0, 2), &target))
      return u"\\??\\" + path;
    if (++links > 32) return u"\\??\\" + input;
    std::u16string next;
    while (pf.QuerySymbolicLink(target, &next)) {
      if (++links > 32) return u"\\??\\" + input;
      target = next;
    }
    const std::u16string rest = path.substr(2);
    if (StartsWithNoCase(target, u"\\??\\")) {
      path = target.substr(4) + rest;  // a drive substituted for a folder
      continue;
    }
    return target + rest;
  }
}

std::u16string nt_symlink_t::to_nt_path(const std::u16string& input) const {
  PathPlatform& pf = CurrentPathPlatform();
  if (input.empty()) return input;
  if (!pf.WindowsForm()) {
    std::u16string real;
    return pf.RealPath(input, &real) ? real : input;
  }
  std::u16string p = ExpandShortName(input);
  if (StartsWithNoCase(p, u"\\\\?\\") || p == u"\\\\") return p;
  // One of the two leading backslashes is kept: "\\srv\share" becomes "\Device\Mup\srv\share".
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') return u"\\Device\\Mup" + p.substr(1);
  if (DriveRooted(p)) return ResolveDriveTarget(p);
  return u"\\??\\" + p;
}

}  // namespace vexlor
