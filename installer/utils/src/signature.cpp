// The program-file signature check.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "instutils/signature.h"

namespace setup {

namespace {

const uint8_t kOidSha1[5] = {0x2B, 0x0E, 0x03, 0x02, 0x1A};
const uint8_t kOidSha256[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const uint8_t kOidSha1Rsa[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05};
const uint8_t kOidSha256Rsa[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const uint8_t kOidRsa[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The DigestInfo prefixes of RFC 8017 (section 9.2, note 1).
const uint8_t kPrefixSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kPrefixSha256[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

constexpr size_t kBlock = 1 << 16;
constexpr uint32_t kMaxSignatureBlob = 16u << 20;

// Which digest: 0 none, 1 SHA-1, 2 SHA-256.
int SignatureAlgorithm(const ByteSpan& oid) {
  if (SpanEqual(oid, kOidSha1Rsa, sizeof kOidSha1Rsa)) return 1;
  if (SpanEqual(oid, kOidSha256Rsa, sizeof kOidSha256Rsa)) return 2;
  return 0;
}

int DigestAlgorithm(const ByteSpan& oid) {
  if (SpanEqual(oid, kOidSha1, sizeof kOidSha1)) return 1;
  if (SpanEqual(oid, kOidSha256, sizeof kOidSha256)) return 2;
  return SignatureAlgorithm(oid);
}

size_t DigestSize(int alg) { return alg == 1 ? 20 : 32; }

class Hash {
 public:
  explicit Hash(int alg) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_, alg == 1 ? EVP_sha1() : EVP_sha256(), nullptr) == 1;
  }
  ~Hash() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, size_t n) {
    if (ok_ && n) ok_ = EVP_DigestUpdate(ctx_, p, n) == 1;
  }
  bool Final(std::vector<uint8_t>* out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return false;
    out->assign(md, md + n);
    return true;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

bool Digest(int alg, const uint8_t* p, size_t n, std::vector<uint8_t>* out) {
  Hash h(alg);
  h.Update(p, n);
  return h.Final(out);
}

// Hashes [from, to) of the source in blocks.
bool HashRange(const SignedSource& s, uint64_t from, uint64_t to, Hash* h) {
  std::vector<uint8_t> buf(kBlock);
  while (from < to) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, to - from));
    if (!s.Read(from, buf.data(), n)) return false;
    h->Update(buf.data(), n);
    from += n;
  }
  return true;
}

ByteSpan Span(const std::vector<uint8_t>& v) { return ByteSpan{static_cast<uint32_t>(v.size()), v.data()}; }
ByteSpan Span(const DerInteger& i) { return i.value; }

uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The checks shared by both forms: signer, pinned certificate, RSA signatures over the
// certificate and the signed attributes. *alg is the signer's digest algorithm.
const SignerInfo* VerifySigner(const SignedData& sd, int* alg) {
  if (sd.signers.items.empty()) return nullptr;
  const SignerInfo& si = sd.signers.items.front();
  if (!SpanEqual(si.encryption_algorithm.algorithm, kOidRsa, sizeof kOidRsa)) return nullptr;
  const Certificate* cert = find_signer_certificate(sd.certificates, si.serial, si.issuer);
  if (!cert) return nullptr;
  bool subject_ok = false;
  for (const auto& s : trusted_subjects())
    if (SpanEqual(cert->subject, s.data(), s.size())) subject_ok = true;
  if (!subject_ok) return nullptr;
  int cert_alg = SignatureAlgorithm(cert->signature_algorithm.algorithm);
  if (!cert_alg) return nullptr;
  std::vector<uint8_t> tbs_digest;
  if (!Digest(cert_alg, cert->tbs, cert->tbs_length, &tbs_digest)) return nullptr;
  const TrustedIssuer* issuer = nullptr;
  for (const auto& i : trusted_issuers())
    if (SpanEqual(cert->issuer, i.name.data(), i.name.size())) issuer = &i;
  if (!issuer) return nullptr;
  if (!verify_rsa_digest_signature(cert->signature.bytes, Span(issuer->modulus), Span(issuer->exponent),
                                   cert_alg == 2, tbs_digest.data()))
    return nullptr;
  *alg = DigestAlgorithm(si.digest_algorithm.algorithm);
  if (!*alg) return nullptr;
  if (si.authenticated.items.empty() || !si.authenticated.start || si.authenticated.total_length < 2) return nullptr;
  Hash attrs(*alg);
  const uint8_t set_tag = 0x31;
  attrs.Update(&set_tag, 1);
  attrs.Update(si.authenticated.start + 1, si.authenticated.total_length - 1);
  std::vector<uint8_t> attrs_digest;
  if (!attrs.Final(&attrs_digest)) return nullptr;
  if (!verify_rsa_digest_signature(si.encrypted_digest, Span(cert->modulus), Span(cert->exponent), *alg == 2,
                                   attrs_digest.data()))
    return nullptr;
  return &si;
}

bool DigestMatches(const ByteSpan& value, const std::vector<uint8_t>& digest, int alg) {
  return value.length == DigestSize(alg) && digest.size() == DigestSize(alg) &&
         std::memcmp(value.data, digest.data(), digest.size()) == 0;
}

// --- PE -----------------------------------------------------------------------------

struct PeLayout {
  uint64_t lfanew = 0;
  bool plus = false;
  uint32_t size_of_headers = 0;
  uint32_t table_offset = 0, table_size = 0;
};

bool ReadPeLayout(const SignedSource& s, PeLayout* pe) {
  uint64_t size = s.size();
  if (size < 64) return false;
  uint8_t dos[64];
  if (!s.Read(0, dos, 64) || U16(dos) != 0x5A4D) return false;
  pe->lfanew = U32(dos + 60);
  if (pe->lfanew > size || size - pe->lfanew < 248) return false;
  uint8_t h[264] = {0};
  size_t n = static_cast<size_t>(std::min<uint64_t>(264, size - pe->lfanew));
  if (!s.Read(pe->lfanew, h, n)) return false;
  if (std::memcmp(h, "PE\0\0", 4) != 0) return false;
  uint16_t magic = U16(h + 24);
  if (magic != 0x10B && magic != 0x20B) return false;
  pe->plus = magic == 0x20B;
  if (pe->plus && n < 176) return false;
  uint32_t rvas = U32(h + (pe->plus ? 132 : 116));
  if (rvas < 5) return false;
  pe->size_of_headers = U32(h + 84);
  const uint8_t* dir = h + (pe->plus ? 168 : 152);
  pe->table_offset = U32(dir);
  pe->table_size = U32(dir + 4);
  return true;
}

bool PeImageDigest(const SignedSource& s, const PeLayout& pe, int alg, std::vector<uint8_t>* out) {
  struct Range {
    uint64_t off, len;
  };
  Range ranges[3];
  int count = 0;
  auto insert = [&](Range r) {
    int i = 0;
    while (i < count && ranges[i].off < r.off) ++i;
    for (int k = count; k > i; --k) ranges[k] = ranges[k - 1];
    ranges[i] = r;
    ++count;
  };
  insert({pe.lfanew + 88, 4});
  insert({pe.lfanew + (pe.plus ? 168 : 152), 8});
  if (pe.table_offset && pe.table_size) {
    if (pe.size_of_headers < (pe.plus ? 264u : 248u) || pe.table_offset < pe.size_of_headers) return false;
    if (static_cast<uint64_t>(pe.table_offset) + pe.table_size > s.size()) return false;
    insert({pe.table_offset, pe.table_size});
  }
  Hash h(alg);
  uint64_t pos = 0;
  for (int i = 0; i < count; ++i) {
    if (ranges[i].off < pos) return false;  // overlapping ranges: a malformed file
    if (!HashRange(s, pos, ranges[i].off, &h)) return false;
    pos = ranges[i].off + ranges[i].len;
  }
  if (pos < s.size() && !HashRange(s, pos, s.size(), &h)) return false;
  if (s.size() % 8) {
    static const uint8_t zeros[8] = {0};
    h.Update(zeros, 8 - s.size() % 8);
  }
  return h.Final(out);
}

bool VerifyPeEntry(const SignedSource& s, const PeLayout& pe, const uint8_t* entry, uint32_t length) {
  if (length < 8 || U16(entry + 4) != 0x0200 || U16(entry + 6) != 2) return false;
  DerCursor c{entry + 8, entry + length};
  ContentInfo ci;
  if (!read_content_info(&c, &ci) || !ci.signed_data) return false;
  const SignedData& sd = *ci.signed_data;
  if (!sd.content.indirect) return false;
  int alg = 0;
  const SignerInfo* si = VerifySigner(sd, &alg);
  if (!si) return false;
  const SpcIndirectDataContent& spc = *sd.content.indirect;
  DerHeader h;
  if (!der_read_header(spc.start, entry + length, &h)) return false;
  std::vector<uint8_t> spc_digest;
  if (!Digest(alg, h.content, h.length, &spc_digest)) return false;
  const Attribute* md = find_message_digest_attribute(si->authenticated);
  if (!md || !DigestMatches(md->value, spc_digest, alg)) return false;
  std::vector<uint8_t> image;
  if (!PeImageDigest(s, pe, alg, &image)) return false;
  return DigestMatches(spc.digest.digest, image, alg);
}

bool VerifyPe(const SignedSource& s, const PeLayout& pe) {
  if (!pe.table_offset || !pe.table_size) return false;
  if (static_cast<uint64_t>(pe.table_offset) + pe.table_size > s.size()) return false;
  if (pe.table_size > kMaxSignatureBlob) return false;
  std::vector<uint8_t> table(pe.table_size);
  if (!s.Read(pe.table_offset, table.data(), table.size())) return false;
  uint32_t pos = 0, remaining = pe.table_size;
  while (remaining >= 12) {
    uint32_t len = U32(table.data() + pos);
    uint64_t step = (static_cast<uint64_t>(len) + 7) & ~uint64_t(7);
    if (step == 0 || step > remaining || len < 8) return false;
    if (VerifyPeEntry(s, pe, table.data() + pos, len)) return true;
    pos += static_cast<uint32_t>(step);
    remaining -= static_cast<uint32_t>(step);
  }
  return false;
}

// --- the trailer form -------------------------------------------------------------------

bool VerifyTrailer(const SignedSource& s) {
  uint64_t size = s.size();
  if (size < 12) return false;
  uint8_t tail[12];
  if (!s.Read(size - 12, tail, 12) || std::memcmp(tail + 4, "VXLSIGN1", 8) != 0) return false;
  uint32_t der_len = U32(tail);
  if (der_len == 0 || der_len > kMaxSignatureBlob || der_len > size - 12) return false;
  uint64_t content_len = size - 12 - der_len;
  std::vector<uint8_t> der(der_len);
  if (!s.Read(content_len, der.data(), der.size())) return false;
  DerCursor c{der.data(), der.data() + der.size()};
  ContentInfo ci;
  if (!read_content_info(&c, &ci) || !ci.signed_data) return false;
  const SignedData& sd = *ci.signed_data;
  if (!SpanEqual(sd.content.content_type, kOidData, sizeof kOidData)) return false;
  int alg = 0;
  const SignerInfo* si = VerifySigner(sd, &alg);
  if (!si) return false;
  Hash h(alg);
  if (!HashRange(s, 0, content_len, &h)) return false;
  std::vector<uint8_t> digest;
  if (!h.Final(&digest)) return false;
  const Attribute* md = find_message_digest_attribute(si->authenticated);
  return md && DigestMatches(md->value, digest, alg);
}

class MemorySource : public SignedSource {
 public:
  MemorySource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint64_t size() const override { return n_; }
  bool Read(uint64_t off, void* buf, size_t n) const override {
    if (off > n_ || n > n_ - off) return false;
    if (n) std::memcpy(buf, d_ + off, n);
    return true;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

// A descriptor: its size taken once; a read that comes short (the file shrank) fails,
// and so does a file whose size changed when the check ends.
class FdSource : public SignedSource {
 public:
  FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool Read(uint64_t off, void* buf, size_t n) const override {
    if (off > size_ || n > size_ - off) return false;
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

bool verify_rsa_digest_signature(const ByteSpan& signature, const ByteSpan& modulus, const ByteSpan& exponent,
                                 bool sha256, const uint8_t* expected) {
  ByteSpan n = modulus;
  while (n.length > 0 && n.data[0] == 0) {
    ++n.data;
    --n.length;
  }
  if (!signature.length || !n.length || !exponent.length || signature.length != n.length) return false;
  size_t k = n.length;
  const uint8_t* prefix = sha256 ? kPrefixSha256 : kPrefixSha1;
  size_t prefix_len = sha256 ? sizeof kPrefixSha256 : sizeof kPrefixSha1;
  size_t t_len = prefix_len + (sha256 ? 32 : 20);
  if (k < t_len + 11) return false;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* s = BN_bin2bn(signature.data, static_cast<int>(signature.length), nullptr);
  BIGNUM* m = BN_bin2bn(n.data, static_cast<int>(n.length), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data, static_cast<int>(exponent.length), nullptr);
  BIGNUM* r = BN_new();
  bool ok = ctx && s && m && e && r && BN_cmp(s, m) < 0 && BN_mod_exp(r, s, e, m, ctx) == 1;
  std::vector<uint8_t> block(k);
  if (ok) ok = BN_bn2binpad(r, block.data(), static_cast<int>(k)) == static_cast<int>(k);
  BN_free(r);
  BN_free(e);
  BN_free(m);
  BN_free(s);
  BN_CTX_free(ctx);
  if (!ok) return false;
  // The whole block must be EMSA-PKCS1-v1_5(digest): 00 01 FF.. 00 DigestInfo.
  std::vector<uint8_t> want(k, 0xFF);
  want[0] = 0x00;
  want[1] = 0x01;
  want[k - t_len - 1] = 0x00;
  std::memcpy(&want[k - t_len], prefix, prefix_len);
  std::memcpy(&want[k - t_len + prefix_len], expected, sha256 ? 32 : 20);
  // Constant-time comparison.
  uint8_t diff = 0;
  for (size_t i = 0; i < k; ++i) diff |= static_cast<uint8_t>(block[i] ^ want[i]);
  if (diff) return false;
  DerCursor c{block.data() + k - t_len, block.data() + k};
  DigestInfo di;
  return read_digest_info(&c, &di) && c.pos == block.data() + k &&
         SpanEqual(di.algorithm.algorithm, sha256 ? kOidSha256 : kOidSha1, sha256 ? sizeof kOidSha256 : sizeof kOidSha1);
}

bool compute_image_digest(const SignedSource& source, bool sha256, std::vector<uint8_t>* digest) {
  PeLayout pe;
  return ReadPeLayout(source, &pe) && PeImageDigest(source, pe, sha256 ? 2 : 1, digest);
}

bool verify_signature(const SignedSource& source) {
  PeLayout pe;
  if (ReadPeLayout(source, &pe)) return VerifyPe(source, pe);
  return VerifyTrailer(source);
}

bool verify_signature_bytes(const uint8_t* data, size_t size) {
  MemorySource s(data, size);
  return verify_signature(s);
}

bool verify_file_signature(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  FdSource s(fd, static_cast<uint64_t>(st.st_size));
  bool ok = verify_signature(s);
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_size != st.st_size) return false;
  return ok;
}

bool verify_file_signature(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = verify_file_signature(fd);
  ::close(fd);
  return ok;
}

}  // namespace setup
