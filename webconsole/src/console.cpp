#include "console.h"

#include <Wt/WLayout.h>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace QVN {
namespace WC {

namespace {

ServiceApp* g_serviceApp = nullptr;

template <class T>
bool Fetch(MB::Container* c, const GUID& iid, T** out) {
  IBase* obj = nullptr;
  if (c->GetInterface(iid, &obj) != 0 || !obj) return false;
  *out = dynamic_cast<T*>(obj);
  if (!*out) {
    obj->Release();
    return false;
  }
  return true;
}

template <class T>
void ReleaseRef(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

bool HasChildGroup(MB::Group* g, const char* name) {
  MB::StringList* list = nullptr;
  if (g->GetGroupsList(&list) != 0 || !list) return false;
  bool found = false;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i)
    if (const char* n = list->Get(i))
      if (std::string(n) == name) found = true;
  list->Release();
  return found;
}

}  // namespace

// ---------------------------------------------------------------- MBManager

MBManager::~MBManager() = default;

bool MBManager::Connect(const std::string& name) {
  if (container_) Disconnect();
  container_ = CreateMBContainer();
  if (!container_) return false;
  if (!Fetch(container_, MB::IID_Instance, &instance_)) return false;
  if (instance_->Register(name.c_str(), 1, 0, 0, 0) != 0) return false;
  return Fetch(container_, MB::IID_DataBaseManager, &database_);
}

void MBManager::Disconnect() {
  ReleaseRef(database_);
  if (instance_) {
    instance_->Unregister();
    ReleaseRef(instance_);
  }
  ReleaseRef(container_);
}

// ---------------------------------------------------------------- Settings

std::string Settings::LocalAddressFromEnvironment() {
  const char* v = std::getenv("KVD_REMOTE_ADDRESS");
  if (!v || !*v) return "127.0.0.1:2056";
  std::string a = v;
  if (a.compare(0, 8, "0.0.0.0:") == 0) a = "127.0.0.1" + a.substr(7);
  else if (a == "0.0.0.0") a = "127.0.0.1:2056";
  return a;
}

Settings::Settings(ServiceApp* app) : app_(app), localAddress_(LocalAddressFromEnvironment()) {}

Settings::~Settings() {
  for (auto& h : hosts_) {
    h.second.first->Release();
    h.second.second->Release();
  }
}

bool Settings::Load() {
  bus_ = app_->GetMBManager();
  MB::DataBaseManager* db = bus_ ? bus_->GetDataBaseManager() : nullptr;
  if (!db) return false;
  MB::Group* appGroup = nullptr;
  if (db->GetApplicationGroup(&appGroup) != 0 || !appGroup) return false;
  // The bus hands out a child group without asking the store (a group is stored only
  // with variables below it), so this fails only for a group the bus cannot name.
  MB::Group* settings = nullptr;
  bool ok = appGroup->GetGroup("Application Settings", &settings) == 0 && settings;
  appGroup->Release();
  if (!ok) return false;
  ReadHosts(settings);
  settings->Release();
  FindPlugins();
  return true;
}

void Settings::ReadHosts(MB::Group* group) {
  if (!HasChildGroup(group, "Hosts")) return;
  MB::Group* hosts = nullptr;
  if (group->GetGroup("Hosts", &hosts) != 0 || !hosts) return;
  hostsPath_ = hosts->GetPath() ? hosts->GetPath() : "";
  if (!hostsPath_.empty() && hostsPath_.back() != '/') hostsPath_ += '/';
  MB::StringList* names = nullptr;
  if (hosts->GetGroupsList(&names) == 0 && names) {
    for (std::uint32_t i = 0; i < names->GetCount(); ++i) {
      const char* name = names->Get(i);
      MB::Group* host = nullptr;
      MB::Variable *address = nullptr, *login = nullptr, *password = nullptr;
      MB::Value* value = nullptr;
      const char* text = nullptr;
      if (name && hosts->GetGroup(name, &host) == 0 && host && host->GetVariable("Address", &address) == 0 &&
          address && host->GetVariable("Login", &login) == 0 && login &&
          host->GetVariable("Password", &password) == 0 && password && address->GetValue(&value) == 0 &&
          value && value->IsSet() && value->GetString(&text) == 0 && text) {
        // A log-in is kept for the address it was saved for, which names its group: one
        // whose Address was changed since is dropped, so that its password goes to no
        // other address.
        if (std::string(text) != name) {
          std::cerr << "webconsole: the stored host \"" << name << "\" names another address (\"" << text
                    << "\"); its log-in is not used" << std::endl;
        } else if (hosts_.emplace(text, std::make_pair(login, password)).second) {
          login->AddRef();
          password->AddRef();
        }
      }
      ReleaseRef(value);
      ReleaseRef(address);
      ReleaseRef(login);
      ReleaseRef(password);
      ReleaseRef(host);
    }
    names->Release();
  }
  hosts->Release();
}

bool Settings::IsPluginName(const std::string& fileName) {
  static const boost::regex re("^libvxlwcapp[\\w]+\\.so$");
  std::string lower = fileName;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return boost::regex_match(lower, re);
}

void Settings::FindPlugins() {
  namespace fs = boost::filesystem;
  boost::system::error_code ec;
  if (!fs::exists("./", ec)) return;
  for (fs::directory_iterator it("./", ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::is_directory(it->status())) continue;
    std::string path = it->path().string();  // "./" + name
    if (path.size() > 2 && IsPluginName(path.substr(2))) plugins_.insert(path);
  }
}

// ---------------------------------------------------------------- HttpServer

HttpServer::HttpServer(ServiceApp* app) : app_(app) { g_serviceApp = app; }

HttpServer::~HttpServer() { server_.reset(); }

bool HttpServer::Start(const std::string& address, const std::string& port) {
  std::string addr = address.substr(0, 63), prt = port.substr(0, 15);
  std::vector<std::string> args = {"",           "--config",          "./wt_config.xml", "--docroot",
                                   "./root",     "--https-address",   addr,              "--https-port",
                                   prt,          "--ssl-certificate", "server.pem",      "--ssl-private-key",
                                   "server.pem", "--ssl-tmp-dh",      "dh512.pem"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  try {
    server_.reset(new Wt::WServer("", ""));
    server_->setServerConfiguration(static_cast<int>(argv.size()), argv.data(), "");
    server_->addEntryPoint(Wt::Application, CreateExplorer, "/root", "icons/host.png");
    LoadPlugins();
    return server_->start();
  } catch (const Wt::WServer::Exception& e) {
    std::cerr << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "exception: " << e.what() << std::endl;
  }
  return false;
}

void HttpServer::LoadPlugins() {
  using Create = Wt::WApplication* (*)(const Wt::WEnvironment&);
  using Text = const char* (*)();
  for (const std::string& path : app_->GetSettings()->GetPlugins()) {
    auto loader = std::make_shared<CDynamicLibraryLoader>();
    if (!loader->Load("./" + path.substr(path.compare(0, 2, "./") == 0 ? 2 : 0))) continue;
    auto create = reinterpret_cast<Create>(loader->GetProc("CreateApplication"));
    auto entry = reinterpret_cast<Text>(loader->GetProc("GetEntryPointName"));
    auto icon = reinterpret_cast<Text>(loader->GetProc("GetIconPath"));
    if (!create || !entry || !icon) continue;  // the loader goes, and the library with it
    std::string name = entry() ? entry() : "";
    std::string favicon = icon() ? icon() : "";
    server_->addEntryPoint(Wt::Application, create, name, favicon);
    plugins_.insert(loader);
  }
}

void HttpServer::Stop() {
  using Free = void (*)();
  for (auto& p : plugins_)
    if (auto f = reinterpret_cast<Free>(p->GetProc("FreeOnStop"))) f();
  if (server_) {
    server_->stop();
    server_.reset();
  }
}

// ---------------------------------------------------------------- ServiceApp

int ServiceApp::ConnectPauseMs() {
  const char* v = std::getenv("KVD_WC_CONNECT_PAUSE_MS");
  if (!v || !*v) return 1000;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end || n < 0 || n > 60000) ? 1000 : static_cast<int>(n);
}

ServiceApp::ServiceApp() {
  bus_.reset(new MBManager(this));
  http_ = new HttpServer(this);
  settings_ = new Settings(this);
}

// The program never destroys its ServiceApp (the server and the settings live until the
// process ends); other owners get everything released.
ServiceApp::~ServiceApp() {
  delete http_;
  delete settings_;
}

bool ServiceApp::SetParameter(const std::string& name, const std::string& value) {
  if (name == "a" || name == "address") address_ = value;
  else if (name == "p" || name == "port") port_ = value;
  return true;
}

std::int32_t ServiceApp::Start() {
  bool joined = false;
  for (int i = 0; i < 22 && !joined; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ConnectPauseMs()));
    joined = bus_->Connect(name_);
  }
  if (!joined) {
    std::cerr << "webconsole: cannot join the message bus as \"" << name_ << "\"" << std::endl;
    return -1;
  }
  if (!settings_->Load()) {
    std::cerr << "webconsole: cannot read the settings of \"" << name_ << "\"" << std::endl;
    return -1;
  }
  return http_->Start(address_, port_) ? 0 : -1;
}

