// ftpgate end to end with the real scanning service: scansvc in the world of its
// own tests (the store with the default settings, the engine stand-in with
// libclamav over the project's test signatures, comphost, reqqueue), the real
// blobstore, fwhost with ftpgate in front of vsftpd, and curl and lftp as clients
// in passive and active mode.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "registry/registry.h"
#include "service/service.h"

#include "busy_service.h"
#include "service_world.h"
#include "testkit/archives.h"
#include "testkit/fixed_ports.h"
#include "testkit/vsftpd.h"

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kSettings = "/ftpgate_1.0/Application Settings/";

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class FtpGate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::Vsftpd::Available());
    ASSERT_TRUE(world_.Prepare()) << world_.error();
    ASSERT_TRUE(scansvctest::StartService(scansvctest::kScanService));
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
        std::chrono::seconds(90)));
    world_.store_.SetUInt32("/ftpgate_1.0/Settings/LogLevel", 3);
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    folder_ = world_.root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libftpgate.so")});
    std::string error;
    ASSERT_TRUE(ftp_.Start(world_.root_ / "vsftpd", &error)) << error;
    small_ = RandomBytes(1024, 1);
    big_ = RandomBytes(20u << 20, 2);
    ::chmod(ftp_.files().c_str(), 0755);
    ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/small.bin", small_));
    ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/big.bin", big_));
    ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/eicar.com", kEicar));
    ::chmod(ftp_.files().c_str(), 0555);
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
  }
  void Run(const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << program << ": " << p.Output();
  }
  // fwhost in front of vsftpd (or of the server on upstream).
  void StartHost(const std::string& extra = "", int upstream = 0) {
    listen_ = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf",
                                   "ftp 127.0.0.1:" + std::to_string(listen_) + " 127.0.0.1:" +
                                       std::to_string(upstream ? upstream : ftp_.port()) + " {F2E5EE50-030C-11D3-ACD4-00A0C9D7559D} outbound" +
                                       extra + "\n"));
    std::vector<std::string> args{"--linger-ms", "2000"};
    if (threads_) args.insert(args.end(), {"--threads", std::to_string(threads_)});
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {args,
                                                  {{"VXL_FILTER_CONNECT_DELAY_MS", "20"}},
                                                  folder_,
                                                  world_.root_ / "fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return Log().find(" ready (events") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << Log();
    // Until the scanning service is ready it refuses scans, and downloads are blocked.
    const std::vector<std::string> noSize = upstream ? std::vector<std::string>{"--ignore-content-length"}
                                                     : std::vector<std::string>{};
    ASSERT_TRUE(testkit::WaitFor([&] { return Curl("small.bin", Passive, noSize).rc == 0; }, std::chrono::seconds(120),
                                 std::chrono::milliseconds(1000)))
        << Log() << Traces();
  }
  enum Mode { Passive, Active, Plain };
  struct Result {
    int rc;
    std::string body, err;
  };
  Result Curl(const std::string& path, Mode mode, std::vector<std::string> extra = {}) {
    const std::string file = world_.root_ / ("curl" + std::to_string(++runs_));
    std::vector<std::string> args{"-sS", "-v", "--max-time", "120", "-o", file};
    args.insert(args.end(), extra.begin(), extra.end());
    if (mode == Passive) args.push_back("--disable-epsv");
    if (mode == Active) args.insert(args.end(), {"-P", "127.0.0.1", "--disable-eprt"});
    args.push_back("ftp://127.0.0.1:" + std::to_string(listen_) + "/" + path);
    testkit::Process p("/usr/bin/curl", {args, {}, "", file + ".err"});
    const int rc = p.Wait(std::chrono::seconds(150));
    return {rc, testkit::ReadFile(file), testkit::ReadFile(file + ".err")};
  }
  // The final reply to a RETR as Python's ftplib reads it (it reads the reply after a cut
  // data connection, where curl stops): what it printed, and the bytes it got.
  Result FtplibRetr(const std::string& path) {
    const std::string file = world_.root_ / ("ftplib" + std::to_string(++runs_));
    const char kClient[] =
        "import ftplib, sys\n"
        "f = ftplib.FTP(timeout=120)\n"
        "f.connect('127.0.0.1', int(sys.argv[1]))\n"
        "f.login()\n"
        "out = open(sys.argv[2], 'wb')\n"
        "try:\n"
        "    print(f.retrbinary('RETR ' + sys.argv[3], out.write))\n"
        "except ftplib.all_errors as e:\n"
        "    print(e)\n"
        "out.close()\n";
    testkit::Process client("/usr/bin/python3", {{"-c", kClient, std::to_string(listen_), file, path}, {}, "", file + ".out"});
    const int rc = client.Wait(std::chrono::seconds(150));
    return {rc, testkit::ReadFile(file), testkit::ReadFile(file + ".out")};
  }
  Result Lftp(const std::string& script, bool active, int port = 0) {
    const std::string file = world_.root_ / ("lftp" + std::to_string(++runs_));
    const std::string commands = std::string("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 60; ") +
                                 "set ftp:passive-mode " + (active ? "off" : "on") + "; set ftp:prefer-epsv no; " +
                                 "open -p " + std::to_string(port ? port : listen_) + " 127.0.0.1; lcd " + (world_.root_ / "") +
                                 "; " + script;
    testkit::Process p("/usr/bin/lftp", {{"-c", commands}, {}, "", file + ".out"});
    const int rc = p.Wait(std::chrono::seconds(150));
    return {rc, testkit::ReadFile(file + ".out"), ""};
  }
  std::string Traces() {
    std::string t;
    for (auto& l : world_.store_.program().Traces("ftpgate_1.0")) t += l + "\n";
    return t;
  }
  std::string Log() { return testkit::ReadFile(world_.root_ / "fwhost.log"); }
  // The trace lines that say why a download failed.
  std::string ErrorTraces() {
    std::string t;
    for (auto& l : world_.store_.program().Traces("ftpgate_1.0"))
      if (l.find("rror") != std::string::npos || l.find("BLOCKED") != std::string::npos ||
          l.find("blocked") != std::string::npos || l.find("busy") != std::string::npos ||
          l.find("FTPParser:") != std::string::npos)
        t += l + "\n";
    return t;
  }

  // pyftpdlib (tests/ftp_server.py in the given mode) on a free port, and fwhost in
  // front of it instead of vsftpd; the server process is the caller's.
  void StartScriptedServer(const char* mode, testkit::Process& server, int* serverPort = nullptr) {
    const int port = testkit::FreePort();
    if (serverPort) *serverPort = port;
    ASSERT_TRUE(server.Start("/usr/bin/python3", {{FTPGATE_SOURCE_DIR "/tests/ftp_server.py", ftp_.files(),
                                                   std::to_string(port), mode},
                                                  {},
                                                  "",
                                                  world_.root_ / (std::string("pyftpd-") + mode + ".log")}));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port); }, std::chrono::seconds(20)));
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    listen_ = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf",
                                   "ftp 127.0.0.1:" + std::to_string(listen_) + " 127.0.0.1:" + std::to_string(port) +
                                       " {F2E5EE50-030C-11D3-ACD4-00A0C9D7559D} outbound\n"));
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {{"--linger-ms", "2000"},
                                                  {{"VXL_FILTER_CONNECT_DELAY_MS", "20"}},
                                                  folder_,
                                                  world_.root_ / (std::string("fwhost-") + mode + ".log")}));
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return testkit::ReadFile(world_.root_ / (std::string("fwhost-") + mode + ".log")).find(" ready (events") !=
                     std::string::npos; },
        std::chrono::seconds(30)));
  }

  scansvctest::ServiceWorld world_;
  testkit::Vsftpd ftp_;
  testkit::Process host_;
  std::string folder_, small_, big_;
  int listen_ = 0;
  std::atomic<int> runs_{0};  // clients in threads of their own each get files of their own
  unsigned threads_ = 0;  // fwhost's I/O threads (0: its default)
};

