// The unpack actions on a signed installer file in an empty runtime root.
#include <gtest/gtest.h>
#include <algorithm>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../../utils/tests/signing.h"
#include "file_coder.h"
#include "doubles.h"
#include "instengine/factory.h"
#include "instengine/features.h"
#include "instengine/payload_checks.h"
#include "instengine/payload_actions.h"
#include "instengine/payload_record.h"
#include "instengine/payload_space.h"
#include "instengine/updater_actions.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "instutils/system.h"
#include "instutils/setup_utils.h"
#include "testkit/alone.h"
#include "testkit/testkit.h"

using namespace setup;
using testdouble::LogReader;
using testsign::Read;
using testsign::Write;

namespace {

int Sh(const std::string& cmd) { return testsign::Run(cmd); }

class PayloadActions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string st = root / "stage";
    Sh("mkdir -p " + st + "/isa-stuff/VexlorKVDforQRS/bin " + st + "/isa-stuff/VexlorISAx64 " + st +
       "/isa-stuff/VexlorISAx86 " + st + "/zone/90/av/9/x64 " + st + "/zone/90/av/9/x86 " + st + "/zone/90/base");
    Write(st + "/isa-stuff/VexlorKVDforQRS/bin/confstore", "store");
    Write(st + "/isa-stuff/VexlorKVDforQRS/kvddb.template", "t");
    Write(st + "/isa-stuff/VexlorISAx64/libwebgate.so", "64");
    Write(st + "/isa-stuff/VexlorISAx86/libwebgate.so", "32");
    Write(st + "/zone/products.xml", "<products/>");
    Write(st + "/zone/90/av/9/x64/eng", "e64");
    Write(st + "/zone/90/av/9/x86/eng", "e86");
    Write(st + "/zone/90/base/revision.xml", "<r/>");
    EXPECT_EQ(Sh("cd " + st + " && zip -q -r " + root / "p.zip" + " isa-stuff zone"), 0);
    std::string zip = Read(root / "p.zip");
    std::string h(1, '\4');
    for (int i = 0; i < 4; ++i) h += char((zip.size() >> (8 * i)) & 0xFF);
    Write(root / "plain", Read("/bin/true") + h + zip);
    ASSERT_TRUE(testsign::SignTrailer(root / "plain", root / "gwsetup", testsign::Pinned() + "/signer.crt",
                                      testsign::Pinned() + "/signer.key"));
    settings_.Set(u"distribpath", Utf8ToWide(root / "gwsetup"));
    settings_.Set(u"installdirKVD", Utf8ToWide(root / "opt/kvd"));
    settings_.Set(u"installdir", Utf8ToWide(root / "opt/fwhost/gate"));
    settings_.Set(u"zone", u"zone");
    settings_.Set(u"zoneVersion", u"90");
    settings_.Set(u"zoneRevision", u"9");
  }
  std::unique_ptr<InstallAction> Make(const wstr& name) { return ClassFactory::Instance().MakeAction(name, &data_); }
  bool Exists(const std::string& rel) { return ::access((root / rel).c_str(), F_OK) == 0; }

  testkit::TempRoot root;
  InstallSettings settings_;
  PluginData data_{&settings_};
};

