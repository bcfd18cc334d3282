// The compiler and the matcher of category database images.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "urlfilter/cnx_format.h"

#include <arpa/inet.h>
#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <limits>

namespace urlf {

namespace {

// std::array compares byte by byte, so std::sort, std::binary_search and the memcmp in
// BinarySearchFixed all agree on one order of digests.
typedef std::array<std::uint8_t, 16> Digest;

// These limits follow from the image's field widths: a key holds its path length in two bytes and
// a group holds its number of digests in one. A longer path would be stored with a wrapped length,
// so CompileUrlList skips such entries.
constexpr std::size_t kMaxPathLength = 0xFFFF;
constexpr std::size_t kMaxParameters = 255;
// A host key stores its label count in the kind byte. Stopping at 253 keeps 254 and 255 free for
// the two address kinds.
constexpr std::size_t kMaxLabels = 253;
constexpr std::uint8_t kKindIPv6 = 254;
constexpr std::uint8_t kKindIPv4 = 255;

std::uint32_t ReadBE32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t ReadBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  PutBE32(b, v);
  out.insert(out.end(), b, b + 4);
}

Digest Md5(const void* data, std::size_t size) {
  Digest d;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, size);
  MD5_Final(d.data(), &ctx);
  return d;
}

// A 19-byte key: kind, path length, MD5 of prefix and path.
typedef std::array<std::uint8_t, kUrlKeySize> Key;

// The digest runs over prefix and path with nothing between them. WalkKey depends on this: it
// hashes the prefix once and then extends the same hash by more path bytes to reach the digest of
// each longer path. The path may have at most 65535 bytes, since only the low 16 bits of its size
// are stored.
Key MakeKey(std::uint8_t kind, const std::string& prefix, const std::string& path) {
  Key k;
  k[0] = kind;
  k[1] = static_cast<std::uint8_t>(path.size() >> 8);
  k[2] = static_cast<std::uint8_t>(path.size());
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, prefix.data(), prefix.size());
  MD5_Update(&ctx, path.data(), path.size());
  MD5_Final(k.data() + 3, &ctx);
  return k;
}

// A key that also asks for query parameters. Within one group all digests must be present in the
// request; of several groups, one that fits is enough.
struct ParamCandidate {
  Key key;
  std::vector<std::vector<Digest>> groups;
};

// The sections of an image, as the matcher reads them.
struct Section {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  bool present = false;
};

// Section i runs from its offset to the first non-zero offset at a higher
// index below N, when its own offset is non-zero and such an end exists.
// The caller has checked that the N offsets lie in the image.
void GetSections(const std::uint8_t* image, std::size_t size, Section (&sections)[kCompiledSections]) {
  std::uint32_t n = ReadBE32(image + 4);
  for (std::uint32_t i = 0; i < kCompiledSections && i < n; ++i) {
    std::uint32_t begin = ReadBE32(image + 8 + 4 * i);
    if (begin == 0) continue;
    for (std::uint32_t j = i + 1; j < n; ++j) {
      std::uint32_t end = ReadBE32(image + 8 + 4 * j);
      if (end == 0) continue;
      // Equal offsets give a section that is present with size 0. An end below the begin or past
      // the image leaves the section absent, and the break keeps a later offset from being tried
      // instead.
      if (end >= begin && end <= size) {
        sections[i].data = image + begin;
        sections[i].size = end - begin;
        sections[i].present = true;
      }
      break;
    }
  }
}

bool OffsetsReadable(const std::uint8_t* image, std::size_t size) {
  if (size < 8 || std::memcmp(image, "CNX\0", 4) != 0) return false;
  // The count is widened to 64 bits before the multiplication. With 32 bits, a count of 0x40000000
  // would make 4 * n wrap to 0 and pass the test.
  std::uint64_t n = ReadBE32(image + 4);
  return 8 + 4 * n <= size;
}

