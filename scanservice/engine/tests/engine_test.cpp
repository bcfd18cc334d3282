// The engine client against the real stand-in (libclamav) and Debian's spamd.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "engine/antispam.h"
#include "engine/antivirus.h"
#include "engine/engine_manager.h"
#include "engine/qr_client.h"
#include "engine/quarantine.h"
#include "engine/rpc_client.h"
#include "engine/wire.h"
#include "engine_fixture.h"
#include "quarantineclient/engine_quarantine.h"
#include "testkit/archives.h"
#include "testkit/testkit.h"
#include "win/tempfiles.h"

using namespace QVN;
using enginetest::Eicar;
using enginetest::Gtube;

namespace {

testkit::TempRoot* g_root = nullptr;
enginetest::Stand* g_stand = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "6000", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    g_root = new testkit::TempRoot;
    g_stand = new enginetest::Stand(*g_root);
    ASSERT_TRUE(g_stand->Install(g_stand->DefaultOptions()));
    ASSERT_TRUE(g_stand->StartService()) << g_stand->ServiceLog();
    CScanEngineManager m(4);
    ASSERT_TRUE(m.WaitForSE(30)) << g_stand->ServiceLog();
  }
  void TearDown() override {
    g_stand->StopService();
    g_stand->StopSpamd();
    delete g_stand;
    delete g_root;
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The tests that need spamd start it; the engine knows its port from the start.
#define NEED_SPAMD() ASSERT_TRUE(g_stand->SpamdUp()) << g_stand->SpamdLog()

std::string TempDir() {
  std::string d = g_root->path() + "/scan-tmp";
  ::mkdir(d.c_str(), 0755);
  return d;
}

size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    ::closedir(d);
  }
  return n;
}

std::u16string W(const std::string& s) { return vexlor::PathFromNarrow(s); }

EngineScanParams AgentParams() {
  // The record the scan agent starts from.
  EngineScanParams p = DefaultEngineScanParams();
  p.fields[0] = 12;
  return p;
}

struct AvRun {
  bool ok = false;
  ScanResult verdict = Clean;
  VirusType type = 0;
  std::u16string details;
  uint32_t bits = 0;
  std::vector<uint8_t> changed;
};

AvRun ScanBuf(const std::string& data, const std::u16string& prohibited = u"",
              EngineScanParams params = AgentParams(), bool deep_bad = true) {
  CAntiVirusManager m;
  if (!prohibited.empty()) m.SetProhibitedTypes(prohibited);
  m.SetScanOptions(params, true, true, true, true, true, true, true, deep_bad, true);
  AvRun r;
  CVirusScanResult res;
  CVirusScanBuffer buf(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &r.changed);
  r.ok = m.ScanBuffer(buf, res);
  r.verdict = res->verdict;
  r.type = res->virus_type;
  r.details = res.GetDetails();
  r.bits = res->engine_bits;
  return r;
}

AvRun ScanPath(const std::string& path, const std::u16string& prohibited = u"") {
  CAntiVirusManager m;
  if (!prohibited.empty()) m.SetProhibitedTypes(prohibited);
  m.SetScanOptions(AgentParams(), true, true, true, true, true, true, true, true, true);
  AvRun r;
  CVirusScanResult res;
  r.ok = m.ScanFile(W(path), res);
  r.verdict = res->verdict;
  r.type = res->virus_type;
  r.details = res.GetDetails();
  r.bits = res->engine_bits;
  return r;
}

// ---------------------------------------------------------------------------
// Anti-virus.

TEST(AntiVirus, TheTestFileIsInfectedByFileAndByBuffer) {
  AvRun b = ScanBuf(Eicar());
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(Infected, b.verdict);
  EXPECT_EQ(1, b.type);
  EXPECT_EQ(u"Eicar-Test-Signature", b.details);
  std::string f = g_root->path() + "/eicar.com";
  testkit::WriteFile(f, Eicar());
  AvRun p = ScanPath(f);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(Infected, p.verdict);
  EXPECT_EQ(u"Eicar-Test-Signature", p.details);
  // Clean data is clean, and an empty buffer is not sent at all.
  AvRun c = ScanBuf("just some harmless text");
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(Clean, c.verdict);
  EXPECT_TRUE(c.details.empty());
  AvRun e = ScanBuf("");
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(Clean, e.verdict);
}

TEST(AntiVirus, AZipHoldingAProhibitedTypeIsSuspicious) {
  std::string zip = enginetest::Zip({{"readme.txt", "hello"}, {"setup.exe", "MZ not really a program"}});
  AvRun r = ScanBuf(zip, u"exe;com");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Suspicious, r.verdict);
  EXPECT_EQ(u"The container holds files of prohibited types!", r.details);
  AvRun allowed = ScanBuf(zip, u"com;bat");
  EXPECT_EQ(Clean, allowed.verdict);
  // The same container again, as a buffer and as a file: libclamav answers it
  // from its cache of clean objects, and its inner objects are still reported.
  EXPECT_EQ(Suspicious, ScanBuf(zip, u"exe").verdict);
  const std::string f = g_root->path() + "/again.zip";
  testkit::WriteFile(f, zip);
  EXPECT_EQ(Suspicious, ScanPath(f, u"exe").verdict);
  ::unlink(f.c_str());
  // A container inside another one that was scanned alone before (and found
  // clean by libclamav): its inner objects are reported inside the outer one too.
  const std::string inner = enginetest::Zip({{"tool.exe", "MZ another program"}, {"notes.txt", "notes"}});
  EXPECT_EQ(Clean, ScanBuf(inner, u"com").verdict);
  EXPECT_EQ(Suspicious, ScanBuf(enginetest::Zip({{"inner.zip", inner}}), u"exe").verdict);
  // An infected container is infected, whatever it holds.
  AvRun infected = ScanBuf(enginetest::Zip({{"setup.exe", Eicar()}}), u"exe");
  EXPECT_EQ(Infected, infected.verdict);
}

