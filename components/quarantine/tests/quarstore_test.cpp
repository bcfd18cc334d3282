// quarstore against the running parts: the store program, comphost with
// blobstore and quarstore, reqqueue and the engine stand-in, called as the
// scanning service would from this test's process.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "component_fixture.h"
#include "engine_run.h"
#include "filestorage/file_storage.h"
#include "quarantine/interfaces.h"
#include "quarantineclient/quarantiner.h"
#include "store_setup.h"

using namespace componenttest;
using vxl::com::ComPtr;
using namespace std::chrono_literals;

namespace {

const std::string kScanApp = "VexlorScanSrv_1.0";
const std::string kQuarantineApp = "VexlorQuarantine_1.0";
const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";
constexpr auto kConsoleCode = static_cast<VexlorScan_app_t_>(10);

std::string Narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}
bool OnDisk(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class Quarstore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "1500", 1);
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(hostingtest::SeedStore());
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    ASSERT_EQ(console_.SetInt32("/" + kScanApp + "/Application Settings/QuarantineAppCode", 10), 0u);
    ASSERT_EQ(console_.SetInt32("/NoCode_1.0/Application Settings/Other", 1), 0u);
    RegisterServer("comphost");
    RegisterServer("reqqueue");
    RegisterModules({"libblobstore.so", "libquarstore.so"});
    ASSERT_TRUE(engine_.Start()) << engine_.Output();
    files_ = root_ / "files";
    ::mkdir(files_.c_str(), 0755);
    HRESULT hr = S_OK;
    host_ = CreateHost(&hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(Activate(host_.Get(), CLSID_VXLQuarantine, &q_), S_OK);
    ASSERT_EQ(Activate(host_.Get(), CLSID_VXLFileStorage, &fs_), S_OK);
  }
  void TearDown() override {
    q_.Reset();
    fs_.Reset();
    host_.Reset();
    vxl::svc::StopService(kQueueService, 20000);
    StopHost();
    ::unsetenv("VXL_REQQUEUE_CONNECT_DELAY_MS");
    ::unsetenv("VXL_ENGINE_TIMEOUT_MS");
  }

  HRESULT Move(bool async, const std::string& app, const std::u16string& name, BSTR data, VARIANT_BOOL as_file,
               const std::u16string& src = u"a", const std::u16string& dst = u"b",
               const std::u16string& proto = u"POP3") {
    CComBSTR a = Bytes(app), n = Wide(name), s = Wide(src), d = Wide(dst), p = Wide(proto), v = Wide(u"EICAR");
    return async ? q_->MoveToQuarantineAsync(a, n, s, d, p, v, data, as_file)
                 : q_->MoveToQuarantineSync(a, n, s, d, p, v, data, as_file);
  }
  QVN::QuarantinedList List() {
    QVN::CQuarantiner c;
    c.SetApplication(kConsoleCode);
    QVN::QuarantinedList l;
    c.GetQuarantinedList(l);
    return l;
  }
  // The listed entry of the stored name, waiting for a queued move.
  bool WaitEntry(const std::u16string& name, QVN::QuarantineItem* item = nullptr, std::string* id = nullptr,
                 std::chrono::seconds timeout = 30s) {
    return testkit::WaitFor(
        [&] {
          for (auto& e : List())
            if (e.second.FileName == name) {
              if (item) *item = e.second;
              if (id) *id = e.first;
              return true;
            }
          return false;
        },
        timeout, 50ms);
  }
  CComBSTR NewStorageFile(const std::string& content, std::string* path) {
    CComBSTR name;
    EXPECT_EQ(fs_->CreateNewFile(&name), S_OK);
    EXPECT_EQ(fs_->WriteFile(name, Bytes(content)), S_OK);
    *path = Narrow(name);
    return name;
  }
  bool Known(BSTR name) {
    VARIANT_BOOL k = VARIANT_FALSE;
    return fs_->IsFileExisted(name, &k) == S_OK && k == VARIANT_TRUE;
  }
  // A put the engine holds: its object under a temporary name in the quarantine.
  bool InFlight() {
    bool found = false;
    if (DIR* d = ::opendir(engine_.quarantine().c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind(".tmp-", 0) == 0) found = true;
      ::closedir(d);
    }
    return found;
  }
  std::string Restored(const std::string& id) {
    QVN::CQuarantiner c;
    const std::string to = files_ + "/restored-" + id;
    c.GetQuarantined(id, std::u16string(to.begin(), to.end()));
    return testkit::ReadFile(to);
  }

  testkit::TempRoot root_;
  hostingtest::StoreProgram store_{root_};
  testkit::StoreConsole console_;
  qrtest::EngineRun engine_{root_};
  ComThread com_;
  std::string files_;
  ComPtr<IVXLComponentsHost> host_;
  ComPtr<IVXLQuarantine> q_;
  ComPtr<IVXLFileStorage> fs_;
};

