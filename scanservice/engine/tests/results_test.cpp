// The parts of the engine client that need no engine: the record stream, the
// folding of result bits, prohibited types, path translation, version resources
// and temporary files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "engine/antivirus.h"
#include "engine/engine_manager.h"
#include "engine/path_translation.h"
#include "engine/temp_files.h"
#include "engine/version_strings.h"
#include "engine/wire.h"
#include "testkit/testkit.h"
#include "win/versioninfo.h"
#include "registry/registry.h"

using namespace QVN;
using vexlor::RecordWriter;

namespace {

// ---------------------------------------------------------------------------
// The record stream, fed to a pooled client's decoder without an engine.

struct Stream {
  std::vector<uint8_t> bytes;
  Stream& Add(const RecordWriter& w) {
    // Whole frames are laid end to end with nothing between them, so Feed may cut the bytes at any
    // point, inside a frame too.
    auto f = w.Frame();
    bytes.insert(bytes.end(), f.begin(), f.end());
    return *this;
  }
  Stream& Status(uint32_t s) { return Add(RecordWriter(1, vexlor::kKindStatus).U32(s)); }
  Stream& Object(const std::u16string& p) {
    return Add(RecordWriter(1, vexlor::kKindObject).U32(1).WText(p).U64(0).U64(0).U32(0));
  }
  Stream& Result(uint32_t bits) { return Add(RecordWriter(1, vexlor::kKindResult).U32(1).U32(bits).U32(0)); }
  Stream& Virus(uint32_t type, const std::u16string& name) {
    return Add(RecordWriter(1, vexlor::kKindVirus).U32(1).U32(type).WText(name).U32(0));
  }
  Stream& Value(uint32_t index, uint32_t type, const std::vector<uint8_t>& v) {
    return Add(RecordWriter(1, vexlor::kKindValue).U32(index).U32(type).Bytes(v.data(), v.size()));
  }
};

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "200", 1);
    // Making a client already calls the engine, and here nothing answers; the short timeout has to
    // be in the environment before this.
    client_ = std::make_unique<CScanEngineManagerImpl>();
    // The failed first call ran on this same target, so it is cleared before a case feeds it.
    client_->scan().clear();
  }
  // Feeds the stream in pieces of the given size; the answer of the last feed.
  int32_t Feed(const Stream& s, size_t piece = 0) {
    vexlor::scan_callback_target_t& t = client_->scan();
    // A piece of 0 stands for the whole stream in one feed. An empty stream never enters the loop
    // and gives 0.
    if (piece == 0) piece = s.bytes.size();
    int32_t r = 0;
    // Any answer but 0 ends the feeding, so bytes after the end of the stream are not offered. The
    // last piece may be shorter: 10 bytes in pieces of 7 go as 7 and 3.
    for (size_t off = 0; off < s.bytes.size() && r == 0; off += piece)
      r = t.feed(s.bytes.data() + off, static_cast<uint32_t>(std::min(piece, s.bytes.size() - off)));
    return r;
  }
  testkit::TempRoot root_;
  std::unique_ptr<CScanEngineManagerImpl> client_;
};

TEST_F(FeedTest, OneStatusRecordWithStatus0LeavesTheStateEmpty) {
  // The 1 says that the stream is over, not that it failed; the status itself is read from
  // result().
  EXPECT_EQ(1, Feed(Stream().Status(0)));
  EXPECT_TRUE(client_->scan().has_status());
  EXPECT_EQ(0, client_->scan().result());
  EXPECT_EQ(0u, client_->result_bits());
  EXPECT_EQ(0, client_->virus_type());
  EXPECT_TRUE(client_->get_virus_info().empty());
  EXPECT_TRUE(client_->objects().empty());
}

TEST_F(FeedTest, VirusRecordsJoinTheirNamesAndTheLastTypeWins) {
  Feed(Stream().Virus(1, u"A").Virus(2, u"B").Result(0x1).Result(0x4).Status(0));
  EXPECT_EQ(u"A, B", client_->get_virus_info());
  EXPECT_EQ(2, client_->virus_type());
  // The bits of all result records are joined by OR: 0x1 and 0x4 give 0x5. The type is overwritten
  // instead, so the 2 of the second virus record stays.
  EXPECT_EQ(0x5u, client_->result_bits());
}

TEST_F(FeedTest, ObjectPathsAreListedWithTheirSeparatorAndEmptyOnesAddNothing) {
  Feed(Stream().Object(u"x").Object(u"").Object(u"y").Status(0));
  // An empty path adds not even a separator, otherwise this would read "x;;y;".
  EXPECT_EQ(u"x;y;", client_->objects());
}

TEST_F(FeedTest, AValueRecordThatDoesNotFitItsBindingStopsTheStreamWithoutAStatus) {
  uint32_t out = 0;
  // Binds index 0 as type 0, raw bytes: the value must have exactly the 4 bytes of the target.
  client_->scan().bind(0, 0, &out, 4);
  // Unbound index.
  EXPECT_EQ(1, Feed(Stream().Value(5, 0, {1, 2, 3, 4}).Status(0)));
  // The feed answers 1 for a good end and for a refused value alike; only has_status tells them
  // apart.
  EXPECT_FALSE(client_->scan().has_status());
  client_->scan().clear();
  client_->scan().bind(0, 0, &out, 4);
  // Wrong count for a raw binding.
  EXPECT_EQ(1, Feed(Stream().Value(0, 0, {1, 2, 3}).Status(0)));
  EXPECT_FALSE(client_->scan().has_status());
  // The three bytes were refused as a whole: nothing of them was written to the target.
  EXPECT_EQ(0u, out);
  client_->scan().clear();
  client_->scan().bind(0, 0, &out, 4);
  EXPECT_EQ(1, Feed(Stream().Value(0, 0, {1, 2, 0, 0}).Status(7)));
  // The bytes are copied in little-endian order: 1 + 2 * 0x100 = 0x201.
  EXPECT_EQ(0x201u, out);
  EXPECT_EQ(7, client_->scan().result());
}

