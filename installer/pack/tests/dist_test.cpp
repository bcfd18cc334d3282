// The packaged installer: its archive cut out by its offsets, its signature as openssl
// reads it, the payload's fit to this system, and the firewall stand-in step of its
// start-up from an empty root.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "instengine/payload_record.h"
#include "instengine/payload_unpacker.h"
#include "instengine/updater_cmd.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/setup_utils.h"
#include "instutils/signature.h"
#include "instutils/trusted_mutex.h"
#include "registry/registry.h"
#include "instutils/settings.h"
#include "service/service.h"
#include "signing.h"
#include "testkit/dovecot.h"
#include "testkit/store.h"
#include "testkit/fixed_ports.h"
#include "testkit/testkit.h"
#include "win/version_note.h"

namespace {

const std::string kDist = VXL_TEST_DIST;

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Slice(const std::string& path, uint64_t offset, uint64_t n) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string s(n, '\0');
  in.read(&s[0], static_cast<std::streamsize>(n));
  return in.gcount() == static_cast<std::streamsize>(n) ? s : std::string();
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The parts of the file: [program][payload] signed, then DER, length, "VXLSIGN1".
struct Layout {
  uint64_t signed_end = 0, zip_offset = 0;
  uint32_t zip_length = 0;
};

Layout Read(const std::string& path) {
  Layout l;
  uint64_t size = FileSize(path);
  std::string tail = Slice(path, size - 12, 12);
  if (tail.size() != 12 || tail.compare(4, 8, "VXLSIGN1") != 0) return l;
  uint32_t der = 0;
  for (int i = 3; i >= 0; --i) der = der << 8 | static_cast<uint8_t>(tail[i]);
  l.signed_end = size - 12 - der;
  Unpacker::ByteReader read = [&](uint64_t off, void* buf, size_t n) {
    if (off > l.signed_end || n > l.signed_end - off) return false;
    std::string s = Slice(path, off, n);
    if (s.size() != n) return false;
    std::memcpy(buf, s.data(), n);
    return true;
  };
  uint64_t overlay = Unpacker::GetOverlayOffset(l.signed_end, read);
  Unpacker::GetOverlayZipInfo(overlay, read, &l.zip_offset, &l.zip_length);
  return l;
}

// A script of user actions for the installer's scripted front end (root's, 0644).
std::string Script(const testkit::TempRoot& root, const std::string& name, const std::string& text) {
  std::string path = root / (name + ".script");
  testkit::WriteFile(path, text);
  ::chmod(path.c_str(), 0644);
  return path;
}

// The setup log as text, from the given offset on.
std::string SetupLog(const testkit::TempRoot& root, size_t from = 0) {
  std::string log = root / "var/lib/Vexlor/Logs/dor-ivo-setup.log";
  if (Sh("iconv -f UTF-16LE -t UTF-8 '" + log + "' > " + root / "setup-log.txt" + " 2>/dev/null") != 0) return "";
  std::string text = testkit::ReadFile(root / "setup-log.txt");
  return from < text.size() ? text.substr(from) : std::string();
}

bool ServiceRunning(const char16_t* name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = scm ? OpenServiceW(scm, name, SERVICE_ALL_ACCESS) : nullptr;
  SERVICE_STATUS st{};
  bool up = svc && QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  return up;
}

// The files of the root with their modes, less what an installation may leave or change:
// the firewall host's folder (and the store's database kept in it), logs, the registry
// file, run-time state, the updater's repository (the removal list does not take it away)
// what the engine put into its quarantine (kept like the settings), root's store password (kept
// with the store's database) and the test's own files (and mail server).
std::string RootFiles(const testkit::TempRoot& root) {
  std::string out = root / "files.list";
  Sh("cd " + root.path() +
     " && find . \\( -path ./opt/fwhost -o -path ./var/lib/Vexlor/Logs -o -path ./var/log -o -path ./var/run"
     " -o -path ./run -o -path ./var/lib/Vexlor/Updater/repo -o -name 'registry.db*' -o -name '*.script'"
     " -o -path ./var/lib/vexlor-engine/quarantine -o -path ./var/lib/Vexlor/kvd-root-password -o -name '*.out'"
     " -o -name 'files.list*' -o -name setup-log.txt"
     " -o -path ./dovecot -o -name curl.err \\) -prune -o \\( -type f -o -type l \\)"
     " -printf '%P %m\\n' | LC_ALL=C sort > " + out + ".tmp && mv " + out + ".tmp " + out);
  return testkit::ReadFile(out);
}

// Every value of the root's registry, one line each ("HIVE\\key|name|type|hex data"; a key without
// values shows no line), less the keys below the given paths (in any hive).
std::string RegistryDump(const std::vector<std::u16string>& skip = {}) {
  std::string out;
  std::function<void(HKEY, const std::string&, const std::u16string&)> walk = [&](HKEY hive, const std::string& tag,
                                                                                 const std::u16string& path) {
    for (const std::u16string& s : skip)
      if (path == s || (path.size() > s.size() && path.compare(0, s.size(), s) == 0 && path[s.size()] == u'\\'))
        return;
    std::string key = tag + (path.empty() ? "" : "\\" + vxl::reg::ToUtf8(path));
    HKEY k = nullptr;
    if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &k) == 0) {
      std::vector<std::string> values;
      for (DWORD i = 0;; ++i) {
        char16_t name[16384];
        DWORD name_size = 16384, type = 0, size = 0;
        if (RegEnumValueW(k, i, name, &name_size, nullptr, &type, nullptr, &size) != 0) break;
        std::vector<BYTE> data(size + 2);
        name_size = 16384;
        DWORD got = size;
        if (RegEnumValueW(k, i, name, &name_size, nullptr, &type, data.data(), &got) != 0) break;
        std::string hex;
        char b[3];
        for (DWORD j = 0; j < got; ++j) std::snprintf(b, sizeof b, "%02x", data[j]), hex += b;
        values.push_back(key + "|" + vxl::reg::ToUtf8(std::u16string(name, name_size)) + "|" + std::to_string(type) +
                         "|" + hex + "\n");
      }
      RegCloseKey(k);
      std::sort(values.begin(), values.end());
      for (const std::string& v : values) out += v;
    }
    std::vector<std::u16string> subkeys;
    if (vxl::reg::SubKeys(hive, path, &subkeys) == 0)
      for (const std::u16string& sub : subkeys) walk(hive, tag, path.empty() ? sub : path + u"\\" + sub);
  };
  walk(HKEY_LOCAL_MACHINE, "HKLM", u"");
  walk(HKEY_CLASSES_ROOT, "HKCR", u"");
  walk(HKEY_CURRENT_USER, "HKCU", u"");
  return out;
}

