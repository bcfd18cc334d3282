// vxlstatreset: sets statistics variables of an application back to zero through the
// store's management session, as the console's Statistics page "Clear" does, for scripts
// (the run command's readiness check puts back the counters its own probe touched).
//
//   vxlstatreset [--wait SECONDS] APPLICATION RULESSET COUNTER...
//
// For each rule R of "/APPLICATION/Application Statistics/Rules/RULESSET/" and each
// COUNTER C it resets "/APPLICATION/Application Statistics/Variables/C_R"; the owning
// application sets that setting of its counter back too. A variable that the application
// has not reported yet is waited for up to SECONDS (0, the default: it is passed over).
// The store: 127.0.0.1, the port of KVD_REMOTE_ADDRESS when set (else the client's 2056);
// the user VXL_STORE_USER (default "root") with the password VXL_STORE_PASSWORD.
// After the first round it writes "reset N, waiting for M" on the standard output.
// Exit codes: 0 done, 1 a reset the store refused or a variable that did not come in time,
// 2 bad command line, 4 no store or the login refused, 5 the rules set cannot be read.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "confclient/confclient.h"

namespace {

int Usage() {
  std::cerr << "usage: vxlstatreset [--wait SECONDS] APPLICATION RULESSET COUNTER...\n";
  return 2;
}


template <class T>
T* Interface(QVN::MS::Container* c, const GUID& id) {
  QVN::IBase* b = nullptr;
  if (!c || c->GetInterface(id, &b) != 0) return nullptr;
  return static_cast<T*>(b);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  long waitSeconds = 0;
  if (args.size() >= 2 && args[0] == "--wait") {
    const std::string& n = args[1];
    if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return Usage();
    waitSeconds = std::stol(n);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 3) return Usage();
  const std::string app = args[0], rulesSet = args[1];
  const std::vector<std::string> counters(args.begin() + 2, args.end());
  for (const std::string& part : args)
    if (part.empty() || part.find('/') != std::string::npos) return Usage();

  QVN::MS::Container* container = CreateContainer();
  QVN::MS::SyncClient* client = Interface<QVN::MS::SyncClient>(container, QVN::MS::IID_SyncClient);
  if (container) container->Release();
  if (!client) return 4;
  const char* user = std::getenv("VXL_STORE_USER");
  const char* password = std::getenv("VXL_STORE_PASSWORD");
  if (client->Connect(QVN::MS::LocalManagementAddress().c_str(), user && *user ? user : "root", password ? password : "") != 0) {
    std::cerr << "vxlstatreset: the store at " << QVN::MS::LocalManagementAddress() << " cannot be reached or refused the login\n";
    client->Release();
    return 4;
  }
  const std::string base = "/" + app + "/Application Statistics/";
  QVN::MS::StringList* rules = nullptr;
  if (client->GetGroupsList((base + "Rules/" + rulesSet + "/").c_str(), &rules) != 0 || !rules) {
    std::cerr << "vxlstatreset: the rules set " << base << "Rules/" << rulesSet << " cannot be read\n";
    client->Disconnect();
    client->Release();
    return 5;
  }
  std::vector<std::string> pending;
  for (const std::string& counter : counters)
    for (std::uint32_t i = 0; i < rules->GetCount(); ++i)
      if (const char* rule = rules->GetItem(i)) pending.push_back(base + "Variables/" + counter + "_" + rule);
  rules->Release();

  // A variable is there once the application has reported its setting a first time; until
  // then the store answers 2 (not found) and it is asked again, soon, so that a first report
  // the caller does not want stays in the store for a moment only.
  // After the first round one line goes to the standard output, "reset N, waiting for M", so
  // that a caller that runs the tool in the background knows when the values that were there
  // are reset.
  int rc = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  for (bool first = true; !pending.empty(); first = false) {
    std::vector<std::string> later;
    std::size_t reset = 0;
    for (const std::string& path : pending) {
      const std::uint32_t r = client->ResetStatisticsVariable(path.c_str());
      if (r == 0) {
        ++reset;
      } else if (r == 2) {
        later.push_back(path);
      } else {
        std::cerr << "vxlstatreset: " << path << " was not reset (" << r << ")\n";
        rc = 1;
      }
    }
    pending.swap(later);
    if (first)
      std::cout << "reset " << reset << ", waiting for " << (waitSeconds > 0 ? pending.size() : 0) << std::endl;
    if (pending.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitSeconds > 0)
    for (const std::string& path : pending) {
      std::cerr << "vxlstatreset: " << path << " did not come within " << waitSeconds << " s\n";
      rc = 1;
    }
  client->Disconnect();
  client->Release();
  return rc;
}
