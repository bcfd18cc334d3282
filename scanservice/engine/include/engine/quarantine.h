// The engine's quarantine interface, described once for the quarantine client
// and the engine stand-in: the procedures' parameters, the entry records of a
// listing's sink, the reader of delivered blocks, the entry callbacks and the
// routines of the engine's callback interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/coder.h"
#include "rpc/rpc.h"

namespace vexlor {

// 8ca8b69f-93f2-4495-8ab1-1a8a0d8ccc8b v2.4, 22 procedures.
const vxl::rpc::Interface& QuarantineInterface();
// 2f4b3221-85b0-45ae-b109-3da5c363ea8e v1.2, the callbacks to the client.
const vxl::rpc::Interface& QuarantineCallbackInterface();

// Procedure numbers.
enum : uint16_t {
  kQrOpenSink = 0,
  kQrCloseSink = 1,
  kQrReadSink = 2,
  kQrPutBuffer = 6,
  kQrRestore = 8,
  kQrDelete = 9,
  kQrDeleteAll = 11,
  kQrEnumerate = 12,
  kQrPutFile = 19,
};
constexpr uint16_t kQrProcedureCount = 22;

// Object kinds of the put requests.
constexpr uint32_t kQrObjectFile = 0;
constexpr uint32_t kQrObjectMail = 1;
constexpr uint32_t kQrObjectBuffer = 3;

// Record kinds of a sink.
constexpr uint32_t kQrRecordItem = 0;
constexpr uint32_t kQrRecordString = 1;
constexpr uint32_t kQrRecordItemStatus = 2;
constexpr uint32_t kQrRecordWString = 3;
constexpr uint32_t kQrRecordParam = 0xFFFE;
constexpr uint32_t kQrRecordEnd = 0xFFFF;

// The identifier field of an entry: at most 64 characters and the terminating zero.
constexpr uint32_t kQrIdField = 65;
constexpr uint32_t kQrIdMax = 64;

// Status of a null text or pointer where the interface wants one.
constexpr RPC_STATUS kQrNullReference = 1780;

// The engine's entry record.
struct qr_item_t {
  char id[kQrIdField] = {};
  std::optional<std::u16string> texts[3];
  uint64_t number = 0;
  std::optional<std::string> data;  // the additional data
  uint32_t value = 0;
  uint64_t numbers[6] = {};  // [3] time (seconds since 1970 UTC), [4] Extra
  uint32_t values[2] = {};
  uint32_t enums[2] = {};
  std::optional<std::string> blocks[3];
  uint8_t flag = 0;
  uint32_t application = 0;