TEST_F(PayloadActions, StoreAndProductFoldersAndTheirRemoval) {
  auto kvd = Make(u"UnpackKVDQRSStuffAction");
  auto plugin = Make(u"UnpackPluginStuffAction");
  ASSERT_TRUE(kvd && plugin && Make(u"InvertAction<UnpackRepoAction>"));
  EXPECT_EQ(kvd->Install().status, Completed);
  EXPECT_EQ(Read(root / "opt/kvd/bin/confstore"), "store");
  EXPECT_EQ(plugin->Install().status, Completed);
  EXPECT_EQ(Read(root / "opt/fwhost/gate/libwebgate.so"), "64");  // the system's bitness
  // uninstall keeps exactly "kvddb", its secret "kvdsecret" and the trace database (the
  // audit trail: "kvdtracedb", its journal and its archives) when the settings are kept
  Write(root / "opt/kvd/kvddb", "db");
  Write(root / "opt/kvd/kvdsecret", "secret");
  const char* traces[] = {"kvdtracedb", "kvdtracedb-journal", "Tue Feb 05 14.03.07 2013.kvdtracedb",
                          "Wed Feb 06 14.03.07 2013.kvdtracedb.7z"};
  for (const char* t : traces) Write(root / (std::string("opt/kvd/") + t), t);
  Write(root / "opt/kvd/kvdtracedb.old", "x");
  Write(root / "opt/kvd/KVDDB", "x");
  Write(root / "opt/kvd/kvddb.old", "x");
  Write(root / "opt/kvd/kvdsecret.new", "x");
  settings_.Set(u"isSaveSettingsChecked", u"yes");
  EXPECT_EQ(kvd->Uninstall().status, Completed);
  EXPECT_TRUE(Exists("opt/kvd/kvddb"));
  EXPECT_EQ(Read(root / "opt/kvd/kvdsecret"), "secret");
  EXPECT_FALSE(Exists("opt/kvd/KVDDB") || Exists("opt/kvd/kvddb.old") || Exists("opt/kvd/bin"));
  EXPECT_FALSE(Exists("opt/kvd/kvdsecret.new"));
  for (const char* t : traces) EXPECT_EQ(Read(root / (std::string("opt/kvd/") + t)), t);
  EXPECT_FALSE(Exists("opt/kvd/kvdtracedb.old"));
  settings_.Set(u"isSaveSettingsChecked", u"no");
  EXPECT_EQ(kvd->Uninstall().status, Completed);
  EXPECT_FALSE(Exists("opt/kvd"));
  EXPECT_EQ(plugin->Uninstall().status, Completed);
  EXPECT_FALSE(Exists("opt/fwhost/gate"));
  // 206: a broken distribution, and a target outside the runtime root
  Write(root / "gwsetup", Read(root / "gwsetup") + "x");
  ActionResult r = kvd->Install();
  EXPECT_EQ(r.status, Failed);
  EXPECT_EQ(r.errorCode, 206);
  EXPECT_EQ(r.errorText, u"OverlayUnpackFolder failed.");
  settings_.Set(u"installdir", u"/tmp/elsewhere");
  EXPECT_EQ(plugin->Install().errorCode, 206);
  settings_.Set(u"installdir", Utf8ToWide(root / "opt/../../x"));
  EXPECT_EQ(plugin->Install().errorCode, 206);
}