TEST_F(FeedTest, BindingsOfEachType) {
  std::vector<uint8_t> bytes, appended;
  std::u16string wide;
  auto& t = client_->scan();
  // Type 1 replaces: the first value {9} is gone once {1, 2} arrives.
  t.bind(1, 1, &bytes, 0);
  // Type 2 takes UTF-16 units of two bytes. The five bytes sent make 'h' and 'i', and the odd
  // fifth byte is dropped.
  t.bind(2, 2, &wide, 0);
  // Type 3 appends, with the size as the limit of the total: 3 + 2 = 5 bytes fit into 6.
  t.bind(3, 3, &appended, 6);
  t.bind(4, 0, nullptr, 4);  // a null target accepts and ignores
  EXPECT_EQ(1, Feed(Stream()
                        .Value(1, 1, {9})
                        .Value(1, 1, {1, 2})
                        .Value(2, 2, {'h', 0, 'i', 0, 'x'})
                        .Value(3, 3, {1, 2, 3})
                        .Value(3, 3, {4, 5})
                        .Value(4, 0, {0, 0, 0, 0})
                        .Status(0)));
  EXPECT_EQ((std::vector<uint8_t>{1, 2}), bytes);
  EXPECT_EQ(u"hi", wide);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), appended);
  // Appending beyond the binding's limit fails.
  t.clear();
  appended.clear();
  // The same two values now need 5 bytes where 4 are allowed, so the second one ends the stream
  // before its status record is reached.
  t.bind(3, 3, &appended, 4);
  EXPECT_EQ(1, Feed(Stream().Value(3, 3, {1, 2, 3}).Value(3, 3, {4, 5}).Status(0)));
  EXPECT_FALSE(t.has_status());
}

TEST_F(FeedTest, AFrameCutAtAFetchBoundaryIsCompletedByTheNextFetch) {
  Stream s;
  s.Virus(1, u"Split.Across.Fetches").Object(u"inner.exe").Result(1).Status(0);
  // Pieces of 1 and 3 bytes cut even the four-byte numbers apart. 7 and 13 are no multiples of
  // four, so the cuts fall at shifting places in the frames.
  for (size_t piece : {1u, 3u, 7u, 13u}) {
    // Names and paths pile up in the client from record to record. Without this the second round
    // would find the virus name twice, joined by a comma.
    client_->ClearScanState();
    client_->scan().clear();
    // The decoder holds back the bytes of an unfinished frame between feeds, so each round must
    // start with none.
    client_->scan().reset_stream();
    EXPECT_EQ(1, Feed(s, piece)) << piece;
    EXPECT_EQ(u"Split.Across.Fetches", client_->get_virus_info()) << piece;
    EXPECT_EQ(u"inner.exe;", client_->objects());
    EXPECT_TRUE(client_->scan().has_status());
  }
}

TEST_F(FeedTest, AVersion0RecordStopsTheStreamAtOnce) {
  Stream s;
  s.Add(RecordWriter(0, vexlor::kKindResult).U32(1).U32(1).U32(0)).Result(0x4).Status(0);
  EXPECT_EQ(1, Feed(s));
  // Neither the bit of the version 0 record nor the 0x4 after it may be folded in: the stop comes
  // before the record is used.
  EXPECT_EQ(0u, client_->result_bits());
  EXPECT_FALSE(client_->scan().has_status());
}

TEST_F(FeedTest, UnknownKindsAreSkippedAndShortRecordsRaise) {
  Stream s;
  // Kinds the decoder has no use for are stepped over as whole frames, so the result record after
  // them is still found and read.
  s.Add(RecordWriter(1, 77).U32(1)).Add(RecordWriter(1, 8).U32(3)).Result(2).Status(0);
  EXPECT_EQ(1, Feed(s));
  EXPECT_EQ(2u, client_->result_bits());
  Stream bad;
  // The name announces a length of 1000 but the record ends right there. This raises, unlike a
  // frame cut by a feed, which waits for the rest.
  bad.Add(RecordWriter(1, vexlor::kKindVirus).U32(1).U32(1).U32(1000));  // a name longer than the record
  try {
    Feed(bad);
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("no enough data to unpack", e.what());
  }
  Stream tiny;
  // The frame announces 4 bytes and holds nothing but the number 1, too little for the fixed
  // fields that begin a record.
  tiny.bytes = {4, 0, 0, 0, 1, 0, 0, 0};
  // The feed before ended in an exception, so whatever it held is dropped before new bytes come
  // in.
  client_->scan().reset_stream();
  EXPECT_THROW(Feed(tiny), std::out_of_range);
}

TEST_F(FeedTest, AHugeFrameLengthEndsTheStream) {
  client_->scan().reset_stream();
  // The little-endian length is 0x7FFFFFFF, with three bytes after it. An answer of 0 would mean
  // waiting for some 2 GB, so the decoder has to give up at once with 1.
  std::vector<uint8_t> b = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  EXPECT_EQ(1, client_->scan().feed(b.data(), static_cast<uint32_t>(b.size())));
  EXPECT_FALSE(client_->scan().has_status());
}

TEST_F(FeedTest, QueryOptionsFollowTheCurrentScanFlags) {
  EXPECT_EQ(0, client_->scan().query_option(4));  // no scan in progress
}

