/*
 * Turns the argument list into an Options record and checks paths against the runtime root.
 * Parsing stops at the first error, and the checks of what each command requires run only on a
 * line that parsed cleanly. Callers must look at error before using the other fields.
 */
#include "options.h"

#include <set>

#include "files.h"
#include "win/runtime_root.h"

namespace updsvc {

namespace {

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  // Moves i onto the value, so the loop does not read it as an option. Whatever follows is taken,
  // even if it looks like an option: "-r -l" makes "-l" the repo. At the end of the list only
  // error is set.
  auto value = [&](size_t& i, std::string* into) {
    if (i + 1 >= args.size()) {
      o.error = "option " + args[i] + " needs a value";
      return;
    }
    *into = args[++i];
  };
  for (size_t i = 0; i < args.size() && o.error.empty(); ++i) {
    const std::string& a = args[i];
    if (a == "-c") {
      if (!o.command.empty()) o.error = "a second command";
      value(i, &o.command);
    } else if (a == "-p") {
      std::string p;
      value(i, &p);
      if (o.error.empty() && p.empty()) o.error = "an empty product name";
      o.products.push_back(p);
    } else if (a == "-r") {
      value(i, &o.repo);
    } else if (a == "--list") {
      value(i, &o.list);
    } else if (a == "-a") {
      value(i, &o.store);
    } else if (a == "-v") {
      value(i, &o.verbosity);
    } else if (StartsWith(a, "--version=")) {
      o.version = a.substr(10);
    } else if (StartsWith(a, "--rev=")) {
      o.revision = a.substr(6);
    } else if (StartsWith(a, "--param=")) {
      std::string p = a.substr(8);
      size_t eq = p.find('=');
      // Splits at the first '=': "--param=a=b=c" gives a the value "b=c", and "--param=a" gives it
      // an empty one. A repeated name keeps the last value.
      std::string name = p.substr(0, eq);
      if (name.empty()) o.error = "an empty parameter name";
      o.params[name] = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    } else if (a == "--merge") {
      o.merge = true;
    } else if (a == "--interactive") {
      o.interactive = true;
    } else if (a == "-l") {
      o.log = true;
    } else if (a == "--disable-update") {
      o.disableUpdate = true;
    } else if (a == "--disable-postupdate") {
      o.disablePostUpdate = true;
    } else {
      o.error = "unknown option " + a;
    }
  }
  if (!o.error.empty()) return o;
  static const std::set<std::string> kCommands = {"add-product", "install", "postupdate", "clean-components",
                                                  "uninstall"};
  // A line without -c ends here too, as the empty command is not in the set. The comma expression
  // sets the error and then returns o.
  if (!kCommands.count(o.command)) return o.error = "unknown command '" + o.command + "'", o;
  if (o.command == "add-product" &&
      (o.list.empty() || o.store.empty() || o.version.empty() || o.revision.empty() || o.products.empty()))
    o.error = "add-product needs -p, --list, --version=, --rev= and -a";
  if ((o.command == "install" || o.command == "postupdate" || o.command == "uninstall") && o.repo.empty())
    o.error = o.command + " needs -r";
  return o;
}

// Works on the text alone and does not look at the disk. SafeRelative checks everything after the
// leading slash, so doubled and trailing slashes are refused as well.
bool PathBelowRoot(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  if (path != "/" && !SafeRelative(path.substr(1))) return false;
  std::string root = vxl::RuntimeRoot();
  if (root == "/") return true;
  // The character after the prefix must be a slash or the end: with root /srv/vx, /srv/vx/a passes
  // and /srv/vx2/a does not.
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace updsvc