TEST_F(PayloadActions, OldDatabaseCarriedOverAndBackOnRollback) {
  Sh("mkdir -p " + root / "old");
  Write(root / "old/kvddb", "olddb");
  Write(root / "old/kvdsecret", "oldsecret");
  ::chmod((root / "old/kvdsecret").c_str(), 0644);
  // the trace database and an archive of it travel with them
  Write(root / "old/kvdtracedb", "oldtraces");
  Write(root / "old/Tue Feb 05 14.03.07 2013.kvdtracedb.7z", "archived");
  settings_.Set(u"applyExistingSettings", u"yes");
  settings_.Set(u"pathToOldSettings", Utf8ToWide(root / "old"));
  settings_.Set(u"isSaveSettingsChecked", u"no");
  auto kvd = Make(u"UnpackKVDQRSStuffAction");
  AlwaysCondition always(&data_);
  EXPECT_EQ(kvd->Execute(&always).status, Completed);
  EXPECT_EQ(Read(root / "opt/kvd/kvddb"), "olddb");
  EXPECT_FALSE(Exists("old/kvddb"));
  // the secret goes with its database, readable by its owner alone
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    return ::lstat((root / rel).c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(Read(root / "opt/kvd/kvdsecret"), "oldsecret");
  EXPECT_EQ(mode("opt/kvd/kvdsecret"), 0600u);
  EXPECT_FALSE(Exists("old/kvdsecret"));
  EXPECT_EQ(Read(root / "opt/kvd/kvdtracedb"), "oldtraces");
  EXPECT_EQ(mode("opt/kvd/kvdtracedb"), 0600u);
  EXPECT_EQ(Read(root / "opt/kvd/Tue Feb 05 14.03.07 2013.kvdtracedb.7z"), "archived");
  EXPECT_FALSE(Exists("old/kvdtracedb") || Exists("old/Tue Feb 05 14.03.07 2013.kvdtracedb.7z"));
  kvd->Rollback();
  EXPECT_EQ(Read(root / "old/kvddb"), "olddb");  // put back, not deleted with the folder
  EXPECT_EQ(Read(root / "old/kvdsecret"), "oldsecret");
  EXPECT_EQ(mode("old/kvdsecret"), 0600u);
  EXPECT_EQ(Read(root / "old/kvdtracedb"), "oldtraces");
  EXPECT_EQ(Read(root / "old/Tue Feb 05 14.03.07 2013.kvdtracedb.7z"), "archived");
  Sh("rm -f " + root / "old/*kvdtracedb*");
  EXPECT_FALSE(Exists("opt/kvd"));
  // a secret that is a link, or one already in the new folder: neither file is carried over
  ASSERT_EQ(::rename((root / "old/kvdsecret").c_str(), (root / "old/secret.keep").c_str()), 0);
  ASSERT_EQ(::symlink((root / "old/secret.keep").c_str(), (root / "old/kvdsecret").c_str()), 0);
  EXPECT_EQ(kvd->Execute(&always).status, FailedNotCritical);
  EXPECT_FALSE(Exists("opt/kvd/kvddb") || Exists("opt/kvd/kvdsecret"));
  EXPECT_EQ(Read(root / "old/kvddb"), "olddb");
  ASSERT_EQ(::unlink((root / "old/kvdsecret").c_str()), 0);
  ASSERT_EQ(::rename((root / "old/secret.keep").c_str(), (root / "old/kvdsecret").c_str()), 0);
  Write(root / "opt/kvd/kvdsecret", "other");
  EXPECT_EQ(kvd->Install().status, FailedNotCritical);
  EXPECT_FALSE(Exists("opt/kvd/kvddb"));
  EXPECT_EQ(Read(root / "opt/kvd/kvdsecret"), "other");
  EXPECT_EQ(Read(root / "old/kvddb"), "olddb");
  EXPECT_EQ(Read(root / "old/kvdsecret"), "oldsecret");
  ASSERT_EQ(::unlink((root / "opt/kvd/kvdsecret").c_str()), 0);
  // a database of the time before the secret is carried over alone
  ASSERT_EQ(::rename((root / "old/kvdsecret").c_str(), (root / "old/secret.keep").c_str()), 0);
  EXPECT_EQ(kvd->Install().status, Completed);
  EXPECT_EQ(Read(root / "opt/kvd/kvddb"), "olddb");
  EXPECT_FALSE(Exists("opt/kvd/kvdsecret"));
  ASSERT_EQ(::rename((root / "opt/kvd/kvddb").c_str(), (root / "old/kvddb").c_str()), 0);
  ASSERT_EQ(::rename((root / "old/secret.keep").c_str(), (root / "old/kvdsecret").c_str()), 0);
  Sh("rm -rf " + root / "opt/kvd");
  // a database already in the new folder: not carried over, the old one stays
  Sh("mkdir -p " + root / "opt/kvd");
  Write(root / "opt/kvd/kvddb", "new");
  EXPECT_EQ(kvd->Install().status, FailedNotCritical);
  EXPECT_EQ(Read(root / "old/kvddb"), "olddb");
  EXPECT_EQ(Read(root / "old/kvdsecret"), "oldsecret");
  EXPECT_FALSE(Exists("opt/kvd/kvdsecret"));
  EXPECT_EQ(Read(root / "opt/kvd/kvddb"), "new");
  // the same folder: nothing to do
  settings_.Set(u"pathToOldSettings", Utf8ToWide(root / "opt/kvd"));
  EXPECT_EQ(kvd->Install().status, Completed);
  EXPECT_EQ(Read(root / "opt/kvd/kvddb"), "new");
}

TEST_F(PayloadActions, RepositoryMergeFilterAndRollback) {
  wstr repo = GetUpdaterRepoPath();
  std::string r = WideToUtf8(repo);
  // first installation: everything, both architectures
  {
    auto a = Make(u"UnpackRepoAction");
    EXPECT_EQ(a->Install().status, Completed);
    EXPECT_EQ(Read(r + "/90/av/9/x86/eng"), "e86");
    EXPECT_EQ(Read(r + "/products.xml"), "<products/>");
    a->state = 1;
    a->Rollback();  // removes what it wrote, and the folder it made
    EXPECT_NE(::access(r.c_str(), F_OK), 0);
  }
  // a repository with version folders (an earlier build's): the packaged files replace
  // those of the same names, what only the local repository holds stays
  Sh("mkdir -p " + r + "/90/base");
  Write(r + "/90/base/revision.xml", "mine");
  Write(r + "/90/base/local.xml", "only here");
  Write(r + "/keep", "k");
  UnpackRepoAction a(&data_);
  EXPECT_EQ(a.Install().status, Completed);
  EXPECT_EQ(a.existingFolders, std::set<wstr>{u"base"});
  EXPECT_EQ(Read(r + "/90/base/revision.xml"), "<r/>");
  EXPECT_EQ(Read(r + "/90/base/local.xml"), "only here");
  EXPECT_EQ(Read(r + "/90/av/9/x64/eng"), "e64");
  EXPECT_NE(::access((r + "/90/av/9/x86/eng").c_str(), F_OK), 0);
  a.state = 1;
  a.Rollback();  // the replaced files come back
  EXPECT_EQ(Read(r + "/keep"), "k");  // the shared repository stays
  EXPECT_EQ(Read(r + "/90/base/revision.xml"), "mine");
  EXPECT_EQ(Read(r + "/90/base/local.xml"), "only here");
  EXPECT_NE(::access((r + "/products.xml").c_str(), F_OK), 0);
  EXPECT_NE(::access((r + "/90/av/9/x64/eng").c_str(), F_OK), 0);
  // a merge that fails at the archive's last file (a folder stands in its place) leaves
  // the local repository as it found it: each file it replaced before comes back
  {
    ASSERT_EQ(Sh("{ unzip -Z1 " + root / "p.zip" + " 'zone/*' > " + root / "entries; }"), 0);
    std::istringstream entries(Read(root / "entries"));
    std::vector<std::string> ours;
    for (std::string e; std::getline(entries, e);)
      if (e.back() != '/' && e.find("x86") == std::string::npos) ours.push_back(e.substr(5));
    ASSERT_GE(ours.size(), 3u);
    for (size_t i = 0; i + 1 < ours.size(); ++i) {
      Sh("mkdir -p \"$(dirname " + r + "/" + ours[i] + ")\"");
      Write(r + "/" + ours[i], "local " + ours[i]);
    }
    Sh("mkdir -p " + r + "/" + ours.back());
    EXPECT_EQ(a.Install().errorCode, 208);
    for (size_t i = 0; i + 1 < ours.size(); ++i) EXPECT_EQ(Read(r + "/" + ours[i]), "local " + ours[i]);
    Sh("rmdir " + r + "/" + ours.back());
  }
  // the filter as a table
  struct Case {
    const char16_t* name;
    bool selected;
  };
  const Case cases[] = {
      {u"zone/keep", true},                  // exists locally: the packaged one replaces it
      {u"zone/90/av/9/x64/eng", true},       // our platform folder and architecture
      {u"zone/90/av/9/x86/eng", false},      // the other architecture
      {u"zone/90/av/x64/eng", false},        // an architecture outside the platform folder
      {u"zone/90/base/new.xml", true},       // below an existing version folder
      {u"zone/90/other/file", true},
  };
  for (const auto& c : cases) EXPECT_EQ(a.RepoEntryFilter(c.name), c.selected) << WideToUtf8(c.name);
  // 208, and a non-critical failure in recovery mode
  Write(root / "gwsetup", "broken");
  ActionResult res = a.Install();
  EXPECT_EQ(res.status, Failed);
  EXPECT_EQ(res.errorCode, 208);
  EXPECT_EQ(res.errorText, u"OverlayUnpack failed.");
  settings_.Set(u"instMode", u"recovery");
  EXPECT_EQ(a.Install().status, FailedNotCritical);
  settings_.Set(u"instMode", u"install");
  settings_.Set(u"zone", u"../zone");
  EXPECT_EQ(a.Install().errorCode, 208);
  // removal takes the whole repository
  EXPECT_EQ(a.Uninstall().status, Completed);
  EXPECT_NE(::access(r.c_str(), F_OK), 0);
}

TEST_F(PayloadActions, RegistryRecordAndFirewallLookups) {
  settings_.Set(u"distribVersion", u"6.0.302.40");
  auto rec = Make(u"WriteRegistrySettingsForKVDQRSAction");
  ASSERT_TRUE(rec);
  const wstr key = u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings";
  EXPECT_EQ(rec->Uninstall().status, Completed);  // no record: nothing to do
  EXPECT_EQ(rec->Install().status, Completed);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, key, u"Installdir", &type, &data, false), 0);
  EXPECT_EQ(type, IsWow64() ? DWORD(REG_SZ) : DWORD(REG_EXPAND_SZ));
  wstr text;
  ASSERT_EQ(RegistryGetValue(HKEY_LOCAL_MACHINE, key, u"DistribVersion", &text, false), 0);
  EXPECT_EQ(text, u"6.0.302.40");
  EXPECT_EQ(rec->Uninstall().status, Completed);
  EXPECT_FALSE(RegistryIsKeyExist(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS", false));
  EXPECT_TRUE(RegistryIsKeyExist(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup", false));

  // the firewall's folder from its web filter's registration
  EXPECT_FALSE(FindISA(&data_));
  settings_.Set(u"installDirFolderName", u"gate");
  wstr dll = Utf8ToWide(root / "opt/fwhost/webfilter.so");
  ASSERT_EQ(RegistrySetValue(HKEY_CLASSES_ROOT, kWebFilterClassKey, wstr(), dll, false, false), 0);
  EXPECT_TRUE(FindISA(&data_));
  EXPECT_EQ(settings_[u"webHttpFilterPath"].AsString(), Utf8ToWide(root / "opt/fwhost"));
  EXPECT_EQ(settings_[u"installdir"].AsString(), Utf8ToWide(root / "opt/fwhost/gate"));

  // the payload's fit to the system's bitness
  EXPECT_TRUE(CheckISADistribBitness(settings_));
  std::string st = root / "stage";
  Sh("rm -rf " + st + "/isa-stuff/VexlorISAx64 && rm -f " + root / "p.zip" + " && cd " + st + " && zip -q -r " +
     root / "p.zip" + " isa-stuff");
  std::string zip = Read(root / "p.zip");
  std::string h(1, '\4');
  for (int i = 0; i < 4; ++i) h += char((zip.size() >> (8 * i)) & 0xFF);
  Write(root / "plain", Read("/bin/true") + h + zip);
  ASSERT_TRUE(testsign::SignTrailer(root / "plain", root / "gwsetup", testsign::Pinned() + "/signer.crt",
                                    testsign::Pinned() + "/signer.key"));
  EXPECT_EQ(CheckISADistribBitness(settings_), GetSystemArchitecture() != u"x64");
  settings_.Set(u"distribpath", Utf8ToWide(root / "missing"));
  EXPECT_FALSE(CheckISADistribBitness(settings_));
  EXPECT_EQ(FinishInstallation(0, &data_), 0);
}

TEST_F(PayloadActions, SizesAndFreeSpacePerFileSystem) {
  ResetUnpackedSizeCounters();
  EXPECT_EQ(CountPluginStuffSize(settings_), 5u + 1 + 2 + 2);
  EXPECT_EQ(CountPluginZoneSize(settings_), 11u + 3 + 3 + 4);
  EXPECT_EQ(ToMegabytesText(5u << 20 | 7), u"5Mb.");
  // file systems injected: two needs on one, one on another; the first short one stops
  std::map<wstr, FileSystemInfo> fs = {{u"/a", {true, u"/", 1, 100}}, {u"/b", {true, u"/", 1, 100}},
                                       {u"/c", {true, u"/data", 2, 10}}};
  auto resolve = [&](const wstr& f) { return fs[f]; };
  std::vector<std::pair<wstr, double>> short_of;
  auto report = [&](const wstr& n, double mb) { short_of.push_back({n, mb}); };
  EXPECT_TRUE(CheckFreeSpace(u"T", {{u"/a", 50 << 20}, {u"/b", 40 << 20}, {u"/c", 5 << 20}}, resolve, report));
  EXPECT_FALSE(CheckFreeSpace(u"T", {{u"/a", 60 << 20}, {u"/b", 40 << 20}, {u"/c", 50 << 20}}, resolve, report));
  ASSERT_EQ(short_of.size(), 1u);
  EXPECT_EQ(short_of[0].first, u"/");
  EXPECT_DOUBLE_EQ(short_of[0].second, 105.0);
  EXPECT_TRUE(CheckFreeSpace(u"T", {{u"/a", -(int64_t(200) << 20)}, {u"/c", 4 << 20}}, resolve, report));
  fs[u"/c"].ok = false;  // unreadable: 0 free
  EXPECT_FALSE(CheckFreeSpace(u"T", {{u"/c", 0}}, resolve, report));
  EXPECT_EQ(short_of.back().first, u"/data");
  // one real file system: a folder still to be made counts on its existing ancestor
  FileSystemInfo real = ResolveFileSystem(Utf8ToWide(root / "opt/not/yet"));
  EXPECT_TRUE(real.ok);
  EXPECT_GT(real.freeMb, 0);
  EXPECT_EQ(real.id, ResolveFileSystem(Utf8ToWide(root.path())).id);
}

// In a process of its own: the run's private folder is made once per process.
TEST_F(PayloadActions, UpdaterUnpackedIntoThePrivateFolder) {
  if (!testkit::RunsAlone()) return;
  auto a = Make(u"ExtractUpdaterAction");
  ASSERT_TRUE(a);
  ActionResult r = a->Install();
  EXPECT_EQ(r.errorCode, 210);
  EXPECT_EQ(r.errorText, u"lzma updater does not exist.");
  std::string folder = WideToUtf8(GetUpdaterRepoPath()) + "/90/updater/9/" + (IsWow64() ? "x64" : "x86") +
                       "/win/nt/common";
  Sh("mkdir -p " + folder);
  Write(root / "updsvc.plain", "#!/bin/sh\necho updater\n");
  ASSERT_EQ(Sh("xz --format=lzma -c " + root / "updsvc.plain" + " > " + folder + "/updsvc.lzma"), 0);
  r = a->Install();
  EXPECT_EQ(r.errorCode, 212);  // xz leaves the size unknown
  Write(folder + "/updsvc.lzma", std::string());
  EXPECT_EQ(a->Install().errorText, u"Updater unpack failed!");
  ASSERT_EQ(QVN::LZMA::detail::CompressFile((root / "updsvc.plain").c_str(), (folder + "/updsvc.lzma").c_str()), 0);
  EXPECT_EQ(a->Install().status, Completed);
  wstr target = GetExtractedUpdaterPath(&data_);
  ASSERT_FALSE(target.empty());
  std::string t = WideToUtf8(target);
  EXPECT_EQ(Read(t), "#!/bin/sh\necho updater\n");
  EXPECT_EQ(t.compare(0, (root / "var/tmp/").size(), root / "var/tmp/"), 0);
  struct stat st;
  ASSERT_EQ(::stat(t.substr(0, t.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  data_.CleanTempFiles();
  EXPECT_NE(::access(t.substr(0, t.rfind('/')).c_str(), F_OK), 0);
}

TEST_F(PayloadActions, FreeSpaceCheckOnTheRealFileSystems) {
  testdouble::RecordingGUI gui;
  ResetUnpackedSizeCounters();
  const std::string xml = R"(<?xml version="1.0"?>
<root><components><component name="small" installpath="commonfiles"/><component name="huge"/></components>
<setup name="Vexlor for ROR eda ZAR"><setup-products>
  <product name="P"><component name="small"/><component name="huge"/></product>
</setup-products><setup-features><feature name="f" markedByDefault="yes"><product name="P"/></feature></setup-features>
</setup></root>)";
  uint64_t huge = 0;
  auto features = setupfeatures::CreateFeaturesDataFromText(
      xml, [&](const wstr& c) { return c == u"small" ? uint64_t(1) << 20 : huge; }, [] { return ProductSet{}; });
  ASSERT_TRUE(features);
  PluginData data(&settings_, features);
  auto check = ClassFactory::Instance().MakeFunction(u"FreeSpaceCheckFunction", &data);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->GetName(), u"FreeSpaceCheckFunction");
  {
    LogReader log;
    EXPECT_EQ(check->Action(), Completed);
    // the drive lines belong to the check's own logger scope
    auto texts = log.Texts("MODULE_FUNCTION");
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("Mb free; ") != std::string::npos; }));
    for (const auto& t : log.Texts("SETUP_UTILS")) EXPECT_EQ(t.find("Mb free; "), std::string::npos) << t;
  }
  EXPECT_TRUE(gui.pages.empty());
  huge = uint64_t(1) << 60;  // more than any file system here holds
  EXPECT_EQ(check->Action(), Failed);
  EXPECT_EQ(gui.pages, std::vector<std::string>{"FREE_SPACE_ERROR"});
}

TEST_F(PayloadActions, StartUpHooksFeedTheUpdaterActions) {
  ResetUnpackedSizeCounters();
  InstallPayloadHooks();
  settings_.Set(u"instMode", u"install");
  EXPECT_EQ(GetUpdaterProgramPath(&data_), GetExtractedUpdaterPath(&data_));
  RunUpdaterAction action(&data_);
  EXPECT_EQ(action.updaterPath, GetExtractedUpdaterPath(&data_));
  // later runs: the installed updater when it is there, else the one in the install folder
  settings_.Set(u"instMode", u"remove");
  EXPECT_EQ(GetUpdaterProgramPath(&data_), Utf8ToWide(root / "opt/fwhost/gate/updsvc"));
  std::string installed = WideToUtf8(GetCommonFilesDir()) + "/Vexlor/Updater";
  Sh("mkdir -p " + installed);
  Write(installed + "/updsvc", "u");
  EXPECT_EQ(GetUpdaterProgramPath(&data_), Utf8ToWide(installed + "/updsvc"));
  data_.CleanTempFiles();
  SetUpdaterProgramPathFunction(nullptr);
  SetTotalUnpackedSizeFunction(nullptr);
}

}  // namespace