// The records must be sorted by memcmp over their full width. Bytes after the last whole record
// are ignored by the division.
bool BinarySearchFixed(const Section& s, std::size_t width, const std::uint8_t* value) {
  if (!s.present) return false;
  std::size_t lo = 0, hi = s.size / width;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(s.data + mid * width, value, width);
    if (c == 0) return true;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

// The first record at or after `from` that is not below the probe.
std::size_t LowerBound(const Section& s, std::size_t width, std::size_t from, const std::uint8_t* probe) {
  std::size_t lo = from, hi = s.present ? s.size / width : 0;
  if (lo > hi) return hi;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (CompareUrlKeys(s.data + mid * width, probe) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Reads the groups without bounds checks, so the image must have passed ValidateImage. The
// parameter digests must be sorted for the binary search; the digests inside a group may be in any
// order.
bool GroupsMatch(const Section& groupsSection, const std::uint8_t* record,
                 const std::vector<Digest>& parameterDigests) {
  std::uint32_t offset = ReadBE32(record + kUrlKeySize);
  std::uint32_t count = ReadBE32(record + kUrlKeySize + 4);
  // A record of no groups may name any offset, even into a section that is absent.
  if (count == 0) return false;
  const std::uint8_t* p = groupsSection.data + offset;
  for (std::uint32_t g = 0; g < count; ++g) {
    std::uint8_t n = *p;
    const std::uint8_t* digest = p + 1;
    // A group of no digests leaves this true and so fits every request, with or without
    // parameters. CompileUrlList writes such a group for an address with a path and no parameters.
    bool all = true;
    for (std::uint8_t k = 0; k < n && all; ++k) {
      Digest d;
      std::memcpy(d.data(), digest + 16 * k, 16);
      all = std::binary_search(parameterDigests.begin(), parameterDigests.end(), d);
    }
    if (all) return true;
    p += 1 + 16 * static_cast<std::size_t>(n);
  }
  return false;
}

// The walk of one key through sections 4 and 5, growing the path prefix only
// to the lengths the tables hold.
bool WalkKey(std::uint8_t kind, const std::uint8_t* prefix, std::size_t prefixLength, const std::string& path,
             const Section (&s)[kCompiledSections], const std::vector<Digest>& parameterDigests) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, prefix, prefixLength);
  std::size_t length = 0;
  std::size_t pos4 = 0, pos5 = 0;
  const std::size_t n4 = s[4].present ? s[4].size / kUrlKeySize : 0;
  const std::size_t n5 = s[5].present ? s[5].size / kUrlParamKeySize : 0;
  if (n4 == 0 && n5 == 0) return false;
  // No record of this kind: nothing to hash (a long host of many labels costs nothing then).
  {
    // Length 0 and a digest of zeros form the lowest key of this kind, so the lower bound lands on
    // the first record of the kind if there is one.
    std::uint8_t first[kUrlKeySize] = {};
    first[0] = kind;
    std::size_t at4 = LowerBound(s[4], kUrlKeySize, 0, first);
    std::size_t at5 = LowerBound(s[5], kUrlParamKeySize, 0, first);
    bool any4 = at4 < n4 && s[4].data[at4 * kUrlKeySize] == kind;
    bool any5 = at5 < n5 && s[5].data[at5 * kUrlParamKeySize] == kind;
    if (!any4 && !any5) return false;
    pos4 = at4;
    pos5 = at5;
  }
  for (;;) {
    std::uint8_t probe[kUrlKeySize];
    probe[0] = kind;
    probe[1] = static_cast<std::uint8_t>(length >> 8);
    probe[2] = static_cast<std::uint8_t>(length);
    // MD5_Final uses up its context. Finishing a copy leaves the running one open for more path
    // bytes.
    MD5_CTX copy = ctx;
    MD5_Final(probe + 3, &copy);

    std::size_t next = std::numeric_limits<std::size_t>::max();
    // The probes only grow in length, so each search can resume where the last one stopped.
    pos4 = LowerBound(s[4], kUrlKeySize, pos4, probe);
    if (pos4 < n4) {
      const std::uint8_t* rec = s[4].data + pos4 * kUrlKeySize;
      if (CompareUrlKeys(rec, probe) == 0) return true;
      // The record found may already belong to the next kind, whose path length says nothing about
      // this walk.
      if (rec[0] == kind) next = std::min<std::size_t>(next, ReadBE16(rec + 1));
    }
    pos5 = LowerBound(s[5], kUrlParamKeySize, pos5, probe);
    if (pos5 < n5) {
      const std::uint8_t* rec = s[5].data + pos5 * kUrlParamKeySize;
      // Only the first record with this key is examined, which is why CompileUrlList merges
      // entries of equal key into one record.
      if (CompareUrlKeys(rec, probe) == 0 && GroupsMatch(s[0], rec, parameterDigests)) return true;
      if (rec[0] == kind) next = std::min<std::size_t>(next, ReadBE16(rec + 1));
    }
    if (next == std::numeric_limits<std::size_t>::max()) return false;
    // The record found can have the current length but another digest, or groups that do not fit.
    // Moving on by one byte guarantees progress, and the next search then finds the next stored
    // length.
    if (next <= length) next = length + 1;
    // Lengths ascend within a kind and next is the smaller one of both tables, so once the path is
    // too short for it, no later record can match either.
    if (next > kMaxPathLength || path.size() < next) return false;
    MD5_Update(&ctx, path.data() + length, next - length);
    length = next;
  }
}

// Fills all 10 bytes in local time. The year is big-endian (2024 gives 07 E8) and the month counts
// from 0 for January. When the time cannot be had, everything after the first byte stays zero.
void WriteDateStamp(std::uint8_t* p) {
  std::memset(p, 0, 10);
  p[0] = 10;
  std::time_t now = std::time(nullptr);
  std::tm tm;
  if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &tm)) return;
  int year = tm.tm_year + 1900;
  p[2] = static_cast<std::uint8_t>(year >> 8);
  p[3] = static_cast<std::uint8_t>(year);
  p[4] = static_cast<std::uint8_t>(tm.tm_mon);
  p[5] = static_cast<std::uint8_t>(tm.tm_mday);
  p[6] = static_cast<std::uint8_t>(tm.tm_hour);
  p[7] = static_cast<std::uint8_t>(tm.tm_min);
  p[8] = static_cast<std::uint8_t>(tm.tm_sec);
}

}  // namespace