TEST_F(Quarstore, StorageFileKeepsItsReferenceUntilMoved) {
  // The engine holds each put before it is committed (within the client's time-out, which
  // a put's reply waits for at most), so the queued move is seen in flight: its object lies
  // in the quarantine under a temporary name meanwhile.
  engine_.Stop();
  ASSERT_TRUE(engine_.Start({"--qr-test", "hold:1000"})) << engine_.Output();
  std::string path;
  CComBSTR file = NewStorageFile("infected bytes", &path);
  ASSERT_EQ(Move(true, kScanApp, u"C:\\in\\mail.eml", file, VARIANT_TRUE, u"1.2.3.4", u"me@x", u"SMTP"), S_OK);
  // The creator lets go while the move holds the second reference: the file stays.
  ASSERT_TRUE(testkit::WaitFor([&] { return InFlight(); }, 30s, 10ms)) << engine_.Output();
  ASSERT_EQ(fs_->RemoveFile(file), S_OK);
  EXPECT_TRUE(Known(file));
  EXPECT_TRUE(OnDisk(path));
  QVN::QuarantineItem item;
  std::string id;
  ASSERT_TRUE(WaitEntry(u"mail.eml", &item, &id)) << engine_.Output();
  EXPECT_EQ((std::list<std::string>{"mail.eml", "EICAR", "1.2.3.4", "me@x", "SMTP"}), item.Parts);
  EXPECT_EQ("infected bytes", Restored(id));
  // The move gave its reference back: the last one, so the file is gone.
  EXPECT_TRUE(testkit::WaitFor([&] { return !Known(file) && !OnDisk(path); }, 10s));

  // The creator's RemoveFile after the move: the file lives until then.
  engine_.Stop();
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  CComBSTR second = NewStorageFile("second", &path);
  ASSERT_EQ(Move(true, kScanApp, u"second.bin", second, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitEntry(u"second.bin"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Known(second)) << "one reference left: the creator's";
  ASSERT_EQ(fs_->RemoveFile(second), S_OK);
  // The move gives its reference back a little after its entry is listed.
  EXPECT_TRUE(testkit::WaitFor([&] { return !OnDisk(path); }, 30s));
}

TEST_F(Quarstore, BuffersAndOtherPaths) {
  const std::string bytes = std::string("MZ\0\x01\xff", 5) + std::string(70000, 'z');
  CComBSTR data = Bytes(bytes);
  ASSERT_EQ(Move(true, kScanApp, u"buf.bin", data, VARIANT_FALSE, u"src", u"", u""), S_OK);
  QVN::QuarantineItem item;
  std::string id;
  ASSERT_TRUE(WaitEntry(u"buf.bin", &item, &id));
  EXPECT_EQ((std::list<std::string>{"buf.bin", "EICAR", "src", "", ""}), item.Parts);
  EXPECT_EQ(bytes.size(), item.Extra);
  EXPECT_EQ(bytes, Restored(id));

  // bAsFile 1 is no VARIANT_TRUE: the path's bytes are the object.
  CComBSTR pathText = Wide(u"/not/a/file");
  ASSERT_EQ(Move(false, kScanApp, u"one.bin", pathText, 1, u"", u"d", u"p"), S_OK);
  ASSERT_TRUE(WaitEntry(u"one.bin", &item, &id, 5s));
  EXPECT_EQ(22u, item.Extra);
  EXPECT_EQ((std::list<std::string>{"one.bin", "EICAR", "d", "p"}), item.Parts) << "an empty source: the data begins with the destination";

  // A 0-byte buffer sends nothing.
  const size_t before = List().size();
  CComBSTR empty = Bytes("");
  EXPECT_EQ(Move(false, kScanApp, u"empty.bin", empty, VARIANT_FALSE), S_OK);
  EXPECT_EQ(before, List().size());

  // Null texts: an empty show name is stored as "No Filename"; no data is an empty buffer.
  EXPECT_EQ(q_->MoveToQuarantineSync(Bytes(kScanApp), nullptr, nullptr, nullptr, nullptr, nullptr, Bytes("n"),
                                     VARIANT_FALSE),
            S_OK);
  ASSERT_TRUE(WaitEntry(u"No Filename", &item, nullptr, 5s));
  EXPECT_EQ((std::list<std::string>{"No Filename", "", ""}), item.Parts);
  EXPECT_EQ(q_->MoveToQuarantineSync(Bytes(kScanApp), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     VARIANT_FALSE),
            S_OK);
  EXPECT_EQ(q_->MoveToQuarantineSync(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Bytes("x"),
                                     VARIANT_FALSE),
            E_FAIL) << "no caller, no settings";

  // A file the storage does not know is moved without references, and stays.
  const std::string plain = files_ + "/plain.txt";
  testkit::WriteFile(plain, "plain");
  CComBSTR plainPath = Wide(std::u16string(plain.begin(), plain.end()));
  ASSERT_EQ(Move(true, kScanApp, u"plain.txt", plainPath, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitEntry(u"plain.txt", &item, &id));
  EXPECT_EQ("plain", Restored(id));
  EXPECT_TRUE(OnDisk(plain));
}

TEST_F(Quarstore, DirectSyncGivesBackNoReferenceItDidNotTake) {
  std::string path;
  CComBSTR file = NewStorageFile("direct", &path);
  ASSERT_EQ(Move(false, kScanApp, u"direct.bin", file, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitEntry(u"direct.bin", nullptr, nullptr, 5s));
  EXPECT_TRUE(Known(file)) << "the creator's reference is untouched";
  EXPECT_TRUE(OnDisk(path));
  EXPECT_EQ(fs_->RemoveFile(file), S_OK);
  EXPECT_FALSE(OnDisk(path));
}

TEST_F(Quarstore, SettingsAndEngineFailures) {
  CComBSTR data = Bytes("x");
  // No group for the code: one record, E_FAIL now and for the next move.
  EXPECT_EQ(Move(false, "Missing_1.0", u"m.bin", data, VARIANT_FALSE), E_FAIL);
  EXPECT_EQ(Move(false, "Missing_1.0", u"m.bin", data, VARIANT_FALSE), E_FAIL);
  EXPECT_TRUE(store_.WaitTrace(kQuarantineApp, "Can not load Missing_1.0 settings."));
  // A group without "QuarantineAppCode".
  EXPECT_EQ(Move(false, "NoCode_1.0", u"n.bin", data, VARIANT_FALSE), E_FAIL);
  EXPECT_TRUE(store_.WaitTrace(kQuarantineApp, "Single setting value is not presented"));
  // The group made later is found by a later move (after the pause of 3 s).
  ASSERT_EQ(console_.SetInt32("/Missing_1.0/Application Settings/QuarantineAppCode", 10), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return Move(false, "Missing_1.0", u"late.bin", data, VARIANT_FALSE) == S_OK; },
                               15s, 500ms));
  EXPECT_TRUE(WaitEntry(u"late.bin", nullptr, nullptr, 5s));
  // The engine gone: the library's failure is E_FAIL, logged.
  engine_.Stop();
  EXPECT_EQ(Move(false, kScanApp, u"gone.bin", data, VARIANT_FALSE), E_FAIL);
  EXPECT_TRUE(store_.WaitTrace(kQuarantineApp, "Unknown error"));
}

TEST_F(Quarstore, HostKilledMidMoveLeavesNoHalfEntry) {
  engine_.Stop();
  ASSERT_TRUE(engine_.Start({"--qr-test", "hold:3000"})) << engine_.Output();
  const std::string big = files_ + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string piece(1 << 20, 'k');
    for (int i = 0; i < 20; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  CComBSTR path = Wide(std::u16string(big.begin(), big.end()));
  ASSERT_EQ(Move(true, kScanApp, u"big.bin", path, VARIANT_TRUE), S_OK);
  std::this_thread::sleep_for(1000ms);
  const std::string pid = testkit::ReadFile(vxl::svc::PidFilePath(kHostService));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::atoi(pid.c_str()), SIGKILL), 0);
  q_.Reset();
  fs_.Reset();
  host_.Reset();
  std::this_thread::sleep_for(3000ms);
  EXPECT_TRUE(OnDisk(big)) << "the source stays";
  engine_.Stop();
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  for (auto& e : List()) {
    EXPECT_EQ(u"big.bin", e.second.FileName);
    EXPECT_EQ(20u << 20, e.second.Extra) << "an entry is whole or absent";
  }
  for (auto& n : {std::string(".tmp-")}) {
    if (DIR* d = ::opendir(engine_.quarantine().c_str())) {
      while (dirent* e = ::readdir(d)) EXPECT_NE(0, std::string(e->d_name).rfind(n, 0)) << e->d_name;
      ::closedir(d);
    }
  }
}

}  // namespace