// Files up to 32 MiB are read whole by the engine and scanned from memory,
// larger ones by name: the findings and the names of inner objects are the same.
TEST(AntiVirus, FilesOfEverySizeGiveTheSameFindings) {
  struct Case {
    const char* name;
    std::string content;
    std::u16string prohibited;
    ScanResult verdict;
  };
  // Contents of this test alone: libclamav does not look into an object again
  // that it found clean before, so a container another test scanned would
  // report no inner objects.
  const std::string zip = enginetest::Zip({{"notes.txt", "files of every size"}, {"tool.exe", "MZ not a program either"}});
  auto padded = [](size_t size) {
    std::string s(size, 'f');
    s.replace(s.size() - Eicar().size(), Eicar().size(), Eicar());
    return s;
  };
  const Case cases[] = {
      {"inner.zip", zip, u"exe;com", Suspicious},
      {"allowed.zip", zip, u"com;bat", Clean},
      {"two-mib.bin", padded(2u << 20), u"", Infected},
      {"big.bin", padded((32u << 20) + 4096), u"", Infected},
  };
  for (const Case& c : cases) {
    const std::string f = g_root->path() + "/" + c.name;
    testkit::WriteFile(f, c.content);
    AvRun r = ScanPath(f, c.prohibited);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(c.verdict, r.verdict) << c.name;
    ::unlink(f.c_str());
  }
}

TEST(AntiVirus, AHeuristicFindIsProbablyAVirus) {
  AvRun r = ScanBuf("data " + enginetest::HeuristicMarker() + " data");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Suspicious, r.verdict);
  EXPECT_EQ(3, r.type);
  EXPECT_EQ(u"Probably Heuristics.Vexlor.Test.Generic", r.details);
  // Heuristic analysis off: not reported.
  CAntiVirusManager m;
  m.SetScanOptions(AgentParams(), true, false, true, true, true, true, true, true, true);
  std::string data = "data " + enginetest::HeuristicMarker();
  CVirusScanResult res;
  std::vector<uint8_t> changed;
  CVirusScanBuffer buf(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &changed);
  ASSERT_TRUE(m.ScanBuffer(buf, res));
  EXPECT_EQ(Clean, res->verdict);
}

TEST(AntiVirus, KindsOfMalwareByTheirNames) {
  struct Case {
    const char* kind;
    const char* tail;
    VirusType type;
    const char16_t* name;
  } cases[] = {{"ADWARE", "11b0", 4, u"Adware.Vexlor.Test"},   {"DIALER", "42d7", 5, u"Dialer.Vexlor.Test"},
               {"JOKE", "08ee", 6, u"Joke.Vexlor.Test"},       {"RISKWARE", "63a1", 7, u"Riskware.Vexlor.Test"},
               {"HACKTOOL", "d95f", 8, u"HackTool.Vexlor.Test"}, {"KNOWN", "9f3c", 1, u"Vexlor.Test.Known"}};
  for (const Case& c : cases) {
    AvRun r = ScanBuf("x " + enginetest::Marker(c.kind, c.tail) + " y");
    ASSERT_TRUE(r.ok) << c.kind;
    EXPECT_EQ(Infected, r.verdict) << c.kind;
    EXPECT_EQ(c.type, r.type) << c.kind;
    EXPECT_EQ(std::u16string(c.name), r.details) << c.kind;
  }
}

// A kind of malware whose action byte is 8 (the console's box of that kind unchecked) is
// not reported as that threat; the other kinds, and a virus beside it, still are.
TEST(AntiVirus, AKindOfMalwareThatIsOffIsNotReported) {
  struct Kind {
    const char* kind;
    const char* tail;
    int offset;  // of its action byte
  } kinds[] = {{"ADWARE", "11b0", 54}, {"DIALER", "42d7", 55}, {"JOKE", "08ee", 56},
               {"RISKWARE", "63a1", 57}, {"HACKTOOL", "d95f", 58}};
  for (const Kind& k : kinds) {
    EngineScanParams off = AgentParams();
    off.actions[k.offset - 48] = 8;
    const std::string marker = enginetest::Marker(k.kind, k.tail);
    AvRun r = ScanBuf("x " + marker + " y", u"", off);
    ASSERT_TRUE(r.ok) << k.kind;
    EXPECT_EQ(Clean, r.verdict) << k.kind;
    r = ScanBuf("x " + marker + " " + Eicar(), u"", off);
    EXPECT_EQ(Infected, r.verdict) << k.kind;
    EXPECT_EQ(u"Eicar-Test-Signature", r.details) << k.kind;
    // On (1, the box checked): reported.
    off.actions[k.offset - 48] = 1;
    EXPECT_EQ(Infected, ScanBuf("x " + marker + " y", u"", off).verdict) << k.kind;
  }
  // Another kind's byte does not turn this one off.
  EngineScanParams others = AgentParams();
  for (int o = 55; o <= 58; ++o) others.actions[o - 48] = 8;
  EXPECT_EQ(Infected, ScanBuf("x " + enginetest::Marker("ADWARE", "11b0") + " y", u"", others).verdict);
}

std::string Nested(const std::string& inner, int levels) { return enginetest::NestedZip(inner, levels); }

// A zip whose one file says it holds `size` bytes once inflated (both headers).
std::string ZipClaiming(const std::string& name, const std::string& data, uint32_t size) {
  std::string zip = enginetest::Zip({{name, data}});
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  put(22);  // the local header's size
  const size_t central = zip.find(std::string("PK\x01\x02", 4));
  put(central + 24);
  return zip;
}

// A scan the engine stopped at a limit (nesting, size) could not be checked: a bad
// object whatever the too-deep and too-big switches say, never a clean one.
TEST(AntiVirus, AScanStoppedAtALimitIsABadObject) {
  const std::string padded = std::string(10000, 'a') + Eicar();
  std::vector<std::pair<std::string, std::string>> many;  // more files than libclamav looks into
  for (int i = 0; i <= 10000; ++i) many.push_back({"f" + std::to_string(i) + ".txt", "clean"});
  struct Case {
    const char* name;
    std::string data;
    int32_t nesting;   // 0: the agent's 16
    int32_t max_size;  // greatest archive size; 0: the engine's own
    bool flags_bad;
    ScanResult verdict;
    const char16_t* details;
  } cases[] = {
      {"6 deep, limit 2", Nested(Eicar(), 6), 2, 0, true, BadObject,
       u"Checking interrupted: too deep archive or message"},
      {"6 deep, limit 2, switch off", Nested(Eicar(), 6), 2, 0, false, BadObject,
       u"Checking interrupted: too deep archive or message"},
      {"16 deep", Nested(Eicar(), 16), 0, 0, false, BadObject, u"Checking interrupted: too deep archive or message"},
      {"20 deep", Nested(Eicar(), 20), 0, 0, false, BadObject, u"Checking interrupted: too deep archive or message"},
      {"16 deep, nothing inside", Nested("clean text", 16), 0, 0, false, BadObject,
       u"Checking interrupted: too deep archive or message"},
      {"15 deep", Nested(Eicar(), 15), 0, 0, false, Infected, u"Eicar-Test-Signature"},
      {"over the size limit", padded, 0, 4096, false, BadObject, u"Checking interrupted: too big archive file"},
      {"zipped, over the size limit", enginetest::Zip({{"padded.txt", padded}}), 0, 4096, false, BadObject,
       u"Checking interrupted: too big archive file"},
      {"within the size limit", padded, 0, 1 << 20, false, Infected, u"Eicar-Test-Signature"},
      {"more files than the engine looks into", enginetest::Zip(many), 0, 0, false, BadObject,
       u"Checking interrupted: too big archive file"},
      {"an inner file past what the engine scans", ZipClaiming("big.txt", "small", 0xFFFFFFF0u), 0, 0, false,
       BadObject, u"Checking interrupted: too big archive file"},
  };
  for (const Case& c : cases) {
    EngineScanParams p = AgentParams();
    if (c.nesting) p.fields[3] = c.nesting;
    p.fields[4] = c.max_size;
    AvRun r = ScanBuf(c.data, u"", p, c.flags_bad);
    ASSERT_TRUE(r.ok) << c.name;
    EXPECT_EQ(c.verdict, r.verdict) << c.name;
    EXPECT_EQ(std::u16string(c.details), r.details) << c.name;
  }
}