// ---------------------------------------------------------------------------
// Folding the result bits.

TEST(ScanFlags, FoldIntoVerdictsAndMessages) {
  CAntiVirusManager m;
  // The rows also fix the precedence. 0xFFFFFFFF and 0xFFFFFFFE are compared as whole values,
  // otherwise the infected bit 0x1 in the first would decide. That bit outranks the errors:
  // 0x80000001 is Infected although 0x80000000 alone is a crash, and 0x41 loses the write error's
  // message. In 0x20100 the incomplete archive (0x20000) names the message, not the encrypted one
  // (0x100).
  struct Case {
    uint32_t bits;
    ScanResult verdict;
    const char16_t* message;
  } cases[] = {
      {0, Clean, u""},
      {0x1, Infected, u""},
      {0x41, CurableByDeletion, u""},
      {0x40, BadObject, u"Checking interrupted: file write error"},
      {0x20, BadObject, u"Checking interrupted: file read error"},
      {0x201, CurableByDeletion, u""},
      {0x5, Suspicious, u""},
      {0x9, Curable, u""},
      {0xFFFFFFFFu, BadObject, u"Impossible to check: fatal error"},
      {0xFFFFFFFEu, BadObject, u"Impossible to check: no engines loaded"},
      {0x80000000u, BadObject, u"Impossible to check: engine crashed"},
      {0x80000001u, Infected, u""},
      {0x4000000, BadObject, u"Checking interrupted: too big archive file"},
      {0x20000000, BadObject, u"Checking interrupted: too deep archive or message"},
      {0x20100, BadObject, u"Impossible to check: incomplete archive"},
      {0x100, BadObject, u"Impossible to check: encrypted archive"},
      {0x40000000, BadObject, u"Checking interrupted: time to check exceeded"},
      {0x10000000, BadObject, u"Impossible to check: engine is not ready"},
      {0x10000, BadObject, u"Impossible to check: not enough memory to check archive"},
  };
  for (const Case& c : cases) {
    std::u16string msg;
    EXPECT_EQ(c.verdict, m.FoldScanFlags(c.bits, msg)) << std::hex << c.bits;
    EXPECT_EQ(std::u16string(c.message), msg) << std::hex << c.bits;
  }
  // With the treat-as-bad flags off, the archive flaws they name are clean; a scan the
  // engine stopped at its nesting or size limit is an object that could not be checked
  // (never clean, and not a bad one), also when a flaw taken as clean comes with it.
  m.SetScanOptions(DefaultEngineScanParams(), true, true, true, false, false, false, false, false, false);
  struct Off {
    uint32_t bits;
    ScanResult verdict;
    bool unchecked;
  } off[] = {{0x4000000u, BadObject, true},  {0x20000000u, BadObject, true}, {0x100u, Clean, false},
             {0x20000u, Clean, false},       {0x40000u, Clean, false},       {0x2000000u, Clean, false},
             {0x20000100u, BadObject, true}, {0x04000100u, BadObject, true}, {0x04020000u, BadObject, true},
             {0x1u, Infected, false}};
  for (const Off& c : off) {
    std::u16string msg;
    // Starts as the opposite of the expected value, so the check fails if FoldScanFlags leaves the
    // flag unwritten.
    bool unchecked = !c.unchecked;
    EXPECT_EQ(c.verdict, m.FoldScanFlags(c.bits, msg, &unchecked)) << std::hex << c.bits;
    EXPECT_EQ(c.unchecked, unchecked) << std::hex << c.bits;
    // A message comes with the clean verdicts too, since the flaw is still reported; only the
    // infected row has none.
    EXPECT_EQ(c.bits == 0x1u, msg.empty()) << std::hex << c.bits;
  }
  {
    std::u16string msg;
    // Two flaws at once, 0x4000000 and 0x20000: the size limit gives the message, because the
    // other one is taken as clean here.
    m.FoldScanFlags(0x04020000u, msg);
    EXPECT_EQ(u"Checking interrupted: too big archive file", msg);
  }
  // The too-deep and too-big switches on: a bad object, the infected objects' action.
  m.SetScanOptions(DefaultEngineScanParams(), true, true, true, false, false, false, false, true, true);
  for (uint32_t bits : {0x4000000u, 0x20000000u}) {
    std::u16string msg;
    bool unchecked = true;
    // The verdict is the same as with the switches off, so callers can tell the two situations
    // apart only by the unchecked flag.
    EXPECT_EQ(BadObject, m.FoldScanFlags(bits, msg, &unchecked)) << std::hex << bits;
    EXPECT_FALSE(unchecked) << std::hex << bits;
  }
  // One switch alone is off. 0x20100 also carries the encrypted flaw 0x100, yet the result is
  // clean.
  m.SetScanOptions(DefaultEngineScanParams(), true, true, true, true, false, true, true, true, true);
  std::u16string msg;
  EXPECT_EQ(Clean, m.FoldScanFlags(0x20100, msg));  // the incomplete-archive rule decides
  EXPECT_EQ(u"Impossible to check: incomplete archive", msg);
}