// The lines of a that b does not have, and those of b that a does not have.
std::string LineDiff(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& t) {
    std::set<std::string> out;
    for (size_t at = 0, end; at < t.size(); at = end + 1) {
      end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      out.insert(t.substr(at, end - at));
    }
    return out;
  };
  std::set<std::string> la = lines(a), lb = lines(b);
  std::string out;
  for (const std::string& l : la)
    if (!lb.count(l)) out += "- " + l + "\n";
  for (const std::string& l : lb)
    if (!la.count(l)) out += "+ " + l + "\n";
  return out;
}

using testkit::FixedPortsLock;

// A fwhost.conf of the root's own (kept by the installer), on free ports, so that firewall hosts
// of tests running at the same time do not fight over the default one's ports.
void OwnFwhostConf(const testkit::TempRoot& root) {
  Sh("mkdir -p " + root / "opt/fwhost");
  testkit::WriteFile(root / "opt/fwhost/fwhost.conf", "relay 127.0.0.1:" + std::to_string(testkit::FreePort()) +
                                                          " 127.0.0.1:" + std::to_string(testkit::FreePort()) +
                                                          " {00000000-0000-0000-0000-000000000001} outbound\n");
}

// The user looks at the start page and leaves.
const char* kLeave = "wait 01_start 120\nclick start_exit\nanswer yes\n";

class Dist : public ::testing::Test {
 protected:
  // a failed check leaves no firewall stand-in running, a failed installation test no services
  void TearDown() override {
    for (const char16_t* name : {u"Vexlor SSM", u"Vexlor for QRS Requests Queue", u"Vexlor for QRS Scanning Service",
                                 u"Vexlor for QRS Components Host", u"Vexlor KVD Web Console", u"Vexlor KVD", u"fwsrv"})
      if (vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(name))) vxl::svc::StopService(name, 2000);
  }
  testkit::TempRoot root;
};

