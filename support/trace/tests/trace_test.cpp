// The record line format and the record message.
#include <gtest/gtest.h>

#include "support/trace.h"
#include "win/types.h"

namespace {

struct FormatCase {
  std::uint32_t tid;
  const char16_t* file;
  int line;
  const char16_t* text;
  const char16_t* expected;
};

TEST(LogLineFormat, FitsEachPartToItsWidth) {
  const FormatCase cases[] = {
      // A 15-character file name gets ten blanks; " (26)" gets three.
      {2816, u".\\VersionInfo.cpp", 26, u"hello", u"2816 | VersionInfo.cpp           (26)    | hello"},
      // Exactly 25 characters: neither padded nor cut; line 1 gives " (1)" and four blanks.
      {7, u".\\abcdefghijklmnopqrstu.cpp", 1, u"x", u"7    | abcdefghijklmnopqrstu.cpp (1)     | x"},
      // Longer parts keep their last characters.
      {123456, u".\\a_very_long_source_file_name_here.cpp", 1234567, u"t",
       u"3456 | source_file_name_here.cpp1234567) | t"},
      // Text taken unchanged, line breaks included; empty file name.
      {1, u"", 0, u"a\nb|c", u"1    |                           (0)     | a\nb|c"},
      // Null strings count as empty; a one-character name is taken whole.
      {1, u"z", -5, nullptr, u"1    | z                         (-5)    | "},
      {0, nullptr, 10, u"", u"0    |                           (10)    | "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogLine(c.tid, c.file, c.line, c.text), std::u16string(c.expected));
  }
}

class RecordingWriter : public ILogWriter {
 public:
  void Write(int level, const std::u16string& text) override {
    levels.push_back(level);
    texts.push_back(text);
  }
  std::vector<int> levels;
  std::vector<std::u16string> texts;
};

TEST(LogRecord, CarriesOwnerLevelAndLineOfTheCallingThread) {
  RecordingWriter w;
  auto* m = new CLogMsg(&w, 2, u".\\Scan.cpp", 42, u"mode on");
  EXPECT_EQ(m->GetId(), 10101);
  EXPECT_EQ(m->GetPriority(), 2);
  EXPECT_EQ(m->m_owner, &w);
  EXPECT_EQ(m->m_level, 2);
  EXPECT_EQ(m->m_text, FormatLogLine(static_cast<std::uint32_t>(GetCurrentThreadId()), u".\\Scan.cpp", 42,
                                     u"mode on"));
  m->m_owner->Write(m->m_level, m->m_text);
  m->Release();
  ASSERT_EQ(w.texts.size(), 1u);
  EXPECT_NE(w.texts[0].find(u"Scan.cpp"), std::u16string::npos);
}

}  // namespace
