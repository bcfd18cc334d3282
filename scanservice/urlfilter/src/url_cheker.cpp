/*
 * Holds one URL database image in memory and matches addresses and URL parts against it. The image
 * comes from a plain file, a gzip file or a list of entries compiled on the spot, and a newly
 * placed image replaces the one before. A file must pass the header, signature and structure
 * checks before m_matchSize is set, and matching treats a zero m_matchSize as no database. Loading
 * and matching take the same recursive lock. The free function at the end gathers the paths of the
 * files to load.
 */
#include "urlfilter/url_cheker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>

#include "support/trace.h"

namespace QVN {

namespace {

// Shared by all objects of the class. Unpack() copies it once at its start, so a change applies
// from the next file on and not halfway through one.
std::atomic<std::size_t> g_inflateLimit{CUrlCheker::kDefaultInflateLimit};

constexpr std::size_t kInflateReserve = 26214400;  // 25 MiB
constexpr std::size_t kInflateStep = 1048576;      // 1 MiB
constexpr std::size_t kMinimalFileSize = 44;

std::string NarrowPath(const std::u16string& path) { return urlf::ToUtf8(path); }

// Passed to CompileUrlList() as its callback for entries it leaves out. The level is tested first
// so that no text is built when nothing will be logged, and a long entry is cut to 256 UTF-16
// units.
void LogSkippedEntry(const std::u16string& entry, const std::string& reason) {
  if (!IsLogLevelEnabled1()) return;
  std::u16string text = u"URL list entry left out, since " + std::u16string(reason.begin(), reason.end()) + u": " +
                        entry.substr(0, 256);
  WriteLog1(u"" __FILE__, __LINE__, text);
}

}  // namespace

CUrlCheker::CUrlCheker() = default;

CUrlCheker::~CUrlCheker() { Release(); }

void CUrlCheker::SetInflateLimit(std::size_t bytes) { g_inflateLimit = bytes; }
std::size_t CUrlCheker::InflateLimit() { return g_inflateLimit; }

// m_image points into either the mapping or m_ownBuffer, so it is cleared together with both.
// Setting m_matchSize to zero makes Check() and HoldsAddresses() return false until a load has
// succeeded again.
void CUrlCheker::Release() {
  if (m_mapping) munmap(m_mapping, m_mappingSize);
  m_mapping = nullptr;
  m_mappingSize = 0;
  m_ownBuffer.clear();
  m_ownBuffer.shrink_to_fit();
  m_image = nullptr;
  m_imageSize = 0;
  m_matchSize = 0;
}

// Copies the bytes into an anonymous mapping of their size, made read-only
// afterwards, or into the own buffer when no mapping can be made.
bool CUrlCheker::PlaceImage(const std::uint8_t* bytes, std::size_t size) {
  // The old image goes first, so bytes must not point into it.
  Release();
  if (size == 0) return false;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map != MAP_FAILED) {
    std::memcpy(map, bytes, size);
    // From here on a stray write to the image faults instead of changing what is matched.
    mprotect(map, size, PROT_READ);
    m_mapping = map;
    m_mappingSize = size;
    m_image = static_cast<const std::uint8_t*>(map);
  } else {
    try {
      m_ownBuffer.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return false;
    }
    m_image = m_ownBuffer.data();
  }
  m_imageSize = size;
  return true;
}

// A plain file is read into private memory, not mapped: a file changed or
// cut short after its check can neither alter the image nor fault a reader.
bool CUrlCheker::ReadPlainFile(const std::string& path) {
  Release();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Only regular files of 1 to 4294967295 bytes are taken; a folder, a device or an empty file is
  // refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::uint32_t>::max()) {
    close(fd);
    return false;
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return false;
  }
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, static_cast<std::uint8_t*>(map) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  // The file became shorter after fstat() or a read failed; a partial image is never kept.
  if (got != size) {
    munmap(map, size);
    return false;
  }
  mprotect(map, size, PROT_READ);
  m_mapping = map;
  m_mappingSize = size;
  m_image = static_cast<const std::uint8_t*>(map);
  m_imageSize = size;
  return true;
}

// Inflates the file into a buffer and hands the result to PlaceImage(). gzread() passes a file
// without a gzip header through unchanged, so it is left to LoadFromFile() to judge the content.
// size is nonzero only on success. The lock is recursive because LoadFromFile() already holds it
// when it calls here.
bool CUrlCheker::Unpack(const std::u16string& path, std::size_t& size) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  size = 0;
  gzFile file = gzopen(NarrowPath(path).c_str(), "rb");
  if (!file) return false;
  const std::size_t limit = g_inflateLimit;
  std::vector<std::uint8_t> buffer;
  bool ok = true;
  try {
    buffer.reserve(std::min(kInflateReserve, limit + 1));
    std::size_t total = 0;
    for (;;) {
      // Each pass offers 1 MiB of room behind the bytes read so far; the unused part is trimmed
      // after the loop.
      buffer.resize(total + kInflateStep);
      int n = gzread(file, buffer.data() + total, static_cast<unsigned>(kInflateStep));
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) {
        // zlib reports a stream cut short as the end with an error set.
        int err = Z_OK;
        gzerror(file, &err);
        if (err != Z_OK) ok = false;
        break;
      }
      total += static_cast<std::size_t>(n);
      // Output of exactly the limit is accepted. With a limit of 1048576, one full read passes and
      // a second read of a single byte fails. Testing on each pass bounds the memory a small,
      // highly compressed file can take.
      if (total > limit) {
        ok = false;
        break;
      }
    }
    buffer.resize(total);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  gzclose(file);
  if (!ok || !PlaceImage(buffer.data(), buffer.size())) return false;
  size = m_imageSize;
  return true;
}