TEST_F(FtpGate, PostScanningDownloadsUploadsAndEicar) {
  StartHost();
  for (Mode mode : {Passive, Active, Plain}) {
    for (const auto& [name, bytes] : {std::make_pair("small.bin", &small_), std::make_pair("big.bin", &big_)}) {
      const Result r = Curl(name, mode);
      ASSERT_EQ(r.rc, 0) << name << " " << mode << r.err;
      EXPECT_TRUE(r.body == *bytes) << name << " " << mode << " size " << r.body.size();
      EXPECT_NE(r.err.find("226 Transfer comlete."), std::string::npos) << r.err;
    }
  }
  // EICAR: nothing of it, the block reply, and the session ends.
  const Result e = Curl("eicar.com", Passive);
  EXPECT_NE(e.rc, 0);
  EXPECT_EQ(e.body, "");
  // curl stops at the short data connection; lftp reads the reply.
  const Result l = Lftp("get eicar.com -o eicar.out", false);
  EXPECT_NE(l.rc, 0);
  EXPECT_NE(l.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << l.body;
  EXPECT_EQ(testkit::ReadFile(world_.root_ / "eicar.out"), "");
  // lftp in both modes: get, then ls on the same session, and an upload.
  const std::string upload = RandomBytes(300000, 3);
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "up.bin", upload));
  for (bool active : {false, true}) {
    const std::string out = active ? "got-active.bin" : "got-passive.bin";
    const Result r = Lftp("get big.bin -o " + out + "; ls; cd incoming; put up.bin -o up-" + out, active);
    ASSERT_EQ(r.rc, 0) << r.body << Log();
    EXPECT_TRUE(testkit::ReadFile(world_.root_ / out) == big_) << out;
    EXPECT_NE(r.body.find("small.bin"), std::string::npos) << r.body;
    EXPECT_TRUE(testkit::ReadFile(ftp_.incoming() + "/up-" + out) == upload) << out;
  }
  // The password of a log-in never reaches the trace.
  EXPECT_EQ(Traces().find("PASS "), std::string::npos);
}

// Each download is one object on the Statistics page, whatever scans of its prefixes it
// took while it arrived: clean ones count as clear and skipped, infected ones as infected
// and moved to quarantine (the profile's action), each once.
TEST_F(FtpGate, EachDownloadCountsOnce) {
  // The test file behind a large download, which is held and scanned in a file.
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/big-eicar.bin", big_ + kEicar));
  StartHost();
  scansvctest::ObjectCounts counts(
      world_.store_,
      {"ScannedObjects_Count", "ClearObjects_Count", "SkippedObjects_Count",
       "InfectedObjects_Count", "KnownViruses_Count", "MovedObjects_Count",
       "BlockedObjects_Count"});
  // The start's probe downloads have reached the store once the counts stand still.
  const scansvctest::ObjectCounts::Counts before = counts.Settled();
  struct Case {
    const char* command;
    bool infected;
  } cases[] = {{"get small.bin -o once-small.bin", false},
               {"get big.bin -o once-big.bin", false},
               {"get eicar.com -o once-eicar.out", true},
               {"get big-eicar.bin -o once-big-eicar.out", true}};
  std::int64_t clean = 0, infected = 0;
  for (const Case& c : cases) {
    const Result r = Lftp(c.command, false);
    if (c.infected) {
      ++infected;
      EXPECT_NE(r.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << r.body;
    } else {
      ++clean;
      EXPECT_EQ(r.rc, 0) << c.command << r.body;
    }
  }
  std::map<std::string, std::int64_t> want = before;
  want["ScannedObjects_Count"] += clean + infected;
  want["ClearObjects_Count"] += clean;
  want["SkippedObjects_Count"] += clean;
  want["InfectedObjects_Count"] += infected;
  want["KnownViruses_Count"] += infected;
  want["MovedObjects_Count"] += infected;
  counts.ExpectMovedTo(before, want);
}

// The scanning service as the bottleneck: one scan at a time (ScanWorkers 1) of a 20 MB
// download. With no room to wait (ScanQueueLength 0) a download that finds the scan busy
// gets "450 ... Try again later." instead of the access-denied reply of a blocked file,
// never a cut connection; with room to wait every download waits for its turn and comes
// whole.
TEST_F(FtpGate, BusyScanningServiceAnswers450OrQueues) {
  // As many I/O threads as the run command gives fwhost for a machine of four cores.
  threads_ = 16;
  StartHost();
  scansvctest::OneScanAtATime turns(world_);
  int round = 0;
  // Four lftp downloads at once (curl leaves at the short data connection without the
  // reply; lftp reads it, and its protocol trace shows it): how many came whole and how
  // many got the busy reply; anything else fails the test. No byte of a download passes
  // before its scan, so a client waits for its turn with nothing to read: lftp keeps its
  // own time-out of 300 s.
  auto four = [&](int* whole, int* busy) {
    *whole = *busy = 0;
    std::vector<std::unique_ptr<testkit::Process>> runs;
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
      names.push_back("busy" + std::to_string(round) + "-" + std::to_string(i));
      const std::string commands = "debug 3; set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 300; "
                                   "set ftp:passive-mode on; set ftp:prefer-epsv no; open -p " +
                                   std::to_string(listen_) + " 127.0.0.1; lcd " + (world_.root_ / "") +
                                   "; get big.bin -o " + names.back();
      runs.push_back(std::make_unique<testkit::Process>(
          "/usr/bin/lftp", testkit::Process::Options{{"-c", commands}, {}, "", world_.root_ / (names.back() + ".out")}));
    }
    ++round;
    for (int i = 0; i < 4; ++i) {
      const int rc = runs[i]->Wait(std::chrono::seconds(360));
      const std::string out = testkit::ReadFile(world_.root_ / (names[i] + ".out"));
      if (rc == 0 && testkit::ReadFile(world_.root_ / names[i]) == big_)
        ++*whole;
      else if (rc != 0 && out.find("<--- 450 The file could not be checked now: Vexlor is busy. Try again later.") !=
                              std::string::npos)
        ++*busy;
      else
        ADD_FAILURE() << "rc " << rc << ": " << out << ErrorTraces();
    }
  };
  turns.ExpectBusyThenServed(four, "download", [&] { return Traces(); });
}

// A download waiting for its scan holds none of fwhost's I/O threads: with two of them and
// three downloads of the large file held for their scans (the scanning service stopped), a
// listing through the same rule (lftp: a control and a data connection) is served while all
// three still wait; once the service goes on, each download arrives whole.
TEST_F(FtpGate, DownloadsWaitingForTheirScansHoldNoIoThread) {
  threads_ = 2;
  StartHost();
  const int service = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(scansvctest::kScanService)).c_str());
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  std::vector<std::unique_ptr<testkit::Process>> downloads;
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(world_.root_ / ("held" + std::to_string(i)));
    downloads.push_back(std::make_unique<testkit::Process>(
        "/usr/bin/curl",
        testkit::Process::Options{{"-sS", "--max-time", "120", "--disable-epsv", "-o", files.back(),
                                   "ftp://127.0.0.1:" + std::to_string(listen_) + "/big.bin"},
                                  {},
                                  "",
                                  files.back() + ".err"}));
  }
  // No byte passes before its scan: each client reads nothing while its download, read
  // whole from the server on loopback within the pause, waits for the stopped service.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  auto sizes = [&] {
    std::vector<std::size_t> out;
    for (const std::string& f : files) out.push_back(testkit::ReadFile(f).size());
    return out;
  };
  bool held = true;
  for (auto& d : downloads) held = held && d->Running();
  const Result listing = held ? Lftp("nlist", false) : Result{-1, "", ""};
  bool stillHeld = true;
  for (auto& d : downloads) stillHeld = stillHeld && d->Running();
  for (std::size_t n : sizes()) EXPECT_EQ(n, 0u);
  ::kill(service, SIGCONT);
  EXPECT_TRUE(held) << testkit::ReadFile(files[0] + ".err");
  EXPECT_EQ(listing.rc, 0) << listing.body;
  EXPECT_NE(listing.body.find("small.bin"), std::string::npos) << listing.body;
  EXPECT_TRUE(stillHeld) << "a download ended before the listing was served";
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    EXPECT_EQ(downloads[i]->Wait(std::chrono::seconds(150)), 0) << testkit::ReadFile(files[i] + ".err");
    EXPECT_TRUE(testkit::ReadFile(files[i]) == big_) << i << " size " << testkit::ReadFile(files[i]).size();
  }
}