TEST_F(Dist, ArchiveSignatureAndBitness) {
  ASSERT_GT(FileSize(kDist), 0u) << kDist;
  Layout l = Read(kDist);
  ASSERT_GT(l.zip_offset, 0u);
  ASSERT_EQ(l.zip_offset + l.zip_length, l.signed_end) << "the archive ends where the signature starts";
  ASSERT_TRUE(testkit::WriteFile(root / "payload.zip", Slice(kDist, l.zip_offset, l.zip_length)));
  EXPECT_EQ(Sh("unzip -tq " + root / "payload.zip" + " >/dev/null"), 0);
  // names in order, and the folders the installer takes apart
  EXPECT_EQ(Sh("unzip -Z1 " + root / "payload.zip" + " > " + root / "names && LC_ALL=C sort -c " + root / "names"), 0);
  std::string names = testkit::ReadFile(root / "names");
  for (const char* n : {"isa-stuff/VexlorKVDforQRS/confstore\n", "isa-stuff/VexlorKVDforQRS/default_settings.xml\n",
                        "isa-stuff/VexlorISAx64/libwebgate.so\n", "fwhost/fwhost\n", "fwhost/fwhost.conf\n",
                        "isa-and-tmg-zone/90/products.xml\n", "isa-and-tmg-zone/90/versions.xml\n",
                        "isa-and-tmg-zone/90/scan-engine/9/revision.xml\n",
                        "isa-and-tmg-zone/90/scan-engine/9/x64/vexlor-engine\n"})
    EXPECT_NE(names.find(n), std::string::npos) << n;

  // the signature over every byte before it, as openssl reads it
  uint64_t size = FileSize(kDist);
  ASSERT_TRUE(testkit::WriteFile(root / "signed", Slice(kDist, 0, l.signed_end)));
  ASSERT_TRUE(testkit::WriteFile(root / "sig.der", Slice(kDist, l.signed_end, size - 12 - l.signed_end)));
  std::string sf = VXL_TEST_SIGNING_FOLDER;
  EXPECT_EQ(Sh("openssl cms -verify -binary -inform DER -in " + root / "sig.der" + " -content " + root / "signed" +
               " -CAfile " + sf + "/ca.crt -purpose any -out /dev/null 2>/dev/null"),
            0);
  EXPECT_TRUE(setup::verify_file_signature(kDist));

  setup::InstallSettings settings;
  settings.Set(setup::param::DISTRIB_PATH, setup::Utf8ToWide(kDist));
  EXPECT_TRUE(setup::CheckISADistribBitness(settings));
  // the product sizes come from the revision files
  Unpacker::InstallOverlayWalker();
  auto sizes = setup::GetOverlayUnpackedProductsSize(setup::Utf8ToWide(kDist), false);
  EXPECT_GT(sizes[u"scan-engine"], 0u);
  EXPECT_GT(sizes[u"av-engine"], 0u);
}

TEST_F(Dist, FirewallStandInFromAnEmptyRoot) {
  int port = testkit::FreePort(), upstream = testkit::FreePort();
  std::string folder = root / "opt/fwhost", conf = folder + "/fwhost.conf";
  ASSERT_EQ(Sh("mkdir -p " + folder), 0);
  std::string rule = "relay 127.0.0.1:" + std::to_string(port) + " 127.0.0.1:" + std::to_string(upstream) +
                     " {00000000-0000-0000-0000-000000000001} outbound\n";
  ASSERT_TRUE(testkit::WriteFile(conf, rule));
  std::string leave = Script(root, "leave", kLeave);
  auto run = [&](const char* what) {
    testkit::Process p;
    EXPECT_TRUE(p.Start(kDist, {{}, {{"VXL_SETUP_SCRIPT", leave}}, root.path(), root / (std::string(what) + ".out")}));
    // every pre-install check passes on this host; the start page is shown and the user leaves
    EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 0) << p.Output();
    EXPECT_NE(p.Output().find("left by the user"), std::string::npos) << p.Output();
  };
  auto running = [] {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = scm ? OpenServiceW(scm, u"fwsrv", SERVICE_ALL_ACCESS) : nullptr;
    SERVICE_STATUS st{};
    bool up = svc && QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_RUNNING;
    if (svc) CloseServiceHandle(svc);
    if (scm) CloseServiceHandle(scm);
    return up;
  };
  auto registered = [] {
    setup::wstr path;
    return setup::RegistryGetValue(HKEY_CLASSES_ROOT, setup::kWebFilterClassKey, setup::wstr(), &path, false) == 0;
  };
  run("first");
  EXPECT_TRUE(registered());
  setup::wstr module;
  ASSERT_EQ(setup::RegistryGetValue(HKEY_CLASSES_ROOT, setup::kWebFilterClassKey, setup::wstr(), &module, false), 0);
  EXPECT_EQ(setup::WideToUtf8(module), folder + "/libfwxadmin.so");
  EXPECT_TRUE(testkit::WaitFor(running, std::chrono::seconds(30)));
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port); }, std::chrono::seconds(30)))
      << testkit::ReadFile(vxl::svc::LogFilePath(u"fwsrv"));
  EXPECT_EQ(testkit::ReadFile(conf), rule) << "a fwhost.conf already there is kept";
  // what was unpacked is the archive's folder, byte for byte and mode for mode
  Layout l = Read(kDist);
  ASSERT_TRUE(testkit::WriteFile(root / "payload.zip", Slice(kDist, l.zip_offset, l.zip_length)));
  ASSERT_EQ(Sh("cd " + root.path() + " && unzip -q payload.zip 'fwhost/*' -d ref && rm ref/fwhost/fwhost.conf"), 0);
  EXPECT_EQ(Sh("cd " + folder + " && find . -path ./fwhost.conf -prune -o -printf '%p %m %s\\n' | sort > " +
               root / "a.list && cd " + root / "ref/fwhost" + " && find . -printf '%p %m %s\\n' | sort > " +
               root / "b.list && diff " + root / "a.list " + root / "b.list && diff -r -x fwhost.conf " + folder +
               " " + root / "ref/fwhost"),
            0);

  // a second run with the registration gone puts it back and keeps an edited fwhost.conf
  ASSERT_TRUE(testkit::WriteFile(conf, rule + "# edited\n"));
  ASSERT_EQ(Sh(folder + "/fwhost --unregister"), 0);
  EXPECT_FALSE(registered());
  run("second");
  EXPECT_TRUE(registered());
  EXPECT_EQ(testkit::ReadFile(conf), rule + "# edited\n");
  EXPECT_TRUE(running());

  // without a fwhost.conf the default one is written
  ASSERT_EQ(::unlink(conf.c_str()), 0);
  ASSERT_EQ(Sh(folder + "/fwhost --unregister"), 0);
  run("third");
  EXPECT_EQ(testkit::ReadFile(conf), testkit::ReadFile(VXL_TEST_DEFAULT_FWHOST_CONF));

  EXPECT_TRUE(vxl::svc::StopService(u"fwsrv", 10000));
  EXPECT_EQ(Sh(folder + "/fwhost --uninstall-service"), 0);
}

