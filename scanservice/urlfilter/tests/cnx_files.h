// Category database files for tests, made by the cnxmake program with the
// project's test key.
#pragma once

#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "urlfilter/cnx_format.h"

namespace cnxtest {

inline std::string TestKeyPath() { return std::string(VXL_SOURCE_DIR) + "/scanservice/urlfilter/keys/cnx_test_key.pem"; }

// True when the build verifies with the test key (the default key setting).
inline bool BuiltInKeyIsTestKey() {
  return urlf::BuiltInPublicKey() ==
         testkit::ReadFile(std::string(VXL_SOURCE_DIR) + "/scanservice/urlfilter/keys/cnx_test_key.pub.pem");
}

// Writes `path` with cnxmake: the entries, the database name, gzip when asked.
inline bool MakeDatabase(const std::string& path, const std::string& name, const std::vector<std::string>& entries,
                         bool gzip = false) {
  std::string list;
  for (const std::string& e : entries) list += e + "\n";
  std::string listPath = path + ".list";
  if (!testkit::WriteFile(listPath, list)) return false;
  testkit::Process::Options opts;
  opts.args = {"build", "-n", name, "-k", TestKeyPath()};
  if (gzip) opts.args.push_back("-z");
  opts.args.push_back(listPath);
  opts.args.push_back(path + ".part");
  testkit::Process p(testkit::BuildFile("cnxmake"), opts);
  bool ok = p.Wait() == 0;
  std::remove(listPath.c_str());
  // Renamed into place, as an update would be.
  return ok && std::rename((path + ".part").c_str(), path.c_str()) == 0;
}

}  // namespace cnxtest
