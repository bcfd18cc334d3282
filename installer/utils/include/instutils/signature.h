// Program-file signatures. A program file passes when it carries a signature made by
// the product's own signing identity: the signing certificate names a pinned subject
// and was issued, and signed, by a pinned authority. Nothing else of the certificate is
// judged (no chain beyond that one step, no validity period, no revocation).
//
// Two forms:
// - PE files: an Authenticode certificate table (PKCS#7 SignedData over
//   SPC_INDIRECT_DATA with the image digest);
// - any other file: a detached CMS SignedData (id-data, signed attributes with the
//   messageDigest of every byte before it) followed by DER || u32 LE length ||
//   "VXLSIGN1".
// Files are read with pread in blocks (no mapping); a file that changes size during
// the check fails it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace setup {

// --- the signed-data reader -------------------------------------------------------

struct ByteSpan {
  uint32_t length = 0;
  const uint8_t* data = nullptr;
};
bool SpanEqual(const ByteSpan& a, const ByteSpan& b);
bool SpanEqual(const ByteSpan& a, const uint8_t* b, size_t n);

struct DerCursor {
  const uint8_t* pos = nullptr;
  const uint8_t* end = nullptr;
};

struct DerHeader {
  uint8_t cls = 0;  // 0x00, 0x40, 0x80, 0xC0
  uint8_t constructed = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
  uint32_t header_length = 0;
  const uint8_t* content = nullptr;
};

struct DerInteger {
  ByteSpan value;
  uint8_t negative = 0;
};

struct BitString {
  uint8_t unused = 0;
  ByteSpan bytes;
};

struct AlgorithmIdentifier {
  ByteSpan algorithm;
};

struct Attribute {
  ByteSpan type;
  ByteSpan value;  // the messageDigest octets only
};

template <typename T>
struct ElementList {
  const uint8_t* start = nullptr;
  uint32_t total_length = 0;
  std::vector<T> items;
};

struct Certificate {
  const uint8_t* tbs = nullptr;
  uint32_t tbs_length = 0;
  DerInteger version;
  DerInteger serial;
  AlgorithmIdentifier tbs_signature;
  ByteSpan issuer;  // the whole encoded Name
  ByteSpan not_before, not_after;
  ByteSpan subject;
  AlgorithmIdentifier key_algorithm;
  DerInteger modulus, exponent;
  BitString issuer_uid, subject_uid;
  AlgorithmIdentifier signature_algorithm;
  BitString signature;
};

struct SignerInfo {
  DerInteger version;
  ByteSpan issuer;
  DerInteger serial;
  AlgorithmIdentifier digest_algorithm;
  ElementList<Attribute> authenticated;
  AlgorithmIdentifier encryption_algorithm;
  ByteSpan encrypted_digest;
  ElementList<Attribute> unauthenticated;
};

struct DigestInfo {
  AlgorithmIdentifier algorithm;
  ByteSpan digest;
};

struct SpcIndirectDataContent {
  const uint8_t* start = nullptr;
  uint32_t total_length = 0;
  ByteSpan data_type;
  DigestInfo digest;
};

struct SignedData;

struct ContentInfo {
  ByteSpan content_type;
  std::unique_ptr<SignedData> signed_data;
  std::unique_ptr<SpcIndirectDataContent> indirect;
};

struct SignedData {
  DerInteger version;
  ElementList<AlgorithmIdentifier> digest_algorithms;
  ContentInfo content;
  ElementList<Certificate> certificates;
  ElementList<SignerInfo> signers;
};

bool der_read_header(const uint8_t* p, const uint8_t* end, DerHeader* h);
bool read_algorithm_identifier(DerCursor* c, AlgorithmIdentifier* out);
bool read_content_info(DerCursor* c, ContentInfo* out);
bool read_digest_info(DerCursor* c, DigestInfo* out);
const Certificate* find_signer_certificate(const ElementList<Certificate>& certs, const DerInteger& serial,
                                           const ByteSpan& issuer);
const Attribute* find_message_digest_attribute(const ElementList<Attribute>& attrs);

// Object identifiers (content octets).
extern const uint8_t kOidSignedData[9];
extern const uint8_t kOidSpcIndirectData[10];
extern const uint8_t kOidMessageDigest[9];
extern const uint8_t kOidData[9];

// --- the pinned identity (generated from the build's signing folder) ---------------

struct TrustedIssuer {
  std::vector<uint8_t> name;      // DER Name
  std::vector<uint8_t> modulus;   // big-endian
  std::vector<uint8_t> exponent;  // big-endian
};
const std::vector<TrustedIssuer>& trusted_issuers();
const std::vector<std::vector<uint8_t>>& trusted_subjects();

// --- the check ----------------------------------------------------------------------

// Bytes of the file being checked.
class SignedSource {
 public:
  virtual ~SignedSource() = default;
  virtual uint64_t size() const = 0;
  // False when [offset, offset + n) cannot be read whole.
  virtual bool Read(uint64_t offset, void* buf, size_t n) const = 0;
};

bool verify_file_signature(const std::string& path);
// Over an open descriptor (read with pread; the offset is not moved).
bool verify_file_signature(int fd);
bool verify_signature(const SignedSource& source);
// In memory (fuzzing, tests).
bool verify_signature_bytes(const uint8_t* data, size_t size);

// Parts of the check, for the tests.
bool verify_rsa_digest_signature(const ByteSpan& signature, const ByteSpan& modulus, const ByteSpan& exponent,
                                 bool sha256, const uint8_t* expected_digest);
bool compute_image_digest(const SignedSource& source, bool sha256, std::vector<uint8_t>* digest);

}  // namespace setup