TEST(ScanFlags, DescribeNamesEverySharedBit) {
  CAntiVirusManager m;
  EXPECT_EQ("SR_NOT_INFECTED", m.DescribeScanFlags(0));
  // The two special values are named as a whole; tested bit by bit, 0xFFFFFFFF would list every
  // name.
  EXPECT_EQ("SR_FATAL_ERROR", m.DescribeScanFlags(0xFFFFFFFFu));
  EXPECT_EQ("SR_NO_LOADED_ENGINES", m.DescribeScanFlags(0xFFFFFFFEu));
  // A name is listed as soon as it shares a bit with the value, so bit 0x1 brings both its own
  // name and that of the mask containing it.
  EXPECT_EQ("SR_KNOWN_VIRUS | SR_INFECTED_MASK", m.DescribeScanFlags(0x1));
  EXPECT_EQ("SR_KNOWN_VIRUS | SR_INFECTED_MASK | SR_FILE_IS_ARCHIVE", m.DescribeScanFlags(0x1001));
  EXPECT_EQ("SR_FILE_READ_ERR | SR_FILE_NOTFOUND", m.DescribeScanFlags(0x20));
  // The names come in a fixed order and not by bit value: the highest bit is named first here,
  // while 0x1000 above comes after 0x1.
  EXPECT_EQ("SR_ENGINE_CRASHED | SR_KNOWN_VIRUS | SR_INFECTED_MASK", m.DescribeScanFlags(0x80000001u));
}

TEST(ScanFlags, EngineVirusTypesMapToTheStatisticsKinds) {
  // Types 1 and 2 keep their number, 3 has no kind of its own and gives 0, and 4 to 9 move down by
  // one. Values outside 1 to 9, such as 0 and 10, give 0 as well.
  std::map<int, int> expect = {{1, 1}, {2, 2}, {3, 0}, {4, 3}, {5, 4}, {6, 5}, {7, 6}, {8, 7}, {9, 8}, {0, 0}, {10, 0}};
  for (auto& kv : expect) EXPECT_EQ(kv.second, CAntiVirusManager::MapVirusType(kv.first)) << kv.first;
  CVirusScanResult r;
  r->virus_type = 3;
  // Type 3 puts "Probably " before the name, so virus_type is set before the details are.
  r.SetDetails(u"X");
  EXPECT_EQ(u"Probably X", r.GetDetails());
  r->virus_type = 1;
  r.SetDetails(u"X");
  EXPECT_EQ(u"X", r.GetDetails());
}

TEST(ScanOptions, FlagsFollowTheSwitches) {
  CAntiVirusManager m;
  EngineScanParams p = DefaultEngineScanParams();
  // A bit the caller has set already must survive: 0x8 is found again in both results below.
  p.fields[8] = 0x8;
  p.actions[1] = 7;
  m.SetScanOptions(p, false, true, false, true, true, true, true, true, true);
  // The three switches that differ between the two calls show in the bits: 0x1 goes with the
  // second one, while 0x2 and 0x800 appear when the first and third are on. 0x10 is there both
  // times.
  EXPECT_EQ(0x8 | 0x10 | 0x1, m.impl().params().fields[8]);
  // The 7 given in the parameters is overwritten with 0.
  EXPECT_EQ(0, m.impl().params().actions[1]);
  m.SetScanOptions(p, true, false, true, true, true, true, true, true, true);
  EXPECT_EQ(0x8 | 0x10 | 0x2 | 0x800, m.impl().params().fields[8]);
  EXPECT_EQ(0x81F, DefaultEngineScanParams().fields[8]);
  m.SetProhibitedTypes(u"EXE;Com");
  // The list is stored in lower case, with its separators kept.
  EXPECT_EQ(u"exe;com", m.impl().prohibited_types());
}

TEST(ProhibitedTypes, AFailedCheckLeavesAnObjectThatCouldNotBeChecked) {
  struct Case {
    const char* name;
    ScanResult before;
    const char16_t* types;
    // Also true in the rows that are not looked at: if the object list were fetched there after
    // all, the exception would turn the verdict into BadObject.
    bool fails;
    ScanResult after;
    const char16_t* details;
  } cases[] = {
      {"a prohibited type", Clean, u"exe", false, Suspicious, u"The container holds files of prohibited types!"},
      {"none prohibited", Clean, u"com", false, Clean, u""},
      {"the list cannot be had", Clean, u"exe", true, BadObject, kProhibitedCheckFailed},
      {"cured, the list cannot be had", Curable, u"exe", true, BadObject, kProhibitedCheckFailed},
      {"infected: not looked at", Infected, u"exe", true, Infected, u""},
      {"no types: not looked at", Clean, u"", true, Clean, u""},
  };
  for (const Case& c : cases) {
    CAntiVirusManager m;
    m.SetProhibitedTypes(c.types);
    CVirusScanResult r;
    r->verdict = c.before;
    // The objects are passed as a function, so that they are fetched only when there are types to
    // test and the verdict calls for it.
    m.impl().CheckProhibitedTypes(
        [&]() -> std::u16string {
          if (c.fails) throw std::runtime_error(" CScanEngineManager::GetObjects has no RPC Client!");
          return u"readme.txt;setup.exe;";
        },
        r);
    EXPECT_EQ(c.after, r->verdict) << c.name;
    EXPECT_EQ(std::u16string(c.details), r.GetDetails()) << c.name;
    // The reason goes with a failed check only, for the caller's error trace.
    const bool failed = c.after == BadObject;
    // The exception's text must reach the error field, where a caller can trace it, while the
    // details hold only the general message.
    EXPECT_EQ(failed, r->error.find(u"has no RPC Client!") != std::u16string::npos) << c.name;
    EXPECT_EQ(failed, !r->error.empty()) << c.name;
  }
}

