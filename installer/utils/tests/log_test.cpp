// The installer log: line format, byte-order mark, renames and merges, trace scopes,
// the refused folder, and lines of several threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "helpers.h"
#include "instutils/log.h"
#include "instutils/setup_utils.h"
#include "testkit/testkit.h"

using namespace setup;
using testutil::Bytes;
using testutil::Count;
using testutil::LogText;

namespace {

class LogTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
  std::string Folder() { return LogsFolder(); }
  void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

const wstr kScope = u"UTILS";

}  // namespace

TEST_F(LogTest, LinesHaveTheirFormOneMarkAndCrlf) {
  Log(kScope, LOG_INFO, u"Service exist.");
  Log(u"", LOG_ERROR, u"no scope");
  for (int level : {0, 3, 4}) Log(kScope, level, u"level " + IntToString(level));
  Log(kScope, LOG_WARNING, u"two\r\nlines");
  std::string path = TextLogger::Instance()->Path();
  EXPECT_EQ(path.rfind(Folder(), 0), 0u) << path;
  std::string name = path.substr(Folder().size());
  EXPECT_TRUE(std::regex_match(name, std::regex("[a-zA-Z0-9]{7}\\.log"))) << name;

  std::string bytes = Bytes(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(Count(bytes, std::string("\xFF\xFE", 2)), 1u);

  std::string text = LogText();
  std::string ids = "\\[" + std::to_string(getpid()) + "\\|[0-9]+\\] ";
  std::string t = "[0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_TRUE(std::regex_search(text, std::regex("^" + ids + "\\[INFO\\] " + t + " - \\{UTILS\\}: Service exist\\.\r\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex(ids + "\\[ERROR\\] " + t + " - no scope\r\n")));
  for (int level : {0, 3, 4})
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[INFO\\] " + t + " - \\{UTILS\\}: level " + std::to_string(level) + "\r\n")));
  EXPECT_TRUE(std::regex_search(text, std::regex("\\[WARNING\\] " + t + " - \\{UTILS\\}: two\r\nlines\r\n$")));

  FILE* f = popen(("file -b '" + path + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  pclose(f);
  // Older and newer releases of file(1) word it differently.
  std::string kind = buf;
  EXPECT_TRUE(kind == "Little-endian UTF-16 Unicode text, with CRLF line terminators\n" ||
              kind == "Unicode text, UTF-16, little-endian text, with CRLF line terminators\n")
      << kind;
}

TEST_F(LogTest, RenameMovesOrMergesIntoTheFinalFile) {
  Log(kScope, LOG_INFO, u"first run");
  ASSERT_EQ(RenameLogFile(u"dor-ivo-setup.log"), 0u);
  std::string final_path = Folder() + "dor-ivo-setup.log";
  EXPECT_EQ(TextLogger::Instance()->Path(), final_path);
  Log(kScope, LOG_INFO, u"after rename");

  // A second logger (the next run) merges its temporary file into the final one.
  TextLogger next;
  next.Write(u"second run line");
  std::string temp = next.Path();
  ASSERT_EQ(next.Rename(final_path), 0u);
  EXPECT_NE(access(temp.c_str(), F_OK), 0);
  std::string bytes = Bytes(final_path);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(Count(bytes, std::string("\xFF\xFE", 2)), 1u);
  std::string text = testutil::WideFile(final_path);
  size_t a = text.find("first run"), b = text.find("after rename"), c = text.find("second run line");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << text;
}

TEST_F(LogTest, StartUpGivesTheLogItsFinalName) {
  Log(kScope, LOG_INFO, u"early");
  InitSetupLog();
  EXPECT_EQ(TextLogger::Instance()->Path(), Folder() + "dor-ivo-setup.log");
  EXPECT_NE(LogText().find("early"), std::string::npos);
}

TEST_F(LogTest, RenameConvertsAnOldSingleByteLog) {
  CreateLogFolders(Folder() + "x");
  std::string final_path = Folder() + "old.log";
  WriteFile(final_path, "old line\r\n");
  Log(kScope, LOG_INFO, u"new line");
  ASSERT_EQ(RenameLogFile(u"old.log"), 0u);
  std::string bytes = Bytes(final_path);
  EXPECT_EQ(bytes.substr(0, 22), std::string("\xFF\xFEo\0l\0d\0 \0l\0i\0n\0e\0\r\0\n\0", 22));
  EXPECT_EQ(Count(bytes, std::string("\xFF\xFE", 2)), 1u);
  EXPECT_NE(testutil::WideFile(final_path).find("new line"), std::string::npos);
  EXPECT_NE(access((final_path + "-ansi").c_str(), F_OK), 0);
}

TEST_F(LogTest, MergeThatMakesTheFinalFileStartsItWithTheMark) {
  // The final name is a link to an old single-byte log: the conversion moves it aside
  // but will not read through a link, so the merge makes the file itself.
  CreateLogFolders(Folder() + "x");
  std::string final_path = Folder() + "linked.log";
  WriteFile(root_ / "elsewhere.log", "old\r\n");
  ASSERT_EQ(symlink((root_ / "elsewhere.log").c_str(), final_path.c_str()), 0);
  Log(kScope, LOG_INFO, u"merged line");
  ASSERT_EQ(RenameLogFile(u"linked.log"), 0u);
  std::string bytes = Bytes(final_path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_NE(testutil::WideFile(final_path).find("merged line"), std::string::npos);
  EXPECT_EQ(Bytes(root_ / "elsewhere.log"), "old\r\n");
}

TEST_F(LogTest, RenameBeforeAnyLineOnlyChangesThePath) {
  CreateLogFolders(Folder() + "x");
  std::string existing = Folder() + "kept.log";
  WriteFile(existing, "single byte\r\n");
  ASSERT_EQ(RenameLogFile(u"kept.log"), 0u);
  Log(kScope, LOG_INFO, u"appended");
  std::string bytes = Bytes(existing);
  EXPECT_EQ(bytes.substr(0, 13), "single byte\r\n");
  EXPECT_EQ(Count(bytes, std::string("\xFF\xFE", 2)), 0u);

  TextLogger next;
  ASSERT_EQ(next.Rename(Folder() + "fresh.log"), 0u);
  next.Write(u"fresh");
  EXPECT_EQ(Bytes(Folder() + "fresh.log").substr(0, 2), "\xFF\xFE");
}

TEST_F(LogTest, TraceScopesWriteStartAndEnd) {
  {
    ScopeTracer t(kScope, u"Plain()");
  }
  {
    ScopeTracer t(kScope, u"Empty()");
    t.SetResult(wstr());
  }
  {
    ScopeTracer t(kScope, u"Bool()");
    EXPECT_TRUE(t.SetResult(true));
  }
  {
    ScopeTracer t(kScope, u"Int()");
    EXPECT_EQ(t.SetResult(7), 7);
    t.SetResult(0);
  }
  std::string text = LogText();
  for (const char* s : {"Plain() started.", "Plain() completed.\r\n", "Empty() completed.\r\n",
                        "Bool() completed with (true) result.", "Int() completed with (0) result."})
    EXPECT_NE(text.find(s), std::string::npos) << s;
}

TEST_F(LogTest, FolderOthersMayWriteIsRefused) {
  CreateLogFolders(Folder() + "x");
  ASSERT_EQ(chmod(Folder().c_str(), 0777), 0);
  Log(kScope, LOG_INFO, u"dropped");
  EXPECT_NE(access(TextLogger::Instance()->Path().c_str(), F_OK), 0);
  ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
  Log(kScope, LOG_INFO, u"kept");
  EXPECT_NE(LogText().find("kept"), std::string::npos);
  EXPECT_EQ(LogText().find("dropped"), std::string::npos);
}

TEST_F(LogTest, TwoThreadsWriteWholeLines) {
  const int kLines = 10000;
  auto writer = [](int id) {
    for (int i = 0; i < kLines; ++i)
      Log(kScope, LOG_INFO, u"writer " + IntToString(id) + u" line " + IntToString(i) + u" end");
  };
  std::thread a(writer, 1), b(writer, 2);
  a.join();
  b.join();
  std::string text = LogText();
  std::regex line("\\[[0-9]+\\|[0-9]+\\] \\[INFO\\] [0-9:]{8} - \\{UTILS\\}: writer [12] line [0-9]+ end");
  size_t start = 0, count = 0;
  while (start < text.size()) {
    size_t e = text.find("\r\n", start);
    ASSERT_NE(e, std::string::npos);
    ASSERT_TRUE(std::regex_match(text.substr(start, e - start), line)) << text.substr(start, e - start);
    ++count;
    start = e + 2;
  }
  EXPECT_EQ(count, 2u * kLines);
  EXPECT_EQ(Count(Bytes(TextLogger::Instance()->Path()), std::string("\xFF\xFE", 2)), 1u);
}