// The profile's greatest scan time bounds the engine's work on an object's content,
// not the reading of a large one: with a time-out far below what 20 MB takes to read,
// the clean download still passes whole and EICAR is still blocked.
TEST_F(FtpGate, AScanTimeShorterThanReadingALargeFileLetsItPass) {
  world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxTimeMills", 1);
  StartHost();
  for (Mode mode : {Passive, Active}) {
    const Result r = Curl("big.bin", mode);
    ASSERT_EQ(r.rc, 0) << mode << r.err << Traces();
    EXPECT_TRUE(r.body == big_) << mode << " size " << r.body.size();
  }
  const Result l = Lftp("get eicar.com -o eicar.out", false);
  EXPECT_NE(l.rc, 0);
  // Blocked as infected, or, when the engine's millisecond ran out first (a loaded
  // machine), as an object whose check was cut off: blocked either way, with its reason.
  EXPECT_TRUE(l.body.find("550 Access is denied. Blocked by Vexlor.") != std::string::npos ||
              l.body.find("550 The file could not be checked: Checking interrupted: time to check exceeded. "
                          "Blocked by Vexlor.") != std::string::npos)
      << l.body;
}

// Objects the engine stops at a limit could not be checked and never pass as clean: the
// test file in zips nested 16 and 20 deep (past the nesting limit), and, with the
// profile's greatest archive size at 8 KiB, a clean file and one with the test file behind
// 20 KB; files within the limits still pass whole.
TEST_F(FtpGate, ObjectsPastTheEnginesLimitsAreBlocked) {
  world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxArchSize", 8192);
  struct Case {
    const char* name;
    std::string data;
    bool passes;
  } cases[] = {
      {"deep16.zip", enginetest::NestedZip(kEicar, 16), false},
      {"deep20.zip", enginetest::NestedZip(kEicar, 20), false},
      {"nothing-inside16.zip", enginetest::NestedZip("a clean text", 16), false},
      {"padded.bin", std::string(20000, 'p') + kEicar, false},
      {"clean-big.bin", std::string(20000, 'c'), false},
      {"deep8.zip", enginetest::NestedZip("a clean text", 8), true},
  };
  // Each refused one is past the greatest archive size: the refusal says so (the file could
  // not be checked, and why), not that a threat was found.
  const char kTooBig[] =
      "550 The file could not be checked: Checking interrupted: too big archive file. Blocked by Vexlor.";
  ::chmod(ftp_.files().c_str(), 0755);
  for (const Case& c : cases) ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/" + c.name, c.data));
  ::chmod(ftp_.files().c_str(), 0555);
  StartHost();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = std::string("got-") + c.name;
    // With its protocol trace: the reply shows even when the cut data connection made lftp
    // try again.
    const Result r = Lftp("debug 3; get " + std::string(c.name) + " -o " + out, false);
    const std::string got = testkit::ReadFile(world_.root_ / out);
    if (c.passes) {
      EXPECT_EQ(r.rc, 0) << r.body;
      EXPECT_TRUE(got == c.data) << got.size();
    } else {
      EXPECT_NE(r.rc, 0);
      EXPECT_NE(r.body.find(kTooBig), std::string::npos) << r.body;
      EXPECT_LE(got.size(), c.data.size() * 9 / 10);
    }
  }
}

TEST_F(FtpGate, PreScanningSilentModeAndSmallReads) {
  StartHost();
  Result r;
  // Pre-scanning: nothing passes before its scan.
  world_.store_.SetUInt32(kSettings + "ScanningType", 0);
  world_.store_.SetUInt32(kSettings + "DataAccumulationTime", 1);
  r = Curl("big.bin", Passive);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.body == big_) << r.body.size();
  EXPECT_NE(r.err.find("226 Transfer comlete."), std::string::npos) << r.err;
  r = Curl("eicar.com", Passive);
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.body, "");
  r = Lftp("get eicar.com -o eicar.out", true);
  EXPECT_NE(r.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << r.body;
  EXPECT_EQ(testkit::ReadFile(world_.root_ / "eicar.out"), "");
  // Silent post-scanning: the held tail as zero bytes and the block reply.
  world_.store_.SetUInt32(kSettings + "ScanningType", 1);
  world_.store_.SetBoolean(kSettings + "SilentModeOn", true);
  r = Curl("eicar.com", Passive);
  EXPECT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.body.size(), kEicar.size());
  EXPECT_EQ(r.body.find_first_not_of('\0', kEicar.size() * 9 / 10), std::string::npos);
  EXPECT_NE(r.err.find("226 Blocked by Vexlor."), std::string::npos) << r.err;
  // Every command, reply and data chunk split into reads of 3 bytes.
  world_.store_.SetBoolean(kSettings + "SilentModeOn", false);
  host_.Stop(std::chrono::seconds(20));
  StartHost(" recv=3");
  for (Mode mode : {Passive, Active}) {
    r = Curl("small.bin", mode);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(r.body == small_);
  }
}

// Large files the storage kept in the run's temporary folder.
int HeldFiles(const std::string& folder) {
  int n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= (1 << 20)) ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST_F(FtpGate, StoppedServiceRegistrationAndPublishedRule) {
  StartHost();
  // After a download, a block and a client's abort no held file is left behind.
  ASSERT_EQ(Curl("big.bin", Passive).rc, 0);
  ASSERT_NE(Lftp("get eicar.com -o e.out", false).rc, 0);
  {
    const std::string file = world_.root_ / "abort";
    testkit::Process p("/usr/bin/curl", {{"-s", "--disable-epsv", "--limit-rate", "2M", "--max-time", "2", "-o", file,
                                          "ftp://127.0.0.1:" + std::to_string(listen_) + "/big.bin"},
                                         {},
                                         "",
                                         file + ".err"});
    EXPECT_NE(p.Wait(std::chrono::seconds(30)), 0);
  }
  EXPECT_TRUE(testkit::WaitFor([&] { return HeldFiles(world_.root_ / "tmp") == 0; }, std::chrono::seconds(20)));
  // The scanning service stopped: downloads are blocked; once it is back they are scanned.
  ASSERT_TRUE(vxl::svc::StopService(scansvctest::kScanService, 20000));
  Result r = Curl("small.bin", Passive);
  EXPECT_NE(r.rc, 0);
  EXPECT_LE(r.body.size(), small_.size() * 9 / 10);
  // The try-again reply that names the service, not the access-denied one (while it is not
  // back: its next start may already be on its way).
  if (scansvctest::ServiceState(scansvctest::kScanService) != SERVICE_RUNNING) {
    r = FtplibRetr("small.bin");
    EXPECT_TRUE(r.body.empty()) << r.body.size();
    EXPECT_TRUE(r.err == "451 The file could not be checked now: Vexlor's scanning service is not available. Try again "
                         "later.\n" ||
                r.err.rfind("226", 0) == 0)
        << r.err;
  }
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING ||
               scansvctest::StartService(scansvctest::kScanService);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)));
  EXPECT_TRUE(testkit::WaitFor([&] { return Curl("small.bin", Passive).rc == 0; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1000)));
  r = Curl("small.bin", Active);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.body == small_);
  // Registering twice succeeds (the second install is accepted).
  Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libftpgate.so")});
  const std::u16string key = u"SOFTWARE\\FirewallHost\\ApplicationFilters\\{6A76859F-95EC-4844-92E4-885AD9D177AA}";
  std::u16string text;
  ASSERT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Name", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Vexlor FTP Filter");
  DWORD saves = 0;
  EXPECT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"SaveCount", &saves), ERROR_SUCCESS);
  EXPECT_EQ(saves, 2u);
  // A published server: downloads and uploads pass both ways (unscanned).
  host_.Stop(std::chrono::seconds(20));
  listen_ = testkit::FreePort();
  ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf",
                                 "ftp 127.0.0.1:" + std::to_string(listen_) + " 127.0.0.1:" +
                                     std::to_string(ftp_.port()) + " {5CDDC642-932D-4134-A1DB-250574052D00} published\n"));
  ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {{"--linger-ms", "2000"},
                                                {{"VXL_FILTER_CONNECT_DELAY_MS", "20"}},
                                                folder_,
                                                world_.root_ / "fwhost2.log"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(world_.root_ / "fwhost2.log").find(" ready (events") !=
                                            std::string::npos; },
                               std::chrono::seconds(30)));
  for (Mode mode : {Passive, Active}) {
    r = Curl("small.bin", mode);
    EXPECT_EQ(r.rc, 0) << r.err << testkit::ReadFile(world_.root_ / "fwhost2.log");
    EXPECT_TRUE(r.body == small_);
  }
  const std::string upload = RandomBytes(100000, 4);
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "pub.bin", upload));
  r = Lftp("cd incoming; put pub.bin", false);
  EXPECT_EQ(r.rc, 0) << r.body;
  EXPECT_TRUE(testkit::ReadFile(ftp_.incoming() + "/pub.bin") == upload);
}