UrlAddress UrlAddress::V4(const std::uint8_t* four) {
  UrlAddress a;
  a.family = IPv4;
  std::memcpy(a.bytes, four, 4);
  return a;
}

UrlAddress UrlAddress::V6(const std::uint8_t* sixteen) {
  UrlAddress a;
  a.family = IPv6;
  std::memcpy(a.bytes, sixteen, 16);
  return a;
}

// The whole array is compared, so two IPv4 addresses are equal only if the bytes after the first
// four agree as well.
bool UrlAddress::operator==(const UrlAddress& other) const {
  return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
}

// The one order for sections 4 and 5, used for sorting and searching alike: kind, then path
// length, then digest. The kind is compared as a signed byte, so 254 (-2) and 255 (-1) come before
// 1, and the label counts from 128 up come before both. Changing this order would make existing
// images unsearchable.
int CompareUrlKeys(const std::uint8_t* a, const std::uint8_t* b) {
  std::int8_t ka = static_cast<std::int8_t>(a[0]), kb = static_cast<std::int8_t>(b[0]);
  if (ka != kb) return ka < kb ? -1 : 1;
  std::uint16_t la = ReadBE16(a + 1), lb = ReadBE16(b + 1);
  if (la != lb) return la < lb ? -1 : 1;
  return std::memcmp(a + 3, b + 3, 16);
}