// What an ordinary extraction tool opens, the scan sees: archives and compressed streams
// that libclamav does not unpack, made by Debian's tools, are read member by member; the
// same forms of a clean file are clean; a prefix of each (what a client holds before the
// end arrives) that hides its content is no clean object; an encrypted zip keeps its switch.
TEST(AntiVirus, ArchivesAndStreamsAreReadAsExtractionToolsReadThem) {
  const std::string dir = g_root->path() + "/forms";
  ::mkdir(dir.c_str(), 0755);
  const auto infected = testkit::ArchiveForms(dir, "eicar.com", Eicar());
  ASSERT_EQ(infected.size(), 9u);
  for (const auto& f : infected) {
    AvRun r = ScanBuf(f.bytes);
    ASSERT_TRUE(r.ok) << f.label;
    EXPECT_EQ(Infected, r.verdict) << f.label;
    EXPECT_EQ(u"Eicar-Test-Signature", r.details) << f.label;
    // the same bytes as a file (scanned from its mapping)
    const std::string path = dir + "/scan-" + f.file;
    ASSERT_TRUE(testkit::WriteFile(path, f.bytes));
    EXPECT_EQ(Infected, ScanPath(path).verdict) << f.label;
    // What a client holds of it before the end: never a clean object while a user's
    // tool would extract the virus from it, and nothing from which none can is infected.
    for (size_t cut : {f.bytes.size() / 2, f.bytes.size() - 1}) {
      const std::string prefix = f.bytes.substr(0, cut);
      AvRun p = ScanBuf(prefix);
      ASSERT_TRUE(p.ok) << f.label << " " << cut;
      if (testkit::ExtractsTo(dir, prefix, Eicar())) {
        EXPECT_NE(Clean, p.verdict) << f.label << " " << cut << " " << p.bits;
      }
    }
  }
  const auto clean = testkit::ArchiveForms(dir, "notes.txt", std::string(3000, 'n') + " nothing here\n");
  ASSERT_EQ(clean.size(), 9u);
  for (const auto& f : clean) {
    AvRun r = ScanBuf(f.bytes);
    ASSERT_TRUE(r.ok) << f.label;
    EXPECT_EQ(Clean, r.verdict) << f.label << " " << r.bits;
    // Cut short, it could not be checked; but a .Z stream has no end of its own (any
    // prefix is a whole one), and a prefix that holds the first of two zips whole is it.
    AvRun p = ScanBuf(f.bytes.substr(0, f.bytes.size() - 4));
    const bool whole = f.label == "compress" || f.label == "zip-after-a-clean-zip";
    EXPECT_EQ(whole ? Clean : BadObject, p.verdict) << f.label << " " << p.bits;
  }

  // A large member (over what is held in memory: it goes through a temporary file).
  ASSERT_TRUE(testkit::ShellIn(dir, "head -c 40000000 /dev/urandom > big.bin && cat eicar.com >> big.bin && "
                                    "tar --zstd -cf big.tar.zst big.bin"));
  EXPECT_EQ(Infected, ScanPath(dir + "/big.tar.zst").verdict);

  // Encrypted: "ScannerTreatPswrdArchivesAsBad" decides.
  // An encrypted member beside one that libclamav cannot unpack hides nothing.
  ASSERT_TRUE(testkit::ShellIn(dir, "7zz a -tzip -mm=LZMA -psecret enc.zip eicar.com && "
                                    "7zz a -tzip -psecret -mem=ZipCrypto mixed.zip clean.txt && "
                                    "7zz a -tzip -mm=LZMA mixed.zip eicar.com"));
  for (bool bad : {true, false}) {
    for (const char* file : {"enc.zip", "mixed.zip"}) {
      const std::string bytes = testkit::ReadFile(dir + "/" + file);
      CAntiVirusManager m;
      m.SetScanOptions(AgentParams(), true, true, true, bad, true, true, true, true, true);
      CVirusScanResult res;
      std::vector<uint8_t> changed;
      CVirusScanBuffer buf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &changed);
      ASSERT_TRUE(m.ScanBuffer(buf, res));
      if (std::string(file) == "mixed.zip") {
        EXPECT_EQ(Infected, res->verdict) << bad;
      } else {
        EXPECT_EQ(bad ? BadObject : Clean, res->verdict) << bad;
        if (bad) { EXPECT_EQ(u"Impossible to check: encrypted archive", res.GetDetails()); }
      }
    }
  }

  // The profile's limits hold for what the reader gives: a 16-deep nest of tar.zst
  // around the virus is too deep for the default level; a stream that gives far more
  // than it holds (past the greatest ratio) too big.
  ASSERT_TRUE(testkit::ShellIn(dir, "cp eicar.com n0 && for i in $(seq 1 17); do tar --zstd -cf n$i n$((i-1)); done"));
  AvRun deep = ScanBuf(testkit::ReadFile(dir + "/n17"));
  EXPECT_EQ(BadObject, deep.verdict);
  EXPECT_EQ(u"Checking interrupted: too deep archive or message", deep.details);
  AvRun shallow = ScanBuf(testkit::ReadFile(dir + "/n3"));
  EXPECT_EQ(Infected, shallow.verdict);
  // A stream whose bytes begin as an empty tar's end blocks: lzip -d gives what follows.
  ASSERT_TRUE(testkit::ShellIn(dir, "(head -c 2048 /dev/zero; cat eicar.com) | lzip -c > after-zeros.lz"));
  EXPECT_EQ(Infected, ScanBuf(testkit::ReadFile(dir + "/after-zeros.lz")).verdict);
  ASSERT_TRUE(testkit::ShellIn(dir, "head -c 200000000 /dev/zero | lzip -9 -c > zeros.lz"));
  AvRun ratio = ScanBuf(testkit::ReadFile(dir + "/zeros.lz"));
  EXPECT_EQ(BadObject, ratio.verdict);
  EXPECT_EQ(u"Checking interrupted: too big archive file", ratio.details);
}

