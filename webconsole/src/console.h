// The web console service: its worker, the HTTPS server wrapper, the settings read at
// start, the bus connection, and the error box of the explorer.
#pragma once
#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WServer.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "explorer/explorer.h"
#include "loader.h"
#include "msgbus/msgbus.h"
#include "qvn/service.h"

namespace QVN {
namespace WC {

class ServiceApp;

class MBManager {
 public:
  explicit MBManager(ServiceApp* app) : app_(app) {}
  virtual ~MBManager();
  // True when the process joined the bus under name and has its database manager.
  bool Connect(const std::string& name);
  // Leaves the bus; safe when nothing is held.
  void Disconnect();
  MB::DataBaseManager* GetDataBaseManager() const { return database_; }

 private:
  ServiceApp* app_;
  MB::Container* container_ = nullptr;
  MB::Instance* instance_ = nullptr;
  MB::DataBaseManager* database_ = nullptr;
};

class Settings {
 public:
  using HostsMap = std::unordered_map<std::string, std::pair<MB::Variable*, MB::Variable*>>;
  explicit Settings(ServiceApp* app);
  virtual ~Settings();
  // Reads the hosts and lists the plug-ins; false without the console's application
  // group or its "Application Settings" group.
  bool Load();
  const std::string& GetLocalAddress() const { return localAddress_; }
  const std::string& GetHostsPath() const { return hostsPath_; }
  const HostsMap& GetHosts() const { return hosts_; }
  const std::set<std::string>& GetPlugins() const { return plugins_; }
  // Lists the plug-in files of the current folder (the program folder).
  void FindPlugins();
  // The plug-in file name rule (lower-cased name matched whole).
  static bool IsPluginName(const std::string& fileName);
  // KVD_REMOTE_ADDRESS (0.0.0.0 read as 127.0.0.1), else "127.0.0.1:2056".
  static std::string LocalAddressFromEnvironment();

 private:
  void ReadHosts(MB::Group* group);
  ServiceApp* app_;
  MBManager* bus_ = nullptr;
  std::string localAddress_;
  std::string hostsPath_;
  HostsMap hosts_;
  std::set<std::string> plugins_;
};

class HttpServer {
 public:
  explicit HttpServer(ServiceApp* app);
  virtual ~HttpServer();
  bool Start(const std::string& address, const std::string& port);
  void LoadPlugins();
  void Stop();
  Wt::WServer* server() const { return server_.get(); }
  size_t PluginCount() const { return plugins_.size(); }

 private:
  ServiceApp* app_;
  std::unique_ptr<Wt::WServer> server_;
  std::set<std::shared_ptr<CDynamicLibraryLoader>> plugins_;
};

class ServiceApp : public ServiceWorker {
 public:
  static constexpr const char* kServiceName = "Vexlor KVD Web Console";
  static constexpr const char* kDescription = "Vexlor Keyed Values Directory Web Console";
  static constexpr const char* kDependency = "Vexlor KVD";
  ServiceApp();
  ~ServiceApp() override;
  bool SetParameter(const std::string& name, const std::string& value) override;
  std::int32_t Start() override;
  void Stop() override;
  virtual void SetName(const std::string& name) { name_ = name; }
  Settings* GetSettings() const { return settings_; }
  MBManager* GetMBManager() const { return bus_.get(); }
  const std::string& address() const { return address_; }
  const std::string& port() const { return port_; }
  // The pause before each bus attempt (1000 ms; KVD_WC_CONNECT_PAUSE_MS).
  static int ConnectPauseMs();

 private:
  std::string name_ = kServiceName;
  std::string address_ = "0.0.0.0";
  std::string port_ = "2080";
  std::unique_ptr<MBManager> bus_;
  HttpServer* http_;
  Settings* settings_;
};

// The "/root" entry point's factory.
Wt::WApplication* CreateExplorer(const Wt::WEnvironment& env);

// The store explorer's page.
class KVDExplorer : public Wt::WApplication {
 public:
  KVDExplorer(ServiceApp* app, const Wt::WEnvironment& env);
  ~KVDExplorer() override;

 private:
  ServiceApp* app_;
  Settings* settings_;
  Explorer* explorer_ = nullptr;
};

// One error box in a session; gone with its handler once Ok is clicked.
class OnInitErrorHandler {
 public:
  explicit OnInitErrorHandler(const std::string& message);

 private:
  Wt::WMessageBox* box_;
};

}  // namespace WC
}  // namespace QVN
