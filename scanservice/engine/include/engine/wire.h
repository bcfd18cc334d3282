// The wire format of the scanning engine's three interfaces: scan, base and
// spam. The engine client and the engine stand-in both use these descriptions,
// so the procedures' parameters are written down once.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rpc/coder.h"
#include "rpc/rpc.h"

// The engine scan parameters: twelve signed 32-bit fields, eleven action bytes,
// a pad byte and two more 32-bit fields; 68 bytes, little-endian.
struct EngineScanParams {
  int32_t fields[12];  // offsets 0..44; fields[8] (offset 32) holds the scan flags
  uint8_t actions[11];  // offsets 48..58
  uint8_t pad;          // offset 59
  int32_t tail[2];      // offsets 60, 64
};
static_assert(sizeof(EngineScanParams) == 68, "EngineScanParams is 68 bytes");

struct EngineVersion {
  uint16_t parts[4] = {0, 0, 0, 0};  // major first
};

namespace vexlor {

// The three interfaces.
const vxl::rpc::Interface& ScanInterface();  // ff8fb72d-2892-4e41-9bd7-67f5080ea901 v1.0
const vxl::rpc::Interface& BaseInterface();  // 68614b32-442a-486d-8b5e-5101345524f1 v1.9
const vxl::rpc::Interface& SpamInterface();  // 0b46fec7-f001-47e1-b352-d732d7363b7d v1.2

// Scan flag bits of EngineScanParams::fields[8] that the engine honours.
constexpr int32_t kScanHeuristic = 0x1;
constexpr int32_t kScanArchives = 0x2;
constexpr int32_t kScanContainers = 0x800;

// Request code of the anti-spam information call (spam procedure 1).
constexpr uint32_t kAntiSpamInfoRequest = 0x80701;

namespace wire {

using vxl::rpc::Coder;
using vxl::rpc::ContextHandle;
using vxl::rpc::In;
using vxl::rpc::InOut;
using vxl::rpc::Out;

// --- scan interface ----------------------------------------------------------

struct ScanOpen {  // procedure 0
  ContextHandle context;
  void Code(Coder& c) { c.Context(Out, context); }
};

struct ScanClose {  // procedure 1
  ContextHandle context;
  void Code(Coder& c) { c.Context(InOut, context); }
};

struct ScanFetch {  // procedure 2: the next bytes of the event-record stream
  ContextHandle context;
  uint32_t count = 0;
  std::vector<uint8_t> data;  // out: the bytes delivered, at most count
  uint32_t result = 0;        // the number of bytes delivered
  void Code(Coder& c) {
    c.Context(In, context);
    c.U32(In, count);
    c.Bytes(Out, data);
    c.U32(Out, result);
  }
};

struct ScanObject {  // procedure 5: scan a named object
  ContextHandle context;
  EngineScanParams params{};
  std::u16string path;
  void Code(Coder& c) {
    c.Context(In, context);
    c.Fixed(In, &params, sizeof params);
    c.WString(In, path);
  }
};

struct ScanMemory {  // procedure 9: scan a buffer
  ContextHandle context;
  EngineScanParams params{};
  // The caller's bytes; on the engine's side they lie in the request, valid
  // while the call is served.
  vxl::rpc::ByteView data;
  uint32_t length = 0;
  uint64_t value = 0;
  void Code(Coder& c) {
    c.Context(In, context);
    c.Fixed(In, &params, sizeof params);
    c.BytesIn(data);
    c.U32(In, length);
    c.U64(In, value);
  }
};

// --- base interface ----------------------------------------------------------

struct BasesEntry {
  std::optional<std::u16string> name;
  uint32_t values[8] = {};  // [0] time stamp, [1] records, [2..6] unused, [7] state
};

struct BaseInfo {  // procedure 0
  EngineVersion client;
  EngineVersion engine;
  uint32_t unknown1 = 0;
  uint32_t unknown2 = 0;
  uint32_t text_count = 0;
  std::optional<std::u16string> text;
  uint32_t entry_count = 0;
  std::optional<std::vector<BasesEntry>> entries;
  void Code(Coder& c) {
    for (auto& p : client.parts) c.U16(Out, p);
    for (auto& p : engine.parts) c.U16(Out, p);
    c.U32(Out, unknown1);
    c.U32(Out, unknown2);
    c.U32(Out, text_count);
    c.Pointer(Out, text, [](Coder& k, std::u16string& s) { k.WString(Out, s); });
    c.U32(Out, entry_count);
    c.Pointer(Out, entries, [](Coder& k, std::vector<BasesEntry>& v) {
      k.Array(Out, v, 36, [](Coder& kk, BasesEntry& e) {
        kk.Pointer(Out, e.name, [](Coder& k3, std::u16string& s) { k3.WString(Out, s); });
        for (auto& x : e.values) kk.U32(Out, x);
      });
    });
  }
};

struct BaseReady {  // procedure 1
  uint32_t result = 0;
  void Code(Coder& c) { c.U32(Out, result); }
};

// --- spam interface ----------------------------------------------------------

inline void CodeText(Coder& c, vxl::rpc::Dir d, std::u16string& s) { c.WString(d, s); }
inline void CodeText(Coder& c, vxl::rpc::Dir d, std::string& s) { c.String(d, s); }

template <class Text>
void CodeTextPointer(Coder& c, vxl::rpc::Dir d, std::optional<Text>& p) {
  c.Pointer(d, p, [d](Coder& k, Text& s) { CodeText(k, d, s); });
}

// The first six parameters of every spam procedure.
template <class Text>
struct SpamHead {
  uint32_t p1 = 0;
  std::optional<Text> p2, p3;
  int32_t p4 = 0, p5 = 0, p6 = 0;
  void CodeHead(Coder& c) {
    c.U32(In, p1);
    CodeTextPointer(c, In, p2);
    CodeTextPointer(c, In, p3);
    c.I32(In, p4);
    c.I32(In, p5);
    c.I32(In, p6);
  }
};

// Procedure 0: a file. Texts and character arrays are wide.
struct SpamFile : SpamHead<std::u16string> {
  std::u16string path;                 // 7
  std::optional<std::u16string> p8;
  std::optional<uint32_t> score;       // 9, in-out
  uint32_t details_count = 0;          // 10
  std::optional<std::u16string> details;  // 11, in-out, at most details_count units
  std::optional<uint32_t> p12;
  uint32_t p13 = 0;
  std::optional<std::u16string> p14;   // in-out, at most p13 units
  std::optional<uint64_t> p15;
  int32_t result = 0;
  void Code(Coder& c) {
    CodeHead(c);
    c.WString(In, path);
    CodeTextPointer(c, In, p8);
    c.Pointer(InOut, score, [](Coder& k, uint32_t& v) { k.U32(InOut, v); });
    c.U32(In, details_count);
    CodeTextPointer(c, InOut, details);
    c.Pointer(InOut, p12, [](Coder& k, uint32_t& v) { k.U32(InOut, v); });
    c.U32(In, p13);
    CodeTextPointer(c, InOut, p14);
    c.Pointer(InOut, p15, [](Coder& k, uint64_t& v) { k.U64(InOut, v); });
    c.I32(Out, result);
  }
};

// Procedures 1 (wide, Text = std::u16string) and 2 (narrow, Text = std::string): a buffer.
template <class Text>
struct SpamBuffer : SpamHead<Text> {
  using SpamHead<Text>::CodeHead;
  uint32_t length = 0;                 // 7
  Text data;                           // 8, `length` characters
  std::optional<Text> p9;
  std::optional<uint32_t> score;       // 10, in-out
  uint32_t details_count = 0;          // 11
  std::optional<Text> details;         // 12, in-out
  std::optional<uint32_t> p13;
  uint32_t p14 = 0;
  std::optional<Text> p15;
  std::optional<uint64_t> p16;
  int32_t result = 0;
  void Code(Coder& c) {
    CodeHead(c);
    c.U32(In, length);
    CodeText(c, In, data);
    CodeTextPointer(c, In, p9);
    c.Pointer(InOut, score, [](Coder& k, uint32_t& v) { k.U32(InOut, v); });
    c.U32(In, details_count);
    CodeTextPointer(c, InOut, details);
    c.Pointer(InOut, p13, [](Coder& k, uint32_t& v) { k.U32(InOut, v); });
    c.U32(In, p14);
    CodeTextPointer(c, InOut, p15);
    c.Pointer(InOut, p16, [](Coder& k, uint64_t& v) { k.U64(InOut, v); });
    c.I32(Out, result);
  }
};
using SpamBufferW = SpamBuffer<std::u16string>;
using SpamBufferA = SpamBuffer<std::string>;

}  // namespace wire

// --- the event-record stream of a scan ------------------------------------------
//
// Frames: u32 length L, then a record of L bytes: u32 version, u32 kind, fields.
// Field forms: u32, u64, byte string (u32 count + bytes), wide text (u32 byte count
// + UTF-16 bytes).

constexpr uint32_t kRecordVersion = 1;
constexpr uint32_t kKindObject = 0;
constexpr uint32_t kKindResult = 1;
constexpr uint32_t kKindVirus = 5;
constexpr uint32_t kKindValue = 0xFFFE;
constexpr uint32_t kKindStatus = 0xFFFF;

// Writes one frame at a time; the engine stand-in's side of the stream.
class RecordWriter {
 public:
  RecordWriter(uint32_t version, uint32_t kind) {
    U32(version);
    U32(kind);
  }
  RecordWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  RecordWriter& U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) body_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  RecordWriter& Bytes(const void* p, size_t n) {
    U32(static_cast<uint32_t>(n));
    const uint8_t* b = static_cast<const uint8_t*>(p);
    body_.insert(body_.end(), b, b + n);
    return *this;
  }
  RecordWriter& WText(const std::u16string& s) {
    U32(static_cast<uint32_t>(s.size() * 2));
    for (char16_t ch : s) {
      body_.push_back(static_cast<uint8_t>(ch));
      body_.push_back(static_cast<uint8_t>(ch >> 8));
    }
    return *this;
  }
  // The whole frame: length and record.
  std::vector<uint8_t> Frame() const {
    std::vector<uint8_t> f;
    uint32_t n = static_cast<uint32_t>(body_.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
    f.insert(f.end(), body_.begin(), body_.end());
    return f;
  }

 private:
  std::vector<uint8_t> body_;
};

}  // namespace vexlor