// Sorts each entry into one of five tables: substring, IPv4 address, IPv6 address, plain URL key,
// or key with parameter groups. It then sorts the tables, computes the offsets and writes
// everything in offset order. Skipped entries are reported when a reporter is given, and the rest
// are still compiled.
void CompileUrlList(const std::vector<std::u16string>& entries, std::vector<std::uint8_t>& out,
                    const SkippedEntryReporter& skipped) {
  out.clear();
  std::vector<std::string> substrings;
  std::vector<std::array<std::uint8_t, 4>> ipv4;
  std::vector<Digest> ipv6;
  std::vector<Key> keys;
  std::vector<ParamCandidate> candidates;

  std::u16string hostPath;
  std::vector<std::u16string> parameters;
  for (const std::u16string& entry : entries) {
    bool isUrl = ParseUrlListEntry(entry, hostPath, parameters);
    std::string text = ToUtf8(hostPath);
    if (!isUrl) {
      if (!text.empty()) substrings.push_back(text);
      continue;
    }
    std::size_t slash = text.find('/');
    std::string host = text.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : text.substr(slash);
    if (path.size() > kMaxPathLength) {
      if (skipped) skipped(entry, "its path is longer than 65535 bytes");
      continue;
    }
    if (parameters.size() > kMaxParameters) {
      if (skipped) skipped(entry, "it has more than 255 parameters");
      continue;
    }

    std::uint8_t kind;
    std::string prefix;
    std::uint8_t addr[16];
    // Numeric hosts only; an IPv6 literal is written in brackets in a URL.
    std::string literal = host.size() > 2 && host.front() == '[' && host.back() == ']'
                              ? host.substr(1, host.size() - 2) : host;
    bool numeric = host.find('\0') == std::string::npos;
    if (numeric && inet_pton(AF_INET, host.c_str(), addr) == 1) {
      kind = kKindIPv4;
      prefix.assign(reinterpret_cast<const char*>(addr), 4);
    } else if (numeric && inet_pton(AF_INET6, literal.c_str(), addr) == 1) {
      kind = kKindIPv6;
      prefix.assign(reinterpret_cast<const char*>(addr), 16);
    } else {
      // One leading dot is dropped, so ".example.com" and "example.com" give the same key of kind
      // 2. Both cover subdomains too, because MatchUrl tries every suffix of the requested host up
      // to 253 labels.
      if (!host.empty() && host[0] == '.') host.erase(0, 1);
      std::size_t labels = 1 + static_cast<std::size_t>(std::count(host.begin(), host.end(), '.'));
      if (labels > kMaxLabels) {
        if (skipped) skipped(entry, "its host has more than 253 labels");
        continue;
      }
      kind = static_cast<std::uint8_t>(labels);
      prefix = host;
    }

    bool address = kind == kKindIPv4 || kind == kKindIPv6;
    // An address without a path goes to the tables MatchHostAddresses searches: IPv4 as its four
    // bytes, IPv6 as the MD5 of its sixteen.
    if (address && path.empty()) {
      if (kind == kKindIPv4) {
        std::array<std::uint8_t, 4> a;
        std::memcpy(a.data(), addr, 4);
        ipv4.push_back(a);
      } else {
        ipv6.push_back(Md5(addr, 16));
      }
      continue;
    }
    Key key = MakeKey(kind, prefix, path);
    if (address || !parameters.empty()) {
      ParamCandidate c;
      c.key = key;
      std::vector<Digest> group;
      for (const std::u16string& p : parameters) {
        std::string u = ToUtf8(p);
        group.push_back(Md5(u.data(), u.size()));
      }
      c.groups.push_back(std::move(group));
      candidates.push_back(std::move(c));
    } else {
      keys.push_back(key);
    }
  }

  std::sort(substrings.begin(), substrings.end());
  std::sort(ipv4.begin(), ipv4.end());
  std::sort(ipv6.begin(), ipv6.end());
  // The order must be that of CompareUrlKeys. The array's own order would put the address kinds
  // last, and LowerBound would then miss records.
  auto keyLess = [](const Key& a, const Key& b) { return CompareUrlKeys(a.data(), b.data()) < 0; };
  std::sort(keys.begin(), keys.end(), keyLess);
  // The stable sort keeps the groups of one key in the order of their entries.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const ParamCandidate& a, const ParamCandidate& b) { return keyLess(a.key, b.key); });
  std::vector<ParamCandidate> merged;
  // "a.com/x?p=1" and "a.com/x?q=2" share a key and become one record with two groups, so either
  // parameter is enough for a match.
  for (ParamCandidate& c : candidates) {
    if (!merged.empty() && CompareUrlKeys(merged.back().key.data(), c.key.data()) == 0) {
      for (auto& g : c.groups) merged.back().groups.push_back(std::move(g));
    } else {
      merged.push_back(std::move(c));
    }
  }

  // A group takes one count byte and 16 bytes per digest: groups of one and two digests need 17 +
  // 33 = 50 bytes.
  std::size_t size0 = 0;
  for (const ParamCandidate& c : merged)
    for (const auto& g : c.groups) size0 += 1 + 16 * g.size();
  std::size_t size1 = 0;
  for (const std::string& s : substrings) size1 += s.size() + 1;
  std::uint32_t offsets[kCompiledSections];
  // Must equal the number of bytes written ahead of the first group: magic, count, offsets,
  // 10-byte stamp and the zero of the empty name. The later offsets and groupRefs build on it.
  offsets[0] = static_cast<std::uint32_t>(kEmptyImageSize);
  offsets[1] = static_cast<std::uint32_t>(offsets[0] + size0);
  offsets[2] = static_cast<std::uint32_t>(offsets[1] + size1);
  offsets[3] = static_cast<std::uint32_t>(offsets[2] + 4 * ipv4.size());
  offsets[4] = static_cast<std::uint32_t>(offsets[3] + 16 * ipv6.size());
  offsets[5] = static_cast<std::uint32_t>(offsets[4] + kUrlKeySize * keys.size());
  // Marks the end of section 5. Without it GetSections would find no end for that section and
  // treat it as absent.
  offsets[6] = static_cast<std::uint32_t>(offsets[5] + kUrlParamKeySize * merged.size());

  out.reserve(offsets[6]);
  out.insert(out.end(), {'C', 'N', 'X', 0});
  AppendBE32(out, kCompiledSections);
  for (std::uint32_t o : offsets) AppendBE32(out, o);
  std::uint8_t stamp[10];
  WriteDateStamp(stamp);
  out.insert(out.end(), stamp, stamp + 10);
  out.push_back(0);  // the empty name

  std::vector<std::pair<std::uint32_t, std::uint32_t>> groupRefs;
  for (const ParamCandidate& c : merged) {
    // Group offsets count from the start of section 0, not of the image, so SetDatabaseName can
    // move the sections without touching the records. If the first key has one group of two
    // digests, the second key's offset is 33.
    groupRefs.emplace_back(static_cast<std::uint32_t>(out.size() - offsets[0]),
                           static_cast<std::uint32_t>(c.groups.size()));
    for (const auto& g : c.groups) {
      out.push_back(static_cast<std::uint8_t>(g.size()));
      for (const Digest& d : g) out.insert(out.end(), d.begin(), d.end());
    }
  }
  for (const std::string& s : substrings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  for (const auto& a : ipv4) out.insert(out.end(), a.begin(), a.end());
  for (const Digest& d : ipv6) out.insert(out.end(), d.begin(), d.end());
  for (const Key& k : keys) out.insert(out.end(), k.begin(), k.end());
  for (std::size_t i = 0; i < merged.size(); ++i) {
    out.insert(out.end(), merged[i].key.begin(), merged[i].key.end());
    AppendBE32(out, groupRefs[i].first);
    AppendBE32(out, groupRefs[i].second);
  }
}

// Works only while the name is empty; an image that already has one is refused. Every refusal
// comes before the first write, so a false return leaves the image as it was.
bool SetDatabaseName(std::vector<std::uint8_t>& image, const std::string& name) {
  if (!OffsetsReadable(image.data(), image.size())) return false;
  std::uint32_t n = ReadBE32(image.data() + 4);
  // The name follows 8 header bytes, 4 * n offset bytes and the 10-byte stamp; seven offsets put
  // it at byte 46.
  std::size_t nameAt = 18 + 4 * static_cast<std::size_t>(n);
  if (nameAt >= image.size() || image[nameAt] != 0 || name.find('\0') != std::string::npos) return false;
  // Keeps every shifted offset within 32 bits.
  if (image.size() + name.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t* p = image.data() + 8 + 4 * i;
    std::uint32_t o = ReadBE32(p);
    // Each section behind the name moves by the name's length: with the name at 46 and "ab"
    // inserted, offset 47 becomes 49. Zero offsets mean no section and stay zero.
    if (o > nameAt) PutBE32(p, static_cast<std::uint32_t>(o + name.size()));
  }
  image.insert(image.begin() + static_cast<std::ptrdiff_t>(nameAt), name.begin(), name.end());
  return true;
}

// Establishes what the matchers take for granted when they read: sections in ascending order
// inside the image, whole records, terminated strings and groups that end within section 0. It
// checks bounds only, not that the records are sorted.
bool ValidateImage(const std::uint8_t* image, std::size_t size) {
  if (!image || !OffsetsReadable(image, size)) return false;
  std::uint64_t n = ReadBE32(image + 4);
  std::uint64_t headerEnd = 18 + 4 * n;
  std::uint64_t previous = 0, first = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t o = ReadBE32(image + 8 + 4 * i);
    if (o == 0) continue;
    if (o < headerEnd || o > size || o < previous) return false;
    if (first == 0) first = o;
    previous = o;
  }
  // The name must end before the first section, so at least one zero byte has to lie between the
  // header and that section.
  if (first != 0 && !std::memchr(image + headerEnd, 0, static_cast<std::size_t>(first - headerEnd))) return false;

  Section s[kCompiledSections];
  GetSections(image, size, s);
  // MatchUrl walks this section with strlen, which needs a final zero to stop inside it.
  if (s[1].present && s[1].size > 0 && s[1].data[s[1].size - 1] != 0) return false;
  if (s[2].present && s[2].size % 4 != 0) return false;
  if (s[3].present && s[3].size % 16 != 0) return false;
  if (s[4].present && s[4].size % kUrlKeySize != 0) return false;
  if (s[5].present && s[5].size % kUrlParamKeySize != 0) return false;
  if (s[5].present && s[5].size > 0) {
    std::uint64_t totalGroups = 0;
    for (std::size_t r = 0; r < s[5].size / kUrlParamKeySize; ++r) {
      const std::uint8_t* rec = s[5].data + r * kUrlParamKeySize;
      std::uint64_t offset = ReadBE32(rec + kUrlKeySize);
      std::uint64_t count = ReadBE32(rec + kUrlKeySize + 4);
      // Matches GroupsMatch, which never follows the offset of a record without groups.
      if (count == 0) continue;
      // Every group takes at least one byte; a group counted by two records
      // (or more groups than bytes) is refused, which keeps this walk linear.
      totalGroups += count;
      if (!s[0].present || totalGroups > s[0].size) return false;
      std::uint64_t pos = offset;
      for (std::uint64_t g = 0; g < count; ++g) {
        // The count byte must be inside the section before it is read, and the digests it
        // announces must end inside it too. The position is 64 bits wide, so a large offset cannot
        // wrap.
        if (pos >= s[0].size) return false;
        pos += 1 + 16 * static_cast<std::uint64_t>(s[0].data[pos]);
        if (pos > s[0].size) return false;
      }
    }
  }
  return true;
}