TEST(ProhibitedTypes, ExtensionsBeforeEachSeparator) {
  // An extension is tested at each separator and must equal a whole entry of the list: "ex" is no
  // match for "exe". Of "archive.tar.gz" only the part after the last dot counts.
  struct Case {
    const char16_t* objects;
    const char16_t* types;
    bool hit;
  } cases[] = {
      {u"readme.txt;setup.exe;", u"exe;com", true},
      {u"readme.txt;", u"exe;com", false},
      {u"a.b;", u"b", false},             // a one-letter extension is never tested
      {u"x.exe;noext;", u"exe", true},
      {u"x.zip;noext;", u"zip;noext", true},  // the earlier name's extension still counts
      {u"x.zip;noext;", u"noext", false},     // "zip;noext" matches no entry
      {u"archive.tar.gz;", u"gz", true},
      {u"file.exe", u"exe", false},           // no separator after it
      {u"", u"exe", false},
      {u"a.exe;", u"", false},
      {u"a.ex;", u"exe", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.hit, ContainsProhibitedType(c.objects, c.types));
}

// ---------------------------------------------------------------------------
// Path translation.

TEST(PathTranslation, OnThisHostPathsAreLexicalAndTheEngineFormIsTheRealPath) {
  testkit::TempRoot root;
  // On this host a doubled slash at the start has no meaning of its own and becomes one. "." is
  // dropped, "b/.." cancels out and the closing slash goes.
  EXPECT_EQ(u"/a/c", vexlor::NormalizePath(u"//a/./b/../c/"));
  // ".." at the root stays at the root instead of failing.
  EXPECT_EQ(u"/", vexlor::NormalizePath(u"/../.."));
  EXPECT_EQ(u"/x", vexlor::NormalizePath(u"/../x"));
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  std::string c = cwd;
  // A relative path is put behind the working folder. Copying char by char into the wide string is
  // right for ASCII paths.
  EXPECT_EQ(std::u16string(c.begin(), c.end()) + u"/f", vexlor::NormalizePath(u"f"));
  std::string dir = root.path() + "/real";
  ::mkdir(dir.c_str(), 0755);
  testkit::WriteFile(dir + "/f", "x");
  std::string link = root.path() + "/link";
  ASSERT_EQ(0, ::symlink(dir.c_str(), link.c_str()));
  vexlor::nt_symlink_t t;
  char real[4096];
  // The expected value goes through realpath too, because the temporary root may itself lie behind
  // a link.
  ASSERT_TRUE(::realpath((dir + "/f").c_str(), real));
  std::string r = real;
  std::string l = link + "/f";
  EXPECT_EQ(std::u16string(r.begin(), r.end()), t.to_nt_path(std::u16string(l.begin(), l.end())));
  // A path that cannot be resolved comes back as it was given.
  EXPECT_EQ(u"/no/such/file", t.to_nt_path(u"/no/such/file"));
  EXPECT_TRUE(vexlor::IsDevicePath(u"\\DEVICE\\HarddiskVolume1\\x"));
  EXPECT_TRUE(vexlor::IsDevicePath(u"\\device\\x"));
  // The prefix is compared without regard to case, but the separator must follow it directly:
  // "\\devices" is another name.
  EXPECT_FALSE(vexlor::IsDevicePath(u"\\devices\\x"));
}

// A view of a Windows host: drives, a current folder, short names and links.
class FakeWindows : public vexlor::PathPlatform {
 public:
  // Switches the path functions to the rules for drives, backslashes and shares.
  bool WindowsForm() const override { return true; }
  bool FullPathOfDriveRelative(char16_t drive, std::u16string* out) override {
    // D is the one drive with a current folder. Its answer ends in a "1" that the caller replaces
    // with the name: D:name becomes D:\work\name.
    if (drive != u'D' && drive != u'd') return false;
    *out = u"D:\\work\\1";
    return true;
  }
  bool CurrentDirectory(std::u16string* out) override {
    *out = u"C:\\cur";
    return true;
  }
  bool LongPathName(const std::u16string& p, std::u16string* out) override {
    // Answers only this exact spelling, so the short-name case passes only if the lookup is made
    // with the "\\.\" prefix.
    if (p != u"\\\\.\\C:\\PROGRA~1\\x") return false;
    *out = u"\\\\.\\C:\\Program Files\\x";
    return true;
  }
  bool QuerySymbolicLink(const std::u16string& name, std::u16string* target) override {
    auto it = links.find(name);
    // Failure means that the name is no link, which ends a chain of lookups.
    if (it == links.end()) return false;
    *target = it->second;
    return true;
  }
  // Nothing can be resolved through the host's own file system, so the results rest on the link
  // table alone.
  bool RealPath(const std::u16string&, std::u16string*) override { return false; }
  std::map<std::u16string, std::u16string> links = {
      {u"\\??\\C:", u"\\Device\\HarddiskVolume2"},
      {u"\\??\\S:", u"\\??\\C:\\subst\\folder"},
      {u"\\??\\L:", u"\\GLOBAL??\\L:"},
      {u"\\GLOBAL??\\L:", u"\\Device\\Volume7"},
  };
};

class WindowsPaths : public ::testing::Test {
 protected:
  void SetUp() override { vexlor::SetPathPlatform(&fake_); }
  // The platform is held as a pointer that outlives the case, so it has to be taken back before
  // fake_ is destroyed.
  void TearDown() override { vexlor::SetPathPlatform(nullptr); }
  FakeWindows fake_;
};

TEST_F(WindowsPaths, NormalisationTable) {
  // Two rows are easily misjudged: a path starting with "\\?\" is taken literally, its ".."
  // included, and "\rooted" is put under the current folder, not at the root of the drive.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:/dir//sub///file/", u"C:\\dir\\sub\\file"},
      {u"C:\\..\\name", u"C:\\name"},
      {u"\\\\server\\share\\dir\\..\\f", u"\\\\server\\share\\f"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
      {u"C:\\\\", u"C:\\"},
      {u"C:", u"C:\\"},
      {u"rel\\f", u"C:\\cur\\rel\\f"},
      {u"\\rooted", u"C:\\cur\\rooted"},
      {u"D:name", u"D:\\work\\name"},
      {u"\\\\", u"\\\\"},
      {u"\\\\server", u"\\\\server"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::u16string(c.out), vexlor::NormalizePath(c.in));
}

TEST_F(WindowsPaths, NtFormsTable) {
  vexlor::nt_symlink_t t;
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:\\dir\\f", u"\\Device\\HarddiskVolume2\\dir\\f"},
      {u"\\\\server\\share\\f", u"\\Device\\Mup\\server\\share\\f"},
      {u"\\\\?\\C:\\x", u"\\\\?\\C:\\x"},
      {u"S:\\f", u"\\Device\\HarddiskVolume2\\subst\\folder\\f"},  // a substituted drive
      {u"L:\\f", u"\\Device\\Volume7\\f"},                          // a chain of links
      {u"Q:\\f", u"\\??\\Q:\\f"},                                   // no such drive
      {u"C:\\PROGRA~1\\x", u"\\Device\\HarddiskVolume2\\Program Files\\x"},
      {u"relative", u"\\??\\relative"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::u16string(c.out), t.to_nt_path(c.in));
}

TEST_F(WindowsPaths, MoreThan32LinksFailTheResolutionAndSubstitutionsCountToo) {
  // A loop of links, and a drive substituted for a folder on itself.
  fake_.links[u"\\??\\X:"] = u"\\A";
  fake_.links[u"\\A"] = u"\\B";
  // Closes the circle: X: leads to \A, then \B, then \A again, and only the limit on the number of
  // links ends it.
  fake_.links[u"\\B"] = u"\\A";
  // Each round gives Y: once more with a longer rest, so the name never repeats exactly; counting
  // rounds stops it where a check for repeated names would not.
  fake_.links[u"\\??\\Y:"] = u"\\??\\Y:\\deeper";
  vexlor::nt_symlink_t t;
  EXPECT_EQ(u"\\??\\X:\\f", t.to_nt_path(u"X:\\f"));
  // After a failed resolution the path is the one first asked for: none of the "\deeper" parts
  // gathered on the way remain.
  EXPECT_EQ(u"\\??\\Y:\\f", t.to_nt_path(u"Y:\\f"));
}

// ---------------------------------------------------------------------------
// Version resources, in an ELF section added with objcopy.

std::string Fixture(const testkit::TempRoot& root, const std::string& name, const vxl::VersionResource* r) {
  std::string elf = root.path() + "/" + name;
  EXPECT_TRUE(testkit::CopyFile("/bin/true", elf, 0755));
  // With a null resource the copy stays without the section, for the cases that need a program
  // with no version.
  if (r) {
    auto block = vxl::BuildVersionResource(*r);
    std::string blob = root.path() + "/" + name + ".res";
    testkit::WriteFile(blob, std::string(block.begin(), block.end()));
    // The single quotes keep a path with a space, such as "engine program", one argument for the
    // shell.
    std::string cmd = "objcopy --add-section '.vxlversion=" + blob + "' '" + elf + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
  }
  return elf;
}

TEST(VersionStrings, NarrowValuesAreCleanedAndWideOnesKept) {
  testkit::TempRoot root;
  vxl::VersionResource r;
  r.strings = {{u"ProductVersion", u"10, 1, 2  "}, {u"CompanyName", u"Vexlor Ltd"}, {u"FileVersion", u"6,0"}};
  std::string elf = Fixture(root, "prog", &r);
  FileVersionStrings n;
  n.Load(elf);
  // The narrow form turns commas into points and drops spaces: "10, 1, 2  " becomes "10.1.2".
  EXPECT_EQ("10.1.2", n.GetValue(kProductVersion));
  EXPECT_EQ("VexlorLtd", n.GetValue(kCompanyName));
  EXPECT_EQ("", n.GetValue(kSpecialBuild));  // missing names get index 11 too
  // An index outside the known names gives an empty value, not an error.
  EXPECT_EQ("", n.GetValue(12));
  FileVersionStringsW w;
  w.Load(std::u16string(root.path().begin(), root.path().end()), u"prog");
  EXPECT_EQ(u"10, 1, 2  ", w.GetValue(kProductVersion));
  EXPECT_EQ(u"6,0", w.GetValue(kFileVersion));
}

TEST(VersionStrings, NoSectionOrNoTranslationGivesAnEmptyMap) {
  testkit::TempRoot root;
  FileVersionStrings none;
  none.Load(Fixture(root, "plain", nullptr));
  EXPECT_EQ("", none.GetValue(kProductVersion));
  vxl::VersionResource r;
  // The strings are there, but they are looked up by way of the translation entry, so without it
  // none of them is found.
  r.translation = false;
  r.strings = {{u"ProductVersion", u"1.2"}};
  FileVersionStrings untranslated;
  untranslated.Load(Fixture(root, "untranslated", &r));
  EXPECT_EQ("", untranslated.GetValue(kProductVersion));
  FileVersionStrings missing;
  missing.Load(root.path() + "/does-not-exist");
  EXPECT_EQ("", missing.GetValue(kProductVersion));
  DWORD h = 0;
  // A size of 0 is how the function reports that a file has no version resource.
  EXPECT_EQ(0u, GetFileVersionInfoSizeA((root.path() + "/plain").c_str(), &h));
}

TEST(VersionStrings, TheEngineVersionIsReadFromTheProgramOfTheImagePath) {
  testkit::TempRoot root;
  vxl::VersionResource r;
  r.strings = {{u"ProductVersion", u"7, 0, 1"}};
  // The space in the program's name matters: the path can be cut out of ImagePath only by its
  // quotes.
  std::string elf = Fixture(root, "engine program", &r);
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\VexlorEngine";
  CScanEngineManagerImpl client;
  // Starts at 9 so that the 0 below proves the version is written even when the check fails.
  uint32_t v = 9;
  EXPECT_FALSE(client.CheckEngineVersion(1, &v));  // no key: version 0
  EXPECT_EQ(0u, v);
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"ImagePath",
                                   u"\"" + std::u16string(elf.begin(), elf.end()) + u"\" -d --signatures \"/a b\"", 0,
                                   REG_EXPAND_SZ));
  EXPECT_TRUE(client.CheckEngineVersion(701, &v));
  // "7, 0, 1" becomes the number 701. The check is for a minimum, so asking for 701 passes and 702
  // does not.
  EXPECT_EQ(701u, v);
  EXPECT_FALSE(client.CheckEngineVersion(702, &v));
  // The value exists now but as a number, which must count like a missing one: version 0.
  ASSERT_EQ(0, vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"ImagePath", 5));
  EXPECT_FALSE(client.CheckEngineVersion(1, &v));  // not a string
  EXPECT_EQ(0u, v);
}

