/*
 * Runs one updater command from its arguments to its exit code. Options and environment are
 * checked first, then a named mutex is taken, and only then is the configuration loaded, changed
 * by the command's branch and stored again. Products name components, and each component carries
 * its state and the record of what was placed, which Unplace needs for undoing it. Counter lines
 * go to standard output, operation names and errors to standard error.
 */
#include "updsvc_core.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bases.h"
#include "config.h"
#include "failures.h"
#include "files.h"
#include "options.h"
#include "placement.h"
#include "product_list.h"
#include "progress.h"
#include "registry/registry.h"
#include "run_child.h"
#include "updater_log.h"
#include "win/named_mutex.h"
#include "win/runtime_root.h"
#include "xml_doc.h"

namespace updsvc {

namespace {

const char16_t kMutexName[] = u"Global\\VexlorUpdater_WatchDogEvent";
const char16_t kRebootKey[] = u"SOFTWARE\\Vexlor\\Updater\\RebootRequired";

// Ends a command that got as far as its work. The left folders are tried here, after the command's
// last Unplace, because a folder shared by several components may be empty only then.
int Finish(int code) {
  RemoveLeftFolders();
  std::fflush(stdout);
  return code;
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options o = ParseOptions(args);
  if (!o.error.empty()) {
    std::fprintf(stderr, "updsvc: %s\n", o.error.c_str());
    return 1;
  }
  // An empty path means the option was not given and passes; clean-components finds a repository
  // of its own in that case.
  for (const std::string* p : {&o.repo, &o.list, &o.store}) {
    if (!p->empty() && !PathBelowRoot(*p)) {
      std::fprintf(stderr, "updsvc: %s is not a path below the runtime root\n", p->c_str());
      return 1;
    }
  }
  std::map<std::string, std::string> failures;
  if (const char* f = std::getenv("UPDSVC_FAIL")) {
    if (!ParseFailures(f, &failures)) {
      std::fprintf(stderr, "updsvc: bad UPDSVC_FAIL\n");
      return 1;
    }
  }
  size_t flood = 0;
  if (const char* f = std::getenv("UPDSVC_FLOOD")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(f, &end, 10);
    // Refuses an empty value and one with trailing characters: "12x" stops the conversion at the
    // x.
    if (!*f || *end) {
      std::fprintf(stderr, "updsvc: bad UPDSVC_FLOOD\n");
      return 1;
    }
    flood = static_cast<size_t>(v);
  }
  bool debug = o.verbosity == "debug";
  auto log = [&](const std::string& text) {
    if (debug) Say(2, "updsvc: " + text);
  };

  // busy while it works: the watchdog mutex, waited for up to 30 s
  HANDLE mutex = nullptr;
  for (int i = 0; i < 300; ++i) {
    mutex = CreateMutexW(nullptr, TRUE, kMutexName);
    // CreateMutexW also returns a handle when the mutex already exists and tells so through
    // GetLastError. Such a handle is closed before the next try; 300 tries with 100 ms between
    // them make up the 30 s.
    if (mutex && GetLastError() == 0) break;
    if (mutex) vxl::CloseMutexHandle(mutex);
    mutex = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!mutex) {
    std::fprintf(stderr, "updsvc: another updater is at work\n");
    return 1;
  }
  // Closed on every return from here on, so loading, changing and storing the configuration happen
  // under one holder.
  std::unique_ptr<void, BOOL (*)(HANDLE)> hold(mutex, vxl::CloseMutexHandle);

  log("command " + o.command);
  auto fail = failures.find(o.command);
  // "reboot": the command does its work and leaves a reboot pending
  bool reboot = fail != failures.end() && fail->second == "reboot";
  // Taken out of the map so that the lookup below does not find it: "reboot" is no number and
  // std::stoi would throw on it. Erasing also invalidates the iterator, hence the second find.
  if (reboot) failures.erase(fail);
  fail = failures.find(o.command);
  if (fail != failures.end()) {
    // Both cases strike while the mutex is held and before the configuration is touched.
    if (fail->second == "kill") ::kill(::getpid(), SIGKILL);
    if (fail->second == "hang")
      for (;;) ::pause();
    log("failing on request with " + fail->second);
    return Finish(std::stoi(fail->second));
  }
  if (flood) Flood(flood);

  Config cfg;
  if (!LoadConfig(&cfg)) {
    std::fprintf(stderr, "updsvc: the configuration cannot be read\n");
    return 1;
  }
  // Taken once, so all components placed in this run carry the same time, in seconds since the
  // epoch.
  const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));