// The packed installer through its scripted wizard into an empty root: an installation as
// the shipped script plays it, a second installation refused, and a removal that keeps the
// settings, leaving the root as it was but for the firewall host and the store's database.
TEST_F(Dist, InstallAgainAndRemoveThroughTheScriptedWizard) {
  FixedPortsLock ports;
  // the firewall host's one rule: POP3 clients to a dovecot holding a mail with EICAR
  const std::string eicar_mail =
      "From: bob@example.com\r\nTo: alice@example.com\r\nSubject: eicar\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n"
      "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
      "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n\r\n"
      "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\r\n--XYZ--\r\n";
  testkit::Dovecot dovecot;
  std::string error;
  ASSERT_TRUE(dovecot.Start(root / "dovecot", {{"alice", "secret", {eicar_mail}}}, &error)) << error;
  const int pop3 = testkit::FreePort();
  ASSERT_EQ(Sh("mkdir -p " + root / "opt/fwhost"), 0);
  ASSERT_TRUE(testkit::WriteFile(root / "opt/fwhost/fwhost.conf", "pop3 127.0.0.1:" + std::to_string(pop3) +
                                                                      " 127.0.0.1:" + std::to_string(dovecot.port()) +
                                                                      " {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6} outbound\n"));
  auto script = [&](const std::string& name) {
    std::string path = root / name;
    EXPECT_EQ(Sh("cp " VXL_TEST_SCRIPTS "/" + name + " " + path + " && chmod 644 " + path), 0);
    return path;
  };
  auto play = [&](const std::string& script_path, std::vector<std::string> args, const std::string& name) {
    testkit::Process p;
    testkit::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"VXL_SETUP_SCRIPT", script_path}, {"VXL_SETUP_TIME_SCALE", "0.05"}};
    o.cwd = root.path();
    o.output = root / (name + ".out");
    EXPECT_TRUE(p.Start(kDist, o));
    int code = p.Wait(std::chrono::seconds(600));
    return std::make_pair(code, p.Output());
  };
  const std::string before = RootFiles(root);
  // the registry as the host has it with its firewall in place (the installer's start-up puts
  // the firewall stand-in there); the service layer's run-time records aside
  const std::vector<std::u16string> runtime = {u"SYSTEM\\CurrentControlSet\\Services\\fwsrv\\Status"};
  // what may stay after a removal: the setup key, the firewall's own records of the filter
  // changes, the event source the running scanning service registered
  std::vector<std::u16string> kept = runtime;
  for (const char16_t* k : {u"SOFTWARE\\Vexlor\\Setup", u"SOFTWARE\\FirewallHost",
                            u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Vexlor for QRS"})
    kept.push_back(k);
  {
    auto [left, left_out] = play(Script(root, "leave", kLeave), {}, "leave");
    ASSERT_EQ(left, 0) << left_out;
  }
  const std::string registry_before = RegistryDump(kept);
  const setup::wstr settings = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
  const std::vector<const char16_t*> services = {u"Vexlor KVD", u"Vexlor SSM", u"Vexlor KVD Web Console",
                                                 u"Vexlor for QRS Components Host",
                                                 u"Vexlor for QRS Scanning Service", u"Vexlor for QRS Requests Queue"};

  auto [code, out] = play(script(std::string("install.script")), {}, "install");
  std::string log = SetupLog(root);
  ASSERT_EQ(code, 0) << out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_NE(log.find("GoToStep(09_complete) started."), std::string::npos);
  EXPECT_NE(log.find("Execution successful."), std::string::npos);
  EXPECT_NE(log.find("Installation of Vexlor for ROR eda ZAR complete successfully."), std::string::npos);
  // the store, the service manager and the web console run; the manager runs the other three
  for (const char16_t* name : services) {
    EXPECT_TRUE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(name))) << setup::WideToUtf8(name);
    if (name == services[0] || name == services[1] || name == services[2]) {
      EXPECT_TRUE(ServiceRunning(name)) << setup::WideToUtf8(name);
    }
  }
  EXPECT_TRUE(ServiceRunning(u"fwsrv"));
  EXPECT_TRUE(setup::RegistryIsValueExist(settings, u"ProductGUID", false));
  // root's password is a random one, kept for root alone, and never logged
  const std::string password_file = root / "var/lib/Vexlor/kvd-root-password";
  struct stat password_st {};
  ASSERT_EQ(::stat(password_file.c_str(), &password_st), 0);
  EXPECT_EQ(password_st.st_mode & 07777, 0600u);
  std::string password = testkit::ReadFile(password_file);
  password = password.substr(0, password.find('\n'));
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(log.find(password), std::string::npos) << "the store password is never logged";
  EXPECT_EQ(log.find("kqzpt"), std::string::npos);
  // the store's secret (the key of its password records) beside its database, for the store alone
  const std::string store_folder = root / "opt/fwhost/Vexlor KVD for QRS";
  struct stat secret_st {};
  ASSERT_EQ(::lstat((store_folder + "/kvdsecret").c_str(), &secret_st), 0);
  EXPECT_TRUE(S_ISREG(secret_st.st_mode));
  EXPECT_EQ(secret_st.st_mode & 07777, 0600u);
  const std::string secret = testkit::ReadFile(store_folder + "/kvdsecret");
  EXPECT_EQ(secret.size(), 40u);
  // the settings the installation writes for the store: this host's console address, the task
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string xml = testkit::ReadFile(root / "opt/fwhost/Vexlor KVD for QRS/default_settings.xml");
  EXPECT_NE(xml.find(std::string("https://") + host + ":2080/admin"), std::string::npos);
  EXPECT_NE(xml.find("Vexlor For QRS Update Task"), std::string::npos);
  // the three desktop links and the update task
  std::string desktop = setup::WideToUtf8(setup::GetDesktopDir());
  EXPECT_EQ(Sh("test $(ls '" + desktop + "'/*.desktop | wc -l) -eq 3 && desktop-file-validate '" + desktop + "'/*.desktop"), 0);
  EXPECT_NE(testkit::ReadFile(root / "etc/cron.d/vexlor-for-qrs-update-task").find("40 * * * * root "), std::string::npos);

  // what the installation wrote into the store, read back from it
  EXPECT_EQ(testkit::StoreValue("/VexlorScanSrv_1.0/Application Settings/HQWebConsoleURL"),
            std::string("https://") + host + ":2080/admin");
  const std::string build = testkit::StoreValue("/VexlorScanSrv_1.0/Application Settings/ProductBuild");
  EXPECT_TRUE(build != "-" && log.find("distribVersion = " + build) != std::string::npos) << build;
  EXPECT_EQ(testkit::StoreValue("/AdminWebConsole_1.0/Application Localization/UpdateTaskName"),
            "Vexlor For QRS Update Task");
  EXPECT_EQ(testkit::StoreValue("/VexlorScanSrv_1.0/Application Settings/cnxPath"), root / "var/lib/Vexlor/CNX");
  EXPECT_EQ(Sh("ls " + root / "var/lib/Vexlor/CNX" + "/*.cnx* >/dev/null"), 0) << "the URL databases lie there";

  // a mail fetched through the firewall host is treated by the installed filter and engine
  std::string fetched;
  auto fetch = [&] {
    testkit::Process curl("/usr/bin/curl", {{"-s", "--max-time", "60", "-o", root / "fetched.out",
                                             "pop3://alice:secret@127.0.0.1:" + std::to_string(pop3) + "/1"},
                                            {},
                                            "",
                                            root / "curl.err"});
    bool ok = curl.Wait(std::chrono::seconds(90)) == 0;
    fetched = testkit::ReadFile(root / "fetched.out");
    return ok && fetched.find("name=\"eicar.com_infected.txt\"") != std::string::npos;
  };
  // until the scanning service has the engine's version information the filter refuses the mail
  EXPECT_TRUE(testkit::WaitFor(fetch, std::chrono::seconds(300), std::chrono::seconds(2)))
      << fetched << testkit::ReadFile(vxl::svc::LogFilePath(u"fwsrv"));
  EXPECT_EQ(fetched.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << fetched;

  // a second installation: the product is there, the run is canceled by setup
  size_t mark = log.size();
  std::string again = Script(root, "again", "wait error-step 120\nclick error-exit-button\n");
  std::tie(code, out) = play(again, {}, "again");
  EXPECT_EQ(code, 2) << out;
  log = SetupLog(root, mark);
  EXPECT_NE(log.find("GoToStep(ANOTHER_VERSION_PRODUCT_ERROR) started."), std::string::npos) << log;
  EXPECT_EQ(log.find("INSTALLATION_MODULE"), std::string::npos) << "nothing was run";

  // a change made now leaves its audit line in the trace database, which travels with the
  // settings through the removal and the new installation below
  {
    testkit::StoreConsole console;
    ASSERT_EQ(console.Connect("127.0.0.1:2056", "root", password), 0u);
    ASSERT_EQ(console.SetUInt32("/DistAudit_1.0/Settings/Marker", 7), 0u);
    ASSERT_FALSE(console.WaitTraces("KVD_1.0", "/DistAudit_1.0/Settings/Marker", 1).empty());
  }

  // the removal keeps the settings
  mark += log.size();
  std::tie(code, out) = play(script("remove.script"), {"/instMode", "remove"}, "remove");
  log = SetupLog(root, mark);
  ASSERT_EQ(code, 0) << out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_NE(log.find("StartUninstallProcess started."), std::string::npos);
  EXPECT_NE(log.find("GoToStep(09_complete) started."), std::string::npos);
  for (const char16_t* name : services)
    EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(name))) << setup::WideToUtf8(name);
  EXPECT_TRUE(ServiceRunning(u"fwsrv")) << "the firewall service is started again";
  EXPECT_FALSE(setup::RegistryIsValueExist(settings, u"ProductGUID", false));
  EXPECT_TRUE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, setup::kSetupRegistryBranch));
  EXPECT_EQ(::access((root / "opt/fwhost/Vexlor KVD for QRS/kvddb").c_str(), F_OK), 0);
  // the database's secret is kept with it, as it was
  EXPECT_TRUE(testkit::ReadFile(store_folder + "/kvdsecret") == secret);  // its bytes never printed
  EXPECT_EQ(::access((store_folder + "/kvdtracedb").c_str(), F_OK), 0) << "the audit trail is kept with them";
  EXPECT_EQ(RootFiles(root), before);
  // the registry as before but for what may stay
  EXPECT_EQ(LineDiff(registry_before, RegistryDump(kept)), "") << "the registry after the removal";

  // a new installation over the kept settings: the store reads the kept database's passwords,
  // and root logs in with the password of the password file
  mark += log.size();
  std::string over_old = Script(root, "over-old",
                                "wait 01_start 120\ncheck notify_user\nclick start_next\n"
                                "wait 02_service_off 120\nstop-service fwsrv\nwait-enabled service_off_next 30\n"
                                "click service_off_next\nwait 05_old_settings 120\nclick old_settings_next\n"
                                "wait 06_ready 120\nclick ready_install\nwait 09_complete 1800\n"
                                "click complete_restart_later\n");
  std::tie(code, out) = play(over_old, {}, "over-old");
  log = SetupLog(root, mark);
  ASSERT_EQ(code, 0) << out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_NE(log.find("Old settings exist."), std::string::npos) << "the kept settings are used";
  EXPECT_NE(log.find("Installation of Vexlor for ROR eda ZAR complete successfully."), std::string::npos);
  EXPECT_TRUE(ServiceRunning(u"Vexlor KVD"));
  EXPECT_TRUE(testkit::ReadFile(store_folder + "/kvdsecret") == secret) << "the store keeps the kept secret";
  EXPECT_TRUE(testkit::ReadFile(password_file).substr(0, password.size()) == password);
  {
    testkit::StoreConsole console;
    EXPECT_EQ(console.Connect("127.0.0.1:2056", "root", password), 0u) << "root logs in after the reinstallation";
    EXPECT_EQ(console.Value("/VexlorScanSrv_1.0/Application Settings/HQWebConsoleURL"),
              std::string("https://") + host + ":2080/admin");
    // the change made before the removal is still on record
    EXPECT_FALSE(console.Traces("KVD_1.0", "/DistAudit_1.0/Settings/Marker").empty());
  }
  {
    testkit::StoreConsole wrong;
    EXPECT_NE(wrong.Connect("127.0.0.1:2056", "root", password + "x"), 0u) << "a wrong password is refused";
  }
}

