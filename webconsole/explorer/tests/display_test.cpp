/*
 * Checks the explorer's text helpers without a running store or page: code tables, host address
 * matching, value and time texts, hex decoding and incident records. Value texts need two
 * collaborators, so a settable value and a client that answers the server time query stand in for
 * the store. The value supplies the data and the client the hour offset or a failure code, and
 * ValueText combines them. The other helpers are called directly with literals, mainly in tables
 * of input and expected output.
 */
#include "explorer/display.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace QVN::WC;

namespace {

// A stored value as the store client hands it out, for the value texts.
struct FakeValue : QVN::MS::Value {
  // The count is constant because the value lives on the test's stack. Nothing here deletes it,
  // however AddRef and Release are paired.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  // Selects the one getter that succeeds. The codes follow the order of the names in the Tables
  // test, so 0 is Int32, 6 String and 10 Password; 11 matches no getter.
  std::int32_t type = 0;
  // Shared by the integer, boolean and time getters, which cast it to their own width.
  // Floating-point values come from d, and texts and bytes from s.
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  std::int32_t GetType() override { return type; }
  std::uint32_t GetAttributes() override { return 0; }
  // The comma expression stores the value and then yields 0 for success. On a type mismatch the
  // result is 5 and *v stays unwritten, so a caller must check the code before reading it.
  std::uint32_t GetInt32(std::int32_t* v) override { return type == 0 ? (*v = std::int32_t(i), 0) : 5; }
  std::uint32_t GetUInt32(std::uint32_t* v) override { return type == 2 ? (*v = std::uint32_t(i), 0) : 5; }
  std::uint32_t GetInt64(std::int64_t* v) override { return type == 1 ? (*v = i, 0) : 5; }
  std::uint32_t GetUInt64(std::uint64_t* v) override { return type == 3 ? (*v = std::uint64_t(i), 0) : 5; }
  std::uint32_t GetFloat(float* v) override { return type == 4 ? (*v = float(d), 0) : 5; }
  std::uint32_t GetDouble(double* v) override { return type == 5 ? (*v = d, 0) : 5; }
  std::uint32_t GetBoolean(std::uint8_t* v) override { return type == 7 ? (*v = std::uint8_t(i), 0) : 5; }
  std::uint32_t GetTime(std::uint64_t* v) override { return type == 8 ? (*v = std::uint64_t(i), 0) : 5; }
  std::uint32_t GetString(const char** v) override { return type == 6 ? (*v = s.c_str(), 0) : 5; }
  // The length is passed separately, so the bytes need no terminator and may include zeros. The
  // pointer refers into s and is valid only until s is next changed.
  std::uint32_t GetBinary(const char** v, std::uint32_t* n) override {
    if (type != 9) return 5;
    *v = s.data();
    *n = std::uint32_t(s.size());
    return 0;
  }
  // Hands out the real text, so the empty result expected for type 10 must come from ValueText
  // itself and not from a lack of data.
  std::uint32_t GetPassword(const char** v) override { return type == 10 ? (*v = s.c_str(), 0) : 5; }
  void SetAttributes(std::uint32_t) override {}
};

// Only the server time is asked for.
struct OffsetClient : QVN::MS::SyncClient {
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  // Whole hours ahead of UTC: with 3, second 0 reads as 03:00:00.
  std::int32_t offset = 3;
  std::uint32_t fail = 0;
  std::uint32_t GetServerTime(std::uint64_t* t, std::int32_t* o) override {
    // A failure returns before either output is written, as a caller must not rely on them then.
    if (fail) return fail;
    *t = 0;
    *o = offset;
    return 0;
  }
// Gives each remaining method of the interface a body that fails with 6, so the class can be
// instantiated and an unexpected call reports an error instead of appearing to work.
#define NOPE(...) override { return 6; }
  std::uint32_t Connect(const char*, const char*, const char*) NOPE()
  std::uint32_t Disconnect() NOPE()
  std::uint32_t GetInstancesList(QVN::MS::InstanceInfoList**) NOPE()
  std::uint32_t GetGroupsList(const char*, QVN::MS::StringList**) NOPE()
  std::uint32_t CreateGroup(const char*) NOPE()
  std::uint32_t RemoveGroup(const char*) NOPE()
  std::uint32_t SharedRemoveGroup(const char*) NOPE()
  std::uint32_t GetVariablesList(const char*, QVN::MS::StringList**) NOPE()
  std::uint32_t GetValue(const char*, QVN::MS::Value**) NOPE()
  std::uint32_t SetInt32Value(const char*, std::int32_t, std::uint32_t) NOPE()
  std::uint32_t SetInt64Value(const char*, std::int64_t, std::uint32_t) NOPE()
  std::uint32_t SetUInt32Value(const char*, std::uint32_t, std::uint32_t) NOPE()
  std::uint32_t SetUInt64Value(const char*, std::uint64_t, std::uint32_t) NOPE()
  std::uint32_t SetFloatValue(const char*, float, std::uint32_t) NOPE()
  std::uint32_t SetDoubleValue(const char*, double, std::uint32_t) NOPE()
  std::uint32_t SetBooleanValue(const char*, std::uint8_t, std::uint32_t) NOPE()
  std::uint32_t SetTimeValue(const char*, std::uint64_t, std::uint32_t) NOPE()
  std::uint32_t SetStringValue(const char*, const char*, std::uint32_t) NOPE()
  std::uint32_t SetBinaryValue(const char*, const void*, std::uint32_t, std::uint32_t) NOPE()
  std::uint32_t SetPasswordValue(const char*, const char*, std::uint32_t) NOPE()
  std::uint32_t SetAttributes(const char*, std::uint32_t) NOPE()
  std::uint32_t ResetStatisticsVariable(const char*) NOPE()
  std::uint32_t RemoveVariable(const char*) NOPE()
  std::uint32_t SetNotify(const char*) NOPE()
  std::uint32_t RemoveNotify(const char*) NOPE()
#undef NOPE
};

}  // namespace