// A file larger than libclamav can scan (2 GiB - 1) is not checked, not passed as clean:
// a sparse file, so that it takes no room.
TEST(AntiVirus, AFileLargerThanTheEngineScansIsABadObject) {
  const std::string f = g_root->path() + "/huge.bin";
  const off_t size = (off_t(5) << 29) + 68;  // 2.5 GiB and the test file
  {
    const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, Eicar().data(), Eicar().size(), size - static_cast<off_t>(Eicar().size())),
              static_cast<ssize_t>(Eicar().size()));
    ::close(fd);
  }
  AvRun r = ScanPath(f);
  ::unlink(f.c_str());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(BadObject, r.verdict);
  EXPECT_EQ(u"Checking interrupted: too big archive file", r.details);
}

TEST(AntiVirus, LargeBuffersGoThroughATemporaryFileThatIsGoneAfterwards) {
  const std::string tmp = TempDir();
  ::setenv("TMP", tmp.c_str(), 1);
  std::string big(1048577, 'a');
  big.replace(big.size() - Eicar().size(), Eicar().size(), Eicar());
  AvRun r = ScanBuf(big);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(Infected, r.verdict);
  EXPECT_EQ(0u, FilesIn(tmp));
  // Exactly 1 MiB is scanned in memory.
  std::string mib(1048576, 'b');
  mib.replace(0, Eicar().size(), Eicar());
  EXPECT_EQ(Infected, ScanBuf(mib).verdict);
  EXPECT_EQ(0u, FilesIn(tmp));
  ::unsetenv("TMP");
}

// The engine's scans make their folders in a temporary folder of the engine's own (not
// among every other program's files in the shared one), left empty after each scan and
// gone with the engine.
std::vector<std::string> EngineTempFolders() {
  std::vector<std::string> found;
  const std::string temp = vxl::TempFolder();
  if (DIR* d = ::opendir(temp.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name).rfind("vexlor-engine.", 0) == 0) found.push_back(temp + "/" + e->d_name);
    ::closedir(d);
  }
  return found;
}

TEST(AntiVirus, ScansWorkInATemporaryFolderOfTheEnginesOwnThatGoesWithIt) {
  std::vector<std::string> folders = EngineTempFolders();
  ASSERT_EQ(1u, folders.size());
  struct stat st {};
  ASSERT_EQ(0, ::stat(folders[0].c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  const std::string dir = g_root->path() + "/own-temp";
  ::mkdir(dir.c_str(), 0755);
  const auto forms = testkit::ArchiveForms(dir, "eicar.com", Eicar());
  ASSERT_FALSE(forms.empty());
  for (const auto& f : forms) EXPECT_EQ(Infected, ScanBuf(f.bytes).verdict) << f.label;
  EXPECT_EQ(0u, FilesIn(folders[0]));
  ASSERT_TRUE(g_stand->StopService());
  EXPECT_TRUE(EngineTempFolders().empty());
  ASSERT_TRUE(g_stand->StartService());
  CScanEngineManager m(4);
  ASSERT_TRUE(m.WaitForSE(20));
  EXPECT_EQ(1u, EngineTempFolders().size());
}

// A stand-in killed in the middle of its work leaves its folder with what its scans had
// made in it: the next start removes it, and leaves a running one's folder alone.
TEST(AntiVirus, AKilledEnginesFolderIsRemovedAtTheNextStart) {
  std::vector<std::string> folders = EngineTempFolders();
  ASSERT_EQ(1u, folders.size());
  const std::string killed = folders[0];
  ::mkdir((killed + "/clamav-cut").c_str(), 0700);
  testkit::WriteFile(killed + "/clamav-cut/part.tmp", std::string(4096, 'x'));
  // Another user's folder of the same name is not this stand-in's to remove.
  const std::string foreign = vxl::TempFolder() + "/vexlor-engine.nobody";
  ::mkdir(foreign.c_str(), 0700);
  ASSERT_EQ(0, ::chown(foreign.c_str(), 65534, 65534));
  const pid_t pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
  ASSERT_TRUE(testkit::WaitFor([&] { return g_stand->StartService(); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)))
      << g_stand->ServiceLog();
  CScanEngineManager m(4);
  ASSERT_TRUE(m.WaitForSE(20));
  struct stat st {};
  EXPECT_NE(0, ::lstat(killed.c_str(), &st));
  EXPECT_EQ(0, ::lstat(foreign.c_str(), &st));
  ::rmdir(foreign.c_str());
  folders = EngineTempFolders();
  ASSERT_EQ(1u, folders.size());
  EXPECT_NE(killed, folders[0]);
  EXPECT_EQ(Infected, ScanBuf(Eicar()).verdict);
}

TEST(AntiVirus, CurableDataComesBackCured) {
  const std::string marker = enginetest::CurableMarker();
  std::string small = "head " + marker + " tail";
  AvRun s = ScanBuf(small);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(Curable, s.verdict);
  EXPECT_EQ(u"Vexlor.Test.Curable", s.details);
  EXPECT_EQ("head " + std::string(marker.size(), ' ') + " tail", std::string(s.changed.begin(), s.changed.end()));

  ::setenv("TMP", TempDir().c_str(), 1);
  std::string big(3 << 20, 'z');
  big.replace(100, marker.size(), marker);
  big.replace(big.size() - 200, marker.size(), marker);
  AvRun b = ScanBuf(big);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(Curable, b.verdict);
  std::string expect = big;
  expect.replace(100, marker.size(), std::string(marker.size(), ' '));
  expect.replace(big.size() - 200, marker.size(), std::string(marker.size(), ' '));
  ASSERT_EQ(expect.size(), b.changed.size());
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), b.changed.begin()));
  EXPECT_EQ(0u, FilesIn(TempDir()));
  ::unsetenv("TMP");

  // A file is cured in place.
  std::string f = g_root->path() + "/curable.txt";
  testkit::WriteFile(f, small);
  AvRun p = ScanPath(f);
  EXPECT_EQ(Curable, p.verdict);
  EXPECT_EQ("head " + std::string(marker.size(), ' ') + " tail", testkit::ReadFile(f));
  // Other data is left as it is.
  AvRun other = ScanBuf(Eicar());
  EXPECT_TRUE(other.changed.empty());
}

