/*
 * Assembles and takes apart values byte by byte with shifts, so the format does not depend on the
 * host's byte order or alignment. The integer reads call Need before they touch or move p_.
 */
#include "records/archive.h"

namespace VXLCORE {

void ArchiveWriter::PutU32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void ArchiveWriter::PutU64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The prefix counts UTF-16 units, not bytes: u"s" becomes 01, seven zero bytes, then 73 00.
void ArchiveWriter::Put(const std::u16string& s) {
  PutU64(s.size());
  for (char16_t c : s) {
    out_.push_back(static_cast<char>(c & 0xFF));
    out_.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
}

void ArchiveReader::Need(std::size_t n) const {
  if (Remaining() < n) throw archive_error("input stream error");
}

std::uint8_t ArchiveReader::GetU8() {
  Need(1);
  return *p_++;
}

std::uint32_t ArchiveReader::GetU32() {
  Need(4);
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  p_ += 4;
  return v;
}

std::uint64_t ArchiveReader::GetU64() {
  Need(8);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += 8;
  return v;
}

void ArchiveReader::Get(bool& v) {
  std::uint8_t b = GetU8();
  if (b > 1) throw archive_error("invalid flag value");
  v = b == 1;
}

void ArchiveReader::Get(std::u16string& s) {
  // The check halves the bytes left, because doubling a count of 2^63 would wrap to 0 and pass.
  std::uint64_t units = GetU64();
  // Checked against what is left before anything is allocated.
  if (units > Remaining() / 2) throw archive_error("input stream error");
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  for (auto& c : out) {
    c = static_cast<char16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
  }
  // Swapped in last, so s keeps its value when a check throws.
  s.swap(out);
}

}  // namespace VXLCORE
