/*
 * Carries quarantine items between client and engine in two layouts and hands the engine's
 * callbacks to the client. CodeItem walks an item's fields over a Coder in either direction, while
 * qr_record_writer_t flattens the same item into a byte record. block_reader_t takes little-endian
 * blocks apart and checks the bytes left before it touches them. The callback entry points find
 * their client through a thread-local pointer, so exchange() has to set it on the thread that
 * receives the callbacks.
 */
#include "engine/quarantine.h"

namespace vexlor {

const vxl::rpc::Interface& QuarantineInterface() {
  static const vxl::rpc::Interface i("8ca8b69f-93f2-4495-8ab1-1a8a0d8ccc8b", 2, 4);
  return i;
}

const vxl::rpc::Interface& QuarantineCallbackInterface() {
  static const vxl::rpc::Interface i("2f4b3221-85b0-45ae-b109-3da5c363ea8e", 1, 2);
  return i;
}

namespace wire {

namespace {

void OptBlock(Coder& c, vxl::rpc::Dir d, std::optional<std::string>& s) {
  uint32_t n = s ? static_cast<uint32_t>(s->size()) : 0;
  c.U32(d, n);
  c.Pointer(d, s, [d](Coder& k, std::string& v) { k.String(d, v); });
}

}  // namespace

// The same walk reads and writes, so the order of these lines is the wire layout and both ends
// must agree on it.
void CodeItem(Coder& c, vxl::rpc::Dir d, qr_item_t& item) {
  c.Fixed(d, item.id, sizeof item.id);
  for (auto& t : item.texts) Text(c, d, t);
  c.U64(d, item.number);
  OptBlock(c, d, item.data);
  c.U32(d, item.value);
  for (auto& n : item.numbers) c.U64(d, n);
  for (auto& v : item.values) c.U32(d, v);
  for (auto& e : item.enums) Enum16(c, d, e);
  for (auto& b : item.blocks) OptBlock(c, d, b);
  c.U8(d, item.flag);
  Enum16(c, d, item.application);
  // A received id need not end in a zero, so its last byte is overwritten with one; when writing,
  // the caller's item stays unchanged.
  if (!c.writing() && c.ok()) item.id[sizeof item.id - 1] = 0;
}

}  // namespace wire

qr_record_writer_t& qr_record_writer_t::item(const qr_item_t& i) {
  u32(kQrRecordItem);
  char id[kQrIdField] = {};
  std::memcpy(id, i.id, kQrIdMax);
  text(id, sizeof id);
  // An absent text is written as an empty one, so a record cannot tell the two apart.
  for (auto& t : i.texts) wtext(t ? *t : std::u16string());
  u64(i.number);
  text(i.data ? *i.data : std::string());
  u32(i.value);
  for (auto n : i.numbers) u64(n);
  u32(i.values[0]);
  u32(i.enums[0]);
  u32(i.enums[1]);
  for (auto& b : i.blocks) text(b ? *b : std::string());
  u8(i.flag);
  u32(i.application);
  return *this;
}

void block_reader_t::Short() { throw std::out_of_range("no enough data to unpack"); }

uint8_t block_reader_t::u8() {
  Need(1);
  uint8_t v = *pos_++;
  --left_;
  return v;
}

uint32_t block_reader_t::u32() {
  Need(4);
  uint32_t v = static_cast<uint32_t>(pos_[0]) | (static_cast<uint32_t>(pos_[1]) << 8) |
               (static_cast<uint32_t>(pos_[2]) << 16) | (static_cast<uint32_t>(pos_[3]) << 24);
  pos_ += 4;
  left_ -= 4;
  return v;
}

uint64_t block_reader_t::u64() {
  Need(8);
  uint64_t lo = u32();
  uint64_t hi = u32();
  return lo | (hi << 32);
}

// The result points into the block without a copy, so it is valid only as long as the block is.
void block_reader_t::text(const uint8_t** bytes, uint32_t* count) {
  uint32_t n = u32();
  Need(n);
  *bytes = pos_;
  *count = n;
  pos_ += n;
  left_ -= n;
}

std::string block_reader_t::text() {
  const uint8_t* b = nullptr;
  uint32_t n = 0;
  text(&b, &n);
  return std::string(reinterpret_cast<const char*>(b), n);
}

std::u16string block_reader_t::wtext() {
  const uint8_t* b = nullptr;
  uint32_t n = 0;
  text(&b, &n);
  std::u16string s;
  s.reserve(n / 2);
  // Two bytes make one unit, low byte first; with n = 5 the loop gives two units and drops the
  // fifth byte.
  for (uint32_t i = 0; i + 2 <= n; i += 2) s.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  return s;
}

namespace qr_callback_entry {

namespace {
thread_local if_quarantine_cb_t* t_current = nullptr;
}  // namespace

if_quarantine_cb_t* current() { return t_current; }

// Returns the client set before, so that a caller can put it back after a nested use.
if_quarantine_cb_t* exchange(if_quarantine_cb_t* client) {
  if_quarantine_cb_t* old = t_current;
  t_current = client;
  return old;
}

int32_t on_string(const char* text) {
  if (!t_current) return 1;
  return t_current->on_string(text ? text : "");
}

int32_t on_item(const qr_item_t* item) {
  if (!t_current) return 1;
  if (!item) return 1;
  return t_current->on_item(*item);
}

int32_t on_wstring(const char16_t* text, uint64_t value) {
  if (!t_current) return 1;
  return t_current->on_wstring(text ? text : u"", value);
}

int32_t on_item_status(const qr_item_t* item, uint32_t status) {
  if (!t_current) return 1;
  if (!item) return 1;
  return t_current->on_item_status(*item, status);
}

}  // namespace qr_callback_entry

}  // namespace vexlor