// Reads the image, then tests the magic, the signature and the structure, in that order, so that
// ValidateImage() sees only signed bytes. When one of these tests fails, the image stays in memory
// but m_matchSize is still 0, and nothing matches.
bool CUrlCheker::LoadFromFile(const std::u16string& path, bool compressed, std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  name.clear();
  if (compressed) {
    std::size_t size = 0;
    if (!Unpack(path, size)) return false;
  } else if (!ReadPlainFile(NarrowPath(path))) {
    return false;
  }
  // The size test stands first so that the four-byte comparison can't read past the end of a tiny
  // file.
  if (m_imageSize < kMinimalFileSize || std::memcmp(m_image, "CNX\0", 4) != 0) return false;
  std::size_t signedSize = m_imageSize - urlf::kSignatureSize;
  std::uint8_t digest[20];
  urlf::Sha1(m_image, signedSize, digest);
  if (urlf::VerifyDatabaseSignature(m_image + signedSize, digest) != urlf::signature_valid) return false;
  if (!urlf::ValidateImage(m_image, signedSize)) return false;
  // Leaves the trailing signature out of what the matcher may read.
  m_matchSize = signedSize;
  std::string text;
  if (m_imageSize >= 8 && urlf::ReadDatabaseName(m_image, signedSize, text)) {
    // The name ends at its first zero byte, or runs to the end of the text if there is none. A
    // database without a readable name still loads, with name left empty.
    std::size_t zero = text.find('\0');
    name = text.substr(0, zero);
  }
  return true;
}

// Lists carry no signature, so nothing is verified here and the whole compiled image is open to
// matching.
bool CUrlCheker::LoadFromList(const std::vector<std::u16string>& entries) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  std::vector<std::uint8_t> image;
  try {
    urlf::CompileUrlList(entries, image, &LogSkippedEntry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!PlaceImage(image.data(), image.size())) return false;
  m_matchSize = m_imageSize;
  return true;
}

// Lets a caller find out whether a host look-up could matter to this database before paying for
// one.
bool CUrlCheker::HoldsAddresses() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_image && m_matchSize != 0 && urlf::ImageHoldsAddresses(m_image, m_matchSize);
}

bool CUrlCheker::Check(const urlf::UrlAddressList& addresses, const urlf::UrlParts& url) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_image || m_matchSize == 0) return false;
  return urlf::MatchUrl(addresses, &url, m_image, m_matchSize);
}

}  // namespace QVN

// A folder is searched itself. For a regular file the path is added whatever its extension, and
// then the folder around it is searched; for a missing path only that folder is. So "/db/a.cnx"
// adds itself and its matching neighbours, and the set merges the second sighting. A folder that
// doesn't exist gives false, while other status errors throw.
bool FindDatabaseFiles(const std::u16string& path, const std::u16string& extension,
                       std::set<std::u16string>& files) {
  namespace fs = std::filesystem;
  std::string narrow = urlf::ToUtf8(path);
  std::string ext = urlf::ToUtf8(extension);
  std::error_code ec;
  fs::file_status status = fs::status(narrow, ec);
  if (ec && status.type() != fs::file_type::not_found)
    throw fs::filesystem_error("cannot take the status of the database folder", narrow, ec);
  bool inserted = false;
  bool regular = status.type() == fs::file_type::regular;
  if (regular) {
    files.insert(path);
    inserted = true;
  }
  std::string folder = narrow;
  if (regular || status.type() == fs::file_type::not_found) {
    std::size_t cut = narrow.rfind('/');
    if (cut == std::string::npos) cut = narrow.rfind('\\');
    if (cut == std::string::npos) return true;
    folder = narrow.substr(0, cut);
  }
  fs::file_status folderStatus = fs::status(folder, ec);
  // Tested before ec, because a missing folder may set ec too and is not meant to throw.
  if (folderStatus.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("cannot take the status of the database folder", folder, ec);
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    std::string entry = it->path().string();
    // The length test keeps the offset from wrapping on short names. A name ending in ".cnx.gz"
    // doesn't end in ".cnx", so a search for the latter passes it over.
    if (entry.size() >= ext.size() && entry.compare(entry.size() - ext.size(), ext.size(), ext) == 0) {
      std::u16string wide;
      if (!urlf::AppendDecodedUtf8(wide, entry.data(), entry.size())) continue;  // not a UTF-8 name
      files.insert(wide);
      inserted = true;
    }
  }
  return inserted;
}