// Tells whether the addresses of a host can matter for this image at all; if not, MatchUrl gives
// the same answer with an empty address list.
bool ImageHoldsAddresses(const std::uint8_t* image, std::size_t size) {
  if (!OffsetsReadable(image, size)) return false;
  Section s[kCompiledSections];
  GetSections(image, size, s);
  if ((s[2].present && s[2].size >= 4) || (s[3].present && s[3].size >= 16)) return true;
  // URL keys whose prefix is an address ("10.9.9.9/adm").
  const std::size_t n4 = s[4].present ? s[4].size / kUrlKeySize : 0;
  const std::size_t n5 = s[5].present ? s[5].size / kUrlParamKeySize : 0;
  for (std::uint8_t kind : {kKindIPv4, kKindIPv6}) {
    std::uint8_t first[kUrlKeySize] = {};
    first[0] = kind;
    const std::size_t at4 = LowerBound(s[4], kUrlKeySize, 0, first);
    const std::size_t at5 = LowerBound(s[5], kUrlParamKeySize, 0, first);
    if (at4 < n4 && s[4].data[at4 * kUrlKeySize] == kind) return true;
    if (at5 < n5 && s[5].data[at5 * kUrlParamKeySize] == kind) return true;
  }
  return false;
}

// Looks only at bare addresses; those stored with a path are left to MatchUrl. One matching
// address of the list is enough.
bool MatchHostAddresses(const UrlAddressList& addresses, const std::uint8_t* image, std::size_t size) {
  if (!OffsetsReadable(image, size)) return false;
  Section s[kCompiledSections];
  GetSections(image, size, s);
  for (const UrlAddress& a : addresses) {
    if (a.family == UrlAddress::IPv4) {
      if (BinarySearchFixed(s[2], 4, a.bytes)) return true;
    } else if (a.family == UrlAddress::IPv6) {
      Digest d = Md5(a.bytes, 16);
      if (BinarySearchFixed(s[3], 16, d.data())) return true;
    }
  }
  return false;
}