void ServiceApp::Stop() {
  http_->Stop();
  bus_->Disconnect();
}

// ---------------------------------------------------------------- the explorer

Wt::WApplication* CreateExplorer(const Wt::WEnvironment& env) {
  auto* app = new KVDExplorer(g_serviceApp, env);
  app->setTwoPhaseRenderingThreshold(0);
  app->setTitle("Vexlor KVD Web Console");
  app->useStyleSheet("styles.css");
  app->messageResourceBundle().use(app->appRoot() + "about", true);
  app->refresh();
  return app;
}

KVDExplorer::KVDExplorer(ServiceApp* app, const Wt::WEnvironment& env)
    : Wt::WApplication(env), app_(app), settings_(app ? app->GetSettings() : nullptr) {
  setCssTheme("polished");
  useStyleSheet("polished/wt.css");
  // The views come with the explorer's own pieces; until then the frame holds their places.
  auto* groupsView = new Wt::WContainerWidget();
  groupsView->addStyleClass("groupsview");
  auto* variablesView = new Wt::WContainerWidget();
  variablesView->addStyleClass("variablesview");
  auto* tracesView = new Wt::WContainerWidget();
  tracesView->addStyleClass("tracesview");
  tracesView->setOverflow("auto");

  root()->setStyleClass("maindiv");
  auto* grid = new Wt::WGridLayout();
  auto title = [](const char* text) {
    auto* t = new Wt::WText(text, Wt::PlainText);
    t->setStyleClass("title");
    t->addStyleClass("Wt-block");
    return t;
  };
  grid->addWidget(title("Hosts & Groups"), 0, 0);
  grid->addWidget(title("Variables"), 0, 1);
  auto* left = new Wt::WContainerWidget();
  left->resize("260px", "");
  left->setOverflow("auto");
  left->addWidget(groupsView);
  grid->addWidget(left, 1, 0);
  auto* right = new Wt::WVBoxLayout();
  right->addWidget(variablesView, 1);
  right->addWidget(tracesView, 1);
  right->setResizable(0, true);
  grid->addLayout(right, 1, 1);
  grid->setColumnResizable(0, true);
  grid->setRowStretch(1, 1);
  grid->setColumnStretch(1, 1);
  root()->setLayout(grid);

  ExplorerSettings s;
  if (settings_) {
    s.localAddress = settings_->GetLocalAddress();
    s.hostsPath = settings_->GetHostsPath();
    // A stored host whose log-in cannot be read is left out.
    for (const auto& h : settings_->GetHosts()) {
      StoredHost host{h.first, "", ""};
      bool ok = h.second.first && h.second.second;
      for (int i = 0; ok && i < 2; ++i) {
        MB::Value* v = nullptr;
        MB::Variable* var = i ? h.second.second : h.second.first;
        const char* text = nullptr;
        ok = var->GetValue(&v) == 0 && v && (i ? v->GetPassword(&text) : v->GetString(&text)) == 0 && text;
        if (ok) (i ? host.password : host.login) = text;
        if (v) v->Release();
      }
      if (ok) s.hosts.push_back(host);
    }
  } else {
    s.localAddress = Settings::LocalAddressFromEnvironment();
  }
  explorer_ = new Explorer(this, groupsView, variablesView, tracesView, s);
}

KVDExplorer::~KVDExplorer() { delete explorer_; }

// ---------------------------------------------------------------- error box

OnInitErrorHandler::OnInitErrorHandler(const std::string& message) {
  box_ = new Wt::WMessageBox("Error", message, Wt::Critical, Wt::Ok);
  box_->buttonClicked().connect([this](Wt::StandardButton) {
    Wt::WApplication* a = Wt::WApplication::instance();
    // The box is inside its own click: it goes as the next event of the session.
    Wt::WMessageBox* box = box_;
    if (a) a->post([box]() { delete box; });
    delete this;
  });
  box_->show();
}

}  // namespace WC
}  // namespace QVN
