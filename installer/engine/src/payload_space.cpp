#include "instengine/payload_space.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <mutex>
#include <sstream>

#include "instengine/payload_unpacker.h"
#include "instutils/log.h"
#include "instutils/paths.h"
#include "instutils/setup_utils.h"
#include "instutils/system.h"

namespace setup {

namespace {

std::mutex g_mutex;
std::map<wstr, uint64_t> g_products;
std::map<wstr, uint64_t> g_component_products;
uint64_t g_stuff = 0, g_zone = 0;

wstr Decimal(double v) {
  std::ostringstream out;
  out << v;
  return Utf8ToWide(out.str());
}

}  // namespace

void ResetUnpackedSizeCounters() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_products.clear();
  g_component_products.clear();
  g_stuff = g_zone = 0;
}

std::map<wstr, uint64_t> CountPluginUnpackedProductsSize(InstallSettings& settings) {
  ScopeTracer t(kScopeSetupUtils, u"CountPluginUnpackedProductsSize()");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_products.empty()) {
    Unpacker::InstallOverlayWalker();
    g_products = GetOverlayUnpackedProductsSize(settings[param::DISTRIB_PATH].AsString(),
                                                GetSystemArchitecture() == u"x86");
  }
  return g_products;
}

uint64_t CountPluginStuffSize(InstallSettings& settings) {
  ScopeTracer t(kScopeSetupUtils, u"CountPluginStuffSize()");
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_stuff == 0) g_stuff = Unpacker::GetOverlayUnpackSize(settings[param::DISTRIB_PATH].AsString(), u"*", u"isa-stuff");
  t.SetResult(Utf8ToWide(std::to_string(g_stuff)));
  return g_stuff;
}

uint64_t CountPluginZoneSize(InstallSettings& settings) {
  ScopeTracer t(kScopeSetupUtils, u"CountPluginZoneSize()");
  std::lock_guard<std::mutex> lock(g_mutex);
  wstr zone = settings[u"zone"].AsString();
  if (g_zone == 0 && !zone.empty())
    g_zone = Unpacker::GetOverlayUnpackSize(settings[param::DISTRIB_PATH].AsString(), u"*", zone);
  t.SetResult(Utf8ToWide(std::to_string(g_zone)));
  return g_zone;
}

uint64_t GetComponentSize(const wstr& name) {
  ScopeTracer t(kScopeSetupUtils, u"GetComponentSize(" + name + u")");
  bool empty;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    empty = g_component_products.empty();
  }
  if (empty) {
    auto table = CountPluginUnpackedProductsSize();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_component_products = std::move(table);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_component_products.find(name);
  uint64_t size = it == g_component_products.end() ? 0 : it->second;
  t.SetResult(Utf8ToWide(std::to_string(size)));
  return size;
}

uint64_t GetTotalUnpackedSize(InstallSettings& settings) {
  uint64_t sum = 0;
  auto add = [&](uint64_t v) { sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v; };
  for (const auto& p : CountPluginUnpackedProductsSize(settings)) add(p.second);
  add(CountPluginStuffSize(settings));
  add(CountPluginZoneSize(settings));
  return sum;
}

wstr ToMegabytesText(uint64_t bytes) { return Utf8ToWide(std::to_string(bytes >> 20)) + u"Mb."; }

FileSystemInfo ResolveFileSystem(const wstr& folder) {
  FileSystemInfo info;
  std::string p = FsPath(folder);
  if (p.empty() || p[0] != '/') return info;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    size_t s = p.rfind('/');
    p = s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
  }
  info.id = static_cast<uint64_t>(st.st_dev);
  // the mount point: the longest mount whose device matches
  std::string best;
  if (FILE* m = ::setmntent("/proc/self/mounts", "r")) {
    struct mntent ent;
    char buf[4096];
    while (::getmntent_r(m, &ent, buf, sizeof buf)) {
      struct stat ms;
      std::string dir = ent.mnt_dir;
      if (::stat(dir.c_str(), &ms) == 0 && ms.st_dev == st.st_dev && dir.size() > best.size() &&
          (dir == "/" || p.compare(0, dir.size(), dir) == 0))
        best = dir;
    }
    ::endmntent(m);
  }
  info.name = Utf8ToWide(best.empty() ? p : best);
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) return info;
  info.freeMb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1 << 20);
  info.ok = true;
  return info;
}

bool CheckFreeSpace(const wstr& scope, const std::vector<SpaceNeed>& needs, const FileSystemResolver& resolve,
                    const std::function<void(const wstr& name, double required)>& shortage) {
  struct Drive {
    double mb = 0;
    FileSystemInfo info;
  };
  std::map<uint64_t, Drive> by_id;
  for (const auto& n : needs) {
    FileSystemInfo fs = resolve(n.folder);
    Drive& d = by_id[fs.id];
    if (d.info.name.empty()) d.info = fs;
    d.mb += static_cast<double>(n.bytes) / 1024 / 1024;
  }
  std::map<wstr, Drive> drives;
  for (auto& e : by_id) drives[e.second.info.name] = e.second;
  for (const auto& e : drives) {
    double free = e.second.info.ok ? e.second.info.freeMb : 0;
    double required = e.second.mb + 5.0;
    Log(scope, LOG_INFO, e.first + u"\t" + Decimal(free) + u"Mb free; " + Decimal(required) + u"Mb required.");
    if (free < required) {
      if (shortage) shortage(e.first, required);
      return false;
    }
  }
  return true;
}

}  // namespace setup