// pyftpdlib for what vsftpd cannot show: a SIZE unlike the data completes with the
// end of the stream; a refused SIZE falls back to the listing and never hangs.
TEST_F(FtpGate, SizeUnlikeTheDataAndSizeRefused) {
  for (const char* mode : {"grow", "refuse"}) {
    SCOPED_TRACE(mode);
    testkit::Process server;
    StartScriptedServer(mode, server);
    const auto t0 = std::chrono::steady_clock::now();
    Result r;
    if (std::string(mode) == "grow") {
      // curl asks no SIZE of its own (it would see the wrong size too).
      const std::vector<std::string> noSize{"--ignore-content-length"};
      ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive, noSize)).rc == 0; },
                                   std::chrono::seconds(120), std::chrono::milliseconds(1000)))
          << r.err;
      EXPECT_TRUE(r.body == small_);
      EXPECT_NE(r.err.find("226 Transfer comlete."), std::string::npos) << r.err;
      r = Curl("big.bin", Active, noSize);
      EXPECT_EQ(r.rc, 0) << r.err;
      EXPECT_TRUE(r.body == big_);
    } else {
      // The filter's listing leaves the data connection to the RETR.
      for (Mode m : {Passive, Active}) {
        ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", m)).rc == 0; }, std::chrono::seconds(120),
                                     std::chrono::milliseconds(1000)))
            << m << r.err;
        EXPECT_TRUE(r.body == small_) << m;
        r = Curl("big.bin", m);
        EXPECT_EQ(r.rc, 0) << m << r.err;
        EXPECT_TRUE(r.body == big_) << m << " size " << r.body.size();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
    }
    host_.Stop(std::chrono::seconds(20));
    server.Stop(std::chrono::seconds(5));
  }
}

// No byte reaches the client before a scan that covered it found it clean: a 5 MB file
// that begins with EICAR leaves nothing in curl's file (the scan of its first MiB finds
// it), nor does EICAR from a server that claims ten times its size; clean files still
// come whole from that server.
TEST_F(FtpGate, NoByteOfAFileBeforeAScanFoundItClean) {
  ::chmod(ftp_.files().c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/eicar-first.bin", kEicar + RandomBytes(5u << 20, 4)));
  ::chmod(ftp_.files().c_str(), 0555);
  StartHost();
  for (Mode mode : {Passive, Active}) {
    const Result r = Curl("eicar-first.bin", mode);
    EXPECT_NE(r.rc, 0) << mode;
    EXPECT_EQ(r.body.size(), 0u) << mode;
  }
  // curl stops at the short data connection; lftp reads the reply.
  const Result l0 = Lftp("get eicar-first.bin -o eicar-first.out", false);
  EXPECT_NE(l0.rc, 0);
  EXPECT_NE(l0.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << l0.body;
  EXPECT_EQ(testkit::ReadFile(world_.root_ / "eicar-first.out"), "");
  const Result big = Curl("big.bin", Passive);
  ASSERT_EQ(big.rc, 0) << big.err;
  EXPECT_TRUE(big.body == big_) << big.body.size();
  host_.Stop(std::chrono::seconds(20));

  testkit::Process server;
  StartScriptedServer("tenfold", server);
  const std::vector<std::string> noSize{"--ignore-content-length"};
  Result r;
  ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive, noSize)).rc == 0; },
                               std::chrono::seconds(120), std::chrono::milliseconds(1000)))
      << r.err;
  EXPECT_TRUE(r.body == small_);
  r = Curl("big.bin", Passive, noSize);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.body == big_) << r.body.size();
  r = Curl("eicar.com", Passive, noSize);
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.body, "");
  const Result l = Lftp("get eicar.com -o tenfold-eicar.out", false);
  EXPECT_NE(l.rc, 0);
  EXPECT_NE(l.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << l.body;
  EXPECT_EQ(testkit::ReadFile(world_.root_ / "tenfold-eicar.out"), "");
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}

// What a client keeps before the verdict: from a slow server (512 KB/s, prefix scans every
// 2 s) a zip whose first member is EICAR, and a tar whose first member is EICAR 20 zips
// deep (past the engine's nesting level: such a prefix could not be checked), leave curl
// nothing from which 7zz or bsdtar extracts either, and lftp the block reply; a clean zip
// from the same server, whose prefixes are cut zips that could not be checked as they
// stand, comes whole, as does a clean tar. A download whose size is not the claimed one is
// judged whole, its action taken.
TEST_F(FtpGate, APrefixGoesOutOnlyWhenItsScanReadItClean) {
  const std::string dir = world_.root_ / "forms";
  ::mkdir(dir.c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(dir + "/eicar.com", kEicar));
  ASSERT_TRUE(testkit::WriteFile(dir + "/filler.bin", RandomBytes(3u << 20, 7)));
  ASSERT_TRUE(testkit::ShellIn(dir, "zip -q -0 first.zip eicar.com filler.bin && zip -q -0 clean.zip filler.bin && "
                                    "cp eicar.com n0 && for i in $(seq 1 20); do zip -q n$i.zip n$((i-1)) && "
                                    "mv n$i.zip n$i; done && tar cf deep.tar n20 filler.bin && tar cf clean.tar filler.bin"));
  ::chmod(ftp_.files().c_str(), 0755);
  for (const char* f : {"first.zip", "clean.zip", "deep.tar", "clean.tar"})
    ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/" + f, testkit::ReadFile(dir + "/" + f)));
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/deep.zip", testkit::ReadFile(dir + "/n20")));
  ::chmod(ftp_.files().c_str(), 0555);
  world_.store_.SetUInt32(kSettings + "KeepAliveTimeout", 2);
  testkit::Process server;
  StartScriptedServer("slow", server);
  Result r;
  ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive)).rc == 0; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1000)))
      << r.err;
  for (const char* f : {"clean.zip", "clean.tar"}) {
    r = Curl(f, Passive);
    EXPECT_EQ(r.rc, 0) << f << r.err;
    EXPECT_TRUE(r.body == testkit::ReadFile(dir + "/" + f)) << f << " " << r.body.size();
  }
  for (const char* f : {"first.zip", "deep.tar"}) {
    r = Curl(f, Passive);
    EXPECT_NE(r.rc, 0) << f;
    EXPECT_FALSE(testkit::ExtractsTo(dir, r.body, kEicar)) << f << " " << r.body.size();
    EXPECT_FALSE(testkit::ExtractsTo(dir, r.body, std::string("PK\3\4", 4))) << f << " " << r.body.size();
    const Result l = Lftp(std::string("get ") + f + " -o kept-" + f, false, 0);
    EXPECT_NE(l.rc, 0) << f;
    // EICAR first is a threat; EICAR 20 zips deep could not be checked, and the reply says why.
    EXPECT_NE(l.body.find(std::string(f) == "first.zip"
                              ? "550 Access is denied. Blocked by Vexlor."
                              : "550 The file could not be checked: Checking interrupted: too deep archive or "
                                "message. Blocked by Vexlor."),
              std::string::npos)
        << f << l.body;
    EXPECT_FALSE(testkit::ExtractsTo(dir, testkit::ReadFile(world_.root_ / (std::string("kept-") + f)), kEicar))
        << f;
  }
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));

  // A whole download whose size is not the one the server claimed is judged as a whole:
  // one that could not be checked (EICAR 20 zips deep) is blocked, not passed.
  testkit::Process grow;
  StartScriptedServer("grow", grow);
  const std::vector<std::string> noSize{"--ignore-content-length"};
  ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive, noSize)).rc == 0; },
                               std::chrono::seconds(120), std::chrono::milliseconds(1000)))
      << r.err;
  r = Curl("deep.zip", Passive, noSize);
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.body, "");
  const Result l = Lftp("get deep.zip -o kept-deep.zip", false);
  EXPECT_NE(l.body.find("550 The file could not be checked: Checking interrupted: too deep archive or message. "
                        "Blocked by Vexlor."),
            std::string::npos)
      << l.body;
  EXPECT_EQ(testkit::ReadFile(world_.root_ / "kept-deep.zip"), "");
  host_.Stop(std::chrono::seconds(20));
  grow.Stop(std::chrono::seconds(5));
}

