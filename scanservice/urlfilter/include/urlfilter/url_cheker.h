// One category database: a read-only image loaded once (from a signed
// ".cnx" or ".cnx.gz" file, or compiled from a user list) and matched
// against URLs. Always held by a boost::shared_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "urlfilter/cnx_format.h"
#include "urlfilter/url_parser.h"

namespace QVN {

class CUrlCheker {
 public:
  // Inflated files larger than this fail to load.
  static constexpr std::size_t kDefaultInflateLimit = 256u << 20;

  CUrlCheker();
  ~CUrlCheker();
  CUrlCheker(const CUrlCheker&) = delete;
  CUrlCheker& operator=(const CUrlCheker&) = delete;

  // Loads and checks a database file: at least 44 bytes, "CNX\0" first, a
  // valid signature in the last 40 bytes, a sound image. name receives the
  // database's name (empty when it has none). False on any failure.
  bool LoadFromFile(const std::u16string& path, bool compressed, std::string& name);
  // Compiles a user list; false when the image cannot be placed in memory.
  bool LoadFromList(const std::vector<std::u16string>& entries);
  // True when the image holds one of the addresses or the URL.
  bool Check(const urlf::UrlAddressList& addresses, const urlf::UrlParts& url);
  // True when the image holds IPv4 or IPv6 addresses; a URL's resolved
  // addresses can match nothing else.
  bool HoldsAddresses();
  // Inflates a gzip file (or passes a plain one through) into the image.
  bool Unpack(const std::u16string& path, std::size_t& size);

  // The cap of Unpack for every object of the process.
  static void SetInflateLimit(std::size_t bytes);
  static std::size_t InflateLimit();

  std::size_t ImageSize() const { return m_imageSize; }

 private:
  bool PlaceImage(const std::uint8_t* bytes, std::size_t size);
  bool ReadPlainFile(const std::string& path);
  void Release();

  std::recursive_mutex m_lock;
  std::vector<std::uint8_t> m_ownBuffer;
  const std::uint8_t* m_image = nullptr;
  std::size_t m_imageSize = 0;
  void* m_mapping = nullptr;       // the anonymous mapping that holds the image, if any
  std::size_t m_mappingSize = 0;
  std::size_t m_matchSize = 0;     // the part the matcher reads (the image without its signature)
};

}  // namespace QVN

// Inserts into files the paths in folder path whose names end with the
// extension (".cnx" or ".cnx.gz"); see the source for the forms of path.
// True when at least one was inserted. Throws std::filesystem::filesystem_error
// when the folder exists but cannot be read.
bool FindDatabaseFiles(const std::u16string& path, const std::u16string& extension,
                       std::set<std::u16string>& files);
