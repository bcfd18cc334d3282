// The web filter's temporary files against the file storage component in the components
// host, and the engine over them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "component_fixture.h"
#include "engine_kit.h"
#include "testkit/store.h"
#include "web/message_storage.h"
#include "web/temp_file_storage.h"

using namespace componenttest;

namespace {

bool OnDisk(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class WebTempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    RegisterServer("comphost");
    RegisterModules({"libblobstore.so"});
    folder_ = root_ / "scratch";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old, had_tmpdir_ = true;
    ::setenv("TMPDIR", (folder_ + "/").c_str(), 1);
  }
  void TearDown() override {
    StopHost();
    if (had_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  testkit::TempRoot root_;
  testkit::Store store_{root_};
  ComThread com_;
  std::string folder_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(WebTempFiles, FilesComeFromTheComponentInTmpdirAndGoBackToIt) {
  http::CTempFileStorage files;
  EXPECT_EQ(webtest::Wide(folder_), http::CTempFileStorage::MakeTempFolderPath());  // no trailing '/'
  std::u16string name;
  HANDLE h = files.CreateNewTempFile(name);
  ASSERT_NE(h, http::InvalidHandle());
  const std::string path = webtest::Narrow(name);
  EXPECT_EQ(0u, path.find(folder_ + "/"));
  ASSERT_EQ(5, ::write(http::FdFromHandle(h), "bytes", 5));
  EXPECT_TRUE(OnDisk(path));
  files.DeleteTempFile(h, name);
  EXPECT_FALSE(OnDisk(path));
  // The invalid handle still has the component remove the file.
  h = files.CreateNewTempFile(name);
  ASSERT_NE(h, http::InvalidHandle());
  ::close(http::FdFromHandle(h));
  files.DeleteTempFile(http::InvalidHandle(), name);
  EXPECT_FALSE(OnDisk(webtest::Narrow(name)));
}

TEST_F(WebTempFiles, EngineBodyInAComponentFile) {
  http::CTempFileStorage files;
  webtest::ScriptedScanner scanner;
  CISADataStream stream;
  std::string to_client;
  stream.A().SetOutputSink([&](const char* d, std::size_t n) { to_client.append(d, n); }, 0);
  const std::string body(600000, 'b');
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n" + body;
  {
    auto engine = http::CreateHttpEngine(stream, scanner, files, [] { return DWORD(0); });
    const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    stream.A().Put(get.data(), get.size());
    engine->Run();
    stream.B().Put(resp.data(), resp.size());
    engine->Run();
  }
  EXPECT_TRUE(resp == to_client);
  ASSERT_EQ(2u, scanner.calls.size());
  EXPECT_EQ("file", scanner.calls[1].kind);
  EXPECT_EQ(600000u, scanner.calls[1].size);
  // Nothing left behind in the folder.
  EXPECT_EQ(0, std::system(("test -z \"$(ls -A '" + folder_ + "')\"").c_str()));
}

// The file storage's own bound of what its files hold at once (1 MB here) meets a body the
// engine holds in a file, which it writes directly: the storage is asked as the file grows,
// the body is refused as one past a bound of what is held, naming that bound (what the web
// filter answers 503 with X-Vexlor-Limit), before any of it reaches the client, and the file
// is gone. A body within the bound passes.
TEST_F(WebTempFiles, ABodyPastTheFileStoragesBoundIsRefusedNamingIt) {
  ASSERT_TRUE(testkit::StoreSet({{"/VexlorFileStorage_1.0/Application Settings/FileStorageMaxTotalMB", 1}}));
  http::CTempFileStorage files;
  for (const std::size_t size : {std::size_t(3) << 20, std::size_t(700000)}) {
    SCOPED_TRACE(size);
    webtest::ScriptedScanner scanner;
    CISADataStream stream;
    std::string to_client, limit;
    stream.A().SetOutputSink([&](const char* d, std::size_t n) { to_client.append(d, n); }, 0);
    const std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
    try {
      auto engine = http::CreateHttpEngine(stream, scanner, files, [] { return DWORD(0); });
      const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
      stream.A().Put(get.data(), get.size());
      engine->Run();
      for (std::size_t at = 0; at < resp.size(); at += 65536) {
        stream.B().Put(resp.data() + at, std::min<std::size_t>(65536, resp.size() - at));
        engine->Run();
      }
    } catch (const CMessageStorage::held_limit_exception& e) {
      limit = e.limit();
    }
    if (size > (1u << 20)) {
      EXPECT_EQ("FileStorageMaxTotalMB", limit);
      EXPECT_EQ(std::string::npos, to_client.find('b')) << to_client.substr(0, 300);
    } else {
      EXPECT_EQ("", limit);
      EXPECT_TRUE(resp == to_client) << to_client.substr(0, 300);
    }
    EXPECT_EQ(0, std::system(("test -z \"$(ls -A '" + folder_ + "')\"").c_str()));
  }
}

TEST(WebTempFilesWithoutHost, FailuresGiveTheInvalidHandle) {
  testkit::TempRoot root;
  ComThread com;
  http::CTempFileStorage files;
  std::u16string name;
  EXPECT_EQ(http::InvalidHandle(), files.CreateNewTempFile(name));
  files.DeleteTempFile(http::InvalidHandle(), u"/nonexistent/ToScan1");
}

}  // namespace