// A server that offers MODE Z: lftp at its defaults uses it when it talks to the server
// itself; through the filter FEAT does not offer it and a MODE Z is refused, so the
// downloads go uncompressed: clean ones whole, EICAR blocked.
TEST_F(FtpGate, ModeZIsNotOfferedAndRefused) {
  testkit::Process server;
  int port = 0;
  StartScriptedServer("modez", server, &port);
  const std::string serverLog = world_.root_ / "pyftpd-modez.log";
  const Result direct = Lftp("get small.bin -o direct.bin", false, port);
  ASSERT_EQ(direct.rc, 0) << direct.body;
  EXPECT_TRUE(testkit::ReadFile(world_.root_ / "direct.bin") == small_);
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(serverLog).find("MODE Z") != std::string::npos; }))
      << testkit::ReadFile(serverLog);
  const std::size_t before = testkit::ReadFile(serverLog).size();
  Result r;
  ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive)).rc == 0; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1000)))
      << r.err;
  const Result got = Lftp("get big.bin -o modez.bin", false);
  ASSERT_EQ(got.rc, 0) << got.body << Log();
  EXPECT_TRUE(testkit::ReadFile(world_.root_ / "modez.bin") == big_);
  const Result e = Lftp("get eicar.com -o modez-eicar.out", false);
  EXPECT_NE(e.rc, 0);
  EXPECT_NE(e.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << e.body;
  EXPECT_EQ(testkit::ReadFile(world_.root_ / "modez-eicar.out").find("EICAR"), std::string::npos);
  // A MODE Z sent all the same gets the refusal; the server never sees one.
  const Result forced = Lftp("quote MODE Z", false);
  EXPECT_NE(forced.body.find("504"), std::string::npos) << forced.body;
  EXPECT_EQ(testkit::ReadFile(serverLog).substr(before).find("MODE Z"), std::string::npos)
      << testkit::ReadFile(serverLog);
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}

// Many sessions at once behind the rule in front of pyftpdlib, through curl and through
// Python's ftplib (which reads the RETR's replies in order, then the final one, then
// QUIT's): every one gets its file whole and every reply in time.
const char kFtplibClient[] =
    "import ftplib, sys\n"
    "f = ftplib.FTP(timeout=60)\n"
    "f.connect('127.0.0.1', int(sys.argv[1]))\n"
    "f.login()\n"
    "got = bytearray()\n"
    "f.retrbinary('RETR small.bin', got.extend)\n"
    "open(sys.argv[2], 'wb').write(got)\n"
    "reply = f.quit()\n"
    "print(reply)\n"
    "sys.exit(0 if reply.startswith('221') else 1)\n";

TEST_F(FtpGate, ManySessionsAtOnceGetEveryReply) {
  testkit::Process server;
  StartScriptedServer("plain", server);
  Result r;
  ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive)).rc == 0; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1000)))
      << r.err;
  const char* clients = std::getenv("VXL_TEST_FTP_CLIENTS");
  const int n = clients && std::atoi(clients) > 0 ? std::atoi(clients) : 60;
  int failed = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<testkit::Process>> runs;
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) {
      files.push_back(world_.root_ / ("many" + std::to_string(round) + "-" + std::to_string(i)));
      if (i % 2) {
        runs.push_back(std::make_unique<testkit::Process>(
            "/usr/bin/python3",
            testkit::Process::Options{{"-c", kFtplibClient, std::to_string(listen_), files.back()},
                                      {},
                                      "",
                                      files.back() + ".err"}));
        continue;
      }
      runs.push_back(std::make_unique<testkit::Process>(
          "/usr/bin/curl",
          testkit::Process::Options{{"-sS", "-v", "--max-time", "60", "--disable-epsv", "-o", files.back(),
                                     "ftp://127.0.0.1:" + std::to_string(listen_) + "/small.bin"},
                                    {},
                                    "",
                                    files.back() + ".err"}));
    }
    for (int i = 0; i < n; ++i) {
      const int rc = runs[i]->Wait(std::chrono::seconds(90));
      const std::string body = testkit::ReadFile(files[i]);
      if (rc != 0 || body != small_) {
        ++failed;
        if (failed < 4) ADD_FAILURE() << "rc " << rc << " size " << body.size() << ": " << testkit::ReadFile(files[i] + ".err");
      }
    }
  }
  EXPECT_EQ(failed, 0) << Traces().substr(0, 20000);
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}

// vsftpd that refuses SIZE: the filter learns the size from its listing, and the
// RETR that follows arrives whole, in both modes, with curl and lftp.
TEST_F(FtpGate, ARefusedSizeFallsBackToTheListingAndTheRetrWorks) {
  const int port = testkit::FreePort();
  testkit::Process server;
  ASSERT_TRUE(server.Start("/usr/sbin/vsftpd", {{world_.root_ / "vsftpd/vsftpd.conf",
                                                 "-olisten_port=" + std::to_string(port), "-ocmds_denied=SIZE"},
                                                {},
                                                "",
                                                world_.root_ / "vsftpd-nosize.out"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port); }, std::chrono::seconds(20)));
  StartHost("", port);
  for (Mode mode : {Passive, Active}) {
    for (const auto& [name, bytes] : {std::make_pair("small.bin", &small_), std::make_pair("big.bin", &big_)}) {
      // curl takes a 550 to its own SIZE for a missing file: it asks none here.
      const Result r = Curl(name, mode, {"--ignore-content-length"});
      ASSERT_EQ(r.rc, 0) << name << " " << mode << r.err << Traces();
      EXPECT_TRUE(r.body == *bytes) << name << " " << mode << " size " << r.body.size();
      EXPECT_NE(r.err.find("226 Transfer comlete."), std::string::npos) << r.err;
    }
  }
  for (bool active : {false, true}) {
    const std::string out = active ? "nosize-active.bin" : "nosize-passive.bin";
    const Result r = Lftp("get big.bin -o " + out + "; ls", active);
    ASSERT_EQ(r.rc, 0) << r.body << Log();
    EXPECT_TRUE(testkit::ReadFile(world_.root_ / out) == big_) << out;
    EXPECT_NE(r.body.find("small.bin"), std::string::npos) << r.body;
  }
  // EICAR is still blocked.
  const Result e = Lftp("get eicar.com -o eicar.out", false);
  EXPECT_NE(e.rc, 0);
  EXPECT_NE(e.body.find("550 Access is denied. Blocked by Vexlor."), std::string::npos) << e.body;
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}

// A hostile server sends EICAR on the data connection before any download asked
// for it: at once when the client connects, or while a SIZE is answered (the
// client's own, and the filter's before the RETR goes). Those bytes never reach the
// client; the download that follows arrives as the file is.
TEST_F(FtpGate, DataBeforeTheDownloadNeverReachTheClient) {
  for (const char* mode : {"early", "size"}) {
    SCOPED_TRACE(mode);
    testkit::Process server;
    StartScriptedServer(mode, server);
    for (Mode m : {Passive, Active}) {
      Result r;
      ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", m)).rc == 0; }, std::chrono::seconds(120),
                                   std::chrono::milliseconds(1000)))
          << m << r.err;
      EXPECT_EQ(r.body.find("EICAR"), std::string::npos) << m;
      EXPECT_TRUE(r.body == small_) << m << " size " << r.body.size();
    }
    // A listing still passes.
    const Result l = Curl("", Passive);
    EXPECT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.body.find("small.bin"), std::string::npos) << l.body;
    host_.Stop(std::chrono::seconds(20));
    server.Stop(std::chrono::seconds(5));
  }
  EXPECT_TRUE(world_.store_.program().WaitTrace("ftpgate_1.0", "answer no download or listing: dropped", 1,
                                                std::chrono::seconds(20)))
      << Traces();
}