TEST(ExplorerDisplay, Tables) {
  // The position in this array is the type code, so the order matters.
  const char* types[] = {"Int32", "Int64", "UInt32", "UInt64", "Float", "Double",
                         "String", "Boolean", "Time", "Binary", "Password"};
  for (std::uint32_t c = 0; c <= 10; ++c) EXPECT_EQ(ValueTypeName(c), types[c]);
  EXPECT_EQ(ValueTypeName(11), "");
  EXPECT_EQ(AttributeName(0), "Default");
  EXPECT_EQ(AttributeName(16), "Shared");
  EXPECT_EQ(AttributeName(8), "System");
  // 3 is not a single named attribute, and such values give an empty name.
  EXPECT_EQ(AttributeName(3), "");
  EXPECT_EQ(ResultText(6), "Invalid operation!");
  // Codes without a text of their own, negative ones included, fall back to the text of 6.
  EXPECT_EQ(ResultText(9), "Invalid operation!");
  EXPECT_EQ(ResultText(-1), "Invalid operation!");
  EXPECT_EQ(ResultText(8), "Access denied!");
  EXPECT_EQ(ResultText(5), "Type mismath!");
  EXPECT_EQ(LogLevelName(4), "");
  EXPECT_EQ(LogLevelName(-3), "Audit");
  EXPECT_EQ(LogLevelIcon(-2), "icons/llincid.png");
  EXPECT_EQ(LogLevelFromName("Warning"), 1);
  // An unknown name gives level 3 rather than an error.
  EXPECT_EQ(LogLevelFromName("nothing"), 3);
  EXPECT_STREQ(DateFormat, "dd.MM.yyyy");
}

TEST(ExplorerDisplay, HostAddressPattern) {
  // The port's length matters too: three and four digits are accepted, while one digit or six are
  // refused.
  struct Case { const char* text; bool match; };
  // 10.0.0.256:2056 matches through the name alternative (letters, digits and dots).
  for (const Case& c : {Case{"10.0.0.1:2056", true}, Case{"server_1.local:443", true},
                        Case{"10.0.0.256:2056", true}, Case{"host:1", false}, Case{"host", false},
                        Case{"a/b:2056", false}, Case{"", false}, Case{"host:123456", false}})
    EXPECT_EQ(IsHostAddress(c.text), c.match) << c.text;
}