// Installations that do not finish leave the root as it was: the updater failing its
// install (rolled back), the user's cancel early in the run, and the web console's port held by
// another program (rolled back from the console's start, error 226).
TEST_F(Dist, FailedAndCanceledInstallationsLeaveTheRootAsItWas) {
  FixedPortsLock ports;
  OwnFwhostConf(root);
  const std::string before = RootFiles(root);
  const setup::wstr settings = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
  const std::string to_ready =
      "wait 01_start 120\ncheck notify_user\nclick start_next\nwait 02_service_off\nstop-service fwsrv\n"
      "wait-enabled service_off_next 30\nclick service_off_next\nwait 06_ready\nclick ready_install\n";
  struct Case {
    const char* name;
    std::string script;
    std::map<std::string, std::string> env;
    int result;
    std::vector<std::string> lines;
    bool firewall_started = true;  // by the rollback; a cancel before setup stopped it leaves it as the user did
    bool console_port_taken = false;
  } cases[] = {
      {"updater", to_ready + "wait error-step 600\nclick error-exit-button\n", {{"UPDSVC_FAIL", "install:5"}}, 1,
       {"errorCode = 900", "Starting rollback", "Rollback complete", "GoToStep(INSTALL_FAIL) started."}},
      // another program on the console's port, found once the store and the services are up
      {"console port",
       to_ready + "wait error-step 600\nclick error-exit-button\n",
       {},
       1,
       {"is in use by another program.", "Starting rollback", "Rollback complete", "GoToStep(INSTALL_FAIL) started."},
       true,
       true},
      {"cancel", to_ready + "wait 08_installation\nclick installation_cancel\nwait error-step 600\nclick error-exit-button\n",
       {}, 3, {"Starting rollback", "Rollback complete", "GoToStep(INSTALLATION_CANCELED) started."}, false},
  };
  size_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // a rollback from after the store's start keeps its database, which the next run would
    // offer as old settings: each case starts without it
    ASSERT_EQ(Sh("rm -rf '" + root / "opt/fwhost/Vexlor KVD for QRS" + "'"), 0);
    int taken = -1;
    if (c.console_port_taken) {
      taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(2080);
      int on = 1;
      ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 2080 is in use";
      ASSERT_EQ(::listen(taken, 1), 0);
    }
    testkit::Process p;
    testkit::ProcessOptions o;
    o.env = c.env;
    o.env["VXL_SETUP_SCRIPT"] = Script(root, c.name, c.script);
    o.env["VXL_SETUP_TIME_SCALE"] = "0.05";
    o.cwd = root.path();
    o.output = root / (std::string(c.name) + ".out");
    ASSERT_TRUE(p.Start(kDist, o));
    int code = p.Wait(std::chrono::seconds(600));
    std::string log = SetupLog(root, mark);
    mark += log.size();
    if (taken >= 0) ::close(taken);
    EXPECT_EQ(code, c.result) << p.Output() << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line;
    if (c.console_port_taken) {
      EXPECT_NE(p.Output().find("the installation ended with 1, setup error 226"), std::string::npos) << p.Output();
      // the store had been started before the console's start failed
      EXPECT_NE(log.find("Waiting service initialization..."), std::string::npos);
    }
    EXPECT_FALSE(setup::RegistryIsValueExist(settings, u"ProductGUID", false));
    EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(u"Vexlor KVD")));
    if (c.firewall_started) {
      EXPECT_TRUE(testkit::WaitFor([] { return ServiceRunning(u"fwsrv"); }, std::chrono::seconds(30)))
          << "the firewall service runs again";
    }
    EXPECT_EQ(RootFiles(root), before);
  }
}

