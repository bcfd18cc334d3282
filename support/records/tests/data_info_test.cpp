/*
 * Checks the records' byte form and their behaviour in memory. Saving is compared with fixed hex
 * dumps, so a change of layout shows up even if saving and loading still agree with each other.
 * SaveBytes and LoadBytes carry the bytes through a BSTR, as the record functions do, and Hex and
 * Unhex translate between bytes and readable dumps. The load tests feed hand-written archives to
 * records that already hold values, to see what is replaced and what survives a failure.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/data_info.h"

namespace {

using namespace VXLCORE;

// Iterating as unsigned char keeps c >> 4 within 0..15; a negative char would index outside the
// digits.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Skips spaces and commas, so dumps can be grouped by field. Tests pass such dumps through
// Hex(Unhex(...)) to get the single-space form that Hex produces.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ' || hex[i] == ',') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

template <typename R>
std::string SaveBytes(const R& r) {
  BSTR b = SaveDataInfoToBSTR(r);
  std::string bytes = vxl::com::BstrBytes(b);
  SysFreeString(b);
  return bytes;
}

// Frees the BSTR on both paths and rethrows, so that EXPECT_THROW still sees the original
// exception type.
template <typename R>
void LoadBytes(const std::string& bytes, R& r) {
  BSTR b = vxl::com::BstrFromBytes(bytes);
  try {
    LoadDataInfoFromBSTR(b, r);
  } catch (...) {
    SysFreeString(b);
    throw;
  }
  SysFreeString(b);
}

// Sets properties 0 to 4 of the seven, which gives the presence word 0x1F.
ScanDataInfo SampleScan() {
  ScanDataInfo r;
  r.SetValue<sdpDataType>(dtvUrl);
  r.SetValue<sdpDataSource>(u"s");
  r.SetValue<sdpDataDestination>(u"c");
  r.SetValue<sdpTransProtocolName>(u"HTTP");
  r.SetValue<sdpDataScanningType>(dstUrlCheck);
  return r;
}

TEST(DataInfoArchive, GoldenBytes) {
  const std::string scan53 =
      "00, 00 00 00 00, 1F 00 00 00, 00 00 00 00, 01 00 00 00 00 00 00 00 73 00, "
      "01 00 00 00 00 00 00 00 63 00, 04 00 00 00 00 00 00 00 48 00 54 00 54 00 50 00, "
      "01 00 00 00";
  std::string got = SaveBytes(SampleScan());
  // 9 header bytes (flag 1, version 4, presence 4), two 4-byte enums, two one-letter strings of 8
  // + 2 bytes and "HTTP" at 8 + 8 add up to 53.
  EXPECT_EQ(got.size(), 53u);
  EXPECT_EQ(Hex(got), Hex(Unhex(scan53)));

  EXPECT_EQ(Hex(SaveBytes(ScanDataInfo())), "00 00 00 00 00 00 00 00 00");

  DetailDataInfo d;
  // File size is property 2 and the attachment flag property 4, so the presence word is 0x04 +
  // 0x10 = 0x14. The values follow in index order, whatever the order of the SetValue calls.
  d.SetValue<ddpFileSize>(5);
  d.SetValue<ddpHasAttachment>(true);
  EXPECT_EQ(Hex(SaveBytes(d)), Hex(Unhex("00, 00 00 00 00, 14 00 00 00, 05 00 00 00 00 00 00 00, 01")));

  ProceedResultInfo p;
  p.SetValue<prpVirusResult>(static_cast<QVN::ScanResult>(3));
  // Enums travel as 32-bit two's complement, so -1 is written as FF FF FF FF.
  p.SetValue<prpVirusAction>(static_cast<QVN::ScanAction>(-1));
  EXPECT_EQ(Hex(SaveBytes(p)),
            Hex(Unhex("00 00 00 00 00 C0 00 00 00 03 00 00 00 FF FF FF FF")));

  UpdatedDataInfo u;
  // An empty string is still present: its bit is set and a zero count of eight bytes is written.
  u.SetValue<udpSpamScore>(u"");
  EXPECT_EQ(Hex(SaveBytes(u)), Hex(Unhex("00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00 00")));
}

TEST(DataInfoArchive, RoundTripsThroughByteBstr) {
  ScanDataInfo s = SampleScan();
  s.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(0x10F));  // foreign bits travel
  // Units are stored as they are, so a surrogate pair comes back as the same two units.
  s.SetValue<sdpDataSource>(std::u16string{char16_t(0xD83D), char16_t(0xDE00), u';', u'x'});
  ScanDataInfo s2;
  LoadBytes(SaveBytes(s), s2);
  EXPECT_TRUE(s2 == s);
  EXPECT_EQ(s2.GetValue<sdpDataScanningType>(), 0x10F);

  DetailDataInfo d;
  d.SetValue<ddpNumberOfRecipients>(0xFFFFFFFFu);
  d.SetValue<ddpFileName>(u"f\u00e9.txt");
  d.SetValue<ddpFileSize>(0x0123456789ABCDEFull);
  d.SetValue<ddpMessageSubject>(u"subject");
  d.SetValue<ddpHasAttachment>(false);
  d.SetValue<ddpUrl>(u"http://example.test/");
  d.SetValue<ddpUrlIsUnicode>(true);
  DetailDataInfo d2;
  LoadBytes(SaveBytes(d), d2);
  EXPECT_TRUE(d2 == d);

  UpdatedDataInfo u;
  u.SetValue<udpViruses>(u"EICAR");
  u.SetValue<udpSpamVersion>(u"1.0");
  UpdatedDataInfo u2;
  LoadBytes(SaveBytes(u), u2);
  EXPECT_TRUE(u2 == u);
  EXPECT_FALSE(u2.IsPresent<udpFileName>());

  // An odd byte length survives the BSTR: the payload is bytes, not text.
  std::string bytes = SaveBytes(d);
  // The 9-byte header and the two one-byte flags are the only odd-sized parts, which makes the
  // total odd.
  ASSERT_EQ(bytes.size() % 2, 1u);
  BSTR b = SaveDataInfoToBSTR(d);
  EXPECT_EQ(SysStringByteLen(b), bytes.size());
  SysFreeString(b);
}

TEST(DataInfoRecord, AbsentPropertiesAndCopies) {
  ScanDataInfo r;
  EXPECT_FALSE(r.IsPresent<sdpDataSource>());
  // Caught by hand because the message text is checked too, not just the type.
  try {
    r.GetValue<sdpDataSource>();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Data information property was not found.");
  }
  r.SetValue<sdpDataSource>(u"a");
  r.SetValue<sdpDataSource>(u"b");
  EXPECT_EQ(r.GetValue<sdpDataSource>(), u"b");
  r.RemoveValue<sdpDataSource>();
  EXPECT_THROW(r.GetValuePtr<sdpDataSource>(), std::runtime_error);

  // Copy assignment: an absent source property empties the target's.
  ScanDataInfo src = SampleScan();
  src.RemoveValue<sdpDataDestination>();
  ScanDataInfo dst = SampleScan();
  dst = src;
  EXPECT_FALSE(dst.IsPresent<sdpDataDestination>());
  EXPECT_EQ(dst.GetValue<sdpTransProtocolName>(), u"HTTP");
  ScanDataInfo copy(src);
  EXPECT_TRUE(copy == src);
  // Writes through the reference into the copy's own slot; the source must not change with it.
  copy.GetValue<sdpDataSource>() = u"changed";
  EXPECT_EQ(src.GetValue<sdpDataSource>(), u"s");
}

TEST(DataInfoLoad, ReusedRecordLoadedAsAbsentThrows) {
  ScanDataInfo r = SampleScan();
  // Presence 1 and value 2 describe a record with only the data type. The four other sample values
  // must go, since loading replaces the record instead of merging into it.
  LoadBytes(Unhex("00 00 00 00 00 01 00 00 00 02 00 00 00"), r);
  EXPECT_EQ(r.GetValue<sdpDataType>(), dtvMessage);
  EXPECT_THROW(r.GetValue<sdpDataSource>(), std::runtime_error);
  EXPECT_EQ(r.GetPresence(), 1u);
}

TEST(DataInfoLoad, PresenceBitsBeyondTheRecordAreIgnored) {
  // Bits 7..31 set on a seven-property record: only bit 0 has a value.
  ScanDataInfo r;
  // The version is 7 and the presence word 0xFFFFFF81; masked with 0x7F it leaves 1. Without the
  // mask, saving again would write presence bits that have no values behind them.
  LoadBytes(Unhex("00 07 00 00 00 81 FF FF FF 01 00 00 00"), r);
  EXPECT_EQ(r.GetPresence(), 1u);
  EXPECT_EQ(r.GetValue<sdpDataType>(), dtvFile);
  // The version field is read and not checked.
  EXPECT_EQ(Hex(SaveBytes(r)), "00 00 00 00 00 01 00 00 00 01 00 00 00");
}

// A count of 5 units with two bytes left fails because 5 > 2 / 2. In the odd tail one byte is left
// for one unit, and 1 > 1 / 2 = 0 fails as well.
TEST(DataInfoLoad, MalformedArchivesFailCleanly) {
  const std::string good = SaveBytes(SampleScan());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"tracking only", Unhex("00")},
      {"short version", Unhex("00 00 00")},
      {"no presence", Unhex("00 00 00 00 00")},
      {"short presence", Unhex("00 00 00 00 00 1F 00")},
      {"value missing", Unhex("00 00 00 00 00 01 00 00 00")},
      {"short value", Unhex("00 00 00 00 00 01 00 00 00 01 00")},
      {"string length past the end", Unhex("00 00 00 00 00 02 00 00 00 05 00 00 00 00 00 00 00 41 00")},
      {"huge string length", Unhex("00 00 00 00 00 02 00 00 00 FF FF FF FF FF FF FF FF 41 00")},
      {"string length 2^62", Unhex("00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 40")},
      {"odd string tail", Unhex("00 00 00 00 00 02 00 00 00 01 00 00 00 00 00 00 00 41")},
  };
  for (const auto& c : cases) {
    ScanDataInfo r = SampleScan();
    EXPECT_THROW(LoadBytes(c.bytes, r), archive_error) << c.name;
    EXPECT_TRUE(r == SampleScan()) << c.name;  // untouched by a failed load
  }
  // Every byte of the sample is needed, so each shorter prefix, from 0 to 52 bytes, has to throw.
  for (size_t n = 0; n < good.size(); ++n) {
    ScanDataInfo r;
    EXPECT_THROW(LoadBytes(good.substr(0, n), r), archive_error) << n;
  }
  // A flag byte other than 0 or 1 is not a flag.
  DetailDataInfo d;
  EXPECT_THROW(LoadBytes(Unhex("00 00 00 00 00 10 00 00 00 02"), d), archive_error);
  // A null BSTR holds no bytes.
  ScanDataInfo r;
  // SysStringByteLen gives 0 for null, so the first one-byte read already throws and the pointer
  // is not dereferenced.
  EXPECT_THROW(LoadDataInfoFromBSTR(nullptr, r), archive_error);
}

}  // namespace