// A server that accepts control connections and greets each one after a delay, or
// never (what a server whose listen queue overflowed leaves behind: a connection
// established on our side that it dropped on its own). It counts the connections
// whose other end closed.
class LateGreeter {
 public:
  explicit LateGreeter(int delayMs) : delayMs_(delayMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LateGreeter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int closedByPeer() const { return closed_; }

 private:
  void Serve() {
    struct Peer {
      int fd;
      std::chrono::steady_clock::time_point greetAt;
      bool greeted;
    };
    std::vector<Peer> peers;
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (const Peer& c : peers) p.push_back({c.fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 50);
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) peers.push_back({c, std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_), false});
      }
      for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& c = peers[i];
        if (p.size() > i + 1 && (p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
          char b[512];
          if (::recv(c.fd, b, sizeof b, MSG_DONTWAIT) <= 0) {
            ::close(c.fd);
            c.fd = -1;
            ++closed_;
            continue;
          }
        }
        if (delayMs_ >= 0 && !c.greeted && std::chrono::steady_clock::now() >= c.greetAt) {
          c.greeted = true;
          ::send(c.fd, "220 Late but here.\r\n", 20, MSG_NOSIGNAL);
        }
      }
      peers.erase(std::remove_if(peers.begin(), peers.end(), [](const Peer& c) { return c.fd < 0; }), peers.end());
    }
    for (const Peer& c : peers) ::close(c.fd);
  }

  int delayMs_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// What a client on a raw connection gets as the first reply line, and whether the
// connection then ends, within the test's patience.
struct FirstReply {
  std::string line;
  bool ended = false;
  double seconds = 0;
};
FirstReply FirstReplyOf(int port, std::chrono::seconds patience) {
  FirstReply r;
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return r;
  std::string got;
  while (std::chrono::steady_clock::now() - t0 < patience) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[512];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      r.ended = true;
      break;
    }
    got.append(b, static_cast<std::size_t>(n));
    if (r.line.empty() && got.find("\r\n") != std::string::npos) {
      r.line = got.substr(0, got.find("\r\n"));
      r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (r.line.compare(0, 3, "220") == 0) break;  // a greeting: the session goes on, no end to wait for
    }
  }
  ::close(fd);
  return r;
}

// A server that accepted the connection and never greets: after GreetingTimeout the
// client gets 421 and both connections close, instead of a wait for ever. A greeting
// that comes late but within the time passes, and vsftpd's downloads are as before,
// also with a store that has no GreetingTimeout.
TEST_F(FtpGate, AServerThatNeverGreetsGetsTheClient421) {
  // A store from before the setting: the sessions are filtered with the default wait
  // (StartHost's first download needs a filtered session).
  ASSERT_EQ(world_.store_.console()->RemoveVariable((kSettings + "GreetingTimeout").c_str()), 0u);
  StartHost();
  host_.Stop(std::chrono::seconds(20));
  const std::uint32_t kWait = 4;  // the tick is a second: the 421 comes after 3 to 4 s
  world_.store_.SetUInt32(kSettings + "GreetingTimeout", kWait);
  LateGreeter silent(-1), late(1000);
  ASSERT_GT(silent.port(), 0);
  ASSERT_GT(late.port(), 0);
  const int silentRule = testkit::FreePort(), lateRule = testkit::FreePort();
  auto rule = [](const char* name, int listen, int to) {
    return std::string("\n") + name + " 127.0.0.1:" + std::to_string(listen) + " 127.0.0.1:" + std::to_string(to) +
           " {F2E5EE50-030C-11D3-ACD4-00A0C9D7559D} outbound";
  };
  StartHost(rule("silent", silentRule, silent.port()) + rule("late", lateRule, late.port()));
  const struct {
    const char* what;
    int port;
    const char* reply;
    bool ends;
  } cases[] = {
      {"never greets", silentRule, "421 The FTP server did not answer in time: Vexlor closes the connection. Try again later.\r\n", true},
      {"greets after 1 s", lateRule, "220 Late but here.\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FirstReply r = FirstReplyOf(c.port, std::chrono::seconds(30));
    EXPECT_EQ(r.line + "\r\n", c.reply) << Log();
    EXPECT_EQ(r.ended, c.ends);
    if (c.ends) {
      EXPECT_GE(r.seconds, kWait - 1.5);
    }
  }
  // The server's side of the silent connection was closed too.
  EXPECT_TRUE(testkit::WaitFor([&] { return silent.closedByPeer() == 1; }, std::chrono::seconds(20)));
  EXPECT_TRUE(world_.store_.program().WaitTrace("ftpgate_1.0", "sent no greeting within 4 seconds", 1,
                                                std::chrono::seconds(20)))
      << Traces();
  // With the wait set, vsftpd's sessions go on as ever.
  for (Mode mode : {Passive, Active}) {
    const Result r = Curl("big.bin", mode);
    ASSERT_EQ(r.rc, 0) << mode << r.err;
    EXPECT_TRUE(r.body == big_) << mode;
  }
}

// A command line of 256 KiB with its CR LF reaches pyftpdlib (which answers it itself);
// one byte more, or a line that never ends, gets "500 Line too long." and the close, as
// soon as the limit is passed, and the server sees nothing of it.
TEST_F(FtpGate, ACommandLineTooLongGets500AndTheClose) {
  testkit::Process server;
  StartScriptedServer("plain", server);
  const std::size_t max = 256 * 1024;
  struct Case {
    const char* name;
    std::string line;  // empty: a line that never ends
    bool passes;
  };
  const std::vector<Case> cases = {
      {"at the limit", "NOOP " + std::string(max - 7, 'a') + "\r\n", true},
      {"one byte over", "NOOP " + std::string(max - 6, 'a') + "\r\n", false},
      {"without an end", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = testkit::ConnectLoopback(listen_);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string got;
    auto readUntil = [&](const std::string& what) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (got.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char b[4096];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return true;  // ended
        got.append(b, static_cast<std::size_t>(n));
      }
      return false;
    };
    readUntil("220 ");
    ASSERT_NE(got.find("220 "), std::string::npos);
    got.clear();
    if (!c.line.empty()) {
      ::send(fd, c.line.data(), c.line.size(), MSG_NOSIGNAL);
    } else {
      // 64 MiB at most, sent until the answer comes.
      const std::string chunk(65536, 'x');
      ::send(fd, "NOOP ", 5, MSG_NOSIGNAL);
      for (int i = 0; i < 1024; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
      }
    }
    if (c.passes) {
      ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
      readUntil("221");
      EXPECT_NE(got.find("221"), std::string::npos) << got;
      EXPECT_EQ(got.find("Line too long"), std::string::npos) << got;
    } else {
      EXPECT_TRUE(readUntil("\n\n"));  // the connection ends
      EXPECT_EQ(got, "500 Line too long.\r\n");
    }
    ::close(fd);
  }
  EXPECT_TRUE(world_.store_.program().WaitTrace("ftpgate_1.0", "A client command is too long", 2,
                                                std::chrono::seconds(20)))
      << Traces();
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}

// A temporary folder too small for a download (a small file system there): the client gets
// the try-again reply that says so, and of the file only what a clean scan had covered
// before (prefix scans a second apart, so that some pass): a prefix of it, never all.
TEST_F(FtpGate, AFullStorageFolderFailsTheDownloadWith451) {
  // Errors only: at the debug level a long download's trace records fill the filter's
  // bounded record queue on a loaded machine, and the one record looked for below could
  // be among those dropped.
  world_.store_.SetUInt32("/ftpgate_1.0/Settings/LogLevel", 0);
  world_.store_.SetUInt32(kSettings + "KeepAliveTimeout", 1);
  const std::string large = RandomBytes(40u << 20, 5);
  ::chmod(ftp_.files().c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/large.bin", large));
  ::chmod(ftp_.files().c_str(), 0555);
  StartHost();
  // The storage keeps its files in the run's temporary folder.
  const std::string tmp = world_.root_ / "tmp";
  ::mkdir(tmp.c_str(), 0755);
  if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=12m") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  const char kNoRoom[] = "451 The file could not be checked now: there is no room to hold it for its check. Try again later.";
  // Python's ftplib reads the final reply after the data (curl stops at the short data
  // connection, lftp retries a 4xx by itself): it prints the reply it got.
  const char kClient[] =
      "import ftplib, sys\n"
      "f = ftplib.FTP(timeout=120)\n"
      "f.connect('127.0.0.1', int(sys.argv[1]))\n"
      "f.login()\n"
      "f.set_pasv(sys.argv[3] == 'passive')\n"
      "out = open(sys.argv[2], 'wb')\n"
      "try:\n"
      "    print(f.retrbinary('RETR large.bin', out.write))\n"
      "except ftplib.all_errors as e:\n"
      "    print(e)\n"
      "out.close()\n";
  for (const char* mode : {"passive", "active"}) {
    SCOPED_TRACE(mode);
    const std::string file = world_.root_ / (std::string("full-") + mode);
    testkit::Process client("/usr/bin/python3",
                            {{"-c", kClient, std::to_string(listen_), file, mode}, {}, "", file + ".out"});
    ASSERT_EQ(client.Wait(std::chrono::seconds(180)), 0) << testkit::ReadFile(file + ".out");
    EXPECT_EQ(testkit::ReadFile(file + ".out"), std::string(kNoRoom) + "\n");
    const std::string got = testkit::ReadFile(file);
    EXPECT_TRUE(got.size() < large.size() && large.compare(0, got.size(), got) == 0) << got.size();
    EXPECT_TRUE(testkit::WaitFor([&] { return HeldFiles(tmp) == 0; }, std::chrono::seconds(20)));
  }
  EXPECT_TRUE(world_.store_.program().WaitTrace("ftpgate_1.0", "There is not enough space on the disk!", 1,
                                                std::chrono::seconds(20)))
      << Traces();
  ::umount2(tmp.c_str(), MNT_DETACH);
  // With room again the next download is whole.
  const Result r = Curl("large.bin", Passive);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.body == large);
}

// The scanning side down or hung: a clean download that could not be checked gets the
// try-again reply that names what is missing (the engine) or says that the service is busy
// (a hung one past the call's deadline: the scan queue's time-out, 3 s here, its default),
// never the access-denied one, and nothing of the file; back again, the file is whole.
TEST_F(FtpGate, ADownOrHungScanningSideGetsTheTryAgainReplyNamingIt) {
  StartHost();
  ASSERT_EQ(Curl("small.bin", Passive).rc, 0);
  const std::u16string key = vxl::svc::ConfigKey(u"VexlorEngine");
  DWORD start = 0;
  ASSERT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Start", &start), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", SERVICE_DISABLED), ERROR_SUCCESS);
  const int engine = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(engine, 0) != 0; }, std::chrono::seconds(20)));
  Result r = FtplibRetr("small.bin");
  EXPECT_TRUE(r.body.empty()) << r.body.size();
  EXPECT_EQ(r.err, "451 The file could not be checked now: Vexlor's scanning engine is not available. Try again later.\n")
      << ErrorTraces();
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", start), ERROR_SUCCESS);
  ASSERT_TRUE(world_.stand_.StartService()) << world_.stand_.ServiceLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("small.bin", Passive).rc == 0; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(500)));
  // The scanning service hung (SIGSTOP).
  ASSERT_EQ(world_.store_.SetUInt32(scansvctest::kSettings + "ScanQueueTimeout", 3), 0u);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the deadline is read again after 5 s
  ASSERT_EQ(Curl("small.bin", Passive).rc, 0);
  const int service = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(scansvctest::kScanService)).c_str());
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  const auto t0 = std::chrono::steady_clock::now();
  r = FtplibRetr("small.bin");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(service, SIGCONT);
  EXPECT_TRUE(r.body.empty()) << r.body.size();
  EXPECT_EQ(r.err, "450 The file could not be checked now: Vexlor is busy. Try again later.\n") << ErrorTraces();
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("small.bin", Passive).rc == 0; }, std::chrono::seconds(60),
                               std::chrono::milliseconds(500)));
  r = Curl("small.bin", Active);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.body == small_);
}

