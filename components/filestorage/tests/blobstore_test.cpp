// blobstore against the store program: in process, and through the components
// host from this test's process (a second process beside the host).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "component_fixture.h"
#include "filestorage/file_storage.h"
#include "testkit/store.h"

using namespace componenttest;
using vxl::com::ComPtr;

namespace {

// The low 16 bits of these failures are the Windows error number: 0x0002 is 2, 0x0026 is 38,
// 0x001F is 31 and 0x0057 is 87.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kEof = static_cast<HRESULT>(0x80070026u);
constexpr HRESULT kCannotCreate = static_cast<HRESULT>(0x80070781u);
constexpr HRESULT kGenFailure = static_cast<HRESULT>(0x8007001Fu);
constexpr HRESULT kInvalid = static_cast<HRESULT>(0x80070057u);
// The same 87 as kInvalid but without the failure bits, so SUCCEEDED would accept it; the tests
// therefore compare exact values.
constexpr HRESULT kNotRunning = 87;

// Takes the byte length, not the character count, because the buffers carry raw bytes and may have
// an odd length. Null and empty both give "", so tests that need a null buffer look at m_str
// instead.
std::string Bstr(BSTR b) { return b ? std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : ""; }
// Keeps the low byte of each UTF-16 unit, which is exact for ASCII paths only. A null BSTR gives
// an empty string.
std::string Narrow(BSTR b) {
  std::string s;
  for (UINT i = 0; b && i < SysStringLen(b); ++i) s += static_cast<char>(b[i]);
  return s;
}
CComBSTR WidePath(const std::string& s) { return CComBSTR(std::u16string(s.begin(), s.end())); }
bool OnDisk(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
// Reads past the storage, straight from the file system. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string DiskContent(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Skips names that start with a dot, which covers the "." and ".." entries. A folder that cannot
// be opened counts as 0, so a missing folder looks like an empty one.
int FilesIn(const std::string& folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A new file of the storage with the content (by WriteFile), its path in *path.
CComBSTR NewFile(IVXLFileStorage* fs, const std::string& content, std::string* path = nullptr) {
  // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
  // After a failed create the test goes on with a null name.
  CComBSTR name;
  EXPECT_EQ(fs->CreateNewFile(&name), S_OK);
  if (!content.empty()) { EXPECT_EQ(fs->WriteFile(name, Bytes(content)), S_OK); }
  if (path) *path = Narrow(name);
  return name;
}

// Each test gets a fresh store with the module registered, then reaches the storage either through
// Hosted, in the components host, or through InProcess, where the test itself must call Initialize
// before using the files.
class Blobstore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    RegisterServer("comphost");
    RegisterModules({"libblobstore.so"});
  }
  // Runs after a failed test too, and before the members are destroyed, so the host is stopped
  // while the store and its folder still exist.
  void TearDown() override { StopHost(); }

  // Failures are recorded without stopping the test, and the pointer then comes back empty, so
  // callers assert on it before the first use.
  ComPtr<IVXLFileStorage> Hosted() {
    HRESULT hr = S_OK;
    auto host = CreateHost(&hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IVXLFileStorage> f;
    if (host) { EXPECT_EQ(Activate(host.Get(), CLSID_VXLFileStorage, &f), S_OK); }
    return f;
  }
  // Gives two interfaces of one object: c controls its life, f works on the files. The object is
  // not initialized here, which lets the life cycle test call it in that state.
  void InProcess(ComPtr<IVXLComponent>* c, ComPtr<IVXLFileStorage>* f) {
    ASSERT_EQ(CoCreateInstance(CLSID_VXLFileStorage, nullptr, CLSCTX_INPROC_SERVER,
                               vxl::com::IidOf<IVXLComponent>(), c->PutVoid()),
              S_OK);
    ASSERT_EQ((*c)->QueryInterface(vxl::com::IidOf<IVXLFileStorage>(), f->PutVoid()), S_OK);
  }

  // The edge cases of the storage, one table, on any reference to it.
  // remote: through the host, where the COM layer refuses 64-bit unsigned
  // values of 2^63 and above before the call (DISP_E_TYPEMISMATCH).
  void EdgeCases(IVXLFileStorage* fs, bool remote) {
    // In process an offset of 2^63 or more reaches the storage and gets its own error; through the
    // host the call never arrives. The expected codes differ only for that reason.
    const HRESULT kHuge = remote ? static_cast<HRESULT>(0x80020005u) : kEof;
    const HRESULT kHugeWrite = remote ? static_cast<HRESULT>(0x80020005u) : kGenFailure;
    const std::string folder = root_ / "files";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string plainFile = root_ / "plain";
    std::ofstream(plainFile) << "x";
    // The cases run in order on one storage. Their lambdas capture by reference, so they may only
    // run while this function's locals live, as the loop at the end does.
    struct Case {
      const char* name;
      std::function<void()> run;
    } cases[] = {
        {"an unknown path is not found by any operation",
         [&] {
           // Three kinds of unknown path: a name of the storage's own pattern that it did not
           // make, a file that exists on disk but is not in the table, and the empty string.
           for (const std::string& p : {std::string("/tmp/vxl00000000.tmp"), plainFile, std::string()}) {
             CComBSTR path = WidePath(p), out;
             // Preset to a value that is neither VARIANT_TRUE nor VARIANT_FALSE, so the check
             // below proves that the call wrote its answer.
             VARIANT_BOOL existed = 7;
             ULONGLONG size = 7;
             EXPECT_EQ(fs->IsFileExisted(path, &existed), S_OK);
             EXPECT_EQ(existed, VARIANT_FALSE);
             EXPECT_EQ(fs->ReadFile(path, &out), kNotFound);
             EXPECT_EQ(fs->ReadFromFile(path, &out, 1, 0), kNotFound);
             EXPECT_EQ(fs->WriteFile(path, Bytes("a")), kNotFound);
             EXPECT_EQ(fs->AppendToFile(path, Bytes("a")), kNotFound);
             EXPECT_EQ(fs->WriteToFile(path, Bytes("a"), 3), kNotFound);
             EXPECT_EQ(fs->GetFileSize(path, &size), kNotFound);
             EXPECT_EQ(fs->AddRefToFile(path), kNotFound);
             EXPECT_EQ(fs->RemoveFile(path), kNotFound);
             EXPECT_EQ(out.m_str, nullptr);
           }
           EXPECT_EQ(DiskContent(plainFile), "x");
           EXPECT_EQ(fs->RemoveFile(nullptr), kNotFound);
         }},
        {"a case- or slash-changed path is not found",
         [&] {
           std::string p;
           CComBSTR name = NewFile(fs, "abc", &p);
           // The doubled slash, as in /tmp//vxl..., still leads the file system to the same file.
           // The storage must refuse it all the same, because its table compares the exact string
           // and does not normalize paths.
           std::string upper = p, doubled = p;
           for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           doubled.insert(doubled.rfind('/'), "/");
           for (const std::string& other : {upper, doubled, p + "/", "." + p}) {
             VARIANT_BOOL existed = 7;
             EXPECT_EQ(fs->IsFileExisted(WidePath(other), &existed), S_OK);
             EXPECT_EQ(existed, VARIANT_FALSE) << other;
             EXPECT_EQ(fs->RemoveFile(WidePath(other)), kNotFound) << other;
           }
           VARIANT_BOOL existed = 7;
           EXPECT_EQ(fs->IsFileExisted(name, &existed), S_OK);
           EXPECT_EQ(existed, VARIANT_TRUE);
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
         }},
        {"names and mode",
         [&] {
           std::string p;
           CComBSTR name = NewFile(fs, "", &p);
           EXPECT_TRUE(std::regex_match(p, std::regex(".*/vxl[0-9A-F]{8}\\.tmp"))) << p;
           struct stat st;
           ASSERT_EQ(::stat(p.c_str(), &st), 0);
           // Owner and group may read and write, others have no access.
           EXPECT_EQ(st.st_mode & 0777, 0660u);
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
           EXPECT_FALSE(OnDisk(p));
         }},
        {"size 0 reads as an empty buffer; size 100 has 100 bytes",
         [&] {
           CComBSTR empty, hundred, out;
           EXPECT_EQ(fs->CreateNewFileWithSize(0, &empty), S_OK);
           EXPECT_EQ(fs->ReadFile(empty, &out), S_OK);
           EXPECT_EQ(out.ByteLength(), 0u);
           EXPECT_EQ(fs->CreateNewFileWithSize(100, &hundred), S_OK);
           ULONGLONG size = 0;
           EXPECT_EQ(fs->GetFileSize(hundred, &size), S_OK);
           EXPECT_EQ(size, 100u);
           EXPECT_EQ(fs->RemoveFile(empty), S_OK);
           EXPECT_EQ(fs->RemoveFile(hundred), S_OK);
         }},
        {"WriteFile overwrites the beginning and keeps the rest",
         [&] {
           std::string p;
           CComBSTR name = NewFile(fs, "0123456789", &p);
           // Three bytes at offset 0 replace "012"; the file is not truncated, so its length stays
           // 10.
           EXPECT_EQ(fs->WriteFile(name, Bytes("abc")), S_OK);
           CComBSTR out;
           EXPECT_EQ(fs->ReadFile(name, &out), S_OK);
           EXPECT_EQ(Bstr(out), "abc3456789");
           // A write that returned S_OK is on disk at once for other processes.
           EXPECT_EQ(DiskContent(p), "abc3456789");
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
         }},
        {"reads past the end fail before allocating and leave no buffer",
         [&] {
           CComBSTR name = NewFile(fs, "0123456789");
           // The file holds 10 bytes. 10 at 5 would end at 15 and fails, 5 at 5 ends exactly at 10
           // and passes, and 0 at 10 is an empty read at the end. For 1 at 2^64 - 1 the 64-bit sum
           // wraps to 0, so a plain check of offset plus count against the size would let it
           // through.
           struct Read {
             ULONG count;
             ULONGLONG offset;
             HRESULT hr;
             std::string content;
           } reads[] = {
               {10, 5, kEof, ""},
               {5, 5, S_OK, "56789"},
               {0, 10, S_OK, ""},
               {1, 10, kEof, ""},
               {0xFFFFFFFFu, 0, kEof, ""},
               {1, ~0ull, kHuge, ""},
               {0xFFFFFFFFu, ~0ull - 2, kHuge, ""},
               {1, (1ull << 63) - 1, kEof, ""},
           };
           for (auto& r : reads) {
             CComBSTR out;
             EXPECT_EQ(fs->ReadFromFile(name, &out, r.count, r.offset), r.hr) << r.count << "@" << r.offset;
             if (r.hr == S_OK) {
               EXPECT_EQ(Bstr(out), r.content);
             } else {
               EXPECT_EQ(out.m_str, nullptr);
             }
           }
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
         }},
        {"writes at offsets, appends, and offsets near 2^64",
         [&] {
           CComBSTR name = NewFile(fs, "ab");
           EXPECT_EQ(fs->AppendToFile(name, Bytes("cd")), S_OK);
           // The file is 4 bytes long here, so a write at 6 leaves a gap of two bytes that read as
           // zeros, and the size becomes 8.
           EXPECT_EQ(fs->WriteToFile(name, Bytes("xy"), 6), S_OK);
           CComBSTR out;
           EXPECT_EQ(fs->ReadFile(name, &out), S_OK);
           EXPECT_EQ(Bstr(out), std::string("abcd\0\0xy", 8));
           EXPECT_EQ(fs->WriteToFile(name, Bytes("z"), ~0ull - 1), kHugeWrite);
           EXPECT_EQ(fs->WriteToFile(name, Bytes("z"), 1ull << 63), kHugeWrite);
           // The offset 2^63 - 1 is small enough to pass the COM layer, so both ways expect the
           // storage's own error: two bytes from there would end beyond the largest signed 64-bit
           // offset.
           EXPECT_EQ(fs->WriteToFile(name, Bytes("zz"), (1ull << 63) - 1), kGenFailure);
           ULONGLONG size = 0;
           EXPECT_EQ(fs->GetFileSize(name, &size), S_OK);
           EXPECT_EQ(size, 8u);
           // An empty or null buffer writes nothing.
           EXPECT_EQ(fs->AppendToFile(name, nullptr), S_OK);
           // Offset 100 lies far past the end, yet with no bytes to write the file must not grow:
           // the size stays 8.
           EXPECT_EQ(fs->WriteToFile(name, Bytes(""), 100), S_OK);
           EXPECT_EQ(fs->GetFileSize(name, &size), S_OK);
           EXPECT_EQ(size, 8u);
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
         }},
        {"odd-length buffers with zero bytes stay exact",
         [&] {
           // The explicit length is needed, since a string built from the literal alone would stop
           // at the first zero byte. Seven bytes also do not fill a whole number of UTF-16 units.
           const std::string data("a\0b\0\0c\xff", 7);
           CComBSTR name = NewFile(fs, data);
           CComBSTR out, part;
           EXPECT_EQ(fs->ReadFile(name, &out), S_OK);
           EXPECT_EQ(Bstr(out), data);
           EXPECT_EQ(fs->ReadFromFile(name, &part, 3, 1), S_OK);
           EXPECT_EQ(Bstr(part), std::string("\0b\0", 3));
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
         }},
        {"two references more need three removes; a fourth is not found",
         [&] {
           std::string p;
           CComBSTR name = NewFile(fs, "x", &p);
           // A file starts with one reference, so two more make three. The first two removes only
           // count down, and the third deletes the file.
           EXPECT_EQ(fs->AddRefToFile(name), S_OK);
           EXPECT_EQ(fs->AddRefToFile(name), S_OK);
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
           EXPECT_TRUE(OnDisk(p));
           CComBSTR out;
           EXPECT_EQ(fs->ReadFile(name, &out), S_OK);
           EXPECT_EQ(Bstr(out), "x");
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
           EXPECT_FALSE(OnDisk(p));
           EXPECT_EQ(fs->RemoveFile(name), kNotFound);
         }},
        {"folders: given, missing, a file, empty",
         [&] {
           CComBSTR inFolder, sized, missing, file;
           EXPECT_EQ(fs->CreateNewFileInFolder(WidePath(folder), &inFolder), S_OK);
           // rfind with position 0 can match only at the start, so this tests that the path begins
           // with the folder and the prefix.
           EXPECT_EQ(Narrow(inFolder).rfind(folder + "/vxl", 0), 0u) << Narrow(inFolder);
           // The folder is given with a trailing slash, and the name must still have a single one,
           // or the prefix check below fails.
           EXPECT_EQ(fs->CreateNewFileWithSizeInFolder(WidePath(folder + "/"), 7, &sized), S_OK);
           EXPECT_EQ(Narrow(sized).rfind(folder + "/vxl", 0), 0u) << Narrow(sized);
           ULONGLONG size = 0;
           EXPECT_EQ(fs->GetFileSize(sized, &size), S_OK);
           EXPECT_EQ(size, 7u);
           EXPECT_EQ(fs->CreateNewFileInFolder(WidePath(folder + "/none"), &missing), kCannotCreate);
           EXPECT_EQ(missing.m_str, nullptr);
           EXPECT_EQ(fs->CreateNewFileWithSizeInFolder(WidePath(plainFile), 5, &file), kCannotCreate);
           EXPECT_EQ(fs->RemoveFile(inFolder), S_OK);
           EXPECT_EQ(fs->RemoveFile(sized), S_OK);
         }},
        {"a sparse 4 GiB file is too long for ReadFile",
         [&] {
           CComBSTR name, out;
           // 2^32 bytes is one more than the largest 32-bit length. The 4096 MB stay below the
           // default bound of 16384 MB, so the create itself is accepted.
           ASSERT_EQ(fs->CreateNewFileWithSize(1ull << 32, &name), S_OK);
           ULONGLONG size = 0;
           EXPECT_EQ(fs->GetFileSize(name, &size), S_OK);
           EXPECT_EQ(size, 1ull << 32);
           EXPECT_EQ(fs->ReadFile(name, &out), static_cast<HRESULT>(0xFFFFFFFFu));
           EXPECT_EQ(out.m_str, nullptr);
           CComBSTR tail;
           // The last four bytes start at 4294967292 and end exactly at the file's size, so a
           // ranged read works where ReadFile refuses the whole file.
           EXPECT_EQ(fs->ReadFromFile(name, &tail, 4, (1ull << 32) - 4), S_OK);
           EXPECT_EQ(Bstr(tail), std::string(4, '\0'));
           EXPECT_EQ(fs->RemoveFile(name), S_OK);
         }},
    };
    // The trace adds the case's name to each failure. A failed ASSERT inside a case leaves only
    // that lambda, so the later cases still run, perhaps with its files left over.
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      c.run();
    }
    // Every case gave back what it made in its folder.
    EXPECT_EQ(FilesIn(folder), 0);
  }

  // The store is built from root_, so root_ must be declared before it; destruction runs in
  // reverse and takes the folder last of these members.
  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  ComThread com_;
};

TEST_F(Blobstore, EdgeCasesInProcess) {
  ComPtr<IVXLComponent> c;
  ComPtr<IVXLFileStorage> f;
  InProcess(&c, &f);
  ASSERT_EQ(c->Initialize(), S_OK);
  EdgeCases(f.Get(), false);
  c->ShutDown();
}

TEST_F(Blobstore, EdgeCasesThroughTheComponentsHost) {
  auto f = Hosted();
  ASSERT_TRUE(f);
  EdgeCases(f.Get(), true);
  // A second client of the host reaches the same storage.
  std::string p;
  // Left in the storage on purpose: its only reference is never removed, so the file can disappear
  // only through the shutdown below.
  CComBSTR name = NewFile(f.Get(), "shared", &p);
  auto g = Hosted();
  ASSERT_TRUE(g);
  CComBSTR out;
  EXPECT_EQ(g->ReadFile(name, &out), S_OK);
  EXPECT_EQ(Bstr(out), "shared");
  // The host's end shuts the storage down, which deletes what is left.
  StopHost();
  EXPECT_FALSE(OnDisk(p));
}

// The bound of what the files hold at once (1 MB here): what each create and write through
// the storage adds is weighed against the files' room on disk, theirs however written (a
// file its maker fills directly included); one past it is refused with the bound's error
// and leaves nothing, and room comes back with a removed file.
TEST_F(Blobstore, WritesPastTheTotalBoundAreRefusedAndLeaveNothing) {
  // Set before the host starts, because the storage reads the setting again at most every 5 s and
  // a later change might not be seen in time.
  ASSERT_EQ(console_.SetUInt32("/VexlorFileStorage_1.0/Application Settings/FileStorageMaxTotalMB", 1), 0u);
  auto f = Hosted();
  ASSERT_TRUE(f);
  constexpr std::uint64_t kMB = 1u << 20;
  const std::string folder = root_ / "bounded";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  CComBSTR dir = WidePath(folder), made, big, other, empty, full;
  EXPECT_EQ(f->CreateNewFileWithSizeInFolder(dir, 2 * kMB, &big), VXL_E_FILESTORAGE_BOUND);
  EXPECT_EQ(big.m_str, nullptr);
  EXPECT_EQ(FilesIn(folder), 0);
  // Takes 786432 of the 1048576 bytes and leaves 262144 for the steps below.
  ASSERT_EQ(f->CreateNewFileWithSizeInFolder(dir, 3 * kMB / 4, &made), S_OK);
  ASSERT_EQ(f->CreateNewFileInFolder(dir, &other), S_OK);
  // A write inside a file adds nothing; one beyond what is left is refused whole.
  EXPECT_EQ(f->WriteToFile(made, Bytes(std::string(4096, 'm')), 0), S_OK);
  // 524288 bytes exceed the 262144 left. The size check below shows that no part of them was
  // written.
  EXPECT_EQ(f->AppendToFile(other, Bytes(std::string(kMB / 2, 'o'))), VXL_E_FILESTORAGE_BOUND);
  // One byte, but at offset 524288 it would make the file 524289 bytes long: the growth of the
  // file is weighed, not the length of the buffer.
  EXPECT_EQ(f->WriteToFile(other, Bytes("o"), kMB / 2), VXL_E_FILESTORAGE_BOUND);
  ULONGLONG size = 7;
  EXPECT_EQ(f->GetFileSize(other, &size), S_OK);
  EXPECT_EQ(size, 0u);
  // Up to the bound itself; then not even an empty file.
  EXPECT_EQ(f->AppendToFile(other, Bytes(std::string(kMB / 4, 'o'))), S_OK);
  EXPECT_EQ(f->CreateNewFileInFolder(dir, &empty), VXL_E_FILESTORAGE_BOUND);
  EXPECT_EQ(FilesIn(folder), 2);
  EXPECT_EQ(f->RemoveFile(made), S_OK);
  EXPECT_EQ(f->RemoveFile(other), S_OK);
  // A file filled by its maker directly counts as much.
  ASSERT_EQ(f->CreateNewFileInFolder(dir, &full), S_OK);
  {
    const std::string bytes(kMB, 'd');
    // Opened by path with its own descriptor, so the storage sees none of these bytes pass through
    // its methods and can learn of them only from the file's size.
    const int fd = ::open(Narrow(full).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  EXPECT_EQ(f->CreateNewFileInFolder(dir, &empty), VXL_E_FILESTORAGE_BOUND);
  EXPECT_EQ(f->RemoveFile(full), S_OK);
  EXPECT_EQ(f->CreateNewFileInFolder(dir, &empty), S_OK);
  EXPECT_EQ(f->RemoveFile(empty), S_OK);
  EXPECT_EQ(FilesIn(folder), 0);
}

// Walks one object through its three states: before Initialize, running, and shut down. The last
// is final, since a later Initialize is refused.
TEST_F(Blobstore, LifeCycleInProcess) {
  ComPtr<IVXLComponent> c;
  ComPtr<IVXLFileStorage> f;
  InProcess(&c, &f);
  CComBSTR none = WidePath("/nowhere"), out, name;
  VARIANT_BOOL existed = 7;
  ULONGLONG size = 7;
  // Before Initialize: the plain 87, and the failure form of it where a
  // two-step method would otherwise report success.
  EXPECT_EQ(f->CreateNewFile(&name), kNotRunning);
  EXPECT_EQ(f->IsFileExisted(none, &existed), kNotRunning);
  EXPECT_EQ(f->ReadFile(none, &out), kInvalid);
  EXPECT_EQ(f->AppendToFile(none, Bytes("a")), kInvalid);
  EXPECT_EQ(f->GetFileSize(none, &size), kNotRunning);
  EXPECT_EQ(f->RemoveFile(none), kNotRunning);
  EXPECT_EQ(c->Initialize(), S_OK);
  // A second Initialize while running succeeds and changes nothing the test can see.
  EXPECT_EQ(c->Initialize(), S_OK);
  std::string p1, p2;
  CComBSTR a = NewFile(f.Get(), "one", &p1), b = NewFile(f.Get(), "two", &p2);
  // Raises the count of this file to 2, so that its deletion below shows ShutDown does not merely
  // drop one reference.
  EXPECT_EQ(f->AddRefToFile(a), S_OK);
  EXPECT_TRUE(OnDisk(p1) && OnDisk(p2));
  // ShutDown deletes every file whatever its count.
  EXPECT_EQ(c->ShutDown(), S_OK);
  EXPECT_FALSE(OnDisk(p1));
  EXPECT_FALSE(OnDisk(p2));
  EXPECT_EQ(f->IsFileExisted(a, &existed), kNotRunning);
  EXPECT_EQ(f->ReadFromFile(a, &out, 1, 0), kNotRunning);
  EXPECT_EQ(f->WriteToFile(a, Bytes("x"), 0), kNotRunning);
  EXPECT_EQ(f->ReadFile(a, &out), kInvalid);
  EXPECT_EQ(f->AppendToFile(a, Bytes("x")), kInvalid);
  EXPECT_EQ(out.m_str, nullptr);
  // An object that was shut down cannot be started again, while a repeated ShutDown is harmless
  // and answers S_OK.
  EXPECT_EQ(c->Initialize(), E_ABORT);
  EXPECT_EQ(c->ShutDown(), S_OK);
  ComPtr<ISupportErrorInfo> info;
  ASSERT_EQ(c->QueryInterface(IID_ISupportErrorInfo, info.PutVoid()), S_OK);
  // S_OK says that the interface reports rich error information, S_FALSE that it does not; only
  // the file interface is expected to.
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(vxl::com::IidOf<IVXLFileStorage>()), S_OK);
  EXPECT_EQ(info->InterfaceSupportsErrorInfo(vxl::com::IidOf<IVXLComponent>()), S_FALSE);
}

// Eight threads append to one shared file and each to a file of its own, which exercises both the
// lock of a single file and the table under concurrent creates and removes.
TEST_F(Blobstore, ThreadsOnOneFileAndOnManyThroughTheHost) {
  auto f = Hosted();
  ASSERT_TRUE(f);
  constexpr int kThreads = 8, kRecords = 100;
  std::string shared;
  CComBSTR one = NewFile(f.Get(), "", &shared);
  // Atomic because the threads add to it at the same time; it is checked once, after all of them
  // are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Declared first so that it is destroyed last, after the strings and buffers this thread
      // uses.
      ComThread com;
      std::string own;
      CComBSTR mine = NewFile(f.Get(), "", &own);
      std::string expected;
      for (int i = 0; i < kRecords; ++i) {
        // A record is 16 characters, as in "t03-r0042-data." and a newline, plus the terminating
        // zero. Thread and record number make each one unique.
        char rec[17];
        std::snprintf(rec, sizeof rec, "t%02d-r%04d-data.\n", t, i);
        expected += rec;
        // Appends to one file never share an offset.
        if (f->AppendToFile(one, Bytes(rec)) != S_OK) ++failures;
        if (f->AppendToFile(mine, Bytes(rec)) != S_OK) ++failures;
      }
      CComBSTR out;
      // Only this thread writes to its own file, so here the order of the records must match too,
      // not just their number.
      if (f->ReadFile(mine, &out) != S_OK || Bstr(out) != expected) ++failures;
      if (f->RemoveFile(mine) != S_OK) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  CComBSTR out;
  ASSERT_EQ(f->ReadFile(one, &out), S_OK);
  const std::string all = Bstr(out);
  // 8 * 100 * 16 = 12800 bytes. Two appends at the same offset would overwrite each other and
  // leave the file shorter.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRecords * 16));
  std::set<std::string> records;
  // All records have the same length, so the file can be cut every 16 bytes. The set drops
  // duplicates, and 800 distinct entries mean that none was written twice in place of another.
  for (std::size_t i = 0; i < all.size(); i += 16) records.insert(all.substr(i, 16));
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_EQ(f->RemoveFile(one), S_OK);
}

// A host killed with its files open leaves them on disk; the storage of the next host removes
// those of its name pattern that no living process holds, and nothing else.
TEST_F(Blobstore, FilesOfAKilledHostGoAtTheNextStartHeldAndOtherFilesStay) {
  auto f = Hosted();
  ASSERT_TRUE(f);
  std::string p1, p2;
  // The returned names are dropped because nothing removes these files; only their paths on disk
  // matter.
  NewFile(f.Get(), "left behind", &p1);
  NewFile(f.Get(), std::string(70000, 'x'), &p2);
  const std::string folder = p1.substr(0, p1.rfind('/'));
  // Fits the name pattern exactly, with eight hexadecimal digits, so only the descriptor this test
  // keeps open protects it from the cleanup.
  const std::string held = folder + "/vxl0000BEEF.tmp";
  const int fd = ::open(held.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Near misses of the pattern: letters that are not hexadecimal, text after ".tmp", no prefix,
  // and nine digits instead of eight. No process holds them open, so the name alone must save
  // them.
  const std::string others[] = {folder + "/vxlnothex.tmp", folder + "/vxl0000BEEF.tmp.keep", folder + "/other.tmp",
                                folder + "/vxl0000beef1.tmp"};
  for (const auto& o : others) std::ofstream(o) << "x";
  const int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(kHostService)).c_str());
  // atoi gives 0 when the pid file is empty or unreadable, and kill with pid 0 would hit the
  // test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Signal 0 only probes for the process. The wait matters because the files count as held until
  // the old host is gone, and the next start would then leave them.
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20)));
  f.Reset();
  EXPECT_TRUE(OnDisk(p1) && OnDisk(p2)) << "a killed host deletes nothing";
  auto g = Hosted();  // a new host, started by the activation
  ASSERT_TRUE(g);
  EXPECT_FALSE(OnDisk(p1));
  EXPECT_FALSE(OnDisk(p2));
  EXPECT_TRUE(OnDisk(held)) << "a file a living process holds stays";
  for (const auto& o : others) EXPECT_TRUE(OnDisk(o)) << o;
  std::string p3;
  // The new storage must also work normally after its cleanup, and the file it just made must not
  // fall to it.
  NewFile(g.Get(), "new", &p3);
  EXPECT_TRUE(OnDisk(p3));
  EXPECT_EQ(g->RemoveFile(WidePath(p3)), S_OK);
  ::close(fd);
}

}  // namespace
