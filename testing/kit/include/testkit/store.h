// The one store fixture of the tests: the configuration store program
// (confstore) started in the test's runtime root on free ports, reached
// through the bus (the vxl_storectl helper, registered as an application of
// its own) and through the store client (a management session), with its
// trace records read back, stopped in order or killed.
//
//   testkit::TempRoot root;
//   testkit::Store store(root);                 // installs confstore in ROOT/KVD, picks two ports
//   ASSERT_TRUE(store.Start()) << store.Output();
//   store.Join();                               // this process's bus clients use this store
//   testkit::StoreSet({{"/App_1.0/Settings/LogLevel", 2}});
//   EXPECT_EQ(testkit::StoreValue("/App_1.0/Settings/LogLevel"), "2");
//   testkit::StoreConsole console;              // management session as root
//   ASSERT_TRUE(console.Connect(store));
//   EXPECT_TRUE(store.WaitTrace("App_1.0", "started"));
//
// Link the `teststore` library; it makes the store program, the helper and
// the shared libraries they load build before the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "confclient/confclient.h"
#include "testkit/testkit.h"

namespace testkit {

// How the store runs. The defaults suit most tests: a short timer tick (trace
// batches are saved, keep-alive periods and statistics pass quickly) and
// quick reconnects of the store's own connections back to the applications.
struct StoreOptions {
  std::string folder = "KVD";  // install folder below the root (the databases lie there)
  std::string password = kStorePassword;  // root's password on a fresh database (KVD_DEFAULT_PASSWORD)
  int tickMs = 100;                        // KVD_TIMER_TICK_MS; 0 leaves the program's own
  std::map<std::string, std::string> env;  // more environment, added to (or replacing) the above
  std::vector<std::string> args;           // more command-line arguments, after -d -la -ra
  std::string managementIp = "127.0.0.1";  // the address of the management port (Remote())

  static constexpr const char* kStorePassword = "store-fixture-pw";
};

class Store {
 public:
  // Installs the program in ROOT/options.folder and picks the two ports
  // (application and management), so that Address() and Remote() hold
  // before the first start. `root` may be a folder below the test's root (a
  // runtime root of its own; the store then runs with VXL_ROOT set to it).
  explicit Store(const TempRoot& root, StoreOptions options = {});
  Store(const std::string& root, StoreOptions options = {});
  ~Store();  // kills the program (no orderly shutdown) and undoes Join()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts on the two ports and waits until the program says it listens on
  // both (an open port alone may be another process's). When the first start
  // fails because a port was taken meanwhile, it moves to two other ports and
  // tries again; later starts keep the ports (peers know them) and retry for
  // a while. False when the program does not come up.
  bool Start();
  // Starts the program with exactly these arguments (the fixture's
  // environment plus `env`) and does not wait: for tests of the command line.
  bool StartWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  // SIGTERM and waits (SIGKILL after the grace period); the exit code.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL and reaps.
  void Kill();
  void Signal(int sig);
  bool Running();
  // Waits for the program to end; its exit code, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Points this process's bus clients (and the children it starts from now
  // on) at the store: KVD_LOCAL_ADDRESS, and quick reconnects through
  // VXL_XFER_RECONNECT_MS=100. Undone when the fixture goes.
  void Join();

  std::string Address() const;  // application address "127.0.0.1:PORT"
  std::string Remote() const;   // management address
  int port() const { return port_; }
  int remotePort() const { return remote_; }
  const std::string& dir() const { return dir_; }    // the install folder
  const std::string& root() const { return root_; }  // the runtime root it runs in
  std::string Output() const;                        // everything every run printed so far
  Process& process() { return process_; }
  StoreOptions& options() { return options_; }  // changes apply from the next start
  const std::string& password() const { return options_.password; }

  // The trace records saved for an instance name ("App_1.0"), oldest first,
  // read from the trace database (saved in batches: use WaitTrace).
  std::vector<std::string> Traces(const std::string& instance) const;
  std::size_t CountTraces(const std::string& instance, const std::string& text) const;
  bool WaitTrace(const std::string& instance, const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  bool Launch(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  bool Listening() const;

  StoreOptions options_;
  std::string root_;
  std::string dir_;
  Process process_;
  int port_ = 0;
  int remote_ = 0;
  int starts_ = 0;
  bool started_ = false;
  bool joined_ = false;
};

// Through the bus: runs vxl_storectl (an application "TestStoreCtl" of its
// own, joining the store of KVD_LOCAL_ADDRESS, see Store::Join) with the
// arguments
//   set PATH UINT32 | setbool PATH 0|1 | setstring PATH TEXT | get PATH | groups PATH ...
// and returns its output, or "" on failure; `code` gets its exit code (0, 2
// when the store refused the registration, 3 when a set failed). A refused
// registration (the store still starting, a loaded machine) is tried again.
std::string StoreCtl(const std::vector<std::string>& args, int* code = nullptr);
// Sets UInt32 values ("/App_1.0/Group/Name", groups made as needed); true when every set was taken.
bool StoreSet(const std::vector<std::pair<std::string, std::uint32_t>>& values);
// The values at the paths: a number, "true"/"false", a string's text, or "-" when unset.
std::map<std::string, std::string> StoreGet(const std::vector<std::string>& paths);
std::string StoreValue(const std::string& path);
// The child groups of a group.
std::vector<std::string> StoreGroups(const std::string& path);

// Through the store client: a management session (root with the fixture's
// password unless told otherwise). Values are read back as StoreGet shows them.
class StoreConsole {
 public:
  StoreConsole();
  ~StoreConsole();
  StoreConsole(const StoreConsole&) = delete;
  StoreConsole& operator=(const StoreConsole&) = delete;

  // Logs in; a connection that failed is tried again for a while, a refused
  // log-in is final. The store client's result (0 when logged in).
  std::uint32_t Connect(const std::string& remote, const std::string& user = "root",
                        const std::string& password = StoreOptions::kStorePassword);
  bool Connect(const Store& store) { return Connect(store.Remote(), "root", store.password()) == 0; }
  void Disconnect();

  // Each set makes the groups above the variable first; the store client's result.
  std::uint32_t SetUInt32(const std::string& path, std::uint32_t v);
  std::uint32_t SetInt32(const std::string& path, std::int32_t v);
  std::uint32_t SetBoolean(const std::string& path, bool v);
  std::uint32_t SetString(const std::string& path, const std::string& v);
  std::uint32_t SetUInt64(const std::string& path, std::uint64_t v);
  std::uint32_t CreateGroups(const std::string& path);
  std::uint32_t RemoveVariable(const std::string& path);
  // "-" when unset or unreadable.
  std::string Value(const std::string& path);

  struct Record {
    int level;
    std::string instance;
    std::string text;
  };
  // The trace records of an instance that hold the text, through the store's trace manager.
  std::vector<Record> Traces(const std::string& instance, const std::string& text);
  std::vector<Record> WaitTraces(const std::string& instance, const std::string& text, std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The store client's objects, for what the helpers above do not cover (borrowed).
  QVN::MS::SyncClient* sync() const { return sync_; }
  QVN::MS::SyncTraceManager* traces() const { return traces_; }

 private:
  QVN::MS::Container* container_ = nullptr;
  QVN::MS::SyncClient* sync_ = nullptr;
  QVN::MS::SyncTraceManager* traces_ = nullptr;
};

}  // namespace testkit
