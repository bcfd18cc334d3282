// The interface of the call layer's tests: one procedure per parameter kind and
// a few that misbehave on purpose.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rpc/coder.h"
#include "rpc/server.h"

namespace rpctest {

inline const vxl::rpc::Interface& TestIf() {
  static const vxl::rpc::Interface i("6c1e9a2b-7d3f-4b1a-9c5e-0a1b2c3d4e5f", 2, 3);
  return i;
}

struct Record {
  int32_t a[12];
  char name[11];
  uint8_t pad;
  int32_t b[2];
};
static_assert(sizeof(Record) == 68, "the record is 68 bytes");

struct Entry {
  std::optional<std::u16string> name;
  uint32_t value = 0;
};

// Procedure 3: every kind once. The server answers with changed values.
struct EchoArgs {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  Record record{};
  std::vector<uint8_t> bytes;
  std::string text;
  std::u16string wide;
  std::vector<char16_t> chars;
  std::optional<std::u16string> maybe;   // unique pointer, in
  std::optional<uint32_t> counter;       // full pointer, in-out
  std::vector<Entry> entries;            // in
  // outs
  std::vector<uint8_t> reversed;
  std::u16string upper;
  uint64_t sum = 0;
  std::optional<std::u16string> echoed;  // unique pointer, out
  std::vector<Entry> entries_out;

