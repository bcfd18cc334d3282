// Every packet class written to its exact bytes and read back through the
// factory; the edge cases of the encoding and the Password protection.
#include <set>

#include <gtest/gtest.h>

#include "packet_cases.h"

namespace kvdtest {
namespace {

// Adds no state to the gtest base: each test instance gets one PacketCase through GetParam() and
// makes its own context and packets in the test body, so cases can't influence each other.
class KvdPacketWire : public ::testing::TestWithParam<PacketCase> {};

TEST_P(KvdPacketWire, WritesExactBytesAndReadsBackThroughTheFactory) {
  const PacketCase& c = GetParam();
  TestSecurityContext ctx;
  // PacketRef takes over the single count a new packet starts with, so the packet is released even
  // when an ASSERT below returns early.
  PacketRef sent(c.make(&ctx));
  ASSERT_TRUE(sent->Write());
  EXPECT_EQ(Hex(sent->GetBuffer()), Hex(c.wire));
  // Writing again gives the same bytes, not a second copy.
  ASSERT_TRUE(sent->Write());
  EXPECT_EQ(Hex(sent->GetBuffer()), Hex(c.wire));

  // The context that wrote the packet can also read it, because the test cipher keeps no key or
  // position between calls.
  PacketRef got(CreatePacket(c.wire, &ctx));
  ASSERT_TRUE(got) << "factory refused " << Hex(c.wire);
  EXPECT_EQ(got->GetType(), sent->GetType());
  // The first wire byte is the type code. The cast keeps a code of 128 or more from turning
  // negative where char is signed.
  EXPECT_EQ(got->GetType(), static_cast<unsigned char>(c.wire[0]));
  c.check(got.get());
  // Nothing is lost on the way: the packet read back writes the same bytes.
  ASSERT_TRUE(got->Write());
  // A Password value is held decrypted after reading, so this write has to encrypt it again. The
  // bytes can match only because the test cipher gives the same output for the same input.
  EXPECT_EQ(Hex(got->GetBuffer()), Hex(c.wire));

  // Bytes after the last field are ignored.
  PacketRef trailing(CreatePacket(c.wire + std::string("\x07junk", 5), &ctx));
  // The tail begins with 0x07, which is neither 0x4F nor 0x4D, the marks of the optional sections
  // of a set. With 0x4D in front, the same junk would be taken for a broken section and the set
  // would be refused.
  ASSERT_TRUE(trailing);
  c.check(trailing.get());
}

// The lambda makes the case name the last part of the test name. gtest accepts only letters,
// digits and underscores there and wants each name once, so the names in the table must follow
// that.
INSTANTIATE_TEST_SUITE_P(AllPackets, KvdPacketWire, ::testing::ValuesIn(AllPacketCases()),
                         [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

// Codes have to run from 0 to PACKET_TYPE_COUNT - 1 without a gap. Raising the count for a new
// packet fails here until the table has a case for it; several cases may share one code, since the
// set folds them.
TEST(KvdPacketTable, CoversEveryTypeCode) {
  std::set<int> codes;
  for (const PacketCase& c : AllPacketCases()) codes.insert(static_cast<unsigned char>(c.wire[0]));
  for (int code = 0; code < PACKET_TYPE_COUNT; ++code) EXPECT_TRUE(codes.count(code)) << "no case for code " << code;
}

// ---- string encoding ----

TEST(KvdStringEncoding, EmptyTextAndEmptyBytes) {
  // A string is a 32-bit big-endian length, a flag byte and the data. Text counts its closing NUL,
  // so "" gives length 1, flag 1 and one zero byte; as bytes it gives length 0, flag 0 and nothing
  // more.
  PacketStream s;
  ASSERT_TRUE(WriteString("", s, true));
  EXPECT_EQ(Hex(s.Buffer()), "000000010100");
  s.ClearBuffer();
  ASSERT_TRUE(WriteString("", s, false));
  EXPECT_EQ(Hex(s.Buffer()), "0000000000");
}

// The flag byte in the data decides how a string is read, not the kind of field that is reading
// it. Flag 0 keeps all bytes; any other flag cuts the value at the first NUL.
TEST(KvdStringEncoding, ReadsBothFormsWhateverTheFieldWrites) {
  struct Case {
    const char* name;
    std::string wire;
    std::string value;
  } cases[] = {
      {"text", Wire().text("abc"), "abc"},
      {"text cut at its first NUL", Wire().text(std::string("ab\0cd", 5)), "ab"},
      {"text with padding after the NUL", Wire().u32(5).u8(1).raw(std::string("ab\0\0\0", 5)), "ab"},
      {"bytes kept whole", Wire().bytes(std::string("ab\0cd", 5)), std::string("ab\0cd", 5)},
      {"empty bytes", Wire().bytes(""), ""},
      {"any non-zero flag is text", Wire().u32(3).u8(7).raw(std::string("xy\0", 3)), "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketStream s;
    s.Attach(c.wire.data(), c.wire.size());
    // Starting from "old" shows that an empty string really overwrites the target instead of
    // leaving it alone.
    std::string v = "old";
    ASSERT_TRUE(ReadString(s, v));
    EXPECT_EQ(v, c.value);
    // The whole announced length must be consumed even when the value is cut. For "ab" with
    // padding, 5 bytes are taken although 2 are kept; otherwise the next field would start in the
    // padding.
    EXPECT_EQ(s.Remaining(), 0u);
  }
}

// The path holds 5 bytes with a NUL as the fourth. Written with flag 0 it is delimited by its
// length alone, so the "b" behind the NUL survives, unlike in the String value of the next test.
TEST(KvdStringEncoding, PathFieldsAreByteStringsAndKeepNuls) {
  const std::string path("/A/\0b", 5);
  TestSecurityContext ctx;
  GetValueRequestPacket p(path);
  ASSERT_TRUE(p.Write());
  PacketRef got(CreatePacket(p.GetBuffer(), &ctx));
  ASSERT_TRUE(got);
  EXPECT_EQ(static_cast<GetValueRequestPacket*>(got.get())->GetPath(), path);
}

TEST(KvdStringEncoding, StringValueWithNulComesBackCut) {
  TestSecurityContext ctx;
  GetValueResponsePacket p(&ctx);
  p.SetString(std::string("ab\0cd", 5));
  ASSERT_TRUE(p.Write());
  PacketRef got(CreatePacket(p.GetBuffer(), &ctx));
  ASSERT_TRUE(got);
  EXPECT_EQ(static_cast<GetValueResponsePacket*>(got.get())->GetString(), "ab");
}

// ---- factory edge cases ----

TEST(KvdFactory, SingleByteTwoIsAKeepAliveRequest) {
  // The length is given explicitly so that the packet is the type code alone. No context is
  // needed, because only Password values use one.
  PacketRef p(CreatePacket(std::string("\x02", 1), nullptr));
  ASSERT_TRUE(p);
  EXPECT_NE(dynamic_cast<KeepAliveRequestPacket*>(p.get()), nullptr);
  EXPECT_EQ(p->GetType(), KEEP_ALIVE_REQUEST);
}

// A count is read only after result 0. The two-byte wire would fail if a count were demanded, and
// the longer one would announce 0xFFFFFFFF names if the bytes behind the result were taken for
// one.
TEST(KvdFactory, FailedNameListHasNoCountAndNoneIsLookedFor) {
  for (int code : {13, 33}) {
    SCOPED_TRACE(code);
    // Result 2 and nothing more; and result 2 followed by bytes that would be
    // a huge count.
    for (const std::string& wire : {std::string(Wire().u8(code).u8(2)), std::string(Wire().u8(code).u8(2).u32(0xFFFFFFFF))}) {
      PacketRef p(CreatePacket(wire, nullptr));
      ASSERT_TRUE(p);
      auto* names = dynamic_cast<NamesPacket*>(p.get());
      ASSERT_NE(names, nullptr);
      EXPECT_EQ(names->GetResult(), 2);
      EXPECT_EQ(names->GetCount(), 0u);
    }
  }
}

TEST(KvdFactory, PacketsCarryACountOfOneAndGoWithTheLastRelease) {
  // Held as a raw pointer because the test does the counting itself; a PacketRef would release
  // once more after the count has reached zero. p must not be used after the last Release.
  Packet* p = CreatePacket(std::string(Wire().u8(13).u8(0).u32(2).bytes("a").bytes("b")), nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->AddRef(), 2u);
  EXPECT_EQ(p->Release(), 1u);
  EXPECT_EQ(p->Release(), 0u);  // the names go with it (the leak checker watches)
}

// Parse compares the leading type code with the packet's own: this class takes 10 and refuses 12.
// A refused parse leaves the object usable, as the second call on the same packet shows.
TEST(KvdFactory, ParsingBytesOfAnotherTypeFails) {
  GetValueRequestPacket p;
  EXPECT_FALSE(p.Parse(std::string(Wire().u8(12).bytes("/"))));
  EXPECT_TRUE(p.Parse(std::string(Wire().u8(10).bytes("/x"))));
  EXPECT_EQ(p.GetPath(), "/x");
}

// The reader neither masks nor rejects bits it has no name for. 8 | 16 is a combination of named
// bits, while 0x12345678 and 0xFFFFFFFF also contain unnamed ones.
TEST(KvdFactory, AttributeWordIsCarriedUnchanged) {
  for (uint32_t attrs : {0u, 1u, 8u | 16u, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(attrs);
    SetValueRequestPacket p(nullptr, "/v", attrs);
    p.SetInt32(1);
    ASSERT_TRUE(p.Write());
    PacketRef got(CreatePacket(p.GetBuffer(), nullptr));
    ASSERT_TRUE(got);
    EXPECT_EQ(static_cast<SetValueRequestPacket*>(got.get())->GetAttributes(), attrs);
  }
}

// Codes 0 to 10 are the known value types. Any higher code still makes a valid packet: HasValue()
// is false, but the code and the attributes are kept as received.
TEST(KvdFactory, ValueTypesOutsideTheTableReadAsNoValue) {
  for (int t = 11; t <= 255; ++t) {
    SCOPED_TRACE(t);
    // Nothing follows the type code; bytes that do follow are not a value.
    for (const std::string& tail : {std::string(), std::string("\x00\x00\x00\x05", 4)}) {
      // The fields are type code 11, result 0, attributes 2 and value type t. The four-byte tail
      // would be a complete 32-bit number 5, so it would show up if the reader tried to take a
      // value.
      PacketRef p(CreatePacket(std::string(Wire().u8(11).u8(0).u32(2).u8(t).raw(tail)), nullptr));
      ASSERT_TRUE(p);
      auto* v = dynamic_cast<GetValueResponsePacket*>(p.get());
      ASSERT_NE(v, nullptr);
      EXPECT_FALSE(v->HasValue());
      EXPECT_EQ(v->GetValueType(), t);
      EXPECT_EQ(v->GetAttributes(), 2u);
    }
  }
}

TEST(KvdFactory, ClearedValueIsWrittenWithoutOne) {
  GetValueResponsePacket p(nullptr);
  p.SetDouble(1.0);
  p.ClearValue();
  ASSERT_TRUE(p.Write());
  // A cleared value is written as type 255 with nothing behind it, so the packet is 7 bytes long
  // and none of the 8 bytes of the double remain.
  EXPECT_EQ(Hex(p.GetBuffer()), Hex(Wire().u8(11).u8(0).u32(0).u8(255)));
}

// ---- field rules ----

// A set between store hosts carries the variable's change order after the
// value: a mark byte 0x4F, a flags byte (1: undo), time, host and counter as
// 64-bit numbers, and for an undo the order it brings back.
TEST(KvdFactory, ChangeOrderOfASetBetweenHosts) {
  SetValueRequestPacket plain(nullptr, "/v", 16);
  plain.SetInt32(7);
  ASSERT_TRUE(plain.Write());
  // Kept as the common prefix. Comparing with bare + tail below proves that an order is only
  // appended and moves none of the earlier fields.
  const std::string bare = plain.GetBuffer();
  struct Case {
    const char* name;
    SharedSetOrder order;
    std::string tail;
  };
  SharedSetOrder change;
  change.order = ChangeOrder{0x0102030405060708ull, 42, 3};
  SharedSetOrder undo = change;
  undo.undo = true;
  undo.base = ChangeOrder{5, 6, 7};
  // A change section has 2 + 3 * 8 = 26 bytes. An undo adds the three numbers of its base order
  // and has 50.
  const std::string changeTail = std::string(Wire().u8(0x4F).u8(0).u64(0x0102030405060708ull).u64(42).u64(3));
  for (const Case& c : {Case{"change", change, changeTail},
                        Case{"undo", undo, std::string(Wire().u8(0x4F).u8(1).u64(0x0102030405060708ull).u64(42)
                                                           .u64(3).u64(5).u64(6).u64(7))}}) {
    SCOPED_TRACE(c.name);
    SetValueRequestPacket p(nullptr, "/v", 16);
    p.SetInt32(7);
    p.SetOrder(c.order);
    ASSERT_TRUE(p.Write());
    EXPECT_EQ(Hex(p.GetBuffer()), Hex(bare + c.tail));
    PacketRef got(CreatePacket(p.GetBuffer(), nullptr));
    ASSERT_TRUE(got);
    auto* set = static_cast<SetValueRequestPacket*>(got.get());
    ASSERT_TRUE(set->HasOrder());
    EXPECT_EQ(set->GetInt32(), 7);
    EXPECT_EQ(set->GetOrder().order, c.order.order);
    EXPECT_EQ(set->GetOrder().undo, c.order.undo);
    EXPECT_EQ(set->GetOrder().base, c.order.base);
  }
  // Without the section, or with bytes that are not a whole one, the set reads
  // as it always did: with its value and no order.
  for (const std::string& tail : {std::string(), std::string("\x07junk", 5), changeTail.substr(0, 20),
                                  std::string("\x4E") + changeTail.substr(1),
                                  std::string(Wire().u8(0x4F).u8(1).u64(1).u64(2).u64(3))}) {
    // The 20-byte piece ends two bytes into the counter, 0x4E is a wrong mark, and the last tail
    // sets the undo flag but stops at 26 of the 50 bytes. An incomplete order is dropped without
    // failing the packet, unlike a broken section of further values.
    SCOPED_TRACE(Hex(tail));
    PacketRef got(CreatePacket(bare + tail, nullptr));
    ASSERT_TRUE(got);
    auto* set = static_cast<SetValueRequestPacket*>(got.get());
    EXPECT_FALSE(set->HasOrder());
    EXPECT_EQ(set->GetInt32(), 7);
  }
}

// An application's set may carry further variables after the first: a mark byte 0x4D,
// their count (16 bits) and each one's path and value section. A broken or empty section
// or one over the bound fails the packet; a set without it reads as before.
TEST(KvdFactory, FurtherValuesOfOneSet) {
  SetValueRequestPacket p(nullptr, "/App_1.0/S/A_Count", 16);
  p.SetUInt32(7);
  const std::vector<std::pair<std::string, int>> more{{"/App_1.0/S/A_SumForHour", 7}, {"/App_1.0/S/B_Count", 0}};
  for (const auto& m : more) {
    ValuePacket v(nullptr, 16);
    v.SetUInt32(static_cast<uint32_t>(m.second));
    // v is gone before p is written, so the set has to hold the value itself and not a pointer to
    // v.
    ASSERT_TRUE(p.AddMore(m.first, v));
  }
  ValuePacket text(nullptr, 16);
  text.SetString("a text");
  ASSERT_TRUE(p.AddMore("/App_1.0/S/Version", text));
  ASSERT_TRUE(p.Write());
  PacketRef got(CreatePacket(p.GetBuffer(), nullptr));
  ASSERT_TRUE(got);
  auto* set = static_cast<SetValueRequestPacket*>(got.get());
  EXPECT_FALSE(set->HasOrder());
  EXPECT_EQ(set->GetPath(), "/App_1.0/S/A_Count");
  EXPECT_EQ(set->GetUInt32(), 7u);
  ASSERT_EQ(set->GetMore().size(), 3u);
  // The values come back in the order they were added, so index i matches more[i] and the text,
  // added last, is at index 2.
  for (std::size_t i = 0; i < more.size(); ++i) {
    EXPECT_EQ(set->GetMore()[i].path, more[i].first);
    EXPECT_EQ(set->GetMore()[i].value.GetValueType(), VT_UINT32);
    EXPECT_EQ(set->GetMore()[i].value.GetUInt32(), static_cast<uint32_t>(more[i].second));
    EXPECT_EQ(set->GetMore()[i].value.GetAttributes(), 16u);
  }
  EXPECT_EQ(set->GetMore()[2].value.GetString(), "a text");

  SetValueRequestPacket plain(nullptr, "/v", 16);
  plain.SetInt32(7);
  ASSERT_TRUE(plain.Write());
  const std::string bare = plain.GetBuffer();
  const std::string whole = p.GetBuffer();
  for (const std::string& tail : {std::string(Wire().u8(0x4D).u16(0)), std::string(Wire().u8(0x4D).u16(1)),
                                  std::string(Wire().u8(0x4D).u16(4097)),
                                  std::string(Wire().u8(0x4D).u16(2)) + whole.substr(whole.size() - 10)}) {
    // The tails are a count of 0, a count of 1 with no entry, a count above the bound, and a count
    // of 2 with ten bytes behind it. Two empty paths alone would use up those ten bytes at 5 each,
    // leaving nothing for the values.
    SCOPED_TRACE(Hex(tail));
    PacketRef bad(CreatePacket(bare + tail, nullptr));
    EXPECT_FALSE(bad);
  }
  // The bound holds on the writing side too.
  SetValueRequestPacket full(nullptr, "/v", 16);
  full.SetInt32(1);
  ValuePacket one(nullptr, 16);
  one.SetInt32(1);
  for (std::size_t i = 0; i < SetValueRequestPacket::kMaxMore; ++i) ASSERT_TRUE(full.AddMore("/w", one));
  // AddMore refuses the entry beyond kMaxMore and leaves the packet intact: it can still be
  // written and is read back with exactly kMaxMore entries. The repeated path "/w" is no obstacle,
  // as paths aren't checked for duplicates.
  EXPECT_FALSE(full.AddMore("/w", one));
  ASSERT_TRUE(full.Write());
  PacketRef big(CreatePacket(full.GetBuffer(), nullptr));
  ASSERT_TRUE(big);
  EXPECT_EQ(static_cast<SetValueRequestPacket*>(big.get())->GetMore().size(), SetValueRequestPacket::kMaxMore);
}

// A removal between store hosts carries the removal's change order after the
// path, in the section of a set (flags 0); without a whole section it reads
// as the path alone.
TEST(KvdFactory, ChangeOrderOfARemovalBetweenHosts) {
  // As with a set, the bytes without an order are the prefix that the ordered form must start
  // with.
  RemoveVariableRequestPacket plain("/v");
  ASSERT_TRUE(plain.Write());
  const std::string bare = plain.GetBuffer();
  RemoveVariableRequestPacket p("/v");
  p.SetOrder(ChangeOrder{0x0102030405060708ull, 42, 3});
  ASSERT_TRUE(p.Write());
  const std::string tail = std::string(Wire().u8(0x4F).u8(0).u64(0x0102030405060708ull).u64(42).u64(3));
  EXPECT_EQ(Hex(p.GetBuffer()), Hex(bare + tail));
  {
    PacketRef got(CreatePacket(p.GetBuffer(), nullptr));
    ASSERT_TRUE(got);
    auto* removal = static_cast<RemoveVariableRequestPacket*>(got.get());
    EXPECT_EQ(removal->GetPath(), "/v");
    ASSERT_TRUE(removal->HasOrder());
    EXPECT_EQ(removal->GetOrder(), (ChangeOrder{0x0102030405060708ull, 42, 3}));
  }
  {
    // A reader of the path alone (a store of the older kind) reads the same removal.
    PathPacket older(REMOVE_VARIABLE_REQUEST, std::string());
    // PathPacket stops after the path and ignores what follows. This is why the section has to
    // stay behind the path: a reader that doesn't know it still finds the right variable.
    ASSERT_TRUE(older.Parse(p.GetBuffer().data(), p.GetBuffer().size()));
    EXPECT_EQ(older.GetPath(), "/v");
  }
  for (const std::string& t : {std::string(), std::string("\x07junk", 5), tail.substr(0, 20),
                               std::string("\x4E") + tail.substr(1)}) {
    // The section counts only when it is whole. 20 of its 26 bytes or a mark of 0x4E leave a plain
    // removal with its path, not a failed packet.
    SCOPED_TRACE(Hex(t));
    PacketRef got(CreatePacket(bare + t, nullptr));
    ASSERT_TRUE(got);
    auto* removal = static_cast<RemoveVariableRequestPacket*>(got.get());
    EXPECT_EQ(removal->GetPath(), "/v");
    EXPECT_FALSE(removal->HasOrder());
  }
}

// Each right-hand order wins on the first field that differs, even if later fields are smaller:
// {11, 1, 0} comes after {10, 5, 1} on time alone. An order is never less than itself, and a
// default one is Empty().
TEST(KvdFactory, ChangeOrdersCompareByTimeThenHostThenCounter) {
  const ChangeOrder o{10, 5, 1};
  EXPECT_LT(o, (ChangeOrder{11, 1, 0}));
  EXPECT_LT(o, (ChangeOrder{10, 6, 0}));
  EXPECT_LT(o, (ChangeOrder{10, 5, 2}));
  EXPECT_FALSE(o < o);
  EXPECT_TRUE(ChangeOrder().Empty());
}

TEST(KvdRegistration, PathFieldsAsAProcessFillsThem) {
  struct Case {
    const char* exe;
    const char* cwd;
    const char* path;
    const char* module;
    const char* home;
    const char* workdir;
  } cases[] = {
      {"C:\\Program Files\\Gate\\scansvc.exe", "C:\\Work", "C:/Program Files/Gate/scansvc.exe", "scansvc.exe",
       "C:/Program Files/Gate/", "C:/Work/"},
      {"scansvc", "C:/Work/", "scansvc", "scansvc", "", "C:/Work/"},
      {"/opt/gate/bin/confstore", "/var/lib/gate", "/opt/gate/bin/confstore", "confstore", "/opt/gate/bin/",
       "/var/lib/gate/"},
      {"/trailing/", "/", "/trailing/", "", "/trailing/", "/"},
      {"", "", "", "", "", "/"},
  };
  // Backslashes become slashes, then the last slash splits the path: home keeps everything up to
  // and including it, module gets the rest. Without a slash home is empty; with a slash at the end
  // module is empty. Only the working directory gets a missing final slash, so an empty one
  // becomes "/".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    RegistrationPaths r = MakeRegistrationPaths(c.exe, c.cwd);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.module, c.module);
    EXPECT_EQ(r.homeDirectory, c.home);
    EXPECT_EQ(r.workingDirectory, c.workdir);
  }
  // The packet must carry the converted paths, not the strings the process passed in: "C:\A\b.exe"
  // gives module "b.exe" and home "C:/A/".
  InitRequestPacket p(7, 1, 0, 0, 9, MakeRegistrationPaths("C:\\A\\b.exe", "D:\\"));
  EXPECT_EQ(p.GetModule(), "b.exe");
  EXPECT_EQ(p.GetHomeDirectory(), "C:/A/");
  EXPECT_EQ(p.GetWorkingDirectory(), "D:/");
  EXPECT_EQ(MakeInstanceName("ScanSrv", 1, 0), "ScanSrv_1.0");
  EXPECT_EQ(MakeInstanceName("Console", 12, 3), "Console_12.3");
}

TEST(KvdTraceQuery, LevelsAreADistinctAscendingSetOfAtMost255SignedBytes) {
  GetTraceRequestPacket p;
  EXPECT_FALSE(p.AddLevel(-129));
  EXPECT_FALSE(p.AddLevel(128));
  // 126 down to -128 makes exactly 255 levels, as many as the one-byte count can express. Adding
  // them in descending order lets the ascending check below show that they are sorted.
  for (int level = 126; level >= -128; --level) ASSERT_TRUE(p.AddLevel(level));
  // Adding a level that is already present succeeds even when the set is full, because it doesn't
  // grow. 127 is within the signed byte range and fails only for lack of room.
  EXPECT_TRUE(p.AddLevel(7));     // already there
  EXPECT_FALSE(p.AddLevel(127));  // would be the 256th
  ASSERT_TRUE(p.Write());
  const std::string& b = p.GetBuffer();
  // The count follows the type code and two 64-bit fields, at offset 1 + 8 + 8 = 17, and the
  // levels start at 18. The last index read below is 18 + 254 = 272, so the size must be checked
  // first.
  ASSERT_GT(b.size(), 17u + 255u);
  EXPECT_EQ(static_cast<unsigned char>(b[17]), 255);  // the count byte
  for (int i = 0; i < 255; ++i) ASSERT_EQ(static_cast<signed char>(b[18 + i]), -128 + i);
  PacketRef got(CreatePacket(b, nullptr));
  ASSERT_TRUE(got);
  const auto& levels = static_cast<GetTraceRequestPacket*>(got.get())->GetLevelSet();
  EXPECT_EQ(levels.size(), 255u);
  EXPECT_EQ(*levels.begin(), -128);
  EXPECT_EQ(*levels.rbegin(), 126);
}

// The store's audit (-3) and the consoles' error levels travel as signed bytes
// in both directions.
TEST(KvdTraceQuery, NegativeLevelsSurviveTheWire) {
  // -3 travels as the byte 0xFD. A reader that forgot the sign would return 253.
  GetTraceRequestPacket q;
  ASSERT_TRUE(q.AddLevel(-3));
  ASSERT_TRUE(q.AddLevel(-2));
  ASSERT_TRUE(q.Write());
  PacketRef gotQ(CreatePacket(q.GetBuffer(), nullptr));
  ASSERT_TRUE(gotQ);
  EXPECT_EQ(static_cast<GetTraceRequestPacket*>(gotQ.get())->GetLevelSet(), (std::set<int>{-3, -2}));

  GetTraceResponsePacket r;
  r.AddTrace(9, -3, "KVD_1.0", "audit");
  ASSERT_TRUE(r.Write());
  PacketRef gotR(CreatePacket(r.GetBuffer(), nullptr));
  ASSERT_TRUE(gotR);
  std::vector<TraceContainer> traces;
  static_cast<GetTraceResponsePacket*>(gotR.get())->GetTraces(traces);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].GetLevel(), -3);

  SendTraceRequestPacket t(9, -1, "warning");
  ASSERT_TRUE(t.Write());
  PacketRef gotT(CreatePacket(t.GetBuffer(), nullptr));
  ASSERT_TRUE(gotT);
  EXPECT_EQ(static_cast<SendTraceRequestPacket*>(gotT.get())->GetLevel(), -1);
}

TEST(KvdTraceQuery, ReaderAcceptsLevelsInAnyOrderAndOnce) {
  // The wire announces three levels, 4, 1 and 4. Unlike the writer's output they are neither
  // sorted nor distinct; the reader accepts them and the set reduces them to 1 and 4.
  PacketRef got(CreatePacket(std::string(Wire().u8(46).u64(0).u64(0).u8(3).u8(4).u8(1).u8(4).u32(0).u32(0).u32(0)),
                             nullptr));
  ASSERT_TRUE(got);
  std::vector<int> levels;
  static_cast<GetTraceRequestPacket*>(got.get())->GetLevels(levels);
  EXPECT_EQ(levels, (std::vector<int>{1, 4}));
}

TEST(KvdCodeTables, NamesAndTexts) {
  const char* types[] = {"Int32", "Int64", "UInt32", "UInt64", "Float", "Double",
                         "String", "Boolean", "Time", "Binary", "Password"};
  // The position in the array is the type code. Codes on either side of 0 to 10 give a null
  // pointer, which callers have to expect.
  for (int t = 0; t <= 10; ++t) EXPECT_STREQ(ValueTypeName(t), types[t]);
  EXPECT_EQ(ValueTypeName(11), nullptr);
  EXPECT_EQ(ValueTypeName(-1), nullptr);

  struct {
    uint32_t bit;
    const char* name;
  } attrs[] = {{0, "Default"}, {1, "Readonly"}, {2, "Statistics"}, {4, "Hidden"}, {8, "System"}, {16, "Shared"}};
  for (auto& a : attrs) EXPECT_STREQ(AttributeName(a.bit), a.name);
  // A name belongs to a single bit. 3 is Readonly and Statistics together and therefore gives
  // null, so a combined word must be looked up bit by bit.
  EXPECT_EQ(AttributeName(3), nullptr);

  const char* results[] = {"Ok!",           "Invalid parameter!", "Not found!",
                           "Already exists!", "Unknown interface!", "Type mismath!",
                           "Invalid operation!", "Initialization error!", "Access denied!"};
  for (int r = 0; r <= 8; ++r) EXPECT_STREQ(ResultText(r), results[r]);
  // Unlike the two name functions, ResultText gives a text for any number: codes outside 0 to 8
  // get the text of code 6.
  EXPECT_STREQ(ResultText(9), "Invalid operation!");
  EXPECT_STREQ(ResultText(-1), "Invalid operation!");
}

// ---- Password values ----

// Builds each value-carrying packet with a Password value.
std::vector<std::pair<std::string, std::function<ValuePacket*(PacketSecurityContext*)>>> PasswordPackets() {
  // Each entry is a function rather than a finished packet, so every pass of a test builds a fresh
  // one on its own context. The caller owns the count of the packet it gets.
  return {
      {"GetValueResponse", [](PacketSecurityContext* c) -> ValuePacket* { return new GetValueResponsePacket(c); }},
      {"SetValueRequest", [](PacketSecurityContext* c) -> ValuePacket* { return new SetValueRequestPacket(c, "/p"); }},
      {"OnChanging",
       [](PacketSecurityContext* c) -> ValuePacket* { return new OnChangingNotificationRequestPacket(c, "/p"); }},
      {"OnChange", [](PacketSecurityContext* c) -> ValuePacket* { return new OnChangeNotificationRequestPacket(c, "/p"); }},
  };
}

// Finds the Packet part of the object at run time and gives null if there is none. It adds no
// count: both pointers refer to one object, to be released once.
Packet* AsPacket(ValuePacket* v) { return dynamic_cast<Packet*>(v); }

TEST(KvdPassword, GoesOnTheWireOnlyEncryptedAndComesBackDecrypted) {
  for (auto& [name, make] : PasswordPackets()) {
    SCOPED_TRACE(name);
    TestSecurityContext ctx;
    ValuePacket* v = make(&ctx);
    // p owns the packet; v points into the same object and is valid only as long as p lives.
    PacketRef p(AsPacket(v));
    v->SetPassword("plain-secret");
    ASSERT_TRUE(p->Write());
    EXPECT_EQ(ctx.encrypts, 1);
    EXPECT_EQ(p->GetBuffer().find("plain-secret"), std::string::npos);
    // The cipher text expected here is "ENC:terces-nialp". Finding it shows that the password was
    // sent encrypted and not merely left out.
    EXPECT_NE(p->GetBuffer().find(TestSecurityContext::Cipher("plain-secret")), std::string::npos);

    // A second context starts its counters at zero, so the one decrypt seen below comes from the
    // factory alone.
    TestSecurityContext reader;
    PacketRef got(CreatePacket(p->GetBuffer(), &reader));
    ASSERT_TRUE(got);
    EXPECT_EQ(reader.decrypts, 1);
    auto* gv = dynamic_cast<ValuePacket*>(got.get());
    ASSERT_NE(gv, nullptr);
    EXPECT_EQ(gv->GetValueType(), VT_PASSWORD);
    EXPECT_EQ(gv->GetPassword(), "plain-secret");
  }
}

TEST(KvdPassword, FailedEncryptSendsNothing) {
  for (auto& [name, make] : PasswordPackets()) {
    SCOPED_TRACE(name);
    TestSecurityContext ctx;
    ValuePacket* v = make(&ctx);
    PacketRef p(AsPacket(v));
    v->SetInt32(1);
    ASSERT_TRUE(p->Write());  // an earlier good write leaves bytes behind
    ASSERT_FALSE(p->GetBuffer().empty());
    v->SetPassword("plain-secret");
    ctx.failEncrypt = true;
    // The buffer must be emptied, not just left unwritten. Otherwise a caller that ignores the
    // false result would send the bytes of the earlier Int32 value.
    EXPECT_FALSE(p->Write());
    EXPECT_TRUE(p->GetBuffer().empty());
    EXPECT_EQ(v->GetPassword(), "plain-secret");  // the value itself is untouched
  }
}

TEST(KvdPassword, NoContextMeansNoPasswordOnEitherSide) {
  TestSecurityContext ctx;
  GetValueResponsePacket p(nullptr);
  p.SetPassword("plain-secret");
  EXPECT_FALSE(p.Write());
  EXPECT_TRUE(p.GetBuffer().empty());

  // The context is looked up when writing, so the packet that just failed succeeds once it has
  // one, without setting the password again.
  p.SetSecurityContext(&ctx);
  ASSERT_TRUE(p.Write());
  EXPECT_EQ(CreatePacket(p.GetBuffer(), nullptr), nullptr);
}

TEST(KvdPassword, FailedDecryptFailsTheRead) {
  for (auto& [name, make] : PasswordPackets()) {
    SCOPED_TRACE(name);
    TestSecurityContext ctx;
    ValuePacket* v = make(&ctx);
    PacketRef p(AsPacket(v));
    v->SetPassword("plain-secret");
    ASSERT_TRUE(p->Write());

    TestSecurityContext reader;
    reader.failDecrypt = true;
    // The result is null, so there is no count to release. One decrypt shows that the read got as
    // far as the password and failed there.
    EXPECT_EQ(CreatePacket(p->GetBuffer(), &reader), nullptr);
    EXPECT_EQ(reader.decrypts, 1);

    // Bytes that the peer's context cannot decrypt (not our cipher) fail too,
    // rather than handing the ciphertext on as the password.
    std::string forged = p->GetBuffer();
    const size_t at = forged.find("ENC:");
    ASSERT_NE(at, std::string::npos);
    // One byte is replaced by another, so every length still fits and the packet stays well
    // formed. Only the missing "ENC:" marker makes Decrypt refuse it.
    forged[at] = 'X';
    TestSecurityContext other;
    EXPECT_EQ(CreatePacket(forged, &other), nullptr);
  }
}

TEST(KvdPassword, OtherValueTypesNeverTouchTheContext) {
  TestSecurityContext ctx;
  // Both directions are set to fail, so a String that touched the context would break the write or
  // the read, and the counters, which only grow, would show the call.
  ctx.failEncrypt = ctx.failDecrypt = true;
  GetValueResponsePacket p(&ctx);
  p.SetString("visible");
  ASSERT_TRUE(p.Write());
  PacketRef got(CreatePacket(p.GetBuffer(), &ctx));
  ASSERT_TRUE(got);
  EXPECT_EQ(ctx.encrypts + ctx.decrypts, 0);
}

}  // namespace
}  // namespace kvdtest
