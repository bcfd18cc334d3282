// The configuration store program for the scanning service's tests (the one
// store fixture of testkit/store.h): started in the test's runtime root on
// free ports with a short timer tick, loaded
// with default_settings.xml through the settings tool, changed through its
// management address as root, and its trace records read back the same way.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "support/kvd_ptr.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

namespace scantest {

using namespace std::chrono_literals;

// The same constant goes to the store's setup, the root login and the settings tool's environment,
// so the three cannot drift apart.
inline const char kRootPassword[] = "scan-test-root-pw";
// Each path is built from the one before it, so the order of definition matters. All end in "/",
// so a test appends a name directly: kProfiles + "Mail/" gives "/VexlorScanSrv_1.0/Application
// Settings/Profiles/Mail/".
inline const std::string kApp = "/VexlorScanSrv_1.0/";
inline const std::string kSettings = kApp + "Application Settings/";
inline const std::string kProfiles = kSettings + "Profiles/";

// Start() has to succeed before any setter, reader or trace call, because console_ and traces_ are
// null until then and are used without a check. The setters and removers hand back the console's
// own code, where 0 means done.
class ScanStore {
 public:
  // The root is kept by reference and must outlive this object.
  explicit ScanStore(const testkit::TempRoot& root) : root_(root), store_(root, Setup()) {}
  ~ScanStore() {
    // console_ is still null when Start() was never called or failed early.
    if (console_) console_->Disconnect();
  }
  // Starts the store, logs in as root and, when asked, loads the defaults.
  bool Start(bool defaults = true) {
    if (!store_.Start()) return false;
    store_.Join();
    container_.Attach(CreateContainer());
    QueryContainer(container_.Get(), QVN::MS::IID_SyncClient, console_);
    QueryContainer(container_.Get(), QVN::MS::IID_SyncTraceManager, traces_);
    // Code 7 is the one answer that is tried again; any other code, 0 included, ends the wait at
    // once. Starting at 7 also makes Start() fail when console_ was never obtained, since Connect
    // is then never called.
    std::uint32_t r = 7;
    testkit::WaitFor([&] { return console_ && (r = console_->Connect(Remote().c_str(), "root", kRootPassword)) != 7; },
                     30s, 200ms);
    if (r != 0) return false;
    return !defaults || LoadDefaults();
  }
  bool LoadDefaults() {
    testkit::Process::Options o;
    o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
    o.cwd = testkit::BuildBinDir();
    // The tool runs as a separate process and logs in by itself, so it gets the address and
    // password through its environment. Its logs go to the test's root.
    o.env = {{"KVD_REMOTE_ADDRESS", Remote()},
             {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root_.path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    return p.Wait(120s) == 0;
  }
  std::string Address() const { return store_.Address(); }
  std::string Remote() const { return store_.Remote(); }
  std::string Output() { return store_.Output(); }
  QVN::MS::SyncClient* console() const { return console_.Get(); }
  testkit::Store& program() { return store_; }

  // Creates the parent groups of a path, outermost first: "/A/B/C" creates "/A/" and then "/A/B/".
  // The search starts at 1 to pass over the leading slash, and "C" is left out because no slash
  // follows it. Results are ignored, since a group may exist already; a real failure shows in the
  // set that follows.
  void Groups(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      console_->CreateGroup(path.substr(0, slash + 1).c_str());
  }
  std::uint32_t SetString(const std::string& path, const std::string& v) {
    Groups(path);
    return console_->SetStringValue(path.c_str(), v.c_str(), 0);
  }
  std::uint32_t SetInt32(const std::string& path, std::int32_t v) {
    Groups(path);
    return console_->SetInt32Value(path.c_str(), v, 0);
  }
  std::uint32_t SetUInt32(const std::string& path, std::uint32_t v) {
    Groups(path);
    return console_->SetUInt32Value(path.c_str(), v, 0);
  }
  std::uint32_t SetBoolean(const std::string& path, bool v) {
    Groups(path);
    return console_->SetBooleanValue(path.c_str(), v ? 1 : 0, 0);
  }
  // A number at the path (any integer type), or -1 when there is none.
  std::int64_t Number(const std::string& path) {
    CKVDPtr<QVN::MS::Value> v;
    if (console_->GetValue(path.c_str(), v.Receive()) != 0 || !v) return -1;
    std::uint32_t u32 = 0;
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    // The readers are tried in turn and the first that accepts the value's type decides. A value
    // that none of the four accepts gives -1 as well, and a stored -1 cannot be told from a
    // missing one.
    if (v->GetUInt32(&u32) == 0) return u32;
    if (v->GetInt32(&i32) == 0) return i32;
    if (v->GetUInt64(&u64) == 0) return static_cast<std::int64_t>(u64);
    if (v->GetInt64(&i64) == 0) return i64;
    return -1;
  }
  // Copies the group below `from` (paths ending in "/") with its Int32,
  // UInt32, Boolean and string values to `to`; false when a set fails.
  bool CopyGroup(const std::string& from, const std::string& to) {
    // `to` must not lie below `from`: the target is created before the source's groups are listed,
    // so the copy would find its own target and descend without end.
    Groups(to);
    console_->CreateGroup(to.c_str());
    CKVDPtr<QVN::MS::StringList> vars;
    if (console_->GetVariablesList(from.c_str(), vars.Receive()) == 0 && vars) {
      for (std::uint32_t i = 0; i < vars->GetCount(); ++i) {
        const std::string name = vars->GetItem(i);
        CKVDPtr<QVN::MS::Value> v;
        // A variable that cannot be read is left out and the copy goes on; only a failed set stops
        // it.
        if (console_->GetValue((from + name).c_str(), v.Receive()) != 0 || !v) continue;
        const std::string target = to + name;
        std::int32_t i32 = 0;
        std::uint32_t u32 = 0;
        std::uint8_t b = 0;
        const char* text = nullptr;
        // Stays 0 when none of the four readers below accepts the value, so a variable of another
        // type is skipped and does not fail the copy.
        std::uint32_t rc = 0;
        // The reader that succeeds also picks the setter, so the copy keeps the type of the
        // source.
        if (v->GetBoolean(&b) == 0)
          rc = console_->SetBooleanValue(target.c_str(), b, 0);
        else if (v->GetUInt32(&u32) == 0)
          rc = console_->SetUInt32Value(target.c_str(), u32, 0);
        else if (v->GetInt32(&i32) == 0)
          rc = console_->SetInt32Value(target.c_str(), i32, 0);
        else if (v->GetString(&text) == 0)
          rc = console_->SetStringValue(target.c_str(), text ? text : "", 0);
        if (rc != 0) return false;
      }
    }
    // Listed names carry no slash, so one is added for each level: "Antispam" below ".../Default/"
    // is copied from ".../Default/Antispam/". A failure deeper down stops the whole copy and
    // leaves what was already written.
    for (const std::string& g : GroupsOf(from))
      if (!CopyGroup(from + g + "/", to + g + "/")) return false;
    return true;
  }
  std::uint32_t CreateGroup(const std::string& path) { return console_->CreateGroup(path.c_str()); }
  std::uint32_t RemoveGroup(const std::string& path) { return console_->RemoveGroup(path.c_str()); }
  std::uint32_t RemoveVariable(const std::string& path) { return console_->RemoveVariable(path.c_str()); }
  std::vector<std::string> GroupsOf(const std::string& path) {
    std::vector<std::string> out;
    CKVDPtr<QVN::MS::StringList> l;
    // A failed listing looks the same as a group without subgroups: both give an empty vector.
    if (console_->GetGroupsList(path.c_str(), l.Receive()) != 0 || !l) return out;
    for (std::uint32_t i = 0; i < l->GetCount(); ++i) out.push_back(l->GetItem(i));
    return out;
  }

  struct Record {
    int level;
    std::string text;
  };
  // The stored records of the scanning service that hold the text.
  std::vector<Record> Traces(const std::string& text, const std::string& instance = "VexlorScanSrv_1.0") {
    std::vector<Record> out;
    CKVDPtr<QVN::MS::TraceFilter> f(traces_->CreateFilter());
    f->AddInstanceName(instance.c_str());
    f->AddIncludedText(text.c_str());
    CKVDPtr<QVN::MS::TraceList> list;
    // A failed read gives an empty result, which WaitTraces() takes as "not yet" and tries again.
    if (traces_->GetTrace(f.Get(), list.Receive()) != 0 || !list) return out;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      CKVDPtr<QVN::MS::Trace> t(list->GetItem(i));
      out.push_back({t->GetLogLevel(), t->GetText()});
    }
    return out;
  }
  // Waits for `count` records holding the text (the store saves them in batches).
  std::vector<Record> WaitTraces(const std::string& text, std::size_t count = 1,
                                 std::chrono::milliseconds t = 30s) {
    std::vector<Record> found;
    testkit::WaitFor(
        [&] {
          // Each round replaces the earlier result, so no record is counted twice. After the
          // timeout the last result is returned even if it is too short, and it may also hold more
          // than `count`, so the caller checks the size.
          found = Traces(text);
          return found.size() >= count;
        },
        t, 100ms);
    return found;
  }

 private:
  // Static because the constructor calls it while the members are still being initialized.
  static testkit::StoreOptions Setup() {
    testkit::StoreOptions o;
    o.password = kRootPassword;
    return o;
  }

  const testkit::TempRoot& root_;
  // Declared before the client pointers, so it is destroyed after them: they are released while
  // the store object still exists.
  testkit::Store store_;
  CKVDPtr<QVN::MS::Container> container_;
  CKVDPtr<QVN::MS::SyncClient> console_;
  CKVDPtr<QVN::MS::SyncTraceManager> traces_;
};

}  // namespace scantest