  std::string identifier() const { return std::string(id, strnlen(id, sizeof id)); }
  uint64_t time() const { return numbers[3]; }
  uint64_t extra() const { return numbers[4]; }
};

namespace wire {

using vxl::rpc::Coder;
using vxl::rpc::ContextHandle;
using vxl::rpc::In;
using vxl::rpc::InOut;
using vxl::rpc::Out;

// An enum travels as 16 bits and is held as 32.
inline void Enum16(Coder& c, vxl::rpc::Dir d, uint32_t& v) {
  uint16_t w = static_cast<uint16_t>(v);
  c.U16(d, w);
  if (!c.writing()) v = w;
}

// A zero-terminated text parameter: a presence mark, then the text. The client
// never sends a null one (a null text goes as an empty text); the engine refuses it.
inline void Text(Coder& c, vxl::rpc::Dir d, std::optional<std::u16string>& s) {
  c.Pointer(d, s, [d](Coder& k, std::u16string& v) { k.WString(d, v); });
}
inline void Text(Coder& c, vxl::rpc::Dir d, std::optional<std::string>& s) {
  c.Pointer(d, s, [d](Coder& k, std::string& v) { k.String(d, v); });
}

// A 32-bit length and a byte block of that length. The writer sends `source`
// (length bytes) without copying it first; the reader fills `bytes`.
struct Block {
  uint32_t length = 0;
  const uint8_t* source = nullptr;
  std::vector<uint8_t> bytes;
  void Set(const void* p, uint32_t n) {
    source = static_cast<const uint8_t*>(p);
    length = n;
  }
  void Code(Coder& c, vxl::rpc::Dir d) {
    if (!c.Codes(d) || !c.ok()) return;
    c.U32(d, length);
    if (!c.ok()) return;
    if (c.writing()) {
      const uint8_t* p = source ? source : bytes.data();
      if (!p && length) return c.Fail(RPC_X_BAD_STUB_DATA);
      c.Fixed(d, const_cast<uint8_t*>(p), length);
      return;
    }
    if (length > c.remaining()) return c.Fail(RPC_X_BAD_STUB_DATA);
    bytes.resize(length);
    c.Fixed(d, bytes.data(), length);
  }
};

void CodeItem(Coder& c, vxl::rpc::Dir d, qr_item_t& item);

struct QrOpenSink {  // 0
  ContextHandle context;
  void Code(Coder& c) { c.Context(Out, context); }
};

struct QrCloseSink {  // 1
  ContextHandle context;
  void Code(Coder& c) { c.Context(InOut, context); }
};

struct QrReadSink {  // 2
  ContextHandle context;
  uint32_t size = 0;
  std::vector<uint8_t> data;  // out: at most size bytes
  int32_t result = 0;         // bytes filled; -1 after the end
  void Code(Coder& c) {
    c.Context(In, context);
    c.U32(In, size);
    c.Bytes(Out, data);
    c.I32(Out, result);
  }
};

struct QrPutBuffer {  // 6
  uint32_t application = 0;
  Block object;
  uint32_t kind = kQrObjectBuffer;
  std::optional<std::u16string> description = std::u16string();
  uint32_t e6 = 0;
  uint32_t v7 = 1;
  uint32_t v8 = 0;
  uint64_t v9 = 0;
  Block data;
  std::optional<qr_item_t> item;
  int32_t result = 0;
  void Code(Coder& c) {
    Enum16(c, In, application);
    object.Code(c, In);
    Enum16(c, In, kind);
    Text(c, In, description);
    Enum16(c, In, e6);
    c.U32(In, v7);
    c.U32(In, v8);
    c.U64(In, v9);
    data.Code(c, In);
    c.Pointer(InOut, item, [](Coder& k, qr_item_t& i) { CodeItem(k, InOut, i); });
    c.I32(Out, result);
  }
};

struct QrPutFile {  // 19
  uint32_t application = 0;
  std::optional<std::u16string> path = std::u16string();
  std::optional<std::u16string> second = std::u16string();
  uint32_t kind = kQrObjectFile;
  std::optional<std::u16string> description = std::u16string();
  uint32_t e6 = 0;
  uint32_t v7 = 3;
  uint32_t v8 = 0;
  uint64_t v9 = 0;
  Block data;
  std::optional<qr_item_t> item;
  uint32_t v13 = 0;
  Block extra;
  int32_t result = 0;
  void Code(Coder& c) {
    Enum16(c, In, application);
    Text(c, In, path);
    Text(c, In, second);
    Enum16(c, In, kind);
    Text(c, In, description);
    Enum16(c, In, e6);
    c.U32(In, v7);
    c.U32(In, v8);
    c.U64(In, v9);
    data.Code(c, In);
    c.Pointer(InOut, item, [](Coder& k, qr_item_t& i) { CodeItem(k, InOut, i); });
    c.U32(In, v13);
    extra.Code(c, In);
    c.I32(Out, result);
  }
};

struct QrRestore {  // 8
  std::optional<std::string> id = std::string();
  std::optional<std::u16string> path = std::u16string();
  int32_t result = 0;
  void Code(Coder& c) {
    Text(c, In, id);
    Text(c, In, path);
    c.I32(Out, result);
  }
};

struct QrDelete {  // 9
  std::optional<std::string> id = std::string();
  int32_t result = 0;
  void Code(Coder& c) {
    Text(c, In, id);
    c.I32(Out, result);
  }
};

struct QrDeleteAll {  // 11
  std::optional<std::u16string> text = std::u16string();
  uint32_t number = 0;
  int32_t result = 0;
  void Code(Coder& c) {
    Text(c, In, text);
    c.U32(In, number);
    c.I32(Out, result);
  }
};

struct QrEnumerate {  // 12
  ContextHandle context;
  std::optional<std::u16string> text = std::u16string();
  uint32_t flag = 0;
  int32_t result = 0;
  void Code(Coder& c) {
    c.Context(In, context);
    Text(c, In, text);
    c.U32(In, flag);
    c.I32(Out, result);
  }
};

}  // namespace wire

// Writes the records of a sink (the engine's side): little-endian numbers, a
// narrow text as a 32-bit length and its bytes, a wide text as a 32-bit byte
// length and UTF-16 bytes.
class qr_record_writer_t {
 public:
  qr_record_writer_t& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  qr_record_writer_t& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  qr_record_writer_t& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  qr_record_writer_t& text(const void* p, size_t n) {
    u32(static_cast<uint32_t>(n));
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }
  qr_record_writer_t& text(const std::string& s) { return text(s.data(), s.size()); }
  qr_record_writer_t& wtext(const std::u16string& s) {
    u32(static_cast<uint32_t>(s.size() * 2));
    for (char16_t ch : s) {
      out_.push_back(static_cast<uint8_t>(ch));
      out_.push_back(static_cast<uint8_t>(ch >> 8));
    }
    return *this;
  }
  // A kind-0 record of the entry (identifier field exactly 65 bytes).
  qr_record_writer_t& item(const qr_item_t& i);
  qr_record_writer_t& end(uint32_t status) { return u32(kQrRecordEnd).u32(status); }

  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// Reads the records of a delivered block. A read past the end raises
// std::out_of_range("no enough data to unpack"); nothing is allocated before
// a length is checked against the bytes left.
class block_reader_t {
 public:
  block_reader_t(const uint8_t* data, size_t size) : pos_(data), left_(size) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  // A narrow text: its bytes point into the block.
  void text(const uint8_t** bytes, uint32_t* count);
  std::string text();
  std::u16string wtext();
  size_t remaining() const { return left_; }