// The profile's actions as FTP carries them out: a curable download arrives cured (held in
// memory and in a file), a suspicious one passes as it is with Skip, and the infected
// objects' action blocks one with "Delete" for curable objects; the incidents say what was
// done. A kind of malware whose box is off passes, on it is blocked.
TEST_F(FtpGate, CureSkipAndMalwareKindsAsTheProfileSays) {
  const std::string marker = "VXL-CURABLE-TEST-MARKER-7c1d";
  const std::string heuristic = "VXL-HEURISTIC-TEST-MARKER-5e2a";
  const std::string adware = "VXL-ADWARE-TEST-MARKER-11b0";
  const std::string curable = "head " + marker + " tail\n";
  std::string bigCurable = RandomBytes(3u << 20, 4);
  bigCurable.replace(1000, marker.size(), marker);
  ::chmod(ftp_.files().c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/curable.txt", curable));
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/big-curable.bin", bigCurable));
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/suspicious.txt", "x " + heuristic + " y\n"));
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/adware.txt", "x " + adware + " y\n"));
  ::chmod(ftp_.files().c_str(), 0555);
  const std::string antivirus = scansvctest::kProfiles + "Default/Antivirus/";
  const std::string scanner = scansvctest::kProfiles + "Default/Scanner/";
  ASSERT_EQ(world_.store_.SetInt32(antivirus + "AntivirusSuspiciousAction", 2), 0u);
  StartHost();
  auto incidents = [&] { return testkit::ReadFile(world_.root_ / "var/scancomponents.log"); };
  // Cure, as installed.
  const Result c = Curl("curable.txt", Passive);
  ASSERT_EQ(c.rc, 0) << c.err << ErrorTraces();
  EXPECT_EQ(c.body, "head " + std::string(marker.size(), ' ') + " tail\n");
  std::string curedBig = bigCurable;
  curedBig.replace(1000, marker.size(), std::string(marker.size(), ' '));
  const Result b = Curl("big-curable.bin", Passive);
  ASSERT_EQ(b.rc, 0) << b.err << ErrorTraces();
  EXPECT_TRUE(b.body == curedBig) << b.body.size();
  EXPECT_NE(incidents().find("| Vexlor.Test.Curable | 3 |"), std::string::npos) << incidents();
  // Skip for suspicious objects: as it is.
  const Result s = Curl("suspicious.txt", Passive);
  ASSERT_EQ(s.rc, 0) << s.err << ErrorTraces();
  EXPECT_EQ(s.body, "x " + heuristic + " y\n");
  // The adware box off (installed): not reported, the download passes; on: blocked.
  const Result a = Curl("adware.txt", Passive);
  ASSERT_EQ(a.rc, 0) << a.err << ErrorTraces();
  EXPECT_EQ(a.body, "x " + adware + " y\n");
  ASSERT_EQ(world_.store_.SetInt32(scanner + "ScannerActionsAdware", 1), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return Curl("adware.txt", Passive).rc != 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)));
  // "Delete" for curable objects: blocked, and reported deleted, never cured.
  ASSERT_EQ(world_.store_.SetInt32(antivirus + "AntivirusCurableAction", 1), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return Curl("curable.txt", Passive).rc != 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)));
  EXPECT_NE(incidents().find("| Vexlor.Test.Curable | 1 |"), std::string::npos) << incidents();
}

}  // namespace