// Without a usable front end (a bad script, or the browser's port taken) the wizard does not
// start: nothing is installed and the run ends with 1.
TEST_F(Dist, WithoutAFrontEndTheWizardDoesNotStart) {
  OwnFwhostConf(root);
  std::string loose = Script(root, "loose", kLeave);
  ASSERT_EQ(::chmod(loose.c_str(), 0666), 0);
  std::string bad = Script(root, "bad", "wait 01_start\nfly away\n");
  // without a script the wizard is served to a browser: here on a port already taken
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* why;
  } cases[] = {{"port taken", {{"VXL_SETUP_SCRIPT", ""}, {"VXL_SETUP_PORT", port}}, "cannot serve the wizard on 127.0.0.1:"},
               {"loose", {{"VXL_SETUP_SCRIPT", loose}}, "writable by group or others"},
               {"missing", {{"VXL_SETUP_SCRIPT", root / "no.script"}}, "cannot open"},
               {"bad", {{"VXL_SETUP_SCRIPT", bad}}, "line 2: unknown command \"fly\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Process p;
    testkit::ProcessOptions o;
    o.env = c.env;
    o.cwd = root.path();
    o.output = root / (std::string(c.name) + ".out");
    ASSERT_TRUE(p.Start(kDist, o));
    EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 1) << p.Output();
    EXPECT_NE(p.Output().find("InitInstance failed."), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find(c.why), std::string::npos) << p.Output();
  }
  ::close(taken);
  EXPECT_EQ(SetupLog(root).find("INSTALLATION_MODULE"), std::string::npos) << "nothing was run";
}

