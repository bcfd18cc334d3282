// The signed-data reader: DER-encoded PKCS#7 / CMS SignedData as far as the signature
// check needs it. Records point into the caller's buffer; nothing is copied.
#include <cstring>

#include "instutils/signature.h"

namespace setup {

const uint8_t kOidSignedData[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const uint8_t kOidSpcIndirectData[10] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
const uint8_t kOidMessageDigest[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const uint8_t kOidData[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

bool SpanEqual(const ByteSpan& a, const ByteSpan& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}
bool SpanEqual(const ByteSpan& a, const uint8_t* b, size_t n) {
  return a.length == n && (n == 0 || std::memcmp(a.data, b, n) == 0);
}

bool der_read_header(const uint8_t* p, const uint8_t* end, DerHeader* h) {
  if (!p || p >= end) return false;
  const uint8_t* q = p;
  uint8_t id = *q++;
  h->cls = id & 0xC0;
  h->constructed = (id & 0x20) ? 1 : 0;
  h->tag = id & 0x1F;
  if (h->tag == 31) {
    uint32_t tag = 0;
    int n = 0;
    while (true) {
      if (q >= end || ++n > 3) return false;
      uint8_t b = *q++;
      tag = (tag << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    h->tag = tag;
  }
  if (q >= end) return false;
  uint8_t l = *q++;
  uint32_t len = 0;
  if (l < 0x80) {
    len = l;
  } else if (l == 0x80) {
    len = 0;
  } else {
    int n = l & 0x7F;
    if (n > 4) return false;
    for (int i = 0; i < n; ++i) {
      if (q >= end) return false;
      len = (len << 8) | *q++;
    }
  }
  h->length = len;
  h->header_length = static_cast<uint32_t>(q - p);
  h->content = q;
  return static_cast<size_t>(end - q) >= len;
}

namespace {

bool Enter(DerCursor* c, uint32_t tag, DerHeader* h) {
  if (!der_read_header(c->pos, c->end, h)) return false;
  if (h->cls != 0 || !h->constructed || h->tag != tag) return false;
  c->pos = h->content;
  return true;
}

bool EnterTagged(DerCursor* c, DerHeader* h) {
  if (!der_read_header(c->pos, c->end, h)) return false;
  if ((h->cls != 0x80 && h->cls != 0xC0) || !h->constructed) return false;
  c->pos = h->content;
  return true;
}

bool PeekTagged(const DerCursor* c, uint32_t n) {
  DerHeader h;
  if (!der_read_header(c->pos, c->end, &h)) return false;
  return (h.cls == 0x80 || h.cls == 0xC0) && h.constructed && h.tag == n;
}

bool StepOver(DerCursor* c, DerHeader* h = nullptr) {
  DerHeader tmp;
  if (!h) h = &tmp;
  if (!der_read_header(c->pos, c->end, h)) return false;
  c->pos = h->content + h->length;
  return true;
}

bool Primitive(DerCursor* c, uint32_t tag, ByteSpan* out) {
  DerHeader h;
  if (!der_read_header(c->pos, c->end, &h)) return false;
  if (h.cls != 0 || h.constructed || h.tag != tag) return false;
  out->data = h.content;
  out->length = h.length;
  c->pos = h.content + h.length;
  return true;
}

bool ReadOid(DerCursor* c, ByteSpan* out) { return Primitive(c, 6, out); }
bool ReadOctets(DerCursor* c, ByteSpan* out) { return Primitive(c, 4, out); }
bool ReadUtcTime(DerCursor* c, ByteSpan* out) { return Primitive(c, 23, out); }

bool ReadInteger(DerCursor* c, DerInteger* out) {
  ByteSpan s;
  if (!Primitive(c, 2, &s)) return false;
  out->negative = s.length && (s.data[0] & 0x80) ? 0x80 : 0;
  if (s.length > 1 && s.data[0] == 0) {
    ++s.data;
    --s.length;
  }
  out->value = s;
  return true;
}

bool ReadBitStringContent(const DerHeader& h, BitString* out) {
  if (h.length < 1) return false;
  out->unused = h.content[0];
  out->bytes.data = h.content + 1;
  out->bytes.length = h.length - 1;
  return true;
}

bool ReadBitString(DerCursor* c, BitString* out) {
  DerHeader h;
  if (!der_read_header(c->pos, c->end, &h)) return false;
  if (h.cls != 0 || h.constructed || h.tag != 3) return false;
  if (!ReadBitStringContent(h, out)) return false;
  c->pos = h.content + h.length;
  return true;
}

bool ReadName(DerCursor* c, ByteSpan* out) {
  DerHeader h;
  if (!der_read_header(c->pos, c->end, &h)) return false;
  if (h.cls != 0 || !h.constructed || h.tag != 16) return false;
  out->data = c->pos;
  out->length = h.header_length + h.length;
  c->pos = h.content + h.length;
  return true;
}

template <typename T, typename F>
bool ReadList(DerCursor* c, bool tagged, ElementList<T>* list, F item) {
  DerHeader h;
  const uint8_t* start = c->pos;
  if (tagged ? !EnterTagged(c, &h) : !Enter(c, 17, &h)) return false;
  list->start = start;
  list->total_length = h.header_length + h.length;
  const uint8_t* list_end = h.content + h.length;
  while (c->pos < list_end) {
    list->items.emplace_back();
    if (!item(c, &list->items.back())) {
      list->items.clear();
      return false;
    }
  }
  return true;
}

bool ReadAttribute(DerCursor* c, Attribute* a) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  const uint8_t* attr_end = h.content + h.length;
  if (!ReadOid(c, &a->type)) return false;
  if (SpanEqual(a->type, kOidMessageDigest, sizeof kOidMessageDigest)) {
    DerHeader set;
    if (!Enter(c, 17, &set)) return false;
    if (!ReadOctets(c, &a->value)) return false;
  }
  c->pos = attr_end;
  return true;
}

bool ReadCertificate(DerCursor* c, Certificate* cert) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  cert->tbs = c->pos;
  DerHeader tbs;
  if (!Enter(c, 16, &tbs)) return false;
  cert->tbs_length = tbs.header_length + tbs.length;
  if (PeekTagged(c, 0)) {
    DerHeader v;
    if (!EnterTagged(c, &v) || !ReadInteger(c, &cert->version)) return false;
  }
  if (!ReadInteger(c, &cert->serial)) return false;
  if (!read_algorithm_identifier(c, &cert->tbs_signature)) return false;
  if (!ReadName(c, &cert->issuer)) return false;
  DerHeader validity;
  if (!Enter(c, 16, &validity) || !ReadUtcTime(c, &cert->not_before) || !ReadUtcTime(c, &cert->not_after))
    return false;
  if (!ReadName(c, &cert->subject)) return false;
  DerHeader spki;
  if (!Enter(c, 16, &spki) || !read_algorithm_identifier(c, &cert->key_algorithm)) return false;
  BitString key;
  if (!ReadBitString(c, &key)) return false;
  DerCursor kc{key.bytes.data, key.bytes.data + key.bytes.length};
  DerHeader rsa;
  if (!Enter(&kc, 16, &rsa) || !ReadInteger(&kc, &cert->modulus) || !ReadInteger(&kc, &cert->exponent)) return false;
  for (uint32_t tag : {1u, 2u}) {
    DerHeader u;
    if (der_read_header(c->pos, c->end, &u) && u.cls == 0x80 && u.tag == tag) {
      if (!ReadBitStringContent(u, tag == 1 ? &cert->issuer_uid : &cert->subject_uid)) return false;
      c->pos = u.content + u.length;
    }
  }
  if (PeekTagged(c, 3) && !StepOver(c)) return false;
  // The rest of the certificate follows the to-be-signed part.
  c->pos = cert->tbs + cert->tbs_length;
  if (!read_algorithm_identifier(c, &cert->signature_algorithm)) return false;
  return ReadBitString(c, &cert->signature);
}

bool ReadSignerInfo(DerCursor* c, SignerInfo* s) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  if (!ReadInteger(c, &s->version)) return false;
  DerHeader ias;
  if (!Enter(c, 16, &ias) || !ReadName(c, &s->issuer) || !ReadInteger(c, &s->serial)) return false;
  if (!read_algorithm_identifier(c, &s->digest_algorithm)) return false;
  if (PeekTagged(c, 0) && !ReadList(c, true, &s->authenticated, ReadAttribute)) return false;
  if (!read_algorithm_identifier(c, &s->encryption_algorithm)) return false;
  if (!ReadOctets(c, &s->encrypted_digest)) return false;
  if (PeekTagged(c, 1) && !ReadList(c, true, &s->unauthenticated, ReadAttribute)) return false;
  return true;
}

bool ReadSignedData(DerCursor* c, SignedData* sd) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  if (!ReadInteger(c, &sd->version)) return false;
  if (!ReadList(c, false, &sd->digest_algorithms, read_algorithm_identifier)) return false;
  if (!read_content_info(c, &sd->content)) return false;
  if (PeekTagged(c, 0) && !ReadList(c, true, &sd->certificates, ReadCertificate)) return false;
  if (PeekTagged(c, 1) && !StepOver(c)) return false;
  return ReadList(c, false, &sd->signers, ReadSignerInfo);
}

bool ReadSpcIndirectData(DerCursor* c, SpcIndirectDataContent* spc) {
  spc->start = c->pos;
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  spc->total_length = h.header_length + h.length;
  DerHeader data;
  if (!Enter(c, 16, &data) || !ReadOid(c, &spc->data_type) || !StepOver(c)) return false;
  return read_digest_info(c, &spc->digest);
}

}  // namespace

bool read_algorithm_identifier(DerCursor* c, AlgorithmIdentifier* out) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  const uint8_t* seq_end = h.content + h.length;
  if (!ReadOid(c, &out->algorithm)) return false;
  // Parameters only when the SEQUENCE has content left (SHA-256 comes without them).
  if (c->pos < seq_end && !StepOver(c)) return false;
  if (c->pos > seq_end) return false;
  c->pos = seq_end;
  return true;
}

bool read_digest_info(DerCursor* c, DigestInfo* out) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  return read_algorithm_identifier(c, &out->algorithm) && ReadOctets(c, &out->digest);
}