TEST(VersionStrings, TheEngineStandInCarriesItsProductVersion) {
  FileVersionStrings v;
  v.Load(testkit::BuildFile("vexlor-engine"));
  // The value is compared as text, so the leading zero of "040" is kept.
  EXPECT_EQ("6.0.302.040", v.GetValue(kProductVersion));
}

// ---------------------------------------------------------------------------
// Temporary scan files.

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tmp_ = std::getenv("TMP") ? std::getenv("TMP") : "";
    // An unset variable and an empty one give the same saved text; the flag tells TearDown whether
    // to set the old value or to remove the variable.
    had_tmp_ = std::getenv("TMP") != nullptr;
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    had_tmpdir_ = std::getenv("TMPDIR") != nullptr;
    ::unsetenv("TMP");
    ::unsetenv("TMPDIR");
  }
  void TearDown() override {
    if (had_tmp_) ::setenv("TMP", old_tmp_.c_str(), 1);
    else ::unsetenv("TMP");
    if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  testkit::TempRoot root_;
  std::string old_tmp_, old_tmpdir_;
  bool had_tmp_ = false, had_tmpdir_ = false;
};

// Widens byte by byte, which is right only for ASCII, as the paths in these cases are.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(TempFiles, TheFolderRule) {
  std::string t = root_.path() + "/t";
  ::mkdir(t.c_str(), 0755);
  ::setenv("TMP", (t + "/").c_str(), 1);
  // TMP was given with a closing slash; the folder comes back without it, so names can be joined
  // with exactly one.
  EXPECT_EQ(W(t), vexlor::GetTempScanFolder().wide());
  auto name = vexlor::MakeTempScanFileName(vexlor::GetTempScanFolder());
  std::string n = name.narrow();
  ASSERT_EQ(0u, n.find(t + "/ToScan"));
  EXPECT_NE(std::string::npos, std::string("0123456789").find(n.back()));
  struct stat st {};
  // The file exists as soon as the name is handed out, which keeps the name from being given to
  // anyone else.
  ASSERT_EQ(0, ::lstat(n.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  // TMP naming no folder: TMPDIR, then the root's own.
  ::setenv("TMP", (root_.path() + "/missing").c_str(), 1);
  std::string d = root_.path() + "/d";
  ::mkdir(d.c_str(), 0755);
  ::setenv("TMPDIR", d.c_str(), 1);
  EXPECT_EQ(W(d), vexlor::GetTempScanFolder().wide());
  ::unsetenv("TMPDIR");
  // With neither variable usable, the last choice is the tmp folder under the root.
  EXPECT_EQ(W(root_.path() + "/tmp"), vexlor::GetTempScanFolder().wide());
  // A valid TMP wins over the caller's folder.
  ::setenv("TMP", t.c_str(), 1);
  auto in = vexlor::MakeTempScanFileName(vexlor::DualText(W(d)));
  EXPECT_EQ(0u, in.narrow().find(t + "/ToScan"));
  ::unsetenv("TMP");
  auto caller = vexlor::MakeTempScanFileName(vexlor::DualText(W(d)));
  // The caller's folder is taken only now that TMP is unset.
  EXPECT_EQ(0u, caller.narrow().find(d + "/ToScan"));
}

// What a scanning service killed mid-scan left: its scan files go at the next start; a file
// another process still holds open, one made since the start, other names (the FTP filter's
// "ToScanXXXXXX"), folders and links stay.
TEST_F(TempFiles, LeftoversOfAnEarlierServiceAreRemoved) {
  const std::string t = root_.path() + "/left";
  ::mkdir(t.c_str(), 0755);
  const time_t start = std::time(nullptr);
  auto make = [&](const std::string& name, time_t when) {
    const std::string path = t + "/" + name;
    testkit::WriteFile(path, "scan data");
    // Sets access and modification time alike, in whole seconds, so a file's age against start
    // does not depend on how fast the case runs.
    const struct timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(path.c_str(), times);
    return path;
  };
  const std::string old1 = make("ToScan1", start - 60), old2 = make("ToScan4711", start - 5);
  // Each of these fails a single condition: held is old enough but open during the call, and
  // recent has a fitting name but is one second newer than start.
  const std::string held = make("ToScan12", start - 60), recent = make("ToScan13", start + 1);
  const std::string ftp = make("ToScanAb12xY", start - 60), other = make("kept.txt", start - 60);
  ::mkdir((t + "/ToScan99").c_str(), 0755);
  ASSERT_EQ(0, ::symlink(other.c_str(), (t + "/ToScan98").c_str()));
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Only old1 and old2 meet every condition: "ToScan" followed by digits alone, a regular file,
  // older than start and not open.
  EXPECT_EQ(2u, vexlor::RemoveScanLeftovers(t, start));
  ::close(fd);
  struct stat st {};
  EXPECT_NE(0, ::lstat(old1.c_str(), &st));
  EXPECT_NE(0, ::lstat(old2.c_str(), &st));
  // lstat looks at the link itself, so ToScan98 is checked as a link and not through the file it
  // names.
  for (const std::string& kept : {held, recent, ftp, other, t + "/ToScan99", t + "/ToScan98"})
    EXPECT_EQ(0, ::lstat(kept.c_str(), &st)) << kept;
  // A folder that does not exist means nothing to remove, not an error.
  EXPECT_EQ(0u, vexlor::RemoveScanLeftovers(root_.path() + "/missing", start));
}

TEST_F(TempFiles, NamesDifferAndALaidLinkIsNeverTaken) {
  ::setenv("TMP", root_.path().c_str(), 1);
  auto a = vexlor::MakeTempScanFileName(vexlor::GetTempScanFolder());
  auto b = vexlor::MakeTempScanFileName(vexlor::GetTempScanFolder());
  EXPECT_NE(a.narrow(), b.narrow());
  // The next numbers are laid as links: they are passed over.
  std::string base = b.narrow();
  // The position after the last character that is no digit, where the running number of the name
  // begins.
  size_t digits = base.find_last_not_of("0123456789") + 1;
  unsigned long next = std::stoul(base.substr(digits));
  // Lays the three numbers after that of b, so the next name has to step over all of them.
  for (unsigned long k = next + 1; k < next + 4; ++k)
    ASSERT_EQ(0, ::symlink("/etc/passwd", (base.substr(0, digits) + std::to_string(k)).c_str()));
  auto c = vexlor::MakeTempScanFileName(vexlor::GetTempScanFolder());
  struct stat st {};
  // lstat does not follow links; had one of the laid links been taken, the type would show it.
  ASSERT_EQ(0, ::lstat(c.narrow().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Writing never follows a link either.
  std::string link = root_.path() + "/link";
  ASSERT_EQ(0, ::symlink((root_.path() + "/target").c_str(), link.c_str()));
  EXPECT_FALSE(vexlor::WriteWholeFile(W(link), {1, 2}));
  // The refusal alone is not enough: the link's target must not have been created either.
  EXPECT_NE(0, ::access((root_.path() + "/target").c_str(), F_OK));
}

TEST_F(TempFiles, WholeFilesWrittenReadAndRemoved) {
  std::u16string p = W(root_.path() + "/f");
  ASSERT_TRUE(vexlor::WriteWholeFile(p, {1, 2, 3}));
  // The shorter content replaces the longer one entirely; without truncation the read below would
  // give {9, 2, 3}.
  ASSERT_TRUE(vexlor::WriteWholeFile(p, {9}));
  std::vector<uint8_t> back;
  ASSERT_TRUE(vexlor::ReadWholeFile(p, &back));
  EXPECT_EQ((std::vector<uint8_t>{9}), back);
  ASSERT_TRUE(vexlor::WriteWholeFile(p, {}));
  ASSERT_TRUE(vexlor::ReadWholeFile(p, &back));
  // An empty file reads as a success and must also empty the buffer, which still held the 9.
  EXPECT_TRUE(back.empty());
  ASSERT_TRUE(vexlor::WriteWholeFileWide(p, {u'a', u'b', u'c'}));
  EXPECT_EQ("abc", testkit::ReadFile(root_.path() + "/f"));
  ASSERT_TRUE(vexlor::WriteWholeFileWide(p, {u'\u00e9', u'\u4e2d'}));
  // U+00E9 has a place in the code page as byte 0xE9; U+4E2D has none and becomes a question mark.
  EXPECT_EQ("\xe9?", testkit::ReadFile(root_.path() + "/f"));  // the system code page
  EXPECT_TRUE(vexlor::RemoveScanFile(p));
  // Removing a file that is already gone answers false and does not raise, unlike the folder
  // below.
  EXPECT_FALSE(vexlor::RemoveScanFile(p));
  EXPECT_FALSE(vexlor::ReadWholeFile(p, &back));
  // Writing creates the file but not the folders that lead to it.
  EXPECT_FALSE(vexlor::WriteWholeFile(W(root_.path() + "/no/such/folder/f"), {1}));
  // A folder that cannot be removed as a file raises.
  std::string dir = root_.path() + "/adir";
  ::mkdir(dir.c_str(), 0755);
  EXPECT_THROW(vexlor::RemoveScanFile(W(dir)), std::system_error);
}

TEST(DualText, EachFormIsMadeFromTheOther) {
  vexlor::DualText w(std::u16string(u"a\u00e9\u4e2d"));
  EXPECT_EQ("a\xe9?", w.narrow());
  vexlor::DualText copy = w;
  // The narrow form made above has lost the third character. The copy still has it, so the wide
  // form given at the start is kept and not rebuilt from the narrow one.
  EXPECT_EQ(u"a\u00e9\u4e2d", copy.wide());
  vexlor::DualText n(std::string("x\xe9"));
  EXPECT_EQ(u"x\u00e9", n.wide());
}

}  // namespace