TEST(AntiVirus, TheStandInNeverCuresThroughALink) {
  std::string target = g_root->path() + "/target.txt";
  std::string link = g_root->path() + "/link.txt";
  std::string data = "x " + enginetest::CurableMarker();
  testkit::WriteFile(target, data);
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  // Straight to the engine, the link as the path (the client would resolve it).
  CScanEngineManager m(4);
  ASSERT_TRUE(m.HasClient());
  EngineScanParams p = AgentParams();
  p.fields[8] |= 0x10;
  vexlor::wire::ScanOpen open;
  RPC_BINDING_HANDLE h = m.client()->scan().handle();
  ASSERT_EQ(0, vxl::rpc::Call(h, vexlor::ScanInterface(), 0, open));
  vexlor::wire::ScanObject obj;
  obj.context = open.context;
  obj.params = p;
  obj.path = W(link);
  ASSERT_EQ(0, vxl::rpc::Call(h, vexlor::ScanInterface(), 5, obj));
  uint32_t bits = 0;
  bool status = false;
  for (int i = 0; i < 100 && !status; ++i) {
    vexlor::wire::ScanFetch f;
    f.context = open.context;
    f.count = 65536;
    ASSERT_EQ(0, vxl::rpc::Call(h, vexlor::ScanInterface(), 2, f));
    size_t pos = 0;
    while (pos + 12 <= f.data.size()) {
      uint32_t len, kind;
      std::memcpy(&len, &f.data[pos], 4);
      std::memcpy(&kind, &f.data[pos + 8], 4);
      if (kind == vexlor::kKindResult) {
        uint32_t b;
        std::memcpy(&b, &f.data[pos + 16], 4);
        bits |= b;
      }
      if (kind == vexlor::kKindStatus) status = true;
      pos += 4 + len;
    }
  }
  vexlor::wire::ScanClose close;
  close.context = open.context;
  vxl::rpc::Call(h, vexlor::ScanInterface(), 1, close);
  EXPECT_TRUE(status);
  EXPECT_EQ(0x1u | 0x40u, bits);  // found, not written back
  EXPECT_EQ(data, testkit::ReadFile(target));
}

TEST(ScanClient, DevicePathsGoUnchangedAndABufferWithoutChangesGetsAnEmptyBlock) {
  CScanEngineManager m(4);
  ASSERT_TRUE(m.HasClient());
  EngineScanParams p = AgentParams();
  uint32_t out0 = 77;
  ASSERT_EQ(0, m.client()->scan().scan_file(&p, u"\\DEVICE\\HarddiskVolume9\\x", &out0, nullptr, true, nullptr));
  EXPECT_EQ(0x00800020u, m.client()->result_bits());  // the engine was given the path as it stands
  EXPECT_EQ(u"\\DEVICE\\HarddiskVolume9\\x;", m.client()->objects());
  m.client()->ClearScanState();
  const std::string data = "nothing to change";
  uint8_t* changed = nullptr;
  uint32_t length = 99, out32 = 0;
  uint64_t value = 5;
  ASSERT_EQ(0, m.client()->scan().scan_buffer(&p, reinterpret_cast<const uint8_t*>(data.data()),
                                              static_cast<uint32_t>(data.size()), &changed, &length, &out32, &value));
  EXPECT_NE(nullptr, changed);
  EXPECT_EQ(0u, length);
  EXPECT_EQ(1u, out32);  // objects scanned
  EXPECT_EQ(5u, value);  // the engine's answer to the value sent
  vexlor::rpc_free(changed);
}

// ---------------------------------------------------------------------------
// Anti-spam.

struct SpamRun {
  bool ok = false;
  int32_t result = -1;
  int32_t score = 0;
  std::u16string details;
};

SpamRun SpamBuf(const std::string& msg, const std::u16string& list = u"", bool wide = false) {
  CAntiSpamManager m;
  m.SetScanOptions(list, 789505);
  CSpamScanResult res;
  SpamRun r;
  if (wide) {
    std::u16string w = vexlor::PathFromNarrow(msg);
    CSpamScanBuffer b(w.data(), w.size() * 2, true);
    r.ok = m.ScanBuffer(b, res);
  } else {
    CSpamScanBuffer b(msg.data(), msg.size(), false);
    r.ok = m.ScanBuffer(b, res);
  }
  r.result = res->result;
  r.score = res->score;
  r.details = res.GetDetails().wide();
  return r;
}

std::string Mail(const std::string& from, const std::string& body) {
  return "From: Someone <" + from + ">\r\nTo: you@example.org\r\nSubject: hello\r\n\r\n" + body + "\r\n";
}

TEST(AntiSpam, TheTestMessageIsSpamWithScoreAndRuleNames) {
  NEED_SPAMD();
  for (bool wide : {false, true}) {
    SpamRun r = SpamBuf(Mail("sender@example.com", Gtube()), u"", wide);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Spam, r.result);
    EXPECT_GE(r.score, 100000);  // round(100 x spamd's score); the test message scores 1000 and more
    EXPECT_NE(std::u16string::npos, r.details.find(u"GTUBE")) << vexlor::PathToNarrow(r.details);
    EXPECT_LT(r.details.size(), 260u);
  }
  std::string f = g_root->path() + "/gtube.eml";
  testkit::WriteFile(f, Mail("sender@example.com", Gtube()));
  CAntiSpamManager m;
  m.SetScanOptions(u"", 789505);
  CSpamScanResult res;
  ASSERT_TRUE(m.ScanFile(W(f), res));
  EXPECT_EQ(Spam, res->result);
  EXPECT_LT(res->details.size(), 259u);
  // An ordinary message is not spam.
  SpamRun ham = SpamBuf(Mail("sender@example.com", "Shall we meet at noon tomorrow?"));
  ASSERT_TRUE(ham.ok);
  EXPECT_EQ(Clean, ham.result);
  EXPECT_FALSE(m.ScanFile(u"", res));
}