bool read_content_info(DerCursor* c, ContentInfo* out) {
  DerHeader h;
  if (!Enter(c, 16, &h)) return false;
  const uint8_t* ci_end = h.content + h.length;
  if (!ReadOid(c, &out->content_type)) return false;
  if (SpanEqual(out->content_type, kOidSignedData, sizeof kOidSignedData)) {
    DerHeader t;
    if (!EnterTagged(c, &t) || t.tag != 0) return false;
    out->signed_data.reset(new SignedData());
    if (!ReadSignedData(c, out->signed_data.get())) {
      out->signed_data.reset();
      return false;
    }
    return true;
  }
  if (SpanEqual(out->content_type, kOidSpcIndirectData, sizeof kOidSpcIndirectData)) {
    DerHeader t;
    if (!EnterTagged(c, &t) || t.tag != 0) return false;
    out->indirect.reset(new SpcIndirectDataContent());
    if (!ReadSpcIndirectData(c, out->indirect.get())) {
      out->indirect.reset();
      return false;
    }
    return true;
  }
  c->pos = ci_end;
  return true;
}

const Certificate* find_signer_certificate(const ElementList<Certificate>& certs, const DerInteger& serial,
                                           const ByteSpan& issuer) {
  for (const Certificate& c : certs.items)
    if (SpanEqual(c.serial.value, serial.value) && SpanEqual(c.issuer, issuer)) return &c;
  return nullptr;
}

const Attribute* find_message_digest_attribute(const ElementList<Attribute>& attrs) {
  for (const Attribute& a : attrs.items)
    if (SpanEqual(a.type, kOidMessageDigest, sizeof kOidMessageDigest)) return &a;
  return nullptr;
}

}  // namespace setup