namespace {

// The engine's bounds: past the size the oldest entries go first (the newest always stays),
// past the age every older entry goes, at the engine's start as at a listing.
TEST_F(Quarstore, QuarantineKeepsToItsSizeAndAgeOldestFirst) {
  engine_.Stop();
  ASSERT_TRUE(engine_.Start({"--quarantine-max-mb", "1"})) << engine_.Output();
  const std::string piece(400 * 1024, 'v');
  const std::u16string names[] = {u"q0.bin", u"q1.bin", u"q2.bin", u"q3.bin", u"q4.bin"};
  for (const auto& name : names) {
    CComBSTR data = Bytes(piece);
    ASSERT_EQ(Move(false, kScanApp, name, data, VARIANT_FALSE), S_OK);
    ASSERT_TRUE(WaitEntry(name));
  }
  std::set<std::u16string> left;
  for (auto& e : List()) left.insert(e.second.FileName);
  EXPECT_EQ((std::set<std::u16string>{u"q3.bin", u"q4.bin"}), left) << "two entries fit in 1 MiB, the newest";
  // one object over the whole bound is kept: the put said it was stored
  const std::string huge = files_ + "/huge.bin";
  testkit::WriteFile(huge, std::string(1536 * 1024, 'h'));
  CComBSTR hugePath = Wide(std::u16string(huge.begin(), huge.end()));
  ASSERT_EQ(Move(false, kScanApp, u"huge.bin", hugePath, VARIANT_TRUE), S_OK);
  ASSERT_TRUE(WaitEntry(u"huge.bin"));
  EXPECT_EQ(1u, List().size());

  // the defaults keep what is there; an age of 1 s removes it at the start or the next listing
  engine_.Stop();
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  EXPECT_EQ(1u, List().size());
  engine_.Stop();
  ASSERT_TRUE(engine_.Start({"--quarantine-max-age", "1"})) << engine_.Output();
  EXPECT_TRUE(testkit::WaitFor([&] { return List().empty(); }, 30s, 200ms));
  size_t files = 0;
  if (DIR* d = ::opendir(engine_.quarantine().c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++files;
    ::closedir(d);
  }
  EXPECT_EQ(0u, files) << "object and metadata files both go";
}

// What the folder holds on disk: the blocks of its files (what du counts), and their number.
std::pair<uint64_t, size_t> FolderUse(const std::string& folder) {
  uint64_t bytes = 0;
  size_t files = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (e->d_name[0] == '.' || ::lstat((folder + "/" + e->d_name).c_str(), &st) != 0) continue;
      bytes += static_cast<uint64_t>(st.st_blocks) * 512;
      ++files;
    }
    ::closedir(d);
  }
  return {bytes, files};
}