// A second installer already running (a signed copy holding the single-instance mutex):
// the running-copies check cancels the run, which ends with 2 and puts nothing in place
// beyond the firewall host.
TEST_F(Dist, ASecondCopyRunningEndsTheRunWithCanceledBySetup) {
  std::string pinned = testsign::Pinned();
  ASSERT_TRUE(testsign::SignTrailer(testkit::BuildFile("instutils_mutex_helper"), root / "gwsetup",
                                    pinned + "/signer.crt", pinned + "/signer.key"));
  testkit::Process holder;
  testkit::ProcessOptions ho;
  ho.args = {setup::WideToUtf8(setup::kSetupMutexName)};
  ASSERT_TRUE(holder.Start(root / "gwsetup", ho));
  ASSERT_TRUE(testkit::WaitFor([&] { return holder.Output().find("ready") != std::string::npos; }))
      << holder.Output();
  testkit::Process p;
  testkit::ProcessOptions o;
  o.args = {"/instMode", "install"};
  o.env = {{"VXL_SETUP_SCRIPT", Script(root, "leave", kLeave)}};
  ASSERT_TRUE(p.Start(kDist, o));
  EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 2) << p.Output();
  EXPECT_NE(p.Output().find("the pre-install checks ended the run with 2"), std::string::npos) << p.Output();
  holder.Stop();
}