 private:
  [[noreturn]] static void Short();
  void Need(size_t n) {
    if (n > left_) Short();
  }
  const uint8_t* pos_;
  size_t left_;
};

// The two notifications every engine callback interface has.
class if_call_end_t {
 public:
  virtual void on_call_begin() {}
  virtual void on_call_end() {}
  virtual ~if_call_end_t() = default;
};

// The entry callbacks of a quarantine client: 0 goes on with the delivery,
// anything else stops it.
class if_quarantine_cb_t : public if_call_end_t {
 public:
  virtual int32_t on_string(const char* text) = 0;
  virtual int32_t on_item(const qr_item_t& item) = 0;
  virtual int32_t on_wstring(const char16_t* text, uint64_t value) = 0;
  virtual int32_t on_item_status(const qr_item_t& item, uint32_t status) = 0;
};

// The routines of the engine's callback interface. Each finds the calling
// thread's current client (the per-thread slot) and passes its arguments on;
// 1 when the thread has none.
namespace qr_callback_entry {
// The slot: the current client of this thread, and a swap that returns the earlier one.
if_quarantine_cb_t* current();
if_quarantine_cb_t* exchange(if_quarantine_cb_t* client);
int32_t on_string(const char* text);
int32_t on_item(const qr_item_t* item);
int32_t on_wstring(const char16_t* text, uint64_t value);
int32_t on_item_status(const qr_item_t* item, uint32_t status);
}  // namespace qr_callback_entry

}  // namespace vexlor