  if (o.command == "add-product") {
    std::string text;
    ProductList list;
    if (!ReadFile(o.list, &text) || !ParseProductList(text, &list)) {
      std::fprintf(stderr, "updsvc: bad product list %s\n", o.list.c_str());
      return 1;
    }
    Say(2, "operation=prepare_download");
    cfg.version = o.version;
    cfg.revision = o.revision;
    for (const auto& name : o.products) {
      auto it = list.products.find(name);
      if (it == list.products.end()) {
        std::fprintf(stderr, "updsvc: product %s is not in the list\n", name.c_str());
        // Leaves without storing, so products handled earlier in this loop are not kept either.
        return 1;
      }
      Product& p = cfg.products[name];
      p.name = name;
      // The list decides anew what a product consists of; components from an earlier add are not
      // carried over.
      p.components.clear();
      for (const auto& c : it->second) {
        if (!list.components.count(c)) continue;  // not in this zone
        p.components.push_back(c);
        Component& m = cfg.components[c];
        m.name = c;
        // Only a component new to the configuration gets "added". One that is already "ok" keeps
        // its state, and postupdate will not place it again.
        if (m.state.empty()) m.state = "added";
      }
      log("product " + name + " added");
    }
    bool stale = false;
    // A configured component that the list no longer has turns the exit code into 20. The
    // configuration is stored all the same, and clean-components is the command that removes such
    // components.
    for (const auto& e : cfg.components) stale = stale || !list.components.count(e.first);
    if (!StoreConfig(cfg)) return 1;
    return Finish(stale ? 20 : 0);
  }

  if (o.command == "clean-components") {
    Say(2, "operation=update");
    ProductList list;
    std::string text;
    // the components listed in the zone the products were added from
    bool have_list = false;
    if (!cfg.version.empty()) {
      std::string repo = o.repo;
      if (repo.empty()) {
        // the repository the zones file names
        std::string z;
        if (ReadFile(vxl::RootPath("var/lib/Vexlor/Updater/etc/vxlzones.xml"), &z)) {
          XmlDoc d;
          // ParseXml succeeds only with a root element, so the root can be used unchecked. With
          // several zone elements the last one's repo wins.
          if (ParseXml(z, &d))
            for (xmlNodePtr n = xmlDocGetRootElement(d.doc)->children; n; n = n->next)
              if (Named(n, "zone")) repo = Attr(n, "repo");
        }
      }
      if (repo.empty()) repo = vxl::RootPath("var/lib/Vexlor/Updater/repo");
      // The check is repeated here because this path may come from the zones file and not from the
      // options checked at the start.
      have_list = PathBelowRoot(repo) && ReadFile(repo + "/" + cfg.version + "/products.xml", &text) &&
                  ParseProductList(text, &list);
    }
    // Going on with an empty list would make every component look unlisted and remove them all.
    if (!have_list) {
      std::fprintf(stderr, "updsvc: no product list to clean against\n");
      return 1;
    }
    for (auto it = cfg.components.begin(); it != cfg.components.end();) {
      if (list.components.count(it->first)) {
        ++it;
        continue;
      }
      log("component " + it->first + " removed");
      // Has to come before the erase below, since the record of what was placed lives in the
      // component.
      Unplace(&it->second);
      for (auto& p : cfg.products) {
        auto& v = p.second.components;
        for (auto c = v.begin(); c != v.end();) c = *c == it->first ? v.erase(c) : c + 1;
      }
      it = cfg.components.erase(it);
    }
    if (!StoreConfig(cfg)) return 1;
    return Finish(0);
  }

