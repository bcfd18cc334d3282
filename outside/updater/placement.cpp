/*
 * Carries out the XML revision file of a component and can undo the result. PlaceComponent records
 * each folder, file, value and service in c->placed once it exists, and Unplace walks that record
 * backwards. After a failure the earlier placements stay recorded, so the caller can still undo
 * them. RemoveLeftFolders belongs after the last Unplace, for folders that several components
 * share.
 */
#include "placement.h"

#include <fcntl.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "files.h"
#include "registry/registry.h"
#include "run_child.h"
#include "win/runtime_root.h"
#include "win/version_note.h"
#include "xml_doc.h"

namespace updsvc {

namespace {

std::u16string W(const std::string& s) { return vxl::FromUtf8(s); }

// With root=/srv, "${root}/lib" becomes "/srv/lib". An unknown name adds nothing and sets
// *missing, which is never reset here, so the caller starts it at false. Inserted values are not
// expanded again, and "${" without a closing brace is copied as it stands.
std::string Expand(const std::string& text, const std::map<std::string, std::string>& vars, bool* missing) {
  std::string o;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end;
    if (text.compare(i, 2, "${") == 0 && (end = text.find('}', i + 2)) != std::string::npos) {
      auto it = vars.find(text.substr(i + 2, end - i - 2));
      if (it == vars.end())
        *missing = true;
      else
        o += it->second;
      i = end;
    } else {
      o += text[i];
    }
  }
  return o;
}

// An empty result means an unknown kind, which PlaceComponent refuses.
std::string LocationFolder(const std::string& kind) {
  if (kind == "commonfiles") return vxl::RootPath("usr/lib");
  if (kind == "commondata") return vxl::RootPath("var/lib");
  return std::string();
}

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Folders a removal could not remove yet (another component's files were still in
// them); tried again, deepest first, when the command ends.
std::set<std::string>& LeftFolders() {
  static std::set<std::string> s;
  return s;
}


// Makes the parents first and records what it makes: if only /a exists, /a/b/c adds /a/b and then
// /a/b/c. Folders found by the check below are not recorded, so Unplace does not try to remove
// them on this component's behalf.
bool MakeDirsRecorded(const std::string& path, Component* c) {
  if (path.empty() || path == "/") return true;
  struct stat st;
  // lstat does not follow links, so a link at this place is refused even if it points to a folder.
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // The parent of "/a" is "/", hence the length of 1 when the only slash is the first character.
  if (!MakeDirsRecorded(path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/')), c)) return false;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  c->placed.push_back({"dir", path, ""});
  return true;
}

}  // namespace

void RemoveLeftFolders() {
  std::vector<std::string> v(LeftFolders().begin(), LeftFolders().end());
  // A folder's path is longer than its parent's, so sorting by length puts children before
  // parents.
  std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& d : v) ::rmdir(d.c_str());
  LeftFolders().clear();
}

void Unplace(Component* c) {
  // Backwards, because services are recorded last and need their program to stop and unregister,
  // and folders are recorded before the files in them. Failures of single steps are passed over,
  // so one missing item does not keep the rest in place.
  for (auto it = c->placed.rbegin(); it != c->placed.rend(); ++it) {
    const Placed& p = *it;
    if (p.kind == "service") {
      Run({p.b, "--stop"});
      Run({p.b, "--uninstall"});
    } else if (p.kind == "file") {
      ::unlink(p.a.c_str());
    } else if (p.kind == "dir") {
      if (::rmdir(p.a.c_str()) != 0 && errno == ENOTEMPTY) LeftFolders().insert(p.a);  // only when empty
    } else if (p.kind == "value") {
      HKEY k;
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(p.a).c_str(), 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
        RegDeleteValueW(k, W(p.b).c_str());
        RegCloseKey(k);
      }
    }
  }
  c->placed.clear();
}

// Places one component from its revision file; the placements are recorded in c.
bool PlaceComponent(const std::string& zone, const std::string& revision_file, const Options& o,
                    const Config& cfg, Component* c, std::string* why) {
  // Here and below, the comma expression stores the reason in *why and returns false.
  if (!SafeRelative(revision_file)) return *why = "bad revision path " + revision_file, false;
  std::string file = zone + "/" + revision_file, text;
  if (!ReadFile(file, &text)) return *why = "cannot read " + file, false;
  XmlDoc d;
  if (!ParseXml(text, &d)) return *why = "bad revision file " + file, false;
  xmlNodePtr root = xmlDocGetRootElement(d.doc);
  if (!Named(root, "revision")) return *why = "bad revision file " + file, false;
  // The names of packaged files are relative to the folder of the revision file.
  std::string base = file.substr(0, file.rfind('/'));
  c->rev = Attr(root, "revision");
  std::map<std::string, std::string> vars = o.params;
  // An empty text for "/" keeps "${root}/x" from becoming "//x". Set after the parameters are
  // copied, so it overrides one named root.
  vars["root"] = vxl::RuntimeRoot() == "/" ? std::string() : vxl::RuntimeRoot();
  if (o.params.count("install_source")) {
    vxl::VersionNote note;
    // If the note cannot be read, source_version stays undefined unless given as a parameter, and
    // values that use it are skipped further down.
    if (vxl::ReadVersionNote(o.params.at("install_source"), &note)) {
      auto* v = note.file_version;
      vars["source_version"] = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                               std::to_string(v[3]);
    }
  }
  // Set by each "place" element and used by the "file" elements after it, so their order in the
  // revision file matters. Services are handled after the loop and use the folder of the last
  // place.
  std::string folder;
  std::vector<xmlNodePtr> services;
  for (xmlNodePtr n = root->children; n; n = n->next) {
    if (Named(n, "place")) {
      std::string at = LocationFolder(Attr(n, "kind")), sub = Attr(n, "folder");
      if (at.empty() || !SafeRelative(sub)) return *why = "bad place in " + file, false;
      folder = at + "/" + sub;
      // The first place names the component's path, unless the caller has already filled it in.
      if (c->path.empty()) c->path = folder;
      if (!MakeDirsRecorded(folder, c)) return *why = "cannot make " + folder, false;
      for (xmlNodePtr m = n->children; m; m = m->next) {
        std::string name = Attr(m, "name");
        if (!Named(m, "self") && !Named(m, "zones")) continue;
        // These go directly into the folder, so a name with a slash is refused even if it is a
        // good relative path.
        if (!SafeRelative(name) || name.find('/') != std::string::npos) return *why = "bad name in " + file, false;
        std::string to = folder + "/" + name;
        bool ok;
        if (Named(m, "self")) {
          ok = CopyFile(SelfPath(), to, 0755);
        } else {
          std::string z = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zones><zone version=\"" +
                          Escape(cfg.version) + "\" revision=\"" + Escape(cfg.revision) + "\" repo=\"" +
                          Escape(o.repo) + "\"/></zones>\n";
          std::string tmp = to + ".updsvc-new";
          int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
          ok = fd >= 0 && ::write(fd, z.data(), z.size()) == static_cast<ssize_t>(z.size());
          // close can report a write error that write did not, so it counts towards success before
          // the rename.
          if (fd >= 0) ok = ::close(fd) == 0 && ok;
          ok = ok && ::rename(tmp.c_str(), to.c_str()) == 0;
        }
        if (!ok) return *why = "cannot write " + to, false;
        c->placed.push_back({"file", to, ""});
      }
    } else if (Named(n, "file") && Attr(n, "packed").empty()) {
      std::string name = Attr(n, "name");
      size_t slash = name.find('/');
      if (folder.empty() || !SafeRelative(name) || slash == std::string::npos)
        return *why = "bad file in " + file, false;
      // The first step of the name exists only in the source: "x/lib/a" is read from base/x/lib/a
      // and placed as folder/lib/a.
      std::string rel = name.substr(slash + 1), to = folder + "/" + rel;
      if (!MakeDirsRecorded(to.substr(0, to.rfind('/')), c)) return *why = "cannot make folder of " + to, false;
      struct stat st;
      std::string from = base + "/" + name;
      if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return *why = "missing " + from, false;
      // The mask keeps the execute bits but drops write access for group and others and the set-id
      // bits.
      if (!CopyFile(from, to, st.st_mode & 0755)) return *why = "cannot write " + to, false;
      c->placed.push_back({"file", to, ""});
    } else if (Named(n, "value")) {
      bool missing = false;
      std::string key = Attr(n, "key"), name = Attr(n, "name"), type = Attr(n, "type");
      std::string data = Expand(Attr(n, "data"), vars, &missing);
      if (missing) continue;  // a value made of parameters this run has not got
      LSTATUS r;
      if (type == "dword") {
        char* end = nullptr;
        // Base 0 takes "0x10" as 16 and "010" as 8; text left over after the number, as in "12x",
        // is refused.
        unsigned long v = std::strtoul(data.c_str(), &end, 0);
        if (data.empty() || *end) return *why = "bad dword in " + file, false;
        r = vxl::reg::SetDword(HKEY_LOCAL_MACHINE, W(key), W(name), static_cast<DWORD>(v));
      } else {
        r = vxl::reg::SetString(HKEY_LOCAL_MACHINE, W(key), W(name), W(data));
      }
      if (r != ERROR_SUCCESS) return *why = "cannot set " + key + "\\" + name, false;
      c->placed.push_back({"value", key, name});
    } else if (Named(n, "service")) {
      services.push_back(n);
    }
  }
  // services once every file is in place
  for (xmlNodePtr n : services) {
    std::string program = Attr(n, "program");
    if (folder.empty() || !SafeRelative(program)) return *why = "bad service in " + file, false;
    std::string p = folder + "/" + program;
    if (Run({p, "--install"}) != 0) return *why = "cannot register the service of " + p, false;
    // The program path is stored as well, because Unplace runs it again with --stop and
    // --uninstall.
    c->placed.push_back({"service", Attr(n, "name"), p});
  }
  return true;
}

}  // namespace updsvc
