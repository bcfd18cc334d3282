// The category database image: one byte layout for downloaded category files
// and for URL lists compiled at run time. The compiler, the validator, the
// matcher, the name reader and the signature check.
//
// Header: "CNX\0", N (4 bytes), N section offsets (4 bytes each; 0 = absent),
// a 10-byte date stamp, the name (zero-terminated). Integers big-endian.
// Sections: 0 parameter groups, 1 substrings, 2 IPv4 addresses, 3 MD5 of IPv6
// addresses, 4 URL keys (19 bytes), 5 URL keys with parameters (27 bytes),
// 6 end of the data. A database file is an image followed by its signature:
// r and s of a DSA signature, 20 bytes each, least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "urlfilter/url_parser.h"

namespace urlf {

constexpr std::size_t kUrlKeySize = 19;
constexpr std::size_t kUrlParamKeySize = 27;
constexpr std::size_t kSignatureSize = 40;
constexpr std::uint32_t kCompiledSections = 7;
constexpr std::size_t kEmptyImageSize = 47;

// One address to match: the resolved addresses of the requested host and
// the caller's own address.
struct UrlAddress {
  enum Family { Other = 0, IPv4 = 4, IPv6 = 6 };
  Family family = Other;
  std::uint8_t bytes[16] = {};

  static UrlAddress V4(const std::uint8_t* four);
  static UrlAddress V6(const std::uint8_t* sixteen);
  bool operator==(const UrlAddress& other) const;
};
typedef std::vector<UrlAddress> UrlAddressList;

// Why the compiler left an entry out: the entry and the reason in words.
typedef std::function<void(const std::u16string& entry, const std::string& reason)> SkippedEntryReporter;

// Compiles the entries (in list order) into out, which is emptied first.
// Entries whose path exceeds 65535 bytes, with more than 255 parameters or
// whose host has more than 253 labels are left out and reported.
void CompileUrlList(const std::vector<std::u16string>& entries, std::vector<std::uint8_t>& out,
                    const SkippedEntryReporter& skipped = SkippedEntryReporter());

// Puts the name into the header of a compiled (unnamed, unsigned) image,
// moving the sections behind it.
bool SetDatabaseName(std::vector<std::uint8_t>& image, const std::string& name);

// Checks once that the matcher can trust the image: magic, the offsets
// (non-zero ones ascending, behind the header and inside the image), the
// name ending before the first section, each section a whole multiple of its
// element size, substrings terminated, every parameter group inside section
// 0 and no group counted twice. The matcher may only be given images that
// passed (compiled images pass by construction).
bool ValidateImage(const std::uint8_t* image, std::size_t size);

// True when the image holds one of the addresses or the URL.
bool MatchUrl(const UrlAddressList& addresses, const UrlParts* url, const std::uint8_t* image,
              std::size_t size);
// True when the image holds any address (section 2 or 3, or a URL key whose
// prefix is an address): only then can the addresses of a host make a
// difference to MatchUrl.
bool ImageHoldsAddresses(const std::uint8_t* image, std::size_t size);
// True when section 2 or 3 holds one of the addresses.
bool MatchHostAddresses(const UrlAddressList& addresses, const std::uint8_t* image, std::size_t size);

// False when the name does not lie in the header; else true with the name
// (up to its zero byte or the end of the image; possibly empty).
bool ReadDatabaseName(const std::uint8_t* image, std::size_t size, std::string& name);

// Orders 19-byte keys: kind as a signed byte, then path length, then digest bytes.
int CompareUrlKeys(const std::uint8_t* a, const std::uint8_t* b);

// The message representative of a SHA-1 digest: H0 the least significant
// word, H4 the most significant; as 20 big-endian bytes.
void DigestToRepresentative(const std::uint8_t digest[20], std::uint8_t z[20]);

// 0 when the 40 signature bytes are a valid signature of the SHA-1 digest
// under the built-in public key; a non-zero code otherwise.
enum SignatureStatus {
  signature_valid = 0,
  signature_bad_key = 1,
  signature_out_of_range = 2,
  signature_mismatch = 3,
  signature_error = 4
};
int VerifyDatabaseSignature(const std::uint8_t signature[40], const std::uint8_t digest[20]);
// The same under a public key given as PEM text (a DSA public or private key).
int VerifyDatabaseSignatureWithKey(const std::uint8_t signature[40], const std::uint8_t digest[20],
                                   const std::string& pemKey);
// The built-in public key, PEM.
const std::string& BuiltInPublicKey();

// SHA-1 of bytes.
void Sha1(const std::uint8_t* data, std::size_t size, std::uint8_t digest[20]);

}  // namespace urlf