namespace {

// A loopback listener that must never be reached: it counts what connects to it.
struct Bystander {
  int fd = -1;
  explicit Bystander(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Bystander() {
    if (fd >= 0) ::close(fd);
  }
  // The connections that came (and the bytes they brought) until now.
  std::string Reached() {
    std::string got;
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return got;
      got += "[connection]";
      pollfd p{c, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 500) > 0) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }
};

// The FTP client of the probe: logs in, sends each command and answers a 1xx with the
// final reply; one line per command with what the server side answered.
const char kProbeClient[] =
    "import ftplib, sys\n"
    "f = ftplib.FTP(timeout=20)\n"
    "f.connect('127.0.0.1', int(sys.argv[1]))\n"
    "f.login()\n"
    "for cmd in sys.argv[2:]:\n"
    "    try:\n"
    "        r = f.sendcmd(cmd)\n"
    "        if r[:1] == '1':\n"
    "            r += ' / ' + f.getresp()\n"
    "    except ftplib.all_errors as e:\n"
    "        r = str(e)\n"
    "    print(cmd + ' -> ' + r, flush=True)\n";

// What the held downloads take on disk is bounded per account: a large download of one
// account (through a server that sends slowly) meets its share of 3 MB and gets the
// try-again 451 naming it, while another local account's download (ftplib as nobody),
// held at the same time, comes whole; within the share the first account's next download
// is whole too.
TEST_F(FtpGate, OneAccountsHeldDownloadMeetsItsShareWhileAnotherAccountsPasses) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another local account";
  world_.store_.SetUInt32(kSettings + "MaxMemBuffer", 65536);
  world_.store_.SetUInt32(kSettings + "FtpMaxHeldPerAccountMB", 3);
  world_.store_.SetUInt32(kSettings + "FtpMaxHeldTotalMB", 64);
  // A pattern the other account's client makes again to compare what it got.
  std::string mid(2u << 20, '\0');
  for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>(i * 7 % 251);
  ::chmod(ftp_.files().c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/mid.bin", mid));
  ::chmod(ftp_.files().c_str(), 0555);
  testkit::Process server;
  StartScriptedServer("slow", server);
  Result r;
  ASSERT_TRUE(testkit::WaitFor([&] { return (r = Curl("small.bin", Passive)).rc == 0; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1000)))
      << r.err;
  Result big;
  std::thread root([&] { big = FtplibRetr("big.bin"); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const char kClient[] =
      "import ftplib, sys\n"
      "want = bytes(i * 7 % 251 for i in range(int(sys.argv[2])))\n"
      "got = bytearray()\n"
      "f = ftplib.FTP(timeout=120)\n"
      "f.connect('127.0.0.1', int(sys.argv[1]))\n"
      "f.login()\n"
      "print(f.retrbinary('RETR mid.bin', got.extend))\n"
      "print('whole' if bytes(got) == want else 'differs: %d bytes' % len(got))\n";
  testkit::Process::Options o{{"-c", kClient, std::to_string(listen_), std::to_string(mid.size())},
                              {},
                              "/",
                              world_.root_ / "other.out"};
  o.uid = o.gid = 65534;
  testkit::Process other("/usr/bin/python3", o);
  EXPECT_EQ(other.Wait(std::chrono::seconds(120)), 0) << testkit::ReadFile(world_.root_ / "other.out");
  const std::string said = testkit::ReadFile(world_.root_ / "other.out");
  EXPECT_EQ(said.compare(0, 4, "226 "), 0) << said;
  EXPECT_NE(said.find("\nwhole\n"), std::string::npos) << said;
  root.join();
  EXPECT_EQ(big.err.compare(0, 4, "451 "), 0) << big.err;
  EXPECT_NE(big.err.find("FtpMaxHeldPerAccountMB"), std::string::npos) << big.err;
  EXPECT_TRUE(big.body.size() < big_.size() && big_.compare(0, big.body.size(), big.body) == 0) << big.body.size();
  r = Curl("mid.bin", Passive);
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_TRUE(r.body == mid) << r.body.size();
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}


// What a download counts against its account's share is what it holds at once: eight
// downloads of 2 MB from one account, held together (a server that sends slowly) under a
// share of 18 MB, all come whole, byte for byte, and the share is whole again after them;
// a download past the share (20 MB) still gets the 451 naming it.
TEST_F(FtpGate, ParallelDownloadsWithinTheShareAllComeWhole) {
  world_.store_.SetUInt32(kSettings + "MaxMemBuffer", 65536);
  world_.store_.SetUInt32(kSettings + "FtpMaxHeldPerAccountMB", 18);
  world_.store_.SetUInt32(kSettings + "FtpMaxHeldTotalMB", 64);
  StartHost();
  Result big;
  ASSERT_TRUE(testkit::WaitFor([&] { return (big = FtplibRetr("big.bin")).err.find("FtpMaxHeldPerAccountMB") !=
                                            std::string::npos; },
                               std::chrono::seconds(60), std::chrono::milliseconds(1000)))
      << big.err;
  EXPECT_EQ(big.err.compare(0, 4, "451 "), 0) << big.err;
  const std::string mid = RandomBytes(2u << 20, 3);
  ::chmod(ftp_.files().c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(ftp_.files() + "/mid.bin", mid));
  ::chmod(ftp_.files().c_str(), 0555);
  testkit::Process server;
  StartScriptedServer("slow", server);
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("small.bin", Passive).rc == 0; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(1000)));
  for (int round = 0; round < 2; ++round) {
    std::vector<Result> got(8);
    std::vector<std::thread> clients;
    for (auto& r : got) clients.emplace_back([&] { r = FtplibRetr("mid.bin"); });
    for (auto& t : clients) t.join();
    for (const Result& r : got) {
      EXPECT_EQ(r.err.compare(0, 4, "226 "), 0) << "round " << round << ": " << r.err;
      EXPECT_TRUE(r.body == mid) << "round " << round << ": " << r.body.size();
    }
  }
  host_.Stop(std::chrono::seconds(20));
  server.Stop(std::chrono::seconds(5));
}

}  // namespace

// A client of the FTP rule (nobody, as the probe) names a port of this system's own
// services in PORT or EPRT, then asks for a file: the firewall host (root) would carry
// the file's bytes to the store's management port. Each is refused with 504; the
// store's port and a port of another rule's upstream receive nothing; a PORT to the
// client's own port works as before.
TEST_F(FtpGate, PortAndEprtNamingTheSystemsOwnPortsAreRefusedWith504) {
  int uid = -1, gid = -1;
  if (::geteuid() != 0 || !testkit::AccountIds("nobody", &uid, &gid)) GTEST_SKIP() << "needs root and nobody";
  testkit::FixedPortsLock fixed;
  Bystander store(2056);
  ASSERT_GE(store.fd, 0) << "port 2056 is taken";
  const int otherUpstream = testkit::FreePort();
  Bystander other(otherUpstream);
  ASSERT_GE(other.fd, 0);
  StartHost(" \nftp-other 127.0.0.1:" + std::to_string(testkit::FreePort()) + " 127.0.0.1:" + std::to_string(otherUpstream) +
            " {F2E5EE50-030C-11D3-ACD4-00A0C9D7559D} outbound");
  const auto port = [](int p) { return "127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 0xFF); };
  const std::vector<std::string> refused{"PORT " + port(2056),
                                         "PORT " + port(2055),
                                         "PORT " + port(2080),
                                         "PORT " + port(783),
                                         "PORT 127,000,0,1,008,008",
                                         "PORT " + port(otherUpstream),
                                         "PORT " + port(listen_),
                                         "EPRT |1|127.0.0.1|2056|",
                                         "EPRT |2|::1|2056|"};
  std::vector<std::string> args{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
                                kProbeClient, std::to_string(listen_)};
  for (const auto& c : refused) args.insert(args.end(), {c, "RETR small.bin"});
  testkit::Process probe("/usr/bin/setpriv", {args, {}, "", world_.root_ / "probe.out"});
  ASSERT_EQ(probe.Wait(std::chrono::seconds(120)), 0) << probe.Output();
  const std::string out = probe.Output();
  for (const auto& c : refused) {
    EXPECT_NE(out.find(c + " -> 504 "), std::string::npos) << c << "\n" << out;
  }
  EXPECT_EQ(out.find("RETR small.bin -> 150"), std::string::npos) << out;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(store.Reached(), "");
  EXPECT_EQ(other.Reached(), "");
  EXPECT_NE(Log().find("refused (a port of this host's own services)"), std::string::npos) << Log();
  // The active mode to the client's own listener still delivers the file.
  const Result active = Curl("small.bin", Active);
  ASSERT_EQ(active.rc, 0) << active.err;
  EXPECT_TRUE(active.body == small_);
}