TEST(AntiSpam, BlackAndWhiteLinesDecideFirst) {
  NEED_SPAMD();
  SpamRun black = SpamBuf(Mail("Bad@Example.com", "Shall we meet at noon?"), u"+friend@example.org\r\n-bad@example.com");
  EXPECT_EQ(Spam, black.result);
  EXPECT_EQ(10000, black.score);
  EXPECT_EQ(u"BLACK_LIST", black.details);
  SpamRun domain = SpamBuf(Mail("anyone@spam.example", "hello"), u"-@spam.example");
  EXPECT_EQ(Spam, domain.result);
  SpamRun white = SpamBuf(Mail("friend@example.org", Gtube()), u"-friend@example.org\n+friend@example.org");
  EXPECT_EQ(Clean, white.result);  // white wins
  EXPECT_EQ(u"WHITE_LIST", white.details);
  SpamRun other = SpamBuf(Mail("x@example.net", Gtube()), u"+friend@example.org");
  EXPECT_EQ(Spam, other.result);
}

TEST(AntiSpam, LargeMessagesGoThroughATemporaryFile) {
  const std::string tmp = TempDir();
  ::setenv("TMP", tmp.c_str(), 1);
  std::string body(1048577, 'a');
  std::string msg = Mail("friend@example.org", body);
  SpamRun r = SpamBuf(msg, u"-friend@example.org");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(Spam, r.result);
  EXPECT_EQ(0u, FilesIn(tmp));
  ::unsetenv("TMP");
}

TEST(AntiSpam, InformationAboutTheAntiSpamPart) {
  NEED_SPAMD();
  CScanEngineManager m(4);
  ASSERT_TRUE(m.HasClient());
  std::u16string info;
  m.client()->GetAntiSpamInfo(&info);
  EXPECT_EQ(0u, info.find(u"spamd SPAMD/")) << vexlor::PathToNarrow(info);
  EXPECT_TRUE(m.client()->IsAntiSpamLoaded());
}

// ---------------------------------------------------------------------------
// The engine manager.

TEST(EngineManager, DescriptionVersionAndBases) {
  NEED_SPAMD();
  CScanEngineManager m(4);
  ASSERT_TRUE(m.HasClient());
  EngineVersion client, engine;
  uint32_t tc = 0, ec = 0;
  char16_t* text = nullptr;
  vexlor::BasesInfoEntry* entries = nullptr;
  EXPECT_EQ(uint32_t(enginetest::kBasesTime),
            m.client()->scan().get_bases_info(&client, &engine, nullptr, nullptr, &tc, &text, &ec, &entries));
  vexlor::FreeBasesInfo(text, ec, entries);
  std::string cv = std::to_string(client.parts[0]) + "." + std::to_string(client.parts[1]) + "." +
                   std::to_string(client.parts[2]) + "." + std::to_string(client.parts[3]);
  std::u16string d;
  ASSERT_EQ(0, m.client()->GetDescription(&d));
  const std::string when = "Tue Nov 14 22:13:20 2023\n";
  std::string expect = "ScanClient: " + cv + "; \nScanEngine: 6.0.302.40; \nAnti-Spam: spamd SPAMD/1.5; Loaded: Yes; \n" +
                       "\n[Bases]\nRecords: 11; \nLastUpdate: " + when + "; \n" + "vexlor.hdb - 2 virus records\ndate: " +
                       when + "vexlor.ndb - 9 virus records\ndate: " + when;
  EXPECT_EQ(expect, vexlor::PathToNarrow(d));
  uint32_t total = 0;
  EXPECT_EQ(11u, m.client()->GetTotalRecords(&total));
  EXPECT_EQ(11u, total);
  EXPECT_EQ(uint32_t(enginetest::kBasesTime), m.GetLastUpdate());
}

TEST(EngineManager, TheEngineVersionComesFromTheQuotedImagePathWithOptions) {
  CScanEngineManager m(4);
  uint32_t v = 0;
  EXPECT_TRUE(m.client()->CheckEngineVersion(60302040, &v));
  EXPECT_EQ(60302040u, v);
  EXPECT_FALSE(m.client()->CheckEngineVersion(60302041, &v));
  std::u16string image;
  ASSERT_EQ(0, vxl::reg::GetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\VexlorEngine",
                                   u"ImagePath", &image));
  EXPECT_EQ(u'"', image[0]);
  EXPECT_NE(std::u16string::npos, image.find(u" --signatures "));
}