TEST(ExplorerDisplay, ValueTexts) {
  OffsetClient client;
  FakeValue v;
  struct Case { std::int32_t type; std::int64_t i; double d; std::string s; std::string want; };
  // Doubles keep six significant digits, so 1234567 becomes 1.23457e+06. Only 1 counts as True; 2
  // reads False. Bytes become lower-case pairs joined by single spaces, and 0xff must give "ff"
  // even where char is signed. Markup passes through unescaped, and the unknown type 11 gives an
  // empty text.
  const Case cases[] = {
      {0, -5, 0, "", "-5"},
      {1, -9000000000LL, 0, "", "-9000000000"},
      {2, 4000000000LL, 0, "", "4000000000"},
      {4, 0, 0.1, "", "0.1"},
      {5, 0, 1234567.0, "", "1.23457e+06"},
      {5, 0, 0.00001, "", "1e-05"},
      {6, 0, 0, "<b>x</b>", "<b>x</b>"},
      {7, 1, 0, "", "True"},
      {7, 2, 0, "", "False"},
      {8, 0, 0, "", "Thu Jan 01 03:00:00 1970\n"},
      {9, 0, 0, "", ""},
      {9, 0, 0, "\xff", "ff"},
      {9, 0, 0, std::string("\x0f\x0d\x9d", 3), "0f 0d 9d"},
      {10, 0, 0, "secret", ""},
      {11, 0, 0, "", ""},
  };
  // One value object serves all cases, so all four fields are set each time to keep data from an
  // earlier case out of the next.
  for (const Case& c : cases) {
    v.type = c.type;
    v.i = c.i;
    v.d = c.d;
    v.s = c.s;
    EXPECT_EQ(ValueText(&v, &client), c.want) << c.type << " " << c.want;
  }
  v.type = 8;
  v.i = 0;
  // Without the server's offset no host time can be worked out, so the text is empty instead of
  // showing UTC.
  client.fail = 6;
  EXPECT_EQ(ValueText(&v, &client), "");
  client.fail = 0;
  client.offset = -5;
  // 5 * 3600 is 18000 seconds, or 05:00 UTC; an offset of -5 takes it back to midnight of the same
  // day.
  v.i = 5 * 3600;
  EXPECT_EQ(ValueText(&v, &client), "Thu Jan 01 00:00:00 1970\n");
  // The flag picks the day's padding: true gives a blank ("Jan  1"), false a zero ("Jan 01"). No
  // offset is applied here.
  EXPECT_EQ(TimeText(0, true), "Thu Jan  1 00:00:00 1970\n");
  EXPECT_EQ(TimeText(1420448823, false), "Mon Jan 05 09:07:03 2015\n");
}

TEST(ExplorerDisplay, BinaryDecoding) {
  std::string b;
  EXPECT_TRUE(DecodeBinary("0f 0d 9d 88 6a", &b));
  EXPECT_EQ(b, std::string("\x0f\x0d\x9d\x88\x6a", 5));
  // b still holds five bytes from the call before, so this also shows that decoding an empty text
  // succeeds and clears the output.
  EXPECT_TRUE(DecodeBinary("", &b));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(DecodeBinary("fF-1", &b));  // the character between pairs is not checked
  EXPECT_EQ(b, std::string("\xff\x01", 2));
  EXPECT_FALSE(DecodeBinary("zz", &b));
  // After the pair "0f" one blank is skipped as the separator, and the single character left
  // cannot form a pair.
  EXPECT_FALSE(DecodeBinary("0f  ", &b));
}

// An incident record reads as its fields; any other text, a record cut short or with
// something after its last field included, is no incident.
TEST(ExplorerDisplay, IncidentTexts) {
  // The seven leading fields that several cases share; each case appends its own action and date.
  // The name is escaped here and must come out as a<b&c.com.
  const std::string fields =
      "<app>VexlorScanSrv</app><prf>Default</prf><nm>a&lt;b&amp;c.com</nm><sc>127.0.0.1;bob@example.com</sc>"
      "<ds>alice@example.com</ds><prt>SMTP</prt><thr>Eicar-Test-Signature</thr>";
  struct Case {
    std::string message;
    bool incident;
    std::string text;
  };
  // The output order differs from the record's, and the date is required but not shown. An action
  // number without a name, such as 12, still makes an incident, as do empty fields.
  const Case cases[] = {
      {fields + "<act>0</act><dt>01.01.2027 08:12:39</dt>", true,
       "Name: a<b&c.com; Source: 127.0.0.1;bob@example.com; Destination: alice@example.com; Protocol: SMTP; "
       "Threat: Eicar-Test-Signature; Action: Moved to quarantine; Profile: Default"},
      {fields + "<act>9</act><dt></dt>", true,
       "Name: a<b&c.com; Source: 127.0.0.1;bob@example.com; Destination: alice@example.com; Protocol: SMTP; "
       "Threat: Eicar-Test-Signature; Action: Archived; Profile: Default"},
      {fields + "<act>12</act><dt></dt>", true,
       "Name: a<b&c.com; Source: 127.0.0.1;bob@example.com; Destination: alice@example.com; Protocol: SMTP; "
       "Threat: Eicar-Test-Signature; Action: Unknown action; Profile: Default"},
      {"<app></app><prf></prf><nm></nm><sc></sc><ds></ds><prt></prt><thr></thr><act>1</act><dt></dt>", true,
       "Name: ; Source: ; Destination: ; Protocol: ; Threat: ; Action: Deleted; Profile: "},
      {fields + "<act>0</act>", false, ""},
      {fields + "<act>0</act><dt></dt>tail", false, ""},
      {" " + fields + "<act>0</act><dt></dt>", false, ""},
      {"Service started", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // A marker that shows whether the output was touched: a refused message must leave it as it
    // was.
    std::string text = "unchanged";
    EXPECT_EQ(IncidentText(c.message, &text), c.incident) << c.message;
    EXPECT_EQ(text, c.incident ? c.text : std::string("unchanged")) << c.message;
  }
}