  void Code(vxl::rpc::Coder& c) {
    using vxl::rpc::In;
    using vxl::rpc::InOut;
    using vxl::rpc::Out;
    c.U8(In, u8);
    c.U16(In, u16);
    c.U32(In, u32);
    c.I32(In, i32);
    c.U64(In, u64);
    c.I64(In, i64);
    c.Fixed(InOut, &record, sizeof record);
    c.Bytes(In, bytes);
    c.String(In, text);
    c.WString(In, wide);
    c.WChars(InOut, chars);
    c.Pointer(In, maybe, [](vxl::rpc::Coder& k, std::u16string& s) { k.WString(In, s); });
    c.Pointer(InOut, counter, [](vxl::rpc::Coder& k, uint32_t& v) { k.U32(InOut, v); });
    auto entry = [](vxl::rpc::Dir d) {
      return [d](vxl::rpc::Coder& k, Entry& e) {
        k.Pointer(d, e.name, [d](vxl::rpc::Coder& kk, std::u16string& s) { kk.WString(d, s); });
        k.U32(d, e.value);
      };
    };
    c.Array(In, entries, 8, entry(In));
    c.Bytes(Out, reversed);
    c.WString(Out, upper);
    c.U64(Out, sum);
    c.Pointer(Out, echoed, [](vxl::rpc::Coder& k, std::u16string& s) { k.WString(Out, s); });
    c.Array(Out, entries_out, 8, entry(Out));
  }
};

struct OpenArgs {
  vxl::rpc::ContextHandle context;
  uint32_t start = 0;
  void Code(vxl::rpc::Coder& c) {
    c.U32(vxl::rpc::In, start);
    c.Context(vxl::rpc::Out, context);
  }
};

struct CloseArgs {
  vxl::rpc::ContextHandle context;
  void Code(vxl::rpc::Coder& c) { c.Context(vxl::rpc::InOut, context); }
};

struct AddArgs {
  vxl::rpc::ContextHandle context;
  uint32_t add = 0;
  uint32_t total = 0;
  void Code(vxl::rpc::Coder& c) {
    c.Context(vxl::rpc::In, context);
    c.U32(vxl::rpc::In, add);
    c.U32(vxl::rpc::Out, total);
  }
};

// Procedure 4: the server process ends in the middle of the call.
struct VanishArgs {
  uint32_t code = 0;
  void Code(vxl::rpc::Coder& c) { c.U32(vxl::rpc::In, code); }
};

// Procedure 6: a reply of the size asked.
struct BigArgs {
  uint32_t size = 0;
  std::vector<uint8_t> data;
  void Code(vxl::rpc::Coder& c) {
    c.U32(vxl::rpc::In, size);
    c.Bytes(vxl::rpc::Out, data);
  }
};

// Procedure 7: an in byte array read in place; the server answers its size and
// a checksum of its bytes.
struct ViewArgs {
  vxl::rpc::ByteView data;
  uint64_t size = 0;
  uint64_t sum = 0;
  void Code(vxl::rpc::Coder& c) {
    c.BytesIn(data);
    c.U64(vxl::rpc::Out, size);
    c.U64(vxl::rpc::Out, sum);
  }
};

// The checksum procedure 7 answers: FNV-1a over the bytes.
inline uint64_t Checksum(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Counters {
  std::atomic<int> rundowns{0};
  std::atomic<int> live{0};
};

inline Counters& TestCounters() {
  static Counters c;
  return c;
}

// Procedures 0 open, 1 close, 2 add, 3 echo, 4 vanish, 5 missing, 6 big, 7 view.
inline void RegisterTestInterface(vxl::rpc::Server& server) {
  using vxl::rpc::CallInfo;
  using vxl::rpc::MakeProcedure;
  std::vector<vxl::rpc::Procedure> p(8);
  p[0] = MakeProcedure<OpenArgs>([](const CallInfo&, OpenArgs& a) -> RPC_STATUS {
    a.context.object = new uint32_t(a.start);
    TestCounters().live++;
    return 0;
  });
  p[1] = MakeProcedure<CloseArgs>([](const CallInfo&, CloseArgs& a) -> RPC_STATUS {
    delete static_cast<uint32_t*>(a.context.object);
    TestCounters().live--;
    a.context.object = nullptr;
    return 0;
  });
  p[2] = MakeProcedure<AddArgs>([](const CallInfo&, AddArgs& a) -> RPC_STATUS {
    uint32_t* v = static_cast<uint32_t*>(a.context.object);
    *v += a.add;
    a.total = *v;
    return 0;
  });
  p[3] = MakeProcedure<EchoArgs>([](const CallInfo&, EchoArgs& a) -> RPC_STATUS {
    a.reversed.assign(a.bytes.rbegin(), a.bytes.rend());
    a.upper = a.wide;
    for (auto& ch : a.upper)
      if (ch >= u'a' && ch <= u'z') ch = static_cast<char16_t>(ch - u'a' + u'A');
    a.sum = a.u8 + a.u16 + a.u32 + static_cast<uint64_t>(static_cast<int64_t>(a.i32)) + a.u64 +
            static_cast<uint64_t>(a.i64) + a.text.size();
    for (auto& x : a.record.a) x += 1;
    a.record.name[0] = 'S';
    for (auto& ch : a.chars) ch = static_cast<char16_t>(ch + 1);
    if (a.counter) *a.counter += 1;
    a.echoed = a.maybe;
    a.entries_out = a.entries;
    for (auto& e : a.entries_out) e.value *= 2;
    return 0;
  });
  p[4] = MakeProcedure<VanishArgs>([](const CallInfo&, VanishArgs& a) -> RPC_STATUS {
    std::_Exit(static_cast<int>(a.code));
  });
  p[6] = MakeProcedure<BigArgs>([](const CallInfo&, BigArgs& a) -> RPC_STATUS {
    a.data.assign(a.size, 0x5A);
    return 0;
  });
  p[7] = MakeProcedure<ViewArgs>([](const CallInfo&, ViewArgs& a) -> RPC_STATUS {
    a.size = a.data.size;
    a.sum = Checksum(a.data.data, a.data.size);
    return 0;
  });
  server.RegisterInterface(TestIf(), std::move(p), [](void* obj) {
    delete static_cast<uint32_t*>(obj);
    TestCounters().live--;
    TestCounters().rundowns++;
  });
}

}  // namespace rpctest