// The zone of the file and its packed updater: the products installed into their places
// and removed again.
TEST_F(Dist, PackedUpdaterInstallsAndRemovesTheZone) {
  Layout l = Read(kDist);
  ASSERT_TRUE(testkit::WriteFile(root / "payload.zip", Slice(kDist, l.zip_offset, l.zip_length)));
  std::string repo = root / "var/lib/Vexlor/Updater/repo", updsvc = root / "var/tmp/updsvc";
  ASSERT_EQ(Sh("cd " + root.path() + " && unzip -q payload.zip 'isa-and-tmg-zone/*' && mkdir -p " + repo +
               " var/tmp && mv isa-and-tmg-zone/90 " + repo + "/90"),
            0);
  ASSERT_EQ(Sh("xz --format=lzma -dc " + repo + "/90/updater/9/x64/win/nt/common/updsvc.lzma > " + updsvc +
               " && chmod 755 " + updsvc),
            0);
  const std::string products =
      " -p AntispamForISATMGPlugin -p BasesForISATMGPlugin -p ISATMGSetup -p ParentalControlForISATMGPlugin ";
  auto run = [&](const std::string& args) { return Sh(updsvc + args + " >>" + root / "updsvc.out" + " 2>&1"); };
  ASSERT_EQ(run(" -c add-product" + products + "--list " + repo + "/90/products.xml --merge --version=90 --rev=9 -a " +
                root / "opt/kvd" + " -v debug"),
            0);
  ASSERT_EQ(run(" -r " + repo + " -c install" + products + "--disable-postupdate --param=installdir=" +
                root / "opt/isa" + " --param=install_source=" + kDist + " --param=distrib_version=10.0.1 -v debug -l"),
            0)
      << testkit::ReadFile(root / "updsvc.out");
  ASSERT_EQ(run(" -r " + repo + " -c postupdate" + products + "-l"), 0);
  const std::string engine = root / "usr/lib/Vexlor/Scanning Engine";
  for (const std::string& f : {root / "usr/lib/Vexlor/Updater/updsvc", root / "var/lib/Vexlor/Updater/etc/vxlzones.xml",
                               engine + "/vexlor-engine", engine + "/signatures"})
    EXPECT_EQ(::access(f.c_str(), F_OK), 0) << f;
  const setup::wstr settings = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
  setup::wstr v;
  EXPECT_EQ(setup::RegistryGetValue(HKEY_LOCAL_MACHINE, settings, u"ProductGUID", &v, false), 0);
  EXPECT_EQ(v, u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}");
  EXPECT_EQ(setup::RegistryGetValue(HKEY_LOCAL_MACHINE, settings, u"installdir", &v, false), 0);
  EXPECT_EQ(setup::WideToUtf8(v), root / "opt/isa");
  vxl::VersionNote note;
  if (vxl::ReadVersionNote(kDist, &note)) {
    EXPECT_EQ(setup::RegistryGetValue(HKEY_LOCAL_MACHINE, settings, u"SetupVersion", &v, false), 0);
    EXPECT_EQ(setup::WideToUtf8(v), std::to_string(note.file_version[0]) + "." + std::to_string(note.file_version[1]) +
                                        "." + std::to_string(note.file_version[2]) + "." +
                                        std::to_string(note.file_version[3]));
  }
  EXPECT_EQ(setup::RegistryGetValue(HKEY_LOCAL_MACHINE,
                                    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                    u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}",
                                    u"UninstallString", &v, false),
            0);
  EXPECT_EQ(setup::WideToUtf8(v), "\"" + kDist + "\" /instMode remove");
  std::vector<BYTE> dword;
  DWORD type = 0;
  EXPECT_EQ(setup::RegistryGetValue(HKEY_LOCAL_MACHINE, setup::kSetupRegistryBranch, u"CompatibleVersion", &type,
                                    &dword, false),
            0);
  EXPECT_EQ(dword, (std::vector<BYTE>{9, 0, 0, 0}));
  EXPECT_TRUE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(u"VexlorEngine")));
  // the installer's reading of the updater's configuration
  EXPECT_EQ(setup::GetInstalledUpdaterProducts().size(), 4u);

  ASSERT_EQ(run(" -c uninstall" + products + "-r " + repo + " --param=remove_all=1 --param=remove_mode -v debug -l"), 0);
  EXPECT_NE(::access(engine.c_str(), F_OK), 0);
  EXPECT_NE(::access((root / "usr/lib/Vexlor/Updater/updsvc").c_str(), F_OK), 0);
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(u"VexlorEngine")));
  EXPECT_FALSE(setup::RegistryIsValueExist(settings, u"ProductGUID", false));
  EXPECT_TRUE(setup::GetInstalledUpdaterProducts().empty());
}

}  // namespace