// Tries the bare addresses first, then the substrings, then the URL keys, and stops at the first
// hit. With a null url only the bare addresses count.
bool MatchUrl(const UrlAddressList& addresses, const UrlParts* url, const std::uint8_t* image, std::size_t size) {
  if (MatchHostAddresses(addresses, image, size)) return true;
  if (!url || !OffsetsReadable(image, size)) return false;
  Section s[kCompiledSections];
  GetSections(image, size, s);

  // Substrings, in any ASCII letter case, anywhere in host, path and query.
  if (s[1].present && s[1].size > 0) {
    // The pieces are joined as in a URL, such as "example.com/a?x=1&y=2", so a substring may span
    // host, path and query. Scheme, user text and port are not part of the text.
    std::u16string text = url->host + url->path;
    if (!url->parameters.empty()) {
      text.push_back(u'?');
      for (std::size_t i = 0; i < url->parameters.size(); ++i) {
        if (i) text.push_back(u'&');
        text += url->parameters[i];
      }
    }
    FoldAsciiLower(text);
    const char* p = reinterpret_cast<const char*>(s[1].data);
    const char* end = p + s[1].size;
    while (p < end) {
      std::size_t length = std::strlen(p);
      std::u16string needle;
      AppendDecodedUtf8(needle, p, length);
      FoldAsciiLower(needle);
      // A substring that decodes to nothing would hit every URL.
      if (!needle.empty() && text.find(needle) != std::u16string::npos) return true;
      // Steps over the string and its zero, so the scan advances even on an empty string.
      p += length + 1;
    }
  }

  if (!(s[4].present && s[4].size > 0) && !(s[5].present && s[5].size > 0)) return false;

  std::vector<Digest> parameterDigests;
  if (s[5].present && s[5].size > 0) {
    for (const std::u16string& p : url->parameters) {
      std::string u = ToUtf8(p);
      parameterDigests.push_back(Md5(u.data(), u.size()));
    }
    // GroupsMatch searches these by bisection, so the order of the parameters in the request does
    // not matter.
    std::sort(parameterDigests.begin(), parameterDigests.end());
  }
  std::string host = ToUtf8(url->host);
  // The path keeps its letter case here, so URL keys match it exactly, unlike the substrings
  // above.
  std::string path = ToUtf8(url->path);

  for (const UrlAddress& a : addresses) {
    if (a.family == UrlAddress::IPv4) {
      if (WalkKey(kKindIPv4, a.bytes, 4, path, s, parameterDigests)) return true;
    } else if (a.family == UrlAddress::IPv6) {
      if (WalkKey(kKindIPv6, a.bytes, 16, path, s, parameterDigests)) return true;
    }
  }
  // Host suffixes of 1, 2, 3, ... labels, at most 253.
  std::size_t end = host.size();
  for (std::size_t k = 1; k <= kMaxLabels; ++k) {
    std::size_t dot = k == 1 ? host.rfind('.') : (end == 0 ? std::string::npos : host.rfind('.', end - 1));
    std::size_t begin = dot == std::string::npos ? 0 : dot + 1;
    const std::uint8_t* prefix = reinterpret_cast<const std::uint8_t*>(host.data()) + begin;
    if (WalkKey(static_cast<std::uint8_t>(k), prefix, host.size() - begin, path, s, parameterDigests)) return true;
    if (dot == std::string::npos) break;
    end = dot;
  }
  return false;
}

// The name is empty whenever this returns false, which includes an image whose first offset is
// zero or does not lie behind the name's position. Without a terminating zero the name runs to the
// end of the image.
bool ReadDatabaseName(const std::uint8_t* image, std::size_t size, std::string& name) {
  name.clear();
  if (!OffsetsReadable(image, size)) return false;
  std::uint64_t n = ReadBE32(image + 4);
  if (n < 1) return false;
  std::uint64_t at = 18 + 4 * n;
  std::uint32_t section0 = ReadBE32(image + 8);
  if (at >= section0 || at >= size) return false;
  const char* p = reinterpret_cast<const char*>(image + at);
  const void* zero = std::memchr(p, 0, size - static_cast<std::size_t>(at));
  name.assign(p, zero ? static_cast<const char*>(zero) : p + (size - at));
  return true;
}

}  // namespace urlf
