/*
 * Tests conversion between code pages and UTF-16, through the library functions and the Win32
 * calls on top, and then the separate UTF-8 helpers. The ANSI code page comes from the registry
 * under the current runtime root and is cached, so the fixture gives each of its tests a fresh
 * root and reloads the page. Most tests pair exact bytes with exact UTF-16 text. Failing calls are
 * checked by their last-error code, which is usually cleared first so that an older error cannot
 * pass for the new one.
 */
#include "win/codepage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"
#include "testkit/testkit.h"
#include "win/utf8.h"

namespace {

const char16_t kNls[] = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";

// The root member is built before SetUp runs, so the reload there already reads the fresh, empty
// registry.
class CodePageTest : public ::testing::Test {
 protected:
  void SetUp() override { vxl::ReloadAnsiCodePage(); }
  void TearDown() override { vxl::ReloadAnsiCodePage(); }
  void SetAcp(const std::u16string& value) {
    ASSERT_EQ(ERROR_SUCCESS, vxl::reg::SetString(HKEY_LOCAL_MACHINE, kNls, u"ACP", value));
    // The reload must follow the write, or the cached page would stay in force.
    vxl::ReloadAnsiCodePage();
  }
  testkit::TempRoot root_;
};

// Expects success and returns the text, so a failed conversion is reported and the caller's
// comparison still runs.
std::u16string Wide(UINT page, const std::string& bytes, DWORD flags = 0) {
  std::u16string out;
  EXPECT_TRUE(vxl::CodePageToWide(page, bytes, &out, flags)) << GetLastError();
  return out;
}

std::string Narrow(UINT page, const std::u16string& text, bool* used = nullptr) {
  std::string out;
  EXPECT_TRUE(vxl::WideToCodePage(page, text, &out, 0, nullptr, used)) << GetLastError();
  return out;
}

TEST_F(CodePageTest, AnsiCodePageComesFromTheRegistryWith1252WhenAbsentOrUnusable) {
  // Nothing has been written to this root's registry yet, so this is the default.
  EXPECT_EQ(1252u, GetACP());
  EXPECT_EQ(u"\u20AC", Wide(CP_ACP, "\x80"));
  SetAcp(u"1251");
  EXPECT_EQ(1251u, GetACP());
  EXPECT_EQ(u"\u0416", Wide(CP_ACP, "\xC6"));
  // The thread code page follows the same registry value.
  EXPECT_EQ(u"\u0416", Wide(CP_THREAD_ACP, "\xC6"));
  EXPECT_EQ("\xC6", Narrow(CP_ACP, u"\u0416"));
  // Neither empty text, letters, a number with a tail nor one past 65535 counts. 0 and 3 are
  // CP_ACP and CP_THREAD_ACP, which stand for the ANSI page itself and so cannot name it.
  for (const char16_t* bad : {u"", u"abc", u"12x", u"0", u"3", u"70000"}) {
    SetAcp(bad);
    EXPECT_EQ(1252u, GetACP()) << vxl::reg::ToUtf8(bad);
  }
}

// No reload is called after the root changes: the cached page must notice by itself, both when the
// inner root appears and when it goes away.
TEST_F(CodePageTest, AnsiCodePageIsReadAgainForAnotherRuntimeRoot) {
  SetAcp(u"866");
  EXPECT_EQ(866u, GetACP());
  {
    testkit::TempRoot other;
    EXPECT_EQ(1252u, GetACP());
  }
  EXPECT_EQ(866u, GetACP());
}

TEST_F(CodePageTest, EveryPageOfTheTableConvertsWithThisIconv) {
  // Starts at 4 because 0 to 3 are the symbolic pages, which are checked by name below. A null
  // charset means that the table has no such page.
  for (UINT page = 4; page < 65536; ++page) {
    const char* charset = vxl::CodePageCharset(page);
    if (!charset) continue;
    SCOPED_TRACE(page);
    EXPECT_TRUE(IsValidCodePage(page)) << charset;
    std::u16string out;
    EXPECT_TRUE(vxl::CodePageToWide(page, "A1", &out)) << charset;
  }
  EXPECT_STREQ("KOI8-R", vxl::CodePageCharset(20866));
  EXPECT_STREQ("WINDOWS-1252", vxl::CodePageCharset(CP_ACP));
  EXPECT_STREQ("IBM437", vxl::CodePageCharset(CP_OEMCP));
  EXPECT_STREQ("MACINTOSH", vxl::CodePageCharset(CP_MACCP));
}

// Both directions and the Win32 call must refuse these pages with the same error, and
// IsValidCodePage must agree.
TEST_F(CodePageTest, PagesWithoutConversionFailWithInvalidParameter) {
  for (UINT page : {42u, 720u, 1200u, 1201u, 12000u, 12001u, 52936u, 57002u, 99999u}) {
    SCOPED_TRACE(page);
    std::u16string wide;
    SetLastError(0);
    EXPECT_FALSE(vxl::CodePageToWide(page, "a", &wide));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    std::string narrow;
    SetLastError(0);
    EXPECT_FALSE(vxl::WideToCodePage(page, u"a", &narrow));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // Even a call that only asks for the size fails.
    EXPECT_EQ(0, WideCharToMultiByte(page, 0, u"a", -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(IsValidCodePage(page));
  }
}

// Holds std::string rather than a plain pointer, so that a case can contain a NUL byte.
struct DecodeCase {
  UINT page;
  std::string bytes;
  std::u16string wide;
};

// A broken UTF-8 sequence gives one U+FFFD for each longest part that could still have begun a
// valid character. E2 82 is such a part and gives one. In ED A0 80 the A0 may not follow ED, so
// each of the three bytes gives its own.
TEST_F(CodePageTest, DecodingTurnsUndefinedBytesIntoReplacementCharacters) {
  const std::vector<DecodeCase> cases = {
      {CP_UTF8, "abc", u"abc"},
      {CP_UTF8, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {CP_UTF8, "\xC3\xA9", u"\u00E9"},
      {CP_UTF8, "\xF0\x9F\x98\x80", u"\U0001F600"},
      {CP_UTF8, "\xC3\x28", u"\uFFFD("},
      {CP_UTF8, "\xE2\x82", u"\uFFFD"},            // cut off: one maximal subpart
      {CP_UTF8, "\xE2\x82x", u"\uFFFDx"},
      {CP_UTF8, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {CP_UTF8, "\xC0\xAF", u"\uFFFD\uFFFD"},      // overlong
      {CP_UTF8, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {CP_UTF8, "\xFF", u"\uFFFD"},
      {1252, "\x80\xE9", u"\u20AC\u00E9"},
      {20866, "\xC1\xC2", u"\u0430\u0431"},
      {932, "\x82\xA0", u"\u3042"},
      {932, "a\x82", u"a\uFFFD"},                  // a lead byte at the end
      {50220, "\x1B$B$\"\x1B(B", u"\u3042"},
      {28591, "\xFF", u"\u00FF"},
      {20127, "a\xC1", u"a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(c.wide, Wide(c.page, c.bytes));
  }
}

// Strict decoding fails as a whole: the valid "a" before the bad byte is not kept, and the old
// content of the output is dropped too.
TEST_F(CodePageTest, StrictDecodingFailsOnUndefinedBytes) {
  for (UINT page : {CP_UTF8, 932u, 20127u}) {
    SCOPED_TRACE(page);
    std::u16string out = u"x";
    SetLastError(0);
    // In page 932 the byte C1 is a valid character by itself, so that page gets a lead byte with
    // nothing after it instead.
    EXPECT_FALSE(vxl::CodePageToWide(page, page == 932 ? "a\x82" : "a\xC1", &out,
                                     MB_ERR_INVALID_CHARS));
    EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(u"\u00E9", Wide(CP_UTF8, "\xC3\xA9", MB_ERR_INVALID_CHARS));
}

TEST_F(CodePageTest, EncodingPutsTheDefaultCharacterForWhatThePageLacks) {
  bool used = false;
  EXPECT_EQ("a?b", Narrow(1252, u"a\u4E00b", &used));
  EXPECT_TRUE(used);
  // The flag is still true from the call before, so this also shows that a clean conversion resets
  // it.
  EXPECT_EQ("a\x80", Narrow(1252, u"a\u20AC", &used));
  EXPECT_FALSE(used);
  EXPECT_EQ("?", Narrow(1252, u"\U0001F600"));       // a pair is one character
  EXPECT_EQ("a?", Narrow(1252, u"a\xD800"));         // a lone surrogate
  std::string out;
  // Page 1251 has the first letter, as C6, but not the second, which becomes the caller's "*"
  // instead of "?".
  ASSERT_TRUE(vxl::WideToCodePage(1251, u"\u0416\u00E9", &out, 0, "*"));
  EXPECT_EQ("\xC6*", out);
  EXPECT_EQ("\xC1\xC2", Narrow(20866, u"\u0430\u0431"));
  // A stateful page returns to its initial state around the default character.
  const std::string jis = Narrow(50220, u"\u3042\u20AC\u3042");
  // The "?" must be written in the ASCII state; inside the double-byte state it would be read as
  // half of a character.
  EXPECT_EQ(u"\u3042?\u3042", Wide(50220, jis));
  // The text also ends with the escape sequence back to ASCII.
  EXPECT_EQ("\x1B(B", jis.substr(jis.size() - 3));
}

TEST_F(CodePageTest, Utf8EncodingReplacesLoneSurrogatesUnlessStrict) {
  // EF BF BD is U+FFFD in UTF-8; this encoding does not fall back to "?".
  EXPECT_EQ("a\xEF\xBF\xBD", Narrow(CP_UTF8, u"a\xDC00"));
  EXPECT_EQ("\xF0\x9F\x98\x80", Narrow(CP_UTF8, u"\U0001F600"));
  std::string out;
  SetLastError(0);
  EXPECT_FALSE(vxl::WideToCodePage(CP_UTF8, u"a\xDC00", &out, WC_ERR_INVALID_CHARS));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
}

// Checks what callers of the real API rely on: a null buffer asks for the needed size, too small a
// buffer gives 0, and each kind of bad argument has its own error code.
TEST_F(CodePageTest, Win32CallsKeepTheirLengthAndBufferRules) {
  // -1: the NUL is converted and counted.
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));
  char16_t wbuf[8] = {};
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wbuf, 8));
  EXPECT_EQ(u"abc", std::u16string(wbuf));
  // With an explicit length, no NUL is added or counted.
  EXPECT_EQ(2, MultiByteToWideChar(1252, 0, "ab", 2, wbuf, 8));
  SetLastError(0);
  // Three units hold the letters but not the NUL that -1 includes.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wbuf, 3));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  for (int len : {0, -2}) {
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", len, wbuf, 8));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wbuf, 8));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0);
  // UTF-8 does not take this flag, while page 1252 accepts it below.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wbuf, 8));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
  EXPECT_EQ(1, MultiByteToWideChar(1252, MB_PRECOMPOSED, "a", 1, wbuf, 8));

  char buf[8] = {};
  EXPECT_EQ(3, WideCharToMultiByte(1252, 0, u"\u00E9a", -1, nullptr, 0, nullptr, nullptr));
  // Starts as TRUE, so the call has to clear it.
  BOOL used = TRUE;
  EXPECT_EQ(3, WideCharToMultiByte(1252, 0, u"\u00E9a", -1, buf, 8, nullptr, &used));
  // The literal is split because "a" would otherwise be read as another hex digit of the escape.
  EXPECT_STREQ("\xE9" "a", buf);
  EXPECT_FALSE(used);
  EXPECT_EQ(1, WideCharToMultiByte(1252, 0, u"\u4E00", 1, buf, 8, "#", &used));
  EXPECT_EQ('#', buf[0]);
  EXPECT_TRUE(used);
  SetLastError(0);
  // A default character is refused for UTF-8 even though this text would not need one.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"a", 1, buf, 8, "#", nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SetLastError(0);
  // The character takes two bytes in UTF-8 and the buffer has one.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", 1, buf, 1, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  SetLastError(0);
  EXPECT_EQ(0, WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, buf, 8, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());
}

// Eight threads do round trips through changing pages while some of them reload the ANSI page. The
// registry keeps saying 1251, so a reload at any moment must not change a result.
TEST_F(CodePageTest, ManyThreadsConvertAtOnce) {
  SetAcp(u"1251");
  // Threads only count failures; the main thread checks the sum after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const UINT pages[] = {CP_ACP, CP_UTF8, 20866, 932, 50220, 1252};
      for (int i = 0; i < 300; ++i) {
        // The offset by thread number spreads the threads over different pages in the same round.
        UINT page = pages[(t + i) % 6];
        std::string narrow;
        std::u16string back;
        // Each text must exist in its page, or the round trip would lose characters: Cyrillic for
        // 1251 and 20866, an accented Latin letter for 1252.
        const std::u16string text = page == 1252 ? u"caf\u00E9" : u"\u0416\u0430";
        if (page == 932 || page == 50220) {
          if (!vxl::WideToCodePage(page, u"\u3042", &narrow) ||
              !vxl::CodePageToWide(page, narrow, &back) || back != u"\u3042")
            ++failures;
          continue;
        }
        if (!vxl::WideToCodePage(page, text, &narrow) ||
            !vxl::CodePageToWide(page, narrow, &back) || back != text)
          ++failures;
        if (i % 50 == 0) vxl::ReloadAnsiCodePage();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

// The library's own UTF-8 decoder (file and folder names of the filters) reads only the
// shortest form of each scalar value; whatever else comes is U+FFFD, so that no other
// spelling of "/" or "." ever decodes to it.
TEST(Utf8, DecodesOnlyShortestFormsOfScalarValues) {
  // One replacement character, so the expected texts show how many each broken sequence yields.
  const std::u16string R = u"\uFFFD";
  const struct {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"a/b", u"a/b"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xC0\xAF", R + R},                      // overlong "/"
      {"\xC1\xBF", R + R},                      // overlong DEL
      {"\xE0\x80\xAF", R + R + R},              // overlong "/"
      {"\xE0\x9F\xBF", R + R + R},              // overlong U+07FF
      {"\xF0\x80\x80\xAF", R + R + R + R},      // overlong "/"
      {"\xF0\x8F\xBF\xBF", R + R + R + R},      // overlong U+FFFF
      {"\xC0\xAE\xC0\xAE/", R + R + R + R + u"/"},  // overlong ".."
      {"\xED\xA0\x80", R + R + R},              // a high surrogate
      {"\xED\xBF\xBF", R + R + R},              // a low surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // past U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xFF", R},
      {"\x80x", R + u"x"},                      // a stray continuation byte
      {"\xE2\x82x", R + u"x"},                  // a sequence cut short keeps what follows
      {"\xE2\x82", R},
      {"\xF0\x9F\x98", R},
      {"\xC3", R},
      {"\xC3\xC3\xA9", R + u"\u00E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vxl::FromUtf8(c.in), c.out) << testing::PrintToString(c.in);
    // What was decoded encodes back to valid UTF-8 that decodes the same.
    EXPECT_EQ(vxl::FromUtf8(vxl::ToUtf8(c.out)), c.out) << testing::PrintToString(c.in);
    // The checked form refuses where the other one replaces, keeping what came before.
    const size_t bad = c.out.find(u'\uFFFD');
    // Filled beforehand to show that the checked form appends to its output.
    std::u16string checked = u"<";
    EXPECT_EQ(vxl::FromUtf8Checked(c.in, &checked), bad == std::u16string::npos) << testing::PrintToString(c.in);
    // Where no replacement is expected, the position is npos and the whole text is compared. In
    // the failing cases here the first byte is already bad, so only "<" remains.
    EXPECT_EQ(checked, u"<" + c.out.substr(0, bad)) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CheckedEncodingRefusesLoneSurrogates) {
  std::string out = "<";
  EXPECT_TRUE(vxl::ToUtf8Checked(u"\u00E9\U0001F600", &out));
  EXPECT_EQ(out, "<\xC3\xA9\xF0\x9F\x98\x80");
  // A high surrogate at the end, a low one without a high before it, and a high one followed by a
  // plain letter.
  for (const std::u16string& lone : {std::u16string{u'a', char16_t(0xD800)}, std::u16string{u'a', char16_t(0xDC00), u'b'},
                                     std::u16string{u'a', char16_t(0xD800), u'b'}}) {
    out = "<";
    EXPECT_FALSE(vxl::ToUtf8Checked(lone, &out));
    // The part before the surrogate stays in the output although the call fails.
    EXPECT_EQ(out, "<a");
    EXPECT_EQ(vxl::ToUtf8(lone).substr(0, 4), "a\xEF\xBF\xBD");
  }
}

}  // namespace