TEST(EngineManager, WaitForTheEngine) {
  CScanEngineManager m(4);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.WaitForSE(0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// ---------------------------------------------------------------------------
// The binding layer.

TEST(Bindings, ProtocolNamesEndpointsAndTimeOuts) {
  vexlor::rpc_client_t lpc(0, nullptr, nullptr, "LPC", nullptr, false);
  EXPECT_EQ("ncalrpc", lpc.protocol_sequence());
  EXPECT_STREQ("ncalrpc:[Vexlor]", lpc.string_binding());
  vexlor::rpc_client_t other(0, nullptr, nullptr, "smoke-signals", nullptr, false);
  EXPECT_EQ("ncacn_np", other.protocol_sequence());
  EXPECT_STREQ("ncacn_np:[\\\\pipe\\\\Vexlor]", other.string_binding());
  vexlor::rpc_client_t tcp(0, nullptr, nullptr, "tcp", nullptr, false);
  EXPECT_STREQ("ncacn_ip_tcp:[31197]", tcp.string_binding());
  vexlor::rpc_client_t mapped(0, &vexlor::BaseInterface(), nullptr, "np", nullptr, false);
  EXPECT_STREQ("ncacn_np:", mapped.string_binding());  // the endpoint map supplies it
  EXPECT_EQ(0, mapped.status());
  const char* saved = std::getenv("VXL_ENGINE_TIMEOUT_MS");
  std::string keep = saved ? saved : "";
  ::unsetenv("VXL_ENGINE_TIMEOUT_MS");
  vexlor::rpc_client_t def(0, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(30000ull * 10000ull, def.timeout());
  ::setenv("VXL_ENGINE_TIMEOUT_MS", keep.c_str(), 1);
  vexlor::rpc_client_t given(1500, nullptr, nullptr, nullptr, nullptr, false);
  EXPECT_EQ(1500ull * 10000ull, given.timeout());
  // Disconnect without a handle, then bind again from the kept string binding.
  ASSERT_TRUE(def.disconnect());
  EXPECT_FALSE(def.disconnect());
  EXPECT_EQ(RPC_S_INVALID_BINDING, def.status());
  EXPECT_TRUE(def.connect());
  EXPECT_EQ(0, def.status());
}

TEST(Bindings, ASpamCheckThatFailsLeavesTheOutValueUntouched) {
  vexlor::sp_client_t c(300, false, "no-such-endpoint", "ncalrpc", nullptr, false);
  uint32_t score = 0;
  char16_t details[4] = {};
  int32_t result = 12345;
  EXPECT_FALSE(c.check_buffer_w(0, nullptr, nullptr, 0, 0, 0, 1, u"x", nullptr, &score, 4, details, nullptr, 0,
                                nullptr, nullptr, &result));
  EXPECT_EQ(12345, result);
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, c.status());
  EXPECT_EQ(0u, c.is_ready());
}

// ---------------------------------------------------------------------------
// The quarantine.

TEST(Quarantine, TheEngineRefusesBadRequestsAndKeepsItsEntries) {
  constexpr uint32_t kApp = 77;
  auto quarantine = QVN::OpenQuarantineEngine();
  ASSERT_EQ(0, quarantine->PutBuffer(kApp, "k", 1, QVN::QuarantineObject::Buffer, u"v", "keep.bin"))
      << quarantine->Status();
  vexlor::qr_client_t c;
  auto call = [&](uint16_t proc, auto& args) {
    return c.request([&] { return vxl::rpc::Call(c.handle(), vexlor::QuarantineInterface(), proc, args); });
  };
  {
    vexlor::wire::QrRestore a;
    a.id.reset();
    EXPECT_EQ(-1, call(vexlor::kQrRestore, a));
    EXPECT_EQ(vexlor::kQrNullReference, c.status()) << "a null text";
  }
  {
    vexlor::wire::QrPutBuffer a;
    a.description.reset();
    EXPECT_EQ(-1, call(vexlor::kQrPutBuffer, a));
    EXPECT_EQ(vexlor::kQrNullReference, c.status());
  }
  {
    vexlor::wire::QrPutBuffer a;
    std::string big(40000, 'd');
    a.data.Set(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(0, call(vexlor::kQrPutBuffer, a));
    EXPECT_EQ(87, a.result) << "additional data above the limit";
  }
  {
    std::vector<uint8_t> reply;
    std::vector<uint8_t> junk{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, vxl::rpc::CallRaw(c.handle(), vexlor::QuarantineInterface(),
                                                     vexlor::kQrPutBuffer, junk, &reply));
    EXPECT_EQ(RPC_S_PROCNUM_OUT_OF_RANGE,
              vxl::rpc::CallRaw(c.handle(), vexlor::QuarantineInterface(), 5, {}, &reply));
    EXPECT_EQ(RPC_S_PROCNUM_OUT_OF_RANGE,
              vxl::rpc::CallRaw(c.handle(), vexlor::QuarantineInterface(), 40, {}, &reply));
  }
  {
    vexlor::wire::QrEnumerate a;  // no session
    EXPECT_EQ(-1, call(vexlor::kQrEnumerate, a));
  }
  std::vector<std::string> listed;
  EXPECT_EQ(0, quarantine->Enumerate(u"", 0, [&](const QVN::QuarantineEntry& e) {
    if (e.Application == kApp) listed.push_back(e.Data.value_or(""));
  })) << quarantine->Status();
  EXPECT_EQ(std::vector<std::string>{"keep.bin"}, listed);
}

// Runs last of its kind: stops and starts the engine.
TEST(EngineStopped, ACallRepeatsUntilTheEngineIsBackWithinTheTimeOut) {
  ASSERT_TRUE(g_stand->StopService());
  vexlor::sp_client_t c(0, false, nullptr, nullptr, nullptr, false);
  std::thread starter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_stand->StartService();
  });
  uint32_t score = 0;
  std::u16string details(260, u'\0');
  int32_t result = -7;
  std::string msg = Mail("friend@example.org", "hi");
  std::u16string w = vexlor::PathFromNarrow(msg);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.check_buffer_w(0, u"-friend@example.org", nullptr, -1200, 1300, 0, static_cast<uint32_t>(w.size()),
                               w.c_str(), nullptr, &score, 260, &details[0], nullptr, 0, nullptr, nullptr, &result));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(1, result);
  starter.join();
  // Stopped for longer than the time-out: 1722 after it.
  ASSERT_TRUE(g_stand->StopService());
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.check_buffer_w(0, nullptr, nullptr, 0, 0, 0, 1, u"x", nullptr, &score, 260, &details[0], nullptr, 0,
                                nullptr, nullptr, &result));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, c.status());
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::milliseconds(12000));
  // A handle's wait against the stopped engine gives up after about its count.
  CScanEngineManager m(4);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.WaitForSE(2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  ASSERT_TRUE(g_stand->StartService());
  ASSERT_TRUE(m.WaitForSE(20));
}

TEST(EngineStopped, TheCheckStartsTheEngineAndScansAgain) {
  ASSERT_TRUE(g_stand->StopService());
  AvRun r = ScanBuf(Eicar());
  EXPECT_TRUE(r.ok) << g_stand->ServiceLog();
  EXPECT_EQ(Infected, r.verdict);
  EXPECT_TRUE(g_stand->Listening());
  // An engine that cannot start: the check fails.
  ASSERT_TRUE(g_stand->StopService());
  ASSERT_EQ(0, vxl::reg::SetString(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(u"VexlorEngine"), u"ImagePath",
                                   u"\"/no/such/folder/vexlor-engine\" -d"));
  AvRun f = ScanBuf(Eicar());
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(Clean, f.verdict);
  ASSERT_TRUE(g_stand->Install(g_stand->DefaultOptions()));
  ASSERT_TRUE(g_stand->StartService());
  CScanEngineManager m(4);
  ASSERT_TRUE(m.WaitForSE(20));
}

TEST(EngineStopped, AnEngineWithoutBasesIsNotReady) {
  ASSERT_TRUE(g_stand->StopService());
  const std::string empty = g_root->path() + "/no-signatures";
  ::mkdir(empty.c_str(), 0755);
  ASSERT_TRUE(g_stand->Install({"--signatures", empty}));
  ASSERT_TRUE(g_stand->StartService());
  CScanEngineManager m(4);
  ASSERT_TRUE(m.HasClient());
  EXPECT_FALSE(m.WaitForSE(1));
  uint32_t tc = 0, ec = 7;
  char16_t* text = nullptr;
  vexlor::BasesInfoEntry* entries = nullptr;
  EXPECT_EQ(1u, m.client()->scan().get_bases_info(nullptr, nullptr, nullptr, nullptr, &tc, &text, &ec, &entries));
  EXPECT_EQ(0u, ec);
  EXPECT_EQ(nullptr, entries);
  vexlor::FreeBasesInfo(text, ec, entries);
  EXPECT_EQ(0u, m.client()->scan().is_ready());
  std::u16string d = u"unchanged";
  EXPECT_EQ(0, m.client()->GetDescription(&d));
  EXPECT_EQ(u"unchanged", d);
  uint32_t total = 5;
  EXPECT_EQ(0u, m.client()->GetTotalRecords(&total));
  EXPECT_EQ(0u, total);
  AvRun r = ScanBuf(Eicar());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(BadObject, r.verdict);
  EXPECT_EQ(u"Impossible to check: engine is not ready", r.details);
  ASSERT_TRUE(g_stand->StopService());
  ASSERT_TRUE(g_stand->Install(g_stand->DefaultOptions()));
  ASSERT_TRUE(g_stand->StartService());
  ASSERT_TRUE(m.WaitForSE(20));
}