  // With the repository /r and no version stored by add-product, the zone is /r/90.
  std::string zone = o.repo + "/" + (cfg.version.empty() ? std::string("90") : cfg.version);
  if (o.command == "postupdate") {
    bool bases = false;
    // The bases come before the components; a failure ends the command with the code of
    // UpdateBases and leaves the products alone.
    int rc = UpdateBases(&bases);
    if (rc != 0) {
      std::fprintf(stderr, "updsvc: the signature bases were not updated (%d, see vxupdater.log)\n", rc);
      return Finish(rc);
    }
    if (reboot) {
      // The key's existence is the whole message, so it is created and closed without a value.
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRebootKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
          ERROR_SUCCESS)
        RegCloseKey(k);
      UpdaterLog("a reboot is required for the component update");
    }
    // An updater that only keeps the bases has no product to post-update.
    if (bases && cfg.products.empty()) return Finish(0);
  }
  if (o.command == "install" || o.command == "postupdate") {
    ProductList list;
    std::string text;
    if (!ReadFile(zone + "/products.xml", &text) || !ParseProductList(text, &list)) {
      std::fprintf(stderr, "updsvc: bad product list in %s\n", zone.c_str());
      return 1;
    }
    std::vector<std::string> todo;
    // A component shared by two products is handled once, at its first place: products with a, b
    // and b, c give a, b, c.
    std::set<std::string> seen;
    std::vector<std::string> products = o.products;
    if (products.empty())
      for (const auto& p : cfg.products) products.push_back(p.first);
    for (const auto& name : products) {
      auto p = cfg.products.find(name);
      if (p == cfg.products.end()) {
        std::fprintf(stderr, "updsvc: product %s was never added\n", name.c_str());
        return 1;
      }
      for (const auto& c : p->second.components)
        if (seen.insert(c).second) todo.push_back(c);
    }
    bool install = o.command == "install";
    Say(2, install ? "operation=update" : "operation=post_update");
    int code = 0;
    std::vector<std::string> placed_now;
    for (size_t i = 0; i < todo.size(); ++i) {
      std::string counters = "components_total=" + std::to_string(todo.size()) +
                             ";component_current=" + std::to_string(i + 1) + ";total_steps=2;current_step=1";
      Say(1, counters);
      Component& c = cfg.components[todo[i]];
      c.name = todo[i];
      // install places every component again, while postupdate takes only those that are not "ok",
      // such as added or failed ones.
      if (install || c.state != "ok") {
        auto rev = list.components.find(c.name);
        std::string why;
        if (rev == list.components.end()) {
          why = "component " + c.name + " is not in the list";
        } else {
          // The old files go before the new ones are placed, as c holds the record of one
          // placement.
          Unplace(&c);
          c.path.clear();
          if (PlaceComponent(zone, rev->second, o, cfg, &c, &why)) {
            c.state = "ok";
            c.timestamp = stamp;
            placed_now.push_back(c.name);
            log("component " + c.name + " installed in " + c.path);
          }
        }
        if (!why.empty()) {
          std::fprintf(stderr, "updsvc: %s\n", why.c_str());
          // Undoes what a placement that stopped halfway has recorded. The break leaves the
          // remaining components as they were.
          Unplace(&c);
          c.state = "failed";
          code = 1;
          break;
        }
      }
      // Swaps the last character, so "current_step=1" becomes "current_step=2"; a failed component
      // does not get this far.
      Say(1, counters.substr(0, counters.size() - 1) + "2");
    }
    // the services of what was placed start once every component is in place (the engine
    // finds its signatures); one that does not start leaves the installation as it is
    for (size_t i = 0; code == 0 && i < placed_now.size(); ++i)
      for (const Placed& p : cfg.components[placed_now[i]].placed)
        if (p.kind == "service" && Run({p.b, "--start"}) != 0)
          std::fprintf(stderr, "updsvc: the service %s did not start\n", p.a.c_str());
    // Stored after a failure too, so that the "failed" state is kept and a later postupdate tries
    // the component again.
    if (!StoreConfig(cfg)) return 1;
    return Finish(code);
  }

  // uninstall
  Say(2, "operation=update");
  bool all = o.params.count("remove_all") && o.params.at("remove_all") == "1";
  // Components of the products that stay. With A holding x, y and B holding y, z, uninstalling A
  // keeps y and z and removes x. A component that belongs to no product goes too, and with
  // remove_all nothing is kept.
  std::set<std::string> keep;
  for (const auto& p : cfg.products)
    if (!all && std::find(o.products.begin(), o.products.end(), p.first) == o.products.end())
      keep.insert(p.second.components.begin(), p.second.components.end());
  // The names are collected first because the loop below erases from the map walked here.
  std::vector<std::string> gone;
  for (const auto& e : cfg.components)
    if (!keep.count(e.first)) gone.push_back(e.first);
  for (size_t i = 0; i < gone.size(); ++i) {
    Say(1, "components_total=" + std::to_string(gone.size()) + ";component_current=" + std::to_string(i + 1) +
               ";total_steps=1;current_step=1");
    Unplace(&cfg.components[gone[i]]);
    cfg.components.erase(gone[i]);
    log("component " + gone[i] + " removed");
  }
  for (const auto& name : o.products) cfg.products.erase(name);
  if (all) {
    cfg.products.clear();
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
      RegDeleteValueW(k, u"config");
      RegCloseKey(k);
    }
    vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, kConfigKey);
    // Returns without StoreConfig, which would write back the configuration just deleted.
    return Finish(0);
  }
  if (!StoreConfig(cfg)) return 1;
  return Finish(0);
}

}  // namespace updsvc