// Small objects cost their blocks and inodes, not their bytes: against the size bound each
// entry counts what its two files take on disk, so the folder stays within it by du; and the
// number of entries has a bound of its own. Either way the newest entries stay.
TEST_F(Quarstore, QuarantineBoundsCountWhatEntriesTakeOnDisk) {
  const std::string tiny = "tiny";
  const struct {
    std::vector<std::string> options;
    int puts;
    size_t most;  // entries left at most
  } cases[] = {
      {{"--quarantine-max-mb", "1"}, 300, 1024 / 8},
      {{"--quarantine-max-entries", "5"}, 12, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    engine_.Stop();
    ASSERT_TRUE(engine_.Start(c.options)) << engine_.Output();
    std::u16string last;
    for (int i = 0; i < c.puts; ++i) {
      CComBSTR data = Bytes(tiny + std::to_string(i));
      const std::string number = std::to_string(i);
      last = u"t" + std::u16string(number.begin(), number.end()) + u".bin";
      ASSERT_EQ(Move(false, kScanApp, last, data, VARIANT_FALSE), S_OK);
    }
    ASSERT_TRUE(WaitEntry(last)) << "the newest entry stays";
    const size_t left = List().size();
    EXPECT_LE(left, c.most);
    EXPECT_GE(left, c.most / 2) << "the bound lets in what fits";
    const auto use = FolderUse(engine_.quarantine());
    EXPECT_EQ(use.second, 2 * left) << "an object and its metadata per entry, nothing else";
    if (c.options[0] == "--quarantine-max-mb") {
      EXPECT_LE(use.first, uint64_t(1) << 20) << "within the bound by du";
    }
  }
}

}  // namespace