TEST(EngineStopped, WithoutSpamdTheAntiSpamPartIsNotLoaded) {
  ASSERT_TRUE(g_stand->StopService());
  ASSERT_TRUE(g_stand->Install({"--signatures", g_stand->signatures(), "--spamd",
                                "127.0.0.1:" + std::to_string(testkit::FreePort())}));
  ASSERT_TRUE(g_stand->StartService());
  CScanEngineManager m(4);
  ASSERT_TRUE(m.WaitForSE(20));
  std::u16string info;
  m.client()->GetAntiSpamInfo(&info);
  EXPECT_EQ(u"VR_Not_Loaded", info);
  EXPECT_FALSE(m.client()->IsAntiSpamLoaded());
  // The engine answered that it could not check: never "not spam", in any form of the
  // check; the black and white lines still decide without spamd.
  const std::string gtube = Mail("x@example.net", Gtube());
  const std::string f = g_root->path() + "/unchecked.eml";
  testkit::WriteFile(f, gtube);
  struct Case {
    const char* name;
    std::string message;
    std::u16string list;
    bool wide;
    ScanResult result;
  } cases[] = {
      {"narrow", gtube, u"", false, BadObject},
      {"wide", gtube, u"", true, BadObject},
      {"large", Mail("x@example.net", std::string(1048577, 'a')), u"", false, BadObject},
      {"black-listed", gtube, u"-x@example.net", false, Spam},
      {"white-listed", gtube, u"+x@example.net", false, Clean},
  };
  for (const Case& c : cases) {
    SpamRun r = SpamBuf(c.message, c.list, c.wide);
    EXPECT_TRUE(r.ok) << c.name;  // the engine answered
    EXPECT_EQ(c.result, r.result) << c.name;
    if (c.result == BadObject) {
      EXPECT_EQ(0, r.score) << c.name;
    }
  }
  CAntiSpamManager byName;
  byName.SetScanOptions(u"", 789505);
  CSpamScanResult res;
  EXPECT_TRUE(byName.ScanFile(W(f), res));
  EXPECT_EQ(BadObject, res->result);
  ASSERT_TRUE(g_stand->StopService());
  ASSERT_TRUE(g_stand->Install(g_stand->DefaultOptions()));
  ASSERT_TRUE(g_stand->StartService());
  ASSERT_TRUE(m.WaitForSE(20));
}

}  // namespace

namespace {

int EnginePid() { return std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str()); }

std::atomic<int> g_restarts{0};
void CountRestarts(const std::u16string& text) {
  if (text.find(u"was stopped and started again") != std::u16string::npos) ++g_restarts;
}

}  // namespace

// A hung engine (stopped by SIGSTOP: its pipe takes the calls, nothing answers them): the
// checks made meanwhile get no answer within the client's time-out (6 s here), the engine
// client kills it and starts it again, once for all of them, and each check is made once
// more against the new engine and gets its verdict. A readiness question of its own tells
// the hung engine within its short wait.
TEST(EngineHung, TheChecksRestartASilentEngineOnceAndGetTheirVerdicts) {
  SetEngineLog(&CountRestarts);
  g_restarts = 0;
  ASSERT_TRUE(EngineAnswersWithin(3000)) << g_stand->ServiceLog();
  EXPECT_FALSE(EngineHung(3000));
  const int hung = EnginePid();
  ASSERT_GT(hung, 0);
  ASSERT_EQ(0, ::kill(hung, SIGSTOP));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(EngineAnswersWithin(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_TRUE(EngineHung(1000));
  // Four checks at once (the pool's four clients): buffers and a file, infected and clean.
  const std::string clean = "a clean object\r\n";
  const std::string file = g_root->path() + "/hung-eicar.com";
  ASSERT_TRUE(testkit::WriteFile(file, Eicar()));
  AvRun runs[4];
  t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> checks;
    checks.emplace_back([&] { runs[0] = ScanBuf(Eicar()); });
    checks.emplace_back([&] { runs[1] = ScanBuf(clean); });
    checks.emplace_back([&] { runs[2] = ScanPath(file); });
    checks.emplace_back([&] { runs[3] = ScanBuf(Eicar()); });
    for (auto& t : checks) t.join();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  SetEngineLog(nullptr);
  for (int i : {0, 2, 3}) {
    EXPECT_TRUE(runs[i].ok) << i << g_stand->ServiceLog();
    EXPECT_EQ(Infected, runs[i].verdict) << i;
  }
  EXPECT_TRUE(runs[1].ok);
  EXPECT_EQ(Clean, runs[1].verdict);
  EXPECT_GE(took, std::chrono::milliseconds(5500));
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_EQ(1, g_restarts.load());
  // The hung process is gone, a new one answers.
  EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(hung, 0) != 0; }, std::chrono::seconds(10)));
  EXPECT_NE(hung, EnginePid());
  EXPECT_TRUE(EngineAnswersWithin(3000));
  EXPECT_FALSE(EngineHung(3000));
  EXPECT_FALSE(EngineRestarting());
  EXPECT_TRUE(EngineRestarting(std::chrono::seconds(600)));
}

// An engine that ended is no hung one (nothing answers the pipe at all): the check starts
// it as before, without the kill.
TEST(EngineHung, AnEngineThatEndedIsNotHung) {
  ASSERT_TRUE(g_stand->StopService());
  EXPECT_FALSE(EngineHung(1000));
  EXPECT_FALSE(EngineAnswersWithin(1000));
  ASSERT_TRUE(g_stand->StartService());
  CScanEngineManager m(4);
  ASSERT_TRUE(m.WaitForSE(20));
  EXPECT_TRUE(EngineAnswersWithin(3000));
}
