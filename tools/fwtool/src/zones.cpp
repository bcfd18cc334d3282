/*
 * Collects update addresses from zones files into one text in which each entry ends with a
 * semicolon, and takes that text apart again. ReadAddresses finds the files, reads each one and
 * lets ScanZoneBytes add the values not yet listed. The caller then steps through the list with
 * NextAddress and asks IsAddress about each entry, since nothing is checked while collecting.
 */
#include "zones.h"

#include <arpa/inet.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "win/utf8.h"

namespace fwtool {
namespace {

namespace fs = std::filesystem;

constexpr char kZonesName[] = "vxlzones.xml";
// 1 MiB; a file of exactly this size is still read.
constexpr std::size_t kMaxZonesFile = 1u << 20;

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first, as the subtraction would wrap for a shorter s.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string p(buf, static_cast<std::size_t>(n));
  // Keeps the slash at the end.
  return p.substr(0, p.rfind('/') + 1);
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  struct stat st {};
  // Asks the open handle, not the path, so the answer is about the very file that is read.
  // Folders, devices and oversized files are refused.
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxZonesFile)) {
    std::fclose(f);
    return false;
  }
  out->assign(static_cast<std::size_t>(st.st_size), '\0');
  const std::size_t got = out->empty() ? 0 : std::fread(&(*out)[0], 1, out->size(), f);
  // Cuts the buffer to what was really read, in case the file became shorter after fstat.
  out->resize(got);
  std::fclose(f);
  return true;
}

// Allows underscores and one dot at the end: "a.b." passes, "a..b" and "-a" don't.
bool HostName(const std::string& h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.front() == '-' || h.back() == '-') return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return h.find("..") == std::string::npos;
}

bool Port(const std::string& p) {
  // Five digits at most keep n below 100000, so it can't overflow. "0" and "65536" fail the range
  // test.
  if (p.empty() || p.size() > 5) return false;
  unsigned n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

// A folder is searched itself. For a file, or a path that doesn't exist, the folder it would lie
// in is searched, and the file itself is taken whatever its name. A path without a slash has no
// such folder and returns true at once.
bool FindZoneFiles(const std::string& path, std::set<std::string>* files) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // Only "not there" counts as missing; other errors, such as denied access, are thrown.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("status", path, ec);
  const bool regular = fs::is_regular_file(st);
  const bool missing = !fs::exists(st);
  std::string folder = path;
  if (regular) files->insert(path);
  if (regular || missing) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    folder = path.substr(0, slash);
    if (folder.empty()) folder = "/";
  }
  if (!fs::is_directory(folder, ec)) return false;
  bool added = false;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string full = e.path().string();
    // Tests only the ending, so "old-vxlzones.xml" counts too.
    if (EndsWith(full, kZonesName)) {
      files->insert(full);
      added = true;
    }
  }
  return added;
}

// Searches the raw bytes and doesn't parse XML, so a match inside an XML comment counts as well. A
// value without a closing quote ends the scan.
void ScanZoneBytes(const std::string& bytes, std::string* list) {
  static const std::string kKey = "address=\"";
  std::size_t at = bytes.find(kKey);
  while (at != std::string::npos) {
    const std::size_t from = at + kKey.size();
    const std::size_t quote = bytes.find('"', from);
    if (quote == std::string::npos) return;
    const std::string value = bytes.substr(from, quote - from);
    bool listed = value.empty();
    // Compares whole entries, not parts of them: "b.c" is still added when the list holds
    // "a.b.c;".
    for (std::size_t p = 0; !listed && p < list->size();) {
      const std::size_t semi = list->find(';', p);
      const std::size_t end = semi == std::string::npos ? list->size() : semi;
      if (list->compare(p, end - p, value) == 0) listed = true;
      p = end + 1;
    }
    if (!listed) *list += value + ";";
    at = bytes.find(kKey, quote);
  }
}

bool ReadAddresses(const std::string& folder, std::string* list) {
  std::set<std::string> files;
  if (!FindZoneFiles(folder.empty() ? ProgramFolder() : folder, &files)) return false;
  // The set is sorted, so the order of addresses doesn't depend on the folder's order. A file that
  // can't be read is skipped.
  for (const std::string& f : files) {
    std::string bytes;
    if (!ReadSmallFile(f, &bytes)) continue;
    ScanZoneBytes(bytes, list);
  }
  return !list->empty();
}

// Returns the entry from *pos up to the next semicolon and leaves *pos on it; the caller steps
// over it. Without a further semicolon it returns an empty text and *pos stays.
std::u16string NextAddress(const std::string& list, std::size_t* pos) {
  const std::size_t semi = list.find(';', *pos);
  if (semi == std::string::npos) return std::u16string();
  const std::string value = list.substr(*pos, semi - *pos);
  *pos = semi;
  return vxl::FromUtf8(value);
}

bool IsAddress(const std::u16string& value) {
  const std::string v = vxl::ToUtf8(value);
  if (v.empty()) return false;
  std::string host = v, port;
  // An IPv6 address must stand in brackets, with an optional port: "[::1]" and "[::1]:80" pass,
  // "[::1]80" doesn't.
  if (v[0] == '[') {
    const std::size_t close = v.find(']');
    if (close == std::string::npos) return false;
    const std::string inner = v.substr(1, close - 1);
    in6_addr a{};
    if (inner.empty() || ::inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    if (close + 1 == v.size()) return true;
    if (v[close + 1] != ':') return false;
    return Port(v.substr(close + 2));
  }
  // Splits at the first colon, so a bare "::1" leaves ":1" as the port and is refused.
  const std::size_t colon = v.find(':');
  if (colon != std::string::npos) {
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    if (!Port(port)) return false;
  }
  return HostName(host);
}

}  // namespace fwtool
