/*
 * Writes data packets into byte strings and parses them back, with numbers in big-endian order.
 * AppendDataPacket first writes the total from DataPacketSize and then the fields in the order
 * ReadDataPacket takes them, so a change to the layout has to touch all three. Reading goes
 * through a cursor that checks the bounds before it takes bytes and throws when they run out.
 */
#include "wire.h"

#include <cstring>
#include <stdexcept>

namespace QVN {
namespace TRANSFERLIB {

namespace {

enum : std::uint8_t { kRequest = 4, kResponse = 5, kOneWay = 6 };

// The reason is appended as it stands; an empty one, used for a size mismatch, leaves the bare
// message.
[[noreturn]] void LoadError(const char* why) {
  throw std::runtime_error(std::string("Load packet error") + why);
}

void PutU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}

// The length counts the closing NUL: "ab" gives length 3, the flag 1, two letters and the NUL, so
// 4 + 1 + 3 = 8 bytes.
void PutText(std::string& out, const std::string& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size() + 1));
  out.push_back('\1');
  out.append(text);
  out.push_back('\0');
}

class Reader {
 public:
  Reader(const unsigned char* p, std::uint32_t n) : p_(p), n_(n) {}
  std::uint8_t Byte() {
    Need(1, ": frame ends early");
    return p_[pos_++];
  }
  std::uint32_t U32() {
    Need(4, ": frame ends early");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p_[pos_++];
    return v;
  }
  std::uint64_t U64() {
    Need(8, ": frame ends early");
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p_[pos_++];
    return v;
  }
  // A string field in place: text ends at its first NUL, binary at its length.
  void Field(const char** data, std::size_t* size) {
    const std::uint32_t n = U32();
    const std::uint8_t flag = Byte();
    Need(n, ": field runs past the end of the frame");
    *data = reinterpret_cast<const char*>(p_ + pos_);
    *size = n;
    // The cursor moves over the whole field even when a NUL shortens the text returned.
    pos_ += n;
    if (flag != 0) {
      const void* nul = n ? std::memchr(*data, '\0', n) : nullptr;
      if (nul) *size = static_cast<std::size_t>(static_cast<const char*>(nul) - *data);
    }
  }
  std::string String() {
    const char* d;
    std::size_t n;
    Field(&d, &n);
    return std::string(d, n);
  }

 private:
  void Need(std::size_t k, const char* why) {
    // pos_ does not pass n_, so the subtraction cannot wrap, whereas a sum of pos_ and a large
    // 32-bit length could.
    if (n_ - pos_ < k) LoadError(why);
  }
  const unsigned char* p_;
  std::uint32_t n_;
  std::uint32_t pos_ = 0;
};

}  // namespace

bool IsDataType(std::uint8_t type) { return type == kRequest || type == kResponse || type == kOneWay; }

std::uint32_t DataPacketSize(std::uint8_t type, std::size_t name, std::size_t fragment, bool last,
                             std::size_t requestName) {
  // Header 13, context 8, the name as text (5 + NUL), the fragment as binary
  // (5), the last-fragment byte, the total on the last fragment; then the
  // request name as text or the result byte.
  std::size_t size = 13 + 8 + 6 + name + 5 + fragment + 1 + (last ? 4 : 0);
  // A one-way packet with a 4-byte name and a final fragment of 10 bytes has 13 + 8 + 10 + 15 + 1
  // + 4 = 51 bytes and needs neither addition below.
  if (type == kRequest) size += 6 + requestName;
  if (type == kResponse) size += 1;
  return static_cast<std::uint32_t>(size);
}

void AppendDataPacket(std::string& out, std::uint8_t type, std::uint64_t sequence,
                      std::uint64_t context, const std::string& name, const char* fragment,
                      std::size_t fragmentSize, bool last, std::uint32_t totalSize,
                      const std::string& requestName, std::uint8_t result) {
  PutU32(out, DataPacketSize(type, name.size(), fragmentSize, last, requestName.size()));
  out.push_back(static_cast<char>(type));
  PutU64(out, sequence);
  PutU64(out, context);
  PutText(out, name);
  PutU32(out, static_cast<std::uint32_t>(fragmentSize));
  out.push_back('\0');
  out.append(fragment, fragmentSize);
  out.push_back(last ? '\1' : '\0');
  if (last) PutU32(out, totalSize);
  if (type == kRequest) PutText(out, requestName);
  if (type == kResponse) out.push_back(static_cast<char>(result));
}

// f keeps its old requestName or result when the type has no such field, and it may be partly
// filled if this throws.
void ReadDataPacket(const unsigned char* frame, std::uint32_t size, DataFragment* f) {
  Reader r(frame, size);
  if (r.U32() != size) LoadError("");
  f->type = r.Byte();
  f->sequence = r.U64();
  f->context = r.U64();
  f->name = r.String();
  r.Field(&f->data, &f->size);
  f->last = r.Byte() == 1;
  // The total travels only with the last fragment; earlier ones report 0 here.
  f->totalSize = f->last ? r.U32() : 0;
  if (f->type == kRequest) f->requestName = r.String();
  if (f->type == kResponse) f->result = r.Byte();
}

}  // namespace TRANSFERLIB
}  // namespace QVN
